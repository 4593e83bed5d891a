#include "host/edit/lock.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "host/edit/names.h"

namespace hostedit {
namespace {

// Locks the open file, waiting when wait says so: quietly for about a
// second, then saying so (once: told). 1 locked, 0 busy (without wait), -1
// the file system has no locks.
int lockWaiting(os::LockHold *h, bool wait, const std::string &path, const Notice &notice,
                bool *told)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int got = os::lockTry(h, false);
        if (got != 0)
            return got;
        if (!wait)
            return 0;
        if (*told || std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
            if (!*told && notice)
                notice("waiting for another edit of " + path);
            *told = true;
            return os::lockTry(h, true) > 0 ? 1 : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether path, its links followed now, leads to the file held.
bool stillNamed(const os::LockHold &h, const std::string &path)
{
    os::Status held, named;
    return os::statFile(h.file, &held) && os::statName(path, &named) && held.id == named.id;
}

struct MoveForTests {
    long at = 0;
    std::string from;
};

MoveForTests readMoveForTests()
{
    MoveForTests m;
    const char *plan = getenv("FLIC_TEST_MOVE_AT");
    if (!plan || !*plan)
        return m;
    char *rest = nullptr;
    m.at = strtol(plan, &rest, 10);
    if (rest && *rest == ':')
        m.from = rest + 1;
    return m;
}

const MoveForTests gMoveForTests = readMoveForTests();
std::atomic<long> gMovedAsked{0};

} // namespace

EditLock::~EditLock()
{
    os::lockRelease(&hold_);
}

bool EditLock::take(const std::string &path, bool wait, const Notice &notice, std::string *error)
{
    path_ = name_ = path;
    bool told = false;
    for (;;) {
        const std::string target = os::resolved(path);
        os::LockHold h;
        if (!os::lockOpen(target, &h))
            return true;
        const int got = lockWaiting(&h, wait, path, notice, &told);
        if (got == 0) {
            os::lockRelease(&h);
            *error = "another edit of " + path + " is running (and --no-wait was given)";
            return false;
        }
        if (got > 0 && !os::lockOpenFile(target, &h)) {
            os::lockRelease(&h);
            return true;
        }
        if (got < 0 || stillNamed(h, path)) {
            // Held, locked or not (a file system without locks): the edit
            // still works on this file alone.
            hold_ = h;
            target_ = target;
            if (held()) {
                known_ = os::statFile(hold_.file, &status_);
                const std::string pin = os::pinnedName(hold_.file);
                pinned_ = !pin.empty();
                name_ = pinned_ ? pin : target;
            }
            if (got > 0)
                removeLeftovers(target, path, notice, "a working copy left by an edit");
            return true;
        }
        // The edit before has put a new file in place: lock that one.
        os::lockRelease(&h);
    }
}

std::string EditLock::moved() const
{
    if (!known_)
        return "";
    if (!gMoveForTests.from.empty() && ++gMovedAsked == gMoveForTests.at)
        os::renameOver(gMoveForTests.from, path_);
    os::Status now;
    if (!os::statName(path_, &now))
        return path_ + " was removed or renamed during the edit";
    if (now.id != status_.id)
        return "another file took the name " + path_ +
               " during the edit (one moved over it, or a link pointed elsewhere)";
    return "";
}

void EditLock::beforeReplace()
{
    os::lockBeforeReplace(&hold_);
}

void removeLeftovers(const std::string &target, const std::string &path, const Notice &notice,
                     const char *what)
{
    removeLeftovers(std::vector<std::string>{target}, std::vector<std::string>{path}, notice,
                    what);
}

void removeLeftovers(const std::vector<std::string> &targets,
                     const std::vector<std::string> &paths, const Notice &notice,
                     const char *what)
{
    // One look at each folder, whatever the number of files in it.
    std::map<std::string, std::map<std::string, size_t>> prefixes; // folder: prefix: index
    for (size_t i = 0; i < targets.size() && i < paths.size(); i++)
        prefixes[directoryOf(targets[i])][baseName(temporaryPrefix(targets[i]))] = i;
    for (const auto &folder : prefixes) {
        const std::string &dir = folder.first;
        std::vector<std::string> names;
        if (!os::listDirectory(dir, &names))
            continue;
        for (const std::string &name : names) {
            // A working name ends in its prefix's ".flic-" and 6 hex digits.
            if (name.size() < 7)
                continue;
            const auto found = folder.second.find(name.substr(0, name.size() - 6));
            if (found == folder.second.end() || !isWorkingName(name, found->first))
                continue;
            const std::string &target = targets[found->second], &path = paths[found->second];
            // Told by the name the user gave when it is no link (or one
            // beside it of the same name).
            const bool asGiven = baseName(path) == baseName(target) &&
                                 os::resolved(directoryOf(path)) == os::resolved(dir);
            const std::string shown = asGiven
                                          ? temporaryPrefix(path) + name.substr(found->first.size())
                                          : dir + os::kSlash + name;
            if (os::removeIfAbandoned(dir + os::kSlash + name) && notice)
                notice(path + ": removed " + shown + ", " + what + " that was killed");
        }
    }
}

} // namespace hostedit
