#include "host/edit/working_copy.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "host/edit/interrupts.h"
#include "host/edit/names.h"
#include "host/edit/platform.h"

namespace hostedit {
namespace {

constexpr int32_t kOk = 1;

// A fresh hidden file beside path; its handle, or kNoFile with errno.
os::File makeTemporary(const std::string &path, std::string *name)
{
    std::random_device seed;
    std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
    const std::string prefix = temporaryPrefix(path);
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%06llx",
                 static_cast<unsigned long long>(rng() & 0xFFFFFF));
        *name = prefix + suffix;
        const os::File f = os::createNew(*name);
        if (f != os::kNoFile || errno != EEXIST)
            return f;
    }
    return os::kNoFile;
}

// Crash tests cannot make a disk refuse a flush, so the environment can:
// FLIC_TEST_FAIL_FLUSH="N" makes the Nth flush of a working file in the
// process, and every later one, fail as a disk's error does (EIO). Read
// once, when the process starts.
int64_t readFlushStop()
{
    const char *plan = getenv("FLIC_TEST_FAIL_FLUSH");
    if (!plan || !*plan)
        return 0;
    const long long n = strtoll(plan, nullptr, 10);
    return n > 0 ? n : 0;
}

const int64_t gFlushStopAt = readFlushStop();
std::atomic<int64_t> gFlushesSeen{0};

bool flushStopped()
{
    return gFlushStopAt > 0 && ++gFlushesSeen >= gFlushStopAt;
}

// Copies the open file in into out from its start. source names it in
// messages. False with a message.
bool copyInto(os::File in, const std::string &source, os::File out, std::string *error)
{
    uint64_t at = 0;
    if (!os::copyBySystem(in, out, &at)) {
        *error = os::errorText("cannot write the working copy");
        return false;
    }
    // Whatever the system did not copy (after a clone, nothing).
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const int64_t n = os::readAt(in, buffer.data(), buffer.size(), at);
        if (n < 0) {
            *error = os::errorText("cannot read " + source);
            return false;
        }
        if (n == 0)
            return true;
        if (!os::writeAt(out, buffer.data(), static_cast<size_t>(n), at)) {
            *error = os::errorText("cannot write the working copy");
            return false;
        }
        at += static_cast<uint64_t>(n);
    }
}

// Opens the finished file again and waits until its bytes are on disk.
bool flushByName(const std::string &name, std::string *error)
{
    const os::File f = os::openWrite(name);
    if (f == os::kNoFile) {
        *error = os::errorText("cannot open " + name + " again to flush it");
        return false;
    }
    bool ok = true;
    if (flushStopped()) {
        errno = EIO;
        ok = false;
    } else {
        ok = os::flushFile(f);
    }
    if (!ok)
        *error = os::errorText("cannot flush " + name + " to disk");
    if (!os::closeFile(f) && ok) {
        *error = os::errorText("cannot flush " + name + " to disk");
        ok = false;
    }
    return ok;
}

// An edit's copy takes the place of the locked file only while the name
// still leads to it. The check and the rename are one step where the
// system swaps two names atomically: the copy and the file at the target
// swap names, and when what came out is not the locked file (another was
// moved over it a moment before), they swap back. Elsewhere the name is
// checked right before the rename. False with errno, or with a message in
// error (errno 0) when the name no longer leads to the locked file.
bool renameOverLocked(const std::string &temp, const std::string &target, EditLock *lock,
                      std::string *error)
{
    *error = lock->moved();
    if (!error->empty()) {
        errno = 0;
        return false;
    }
    lock->beforeReplace();
    if (!os::exchangeNames(temp, target)) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP)
            return false;
        return os::renameOver(temp, target);
    }
    os::Status out;
    if (os::statName(temp, &out) && out.id == lock->status().id) {
        os::removeName(temp); // the file as it was before the edit
        return true;
    }
    os::exchangeNames(temp, target);
    *error = lock->moved();
    if (error->empty())
        *error = "another file took the name " + lock->path() + " during the edit";
    errno = 0;
    return false;
}

// Gives the finished working file target's name and makes it last; from
// the rename on, interruptions are held (endCommit). lock: the edit's,
// whose file the name must still lead to.
bool commit(const std::string &temp, const std::string &target, bool replace, bool flush,
            bool edit, EditLock *lock, std::string *error)
{
    beginCommit();
    if (lock && lock->held() && replace) {
        if (!renameOverLocked(temp, target, lock, error)) {
            if (error->empty())
                *error = os::errorText("cannot rename " + temp + " to " + target);
            os::removeName(temp);
            endCommit(false);
            return false;
        }
    } else if (!(replace ? os::renameOver(temp, target) : os::renameNoReplace(temp, target))) {
        *error = errno == EEXIST ? target + " exists (give --force to replace it)"
                                 : os::errorText("cannot rename " + temp + " to " + target);
        os::removeName(temp); // before a held interruption ends the process
        endCommit(false);
        return false;
    }
    signalAtCommitForTests();
    if (flush)
        os::flushDirectory(directoryOf(target));
    endCommit(edit);
    return true;
}

// How a working file is made and put in place.
struct Plan {
    std::string target;               // the name it gets
    os::File seed = os::kNoFile;      // the file to copy first, or none
    std::string seedName;             // its name in messages
    bool replace = true;              // may replace an existing target
    unsigned mode = 0;                // its permissions
    const os::Status *owner = nullptr; // the file replaced, whose owner and mode it keeps
    EditLock *lock = nullptr;         // an edit's lock on the file replaced
    EditLock *letGo = nullptr;        // a lock whose file is let go before the rename
    bool flush = true;                // on disk before the rename
    bool edit = false;                // an edit: refused when the owner cannot be kept
};

// Writes work's result under a temporary name beside the target and gives
// it the target's name. The owner and mode are kept at best, but for an
// edit refused before the work when they cannot be. Without flush the file
// is renamed as it stands, not waited for.
SafeEditResult replaceThroughTemporary(const Plan &plan, const Work &work)
{
    SafeEditResult r;
    if (plan.owner) {
        r.error = os::stickyRefusal(directoryOf(plan.target), *plan.owner);
        if (!r.error.empty())
            return r;
    }
    std::string temp;
    beginWorkingFile();
    const os::File f = makeTemporary(plan.target, &temp);
    const int slot = f == os::kNoFile ? -1 : guardWorkingFile(temp);
    endWorkingFile();
    if (f == os::kNoFile) {
        r.error = os::errorText("cannot create a working file beside " + plan.target);
        return r;
    }
    const os::File alive = os::markAlive(f);
    if (plan.owner)
        os::takeOwner(f, *plan.owner);
    bool ok = os::setMode(f, temp, plan.mode);
    if (!ok)
        r.error = os::errorText("cannot set the permissions of " + temp);
    if (ok && plan.edit && plan.owner) {
        r.error = os::notKept(f, *plan.owner, plan.mode);
        ok = r.error.empty();
    }
    // The copy reaches the disk with the edit's own writes: one flush once
    // the work is done covers both.
    if (ok && plan.seed != os::kNoFile)
        ok = copyInto(plan.seed, plan.seedName, f, &r.error);
    // The copy starts on its way to the disk while the work runs (a thread
    // of its own hands it to the disk), so that the flush at the end waits
    // only for what the work changed.
    std::thread early;
    const os::File writeBack =
        ok && plan.flush && plan.seed != os::kNoFile ? os::duplicate(f) : os::kNoFile;
    if (writeBack != os::kNoFile)
        early = std::thread([writeBack] {
            os::startWriteBack(writeBack);
            os::closeFile(writeBack);
        });
    if (!os::closeFile(f) && ok) {
        r.error = os::errorText("cannot write the working copy " + temp);
        ok = false;
    }
    if (ok) {
        r.filterResult = work(temp);
        ok = r.filterResult == kOk;
    }
    if (early.joinable())
        early.join();
    if (ok && plan.flush)
        ok = flushByName(temp, &r.error);
    if (ok && plan.letGo)
        plan.letGo->beforeReplace();
    if (ok)
        ok = commit(temp, plan.target, plan.replace, plan.flush, plan.edit, plan.lock, &r.error);
    if (!ok)
        os::removeName(temp);
    if (alive != os::kNoFile)
        os::closeFile(alive);
    releaseWorkingFile(slot);
    r.done = ok;
    return r;
}

} // namespace

SafeEditResult safeEdit(EditLock &lock, const Work &work)
{
    SafeEditResult r;
    const std::string &path = lock.path();
    // The locked file, copied through the lock's own handle: whatever is
    // renamed over its name meanwhile, the copy is of the file locked.
    const bool held = lock.held();
    const std::string target = held ? lock.target() : os::resolved(path);
    os::Status st;
    if (!(held ? os::statFile(lock.file(), &st) : os::statName(target, &st))) {
        r.error = os::errorText("cannot open " + path);
        return r;
    }
    if (!st.regular) {
        r.error = path + " is not a regular file";
        return r;
    }
    if (!os::mayWrite(held ? lock.name() : target)) {
        // The copy could be renamed over a file that may not be written;
        // the user's permissions decide, as for an edit in place.
        r.error = os::errorText("cannot open " + path + " for writing");
        return r;
    }
    const os::File seed = held ? lock.file() : os::openRead(target);
    if (seed == os::kNoFile) {
        r.error = os::errorText("cannot read " + target);
        return r;
    }
    Plan plan;
    plan.target = target;
    plan.seed = seed;
    plan.seedName = target;
    plan.mode = st.mode;
    plan.owner = &st;
    plan.edit = true;
    plan.lock = held ? &lock : nullptr;
    r = replaceThroughTemporary(plan, work);
    if (!held)
        os::closeFile(seed);
    return r;
}

// The kind of leftover that a new file or an output removes.
const char *const kLeftoverFile = "a working file left by a process";

SafeEditResult safeCreate(const std::string &path, bool replace, const Work &work,
                          const Notice &notice, EditLock *lock)
{
    SafeEditResult r;
    const bool taken = os::nameTaken(path);
    if (taken && !replace) {
        r.error = path + " exists (give --force to replace it)";
        return r;
    }
    // A symbolic link is followed, to a file that may not exist yet.
    const std::string target = taken ? os::linkTarget(path) : path;
    os::Status st;
    const bool exists = os::statName(target, &st);
    if (exists && !st.regular) {
        r.error = path + " is not a regular file";
        return r;
    }
    if (notice)
        removeLeftovers(target, path, notice, kLeftoverFile);
    Plan plan;
    plan.target = target;
    plan.replace = replace;
    plan.mode = exists ? st.mode : os::newFileMode();
    plan.owner = exists ? &st : nullptr;
    plan.edit = true;
    plan.letGo = lock && lock->held() ? lock : nullptr;
    return replaceThroughTemporary(plan, work);
}

SafeEditResult safeOutput(const std::string &path, bool flush, const Work &work,
                          const Notice &notice)
{
    SafeEditResult r;
    os::Status st;
    const bool exists = os::statName(path, &st);
    if (exists && st.directory) {
        r.error = path + " is a directory";
        return r;
    }
    if (exists && !st.regular) {
        // A device or a pipe (/dev/stdout, /dev/null) is written into as it
        // is: a file renamed over it would take its place.
        r.filterResult = work(path);
        r.done = r.filterResult == kOk;
        return r;
    }
    Plan plan;
    plan.target = exists ? os::resolved(path) : path;
    if (notice)
        removeLeftovers(plan.target, path, notice, kLeftoverFile);
    plan.mode = exists ? st.mode : os::newFileMode();
    plan.owner = exists ? &st : nullptr;
    plan.flush = flush;
    return replaceThroughTemporary(plan, work);
}

void removeOutputLeftovers(const std::vector<std::string> &paths, const Notice &notice)
{
    std::vector<std::string> targets;
    for (const std::string &path : paths) {
        os::Status st;
        targets.push_back(os::statName(path, &st) && st.regular ? os::resolved(path) : path);
    }
    removeLeftovers(targets, paths, notice, kLeftoverFile);
}

std::string nameInMessage(std::string message, const std::string &temp, const std::string &name)
{
    for (size_t at = message.find(temp); at != std::string::npos;
         at = message.find(temp, at + name.size()))
        message.replace(at, temp.size(), name);
    return message;
}

bool pathExists(const std::string &path)
{
    os::Status st;
    return os::statName(path, &st);
}

bool nameTaken(const std::string &path)
{
    return os::nameTaken(path);
}

bool sameFile(const std::string &a, const std::string &b)
{
    return os::sameFile(a, b);
}

bool isStandardOutput(const std::string &path)
{
    return os::isStandardOutput(path);
}

} // namespace hostedit
