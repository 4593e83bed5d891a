// Where a page is written self-contained: where the replay to it from the
// last self-contained frame would pass the bound in bytes and frames. The
// rule by its figures, long builds that keep to it and make no more
// self-contained frames than it asks for, and edits in the middle of long
// files that keep every replay within it and every page as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_fixture.h"
#include "format/frames.h"
#include "page_checks.h"
#include "save_host.h"
#include "test_util.h"
#include "write/append_frame.h"

namespace {

using fx::u16;
using fx::u32;

using fx::Bytes;
using fx::expectPages;
using fx::Page;
using fx::Palette;
using fx::Picture;

TEST(ReplayBound, TheRuleByFramesBytesSelfContainedFrameAndPictureSize)
{
    // At 320 x 200 a key frame takes 64,800 bytes: the bound is 16 times
    // the self-contained frame the replay starts at (at most that much), and
    // never below 4 key frames, 259,200.
    const struct {
        uint32_t frames;
        uint64_t bytes;
        uint64_t anchor; // the self-contained frame's length
        uint32_t w, h;
        bool within;
    } cases[] = {
        {0, 0, 64800, 320, 200, true},              // right behind the self-contained frame
        {1, 1036800 - 64, 64800, 320, 200, true},   // exactly 16 key frames
        {1, 1036800 - 63, 64800, 320, 200, false},  // a byte past them
        {16, 16 * 64800, 64800, 320, 200, false},   // 16 whole-picture changes and their steps
        {15, 15 * 64800, 64800, 320, 200, true},
        {1, 1036800 - 63, 1000000, 320, 200, false}, // a longer frame counts as a key frame
        {383, 97000, 5266, 320, 200, true},         // a.fli: one self-contained frame of 5,266
        {383, 240000, 5266, 320, 200, false},       // 264,512 past the 4 key frames
        {1, 265600 - 64, 16600, 320, 200, true},    // 16 x 16,600 is above the 4 key frames
        {1, 265600 - 63, 16600, 320, 200, false},
        {1, 259200 - 64, 0, 320, 200, true},        // no length known: 4 key frames
        {1, 259200 - 63, 0, 320, 200, false},
        {1024, 1024 * 26, 64800, 320, 200, true},   // pages that change nothing, up to the cap
        {1025, 1025 * 26, 64800, 320, 200, false},  // one more to step over
        {142, 142 * 26, 803, 3, 1, true},           // 3 x 1: 12,848 against 3,692 + 142 x 64
        {143, 143 * 26, 803, 3, 1, false},          // 3,718 + 9,152 = 12,870
        {35, 35 * 26, 100, 3, 1, true},             // 4 key frames, 3,212, against 910 + 2,240
        {36, 36 * 26, 100, 3, 1, false},            // 936 + 2,304
        {0, 16 * 801, 801, 1, 1, true},             // bytes alone, at 1 x 1
        {0, 16 * 801 + 1, 801, 1, 1, false},
        {4000, 4000ull * 4294967295ull, UINT64_MAX, 65535, 65535, false}, // no overflow
        {1, uint64_t(16) * (65535ull * 65535 + 800) - 64, UINT64_MAX, 65535, 65535, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.bytes << " bytes behind "
                                        << c.anchor << ", " << c.w << " x " << c.h);
        EXPECT_EQ(replayWithinBound(ReplayWork{c.frames, c.bytes, c.anchor}, c.w, c.h), c.within);
    }
    // A work past the bound stays past it, however it is added to.
    ReplayWork big{UINT32_MAX, UINT64_MAX - 5, UINT64_MAX};
    big = replayPlus(big, 100);
    EXPECT_EQ(big.frames, UINT32_MAX);
    EXPECT_EQ(big.bytes, UINT64_MAX);
    EXPECT_FALSE(replayWithinBound(big, 65535, 65535));
}

struct Frame {
    uint32_t at, size;
    bool whole; // a full palette and a whole picture
};

// The pages' frames (not the ring frame).
std::vector<Frame> framesOf(const Bytes &b)
{
    std::vector<Frame> frames;
    uint32_t at = u32(b, 80) ? u32(b, 80) : 128;
    for (uint16_t k = 0; k < u16(b, 6) && at + 16 <= b.size(); k++) {
        Frame f{at, u32(b, at), false};
        bool palette = false, picture = false;
        uint32_t sub = at + 16;
        for (uint16_t s = 0; s < u16(b, at + 6) && sub + 6 <= at + f.size; s++) {
            const uint16_t type = u16(b, sub + 4);
            palette = palette || (type == COLOR_256 && u32(b, sub) >= 778);
            picture = picture || type == BYTE_RUN || type == FLI_COPY;
            sub += u32(b, sub);
        }
        f.whole = palette && picture;
        frames.push_back(f);
        if (f.size < 16)
            break;
        at += f.size;
    }
    return frames;
}

// The work of the replay to each page: the frames behind the last
// self-contained one in front of it or at it, and their bytes.
std::vector<ReplayWork> replaysOf(const std::vector<Frame> &frames)
{
    std::vector<ReplayWork> out;
    ReplayWork work{0, 0, 0};
    for (const Frame &f : frames) {
        work = f.whole ? ReplayWork{0, 0, f.size} : replayPlus(work, f.size);
        out.push_back(work);
    }
    return out;
}

void expectWithinBound(const Bytes &b, uint32_t w, uint32_t h)
{
    const std::vector<Frame> frames = framesOf(b);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].whole);
    const std::vector<ReplayWork> replays = replaysOf(frames);
    for (size_t k = 0; k < replays.size(); k++)
        EXPECT_TRUE(replayWithinBound(replays[k], w, h))
            << "page " << k + 1 << ": " << replays[k].frames << " frames, " << replays[k].bytes
            << " bytes behind the self-contained one";
}

size_t wholeFrames(const std::vector<Frame> &frames)
{
    size_t n = 0;
    for (const Frame &f : frames)
        n += f.whole ? 1 : 0;
    return n;
}

std::string freshName(const char *tag)
{
    const std::string name = fx::memFile(tag, {});
    kernTestMemFileRemove(name.c_str());
    return name;
}

int32_t saveAs(const std::string &name, const Page &page, bool first, int32_t option = 0,
               int32_t number = 0)
{
    fx::SaveHost host(page.picture, page.palette);
    if (first)
        return host.save(name);
    if (option == 0)
        return host.append(name);
    return host.save(name, 0, option, number);
}

std::string built(const char *tag, const std::vector<Page> &pages)
{
    const std::string name = freshName(tag);
    for (size_t n = 0; n < pages.size(); n++)
        EXPECT_EQ(saveAs(name, pages[n], n == 0), ResultOk) << "page " << n + 1;
    return name;
}

// A block that moves over a gradient: every change about the same size.
std::vector<Page> movingBlock(int w, int h, int count)
{
    fx::Rng rng(7);
    const Palette pal = fx::randomPalette(rng);
    std::vector<Page> pages;
    for (int n = 0; n < count; n++) {
        Picture p(w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p.at(x, y) = uint8_t((x + y) / 3);
        const int bx = n % (w - 4), by = (n / (w - 4)) % (h - 4);
        for (int y = by; y < by + 4; y++)
            for (int x = bx; x < bx + 4; x++)
                p.at(x, y) = uint8_t(200 + n % 7);
        pages.push_back({p, pal});
    }
    return pages;
}

// Appends keep every replay within the bound, and write a self-contained
// frame only where the next change would pass it: the replay in front of
// each one is within one change of the bound, so that a long file holds few
// of them.
TEST(ReplayBound, ALongBuildKeepsToTheBoundAndNoCloser)
{
    const int w = 40, h = 25;
    const std::vector<Page> pages = movingBlock(w, h, 700);
    const std::string name = built("replay-long", pages);
    const Bytes b = fx::memFileBytes(name);
    expectWithinBound(b, w, h);
    const std::vector<Frame> frames = framesOf(b);
    const std::vector<ReplayWork> replays = replaysOf(frames);
    uint32_t largest = 0;
    for (const Frame &f : frames)
        if (!f.whole && f.size > largest)
            largest = f.size;
    for (size_t k = 1; k < frames.size(); k++) {
        if (!frames[k].whole)
            continue;
        EXPECT_FALSE(replayWithinBound(replayPlus(replays[k - 1], largest), w, h))
            << "page " << k + 1 << " is self-contained " << replays[k - 1].frames
            << " frames and " << replays[k - 1].bytes << " bytes behind the last one";
    }
    EXPECT_GE(wholeFrames(frames), 2u);
    expectPages(name, pages);
    kernTestMemFileRemove(name.c_str());
}

// Pages that change nothing are tiny frames, but each is a frame to step
// over: no replay steps over more than kReplayFrames of them.
TEST(ReplayBound, PagesThatChangeNothingCountAsFrames)
{
    // A picture that does not pack: a self-contained frame of a key frame's
    // length, whose bound frames of 26 bytes pass by their count first.
    const int w = 100, h = 64;
    fx::Rng rng(11);
    const Page noise{fx::randomPicture(rng, w, h), fx::randomPalette(rng)};
    const std::vector<Page> pages(kReplayFrames + 10, noise);
    const std::string name = built("replay-held", pages);
    const Bytes b = fx::memFileBytes(name);
    expectWithinBound(b, w, h);
    const std::vector<Frame> frames = framesOf(b);
    ASSERT_EQ(frames.size(), pages.size());
    for (size_t k = 1; k < frames.size(); k++)
        EXPECT_EQ(frames[k].whole, k == kReplayFrames + 1) << "page " << k + 1;
    kernTestMemFileRemove(name.c_str());
}

// a.fli's pages built again: one self-contained frame, as its own writer
// has, and every page as the original shows it.
TEST(ReplayBound, TheSampleAnimationKeepsOneSelfContainedFrame)
{
    const std::string dir = fx::samplesDir();
    if (dir.empty())
        GTEST_SKIP() << "no sample folder";
    const std::string original = fx::putMemFile("replay-a.fli", fx::readFile(dir + "/a.fli"));
    std::vector<fx::HostPage> loaded;
    ASSERT_EQ(fx::hostLoadAll(original, &loaded), ResultOk);
    ASSERT_EQ(loaded.size(), 384u);
    std::vector<Page> pages;
    for (const fx::HostPage &p : loaded)
        pages.push_back({p.picture, p.palette});
    const std::string name = built("replay-a", pages);
    const Bytes b = fx::memFileBytes(name);
    expectWithinBound(b, 320, 200);
    EXPECT_EQ(wholeFrames(framesOf(b)), 1u);
    expectPages(name, pages);
    kernTestMemFileRemove(name.c_str());
    kernTestMemFileRemove(original.c_str());
}

// Another writer's animation of one self-contained frame and more small
// changes than the bound takes, then edits in the middle: each keeps every
// replay within the bound (the first puts a self-contained frame where the
// pages behind it need one), writes changes where the replays stay within
// it however far the self-contained frame lies, and leaves every page as
// it was.
TEST(ReplayBound, EditsInTheMiddleOfALongFileKeepToTheBound)
{
    const int w = 16, h = 8; // room for about 160 of the changes below
    fx::Rng rng(43);
    fx::Animation a(0xAF12, w, h, 40);
    const Palette pal = fx::randomPalette(rng);
    Picture p(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p.at(x, y) = uint8_t(y * 3 + x / 8);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    std::vector<Page> pages{{p, pal}};
    for (int i = 1; i <= 200; i++) {
        p.at(i % 16, i % 8) = uint8_t(i);
        a.addFrame(p, fx::Pixels::DeltaFlc);
        pages.push_back({p, pal});
    }
    a.addRingFrame();
    const std::string name = fx::memFile("replay-edits", a.bytes());
    ASSERT_FALSE(replayWithinBound(replaysOf(framesOf(a.bytes())).back(), w, h))
        << "the file to edit is meant to pass the bound";

    auto like = [&](size_t k) {
        Page q = pages[k];
        q.picture.at(5, 5) = uint8_t(q.picture.at(5, 5) + 1);
        return q;
    };
    const struct Edit {
        const char *what;
        int32_t option; // 0: delete
        int32_t number;
        size_t like; // the page (0-based) the new one is like
        int changeAt; // a page (1-based) that must be a change afterwards, 0: none
    } edits[] = {
        {"insert before page 81", FLT_SAVE_OPTION_INSERT, 81, 79, 0},
        {"insert before page 150", FLT_SAVE_OPTION_INSERT, 150, 148, 150},
        {"replace page 120", FLT_SAVE_OPTION_REPLACE, 120, 119, 120},
        {"delete page 30", 0, 30, 0, 30},
        {"replace page 2", FLT_SAVE_OPTION_REPLACE, 2, 1, 2},
        {"delete page 180", 0, 180, 0, 0},
    };
    bool first = true;
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.what);
        if (e.option == 0) {
            DeleteRequest request{name.c_str(), e.number};
            ASSERT_EQ(fltDeletePage(&request), ResultOk);
            pages.erase(pages.begin() + (e.number - 1));
        } else {
            const Page page = like(e.like);
            ASSERT_EQ(saveAs(name, page, false, e.option, e.number), ResultOk);
            if (e.option == FLT_SAVE_OPTION_INSERT)
                pages.insert(pages.begin() + (e.number - 1), page);
            else
                pages[size_t(e.number - 1)] = page;
        }
        const Bytes b = fx::memFileBytes(name);
        expectWithinBound(b, w, h);
        const std::vector<Frame> frames = framesOf(b);
        ASSERT_EQ(frames.size(), pages.size());
        if (first) {
            // One of its two frames is self-contained, the pages behind it
            // needing one.
            EXPECT_EQ(wholeFrames(frames), 2u);
            EXPECT_TRUE(frames[80].whole || frames[81].whole);
            first = false;
        }
        if (e.changeAt > 0) {
            EXPECT_FALSE(frames[size_t(e.changeAt - 1)].whole)
                << "page " << e.changeAt << " is self-contained";
        }
        expectPages(name, pages);
    }
    kernTestMemFileRemove(name.c_str());
}

} // namespace
