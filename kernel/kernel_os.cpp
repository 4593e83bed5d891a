// The operating system's file calls, behind one small layer: POSIX
// descriptors with pread and pwrite, or the C runtime's descriptors on
// Windows (seek then transfer; no other handle shares a descriptor). A
// file's name is UTF-8 on Windows too: it is opened by its UTF-16 form, so
// that a name outside the ANSI code page opens the file it names.
#include "kernel/kernel_internal.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <linux/falloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#endif

// One system transfer is kept below this, so that a count fits every
// platform's argument type.
static const int64_t kMaxChunk = 1 << 30;

#if defined(__linux__)
// Writes of at least this many bytes are handed to the disk as they are
// made (kernOsWriteAt).
static const int64_t kWriteBehind = 256 * 1024;
#endif

#if defined(_WIN32)

namespace {

int64_t fileTime(const FILETIME &t)
{
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

void stampFrom(HANDLE h, const BY_HANDLE_FILE_INFORMATION &info, KernOsStamp *stamp)
{
    stamp->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
    stamp->modified = fileTime(info.ftLastWriteTime);
    // The change time, which setting the write time back moves, where the
    // file system keeps one.
    FILE_BASIC_INFO basic;
    stamp->changed = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
                         ? static_cast<int64_t>(basic.ChangeTime.QuadPart)
                         : 0;
    // The creation time tells a new file of a reused identity.
    stamp->born = fileTime(info.ftCreationTime);
}

} // namespace

bool kernOsStampOf(int fd, KernOsStamp *stamp)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    stampFrom(h, info, stamp);
    return true;
}

// The UTF-16 form of a UTF-8 name; false when the name is not UTF-8.
static bool wideName(const char *name, wchar_t **wide)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (n <= 0)
        return false;
    *wide = static_cast<wchar_t *>(malloc(static_cast<size_t>(n) * sizeof(wchar_t)));
    if (!*wide)
        return false;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, *wide, n) != n) {
        free(*wide);
        return false;
    }
    return true;
}

int kernOsOpen(const char *name, bool write, bool create, KernOsId *id, KernOsStamp *stamp)
{
    int flags = _O_BINARY | (write ? _O_RDWR : _O_RDONLY);
    if (create)
        flags |= _O_CREAT;
    wchar_t *wide = nullptr;
    if (!wideName(name, &wide))
        return -1;
    int fd = _wopen(wide, flags, _S_IREAD | _S_IWRITE);
    free(wide);
    if (fd < 0)
        return -1;
    struct _stat64 st;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG ||
        h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
        _close(fd);
        return -1;
    }
    id->volume = info.dwVolumeSerialNumber;
    id->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stampFrom(h, info, stamp);
    stamp->size = st.st_size;
    return fd;
}

void kernOsClose(int fd)
{
    _close(fd);
}

int64_t kernOsReadAt(int fd, int64_t offset, void *buffer, int64_t count)
{
    if (_lseeki64(fd, offset, SEEK_SET) != offset)
        return -1;
    int64_t done = 0;
    while (done < count) {
        int64_t part = count - done < kMaxChunk ? count - done : kMaxChunk;
        int n = _read(fd, static_cast<char *>(buffer) + done, static_cast<unsigned>(part));
        if (n < 0)
            return done > 0 ? done : -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int64_t kernOsWriteAt(int fd, int64_t offset, const void *buffer, int64_t count)
{
    if (_lseeki64(fd, offset, SEEK_SET) != offset)
        return -1;
    int64_t done = 0;
    while (done < count) {
        int64_t part = count - done < kMaxChunk ? count - done : kMaxChunk;
        int n = _write(fd, static_cast<const char *>(buffer) + done, static_cast<unsigned>(part));
        if (n <= 0)
            return done > 0 ? done : -1;
        done += n;
    }
    return done;
}

bool kernOsTruncate(int fd, int64_t size)
{
    return _chsize_s(fd, size) == 0;
}

int64_t kernOsSize(int fd)
{
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0)
        return -1;
    return st.st_size;
}

// The file grows to end at once (SetEndOfFile allocates the space), so a
// full disk shows here. Nothing is reserved ahead: the size stays exact.
bool kernOsReserve(int fd, int64_t from, int64_t end, int64_t *reservedOut)
{
    (void)from;
    const int64_t size = kernOsSize(fd);
    if (size < 0)
        return false;
    if (end > size && _chsize_s(fd, end) != 0)
        return false;
    *reservedOut = end > size ? end : size;
    return true;
}

void kernOsTrimReserve(int fd)
{
    (void)fd;
}

int64_t kernOsSizeLimit()
{
    return INT64_MAX;
}

#else

static void stampFrom(const struct stat &st, KernOsStamp *stamp)
{
    stamp->size = st.st_size;
    stamp->modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp->changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // A new file under a reused inode has a change time of its own.
    stamp->born = 0;
}

bool kernOsStampOf(int fd, KernOsStamp *stamp)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    stampFrom(st, stamp);
    return true;
}

int kernOsOpen(const char *name, bool write, bool create, KernOsId *id, KernOsStamp *stamp)
{
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create)
        flags |= O_CREAT;
    int fd;
    do {
        fd = open(name, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->file = static_cast<uint64_t>(st.st_ino);
    stampFrom(st, stamp);
    return fd;
}

void kernOsClose(int fd)
{
    close(fd);
}

int64_t kernOsReadAt(int fd, int64_t offset, void *buffer, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        int64_t part = count - done < kMaxChunk ? count - done : kMaxChunk;
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, static_cast<size_t>(part),
                          static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? done : -1;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int64_t kernOsWriteAt(int fd, int64_t offset, const void *buffer, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        int64_t part = count - done < kMaxChunk ? count - done : kMaxChunk;
        ssize_t n = pwrite(fd, static_cast<const char *>(buffer) + done, static_cast<size_t>(part),
                           static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? done : -1;
        done += n;
    }
#if defined(__linux__)
    // A large write (a tail that moves, a whole picture) starts on its way to
    // the disk at once, so that the flush that ends an edit or a build finds
    // most of it there instead of writing it all then. Nothing waits for it.
    if (done >= kWriteBehind)
        (void)sync_file_range(fd, offset, done, SYNC_FILE_RANGE_WRITE);
#endif
    return done;
}

bool kernOsTruncate(int fd, int64_t size)
{
    int r;
    do {
        r = ftruncate(fd, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

int64_t kernOsSize(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return st.st_size;
}

// Space is reserved ahead in steps, without changing the file's size where
// the system can (Linux), so that small writes do not each cost a call;
// elsewhere, or on a file system that cannot, the file grows to end at
// once with its new bytes zero.
static const int64_t kReserveStep = 256 * 1024;

static bool growTo(int fd, int64_t from, int64_t end)
{
    int r;
    do {
        r = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(end - from));
    } while (r == EINTR);
    return r == 0;
}

bool kernOsReserve(int fd, int64_t from, int64_t end, int64_t *reservedOut)
{
    if (from < 0)
        from = 0;
    if (end <= from) {
        *reservedOut = from;
        return true;
    }
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    const int64_t ahead = (end + kReserveStep - 1) / kReserveStep * kReserveStep;
    const int64_t targets[2] = {ahead, end};
    for (int64_t target : targets) {
        int r;
        do {
            r = fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                          static_cast<off_t>(target - from));
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            *reservedOut = target;
            return true;
        }
        if (errno != ENOSPC && errno != EFBIG && errno != EDQUOT)
            break; // not supported here: grow the file instead
    }
    if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)
        return false;
#endif
    const int64_t size = kernOsSize(fd);
    if (size < 0)
        return false;
    if (end > size && !growTo(fd, size > from ? size : from, end))
        return false;
    *reservedOut = end;
    return true;
}

void kernOsTrimReserve(int fd)
{
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // Cutting a file at its own length frees the blocks reserved behind it.
    const int64_t size = kernOsSize(fd);
    if (size >= 0) {
        int r;
        do {
            r = ftruncate(fd, static_cast<off_t>(size));
        } while (r != 0 && errno == EINTR);
    }
#else
    (void)fd;
#endif
}

int64_t kernOsSizeLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

#endif
