#include "tools/flic/safe_edit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <signal.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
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

extern "C" void onInterrupt(int sig)
{
    int none = 0;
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
    std::vector<unsigned char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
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

// Writes work's result under a temporary name beside target and gives it
// target's name. seed: the file to copy first, or "" to start empty.
// Without flush the file is renamed as it stands, not waited for.
SafeEditResult replaceThroughTemporary(const std::string &target, const std::string &seed,
                                       bool replace, unsigned mode, bool keepOwner,
                                       const struct stat *owner, bool flush,
                                       const std::function<int32_t(const std::string &)> &work)
{
    SafeEditResult r;
    std::string temp;
    int fd = makeTemporary(target, &temp);
    if (fd < 0) {
        r.error = errnoText("cannot create a working file beside " + target);
        return r;
    }
    const int slot = guardWorkingFile(temp);
#if !defined(_WIN32)
    // Owner first: a change of owner clears the set-id bits that the mode
    // then gives back. Best effort: a normal user may keep only the group.
    if (keepOwner && owner && (owner->st_uid != geteuid() || owner->st_gid != getegid())) {
        if (fchown(fd, owner->st_uid, owner->st_gid) != 0)
            (void)!fchown(fd, static_cast<uid_t>(-1), owner->st_gid);
    }
#else
    (void)keepOwner;
    (void)owner;
#endif
    bool ok = setMode(fd, temp, mode);
    if (!ok)
        r.error = errnoText("cannot set the permissions of " + temp);
    // The copy reaches the disk with the edit's own writes: one flush once
    // the work is done covers both.
    if (ok && !seed.empty())
        ok = copyInto(seed, fd, &r.error);
    if (closeDescriptor(fd) != 0 && ok) {
        r.error = errnoText("cannot write the working copy " + temp);
        ok = false;
    }
    if (ok) {
        r.filterResult = work(temp);
        ok = r.filterResult == kOk;
    }
    if (ok && flush)
        ok = flushFile(temp, &r.error);
    if (ok) {
        ok = replace ? renameOver(temp, target) : renameNoReplace(temp, target);
        if (!ok)
            r.error = errno == EEXIST ? target + " exists (give --force to replace it)"
                                      : errnoText("cannot rename " + temp + " to " + target);
    }
    if (!ok) {
        removeFile(temp);
        releaseWorkingFile(slot);
        return r;
    }
    if (flush)
        flushDirectory(directoryOf(target));
    releaseWorkingFile(slot);
    r.done = true;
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
    return replaceThroughTemporary(target, target, true, static_cast<unsigned>(st.st_mode), true,
                                   &st, true, work);
}

SafeEditResult safeCreate(const std::string &path, bool replace,
                          const std::function<int32_t(const std::string &)> &work)
{
    SafeEditResult r;
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !replace) {
        r.error = path + " exists (give --force to replace it)";
        return r;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        r.error = path + " is not a regular file";
        return r;
    }
    const std::string target = exists ? resolved(path) : path;
    const unsigned mode = exists ? static_cast<unsigned>(st.st_mode) : newFileMode();
    return replaceThroughTemporary(target, "", replace, mode, exists, exists ? &st : nullptr,
                                   true, work);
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
    return replaceThroughTemporary(target, "", true, mode, exists, exists ? &st : nullptr, flush,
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
