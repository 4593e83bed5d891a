// Inserting and replacing pages through fltSave: the worked layouts, the
// page numbers, the stamp of a new first page, the ring frame that leads
// back to page 1, refusals that leave the file alone, and every kernel call
// and host callback failing once.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "format/frames.h"
#include "page_decode.h"
#include "save_host.h"
#include "test_util.h"

namespace {

using fx::u16;
using fx::u32;

using fx::Bytes;
using fx::Palette;
using fx::Picture;

Bytes slice(const Bytes &b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

// Where two files first differ, for the failure messages.
std::string firstDifference(const Bytes &a, const Bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    if (i == a.size() && i == b.size())
        return "the same bytes";
    return "first difference at " + std::to_string(i) + " (lengths " + std::to_string(a.size()) +
           " and " + std::to_string(b.size()) + ")";
}

// The 4 x 2 animation of the worked examples: page 1 a key frame of 808
// bytes at 128, page 2 a delta frame of 120 bytes (with a palette change),
// page 3 a delta frame of 96 bytes, and a ring frame of 40 bytes.
using fx::exampleAnimation;

std::vector<uint32_t> chunkSizes(const Bytes &file)
{
    std::vector<uint32_t> sizes;
    uint32_t at = u32(file, 80) ? u32(file, 80) : 128;
    while (at + 16 <= file.size() && at < u32(file, 0)) {
        sizes.push_back(u32(file, at));
        if (sizes.back() < 16)
            break;
        at += sizes.back();
    }
    return sizes;
}

struct Page {
    Picture picture;
    Palette palette{};
};

// Every page decodes as expected, in ascending order and page 1 again; the
// ring frame, when the file has one, leads back to page 1's picture, in its
// colours when the filter wrote it (the example's own ring frame, of another
// writer, carries no palette); size ends at the last chunk and the
// second-frame offset at the end of page 1.
void expectPages(const std::string &name, const std::vector<Page> &pages, bool ring = true,
                 bool ringColours = true)
{
    const Bytes now = fx::memFileBytes(name);
    ASSERT_GE(now.size(), 128u);
    ASSERT_EQ(u16(now, 6), pages.size());
    const std::vector<uint32_t> sizes = chunkSizes(now);
    ASSERT_EQ(sizes.size(), pages.size() + (ring ? 1 : 0));
    uint32_t end = 128;
    for (uint32_t s : sizes)
        end += s;
    EXPECT_EQ(u32(now, 0), end);
    EXPECT_EQ(u32(now, 84), 128 + sizes[0]);
    std::vector<fx::HostPage> loaded;
    ASSERT_EQ(fx::hostLoadAll(name, &loaded, true), ResultOk);
    ASSERT_EQ(loaded.size(), pages.size());
    for (size_t i = 0; i < pages.size(); i++) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(loaded[i].picture, pages[i].picture);
        EXPECT_EQ(loaded[i].palette, pages[i].palette);
    }
    if (ring) {
        Picture picture;
        Palette palette{};
        ASSERT_EQ(fx::replayFrames(name, int(pages.size() + 1), &picture, &palette), ResultOk);
        EXPECT_EQ(picture, pages[0].picture) << "the ring frame leads to page 1";
        if (ringColours) {
            EXPECT_EQ(palette, pages[0].palette) << "in page 1's colours";
        }
    }
}

std::vector<Page> pagesOf(const fx::Animation &a)
{
    std::vector<Page> pages;
    for (size_t i = 0; i < a.pages.size(); i++)
        pages.push_back(Page{a.pages[i], a.palettes[i]});
    return pages;
}

int32_t stampOf(const std::string &name, Picture *picture = nullptr)
{
    BitmapHandle b{};
    b.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{name.c_str(), &b};
    const int32_t result = fltGetStamp(&request);
    if (result == ResultOk && picture) {
        *picture = Picture(b.width, b.height);
        for (int r = 0; r < b.height; r++)
            kernBitmapGetRow(&b, picture->pixels.data() + size_t(r) * b.width, r, b.width);
    }
    kernBitmapFree(&b);
    return result;
}

// The cube palette a stamp is reduced to, from its literal levels: stamps
// drawn in its colours come back with their own indices.
using fx::cubePalette;

struct NewPage {
    Picture picture;
    Palette palette{};
    Picture stamp;
};

NewPage newPage(uint32_t seed, int w = 4, int h = 2)
{
    fx::Rng rng(seed);
    NewPage p;
    p.picture = fx::randomPicture(rng, w, h);
    p.palette = fx::randomPalette(rng);
    p.stamp = fx::randomPicture(rng, 10, 6, 216);
    return p;
}

int32_t saveInto(const std::string &name, const NewPage &page, int32_t option, int32_t number,
                 bool stamp)
{
    fx::SaveHost host(page.picture, page.palette);
    if (stamp)
        host.setStamp(page.stamp, cubePalette());
    const int32_t result = host.save(name, 0, option, number);
    EXPECT_EQ(host.beginCalls, host.endCalls);
    return result;
}

// The worked layouts of both edits on the example animation: where each
// chunk ends up, the header, the bytes that move unchanged, the pages, and
// the stamp, which only a new first page with a stamp picture carries.
TEST(InsertReplace, WorkedExamples)
{
    const fx::Animation a = exampleAnimation();
    const Bytes original = a.bytes();
    ASSERT_EQ(chunkSizes(original), (std::vector<uint32_t>{808, 120, 96, 40}));
    const int32_t insert = FLT_SAVE_OPTION_INSERT, replace = FLT_SAVE_OPTION_REPLACE;
    const NewPage inserted = newPage(7), replacing = newPage(8);

    struct Case {
        const char *name;
        int32_t option, number;
        bool stamp;
        std::vector<uint32_t> chunks; // the pages; the ring frame follows
        int at;                       // the new page's place, 0-based
        uint32_t ringAt;              // where the ring frame begins
        bool sameRing;                // the old ring frame moved, not written again
        uint32_t second;
    };
    // Key frames carry their pictures as BYTE_RUN: the inserted page's
    // lines take 10 bytes (a pair in one of them is a run), the replacing
    // page's and a re-keyed page of the example 12 (a literal of 4 a line);
    // a stamp of 10 x 6 adds 78.
    const uint32_t I = 16 + 778 + 6 + 10, P = 16 + 778 + 6 + 12, K = 16 + 778 + 6 + 12, S = 78;
    const Case cases[] = {
        {"insert before page 2", insert, 2, false, {808, I, K, 96}, 1, 1032 + I + K, true, 936},
        {"insert, low 16 bits 2", insert, 65538, false, {808, I, K, 96}, 1, 1032 + I + K, true,
         936},
        {"insert before page 3, the last", insert, 3, false, {808, 120, I, K}, 2, 1056 + I + K,
         true, 936},
        {"insert before page 1 with a stamp", insert, 1, true, {I + S, K, 120, 96}, 0,
         344 + I + S + K, false, 128 + I + S},
        {"insert at page 0: before page 1", insert, 0, false, {I, K, 120, 96}, 0, 344 + I + K,
         false, 128 + I},
        {"insert at page -5: before page 1", insert, -5, false, {I, K, 120, 96}, 0, 344 + I + K,
         false, 128 + I},
        {"insert at page 7 of 3: appended", insert, 7, true, {808, 120, 96, I}, 3, 1152 + I,
         false, 936},
        {"replace page 2", replace, 2, false, {808, P, K}, 1, 936 + P + K, true, 936},
        {"replace page 3, the last", replace, 3, false, {808, 120, P}, 2, 1056 + P, false, 936},
        {"replace page 9 of 3: the last", replace, 9, false, {808, 120, P}, 2, 1056 + P, false,
         936},
        {"replace page 1 with a stamp", replace, 1, true, {P + S, K, 96}, 0, 224 + P + S + K,
         false, 128 + P + S},
        {"replace page 0: page 1", replace, 0, false, {P, K, 96}, 0, 224 + P + K, false, 128 + P},
        {"replace page -1: page 1", replace, -1, false, {P, K, 96}, 0, 224 + P + K, false,
         128 + P},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool inserting = c.option == insert;
        const NewPage &page = inserting ? inserted : replacing;
        const std::string name = fx::memFile("worked-example", original);
        ASSERT_EQ(saveInto(name, page, c.option, c.number, c.stamp), ResultOk);
        const Bytes now = fx::memFileBytes(name);
        std::vector<uint32_t> chunks = c.chunks;
        const std::vector<uint32_t> sizes = chunkSizes(now);
        ASSERT_EQ(sizes.size(), c.chunks.size() + 1);
        chunks.push_back(sizes.back());
        EXPECT_EQ(sizes, chunks);
        EXPECT_EQ(u32(now, 0), c.ringAt + sizes.back());
        EXPECT_EQ(u16(now, 6), inserting ? 4 : 3);
        EXPECT_EQ(u32(now, 84), c.second);
        EXPECT_EQ(slice(now, 8, 80), slice(original, 8, 80)); // size, speed, offsets kept
        if (c.sameRing) {
            EXPECT_EQ(slice(now, c.ringAt, c.ringAt + 40), slice(original, 1152, 1192));
        }
        if (c.at == 0) {
            // Behind the new page and the re-keyed page after it, the pages
            // that follow keep their bytes: the old pages 2 and 3 behind an
            // insert, page 3 behind a replace.
            const uint32_t at = 128 + c.chunks[0] + K, from = inserting ? 936 : 1056;
            EXPECT_EQ(slice(now, at, at + (1152 - from)), slice(original, from, 1152));
        }
        std::vector<Page> pages = pagesOf(a);
        const Page added{page.picture, page.palette};
        if (inserting)
            pages.insert(pages.begin() + c.at, added);
        else
            pages[size_t(c.at)] = added;
        expectPages(name, pages, true, !c.sameRing);
        Picture stamp;
        if (c.stamp && c.at == 0) {
            ASSERT_EQ(stampOf(name, &stamp), ResultOk);
            EXPECT_EQ(stamp, page.stamp);
        } else {
            EXPECT_EQ(stampOf(name), ResultNoStamp);
        }
    }
}

TEST(ReplacePage, OnePageWithAStamp)
{
    fx::Animation a(0xAF12, 4, 2);
    fx::Rng rng(3);
    const Palette pal = fx::randomPalette(rng);
    a.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::Copy, fx::Colors::Color256, &pal);
    a.addRingFrame();
    a.padLastChunk(40);
    const std::string name = fx::memFile("replace-one", a.bytes());
    const NewPage page = newPage(9);
    ASSERT_EQ(saveInto(name, page, FLT_SAVE_OPTION_REPLACE, 1, true), ResultOk);
    const Bytes now = fx::memFileBytes(name);
    // The stamp, the palette and the picture as BYTE_RUN, a literal of 4 a
    // line.
    const uint32_t frame = 16 + 78 + 778 + 6 + 12;
    EXPECT_EQ(chunkSizes(now).front(), frame);
    EXPECT_EQ(u32(now, 84), 128 + frame);
    // A one-page animation's ring frame changes nothing: a padded delta of
    // no lines.
    EXPECT_EQ(u32(now, 0), 128 + frame + 26u);
    EXPECT_EQ(now.size(), 128 + frame + 26u);
    expectPages(name, {Page{page.picture, page.palette}});
}

// Key frames of the new page's size in front of and behind the page (no
// two neighbours equal: a literal of 4 a line, 812 bytes): the tail moves
// by 0 bytes and the file keeps its length.
TEST(ReplacePage, BetweenKeyFramesNothingMoves)
{
    auto distinct = [](int n) {
        Picture p(4, 2);
        for (size_t i = 0; i < p.pixels.size(); i++)
            p.pixels[i] = uint8_t(17 * i + 3 * size_t(n) + 1);
        return p;
    };
    fx::Animation a(0xAF12, 4, 2);
    fx::Rng rng(4);
    for (int i = 0; i < 3; i++) {
        const Palette pal = fx::randomPalette(rng);
        a.addFrame(distinct(i), fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    }
    a.addRingFrame();
    const Bytes original = a.bytes();
    ASSERT_EQ(u32(original, 128), 812u);
    const std::string name = fx::memFile("replace-keys", original);
    NewPage page = newPage(10);
    page.picture = distinct(7);
    ASSERT_EQ(saveInto(name, page, FLT_SAVE_OPTION_REPLACE, 2, false), ResultOk);
    const Bytes now = fx::memFileBytes(name);
    EXPECT_EQ(now.size(), original.size());
    EXPECT_EQ(slice(now, 0, 940), slice(original, 0, 940));
    EXPECT_EQ(slice(now, 1752, now.size()), slice(original, 1752, original.size()));
    std::vector<Page> pages = pagesOf(a);
    pages[1] = Page{page.picture, page.palette};
    expectPages(name, pages, true, false);

    // An insertion into such a file writes the old page again all the same.
    const std::string other = fx::memFile("insert-keys", original);
    ASSERT_EQ(saveInto(other, page, FLT_SAVE_OPTION_INSERT, 2, false), ResultOk);
    EXPECT_EQ(chunkSizes(fx::memFileBytes(other)).size(), 5u);
    EXPECT_EQ(slice(fx::memFileBytes(other), 1752, 2564), slice(original, 940, 1752));
}

// A self-contained last page holds up no page behind it: replaced by the
// picture and colours of the page in front, it goes in as a frame of
// nothing, as an append of that page would, not as another key frame.
TEST(ReplacePage, LastKeyFrameGoesInAsAChange)
{
    fx::Animation a(0xAF12, 4, 2);
    fx::Rng rng(4);
    for (int i = 0; i < 3; i++) {
        const Palette pal = fx::randomPalette(rng);
        a.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::Copy, fx::Colors::Color256, &pal);
    }
    a.addRingFrame();
    const std::string name = fx::memFile("replace-last-key", a.bytes());
    const NewPage page{a.pages[1], a.palettes[1], Picture()};
    ASSERT_EQ(saveInto(name, page, FLT_SAVE_OPTION_REPLACE, 3, false), ResultOk);
    const std::vector<uint32_t> sizes = chunkSizes(fx::memFileBytes(name));
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[2], 26u) << "the last page as a padded delta of no lines";
    std::vector<Page> pages = pagesOf(a);
    pages[2] = Page{page.picture, page.palette};
    expectPages(name, pages);
}

// A first page that carried a stamp: a new first page without a stamp
// picture leaves the file without one (the old first page, written again as
// a key frame, carries none); another page keeps it.
TEST(InsertPage, StampGoesWithTheFirstPage)
{
    const NewPage first = newPage(11);
    const std::string name = fx::memFile("stamp-first", {});
    kernTestMemFileRemove(name.c_str());
    {
        fx::SaveHost host(first.picture, first.palette);
        host.setStamp(first.stamp, cubePalette());
        ASSERT_EQ(host.save(name), ResultOk);
    }
    Picture stamp;
    ASSERT_EQ(stampOf(name, &stamp), ResultOk);
    EXPECT_EQ(stamp, first.stamp);
    const NewPage second = newPage(12);
    ASSERT_EQ(saveInto(name, second, FLT_SAVE_OPTION_INSERT, 2, true), ResultOk);
    ASSERT_EQ(saveInto(name, second, FLT_SAVE_OPTION_REPLACE, 2, true), ResultOk);
    ASSERT_EQ(stampOf(name, &stamp), ResultOk);
    EXPECT_EQ(stamp, first.stamp) << "a stamp picture for another page is not used";
    ASSERT_EQ(saveInto(name, second, FLT_SAVE_OPTION_INSERT, 1, false), ResultOk);
    EXPECT_EQ(stampOf(name), ResultNoStamp);
    expectPages(name, {Page{second.picture, second.palette}, Page{first.picture, first.palette},
                       Page{second.picture, second.palette}});
    kernTestMemFileRemove(name.c_str());
}

// A ring frame only where the file had one or where the edit writes the
// last page: inserting before page 1 of a file without one writes none;
// replacing its last page writes one.
TEST(InsertPage, FileWithoutRingFrame)
{
    const fx::Animation a = exampleAnimation(false);
    const NewPage page = newPage(13);
    std::string name = fx::memFile("no-ring", a.bytes());
    ASSERT_EQ(saveInto(name, page, FLT_SAVE_OPTION_INSERT, 1, false), ResultOk);
    std::vector<Page> pages = pagesOf(a);
    pages.insert(pages.begin(), Page{page.picture, page.palette});
    expectPages(name, pages, false);
    ASSERT_EQ(saveInto(name, page, FLT_SAVE_OPTION_REPLACE, 1, false), ResultOk);
    expectPages(name, pages, false);
    ASSERT_EQ(saveInto(name, page, FLT_SAVE_OPTION_REPLACE, 4, false), ResultOk);
    pages[3] = Page{page.picture, page.palette};
    expectPages(name, pages, true);
}

// Files the edits refuse are left byte for byte; so is every file when the
// host's conversion fails.
TEST(InsertReplace, RefusalsLeaveTheFileUnchanged)
{
    const Bytes example = exampleAnimation().bytes();
    auto with16 = [&](size_t at, uint16_t value) {
        Bytes b = example;
        b[at] = uint8_t(value);
        b[at + 1] = uint8_t(value >> 8);
        return b;
    };
    auto with32 = [&](size_t at, uint32_t value) {
        Bytes b = example;
        for (int i = 0; i < 4; i++)
            b[at + size_t(i)] = uint8_t(value >> (8 * i));
        return b;
    };
    fx::HeaderFields empty;
    empty.width = 4;
    empty.height = 2;
    fx::Animation fli(0xAF11, 4, 2);
    fx::Rng rng(2);
    const Palette pal = fx::randomPalette(rng);
    fli.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    fli.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::DeltaFli);

    struct Case {
        const char *name;
        Bytes file;
        int32_t option;
        int32_t number;
        int32_t result;
    } cases[] = {
        {"replace in a file without pages", fx::file(empty, {}), FLT_SAVE_OPTION_REPLACE, 1, ResultReadFailed},
        {"insert before page 0 of a file without pages", fx::file(empty, {}), FLT_SAVE_OPTION_INSERT, 0, ResultReadFailed},
        {"insert into an FLI file", fli.bytes(), FLT_SAVE_OPTION_INSERT, 1, ResultBadFormat},
        {"replace in an FLI file", fli.bytes(), FLT_SAVE_OPTION_REPLACE, 1, ResultBadFormat},
        {"depth 16", with16(12, 16), FLT_SAVE_OPTION_INSERT, 2, ResultBadFormat},
        {"more frames than the reader takes", with16(6, 5000), FLT_SAVE_OPTION_REPLACE, 2, ResultBadFormat},
        {"a page runs past the end", slice(example, 0, 1100), FLT_SAVE_OPTION_INSERT, 2, ResultBadFormat},
        {"the last page runs past the end", slice(example, 0, 1100), FLT_SAVE_OPTION_REPLACE, 3, ResultBadFormat},
        {"the header counts a page that is not there", with16(6, 5), FLT_SAVE_OPTION_REPLACE, 5, ResultReadFailed},
        {"a first frame inside the header", with32(80, 64), FLT_SAVE_OPTION_REPLACE, 2, ResultBadFormat},
        {"a chunk shorter than its header", with32(936, 8), FLT_SAVE_OPTION_INSERT, 3, ResultBadFormat},
    };
    const NewPage page = newPage(14);
    // 4000 pages, the most the reader takes: a page more would leave a file
    // it refuses; replacing one is fine.
    fx::Animation full(0xAF12, 4, 2);
    full.addFrame(Picture(4, 2, 1), fx::Pixels::Copy, fx::Colors::Color256, &pal);
    for (int i = 1; i < 4000; i++)
        full.addEmptyFrame();
    const Bytes fullBytes = full.bytes();
    for (int32_t number : {1, 4000, 4001}) {
        SCOPED_TRACE(number);
        const std::string name = fx::memFile("full", fullBytes);
        EXPECT_EQ(saveInto(name, page, FLT_SAVE_OPTION_INSERT, number, false), ResultBadFormat);
        EXPECT_TRUE(fx::memFileBytes(name) == fullBytes);
    }
    {
        const std::string name = fx::memFile("full", fullBytes);
        EXPECT_EQ(saveInto(name, page, FLT_SAVE_OPTION_REPLACE, 2, false), ResultOk);
        EXPECT_EQ(u16(fx::memFileBytes(name), 6), 4000);
        kernTestMemFileRemove(name.c_str());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("refused", c.file);
        const KernLiveCounts before = fx::liveNow();
        EXPECT_EQ(saveInto(name, page, c.option, c.number, true), c.result);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        EXPECT_EQ(fx::memFileBytes(name), c.file);
    }
}

// Every fallible kernel call of an insert and of a replace failing once,
// and every host callback: a result of the operation's kind, nothing
// leaked, convertEnd for every convertBegin, and the file as the failure
// left it: unchanged before the first write; from then on the old header
// until the new page's frame is complete, and after the header has gone
// out the pages up to the edited one decode as on success.
TEST(InsertReplace, EveryFailingCall)
{
    const fx::Animation a = exampleAnimation();
    const Bytes original = a.bytes();
    const NewPage page = newPage(15);
    struct Case {
        const char *name;
        int32_t option;
        int32_t number;
        bool stamp;
    } cases[] = {
        {"insert before page 2", FLT_SAVE_OPTION_INSERT, 2, false},
        {"insert before page 1 with a stamp", FLT_SAVE_OPTION_INSERT, 1, true},
        {"insert past the last page", FLT_SAVE_OPTION_INSERT, 9, false},
        {"replace page 2", FLT_SAVE_OPTION_REPLACE, 2, false},
        {"replace page 1 with a stamp", FLT_SAVE_OPTION_REPLACE, 1, true},
        {"replace the last page", FLT_SAVE_OPTION_REPLACE, 3, false},
    };
    const KernLiveCounts before = fx::liveNow();
    for (const Case &c : cases) {
        const std::string goodName = fx::memFile("fault-good", original);
        ASSERT_EQ(saveInto(goodName, page, c.option, c.number, c.stamp), ResultOk);
        const Bytes good = fx::memFileBytes(goodName);
        const int edited = std::min(std::max(c.number, 1), 4);

        // The host's own bitmaps are made before the fault plan is armed:
        // only the filter's calls are counted and failed.
        auto saveFailing = [&](const std::string &to, int64_t n, int32_t op, bool *fired) {
            fx::SaveHost host(page.picture, page.palette);
            if (c.stamp)
                host.setStamp(page.stamp, cubePalette());
            SaveRequest &request = host.request(to, 0, c.option, c.number);
            kernTestReset();
            kernTestFailCall(n, op);
            const int32_t result = fltSave(&request);
            *fired = kernTestFaultFired() != 0;
            kernTestReset();
            EXPECT_EQ(host.beginCalls, host.endCalls);
            return result;
        };
        // Every call failing in turn; the first write is the first call
        // whose failure is a failed write.
        struct Try {
            int32_t result;
            Bytes file;
        };
        std::vector<Try> tries;
        for (int64_t n = 1;; n++) {
            const std::string name = fx::memFile("fault", original);
            bool fired = false;
            const int32_t result = saveFailing(name, n, KernOpAny, &fired);
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow())) << c.name << ", call " << n;
            if (!fired) {
                EXPECT_EQ(result, ResultOk);
                EXPECT_TRUE(fx::memFileBytes(name) == good) << c.name;
                break;
            }
            tries.push_back(Try{result, fx::memFileBytes(name)});
            ASSERT_LT(n, 2000);
        }
        size_t firstWrite = tries.size();
        for (size_t i = 0; i < tries.size() && firstWrite == tries.size(); i++)
            if (tries[i].result == ResultWriteFailed)
                firstWrite = i;
        EXPECT_LT(firstWrite, tries.size()) << c.name << ": no write failed";
        // No memory for the stamp record: 0, before anything is written.
        EXPECT_TRUE(std::any_of(tries.begin(), tries.begin() + long(firstWrite),
                                [](const Try &t) { return t.result == 0; }))
            << c.name;

        for (size_t i = 0; i < tries.size(); i++) {
            const int32_t result = tries[i].result;
            const Bytes &now = tries[i].file;
            const std::string name = fx::memFile("fault", now);
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(i + 1));
            if (result == ResultOk) {
                EXPECT_TRUE(now == good) << "a fault that did not matter: " << firstDifference(now, good);
            } else {
                EXPECT_TRUE(result == ResultNoMemory || result == ResultReadFailed ||
                            result == ResultSeekFailed || result == ResultWriteFailed ||
                            result == ResultBadFormat || result == ResultOpenFailed || result == 0)
                    << result;
                if (i < firstWrite) {
                    EXPECT_TRUE(now == original) << result << ", " << firstDifference(now, original);
                } else if (slice(now, 0, 128) != slice(original, 0, 128)) {
                    // The header went out (or was going out): the pages in
                    // front of the edited one, and the edited one once the
                    // new frame count stands, decode as on success.
                    const int frames = u16(now, 6);
                    const int upTo = std::min(frames >= u16(good, 6) ? edited : edited - 1, frames);
                    for (int k = 1; k <= upTo; k++) {
                        Picture p, q;
                        Palette pp{}, qq{};
                        ASSERT_EQ(fx::replayFrames(goodName, k, &q, &qq), ResultOk);
                        if (fx::replayFrames(name, k, &p, &pp) != ResultOk ||
                            !(p == q) || pp != qq) {
                            // Only a header that is still being written may
                            // not describe the frames yet.
                            EXPECT_TRUE(result == ResultWriteFailed || result == ResultSeekFailed)
                                << "page " << k;
                        }
                    }
                }
            }
        }
    }

    // The host's callbacks: a failing conversion or row ends the save with
    // the host's result before anything is written.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t answer : {0, -3}) {
            const std::string name = fx::memFile("callback", original);
            fx::SaveHost host(page.picture, page.palette);
            host.beginResult = answer;
            EXPECT_EQ(host.save(name, 0, c.option, c.number), answer);
            EXPECT_EQ(host.endCalls, 1);
            EXPECT_EQ(fx::memFileBytes(name), original);
        }
        for (int64_t row = 1; row <= page.picture.height; row++) {
            const std::string name = fx::memFile("callback", original);
            fx::SaveHost host(page.picture, page.palette);
            host.failGetRowAt = row;
            host.getRowFailure = -77;
            EXPECT_EQ(host.save(name, 0, c.option, c.number), -77);
            EXPECT_EQ(host.endCalls, 1);
            EXPECT_EQ(fx::memFileBytes(name), original);
        }
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
    }
    kernTestMemFileRemove("mem:fault");
    kernTestMemFileRemove("mem:fault-good");
    kernTestMemFileRemove("mem:callback");
}

// A source of another size than the animation is fitted to it; the stamp
// is made from the stamp picture, whatever the page's size.
TEST(InsertReplace, SourceOfAnotherSize)
{
    const fx::Animation a = exampleAnimation();
    const NewPage big = newPage(16, 9, 5);
    const std::string name = fx::memFile("other-size", a.bytes());
    ASSERT_EQ(saveInto(name, big, FLT_SAVE_OPTION_INSERT, 1, true), ResultOk);
    ASSERT_EQ(saveInto(name, big, FLT_SAVE_OPTION_REPLACE, 3, false), ResultOk);
    const Bytes now = fx::memFileBytes(name);
    EXPECT_EQ(u16(now, 8), 4);
    EXPECT_EQ(u16(now, 10), 2);
    // The stamp, the palette and the fitted picture as BYTE_RUN (10 bytes).
    EXPECT_EQ(chunkSizes(now)[0], 16u + 78 + 778 + 6 + 10);
    // Nearest neighbour: column x from x * 9 / 4, row y from y * 5 / 2.
    Picture fitted(4, 2);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++)
            fitted.at(x, y) = big.picture.at(x * 9 / 4, y * 5 / 2);
    std::vector<Page> pages = pagesOf(a);
    pages.insert(pages.begin(), Page{fitted, big.palette});
    pages[2] = Page{fitted, big.palette};
    expectPages(name, pages);
}

} // namespace

namespace {

// A file whose pages do not all replay: a page of a chunk type the decoder
// does not know keeps the ring frame the file has (there is no last picture
// to lead from) and the edit goes on; a page whose data runs on to the end
// of the file refuses the edit before anything is written, as a failing
// read would.
TEST(InsertReplace, PagesThatDoNotReplay)
{
    const Bytes original = exampleAnimation().bytes();
    Bytes unknownType = original;
    unknownType[1072 + 4] = 5; // page 3's sub-chunk: type 5
    Bytes runsOn = original;
    runsOn[1078] = 0xFF; // page 3's DELTA_FLC: 16383 lines
    runsOn[1079] = 0x3F;
    const NewPage page = newPage(17);

    for (int32_t option : {FLT_SAVE_OPTION_INSERT, FLT_SAVE_OPTION_REPLACE}) {
        SCOPED_TRACE(option);
        std::string name = fx::memFile("no-replay", unknownType);
        ASSERT_EQ(saveInto(name, page, option, 1, false), ResultOk);
        const Bytes now = fx::memFileBytes(name);
        EXPECT_EQ(slice(now, now.size() - 40, now.size()), slice(original, 1152, 1192));

        name = fx::memFile("no-replay", runsOn);
        EXPECT_EQ(saveInto(name, page, option, 1, false), ResultReadFailed);
        EXPECT_EQ(fx::memFileBytes(name), runsOn);
    }
    std::string name = fx::memFile("no-replay", unknownType);
    DeleteRequest request{name.c_str(), 1};
    ASSERT_EQ(fltDeletePage(&request), ResultOk);
    // Behind page 2 re-keyed (a literal of 4 a line, 812 bytes) and page 3.
    EXPECT_EQ(slice(fx::memFileBytes(name), 128 + 812 + 96, 128 + 812 + 96 + 40),
              slice(original, 1152, 1192));
    name = fx::memFile("no-replay", runsOn);
    request.fileName = name.c_str();
    EXPECT_EQ(fltDeletePage(&request), ResultReadFailed);
    EXPECT_EQ(fx::memFileBytes(name), runsOn);
    kernTestMemFileRemove(name.c_str());
}

#ifndef _WIN32
// A sparse file of length bytes on disk: page 1 a key frame, page 2 a
// palette change padded out to fill the file, page 3 an empty frame, and
// another writer's ring frame of 24 bytes without a palette. The bytes
// that hold anything: the head (to the end of page 2's palette) and the
// last 40.
struct FarFile {
    std::string path;
    Bytes head, tail;
    uint32_t length;
};

FarFile farFile(const std::string &path, uint32_t length)
{
    fx::Rng rng(31);
    const Palette pal1 = fx::randomPalette(rng), pal2 = fx::randomPalette(rng);
    FarFile f{path, {}, {}, length};
    const uint32_t page2 = 128 + 808, page3 = length - 40;
    fx::HeaderFields h;
    h.frames = 3;
    h.width = 4;
    h.height = 2;
    h.size = length;
    h.secondFrameOffset = page2;
    f.head = fx::header(h);
    fx::append(f.head, fx::frame({fx::subChunk(COLOR_256, fx::color256(pal1)),
                                  fx::subChunk(FLI_COPY, fx::copy(fx::randomPicture(rng, 4, 2)))}));
    fx::append(f.head, fx::frame({fx::subChunk(COLOR_256, fx::color256(pal2))}, 0,
                                 int64_t(page3) - page2));
    f.head.resize(page2 + 16 + 778);
    f.tail = fx::frame({});
    fx::append(f.tail, fx::frame({fx::subChunk(DELTA_FLC, {0, 0})}));
    std::FILE *out = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(out);
    if (!out)
        return f;
    std::fwrite(f.head.data(), 1, f.head.size(), out);
    std::fseek(out, long(page3), SEEK_SET);
    std::fwrite(f.tail.data(), 1, f.tail.size(), out);
    std::fclose(out);
    return f;
}

bool unchanged(const FarFile &f)
{
    std::FILE *in = std::fopen(f.path.c_str(), "rb");
    if (!in)
        return false;
    Bytes head(f.head.size()), tail(f.tail.size());
    std::fseek(in, 0, SEEK_END);
    const long length = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    const bool read = std::fread(head.data(), 1, head.size(), in) == head.size() &&
                      std::fseek(in, long(f.length - f.tail.size()), SEEK_SET) == 0 &&
                      std::fread(tail.data(), 1, tail.size(), in) == tail.size();
    std::fclose(in);
    return read && length == long(f.length) && head == f.head && tail == f.tail;
}
#endif

// The ring frame written again after an edit of the last page may be longer
// than the one the file had (here it gains a palette): an edit whose ring
// frame would end where 32-bit offsets cannot reach is refused before its
// first write, not failed once the page has gone in or out.
TEST(InsertReplace, RingFramesPast32BitOffsetsAreRefusedFirst)
{
#ifdef _WIN32
    GTEST_SKIP() << "sparse files of 2 GiB";
#else
    const std::string dir = fx::tempDir();
    const NewPage page = newPage(19);
    {
        SCOPED_TRACE("replace the last page");
        // The new page ends 32 bytes short of the limit.
        const FarFile f = farFile(dir + "/replace.flc", uint32_t(INT32_MAX) - 800);
        EXPECT_EQ(saveInto(f.path, page, FLT_SAVE_OPTION_REPLACE, 3, false), ResultSeekFailed);
        EXPECT_TRUE(unchanged(f));
        std::remove(f.path.c_str());
    }
    {
        SCOPED_TRACE("delete the last page");
        const FarFile f = farFile(dir + "/delete.flc", uint32_t(INT32_MAX) - 100);
        DeleteRequest request{f.path.c_str(), 3};
        EXPECT_EQ(fltDeletePage(&request), ResultSeekFailed);
        EXPECT_TRUE(unchanged(f));
        std::remove(f.path.c_str());
    }
#endif
}

// The edits that write the last page write a ring frame behind it, which
// replays page 1. A page 1 that does not replay refuses them before their
// first write: they would otherwise add or change the last page and then
// fail, a failure that had changed the file.
TEST(InsertReplace, EditsOfTheLastPageNeedAPageOneThatReplays)
{
    Bytes broken = exampleAnimation().bytes();
    broken[148] = 5; // page 1's palette sub-chunk: type 5
    const NewPage page = newPage(18);
    const struct Case {
        const char *name;
        int32_t option;
        int32_t number;
    } cases[] = {
        {"append", 0, 4},
        {"insert past the last page", FLT_SAVE_OPTION_INSERT, 4},
        {"replace the last page", FLT_SAVE_OPTION_REPLACE, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("page-1-broken", broken);
        EXPECT_EQ(saveInto(name, page, c.option, c.number, false), ResultBadFormat);
        EXPECT_EQ(fx::memFileBytes(name), broken);
        kernTestMemFileRemove(name.c_str());
    }
}

} // namespace
