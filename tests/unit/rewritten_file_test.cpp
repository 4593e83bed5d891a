// A host keeps an animation open (or has read it) while another process
// rewrites it in place with another animation of the same size: what the
// host's next load in a fresh context shows, and what an append to it
// writes, follow the file as it is now, not what the kernel read before.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "page_checks.h"
#include "save_host.h"
#include "test_util.h"

namespace {

using fx::Bytes;
using fx::Page;
using fx::Palette;
using fx::Picture;

// 30 key frames of 40 x 30, each with the palette again: the frames are
// far enough apart that every frame header is a jump. Two seeds give two
// animations of the same size.
fx::Animation keyFrames(uint32_t seed)
{
    fx::Rng rng(seed);
    fx::Animation a(0xAF12, 40, 30, 50);
    const Palette palette = fx::randomPalette(rng);
    for (int n = 0; n < 30; n++)
        a.addFrame(fx::randomPicture(rng, 40, 30), fx::Pixels::Copy, fx::Colors::Color256, &palette);
    a.addRingFrame();
    a.padLastChunk(6000); // a ring frame of the same size whatever its pictures
    return a;
}

std::vector<Page> pagesOf(const fx::Animation &a)
{
    std::vector<Page> pages;
    for (size_t n = 0; n < a.pages.size(); n++)
        pages.push_back({a.pages[n], a.palettes[n]});
    return pages;
}

bool writeFile(const std::string &name, const Bytes &bytes, int flags)
{
    const int fd = open(name.c_str(), O_WRONLY | flags, 0644);
    const bool ok =
        fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    return fd >= 0 && close(fd) == 0 && ok;
}

bool sameStat(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Another process writes bytes over the file: in place from its start, or
// as cp copies a file over another (cut to nothing, then written; the
// same inode). The two animations have the same header, so the file's
// times must tell the change: it is written again until they moved (a
// clock may be coarser than the time between two looks at the file).
bool rewriteFromChild(const std::string &name, const Bytes &bytes, bool asCopy,
                      bool timesBack = false)
{
    struct stat before, after;
    if (stat(name.c_str(), &before) != 0)
        return false;
    for (int tries = 0; tries < 400; tries++) {
        const pid_t child = fork();
        if (child < 0)
            return false;
        if (child == 0) {
            // As touch -r would: the last access and write times put back.
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            const bool written = writeFile(name, bytes, asCopy ? O_TRUNC : 0) &&
                                 (!timesBack || utimensat(AT_FDCWD, name.c_str(), times, 0) == 0);
            _exit(written ? 0 : 1);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0 || stat(name.c_str(), &after) != 0)
            return false;
        if (!sameStat(before, after))
            return true;
        usleep(5000);
    }
    return false;
}

TEST(RewrittenFile, LoadsAndAppendsFollowTheFileAnotherProcessRewrote)
{
    const fx::Animation first = keyFrames(1), second = keyFrames(2);
    const Bytes before = first.bytes(), after = second.bytes();
    ASSERT_EQ(before.size(), after.size());
    fx::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (bool asCopy : {false, true}) {
        for (bool heldOpen : {true, false}) {
          for (bool timesBack : {false, true}) {
            SCOPED_TRACE(testing::Message() << (asCopy ? "copied over" : "written in place")
                                            << (heldOpen ? ", the host holds a handle" : "")
                                            << (timesBack ? ", its write time put back" : ""));
            const std::string name = dir.path() + "/rewritten.flc";
            ASSERT_TRUE(writeFile(name, before, O_CREAT | O_TRUNC));
            const int32_t held =
                heldOpen ? kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ) : -1;
            if (heldOpen) {
                ASSERT_GE(held, 0);
            }
            fx::expectPages(name, pagesOf(first));
            ASSERT_TRUE(rewriteFromChild(name, after, asCopy, timesBack));

            // A fresh context reads the new animation.
            fx::expectPages(name, pagesOf(second));

            // An append goes on from the new last page, in its colours.
            ASSERT_TRUE(rewriteFromChild(name, before, false));
            fx::expectPages(name, pagesOf(first));
            ASSERT_TRUE(rewriteFromChild(name, after, asCopy, timesBack));
            fx::Rng rng(3);
            const Picture added = fx::randomPicture(rng, 40, 30);
            // The colours of the page the file held before: a filter that
            // still saw them would store no palette change.
            const Palette addedPalette = first.palettes.back();
            fx::SaveHost host(added, addedPalette);
            ASSERT_EQ(host.append(name), ResultOk);
            std::vector<Page> pages = pagesOf(second);
            pages.push_back({added, addedPalette});
            fx::expectPages(name, pages);
            if (held >= 0)
                kernFileClose(held);
            unlink(name.c_str());
          }
        }
    }
}

} // namespace
#endif
