// The operating system's file calls, behind one small layer: POSIX
// descriptors with pread and pwrite, or the C runtime's descriptors on
// Windows (seek then transfer; no other handle shares a descriptor).
#include "platform/kernel/kernel_internal.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// One system transfer is kept below this, so that a count fits every
// platform's argument type.
static const int64_t kMaxChunk = 1 << 30;

#if defined(_WIN32)

// Opens a regular file and gives its descriptor, or -1. The caller owns the descriptor and ends it
// with kernOsClose.
int kernOsOpen(const char *name, bool write, bool create)
{
    // Without _O_BINARY the C runtime would translate line ends, and byte counts and offsets would
    // no longer match the file.
    int flags = _O_BINARY | (write ? _O_RDWR : _O_RDONLY);
    if (create)
        flags |= _O_CREAT;
    int fd = _open(name, flags, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return -1;
    // Anything but a regular file is refused, and the descriptor is closed first so that the
    // refusal does not leak it.
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return -1;
    }
    return fd;
}

void kernOsClose(int fd)
{
    _close(fd);
}

// Reads until count bytes have arrived or the file ends, so a short result is normal near the end
// and 0 means nothing lies at offset. An error after some bytes gives the bytes so far; -1 means
// none were read.
int64_t kernOsReadAt(int fd, int64_t offset, void *buffer, int64_t count)
{
    if (_lseeki64(fd, offset, SEEK_SET) != offset)
        return -1;
    int64_t done = 0;
    while (done < count) {
        // With kMaxChunk at 1 GiB, a request of 2.5 GiB goes out as parts of 1, 1 and 0.5 GiB.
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
        // A write that takes no bytes counts as a failure, since repeating it could loop forever.
        // The caller must compare the result with count to notice a partial write.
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

bool kernOsIdentify(int fd, KernOsId *id)
{
    // The handle still belongs to the descriptor, so it is not closed here.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    id->volume = info.dwVolumeSerialNumber;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
    // and low 2 give 0x100000002.
    id->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

#else

int kernOsOpen(const char *name, bool write, bool create)
{
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create)
        flags |= O_CREAT;
    int fd;
    do {
        fd = open(name, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    // A directory can be opened for reading, so the type has to be checked after the open.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void kernOsClose(int fd)
{
    close(fd);
}

// pread takes its own offset and leaves the descriptor's position alone, so each part adds done to
// the starting offset.
int64_t kernOsReadAt(int fd, int64_t offset, void *buffer, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        int64_t part = count - done < kMaxChunk ? count - done : kMaxChunk;
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, static_cast<size_t>(part),
                          static_cast<off_t>(offset + done));
        if (n < 0) {
            // A signal arrived before any byte moved: done is unchanged, so the same part is asked
            // for again.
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
    return done;
}

// Sets the size exactly: a smaller size cuts the file, a larger one extends it with zeros.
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

bool kernOsIdentify(int fd, KernOsId *id)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    // An inode number is unique only within its device, so two files are the same only when both
    // fields match.
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->file = static_cast<uint64_t>(st.st_ino);
    return true;
}

#endif
