// Page loading: whole animations page by page in any order, the page
// choice, delay and row flags, failures and fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decode_fixture.h"
#include "format/frames.h"
#include "read/read.h"

namespace {

using fx::Bytes;

// An FLC animation of every pixel and palette chunk, odd width.
fx::Animation flcAnimation(int frames = 12)
{
    // The seed is fixed, so each call draws the same pictures and palettes, and a shorter
    // animation is the beginning of a longer one.
    fx::Rng rng(7);
    fx::Animation a(0xAF12, 21, 13, 40);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, 21, 13);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    for (int i = 1; i < frames; i++) {
        p = fx::mutate(rng, p);
        // The kinds of frame repeat every six. Frames 1 to 6 are DeltaFlc, DeltaFlc, DeltaFli with
        // a 64-colour palette, empty, DeltaFlc with a 256-colour palette, and Copy. An animation
        // of fewer than seven frames therefore holds no Copy frame.
        switch (i % 6) {
        case 0: a.addFrame(p, fx::Pixels::Copy); break;
        case 1:
        case 2: a.addFrame(p, fx::Pixels::DeltaFlc); break;
        case 3: {
            fx::Palette six = fx::randomPalette(rng, true);
            a.addFrame(p, fx::Pixels::DeltaFli, fx::Colors::Color64, &six);
            break;
        }
        // No picture is passed here, so this round's change to p reaches the animation only with
        // the next addFrame, after p has been mutated once more.
        case 4: a.addEmptyFrame(); break;
        case 5:
            pal = fx::randomPalette(rng);
            a.addFrame(p, fx::Pixels::DeltaFlc, fx::Colors::Color256, &pal);
            break;
        }
    }
    return a;
}

// Builds ten frames under the FLI magic: one ByteRun frame with a 64-colour palette, eight
// DeltaFli frames and a Black one at the end.
fx::Animation fliAnimation()
{
    fx::Rng rng(11);
    fx::Animation a(0xAF11, 32, 20, 5);
    fx::Palette six = fx::randomPalette(rng, true);
    fx::Picture p = fx::randomPicture(rng, 32, 20);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color64, &six);
    for (int i = 0; i < 8; i++) {
        p = fx::mutate(rng, p);
        a.addFrame(p, fx::Pixels::DeltaFli);
    }
    a.addFrame(p, fx::Pixels::Black);
    return a;
}

// Pages count from 1 while the vectors count from 0, so page must lie between 1 and
// a.pages.size(). A result other than ResultOk leaves only this helper: the picture and palette
// are not compared, and the calling test goes on.
void expectPage(const fx::LoadedPage &got, const fx::Animation &a, int page)
{
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_EQ(got.result, ResultOk);
    EXPECT_EQ(got.picture, a.pages[size_t(page - 1)]);
    EXPECT_EQ(got.palette, a.palettes[size_t(page - 1)]);
}

// Every page of each animation, with one context, in ascending, descending
// and random orders (with repeats).
TEST(LoadPage, DeliversEveryPageInAnyOrder)
{
    const fx::Animation animations[] = {flcAnimation(), fliAnimation(), fx::demoAnimation()};
    for (const fx::Animation &a : animations) {
        const std::string name = fx::putMemFile("anim", a.bytes());
        const int n = int(a.pages.size());
        std::vector<int> ascending;
        for (int i = 0; i < n; i++)
            ascending.push_back(i + 1);
        std::vector<int> descending(ascending.rbegin(), ascending.rend());
        std::vector<int> random;
        fx::Rng rng(3);
        // Three draws for each page, such as 30 draws from 1 to 10 for ten pages, bring repeats as
        // well as jumps both ways.
        for (int i = 0; i < 3 * n; i++)
            random.push_back(1 + rng.below(n));
        for (const std::vector<int> *order : {&ascending, &descending, &random}) {
            // Each order starts with an empty context and keeps it for all its loads, so what one
            // load leaves behind is the starting point of the next.
            HostFileContext context{nullptr, nullptr};
            for (int page : *order) {
                expectPage(fx::loadPageOf(name, &context, page), a, page);
                ASSERT_NE(context.filterData, nullptr);
                // Page 5 needs frames 0 to 4, a count of 5. In the descending order the count has
                // to come down again with each load, so one that only grew would fail here.
                EXPECT_EQ(context.filterData->framesDecoded, page);
            }
            fx::freeContext(&context);
        }
        kernTestMemFileRemove(name.c_str());
    }
}

// A first frame that paints part of the picture: a replay of several frames
// from a fresh state, and one that starts over after a later page, show
// black wherever no frame painted, on the rows the frames changed as well.
TEST(LoadPage, PixelsNoFramePaintsAreBlack)
{
    const fx::Animation a = fx::partPaintedAnimation(40, 24, 6);
    const std::string name = fx::putMemFile("part-painted", a.bytes());
    ASSERT_EQ(a.pages.back().at(0, 24 / 4), 0) << "a pixel no frame paints, on a painted row";
    for (int page : {6, 3}) {
        HostFileContext fresh{nullptr, nullptr};
        expectPage(fx::loadPageOf(name, &fresh, page), a, page);
        fx::freeContext(&fresh);
    }
    HostFileContext context{nullptr, nullptr};
    for (int page : {6, 4, 2})
        expectPage(fx::loadPageOf(name, &context, page), a, page);
    fx::freeContext(&context);
    kernTestMemFileRemove(name.c_str());
}

// Frames with bytes behind their last sub-chunk, here a whole frame that
// would clear the picture: a replay steps over them by the frame's size,
// as the frame index does, so the order of loads does not matter.
TEST(LoadPage, PaddedFramesGiveTheSamePagesInEveryOrder)
{
    fx::Animation a = flcAnimation(8);
    const Bytes trap = fx::frame({fx::subChunk(BLACK, {})});
    // Every second frame is padded, so a replay meets frames with and without extra bytes in turn.
    for (size_t i = 0; i < a.chunks.size(); i += 2) {
        Bytes &c = a.chunks[i];
        // The frame's size is its first four bytes, lowest byte first. It must grow by the length
        // of the trap, or the trap would count as a frame of its own and shift the pages after it.
        // The top byte is widened before the shift because a byte of 128 or more would not fit a
        // signed int there.
        const uint32_t size = uint32_t(c[0] | c[1] << 8 | c[2] << 16 | uint32_t(c[3]) << 24) +
                              uint32_t(trap.size());
        for (int k = 0; k < 4; k++)
            c[size_t(k)] = uint8_t(size >> (8 * k));
        fx::append(c, trap);
    }
    const std::string name = fx::putMemFile("padded", a.bytes());
    for (int page = 1; page <= int(a.pages.size()); page++) {
        // A fresh context replays all frames up to the page in one load. The loop further down
        // goes one frame further with each load, so both ways past the padding are compared with
        // the same pages.
        HostFileContext fresh{nullptr, nullptr};
        expectPage(fx::loadPageOf(name, &fresh, page), a, page);
        fx::freeContext(&fresh);
    }
    HostFileContext context{nullptr, nullptr};
    for (int page = 1; page <= int(a.pages.size()); page++)
        expectPage(fx::loadPageOf(name, &context, page), a, page);
    fx::freeContext(&context);
    kernTestMemFileRemove(name.c_str());
}

// A frame whose end lies beyond what 32 bits hold: the frame index would
// wrap round to the start of the file, so no load may end there.
TEST(LoadPage, FrameEndingBeyond32BitsFailsInEveryOrder)
{
    const fx::Picture a(3, 2, 1), b(3, 2, 2), c(3, 2, 3);
    Bytes first = fx::frame({fx::subChunk(FLI_COPY, fx::copy(a))});
    // The first frame starts at 128, behind the header, and the second at 128 + first.size(). With
    // a size of 2^32 - first.size() the second ends at 2^32 + 128, which cut to 32 bits is 128,
    // the start of the first frame.
    Bytes second = fx::frame({fx::subChunk(FLI_COPY, fx::copy(b))}, 0,
                             int64_t(0x100000000ull - first.size()));
    Bytes third = fx::frame({fx::subChunk(FLI_COPY, fx::copy(c))});
    fx::HeaderFields h;
    h.width = 3;
    h.height = 2;
    h.frames = 3;
    const std::string name = fx::putMemFile("wrap", fx::file(h, {first, second, third}));
    // Page 1 needs only the intact first frame. Page 3 fails as well, because its frame can be
    // reached only across the second one.
    const int32_t expected[] = {ResultOk, ResultReadFailed, ResultReadFailed};
    // This context is kept across the pages, so page 2 is tried with one frame already replayed,
    // whereas the fresh one begins at frame 0. Both must give the same result.
    HostFileContext ascending{nullptr, nullptr};
    for (int page = 1; page <= 3; page++) {
        SCOPED_TRACE(page);
        HostFileContext fresh{nullptr, nullptr};
        EXPECT_EQ(fx::loadPageOf(name, &fresh, page).result, expected[page - 1]);
        EXPECT_EQ(fx::loadPageOf(name, &ascending, page).result, expected[page - 1]);
        fx::freeContext(&fresh);
    }
    fx::freeContext(&ascending);
    kernTestMemFileRemove(name.c_str());
}

// Of ten pages, 0, -1 and 11 all select page 10. Page 4 lies within the range and shows that a
// valid choice is left alone.
TEST(LoadPage, PageOutsideTheAnimationIsTheLast)
{
    const fx::Animation a = flcAnimation(10);
    const std::string name = fx::putMemFile("last", a.bytes());
    for (int page : {0, -1, 11, 4}) {
        SCOPED_TRACE(page);
        HostFileContext context{nullptr, nullptr};
        const int expected = page == 4 ? 4 : 10;
        expectPage(fx::loadPageOf(name, &context, page), a, expected);
        EXPECT_EQ(context.filterData->framesDecoded, expected);
        fx::freeContext(&context);
    }
    kernTestMemFileRemove(name.c_str());
}

// Replay continues from the frames already replayed only when the page
// lies further on: frames before that are not read again.
TEST(LoadPage, ContinuesOnlyForPagesFurtherOn)
{
    const fx::Animation a = flcAnimation(10);
    Bytes bytes = a.bytes();
    const std::string name = fx::putMemFile("continue", bytes);
    HostFileContext context{nullptr, nullptr};
    expectPage(fx::loadPageOf(name, &context, 3), a, 3);

    // Spoil frames 0 to 2 (a sub-chunk type that no decoder knows).
    size_t offset = 128;
    for (int i = 0; i < 3; i++) {
        // The type follows the 16 bytes of the frame header and the 4 bytes of the sub-chunk's
        // size. Only a type byte changes, so the file keeps its length and each later frame its
        // offset.
        bytes[offset + 16 + 4] = 5;
        offset += a.chunks[size_t(i)].size();
    }
    kernTestMemFilePut(name.c_str(), bytes.data(), int32_t(bytes.size()));
    // Three frames are already replayed, so this load reads frames 3 to 6 only. Had it begun again
    // at frame 0, it would have met a spoiled frame and failed.
    expectPage(fx::loadPageOf(name, &context, 7), a, 7);
    // Page 7 is not further on than the seven frames replayed, so the load begins again at frame 0
    // and fails there. That leaves a count of 0, from which page 2 starts at frame 0 too.
    for (int page : {7, 2}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(fx::loadPageOf(name, &context, page).result, ResultBadFormat);
        EXPECT_EQ(context.filterData->framesDecoded, 0);
    }
    fx::freeContext(&context);
    kernTestMemFileRemove(name.c_str());
}

TEST(LoadPage, DelayRowFlagsAndEmptyPictures)
{
    const struct {
        const char *name;
        uint16_t magic;
        uint32_t speed;
        int height;
        // An FLC header gives the delay in milliseconds, so 40 stays 40. An FLI header counts
        // seventieths of a second: 7 * 1000 / 70 is 100, and 5 * 1000 / 70 is 71.4, delivered as
        // 71.
        int32_t delay;
        // One entry for each row delivered. Every row has 0x23, the first adds 0x04 and the last
        // adds 0x08, so a single row that is both gets 0x2F. A picture of height 0 delivers no
        // row, yet the load succeeds.
        std::vector<int32_t> flags;
    } cases[] = {
        {"FLC speed 40", 0xAF12, 40, 1, 40, {0x2F}},
        {"FLI speed 7", 0xAF11, 7, 2, 100, {0x27, 0x2B}},
        {"FLI speed 5", 0xAF11, 5, 3, 71, {0x27, 0x23, 0x2B}},
        {"height 0", 0xAF12, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fx::Animation a(c.magic, 3, c.height, c.speed);
        a.addFrame(fx::Picture(3, c.height, 1), fx::Pixels::Copy);
        const std::string name = fx::putMemFile("flags", a.bytes());
        HostFileContext context{nullptr, nullptr};
        const fx::LoadedPage got = fx::loadPageOf(name, &context, 1);
        EXPECT_EQ(got.result, ResultOk);
        EXPECT_EQ(got.delay, c.delay);
        EXPECT_EQ(got.rowFlags, c.flags);
        fx::freeContext(&context);
        kernTestMemFileRemove(name.c_str());
    }
}

// With no frame to replay, page 1 is no error: the load delivers the zeroed picture of a new state
// and the count stays 0.
TEST(LoadPage, NoFramesDeliversTheStateAsItIs)
{
    fx::HeaderFields h;
    h.width = 2;
    h.height = 2;
    const std::string name = fx::putMemFile("none", fx::file(h, {}));
    HostFileContext context{nullptr, nullptr};
    const fx::LoadedPage got = fx::loadPageOf(name, &context, 1);
    EXPECT_EQ(got.result, ResultOk);
    EXPECT_EQ(got.picture, fx::Picture(2, 2, 0));
    EXPECT_EQ(context.filterData->framesDecoded, 0);
    fx::freeContext(&context);
    kernTestMemFileRemove(name.c_str());
}

// The callback answers 2 at row 0. The load stops after that one row and returns the answer itself
// as its result.
TEST(LoadPage, RowCallbackAnswerEndsTheLoad)
{
    const fx::Animation a = flcAnimation(4);
    const std::string name = fx::putMemFile("stop", a.bytes());
    HostFileContext context{nullptr, nullptr};
    const fx::LoadedPage got = fx::loadPageOf(name, &context, 3, 2, 0);
    EXPECT_EQ(got.result, 2);
    EXPECT_EQ(got.rowFlags.size(), 1u);
    // The frames are replayed before the rows are delivered, so stopping the delivery does not
    // cost the count, and the load of page 4 can go on from there.
    EXPECT_EQ(context.filterData->framesDecoded, 3);
    expectPage(fx::loadPageOf(name, &context, 4), a, 4);
    fx::freeContext(&context);
    kernTestMemFileRemove(name.c_str());
}

// The delay column shows how far each load came. Files refused for a short header or a wrong magic
// leave the delay unwritten, while those refused for depth, width or a short frame have already
// written it.
TEST(LoadPage, RefusesWhatItCannotLoad)
{
    fx::Animation deep(0xAF12, 2, 2, 40);
    deep.addFrame(fx::Picture(2, 2, 1), fx::Pixels::Copy);
    deep.fields.depth = 16;
    fx::Animation wide(0xAF11, 321, 2, 7);
    wide.addFrame(fx::Picture(321, 2, 1), fx::Pixels::Copy);
    fx::Animation good(0xAF12, 2, 2, 40);
    good.addFrame(fx::Picture(2, 2, 1), fx::Pixels::Copy);
    Bytes cut = good.bytes();
    cut.pop_back();
    Bytes notFlic = deep.bytes();
    // Byte 4 is the low byte of the magic, so 0xAF12 becomes 0xAF34. The depth of 16 is still
    // there, but the unwritten delay shows that the magic is judged first.
    notFlic[4] = 0x34;
    const struct {
        const char *name;
        Bytes bytes;
        int32_t result;
        int32_t delay; // -5: not written
    } cases[] = {
        {"short header", Bytes(127, 0), ResultReadFailed, -5},
        {"not a FLIC", notFlic, ResultBadFormat, -5},
        {"FLC of depth 16", deep.bytes(), ResultBadFormat, 40},
        {"FLI wider than 320", wide.bytes(), ResultBadFormat, 100},
        {"frame cut short", cut, ResultReadFailed, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::putMemFile("refused", c.bytes);
        HostFileContext context{nullptr, nullptr};
        const std::string before = fx::liveCounts();
        // loadPageOf leaves the delay that the load wrote, else 0.
        const fx::LoadedPage got = fx::loadPageOf(name, &context, 1);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.delay, c.delay == -5 ? 0 : c.delay);
        fx::freeContext(&context);
        EXPECT_EQ(fx::liveCounts(), before);
        kernTestMemFileRemove(name.c_str());
    }

    HostFileContext context{nullptr, nullptr};
    EXPECT_EQ(fx::loadPageOf("mem:no such file", &context, 1).result, ResultFileNotFound);
    // A zeroed request has no file name, and that is reported as its own result, apart from a name
    // that leads to no file.
    LoadRequest request{};
    EXPECT_EQ(loadPage(&request), ResultNoFileName);
}

// With a null context the caller has nothing to free, so the live counts must be back at their old
// values as soon as the load returns.
TEST(LoadPage, WithoutAContextUsesAStateOfItsOwn)
{
    const fx::Animation a = flcAnimation(5);
    const std::string name = fx::putMemFile("own", a.bytes());
    const std::string before = fx::liveCounts();
    expectPage(fx::loadPageOf(name, nullptr, 4), a, 4);
    EXPECT_EQ(fx::liveCounts(), before);
    kernTestMemFileRemove(name.c_str());
}

// The nth kernel call fails, for n = 1, 2, ... until the load succeeds:
// each failure gives a result, leaks nothing, leaves a count that is true, and a clean
// load afterwards delivers the right page.
TEST(LoadPage, SurvivesEveryKernelFailure)
{
    const fx::Animation a = flcAnimation(7);
    const std::string name = fx::putMemFile("faults", a.bytes());
    // From 0 the load replays all six frames on an empty context. From 2 it continues a state that
    // holds two, so the failures also strike a context already in use.
    for (int startPage : {0, 2}) {
        SCOPED_TRACE("after page " + std::to_string(startPage));
        int n = 1;
        for (;; n++) {
            SCOPED_TRACE("call " + std::to_string(n));
            // Counted before the context gets anything, so the check after freeContext covers both
            // the first load and the one that failed.
            const std::string before = fx::liveCounts();
            HostFileContext context{nullptr, nullptr};
            if (startPage) {
                ASSERT_EQ(fx::loadPageOf(name, &context, startPage).result, ResultOk);
            }
            const fx::LoadedPage got = fx::loadPageOf(name, &context, 6, 1, -1, n);
            if (got.result == ResultOk) {
                EXPECT_EQ(got.picture, a.pages[5]);
            } else {
                EXPECT_TRUE(got.faultFired);
                EXPECT_LE(got.result, 0);
                if (context.filterData) {
                    // A failed replay leaves 0: nothing known to be decoded.
                    EXPECT_TRUE(context.filterData->framesDecoded == startPage ||
                                context.filterData->framesDecoded == 6 ||
                                context.filterData->framesDecoded == 0);
                }
                // Every chunk stores absolute pixels and colours, so a clean
                // load on the same context still delivers the page.
                expectPage(fx::loadPageOf(name, &context, 6), a, 6);
            }
            fx::freeContext(&context);
            EXPECT_EQ(fx::liveCounts(), before);
            // The loop ends when call n was never reached, not at the first success: a load may
            // also succeed although one of its calls failed, and later calls must still be tried.
            if (!got.faultFired)
                break;
        }
        // The final n is the first call that was not reached, so at least ten calls were made to
        // fail. Without this check, a fault that never fires would end the loop at n = 1 and pass.
        EXPECT_GT(n, 10);
    }
    kernTestMemFileRemove(name.c_str());
}

} // namespace
