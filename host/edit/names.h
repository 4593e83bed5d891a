// The names the edit path works with: a file's folder and base name, and
// the hidden names of its working files (".NAME.flic-XXXXXX" beside it),
// by which a working file that a killed process left is recognised.
#ifndef HOST_EDIT_NAMES_H
#define HOST_EDIT_NAMES_H

#include <ctype.h>

#include <string>

#include "host/edit/platform.h"

namespace hostedit {

inline std::string directoryOf(const std::string &path)
{
    size_t i = path.size();
    while (i > 0 && !os::isSlash(path[i - 1]))
        i--;
    if (i == 0)
        return ".";
    std::string dir = path.substr(0, i - 1);
    return dir.empty() ? std::string(1, os::kSlash) : dir;
}

inline std::string baseName(const std::string &path)
{
    size_t i = path.size();
    while (i > 0 && !os::isSlash(path[i - 1]))
        i--;
    return path.substr(i);
}

// The start of every working file's name beside path.
inline std::string temporaryPrefix(const std::string &path)
{
    size_t i = path.size();
    while (i > 0 && !os::isSlash(path[i - 1]))
        i--;
    std::string base = path.substr(i);
    if (base.size() > 200)
        base.resize(200);
    return path.substr(0, i) + "." + base + ".flic-";
}

// Whether a name in a folder is one of the working files whose names start
// with prefix (the base name part of temporaryPrefix).
inline bool isWorkingName(const std::string &name, const std::string &prefix)
{
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); i++)
        if (!isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace hostedit

#endif
