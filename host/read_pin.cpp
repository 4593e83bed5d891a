#include "host/read_pin.h"

#include "host/files.h"

#include <errno.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "host/edit/platform.h"

namespace {

#if !defined(_WIN32)
HostFileIdentity identityOf(const struct stat &st)
{
    HostFileIdentity id;
    if (!S_ISREG(st.st_mode))
        return id;
    id.known = true;
    id.volume = static_cast<uint64_t>(st.st_dev);
    id.file = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}
#endif

} // namespace

bool operator==(const HostFileIdentity &a, const HostFileIdentity &b)
{
    if (!a.known || !b.known)
        return a.known == b.known;
    return a.volume == b.volume && a.file == b.file && a.size == b.size &&
           a.modified == b.modified;
}

#if defined(_WIN32)

HostFileIdentity hostFileIdentity(const std::string &path)
{
    HostFileIdentity id;
    // Attributes only, sharing everything: an edit that renames a file over
    // this one meanwhile is not refused.
    std::wstring name;
    if (!hostToWide(path, &name))
        return id;
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        id.known = true;
        id.volume = info.dwVolumeSerialNumber;
        id.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
        id.modified = static_cast<int64_t>(
            (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime);
    }
    CloseHandle(h);
    return id;
}

void HostReadPin::open(const std::string &path, bool allowPin)
{
    (void)allowPin; // nothing to pin by
    close();
    path_ = name_ = path;
    identity_ = hostFileIdentity(path);
}

void HostReadPin::close()
{
    pinned_ = false;
}

#else

HostFileIdentity hostFileIdentity(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return HostFileIdentity();
    return identityOf(st);
}

void HostReadPin::open(const std::string &path, bool allowPin)
{
    close();
    path_ = name_ = path;
    identity_ = hostFileIdentity(path);
    if (!identity_.known)
        return;
    // Not blocking: a FIFO put in the file's place since is not waited for.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return; // the filter's open meets the same refusal and names it
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        identity_ = HostFileIdentity(); // no regular file: changed() sees one coming
        return;
    }
    identity_ = identityOf(st); // the file opened, which a rename may have put there
    fd_ = fd;
    if (allowPin) {
        // The entry must lead to this very file: /proc mounted, and this
        // process's own.
        const std::string entry = hostedit::os::pinnedName(fd);
        if (!entry.empty()) {
            name_ = entry;
            pinned_ = true;
            return;
        }
    }
    // The identity is kept; the descriptor is no use.
    ::close(fd_);
    fd_ = -1;
}

void HostReadPin::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pinned_ = false;
    name_ = path_;
}

#endif

bool HostReadPin::changed() const
{
    return !pinned_ && hostFileIdentity(path_) != identity_;
}

int32_t hostReadOneVersion(const std::string &path,
                           const std::function<int32_t(HostReadPin &)> &read,
                           int attempts, bool allowPin)
{
    int32_t result = kHostReadAgain;
    for (int attempt = 0; attempt < attempts && result == kHostReadAgain; attempt++) {
        HostReadPin pin;
        pin.open(path, allowPin);
        result = read(pin);
    }
    return result;
}
