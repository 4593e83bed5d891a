// The forms of the frames the filter writes so that every reader shows them
// alike: a page that changes nothing is a padded delta of no lines, no last
// sub-chunk is shorter than 10 bytes, every frame and sub-chunk has an even
// size, and key frames carry their pixels as BYTE_RUN.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format/frames.h"
#include "page_checks.h"
#include "write/append_frame.h"
#include "save_host.h"
#include "test_util.h"

namespace {

using fx::u16;
using fx::u32;

using fx::Bytes;
using fx::expectPages;
using fx::Page;
using fx::Palette;
using fx::Picture;

struct Sub {
    uint16_t type;
    uint32_t size;
};
struct Frame {
    uint32_t size;
    std::vector<Sub> subs;
    uint32_t at; // the frame's offset in the file
};

// Every frame up to the header's size, the ring frame included.
std::vector<Frame> framesOf(const Bytes &b)
{
    std::vector<Frame> frames;
    uint32_t at = u32(b, 80);
    while (at + 16 <= b.size() && at < u32(b, 0)) {
        Frame f{u32(b, at), {}, at};
        uint32_t sub = at + 16;
        for (uint16_t k = 0; k < u16(b, at + 6) && sub + 6 <= at + f.size; k++) {
            f.subs.push_back({u16(b, sub + 4), u32(b, sub)});
            sub += f.subs.back().size;
        }
        frames.push_back(f);
        if (f.size < 16)
            break;
        at += f.size;
    }
    return frames;
}

// What Pillow's decoder wants of every frame: a last sub-chunk of 10 bytes
// or more.
void expectNoShortLastSubChunk(const std::vector<Frame> &frames)
{
    for (size_t k = 0; k < frames.size(); k++) {
        if (!frames[k].subs.empty()) {
            EXPECT_GE(frames[k].subs.back().size, 10u) << "frame " << k + 1;
        }
    }
}

bool holds(const Frame &f, uint16_t type)
{
    for (const Sub &s : f.subs)
        if (s.type == type)
            return true;
    return false;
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

int32_t deletePage(const std::string &name, int32_t page)
{
    DeleteRequest request{name.c_str(), page};
    return fltDeletePage(&request);
}

// The frame of a page that changes nothing: one DELTA_FLC of no lines,
// padded with zeros to 10 bytes, 26 in all.
bool changesNothing(const Bytes &b, const Frame &f)
{
    static const unsigned char delta[10] = {10, 0, 0, 0, 7, 0, 0, 0, 0, 0};
    return f.size == 26 && u16(b, f.at + 6) == 1 && f.at + 26 <= b.size() &&
           std::equal(delta, delta + 10, b.begin() + f.at + 16);
}

// Pages like the one before, and a last page like page 1, as built page by
// page: each such frame is a padded DELTA_FLC of no lines (a frame of no
// sub-chunks some readers show wrongly), and the file still replays, edits
// and loads.
TEST(FrameForms, APageThatChangesNothingIsAPaddedDeltaOfNoLines)
{
    fx::Rng rng(61);
    const Palette pal = fx::randomPalette(rng);
    const Page a{fx::randomPicture(rng, 7, 5), pal}, b{fx::randomPicture(rng, 7, 5), pal};
    const struct Case {
        const char *name;
        std::vector<Page> pages;
        std::vector<size_t> empty; // 0-based frames that change nothing, the ring frame last
    } cases[] = {
        {"a", {a}, {1}},
        {"a a b", {a, a, b}, {1}},
        {"a b a", {a, b, a}, {3}},
        {"a a a", {a, a, a}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = freshName("empty-frames");
        for (size_t n = 0; n < c.pages.size(); n++)
            ASSERT_EQ(saveAs(name, c.pages[n], n == 0), ResultOk);
        const Bytes bytes = fx::memFileBytes(name);
        EXPECT_EQ(bytes.size(), u32(bytes, 0));
        const std::vector<Frame> frames = framesOf(bytes);
        ASSERT_EQ(frames.size(), c.pages.size() + 1);
        for (size_t k = 0; k < frames.size(); k++) {
            SCOPED_TRACE(testing::Message() << "frame " << k + 1);
            const bool empty =
                std::find(c.empty.begin(), c.empty.end(), k) != c.empty.end();
            EXPECT_EQ(changesNothing(bytes, frames[k]), empty);
            EXPECT_FALSE(frames[k].subs.empty());
        }
        expectNoShortLastSubChunk(frames);
        expectPages(name, c.pages);

        // The edits walk over such frames and replay through them.
        std::vector<Page> pages = c.pages;
        if (pages.size() > 1) {
            ASSERT_EQ(deletePage(name, 1), ResultOk);
            pages.erase(pages.begin());
            expectPages(name, pages);
        }
        ASSERT_EQ(saveAs(name, b, false, FLT_SAVE_OPTION_INSERT, 1), ResultOk);
        pages.insert(pages.begin(), b);
        expectPages(name, pages);
        expectNoShortLastSubChunk(framesOf(fx::memFileBytes(name)));
        kernTestMemFileRemove(name.c_str());
    }
}

// Tiny pictures: the first page's BYTE_RUN of a 1 x 1 picture is 9 bytes
// coded, 10 with its pad; no frame of any edit ends in a shorter sub-chunk.
TEST(FrameForms, ShortLastSubChunksArePaddedToTenBytes)
{
    const struct Case {
        int w, h;
        uint32_t firstPicture; // the first frame's BYTE_RUN sub-chunk
    } cases[] = {{1, 1, 10}, {2, 1, 10}, {1, 2, 12}, {3, 1, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        fx::Rng rng(uint32_t(c.w * 10 + c.h));
        const Palette pal = fx::randomPalette(rng), other = fx::randomPalette(rng);
        Picture p1(c.w, c.h, 3), p2(c.w, c.h, 9);
        const std::string name = freshName("short-subs");
        ASSERT_EQ(saveAs(name, {p1, pal}, true), ResultOk);
        const std::vector<Frame> first = framesOf(fx::memFileBytes(name));
        ASSERT_EQ(first.size(), 2u);
        ASSERT_EQ(first[0].subs.size(), 2u);
        EXPECT_EQ(first[0].subs[1].type, BYTE_RUN);
        EXPECT_EQ(first[0].subs[1].size, c.firstPicture);
        EXPECT_EQ(first[0].size, 16 + 778 + c.firstPicture);

        // A change, a palette change alone (its delta has no lines), a key
        // frame behind an insert and a replace, a delete.
        ASSERT_EQ(saveAs(name, {p2, pal}, false), ResultOk);
        ASSERT_EQ(saveAs(name, {p2, other}, false), ResultOk);
        ASSERT_EQ(saveAs(name, {p1, other}, false, FLT_SAVE_OPTION_INSERT, 2), ResultOk);
        ASSERT_EQ(saveAs(name, {p2, pal}, false, FLT_SAVE_OPTION_REPLACE, 1), ResultOk);
        ASSERT_EQ(deletePage(name, 2), ResultOk);
        expectNoShortLastSubChunk(framesOf(fx::memFileBytes(name)));
        expectPages(name, {{p2, pal}, {p2, pal}, {p2, other}});
        kernTestMemFileRemove(name.c_str());
    }
}

// Every key frame (a new page that an insert, a replace or an append writes
// whole, and the page behind an edit written whole) carries BYTE_RUN and no
// frame carries FLI_COPY, which some readers decode only at 320 x 200 and
// others not at all. Every page shows what was saved after each edit.
TEST(FrameForms, KeyFramesAreByteRunAtEveryWidth)
{
    for (const int w : {317, 318, 319, 320}) {
        SCOPED_TRACE(w);
        const int h = 6;
        fx::Rng rng{uint32_t(w)};
        const Palette pal = fx::randomPalette(rng);
        // Every page is noise of its own: no change is smaller than the
        // whole picture (no runs to repeat, no pixel left alone), so each
        // page goes in whole.
        std::vector<Page> saved(5, Page{Picture(w, h), pal});
        for (size_t n = 0; n < saved.size(); n++)
            for (uint8_t &pixel : saved[n].picture.pixels)
                pixel = uint8_t(rng.next() >> 24);
        const uint16_t keyType = BYTE_RUN;

        const std::string name = freshName("key-forms");
        ASSERT_EQ(saveAs(name, saved[0], true), ResultOk);
        ASSERT_EQ(saveAs(name, saved[1], false), ResultOk);
        std::vector<Page> pages = {saved[0], saved[1]};
        expectPages(name, pages);
        std::vector<Frame> frames = framesOf(fx::memFileBytes(name));
        EXPECT_TRUE(holds(frames[1], keyType));

        const struct Edit {
            const char *name;
            int32_t option, number;
            int page;
        } edits[] = {{"insert before page 2", FLT_SAVE_OPTION_INSERT, 2, 2},
                     {"replace page 1", FLT_SAVE_OPTION_REPLACE, 1, 3},
                     {"insert before page 1", FLT_SAVE_OPTION_INSERT, 1, 4}};
        for (const Edit &e : edits) {
            SCOPED_TRACE(e.name);
            ASSERT_EQ(saveAs(name, saved[size_t(e.page)], false, e.option, e.number), ResultOk);
            if (e.option == FLT_SAVE_OPTION_INSERT)
                pages.insert(pages.begin() + (e.number - 1), saved[size_t(e.page)]);
            else
                pages[size_t(e.number - 1)] = saved[size_t(e.page)];
            expectPages(name, pages);
            frames = framesOf(fx::memFileBytes(name));
            // The new page and the page behind it.
            EXPECT_TRUE(holds(frames[size_t(e.number - 1)], keyType));
            EXPECT_TRUE(holds(frames[size_t(e.number)], keyType));
        }
        ASSERT_EQ(deletePage(name, 2), ResultOk);
        pages.erase(pages.begin() + 1);
        expectPages(name, pages);
        frames = framesOf(fx::memFileBytes(name));
        EXPECT_TRUE(holds(frames[1], keyType)) << "the page behind the deleted one";
        for (size_t k = 0; k < frames.size(); k++)
            EXPECT_FALSE(holds(frames[k], FLI_COPY)) << "frame " << k + 1;
        expectNoShortLastSubChunk(frames);
        kernTestMemFileRemove(name.c_str());
    }
}

// Every frame and every sub-chunk the filter writes has an even size, a
// pad byte behind odd data counted in the size (some readers step to an
// even offset behind each sub-chunk, others by its size), and a frame is
// its header and its sub-chunks: a new file with a stamp of an odd number
// of pixels, BYTE_RUN lines of odd length, palette changes of an odd
// number of colours, and every edit.
TEST(FrameForms, EveryFrameAndSubChunkHasAnEvenSize)
{
    for (const int w : {3, 5, 317}) {
        SCOPED_TRACE(w);
        const int h = 5;
        fx::Rng rng{uint32_t(w) + 100};
        const Palette pal = fx::randomPalette(rng);
        Palette three = pal; // three entries changed
        for (int i : {4, 5, 6})
            three[size_t(3 * i)] = uint8_t(three[size_t(3 * i)] ^ 0x5A);
        Palette one = pal;
        one[30] = uint8_t(one[30] ^ 0x11);
        std::vector<Page> saved;
        for (int n = 0; n < 6; n++)
            saved.push_back({fx::randomPicture(rng, w, h, n % 2 ? 3 : 256),
                             n == 2 ? three : n == 4 ? one : pal});
        Picture touched = saved[1].picture;
        touched.at(1, 2) = uint8_t(touched.at(1, 2) + 1);

        const std::string name = freshName("even-sizes");
        {
            fx::SaveHost host(saved[0].picture, saved[0].palette);
            host.setStamp(fx::randomPicture(rng, 7, 5, 216), fx::cubePalette());
            ASSERT_EQ(host.save(name), ResultOk);
        }
        std::vector<Page> pages = {saved[0]};
        for (const Page &p : {saved[1], Page{touched, pal}, Page{touched, pal}, saved[2]}) {
            ASSERT_EQ(saveAs(name, p, false), ResultOk);
            pages.push_back(p);
        }
        ASSERT_EQ(saveAs(name, saved[3], false, FLT_SAVE_OPTION_INSERT, 3), ResultOk);
        pages.insert(pages.begin() + 2, saved[3]);
        ASSERT_EQ(saveAs(name, saved[4], false, FLT_SAVE_OPTION_REPLACE, 5), ResultOk);
        pages[4] = saved[4];
        const Picture stamp = fx::randomPicture(rng, 9, 3, 216);
        {
            // A new first page brings a stamp of its own.
            fx::SaveHost host(saved[5].picture, saved[5].palette);
            host.setStamp(stamp, fx::cubePalette());
            ASSERT_EQ(host.save(name, 0, FLT_SAVE_OPTION_INSERT, 1), ResultOk);
        }
        pages.insert(pages.begin(), saved[5]);
        ASSERT_EQ(deletePage(name, 4), ResultOk);
        pages.erase(pages.begin() + 3);
        expectPages(name, pages);

        const Bytes b = fx::memFileBytes(name);
        const std::vector<Frame> frames = framesOf(b);
        ASSERT_EQ(frames.size(), pages.size() + 1);
        for (size_t k = 0; k < frames.size(); k++) {
            SCOPED_TRACE(testing::Message() << "frame " << k + 1);
            EXPECT_EQ(frames[k].size % 2, 0u);
            uint32_t sum = 16;
            for (const Sub &sub : frames[k].subs) {
                EXPECT_EQ(sub.size % 2, 0u) << "sub-chunk of type " << sub.type;
                sum += sub.size;
            }
            EXPECT_EQ(sum, frames[k].size);
        }
        // The stamp's own data ends with its sub-chunk.
        ASSERT_EQ(frames[0].subs[0].type, PSTAMP);
        EXPECT_EQ(u32(b, frames[0].at + 16 + 12) + 12, frames[0].subs[0].size);
        EXPECT_EQ(frames[0].subs[0].size, 9u * 3 + 18 + 1);
        BitmapHandle back{};
        back.recordSize = KERN_BITMAP_RECORD_SIZE;
        StampRequest request{name.c_str(), &back};
        ASSERT_EQ(fltGetStamp(&request), ResultOk);
        Picture read(back.width, back.height);
        for (int r = 0; r < back.height; r++)
            kernBitmapGetRow(&back, read.pixels.data() + size_t(r) * size_t(back.width), r,
                             back.width);
        kernBitmapFree(&back);
        EXPECT_EQ(read, stamp);
        kernTestMemFileRemove(name.c_str());
    }
}

// Every kernel call of an insert and a replace at a BYTE_RUN width failing
// once: a failure result and nothing left obtained; until the first failed
// write (the measuring, the replay and the checks come before it) the file
// is as it was; when nothing failed, it shows the pages.
TEST(FrameForms, MeasuredEditsFailCleanlyAtEveryCall)
{
    fx::Rng rng(5);
    const Palette pal = fx::randomPalette(rng);
    const Page a{fx::randomPicture(rng, 5, 3), pal}, b{fx::randomPicture(rng, 5, 3), pal};
    const std::string name = freshName("measured-edit");
    ASSERT_EQ(saveAs(name, a, true), ResultOk);
    ASSERT_EQ(saveAs(name, b, false), ResultOk);
    ASSERT_EQ(saveAs(name, a, false), ResultOk);
    const Bytes original = fx::memFileBytes(name);
    const struct Case {
        int32_t option;
        std::vector<Page> pages;
    } cases[] = {{FLT_SAVE_OPTION_INSERT, {a, b, b, a}}, {FLT_SAVE_OPTION_REPLACE, {a, b, a}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        bool written = false;
        for (int64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            kernTestMemFilePut(name.c_str(), original.data(), int32_t(original.size()));
            const KernLiveCounts before = fx::liveNow();
            int32_t result = 0;
            bool fired = false;
            {
                // The host's bitmaps are made before the plan is armed.
                fx::SaveHost host(b.picture, b.palette);
                SaveRequest &request = host.request(name, 0, c.option, 2);
                kernTestReset();
                kernTestFailCall(n, KernOpAny);
                result = fltSave(&request);
                fired = kernTestFaultFired() != 0;
                kernTestReset();
            }
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
            if (!fired) {
                ASSERT_EQ(result, ResultOk);
                expectPages(name, c.pages);
                break;
            }
            if (result == ResultOk) {
                // A fault that did not matter.
                expectPages(name, c.pages);
                continue;
            }
            written = written || result == ResultWriteFailed;
            if (!written) {
                EXPECT_TRUE(fx::memFileBytes(name) == original) << result;
            }
            ASSERT_LT(n, 400);
        }
        EXPECT_TRUE(written);
    }
    kernTestMemFileRemove(name.c_str());
}

} // namespace

namespace {

bool wholeFrame(const Frame &f)
{
    return holds(f, COLOR_256) && (holds(f, BYTE_RUN) || holds(f, FLI_COPY));
}

// Pages that change a little from one to the next, all in one palette.
std::vector<Page> driftingPages(fx::Rng &rng, int w, int h, int count)
{
    const Palette pal = fx::randomPalette(rng);
    std::vector<Page> pages;
    Picture p = fx::randomPicture(rng, w, h);
    for (int n = 0; n < count; n++) {
        pages.push_back({p, pal});
        p = fx::mutate(rng, p);
    }
    return pages;
}

std::string built(const char *tag, const std::vector<Page> &pages)
{
    const std::string name = freshName(tag);
    for (size_t n = 0; n < pages.size(); n++)
        EXPECT_EQ(saveAs(name, pages[n], n == 0), ResultOk);
    return name;
}

// Inserted and replacing pages, and the page behind every edit, are stored
// as the change from the page before them when that is smaller: a file
// edited into the same pages as one built afresh stays about its size, and
// a page like the one before it is a padded delta of no lines.
TEST(FrameForms, EditedPagesAreStoredAsChanges)
{
    fx::Rng rng(83);
    const int w = 26, h = 9;
    std::vector<Page> pages = driftingPages(rng, w, h, 20);
    const Page another{fx::mutate(rng, pages[7].picture), pages[7].palette};
    const std::string name = built("edited-changes", pages);
    const struct Edit {
        const char *name;
        int32_t option; // 0: delete
        int32_t number;
        int source; // the page (0-based, as the edits so far left them) it puts in; -1: another
    } edits[] = {
        {"replace page 3 with page 2", FLT_SAVE_OPTION_REPLACE, 3, 1},
        {"replace page 8 with another", FLT_SAVE_OPTION_REPLACE, 8, -1},
        {"insert a copy of page 11 before page 12", FLT_SAVE_OPTION_INSERT, 12, 10},
        {"replace page 17 with page 16", FLT_SAVE_OPTION_REPLACE, 17, 15},
        {"delete page 5", 0, 5, 0},
        {"replace the last page", FLT_SAVE_OPTION_REPLACE, 20, 18},
    };
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.name);
        if (e.option == 0) {
            ASSERT_EQ(deletePage(name, e.number), ResultOk);
            pages.erase(pages.begin() + (e.number - 1));
        } else {
            const Page page = e.source < 0 ? another : pages[size_t(e.source)];
            ASSERT_EQ(saveAs(name, page, false, e.option, e.number), ResultOk);
            if (e.option == FLT_SAVE_OPTION_INSERT)
                pages.insert(pages.begin() + (e.number - 1), page);
            else
                pages[size_t(e.number - 1)] = page;
        }
        expectPages(name, pages);
        const Bytes bytes = fx::memFileBytes(name);
        const std::vector<Frame> frames = framesOf(bytes);
        expectNoShortLastSubChunk(frames);
        for (size_t k = 1; k < pages.size(); k++) {
            if (pages[k].picture == pages[k - 1].picture) {
                EXPECT_TRUE(changesNothing(bytes, frames[k]))
                    << "page " << k + 1 << " like the one before";
            } else {
                EXPECT_FALSE(wholeFrame(frames[k])) << "page " << k + 1;
            }
        }
    }
    const std::string afresh = built("edited-afresh", pages);
    const size_t edited = fx::memFileBytes(name).size(), fresh = fx::memFileBytes(afresh).size();
    EXPECT_LT(edited, fresh + fresh / 8) << "edited " << edited << ", built afresh " << fresh;
    kernTestMemFileRemove(name.c_str());
    kernTestMemFileRemove(afresh.c_str());
}

} // namespace

namespace {

// A self-contained frame with another near in front of it (here page 1,
// three pages before) goes in as the change from the page before when it is
// replaced by a page like that one: the replays to it stay far within the
// bound (page 5, which differs from it everywhere, becomes self-contained).
TEST(FrameForms, AReplacedSelfContainedPageBecomesAChangeWithinTheBound)
{
    fx::Rng rng(85);
    const int w = 12, h = 5;
    std::vector<Page> pages = driftingPages(rng, w, h, 8);
    // Page 4 changes everywhere: it goes in self-contained.
    pages[3].picture = fx::randomPicture(rng, w, h);
    for (size_t k = 4; k < pages.size(); k++)
        pages[k].picture = fx::mutate(rng, pages[k - 1].picture);
    const std::string name = built("whole-near", pages);
    std::vector<Frame> frames = framesOf(fx::memFileBytes(name));
    ASSERT_TRUE(wholeFrame(frames[0]));
    ASSERT_TRUE(wholeFrame(frames[3]));
    ASSERT_FALSE(wholeFrame(frames[2]));
    ASSERT_FALSE(wholeFrame(frames[4]));

    // The new page 4 is close to page 3.
    const Page like3{fx::mutate(rng, pages[2].picture), pages[2].palette};
    ASSERT_EQ(saveAs(name, like3, false, FLT_SAVE_OPTION_REPLACE, 4), ResultOk);
    pages[3] = like3;
    frames = framesOf(fx::memFileBytes(name));
    EXPECT_FALSE(wholeFrame(frames[3])) << "the replaced page stayed self-contained";
    expectPages(name, pages);

    // Page 3 replaced: page 4, which still shows its own picture, follows.
    const Page other{fx::mutate(rng, pages[2].picture), pages[2].palette};
    ASSERT_EQ(saveAs(name, other, false, FLT_SAVE_OPTION_REPLACE, 3), ResultOk);
    pages[2] = other;
    expectPages(name, pages);
    kernTestMemFileRemove(name.c_str());
}

} // namespace
