// The edit path's system calls on Windows. Names come in UTF-8 and go to
// the wide-character calls; errors are mapped to errno values.
#if defined(_WIN32)

#include "host/edit/platform.h"

#include <ctype.h>
#include <errno.h>
#include <io.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <wchar.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <set>

namespace hostedit {
namespace os {

namespace {

std::wstring wide(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string narrow(const wchar_t *w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string s(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}

// errno for the last Windows error.
void setErrno()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        errno = ENOENT;
        break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    default:
        errno = EIO;
        break;
    }
}

HANDLE handleOf(File f) { return reinterpret_cast<HANDLE>(f); }
File fileOf(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<File>(h); }

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool idOf(HANDLE h, FileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool fullName(const std::string &path, std::wstring *out)
{
    wchar_t full[_MAX_PATH];
    if (!_wfullpath(full, wide(path).c_str(), _MAX_PATH))
        return false;
    *out = full;
    return true;
}

// The name of a kernel object that stands for a file: kind and a hash of
// the file's full name, letter case aside, in the namespace that every
// session sees. False when the name cannot be made whole.
bool objectName(const wchar_t *kind, const std::string &path, std::wstring *out)
{
    std::wstring full;
    if (!fullName(path, &full))
        return false;
    const std::string name = narrow(full.c_str());
    uint64_t hash = 1469598103934665603ull;
    for (const char *c = name.c_str(); *c; c++) {
        hash ^= static_cast<unsigned char>(tolower(static_cast<unsigned char>(*c)));
        hash *= 1099511628211ull;
    }
    wchar_t object[64];
    swprintf(object, 64, L"Global\\flic-%ls-%016llx", kind, static_cast<unsigned long long>(hash));
    *out = object;
    return true;
}

// A working file is marked alive by a named mutex of its own, which its
// writer takes before the file exists and holds until the file has its
// final name or is removed. Another process that finds the file takes the
// mutex before it removes the file: it cannot while the writer holds it,
// and a writer that was killed gave it up with its process (the system
// closes its handles), so only the files of writers that are gone are
// removed. While one process holds the mutex to remove a file, no writer
// can take that name (it takes another). A file stays unopened between
// the filter's pages; a mark on the file itself (a handle that refuses
// deletion) would also refuse the rename that puts it in place, and every
// open that does not share deletion.
//
// A mutex belongs to the thread that took it, which could take it again:
// the process keeps its own marks, so that no thread of it removes a file
// that it still writes.
struct Marks {
    std::mutex guard;
    struct Mark {
        HANDLE mutex;
        std::wstring name;
    };
    std::map<File, Mark> created;        // a working file's handle, and its mark
    std::map<HANDLE, std::wstring> held; // the marks handed out by markAlive
    std::set<std::wstring> own;          // the names of this process's marks
};

Marks &marks()
{
    static Marks m;
    return m;
}

void dropMark(HANDLE mark)
{
    ReleaseMutex(mark);
    CloseHandle(mark);
}

} // namespace

const char kSlash = '\\';
bool isSlash(char c) { return c == '/' || c == '\\'; }

std::string errorText(const std::string &what)
{
    return what + ": " + strerror(errno);
}

bool statName(const std::string &path, Status *out)
{
    struct _stat64 st;
    if (_wstat64(wide(path).c_str(), &st) != 0)
        return false;
    out->regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    out->directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    out->mode = static_cast<unsigned>(st.st_mode) & 0777;
    out->owner = out->group = 0;
    out->id = FileId();
    if (out->regular) {
        HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            idOf(h, &out->id);
            CloseHandle(h);
        }
    }
    return true;
}

bool statFile(File file, Status *out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handleOf(file), &info)) {
        setErrno();
        return false;
    }
    out->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->regular = !out->directory;
    out->mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? _S_IREAD
                                                                   : _S_IREAD | _S_IWRITE;
    out->owner = out->group = 0;
    out->id.volume = info.dwVolumeSerialNumber;
    out->id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool nameTaken(const std::string &path)
{
    Status st;
    return statName(path, &st);
}

std::string resolved(const std::string &path)
{
    return path;
}

std::string linkTarget(const std::string &path)
{
    return path;
}

bool mayWrite(const std::string &path)
{
    return _waccess(wide(path).c_str(), 2) == 0;
}

File createNew(const std::string &name)
{
    // The mark first (see Marks): a file of this name never exists unmarked
    // while its writer lives. A mark that another process holds, or one
    // that is removing a file of that name, makes the name taken. Where no
    // mark can be made at all, the file is made without one.
    std::wstring markName;
    SetLastError(0);
    HANDLE mark = objectName(L"work", name, &markName) ? CreateMutexW(nullptr, TRUE, markName.c_str())
                                                        : nullptr;
    if (mark && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mark);
        errno = EEXIST;
        return kNoFile;
    }
    // No sharing of deletion: a working file cannot be removed while open.
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrno();
        if (mark)
            dropMark(mark);
        return kNoFile;
    }
    if (mark) {
        Marks &m = marks();
        std::lock_guard<std::mutex> hold(m.guard);
        m.created[fileOf(h)] = Marks::Mark{mark, markName};
        m.own.insert(markName);
    }
    return fileOf(h);
}

File openRead(const std::string &name)
{
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        setErrno();
    return fileOf(h);
}

File openWrite(const std::string &name)
{
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        setErrno();
    return fileOf(h);
}

bool closeFile(File file)
{
    {
        // A working file's mark goes with it, once handed out by markAlive.
        Marks &m = marks();
        std::lock_guard<std::mutex> hold(m.guard);
        const auto held = m.held.find(handleOf(file));
        if (held != m.held.end()) {
            m.own.erase(held->second);
            dropMark(held->first);
            m.held.erase(held);
            return true;
        }
    }
    if (CloseHandle(handleOf(file)))
        return true;
    setErrno();
    return false;
}

namespace {

// Writes all count bytes, at offset when given, else at the position; a
// write that takes nothing is a full disk.
bool writeLoop(File file, const unsigned char *data, size_t count, const uint64_t *offset)
{
    uint64_t position = offset ? *offset : 0;
    while (count > 0) {
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(count > (1u << 30) ? (1u << 30) : count);
        if (!WriteFile(handleOf(file), data, ask, &n, offset ? &at : nullptr)) {
            setErrno();
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        position += n;
        count -= n;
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
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(count > (1u << 30) ? (1u << 30) : count);
    if (!ReadFile(handleOf(file), data, ask, &n, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        setErrno();
        return -1;
    }
    return n;
}

bool writeAt(File file, const unsigned char *data, size_t count, uint64_t offset)
{
    return writeLoop(file, data, count, &offset);
}

bool flushFile(File file)
{
    if (FlushFileBuffers(handleOf(file)))
        return true;
    setErrno();
    return false;
}

bool copyBySystem(File, File, uint64_t *copied)
{
    *copied = 0;
    return true;
}

void startWriteBack(File) {}

File duplicate(File file)
{
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &out, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return kNoFile;
    return fileOf(out);
}

unsigned newFileMode()
{
    return _S_IREAD | _S_IWRITE;
}

bool setMode(File, const std::string &name, unsigned mode)
{
    return _wchmod(wide(name).c_str(), static_cast<int>(mode & (_S_IREAD | _S_IWRITE))) == 0;
}

void takeOwner(File, const Status &) {}

std::string notKept(File, const Status &, unsigned)
{
    return "";
}

std::string stickyRefusal(const std::string &, const Status &)
{
    return "";
}

bool renameOver(const std::string &from, const std::string &to)
{
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = EACCES;
    return false;
}

bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    errno = GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS
                ? EEXIST
                : EACCES;
    return false;
}

bool exchangeNames(const std::string &, const std::string &)
{
    errno = ENOSYS;
    return false;
}

bool removeName(const std::string &name)
{
    if (DeleteFileW(wide(name).c_str()))
        return true;
    setErrno();
    return false;
}

void flushDirectory(const std::string &) {}

bool listDirectory(const std::string &dir, std::vector<std::string> *names)
{
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((wide(dir) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    do
        names->push_back(narrow(found.cFileName));
    while (FindNextFileW(h, &found));
    FindClose(h);
    return true;
}

File markAlive(File file)
{
    // The mark taken when the file was made, held until closeFile.
    Marks &m = marks();
    std::lock_guard<std::mutex> hold(m.guard);
    const auto made = m.created.find(file);
    if (made == m.created.end())
        return kNoFile;
    const HANDLE mark = made->second.mutex;
    m.held[mark] = made->second.name;
    m.created.erase(made);
    return reinterpret_cast<File>(mark);
}

bool removeIfAbandoned(const std::string &name)
{
    std::wstring markName;
    if (!objectName(L"work", name, &markName))
        return false;
    {
        Marks &m = marks();
        std::lock_guard<std::mutex> hold(m.guard);
        if (m.own.count(markName))
            return false;
    }
    // Taken while the file is removed, so that no writer takes the name
    // meanwhile; a mark that cannot be opened (another user's) is alive.
    SetLastError(0);
    HANDLE mark = CreateMutexW(nullptr, TRUE, markName.c_str());
    if (!mark)
        return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        const DWORD got = WaitForSingleObject(mark, 0);
        if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
            CloseHandle(mark);
            return false;
        }
    }
    // An open file cannot be removed either.
    const bool removed = DeleteFileW(wide(name).c_str()) != 0;
    dropMark(mark);
    return removed;
}

std::string pinnedName(File)
{
    return "";
}

bool lockOpen(const std::string &target, LockHold *hold)
{
    std::wstring full;
    if (!fullName(target, &full))
        return false;
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // The mutex is named after the full name, letter case aside.
    std::wstring mutexName;
    if (!objectName(L"edit", target, &mutexName))
        return false;
    HANDLE m = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (!m)
        return false;
    hold->mutex = reinterpret_cast<intptr_t>(m);
    return true;
}

int lockTry(LockHold *hold, bool wait)
{
    const DWORD got = WaitForSingleObject(reinterpret_cast<HANDLE>(hold->mutex), wait ? INFINITE : 0);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED)
        return 1;
    return got == WAIT_TIMEOUT ? 0 : -1;
}

bool lockOpenFile(const std::string &target, LockHold *hold)
{
    // Opened only once the lock is held: an edit before this one renames
    // its copy over the file, which Windows refuses while it is open.
    hold->file = openRead(target);
    return hold->file != kNoFile;
}

void lockRelease(LockHold *hold)
{
    if (hold->file != kNoFile)
        CloseHandle(handleOf(hold->file));
    hold->file = kNoFile;
    if (hold->mutex) {
        ReleaseMutex(reinterpret_cast<HANDLE>(hold->mutex));
        CloseHandle(reinterpret_cast<HANDLE>(hold->mutex));
    }
    hold->mutex = 0;
}

void lockBeforeReplace(LockHold *hold)
{
    if (hold->file != kNoFile)
        CloseHandle(handleOf(hold->file));
    hold->file = kNoFile;
}

bool sameFile(const std::string &a, const std::string &b)
{
    Status sa, sb;
    if (!statName(a, &sa) || !statName(b, &sb))
        return false;
    // The names, as the system resolves them.
    std::wstring fa, fb;
    return fullName(a, &fa) && fullName(b, &fb) && _wcsicmp(fa.c_str(), fb.c_str()) == 0;
}

bool isStandardOutput(const std::string &path)
{
    // No inode numbers to compare: only the name says it.
    return path == "/dev/stdout" || path == "CON";
}

void catchUnlessIgnored(int sig, void (*handler)(int))
{
    if (signal(sig, handler) == SIG_IGN)
        signal(sig, SIG_IGN);
}

void catchAgain(int sig, void (*handler)(int))
{
    signal(sig, handler);
}

void removeInHandler(const char *name)
{
    DeleteFileW(wide(name).c_str());
}

std::vector<int> endingSignals()
{
    return {SIGINT, SIGTERM};
}

// A console's interruption comes on a thread of its own.
void holdEndingSignals() {}
void releaseEndingSignals() {}

} // namespace os
} // namespace hostedit

#endif
