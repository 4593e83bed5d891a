// Edits that cannot break the user's file. The filter edits a file in
// place, and a move of a file's tail cannot be undone once it has begun: a
// crash, a full disk or a size limit half way through leaves a file whose
// later pages no longer decode. So every edit that moves data runs on a
// copy beside the file, and the copy replaces the file only once the edit
// has succeeded and the copy is on disk. New files and outputs are made
// the same way: written under a hidden name and given their name at the
// end.
#ifndef HOST_EDIT_WORKING_COPY_H
#define HOST_EDIT_WORKING_COPY_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/edit/lock.h"

namespace hostedit {

struct SafeEditResult {
    bool done = false;              // the file now holds the result
    int32_t filterResult = 1;       // the work's result when it refused (not 1)
    std::string error;              // our own step that failed, when not the work
};

// The work: writes the file under the name it is given and answers 1
// (ResultOk) when it succeeded.
using Work = std::function<int32_t(const std::string &name)>;

// Copies the locked file to a hidden file in its directory
// (".NAME.flic-XXXXXX"), runs work on the copy's name, and when work gives
// 1 (ResultOk) flushes the copy to disk and renames it over the file, with
// its owner, group and permissions. When work refuses, or a step of ours
// fails, the copy is removed and the file has not been opened for writing.
// A copy that could not keep the file's owner, group or mode, or a rename
// that the directory would refuse (a sticky directory), is refused before
// the work. A symbolic link is followed: its target is replaced, the link
// stays. Once the file is in place, interruptions are held until the
// process ends: the edit is done, and what is left is to report it. Takes
// lock.path() as it stands when nothing is held.
SafeEditResult safeEdit(EditLock &lock, const Work &work);

// Makes a new file: work writes a hidden file beside path, which is flushed
// and given path's name when work gives 1. Without replace, an existing path
// is never overwritten (checked before the work and again, atomically, at
// the end); a symbolic link counts as existing, whether it leads anywhere or
// not, and with replace its target is written (made when the link dangles),
// the link stays. Interruptions are held from the rename on, as for
// safeEdit. Before the work, the working files of that name that a killed
// process left (a killed build of a new file leaves one for ever
// otherwise) are removed and told through notice; those that a live
// process still writes stay. lock: an edit lock taken on the file that is
// replaced, which lets go of it (keeping the lock) before the rename, as
// Windows renames no file over one that is open.
SafeEditResult safeCreate(const std::string &path, bool replace, const Work &work,
                          const Notice &notice = nullptr, EditLock *lock = nullptr);

// Writes an output file (a PNG, a GIF) that replaces any file of its name:
// work writes a hidden file beside path, which gets path's name (with the
// permissions of the file it replaces) when work gives 1. A symbolic link
// is followed. An existing device or pipe is handed to work as it is; a
// directory is refused. flush: wait until the file is on disk before the
// rename. Safe to call from several threads at once (under holdInterrupts).
// With a notice, the working files of that name that a killed process left
// are removed first, as for safeCreate.
SafeEditResult safeOutput(const std::string &path, bool flush, const Work &work,
                          const Notice &notice = nullptr);

// Removes the working files that killed processes left for any of paths,
// outputs as safeOutput writes them (a link followed), with one look at
// each folder: what an output of many files (the pages of an export) calls
// once before it writes them, in place of a look per file.
void removeOutputLeftovers(const std::vector<std::string> &paths, const Notice &notice);

// A message about a working file, told with the name the user gave.
std::string nameInMessage(std::string message, const std::string &temp, const std::string &name);

bool pathExists(const std::string &path);
// True when the name is taken, by a file or by a symbolic link, whether
// the link leads anywhere or not.
bool nameTaken(const std::string &path);
// True when both names exist and are one file.
bool sameFile(const std::string &a, const std::string &b);
// Whether path names the file that standard output writes to (/dev/stdout,
// or the file or pipe it was sent to): a command writing its output there
// reports on standard error instead, so as not to write into its own output.
bool isStandardOutput(const std::string &path);

} // namespace hostedit

#endif
