// One version of a file for a reading that opens it by name more than once.
//
// A host reads an animation through several opens: fltInfo on a handle the
// host opened, then fltLoad for every page, each opening the file by name,
// fltGetStamp by name again, and the host's own header reads. An edit by
// another process replaces the file by renaming a new one over its name, so
// a rename between two of those opens would put another file under the
// decode state: pages of two versions, or a failure of a file that was
// valid throughout. HostReadPin keeps a reading on one version:
//
// - On Linux it holds the file open for the whole reading and gives, as the
//   name to open, its descriptor's entry under /proc/self/fd, which leads to
//   the file it opened whatever is renamed over the user's name (pinned()).
//   An edit that writes in place (an append, the delay) changes that same
//   file, and leaves the pages it had as they were.
// - Where /proc cannot be used, and on Windows (no such name; and a file
//   held open there cannot be replaced, so an edit's commit would fail), the
//   name is the user's own, and the pin remembers the file's identity when
//   the reading began: its volume and file number, its size and its
//   last-write time. changed() tells whether the name may have led to
//   another file, or to the file after a change, since then; the reading is
//   then dropped and made again (hostReadOneVersion).
//
// Every message names path(), the name the user gave, never name().
#ifndef PLATFORM_HOST_READ_PIN_H
#define PLATFORM_HOST_READ_PIN_H

#include <stdint.h>

#include <functional>
#include <string>

// What identifies a file and its contents between two looks at it.
struct HostFileIdentity {
    bool known = false; // false: no regular file was found
    uint64_t volume = 0, file = 0;
    int64_t size = 0;
    int64_t modified = 0; // last-write time, in the system's finest unit
};

// The identity of the regular file path leads to now (following symbolic
// links, as an open does); not known when there is none.
HostFileIdentity hostFileIdentity(const std::string &path);
bool operator==(const HostFileIdentity &a, const HostFileIdentity &b);
inline bool operator!=(const HostFileIdentity &a, const HostFileIdentity &b)
{
    return !(a == b);
}

class HostReadPin {
public:
    HostReadPin() = default;
    ~HostReadPin() { close(); }
    HostReadPin(const HostReadPin &) = delete;
    HostReadPin &operator=(const HostReadPin &) = delete;

    // Takes hold of the file path leads to now. Never fails: a name that
    // cannot be opened, or leads to no regular file (a directory, a FIFO:
    // nothing is opened then, so no writer is woken), is handed on as it
    // is, and the reading meets the failure and names it. allowPin false
    // keeps to the user's name and the identity check, as where /proc is
    // not there.
    void open(const std::string &path, bool allowPin = true);
    void close();

    const std::string &path() const { return path_; } // for every message
    const std::string &name() const { return name_; } // for every open
    bool pinned() const { return pinned_; }

    // False when every open of name() since open() found the file open()
    // found, as it was: always so when pinned. Otherwise true when the name
    // leads to a file of another identity, size or last-write time now, or
    // to a file where open() found none.
    bool changed() const;

private:
    std::string path_, name_;
    int fd_ = -1;
    bool pinned_ = false;
    HostFileIdentity identity_;
};

// What a reading returns to hostReadOneVersion when it found pin.changed()
// before it showed anything: it is made again on a new pin.
constexpr int32_t kHostReadAgain = INT32_MIN;
// Readings made at most, in all, before the file is given up as changing.
constexpr int kHostReadAttempts = 5;

// Runs read on a pin of path until it returns anything but kHostReadAgain,
// at most attempts times, and returns what it returned last: kHostReadAgain
// when the file changed under every attempt. read checks pin.changed()
// before it shows a result (prints, commits a file), and returns
// kHostReadAgain instead when it is true; a failure is checked the same way,
// since a change may be what made it fail.
int32_t hostReadOneVersion(const std::string &path,
                           const std::function<int32_t(HostReadPin &)> &read,
                           int attempts = kHostReadAttempts, bool allowPin = true);

#endif
