// The edit path's system calls on Linux and other POSIX systems.
#if !defined(_WIN32)

#include "host/edit/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

namespace hostedit {
namespace os {

namespace {

int fdOf(File f) { return static_cast<int>(f); }

void fill(const struct stat &st, Status *out)
{
    out->regular = S_ISREG(st.st_mode);
    out->directory = S_ISDIR(st.st_mode);
    out->mode = static_cast<unsigned>(st.st_mode) & 07777;
    out->owner = st.st_uid;
    out->group = st.st_gid;
    out->id.volume = static_cast<uint64_t>(st.st_dev);
    out->id.index = static_cast<uint64_t>(st.st_ino);
}

std::string directoryOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

const char kSlash = '/';
bool isSlash(char c) { return c == '/'; }

std::string errorText(const std::string &what)
{
    return what + ": " + strerror(errno);
}

bool statName(const std::string &path, Status *out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    fill(st, out);
    return true;
}

bool statFile(File file, Status *out)
{
    struct stat st;
    if (fstat(fdOf(file), &st) != 0)
        return false;
    fill(st, out);
    return true;
}

bool nameTaken(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer))
        return buffer;
    return path;
}

std::string linkTarget(const std::string &path)
{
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
}

bool mayWrite(const std::string &path)
{
    return access(path.c_str(), W_OK) == 0;
}

File createNew(const std::string &name)
{
#if defined(__linux__) && defined(O_TMPFILE)
    // Made without a name and marked alive (markAlive's lock) before it
    // gets one, so that no process that removes leftovers ever sees it
    // unmarked. Where the file system cannot, or /proc is not mounted, the
    // file is made under its name at once.
    const int fd = open(directoryOf(name).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)flock(fd, LOCK_EX | LOCK_NB);
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return fd;
        const int failure = errno;
        close(fd);
        if (failure == EEXIST) {
            errno = EEXIST;
            return kNoFile;
        }
    }
#endif
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

File openRead(const std::string &name)
{
    return open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

File openWrite(const std::string &name)
{
    // fsync needs no write access on these systems.
    return open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

bool closeFile(File file)
{
    return close(fdOf(file)) == 0;
}

namespace {

// Writes all count bytes, at offset when given (the position stays), else
// at the position; a write that takes nothing is a full disk.
bool writeLoop(File file, const unsigned char *data, size_t count, const uint64_t *offset)
{
    uint64_t at = offset ? *offset : 0;
    while (count > 0) {
        const ssize_t n = offset ? pwrite(fdOf(file), data, count, static_cast<off_t>(at))
                                 : write(fdOf(file), data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        at += static_cast<uint64_t>(n);
        count -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool writeAll(File file, const unsigned char *data, size_t count)
{
    return writeLoop(file, data, count, nullptr);
}

int64_t readAt(File file, unsigned char *data, size_t count, uint64_t offset)
{
    for (;;) {
        const ssize_t n = pread(fdOf(file), data, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool writeAt(File file, const unsigned char *data, size_t count, uint64_t offset)
{
    return writeLoop(file, data, count, &offset);
}

bool flushFile(File file)
{
    return fsync(fdOf(file)) == 0;
}

bool copyBySystem(File in, File out, uint64_t *copied)
{
    *copied = 0;
#if defined(__linux__)
    // A clone of the file's blocks where the file system shares them (the
    // edit's writes then copy only what they change), else
    // copy_file_range; neither on another file system or an older system.
    struct stat st;
    if (ioctl(fdOf(out), FICLONE, fdOf(in)) == 0 && fstat(fdOf(out), &st) == 0) {
        *copied = static_cast<uint64_t>(st.st_size);
        return true;
    }
    loff_t from = 0, to = 0;
    for (;;) {
        const ssize_t n = copy_file_range(fdOf(in), &from, fdOf(out), &to, 1 << 30, 0);
        if (n > 0) {
            *copied = static_cast<uint64_t>(to);
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EBADF || errno == EPERM)
            return true;
        return false;
    }
#else
    (void)in;
    (void)out;
    return true;
#endif
}

void startWriteBack(File file)
{
#if defined(__linux__)
    (void)sync_file_range(fdOf(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

File duplicate(File file)
{
    return fcntl(fdOf(file), F_DUPFD_CLOEXEC, 0);
}

unsigned newFileMode()
{
    // Read once: the mask can only be read by setting it, which must not
    // race with the threads of an export.
    static const unsigned mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return 0666u & ~static_cast<unsigned>(mask);
    }();
    return mode;
}

bool setMode(File file, const std::string &, unsigned mode)
{
    return fchmod(fdOf(file), static_cast<mode_t>(mode & 07777)) == 0;
}

void takeOwner(File file, const Status &owner)
{
    // Owner first: a change of owner clears the set-id bits that the mode
    // then gives back. A normal user may keep only the group.
    if (owner.owner == geteuid() && owner.group == getegid())
        return;
    if (fchown(fdOf(file), owner.owner, owner.group) != 0)
        (void)!fchown(fdOf(file), static_cast<uid_t>(-1), owner.group);
}

std::string notKept(File file, const Status &owner, unsigned mode)
{
    struct stat now;
    if (fstat(fdOf(file), &now) != 0)
        return errorText("cannot read the permissions of its copy");
    if (now.st_uid != owner.owner || now.st_gid != owner.group)
        return "it belongs to user " + std::to_string(owner.owner) + ", group " +
               std::to_string(owner.group) +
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

std::string stickyRefusal(const std::string &dir, const Status &file)
{
    struct stat d;
    if (geteuid() == 0 || stat(dir.c_str(), &d) != 0 || !(d.st_mode & S_ISVTX))
        return "";
    if (file.owner == geteuid() || d.st_uid == geteuid())
        return "";
    return "its folder " + dir + " is sticky and the file belongs to user " +
           std::to_string(file.owner) + ": only its owner can replace it";
}

bool renameOver(const std::string &from, const std::string &to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // A file system without hard links: the existence check before the
    // work has to do.
    struct stat st;
    if (stat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

bool exchangeNames(const std::string &a, const std::string &b)
{
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
    return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    errno = ENOSYS;
    return false;
#endif
}

bool removeName(const std::string &name)
{
    return unlink(name.c_str()) == 0;
}

void flushDirectory(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool listDirectory(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent *e = readdir(d))
        names->push_back(e->d_name);
    closedir(d);
    return true;
}

File markAlive(File file)
{
    // A lock held until the file is gone: a killed process gives it up.
    (void)flock(fdOf(file), LOCK_EX | LOCK_NB);
    return duplicate(file);
}

bool removeIfAbandoned(const std::string &name)
{
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = unlink(name.c_str()) == 0;
    close(fd);
    return removed;
}

std::string pinnedName(File file)
{
#if defined(__linux__)
    // Opening the entry opens the file itself, with the access asked for,
    // whatever name it has now; it must be there (a system without /proc
    // mounted has none) and lead to this very file.
    const std::string name = "/proc/self/fd/" + std::to_string(fdOf(file));
    struct stat held, through;
    if (fstat(fdOf(file), &held) == 0 && stat(name.c_str(), &through) == 0 &&
        held.st_dev == through.st_dev && held.st_ino == through.st_ino)
        return name;
#else
    (void)file;
#endif
    return "";
}

bool lockOpen(const std::string &target, LockHold *hold)
{
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    hold->file = fd;
    return true;
}

int lockTry(LockHold *hold, bool wait)
{
    int r;
    while ((r = flock(fdOf(hold->file), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (r == 0)
        return 1;
    return errno == EWOULDBLOCK ? 0 : -1;
}

bool lockOpenFile(const std::string &, LockHold *hold)
{
    return hold->file != kNoFile;
}

void lockRelease(LockHold *hold)
{
    if (hold->file != kNoFile)
        close(fdOf(hold->file));
    hold->file = kNoFile;
}

void lockBeforeReplace(LockHold *) {}

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isStandardOutput(const std::string &path)
{
    struct stat so, sp;
    if (fstat(STDOUT_FILENO, &so) != 0 || stat(path.c_str(), &sp) != 0)
        return false;
    return so.st_dev == sp.st_dev && so.st_ino == sp.st_ino;
}

void catchUnlessIgnored(int sig, void (*handler)(int))
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction now;
    memset(&now, 0, sizeof now);
    now.sa_handler = handler;
    sigemptyset(&now.sa_mask);
    sigaction(sig, &now, nullptr);
}

void catchAgain(int, void (*)(int)) {}

void removeInHandler(const char *name)
{
    unlink(name);
}

std::vector<int> endingSignals()
{
    return {SIGINT, SIGTERM, SIGHUP};
}

namespace {
thread_local sigset_t tHeldMask;
} // namespace

void holdEndingSignals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : endingSignals())
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &tHeldMask);
}

void releaseEndingSignals()
{
    pthread_sigmask(SIG_SETMASK, &tHeldMask, nullptr);
}

} // namespace os
} // namespace hostedit

#endif
