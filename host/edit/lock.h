// An edit's exclusive hold on the file it changes, from before it reads
// the file until its change is in place: edits of one file by several
// processes then run one after the other. Readers take no lock.
//
// The lock is on the file itself, which a rename replaces: a waiting edit
// that gets it checks that the name still leads to that file, and when it
// does not, takes up the file that has the name now. (On Windows, which
// renames no file over one that is open, the lock is a named mutex of the
// file's full name, and the file is opened once the mutex is held.) Under
// the lock, the working files of the file that a killed process left are
// removed, each told through the notice.
#ifndef HOST_EDIT_LOCK_H
#define HOST_EDIT_LOCK_H

#include <functional>
#include <string>
#include <vector>

#include "host/edit/platform.h"

namespace hostedit {

// What the edit path has to tell the user while it works ("waiting for
// another edit of FILE", a leftover working file removed): one line, for
// the caller to show as it shows its own messages.
using Notice = std::function<void(const std::string &message)>;

class EditLock {
public:
    EditLock() = default;
    EditLock(const EditLock &) = delete;
    EditLock &operator=(const EditLock &) = delete;
    ~EditLock();

    // Locks the file that path leads to. After about a second of waiting,
    // says so through notice and waits on; without wait, a lock held by
    // another edit is refused at once (false, with a message in error). A
    // path that cannot be opened, or that is no regular file, is not
    // locked: the command's own open reports it. On a file system without
    // locks the file is held (opened) all the same, unlocked.
    bool take(const std::string &path, bool wait, const Notice &notice, std::string *error);

    // Whether a file is held: take found a regular file.
    bool held() const { return hold_.file != os::kNoFile; }
    // The name the user gave.
    const std::string &path() const { return path_; }
    // The file locked, with the name that led to it (links resolved).
    const std::string &target() const { return target_; }
    os::File file() const { return hold_.file; }
    const os::Status &status() const { return status_; }

    // A name that stays on the locked file whatever is renamed over path
    // meanwhile, for every read and every write in place (Linux: its entry
    // under /proc/self/fd); where the system has none, the locked file's
    // name, and path when nothing is held.
    const std::string &name() const { return name_; }
    bool pinned() const { return pinned_; }

    // "" while path still leads to the locked file; else what happened to
    // it, for a message. Always "" when nothing is held. An edit in place
    // asks before each step it writes and after the last, and a copy is put
    // in place only while it is "".
    //
    // Tests cannot time a rename to a moment of an edit, so the
    // environment can: FLIC_TEST_MOVE_AT="N:FROM" renames FROM over path
    // right before the edit's Nth question (1 the first), as another
    // process would. Read once, when the process starts.
    std::string moved() const;

    // Before a copy is renamed over the file, keeping the lock.
    void beforeReplace();

private:
    os::LockHold hold_;
    std::string path_, target_, name_;
    os::Status status_;
    bool pinned_ = false;
    bool known_ = false; // status_ is the locked file's
};

// Removes the working files of target that a process which was killed
// left beside it (those still written by a live process stay), telling
// each, by the name the user gave (path), through notice. what: the
// leftover's kind in the message ("a working copy left by an edit").
void removeLeftovers(const std::string &target, const std::string &path, const Notice &notice,
                     const char *what);

// The same for many files with one look at each folder: targets[i] is told
// by paths[i].
void removeLeftovers(const std::vector<std::string> &targets,
                     const std::vector<std::string> &paths, const Notice &notice,
                     const char *what);

} // namespace hostedit

#endif
