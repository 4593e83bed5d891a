// Edits that cannot break the user's file. The filter edits a file in
// place, and a move of a file's tail cannot be undone once it has begun: a
// crash, a full disk or a size limit half way through leaves a file whose
// later pages no longer decode. So every edit that moves data runs on a
// copy beside the file, and the copy replaces the file only once the edit
// has succeeded and the copy is on disk. New files are made the same way:
// written under a hidden name and given their name at the end.
#ifndef TOOLS_FLIC_SAFE_EDIT_H
#define TOOLS_FLIC_SAFE_EDIT_H

#include <stdint.h>

#include <functional>
#include <string>

namespace cli {

struct SafeEditResult {
    bool done = false;              // the file now holds the result
    int32_t filterResult = 1;       // the work's result when it refused (not 1)
    std::string error;              // our own step that failed, when not the work
};

// Copies path to a hidden file in its directory (".NAME.flic-XXXXXX"), runs
// work on the copy's name, and when work gives 1 (ResultOk) flushes the copy
// to disk and renames it over path, with path's permissions. When work
// refuses, or a step of ours fails, the copy is removed and path has not
// been opened for writing. A symbolic link is followed: its target is
// replaced, the link stays.
SafeEditResult safeEdit(const std::string &path, const std::function<int32_t(const std::string &)> &work);

// Makes a new file: work writes a hidden file beside path, which is flushed
// and given path's name when work gives 1. Without replace, an existing path
// is never overwritten (checked before the work and again, atomically, at
// the end).
SafeEditResult safeCreate(const std::string &path, bool replace,
                          const std::function<int32_t(const std::string &)> &work);

bool pathExists(const std::string &path);

// The permissions a file keeps when another step writes it under a
// temporary name: those of the file it replaces, or those a new file gets
// (rw-rw-rw- less the user's mask). Taken before, given after.
struct KeptMode {
    unsigned mode = 0;
    explicit KeptMode(const std::string &path);
    void restore(const std::string &path) const;
};

// The temporary names this module makes beside a file start with this, so
// that a copy left by a killed process can be recognised.
std::string temporaryPrefix(const std::string &path);

} // namespace cli

#endif
