#include "test_util.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>

namespace fx {

std::string memFile(const std::string &name, const Bytes &bytes)
{
    kernTestMemFilesEnable(1);
    std::string full = "mem:" + name;
    kernTestMemFilePut(full.c_str(), bytes.data(), int32_t(bytes.size()));
    return full;
}

Bytes memFileBytes(const std::string &name)
{
    int32_t n = kernTestMemFileGet(name.c_str(), nullptr, 0);
    if (n < 0)
        return {};
    Bytes b(static_cast<size_t>(n));
    kernTestMemFileGet(name.c_str(), b.data(), n);
    return b;
}

bool sameLive(const KernLiveCounts &a, const KernLiveCounts &b)
{
    return a.openFiles == b.openFiles && a.memBlocks == b.memBlocks && a.states == b.states &&
           a.bitmapStorage == b.bitmapStorage;
}

KernLiveCounts liveNow()
{
    KernLiveCounts c{};
    kernTestLiveCounts(&c);
    return c;
}

std::string samplesDir()
{
#ifdef FLIC_SAMPLES_DIR
    struct stat st;
    if (stat(FLIC_SAMPLES_DIR, &st) == 0 && S_ISDIR(st.st_mode))
        return FLIC_SAMPLES_DIR;
#endif
    return "";
}

std::vector<std::string> listFiles(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return files;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        if (!suffix.empty() &&
            (n.size() < suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix)))
            continue;
        std::string full = dir + "/" + n;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(full);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

std::string tempDir()
{
#if defined(_WIN32)
    const char *base = getenv("TEMP");
    std::string templ = std::string(base && *base ? base : ".") + "\\flictest-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (_mktemp_s(buf.data(), buf.size()) != 0 || _mkdir(buf.data()) != 0)
        return "";
    return buf.data();
#else
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/flictest-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    char *d = mkdtemp(buf.data());
    return d ? d : "";
#endif
}

static std::string slurp(const std::string &path)
{
    Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

int runCommand(const std::string &command, std::string *out, std::string *err)
{
    std::string dir = tempDir();
    std::string o = dir + "/out", e = dir + "/err";
#if defined(_WIN32)
    std::string full = command + " >" + o + " 2>" + e + " <NUL";
#else
    std::string full = command + " >" + o + " 2>" + e + " </dev/null";
#endif
    int status = system(full.c_str());
    if (out)
        *out = slurp(o);
    if (err)
        *err = slurp(e);
    unlink(o.c_str());
    unlink(e.c_str());
    rmdir(dir.c_str());
#if defined(_WIN32)
    return status; // the program's exit code
#else
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
#endif
}

} // namespace fx
