// Files by name. Every name in the host toolkit and in flic is UTF-8 text.
// On Windows each call here converts the name to UTF-16 and calls the
// system's wide function, so that a name outside the ANSI code page
// reaches the file it names (the ANSI calls would turn its characters into
// question marks); a name that is not UTF-8 is refused (EILSEQ). Elsewhere
// the bytes go to the system as they are.
#ifndef PLATFORM_HOST_FILES_H
#define PLATFORM_HOST_FILES_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#if defined(_WIN32)
// The 64-bit sizes and times; the runtime's struct stat holds 32-bit sizes.
typedef struct _stat64 HostFileStatus;
#else
typedef struct stat HostFileStatus;
#endif

// fopen; null with errno set.
FILE *hostOpenFile(const std::string &path, const char *mode);

// open (the runtime's _open on Windows, in binary mode); -1 with errno set.
int hostOpenDescriptor(const std::string &path, int flags, int permissions);

// stat; false with errno set.
bool hostFileStatus(const std::string &path, HostFileStatus *st);

// remove; false with errno set.
bool hostRemoveFile(const std::string &path);

// mkdir (0777 before the umask where there is one); false with errno set.
bool hostMakeDirectory(const std::string &path);

#if defined(_WIN32)
// UTF-8 to UTF-16 and back. toWide is false when text is not UTF-8;
// fromWide replaces what is not UTF-16 (a lone surrogate) with U+FFFD.
bool hostToWide(const std::string &text, std::wstring *wide);
std::string hostFromWide(const wchar_t *wide, size_t length);
#endif

#endif
