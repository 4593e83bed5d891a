// The system calls under the edit path, one set for POSIX systems
// (platform_posix.cpp) and one for Windows (platform_windows.cpp), so that
// the lock, the working copy and the commit above them read the same on
// both. Names are UTF-8 everywhere; the Windows calls convert them to wide
// characters. A failure leaves its reason in errno (Windows errors are
// mapped to the nearest errno value), which errorText turns into words.
#ifndef HOST_EDIT_PLATFORM_H
#define HOST_EDIT_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace hostedit {
namespace os {

// An open file: a descriptor on POSIX systems, a HANDLE on Windows.
using File = intptr_t;
const File kNoFile = -1;

// What tells one file from another: device and inode, or volume serial
// number and file index.
struct FileId {
    uint64_t volume = 0, index = 0;
    bool operator==(const FileId &b) const { return volume == b.volume && index == b.index; }
    bool operator!=(const FileId &b) const { return !(*this == b); }
};

struct Status {
    bool regular = false, directory = false;
    unsigned mode = 0;         // permission bits (and the set-id and sticky bits)
    uint32_t owner = 0, group = 0;
    FileId id;
};

// "what: reason" for the failure errno holds.
std::string errorText(const std::string &what);

extern const char kSlash;
bool isSlash(char c);

// The status of what a name leads to (links followed), or of an open file.
bool statName(const std::string &path, Status *out);
bool statFile(File file, Status *out);
// True when the name is taken, by a file or by a symbolic link, whether
// the link leads anywhere or not.
bool nameTaken(const std::string &path);
// The file's full name with every symbolic link resolved, or path as given
// when that fails (and always on Windows).
std::string resolved(const std::string &path);
// Where a symbolic link leads, even when nothing is there.
std::string linkTarget(const std::string &path);
bool mayWrite(const std::string &path);

// A new file that did not exist, for reading and writing, only for this
// user; kNoFile with errno (EEXIST when the name is taken).
File createNew(const std::string &name);
File openRead(const std::string &name);
// Opened again for writing, to flush it.
File openWrite(const std::string &name);
bool closeFile(File file);
bool writeAll(File file, const unsigned char *data, size_t count);
// Bytes read at offset (0 at the end), -1 with errno.
int64_t readAt(File file, unsigned char *data, size_t count, uint64_t offset);
bool writeAt(File file, const unsigned char *data, size_t count, uint64_t offset);
bool flushFile(File file);
// The system copies in into out itself, from out's start (a clone of the
// blocks, or a copy inside the kernel): false with errno on a failure that
// a copy through memory would meet too; *copied tells how far it came (a
// system that cannot copy these files stops at once, without a failure).
bool copyBySystem(File in, File out, uint64_t *copied);
// Starts the file's bytes on their way to the disk, not waiting for them
// (nothing where the system has no such call). Safe on another thread.
void startWriteBack(File file);
File duplicate(File file);

// Permissions and owner of a working file.
unsigned newFileMode();
bool setMode(File file, const std::string &name, unsigned mode);
void takeOwner(File file, const Status &owner);
// What the working file could not keep of owner's owner, group and mode;
// "" when it kept them (always on Windows).
std::string notKept(File file, const Status &owner, unsigned mode);
// Why the directory would refuse a rename over the file; "" when nothing
// stands in the way.
std::string stickyRefusal(const std::string &dir, const Status &file);

bool renameOver(const std::string &from, const std::string &to);
// Gives from the name to, unless to exists (errno EEXIST).
bool renameNoReplace(const std::string &from, const std::string &to);
// Swaps the two names, atomically; false with errno (EINVAL, ENOSYS: the
// system or the file system cannot) when it did not.
bool exchangeNames(const std::string &a, const std::string &b);
bool removeName(const std::string &name);
void flushDirectory(const std::string &dir);
bool listDirectory(const std::string &dir, std::vector<std::string> *names);

// A working file's mark that it is in use, which a killed process gives
// up; kNoFile where the system has none (Windows).
File markAlive(File file);
// Removes a working file whose writer is gone.
bool removeIfAbandoned(const std::string &name);

// A name that leads to the open file itself wherever it is renamed to
// (Linux: its entry under /proc/self/fd); "" where the system has none.
std::string pinnedName(File file);

// The edit lock of a file. Lock handles are taken on the file (POSIX: an
// exclusive flock on its open description) or on its full name (Windows:
// a named mutex, as Windows renames no file over one that is open).
struct LockHold {
    File file = kNoFile;  // the file locked (POSIX), or opened once locked (Windows)
    intptr_t mutex = 0;   // Windows
};
// Opens what is needed to lock target; false when target cannot be
// opened or is no regular file.
bool lockOpen(const std::string &target, LockHold *hold);
// 1 locked, 0 held by another edit (without wait), -1 the file system has
// no locks.
int lockTry(LockHold *hold, bool wait);
// Windows: the file at the name, opened once the lock is held.
bool lockOpenFile(const std::string &target, LockHold *hold);
void lockRelease(LockHold *hold);
// Before the lock's own edit renames a copy over the file: Windows lets
// go of the file (it renames no file over one that is open), keeping the
// mutex; elsewhere the file stays open, as the lock is on it.
void lockBeforeReplace(LockHold *hold);

// True when both names exist and are one file.
bool sameFile(const std::string &a, const std::string &b);
bool isStandardOutput(const std::string &path);

// Signals: catch sig with handler, unless the user has it ignored.
void catchUnlessIgnored(int sig, void (*handler)(int));
// Windows puts a signal's default back before it calls the handler.
void catchAgain(int sig, void (*handler)(int));
// Removes a name from inside a signal handler.
void removeInHandler(const char *name);
// The signals that end flic and remove its working files.
std::vector<int> endingSignals();
// The calling thread takes none of those signals until it releases them
// (they wait); where signals come on a thread of their own, nothing to do.
void holdEndingSignals();
void releaseEndingSignals();

} // namespace os
} // namespace hostedit

#endif
