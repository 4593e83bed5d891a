// For the tests that run the command-line host as a process: running flic,
// PNG sources for it, and what a folder holds. Header-only: the tests that
// use it link the host layer, the fixture library does not.
#ifndef TESTS_CLI_FIXTURE_H
#define TESTS_CLI_FIXTURE_H

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flic_builder.h"
#include "host/flic_host.h"
#include "test_util.h"

namespace fx {

inline std::string flicProgram() { return std::string(FLIC_BIN_DIR) + "/flic"; }
// A word of a command line: for the shell, or for cmd.exe on Windows.
inline std::string quoted(const std::string &s)
{
#if defined(_WIN32)
    return "\"" + s + "\"";
#else
    return "'" + s + "'";
#endif
}

struct FlicRun {
    int status;
    std::string out, err;
};

// flic with the arguments, env (assignments) in front of it.
inline FlicRun runFlic(const std::string &args, const std::string &env = "")
{
    FlicRun r;
    r.status = runCommand(env + (env.empty() ? "" : " ") + flicProgram() + " " + args, &r.out,
                          &r.err);
    return r;
}

// An 8-bit indexed PNG of the picture with all 256 colours of the palette.
inline bool writeIndexedPng(const std::string &path, const Picture &p, const Palette &pal)
{
    ::HostPage page;
    page.width = p.width;
    page.height = p.height;
    page.pixels = p.pixels;
    page.palette.assign(pal.begin(), pal.end());
    std::string error;
    return hostWritePng(path, page, 256, &error);
}

inline std::vector<std::string> folderEntries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace fx

#endif
