#include "host/files.h"

#include <errno.h>
#include <fcntl.h>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#if defined(_WIN32)

bool hostToWide(const std::string &text, std::wstring *wide)
{
    wide->clear();
    if (text.empty())
        return true;
    if (text.size() > 0x7fffffff)
        return false;
    const int length = static_cast<int>(text.size());
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (n <= 0)
        return false;
    wide->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &(*wide)[0],
                               n) == n;
}

std::string hostFromWide(const wchar_t *wide, size_t length)
{
    if (length == 0 || length > 0x7fffffff)
        return std::string();
    const int count = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, count, &text[0], n, nullptr, nullptr);
    return text;
}

namespace {

// The name as the wide calls take it; false with errno set when the name
// is not UTF-8.
bool wideName(const std::string &path, std::wstring *wide)
{
    if (hostToWide(path, wide))
        return true;
    errno = EILSEQ;
    return false;
}

} // namespace

FILE *hostOpenFile(const std::string &path, const char *mode)
{
    std::wstring name, wideMode;
    if (!wideName(path, &name) || !hostToWide(mode, &wideMode))
        return nullptr;
    return _wfopen(name.c_str(), wideMode.c_str());
}

int hostOpenDescriptor(const std::string &path, int flags, int permissions)
{
    std::wstring name;
    if (!wideName(path, &name))
        return -1;
    return _wopen(name.c_str(), flags | _O_BINARY, permissions);
}

bool hostFileStatus(const std::string &path, HostFileStatus *st)
{
    std::wstring name;
    return wideName(path, &name) && _wstat64(name.c_str(), st) == 0;
}

bool hostRemoveFile(const std::string &path)
{
    std::wstring name;
    return wideName(path, &name) && _wremove(name.c_str()) == 0;
}

bool hostMakeDirectory(const std::string &path)
{
    std::wstring name;
    return wideName(path, &name) && _wmkdir(name.c_str()) == 0;
}

#else

FILE *hostOpenFile(const std::string &path, const char *mode)
{
    return fopen(path.c_str(), mode);
}

int hostOpenDescriptor(const std::string &path, int flags, int permissions)
{
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool hostFileStatus(const std::string &path, HostFileStatus *st)
{
    return stat(path.c_str(), st) == 0;
}

bool hostRemoveFile(const std::string &path)
{
    return remove(path.c_str()) == 0;
}

bool hostMakeDirectory(const std::string &path)
{
    return mkdir(path.c_str(), 0777) == 0;
}

#endif
