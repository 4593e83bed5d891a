// Edits that cannot break the user's file. The filter edits a file in
// place, and a move of a file's tail cannot be undone once it has begun: a
// crash, a full disk or a size limit half way through leaves a file whose
// later pages no longer decode. So every edit that moves data runs on a
// copy beside the file, and the copy replaces the file only once the edit
// has succeeded and the copy is on disk. New files are made the same way:
// written under a hidden name and given their name at the end.
#ifndef TOOLS_FLIC_SAFE_EDIT_H
#define TOOLS_FLIC_SAFE_EDIT_H

#include <stdint.h>

#include <functional>
#include <string>

namespace cli {

struct SafeEditResult {
    bool done = false;              // the file now holds the result
    int32_t filterResult = 1;       // the work's result when it refused (not 1)
    std::string error;              // our own step that failed, when not the work
};

// Copies path to a hidden file in its directory (".NAME.flic-XXXXXX"), runs
// work on the copy's name, and when work gives 1 (ResultOk) flushes the copy
// to disk and renames it over path, with path's owner, group and
// permissions. When work refuses, or a step of ours fails, the copy is
// removed and path has not been opened for writing. A copy that could not
// keep path's owner, group or mode, or a rename that the directory would
// refuse (a sticky directory), is refused before the work. A symbolic link
// is followed: its target is replaced, the link stays. Once the file is in
// place, interruptions are held until flic ends: the edit is done, and what
// is left is to report it.
SafeEditResult safeEdit(const std::string &path, const std::function<int32_t(const std::string &)> &work);

// Makes a new file: work writes a hidden file beside path, which is flushed
// and given path's name when work gives 1. Without replace, an existing path
// is never overwritten (checked before the work and again, atomically, at
// the end); a symbolic link counts as existing, whether it leads anywhere or
// not, and with replace its target is written (made when the link dangles),
// the link stays. Interruptions are held from the rename on, as for
// safeEdit.
SafeEditResult safeCreate(const std::string &path, bool replace,
                          const std::function<int32_t(const std::string &)> &work);

// Working files are removed when the user interrupts flic, which then
// ends. Where several threads write files (export), holdInterrupts makes
// an interruption wait instead: the work asks interruptHeld, stops giving
// out files, lets every thread finish the file it writes, and then calls
// endIfInterrupted, which ends the process by the held signal. A second
// interruption does not wait.
void holdInterrupts();
bool interruptHeld();
void endIfInterrupted();

// Writes an output file (a PNG, a GIF) that replaces any file of its name:
// work writes a hidden file beside path, which gets path's name (with the
// permissions of the file it replaces) when work gives 1. A symbolic link
// is followed. An existing device or pipe is handed to work as it is; a
// directory is refused. flush: wait until the file is on disk before the
// rename. Safe to call from several threads at once (under holdInterrupts).
SafeEditResult safeOutput(const std::string &path, bool flush,
                          const std::function<int32_t(const std::string &)> &work);

bool pathExists(const std::string &path);

// True when the name is taken, by a file or by a symbolic link, whether
// the link leads anywhere or not.
bool nameTaken(const std::string &path);

// An edit's exclusive hold on the file it changes, from before it reads the
// file until its change is in place; edits of one file by several flic
// processes then run one after the other. The lock is on the file itself,
// which a rename replaces: a waiting edit that gets it checks that the name
// still leads to that file, and when it does not, takes up the file that
// has the name now. (On Windows, which does not rename a file over one
// that is open, the lock is a named mutex of the file's full name.)
// Readers take no lock. Under the lock, working copies of
// the file left by an edit that was killed are removed (and named on
// standard error).
class EditLock {
public:
    EditLock() = default;
    EditLock(const EditLock &) = delete;
    EditLock &operator=(const EditLock &) = delete;
    ~EditLock();

    // Locks the file that path leads to. After about a second of waiting,
    // says so on standard error and waits on; without wait, a lock held by
    // another edit is refused at once (false, with a message in error). A
    // path that cannot be opened, or that is no regular file, is not locked:
    // the command's own open reports it.
    bool take(const std::string &path, bool wait, std::string *error);

private:
    intptr_t handle_ = -1;
};

// A message about a working file, told with the name the user gave.
std::string nameInMessage(std::string message, const std::string &temp, const std::string &name);

// True when both names exist and are one file.
bool sameFile(const std::string &a, const std::string &b);

// Whether path names the file that standard output writes to (/dev/stdout,
// or the file or pipe it was sent to): a command writing its output there
// reports on standard error instead, so as not to write into its own output.
bool isStandardOutput(const std::string &path);

// The temporary names this module makes beside a file start with this, so
// that a copy left by a killed process can be recognised.
std::string temporaryPrefix(const std::string &path);

} // namespace cli

#endif
