#include "tools/flic/safe_edit.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <signal.h>

#if defined(_WIN32)
#include <dirent.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace cli {
namespace {

constexpr int32_t kOk = 1;

// The working files being written, removed when the user interrupts flic
// (Ctrl-C, a hang-up, kill's default signal); a SIGKILL cannot be caught
// and leaves them. A slot is free (0), being filled (1), held (2) or taken
// by the handler (3); the handler takes each held slot before it reads the
// name, so that no thread rewrites a name while it is being removed.
constexpr int kWorkingSlots = 64;
constexpr size_t kWorkingName = 4096;
std::atomic<int> gSlotState[kWorkingSlots];
char gSlotName[kWorkingSlots][kWorkingName];

// While threads write files of their own (export), an interruption is held
// (gHeld) and the threads finish their files first; a second one does not
// wait.
std::atomic<bool> gHolding{false};
std::atomic<int> gHeld{0};

// From the rename that puts a file in place until its directory is flushed
// (and, for an edit, until flic ends), an interruption is held, every one
// of them: the file is done, and flic must not end as if it were not.
std::atomic<int> gCommitting{0};

extern "C" void onInterrupt(int sig)
{
    int none = 0;
    if (gCommitting.load() > 0) {
        gHeld.compare_exchange_strong(none, sig);
#if defined(_WIN32)
        signal(sig, onInterrupt); // the system has put back the default
#endif
        return;
    }
    if (gHolding.load() && gHeld.compare_exchange_strong(none, sig))
        return;
    for (int i = 0; i < kWorkingSlots; i++) {
        int held = 2;
        if (gSlotState[i].compare_exchange_strong(held, 3)) {
#if defined(_WIN32)
            _unlink(gSlotName[i]);
#else
            unlink(gSlotName[i]);
#endif
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// A signal the user has chosen to ignore (nohup, a background job of a
// shell) stays ignored: flic then runs to its end and cleans up itself.
void catchUnlessIgnored(int sig)
{
#if defined(_WIN32)
    if (signal(sig, onInterrupt) == SIG_IGN)
        signal(sig, SIG_IGN);
#else
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction now;
    memset(&now, 0, sizeof now);
    now.sa_handler = onInterrupt;
    sigemptyset(&now.sa_mask);
    sigaction(sig, &now, nullptr);
#endif
}

void catchInterrupts()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (int sig : {SIGINT, SIGTERM})
            catchUnlessIgnored(sig);
#if !defined(_WIN32)
        catchUnlessIgnored(SIGHUP);
#endif
    });
}

// The slot that now guards name, or -1 when none is free or the name is
// too long (the file is then only left behind by an interruption).
int guardWorkingFile(const std::string &name)
{
    catchInterrupts();
    if (name.size() >= kWorkingName)
        return -1;
    for (int i = 0; i < kWorkingSlots; i++) {
        int expected = 0;
        if (!gSlotState[i].compare_exchange_strong(expected, 1))
            continue;
        memcpy(gSlotName[i], name.c_str(), name.size() + 1);
        gSlotState[i].store(2);
        return i;
    }
    return -1;
}

void releaseWorkingFile(int slot)
{
    if (slot < 0)
        return;
    int held = 2;
    while (!gSlotState[slot].compare_exchange_strong(held, 0)) {
        // The handler has the slot: the process is ending.
        held = 2;
        std::this_thread::yield();
    }
}

// Crash tests cannot time a signal to the moment of a commit, so the
// environment can: FLIC_TEST_SIGNAL_AT_COMMIT="SIG" makes flic send itself
// signal SIG right after the rename that puts a file in place. Read once,
// when flic starts.
int readCommitSignal()
{
    const char *sig = getenv("FLIC_TEST_SIGNAL_AT_COMMIT");
    return sig && *sig ? atoi(sig) : 0;
}

const int gCommitSignal = readCommitSignal();

void beginCommit()
{
    gCommitting++;
}

// After the commit of an output file: an interruption held meanwhile takes
// effect now, unless the files' writers hold it (export). An edit's commit
// does not end: flic goes on only to report the edit.
void endCommit(bool edit)
{
    if (edit)
        return;
    if (--gCommitting == 0 && !gHolding.load())
        endIfInterrupted();
}

std::string errnoText(const std::string &what)
{
    return what + ": " + strerror(errno);
}

#if defined(_WIN32)
constexpr char kSlash = '\\';
bool isSlash(char c) { return c == '/' || c == '\\'; }
#else
constexpr char kSlash = '/';
bool isSlash(char c) { return c == '/'; }
#endif

std::string directoryOf(const std::string &path)
{
    size_t i = path.size();
    while (i > 0 && !isSlash(path[i - 1]))
        i--;
    if (i == 0)
        return ".";
    std::string dir = path.substr(0, i - 1);
    return dir.empty() ? std::string(1, kSlash) : dir;
}

std::string baseName(const std::string &path)
{
    size_t i = path.size();
    while (i > 0 && !isSlash(path[i - 1]))
        i--;
    return path.substr(i);
}

// The file that an edit replaces: the target of a symbolic link.
std::string resolved(const std::string &path)
{
#if defined(_WIN32)
    return path;
#else
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer))
        return buffer;
    return path;
#endif
}

// Where a symbolic link leads, even when nothing is there: the file that a
// new file behind the link becomes. A name that is no link, or a live link,
// is told as resolved tells it.
std::string linkTarget(const std::string &path)
{
#if defined(_WIN32)
    return path;
#else
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return resolved(path);
    std::string at = path;
    for (int hop = 0; hop < 40; hop++) {
        char buffer[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), buffer, sizeof buffer - 1);
        if (n < 0)
            return at;
        const std::string next(buffer, static_cast<size_t>(n));
        at = next[0] == '/' ? next : directoryOf(at) + "/" + next;
    }
    return at;
#endif
}

int openNew(const std::string &name)
{
#if defined(_WIN32)
    return _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
}

// A fresh hidden file beside path; its descriptor, or -1 with errno.
int makeTemporary(const std::string &path, std::string *name)
{
    std::random_device seed;
    std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
    const std::string prefix = temporaryPrefix(path);
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%06llx",
                 static_cast<unsigned long long>(rng() & 0xFFFFFF));
        *name = prefix + suffix;
        int fd = openNew(*name);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool writeAll(int fd, const unsigned char *data, size_t count)
{
    while (count > 0) {
#if defined(_WIN32)
        int n = _write(fd, data, static_cast<unsigned>(count > (1u << 30) ? (1u << 30) : count));
#else
        ssize_t n = write(fd, data, count);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Crash tests cannot make a disk refuse a flush, so the environment can:
// FLIC_TEST_FAIL_FLUSH="N" makes the Nth flush of a working file in the
// process, and every later one, fail as a disk's error does (EIO). Read
// once, when flic starts.
int64_t readFlushStop()
{
    const char *plan = getenv("FLIC_TEST_FAIL_FLUSH");
    if (!plan || !*plan)
        return 0;
    const long long n = strtoll(plan, nullptr, 10);
    return n > 0 ? n : 0;
}

const int64_t gFlushStopAt = readFlushStop();
std::atomic<int64_t> gFlushesSeen{0};

bool flushStopped()
{
    return gFlushStopAt > 0 && ++gFlushesSeen >= gFlushStopAt;
}

bool flushDescriptor(int fd)
{
    if (flushStopped()) {
        errno = EIO;
        return false;
    }
#if defined(_WIN32)
    return _commit(fd) == 0;
#else
    return fsync(fd) == 0;
#endif
}

int closeDescriptor(int fd)
{
#if defined(_WIN32)
    return _close(fd);
#else
    return close(fd);
#endif
}

#if defined(__linux__)
// The system copies the file itself, so that its bytes never come up to
// flic: a clone of its blocks where the file system shares them (the edit's
// writes then copy only what they change), else copy_file_range. It stops
// without a word where neither is to be had (another file system, an older
// system): the caller's loop copies the rest from where it stopped, as it
// would the whole file. False, with a message, for a failure the loop
// would meet too (a full disk, a file-size limit, an I/O error).
bool copyBySystem(int in, int out, std::string *error)
{
    if (ioctl(out, FICLONE, in) == 0)
        return lseek(in, 0, SEEK_END) >= 0 && lseek(out, 0, SEEK_END) >= 0;
    for (;;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EBADF || errno == EPERM)
            return true;
        *error = errnoText("cannot write the working copy");
        return false;
    }
}
#endif

// Copies source into the open descriptor. False with a message.
bool copyInto(const std::string &source, int fd, std::string *error)
{
#if defined(_WIN32)
    int in = _open(source.c_str(), _O_RDONLY | _O_BINARY);
#else
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (in < 0) {
        *error = errnoText("cannot read " + source);
        return false;
    }
    bool ok = true;
#if defined(__linux__)
    ok = copyBySystem(in, fd, error);
#endif
    // Whatever the system did not copy (at its end, nothing).
    std::vector<unsigned char> buffer(1 << 20);
    for (; ok;) {
#if defined(_WIN32)
        int n = _read(in, buffer.data(), static_cast<unsigned>(buffer.size()));
#else
        ssize_t n = read(in, buffer.data(), buffer.size());
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errnoText("cannot read " + source);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
            *error = errnoText("cannot write the working copy");
            ok = false;
            break;
        }
    }
    closeDescriptor(in);
    return ok;
}

// Opens the finished file again and waits until its bytes are on disk.
bool flushFile(const std::string &name, std::string *error)
{
#if defined(_WIN32)
    int fd = _open(name.c_str(), _O_RDWR | _O_BINARY);
#else
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        *error = errnoText("cannot open " + name + " again to flush it");
        return false;
    }
    bool ok = flushDescriptor(fd);
    if (!ok)
        *error = errnoText("cannot flush " + name + " to disk");
    if (closeDescriptor(fd) != 0 && ok) {
        *error = errnoText("cannot flush " + name + " to disk");
        ok = false;
    }
    return ok;
}

// The rename itself is made durable by flushing the directory that holds
// it (where the system allows it; failures here lose nothing).
void flushDirectory(const std::string &dir)
{
#if !defined(_WIN32)
    int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
#else
    (void)dir;
#endif
}

bool renameOver(const std::string &from, const std::string &to)
{
#if defined(_WIN32)
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = EACCES;
    return false;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Gives from the name to, unless to exists.
bool renameNoReplace(const std::string &from, const std::string &to)
{
#if defined(_WIN32)
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    errno = GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS
                ? EEXIST
                : EACCES;
    return false;
#else
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // A file system without hard links: the existence check before the
    // work has to do.
    if (pathExists(to)) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

void removeFile(const std::string &name)
{
#if defined(_WIN32)
    _unlink(name.c_str());
#else
    unlink(name.c_str());
#endif
}

// The permissions a new file gets: what the user's mask leaves of rw-rw-rw-.
// Read once: the mask can only be read by setting it, which must not race
// with the threads of an export.
unsigned newFileMode()
{
#if defined(_WIN32)
    return _S_IREAD | _S_IWRITE;
#else
    static const unsigned mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return 0666u & ~static_cast<unsigned>(mask);
    }();
    return mode;
#endif
}

bool setMode(int fd, const std::string &name, unsigned mode)
{
#if defined(_WIN32)
    (void)fd;
    return _chmod(name.c_str(), static_cast<int>(mode & (_S_IREAD | _S_IWRITE))) == 0;
#else
    (void)name;
    return fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
#endif
}

#if !defined(_WIN32)
// Gives the working file the owner and group of the file it replaces.
// Owner first: a change of owner clears the set-id bits that the mode then
// gives back. A normal user may keep only the group.
void takeOwner(int fd, const struct stat &owner)
{
    if (owner.st_uid == geteuid() && owner.st_gid == getegid())
        return;
    if (fchown(fd, owner.st_uid, owner.st_gid) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), owner.st_gid);
}

// What an edit's copy could not keep of the file it replaces; "" when it
// kept owner, group and mode.
std::string notKept(int fd, const struct stat &owner, unsigned mode)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return errnoText("cannot read the permissions of its copy");
    if (now.st_uid != owner.st_uid || now.st_gid != owner.st_gid)
        return "it belongs to user " + std::to_string(owner.st_uid) + ", group " +
               std::to_string(owner.st_gid) +
               ", and a copy made by this user could not keep that owner: edit it as its "
               "owner or as root";
    if ((now.st_mode & 07777) != (mode & 07777)) {
        char octal[8];
        snprintf(octal, sizeof octal, "%04o", mode & 07777);
        return std::string("a copy made by this user could not keep its permissions ") + octal +
               ": edit it as its owner or as root";
    }
    return "";
}
#endif

// Why the directory would refuse the rename over an existing file: a sticky
// directory lets only the file's owner, the directory's owner or root
// replace it. "" when nothing stands in the way.
std::string stickyRefusal(const std::string &target, const struct stat &st)
{
#if defined(_WIN32)
    (void)target;
    (void)st;
    return "";
#else
    const std::string dir = directoryOf(target);
    struct stat d;
    if (geteuid() == 0 || stat(dir.c_str(), &d) != 0 || !(d.st_mode & S_ISVTX))
        return "";
    if (st.st_uid == geteuid() || d.st_uid == geteuid())
        return "";
    return "its folder " + dir + " is sticky and the file belongs to user " +
           std::to_string(st.st_uid) + ": only its owner can replace it";
#endif
}

// The working file's mark that it is in use: a lock held until it is gone,
// which a killed process gives up (see removeLeftovers). -1 on Windows.
int markAlive(int fd)
{
#if defined(_WIN32)
    (void)fd;
    return -1;
#else
    (void)flock(fd, LOCK_EX | LOCK_NB);
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

void dropAlive(int alive)
{
    if (alive >= 0)
        closeDescriptor(alive);
}

// Gives the finished working file target's name and makes it last; from
// the rename on, interruptions are held (endCommit).
bool commit(const std::string &temp, const std::string &target, bool replace, bool flush,
            bool edit, std::string *error)
{
    beginCommit();
    if (!(replace ? renameOver(temp, target) : renameNoReplace(temp, target))) {
        *error = errno == EEXIST ? target + " exists (give --force to replace it)"
                                 : errnoText("cannot rename " + temp + " to " + target);
        removeFile(temp); // before a held interruption ends flic
        endCommit(false);
        return false;
    }
    if (gCommitSignal)
        raise(gCommitSignal);
    if (flush)
        flushDirectory(directoryOf(target));
    endCommit(edit);
    return true;
}

// Writes work's result under a temporary name beside target and gives it
// target's name. seed: the file to copy first, or "" to start empty.
// owner: the file replaced, whose owner and mode the result keeps (best
// effort, but for an edit refused before the work when it cannot). Without
// flush the file is renamed as it stands, not waited for.
SafeEditResult replaceThroughTemporary(const std::string &target, const std::string &seed,
                                       bool replace, unsigned mode, const struct stat *owner,
                                       bool flush, bool edit,
                                       const std::function<int32_t(const std::string &)> &work)
{
    SafeEditResult r;
    if (owner) {
        r.error = stickyRefusal(target, *owner);
        if (!r.error.empty())
            return r;
    }
    std::string temp;
    int fd = makeTemporary(target, &temp);
    if (fd < 0) {
        r.error = errnoText("cannot create a working file beside " + target);
        return r;
    }
    const int slot = guardWorkingFile(temp);
    const int alive = markAlive(fd);
#if !defined(_WIN32)
    if (owner)
        takeOwner(fd, *owner);
#endif
    bool ok = setMode(fd, temp, mode);
    if (!ok)
        r.error = errnoText("cannot set the permissions of " + temp);
#if !defined(_WIN32)
    if (ok && edit && owner) {
        r.error = notKept(fd, *owner, mode);
        ok = r.error.empty();
    }
#endif
    // The copy reaches the disk with the edit's own writes: one flush once
    // the work is done covers both.
    if (ok && !seed.empty())
        ok = copyInto(seed, fd, &r.error);
    // The copy starts on its way to the disk while the work runs (a thread
    // of its own hands it to the disk), so that the flush at the end waits
    // only for what the work changed.
    std::thread early;
#if defined(__linux__)
    const int writeBack = ok && flush && !seed.empty() ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (writeBack >= 0)
        early = std::thread([writeBack] {
            (void)sync_file_range(writeBack, 0, 0, SYNC_FILE_RANGE_WRITE);
            close(writeBack);
        });
#endif
    if (closeDescriptor(fd) != 0 && ok) {
        r.error = errnoText("cannot write the working copy " + temp);
        ok = false;
    }
    if (ok) {
        r.filterResult = work(temp);
        ok = r.filterResult == kOk;
    }
    if (early.joinable())
        early.join();
    if (ok && flush)
        ok = flushFile(temp, &r.error);
    if (ok)
        ok = commit(temp, target, replace, flush, edit, &r.error);
    if (!ok)
        removeFile(temp);
    dropAlive(alive);
    releaseWorkingFile(slot);
    r.done = ok;
    return r;
}

} // namespace

void holdInterrupts()
{
    gHolding.store(true);
    catchInterrupts();
}

bool interruptHeld()
{
    return gHeld.load() != 0;
}

void endIfInterrupted()
{
    const int sig = gHeld.load();
    gHolding.store(false);
    if (sig) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

bool pathExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool nameTaken(const std::string &path)
{
#if defined(_WIN32)
    return pathExists(path);
#else
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
#endif
}

namespace {

// Whether a name in a directory is one of our working files of the file
// whose hidden names start with prefix (the base name part of it).
bool isWorkingName(const std::string &name, const std::string &prefix)
{
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); i++)
        if (!isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Removes a working file whose writer is gone: on Windows an open file
// cannot be removed; elsewhere its writer holds a lock on it while it
// lives.
bool removeIfAbandoned(const std::string &name)
{
#if defined(_WIN32)
    return _unlink(name.c_str()) == 0;
#else
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = unlink(name.c_str()) == 0;
    close(fd);
    return removed;
#endif
}

// Under the lock on target: the working copies of it that a killed edit
// left beside it are removed, each named on standard error.
void removeLeftovers(const std::string &target, const std::string &path)
{
    const std::string dir = directoryOf(target);
    const std::string prefix = baseName(temporaryPrefix(target));
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> found;
    while (dirent *e = readdir(d))
        if (isWorkingName(e->d_name, prefix))
            found.push_back(e->d_name);
    closedir(d);
    // Told by the name the user gave when it is no link.
    const bool asGiven = resolved(path) == resolved(directoryOf(path)) + kSlash + baseName(path);
    for (const std::string &name : found) {
        const std::string shown = asGiven ? temporaryPrefix(path) + name.substr(prefix.size())
                                          : dir + kSlash + name;
        if (removeIfAbandoned(dir + kSlash + name))
            fprintf(stderr, "flic: %s: removed %s, a working copy left by an edit that was killed\n",
                    path.c_str(), shown.c_str());
    }
}

#if defined(_WIN32)
// Windows does not rename a file over one that is open, and a byte-range
// lock needs the file open: the lock is a named mutex of the file's full
// name instead, which the system gives up for a process that ends.
using LockHandle = HANDLE;
const LockHandle kNoLock = INVALID_HANDLE_VALUE;
DWORD gLastWait = WAIT_OBJECT_0;

bool lockFile(LockHandle h, bool wait)
{
    gLastWait = WaitForSingleObject(h, wait ? INFINITE : 0);
    return gLastWait == WAIT_OBJECT_0 || gLastWait == WAIT_ABANDONED;
}

LockHandle openForLock(const std::string &target)
{
    char full[_MAX_PATH];
    if (!_fullpath(full, target.c_str(), sizeof full))
        return kNoLock;
    const DWORD attributes = GetFileAttributesA(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return kNoLock;
    uint64_t hash = 1469598103934665603ull;
    for (const char *c = full; *c; c++) {
        hash ^= static_cast<unsigned char>(tolower(static_cast<unsigned char>(*c)));
        hash *= 1099511628211ull;
    }
    char name[64];
    snprintf(name, sizeof name, "Global\\flic-edit-%016llx", static_cast<unsigned long long>(hash));
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    return m ? m : kNoLock;
}

bool stillNamed(LockHandle, const std::string &)
{
    return true;
}

void closeLock(LockHandle h)
{
    ReleaseMutex(h);
    CloseHandle(h);
}
#else
using LockHandle = int;
const LockHandle kNoLock = -1;

bool lockFile(LockHandle fd, bool wait)
{
    int r;
    while ((r = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    return r == 0;
}

LockHandle openForLock(const std::string &target)
{
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return kNoLock;
    }
    return fd;
}

bool stillNamed(LockHandle fd, const std::string &target)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(target.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void closeLock(LockHandle fd)
{
    close(fd);
}
#endif

bool lockBusy()
{
#if defined(_WIN32)
    return gLastWait == WAIT_TIMEOUT;
#else
    return errno == EWOULDBLOCK;
#endif
}

// Locks the open file, waiting when wait says so: quietly for about a
// second, then saying so (once: told). 1 locked, 0 busy (without wait), -1
// the file system has no locks.
int lockWaiting(LockHandle h, bool wait, const std::string &path, bool *told)
{
    const auto start = std::chrono::steady_clock::now();
    while (!lockFile(h, false)) {
        if (!lockBusy())
            return -1;
        if (!wait)
            return 0;
        if (*told || std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
            if (!*told)
                fprintf(stderr, "flic: waiting for another edit of %s\n", path.c_str());
            fflush(stderr);
            *told = true;
            return lockFile(h, true) ? 1 : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
}

intptr_t fromHandle(LockHandle h)
{
#if defined(_WIN32)
    return reinterpret_cast<intptr_t>(h);
#else
    return h;
#endif
}

LockHandle toHandle(intptr_t h)
{
#if defined(_WIN32)
    return reinterpret_cast<LockHandle>(h);
#else
    return static_cast<LockHandle>(h);
#endif
}

} // namespace

EditLock::~EditLock()
{
    if (handle_ != -1)
        closeLock(toHandle(handle_));
}

bool EditLock::take(const std::string &path, bool wait, std::string *error)
{
    bool told = false;
    for (;;) {
        const std::string target = resolved(path);
        LockHandle h = openForLock(target);
        if (h == kNoLock)
            return true;
        const int got = lockWaiting(h, wait, path, &told);
        if (got == 0) {
            closeLock(h);
            *error = "another edit of " + path + " is running (and --no-wait was given)";
            return false;
        }
        if (got < 0 || stillNamed(h, target)) {
            if (got > 0) {
                handle_ = fromHandle(h);
                removeLeftovers(target, path);
            } else {
                closeLock(h);
            }
            return true;
        }
        // The edit before has put a new file in place: lock that one.
        closeLock(h);
    }
}

std::string temporaryPrefix(const std::string &path)
{
    size_t i = path.size();
    while (i > 0 && !isSlash(path[i - 1]))
        i--;
    std::string base = path.substr(i);
    if (base.size() > 200)
        base.resize(200);
    return path.substr(0, i) + "." + base + ".flic-";
}

SafeEditResult safeEdit(const std::string &path,
                        const std::function<int32_t(const std::string &)> &work)
{
    SafeEditResult r;
    const std::string target = resolved(path);
    struct stat st;
    if (stat(target.c_str(), &st) != 0) {
        r.error = errnoText("cannot open " + path);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.error = path + " is not a regular file";
        return r;
    }
#if defined(_WIN32)
    if (_access(target.c_str(), 2) != 0) {
#else
    if (access(target.c_str(), W_OK) != 0) {
#endif
        // The copy could be renamed over a file that may not be written;
        // the user's permissions decide, as for an edit in place.
        r.error = errnoText("cannot open " + path + " for writing");
        return r;
    }
    return replaceThroughTemporary(target, target, true, static_cast<unsigned>(st.st_mode), &st,
                                   true, true, work);
}

SafeEditResult safeCreate(const std::string &path, bool replace,
                          const std::function<int32_t(const std::string &)> &work)
{
    SafeEditResult r;
    const bool taken = nameTaken(path);
    if (taken && !replace) {
        r.error = path + " exists (give --force to replace it)";
        return r;
    }
    // A symbolic link is followed, to a file that may not exist yet.
    const std::string target = taken ? linkTarget(path) : path;
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        r.error = path + " is not a regular file";
        return r;
    }
    const unsigned mode = exists ? static_cast<unsigned>(st.st_mode) : newFileMode();
    return replaceThroughTemporary(target, "", replace, mode, exists ? &st : nullptr, true, true,
                                   work);
}

SafeEditResult safeOutput(const std::string &path, bool flush,
                          const std::function<int32_t(const std::string &)> &work)
{
    SafeEditResult r;
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        r.error = path + " is a directory";
        return r;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe (/dev/stdout, /dev/null) is written into as it
        // is: a file renamed over it would take its place.
        r.filterResult = work(path);
        r.done = r.filterResult == kOk;
        return r;
    }
    const std::string target = exists ? resolved(path) : path;
    const unsigned mode = exists ? static_cast<unsigned>(st.st_mode) : newFileMode();
    return replaceThroughTemporary(target, "", true, mode, exists ? &st : nullptr, flush, false,
                                   work);
}

std::string nameInMessage(std::string message, const std::string &temp, const std::string &name)
{
    for (size_t at = message.find(temp); at != std::string::npos;
         at = message.find(temp, at + name.size()))
        message.replace(at, temp.size(), name);
    return message;
}

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
#if defined(_WIN32)
    // No inode numbers: the names, as the system resolves them.
    char fa[_MAX_PATH], fb[_MAX_PATH];
    return _fullpath(fa, a.c_str(), sizeof fa) && _fullpath(fb, b.c_str(), sizeof fb) &&
           _stricmp(fa, fb) == 0;
#else
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

bool isStandardOutput(const std::string &path)
{
#if defined(_WIN32)
    // No inode numbers to compare: only the name says it.
    return path == "/dev/stdout" || path == "CON";
#else
    struct stat so, sp;
    if (fstat(STDOUT_FILENO, &so) != 0 || stat(path.c_str(), &sp) != 0)
        return false;
    return so.st_dev == sp.st_dev && so.st_ino == sp.st_ino;
#endif
}

} // namespace cli
