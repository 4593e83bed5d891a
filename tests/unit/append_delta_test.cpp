// Appended pages stored as the change from the last page: what each page's
// frame holds, that every page and the ring frame still show what was
// saved, that no append replays further back than the self-contained
// distance, and that a failing append leaves the pages that were there.
#include <gtest/gtest.h>

#include <algorithm>

#include <string.h>

#include "page_decode.h"
#include "save_host.h"
#include "page_checks.h"
#include "test_util.h"
#include "format/frames.h"
#include "write/append_frame.h"

namespace {

using fx::u16;
using fx::u32;

using fx::Bytes;
using fx::Palette;
using fx::Picture;

using fx::Page;
using fx::expectPages;

// The sub-chunks of one frame: type and size.
struct Sub {
    uint16_t type;
    uint32_t size;
};

// Every counted frame's sub-chunks, in file order.
std::vector<std::vector<Sub>> framesOf(const Bytes &b)
{
    std::vector<std::vector<Sub>> frames;
    const uint16_t count = u16(b, 6);
    size_t at = u32(b, 80) ? u32(b, 80) : 128;
    for (uint16_t k = 0; k < count && at + 16 <= b.size(); k++) {
        std::vector<Sub> subs;
        size_t sub = at + 16;
        for (uint16_t s = 0; s < u16(b, at + 6) && sub + 6 <= b.size(); s++) {
            subs.push_back({u16(b, sub + 4), u32(b, sub)});
            sub += u32(b, sub);
        }
        frames.push_back(subs);
        at += u32(b, at);
    }
    return frames;
}

bool holds(const std::vector<Sub> &subs, uint16_t type)
{
    for (const Sub &s : subs)
        if (s.type == type)
            return true;
    return false;
}

// 150 pages of an odd width, appended one by one: small changes, three
// palette entries changed, a page that changes everywhere, a change in the
// last pixel alone, a page like the one before.
TEST(AppendDelta, PagesAreStoredAsChangesAndShowWhatWasSaved)
{
    fx::Rng rng(41);
    const int w = 13, h = 9;
    const std::string name = fx::memFile("append-delta", {});
    kernTestMemFileRemove(name.c_str());
    std::vector<Page> pages;
    Picture picture = fx::randomPicture(rng, w, h);
    Palette palette = fx::randomPalette(rng);
    for (int n = 1; n <= 150; n++) {
        if (n > 1) {
            if (n == 20)
                for (int i = 5 * 3; i < 8 * 3; i++)
                    palette[size_t(i)] = uint8_t(palette[size_t(i)] + 1);
            if (n == 30)
                picture = fx::randomPicture(rng, w, h);
            else if (n == 40)
                picture.at(w - 1, 4) = uint8_t(picture.at(w - 1, 4) + 1);
            else if (n != 50)
                picture = fx::mutate(rng, picture);
        }
        fx::SaveHost host(picture, palette, n % 3 == 0);
        ASSERT_EQ(n == 1 ? host.save(name) : host.append(name), ResultOk) << "page " << n;
        pages.push_back({picture, palette});
    }
    expectPages(name, pages);

    const Bytes b = fx::memFileBytes(name);
    const auto frames = framesOf(b);
    ASSERT_EQ(frames.size(), pages.size());
    auto selfContained = [](const std::vector<Sub> &f) {
        return holds(f, COLOR_256) && (holds(f, BYTE_RUN) || holds(f, FLI_COPY));
    };
    auto bytesOf = [](const std::vector<Sub> &f) {
        uint64_t n = 16;
        for (const Sub &s : f)
            n += s.size;
        return n;
    };
    ReplayWork work = {0, 0, bytesOf(frames[0])};
    int changes = 0;
    for (size_t k = 1; k < frames.size(); k++) {
        SCOPED_TRACE(testing::Message() << "frame of page " << k + 1);
        if (selfContained(frames[k])) {
            work = ReplayWork{0, 0, bytesOf(frames[k])};
            continue;
        }
        changes++;
        work = replayPlus(work, bytesOf(frames[k]));
        EXPECT_TRUE(replayWithinBound(work, w, h)) << "replayed from too far back";
        if (k + 1 == 50) {
            // A page like the one before: a DELTA_FLC of no lines, padded.
            ASSERT_EQ(frames[k].size(), 1u);
            EXPECT_EQ(frames[k][0].type, DELTA_FLC);
            EXPECT_EQ(frames[k][0].size, 10u);
            continue;
        }
        EXPECT_TRUE(holds(frames[k], DELTA_FLC) || holds(frames[k], DELTA_FLI));
        if (k + 1 == 20) {
            // Entries 5 to 7: one packet of three colours, and a pad byte
            // that keeps the sub-chunk even.
            ASSERT_EQ(frames[k].size(), 2u);
            EXPECT_EQ(frames[k][0].type, COLOR_256);
            EXPECT_EQ(frames[k][0].size, 6u + 2 + 2 + 9 + 1);
        } else {
            EXPECT_EQ(frames[k].size(), 1u) << "no palette when it is the same";
        }
    }
    EXPECT_TRUE(selfContained(frames[29])) << "a page that changes everywhere is a whole picture";
    EXPECT_GT(changes, 140);
    // Well below 150 key frames of w x h + 800 bytes.
    EXPECT_LT(b.size(), 150u * (w * h + 800) / 4);
}

// Another writer's animation: a BYTE_RUN key frame and 240 changes, more
// work than a replay may do. No self-contained frame lies near enough to its
// end, so the first page appended is written self-contained and the next
// one as a change from it.
TEST(AppendDelta, AFileWithoutANearSelfContainedFrameGetsOne)
{
    fx::Rng rng(43);
    fx::Animation a(0xAF12, 16, 8, 40);
    const Palette pal = fx::randomPalette(rng);
    // Runs in every line, so that BYTE_RUN takes less than the raw picture.
    Picture p(16, 8);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            p.at(x, y) = uint8_t(y * 3 + x / 8);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    std::vector<Page> pages{{p, pal}};
    // More changes behind page 1 than a replay may step over.
    for (int i = 1; i < 241; i++) {
        p.at(i % 16, i % 8) = uint8_t(i);
        a.addFrame(p, fx::Pixels::DeltaFlc);
        pages.push_back({p, pal});
    }
    a.addRingFrame();
    const std::string name = fx::memFile("append-delta-other", a.bytes());
    for (int n = 0; n < 2; n++) {
        p.at(3, n) = uint8_t(200 + n);
        fx::SaveHost host(p, pal);
        ASSERT_EQ(host.append(name), ResultOk);
        pages.push_back({p, pal});
    }
    expectPages(name, pages);
    const auto frames = framesOf(fx::memFileBytes(name));
    ASSERT_EQ(frames.size(), 243u);
    EXPECT_TRUE(holds(frames[241], COLOR_256) && holds(frames[241], BYTE_RUN));
    ASSERT_EQ(frames[242].size(), 1u);
    EXPECT_TRUE(frames[242][0].type == DELTA_FLC || frames[242][0].type == DELTA_FLI);
    kernTestMemFileRemove(name.c_str());
}

// Another writer's page 1 that sets only some colours and draws its
// picture as a change from black: the ring frame behind an appended change
// leads to page 1 as a player starting the file shows it, not to page 1
// drawn over the last page the append replayed.
TEST(AppendDelta, TheRingFrameLeadsToPageOneAsItIsFirstShown)
{
    fx::Rng rng(44);
    fx::Animation a(0xAF12, 6, 3, 40);
    Picture p1(6, 3);
    p1.at(1, 1) = 7;
    p1.at(4, 2) = 9;
    std::vector<uint8_t> sixteen(48);
    for (size_t i = 0; i < sixteen.size(); i++)
        sixteen[i] = uint8_t(10 + i);
    a.addFrame(p1, fx::Pixels::DeltaFlc, {fx::ColorPacket{0, 16, sixteen}});
    const Palette full = fx::randomPalette(rng);
    const Picture p2 = fx::randomPicture(rng, 6, 3);
    a.addFrame(p2, fx::Pixels::ByteRun, fx::Colors::Color256, &full);
    std::vector<Page> pages{{a.pages[0], a.palettes[0]}, {a.pages[1], a.palettes[1]}};
    const std::string name = fx::memFile("append-delta-partial", a.bytes());
    Picture p3 = p2;
    p3.at(2, 0) ^= 1;
    fx::SaveHost host(p3, full);
    ASSERT_EQ(host.append(name), ResultOk);
    pages.push_back({p3, full});
    ASSERT_EQ(framesOf(fx::memFileBytes(name))[2].size(), 1u) << "the page went in as a change";
    expectPages(name, pages);
    kernTestMemFileRemove(name.c_str());
}

// A change is kept while its DELTA_FLC is no larger than the raw picture
// (4 x 4: 16 bytes); one more line word and the page goes in as the key
// frame instead. The same line changed in row 0, or in row 1 behind a
// line-skip word: 8 + 8 bytes against 8 + 2 + 8.
// A palette change, however scattered, is one COLOR_256 packet from the
// first to the last changed entry, the unchanged entries between them
// written again: readers that mishandle the skips of later packets read it
// right.
TEST(AppendDelta, APaletteChangeIsOnePacketFromTheFirstToTheLastChangedEntry)
{
    const struct Case {
        const char *name;
        std::vector<int> changed;
        int first, count;
    } cases[] = {
        {"one entry", {9}, 9, 1},
        {"two runs", {3, 4, 200}, 3, 198},
        {"the first and the last entries", {0, 255}, 0, 256},
    };
    fx::Rng rng(43);
    const Picture picture = fx::randomPicture(rng, 6, 4);
    const Palette before = fx::randomPalette(rng);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Palette after = before;
        for (int i : c.changed)
            after[size_t(3 * i)] = uint8_t(after[size_t(3 * i)] ^ 0x55);
        const std::string name = fx::memFile("append-palette", {});
        kernTestMemFileRemove(name.c_str());
        ASSERT_EQ(fx::SaveHost(picture, before).save(name), ResultOk);
        ASSERT_EQ(fx::SaveHost(picture, after).append(name), ResultOk);
        expectPages(name, {{picture, before}, {picture, after}});

        const Bytes b = fx::memFileBytes(name);
        const uint32_t frame = u32(b, 80) + u32(b, u32(b, 80));
        ASSERT_GE(u16(b, frame + 6), 1);
        const uint32_t color = frame + 16;
        const uint32_t n = uint32_t(c.count);
        ASSERT_EQ(u16(b, color + 4), COLOR_256);
        // An odd number of colours gets a pad byte behind them.
        EXPECT_EQ(u32(b, color), 6 + 2 + 2 + 3 * n + n % 2);
        EXPECT_EQ(u16(b, color + 6), 1) << "packets";
        EXPECT_EQ(b[color + 8], uint8_t(c.first)) << "skip";
        EXPECT_EQ(b[color + 9], uint8_t(n)) << "count, 0 for 256";
        EXPECT_EQ(Bytes(b.begin() + color + 10, b.begin() + color + 10 + 3 * n),
                  Bytes(after.begin() + 3 * c.first, after.begin() + 3 * (c.first + c.count)));
        kernTestMemFileRemove(name.c_str());
    }
}

TEST(AppendDelta, ADeltaLargerThanThePictureFallsBackToTheKeyFrame)
{
    struct Case {
        const char *name;
        int row;
        bool change;
    };
    for (const Case &c : {Case{"as large as the picture", 0, true},
                          Case{"one line word larger", 1, false}}) {
        SCOPED_TRACE(c.name);
        fx::Rng rng(45);
        const Palette palette = fx::randomPalette(rng);
        const Picture first(4, 4, 9);
        Picture second = first;
        for (int x = 0; x < 4; x++)
            second.at(x, c.row) = uint8_t(x + 1);
        const std::string name = fx::memFile("append-delta-limit", {});
        kernTestMemFileRemove(name.c_str());
        {
            fx::SaveHost host(first, palette);
            ASSERT_EQ(host.save(name), ResultOk);
        }
        fx::SaveHost host(second, palette);
        ASSERT_EQ(host.append(name), ResultOk);
        const auto frames = framesOf(fx::memFileBytes(name));
        ASSERT_EQ(frames.size(), 2u);
        ASSERT_EQ(frames[1].size(), c.change ? 1u : 2u);
        if (c.change) {
            EXPECT_EQ(frames[1][0].type, DELTA_FLC);
            EXPECT_EQ(frames[1][0].size, 16u);
        } else {
            EXPECT_EQ(frames[1][0].type, COLOR_256);
            EXPECT_EQ(frames[1][1].type, BYTE_RUN);
        }
        expectPages(name, {{first, palette}, {second, palette}});
        kernTestMemFileRemove(name.c_str());
    }
}

// Every kernel call of an append that stores a change failing in turn: the
// pages that were there stay, and the new one is counted only when whole.
TEST(AppendDelta, EveryKernelCallOfAChangeFailing)
{
    fx::Rng rng(47);
    const std::string base = fx::memFile("append-delta-fail-base", {});
    kernTestMemFileRemove(base.c_str());
    std::vector<Page> pages;
    Picture p = fx::randomPicture(rng, 16, 8);
    const Palette pal = fx::randomPalette(rng);
    for (int n = 0; n < 4; n++) {
        if (n > 0)
            p = fx::mutate(rng, p);
        fx::SaveHost host(p, pal);
        ASSERT_EQ(n == 0 ? host.save(base) : host.append(base), ResultOk);
        pages.push_back({p, pal});
    }
    const Bytes before = fx::memFileBytes(base);
    const Picture added = fx::mutate(rng, p);
    Palette addedPalette = pal;
    addedPalette[9] = uint8_t(addedPalette[9] + 1);
    std::vector<Page> after = pages;
    after.push_back({added, addedPalette});

    int failures = 0;
    for (int64_t n = 1;; n++) {
        SCOPED_TRACE(testing::Message() << "call " << n);
        ASSERT_LT(n, 5000);
        const std::string name = fx::memFile("append-delta-fail", before);
        fx::SaveHost host(added, addedPalette);
        SaveRequest &request = host.request(name, FLT_SAVE_FLAG_APPEND);
        const KernLiveCounts live = fx::liveNow();
        kernTestReset();
        kernTestFailCall(n, KernOpAny);
        const int32_t result = fltSave(&request);
        const bool fired = kernTestFaultFired() != 0;
        kernTestReset();
        EXPECT_TRUE(fx::sameLive(live, fx::liveNow()));
        const Bytes b = fx::memFileBytes(name);
        if (!fired) {
            ASSERT_EQ(result, ResultOk);
            const auto frames = framesOf(b);
            ASSERT_EQ(frames.size(), 5u);
            EXPECT_TRUE(holds(frames[4], DELTA_FLC) || holds(frames[4], DELTA_FLI))
                << "the page went in as a change";
            expectPages(name, after);
            kernTestMemFileRemove(name.c_str());
            break;
        }
        if (result == ResultOk) {
            expectPages(name, after);
        } else {
            failures++;
            const uint16_t count = u16(b, 6);
            ASSERT_TRUE(count == 4 || count == 5) << count;
            std::vector<fx::HostPage> loaded;
            ASSERT_EQ(fx::hostLoadAll(name, &loaded), ResultOk);
            ASSERT_EQ(loaded.size(), size_t(count));
            for (size_t k = 0; k < loaded.size(); k++) {
                EXPECT_EQ(loaded[k].picture, after[k].picture) << "page " << k + 1;
                EXPECT_EQ(loaded[k].palette, after[k].palette) << "page " << k + 1;
            }
        }
        kernTestMemFileRemove(name.c_str());
    }
    EXPECT_GT(failures, 20);
    kernTestMemFileRemove(base.c_str());
}

// Edits in a random order on an animation of delta pages: appends, inserts,
// replacements and deletions anywhere, each followed by a load of every page
// and the ring frame against a model of the pages.
TEST(AppendDelta, EditsInAnyOrderOnDeltaPages)
{
    fx::Rng rng(53);
    const int w = 11, h = 6;
    const std::string name = fx::memFile("append-delta-model", {});
    kernTestMemFileRemove(name.c_str());
    std::vector<Page> model;
    Picture p = fx::randomPicture(rng, w, h);
    Palette pal = fx::randomPalette(rng);
    for (int n = 0; n < 70; n++) {
        if (n > 0)
            p = fx::mutate(rng, p);
        fx::SaveHost host(p, pal);
        ASSERT_EQ(n == 0 ? host.save(name) : host.append(name), ResultOk);
        model.push_back({p, pal});
    }
    for (int step = 0; step < 60; step++) {
        const int kind = rng.below(4);
        const int32_t at = 1 + rng.below(int(model.size()));
        SCOPED_TRACE(testing::Message() << "step " << step << ", kind " << kind << ", page " << at);
        // Mostly a change of the last page, sometimes new colours.
        p = fx::mutate(rng, model.back().picture);
        if (rng.below(5) == 0)
            pal[size_t(rng.below(768))] ^= 0x55;
        fx::SaveHost host(p, pal);
        switch (kind) {
        case 0:
            ASSERT_EQ(host.append(name), ResultOk);
            model.push_back({p, pal});
            break;
        case 1:
            ASSERT_EQ(host.save(name, 0, 0x800, at), ResultOk);
            model.insert(model.begin() + (at - 1), Page{p, pal});
            break;
        case 2:
            ASSERT_EQ(host.save(name, 0, 0x400, at), ResultOk);
            model[size_t(at - 1)] = {p, pal};
            break;
        default: {
            if (model.size() < 2)
                continue;
            DeleteRequest request{name.c_str(), at};
            ASSERT_EQ(fltDeletePage(&request), ResultOk);
            model.erase(model.begin() + (at - 1));
            break;
        }
        }
        std::vector<fx::HostPage> loaded;
        ASSERT_EQ(fx::hostLoadAll(name, &loaded), ResultOk);
        ASSERT_EQ(loaded.size(), model.size());
        for (size_t k = 0; k < model.size(); k++) {
            ASSERT_EQ(loaded[k].picture, model[k].picture) << "page " << k + 1;
            ASSERT_EQ(loaded[k].palette, model[k].palette) << "page " << k + 1;
        }
    }
    kernTestMemFileRemove(name.c_str());
}

} // namespace

#if !defined(_WIN32)
// Each append checks every frame before its first write. Built page by page
// in one process, a file's frames are walked again by every append, and
// what the walks read the kernel keeps: the 120th append asks the system for
// no more reads than the early ones, although it walks six times the frames.
TEST(AppendDelta, AnAppendsReadsDoNotGrowWithThePagesBeforeIt)
{
    fx::Rng rng(5);
    fx::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string name = dir.path() + "/built.flc";
    const int w = 40, h = 30; // frames of over 512 bytes: each header a jump
    const Palette palette = fx::randomPalette(rng);
    std::vector<int64_t> reads;
    std::vector<Page> pages;
    for (int n = 1; n <= 120; n++) {
        const Picture picture = fx::randomPicture(rng, w, h);
        fx::SaveHost host(picture, palette);
        const int64_t before = kernTestDiskReads();
        ASSERT_EQ(n == 1 ? host.save(name) : host.append(name), ResultOk) << "page " << n;
        reads.push_back(kernTestDiskReads() - before);
        pages.push_back({picture, palette});
    }
    // The reads of one append vary by a few with where its frames fall
    // against the blocks read; the last twenty need no more than the most
    // of twenty early ones and two.
    const int64_t early = *std::max_element(reads.begin() + 10, reads.begin() + 30);
    const int64_t late = *std::max_element(reads.begin() + 100, reads.end());
    EXPECT_LE(late, early + 2) << "reads of appends 11 to 30: at most " << early;
    expectPages(name, pages);
}
#endif
