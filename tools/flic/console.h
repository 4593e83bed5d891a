// What flic prints, and on Windows the arguments it is given. Names are
// UTF-8 inside flic on every system.
#ifndef TOOLS_FLIC_CONSOLE_H
#define TOOLS_FLIC_CONSOLE_H

#include <stdio.h>

#include <string>
#include <vector>

namespace cli {

// printf for standard output and standard error, whose text is UTF-8 (the
// names the user gave, as they came). On Windows a console is written
// through WriteConsoleW, in UTF-16, so that a name outside the console's
// code page shows as it is; a file or a pipe gets the UTF-8 bytes on every
// system.
#if defined(__MINGW_PRINTF_FORMAT)
#define FLIC_PRINT_FORMAT __MINGW_PRINTF_FORMAT // mingw's own printf, as its stdio
#else
#define FLIC_PRINT_FORMAT printf
#endif
void print(FILE *stream, const char *format, ...) __attribute__((format(FLIC_PRINT_FORMAT, 2, 3)));

#if defined(_WIN32)
// The arguments after the program's name on a wide command line (the
// process's own: GetCommandLineW()), in UTF-8. They are split as the C
// runtime splits a command line, and an argument whose last part holds a
// '*' or '?' outside quotes becomes the names in its folder that match it
// (case aside; a name that begins with '.' only where the part does too),
// sorted by name; one that matches nothing stays as it is, as does one
// with a wildcard in its folder part.
std::vector<std::string> windowsArguments(const wchar_t *commandLine);
#endif

} // namespace cli

#endif
