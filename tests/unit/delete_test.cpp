// Page deletion: the three cases, the refusals, and what a failing kernel
// call leaves in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "page_decode.h"
#include "test_util.h"
#include "write/delete.h"

namespace {

using fx::u16;
using fx::u32;

using fx::Bytes;
using fx::Picture;

// The 4 x 2 animation of the worked examples: page 1 a key frame of 808
// bytes at 128, page 2 a delta frame of 120 bytes (with a palette change),
// page 3 a delta frame of 96 bytes, and a ring frame of 40 bytes.
using fx::exampleAnimation;

std::vector<uint32_t> chunkSizes(const Bytes &file)
{
    std::vector<uint32_t> sizes;
    uint32_t at = u32(file, 80) ? u32(file, 80) : 128;
    while (at + 16 <= file.size()) {
        sizes.push_back(u32(file, at));
        if (sizes.back() < 16)
            break;
        at += sizes.back();
    }
    return sizes;
}

int32_t deleteIn(const std::string &name, int32_t page)
{
    DeleteRequest request{name.c_str(), page};
    return deletePage(&request);
}

// Every page of the file shows what the animation's page of the same
// position showed before; frames, size and the second-frame offset obey
// the layout rules.
void expectPages(const std::string &name, const fx::Animation &a, const std::vector<int> &kept)
{
    const Bytes now = fx::memFileBytes(name);
    ASSERT_GE(now.size(), 128u);
    EXPECT_EQ(u16(now, 6), kept.size());
    EXPECT_EQ(u32(now, 0), now.size()); // size is the end of the last chunk
    const std::vector<uint32_t> sizes = chunkSizes(now);
    const uint32_t first = u32(now, 80) ? u32(now, 80) : 128;
    uint32_t end = first;
    for (uint32_t s : sizes)
        end += s;
    EXPECT_EQ(end, now.size());
    if (!kept.empty() && !sizes.empty()) {
        EXPECT_EQ(u32(now, 84), first + sizes[0]);
    }
    for (size_t i = 0; i < kept.size(); i++) {
        SCOPED_TRACE("page " + std::to_string(i + 1) + " (was " + std::to_string(kept[i]) + ")");
        Picture pic;
        fx::Palette pal{};
        ASSERT_EQ(fx::replayFrames(name, int(i + 1), &pic, &pal), ResultOk);
        EXPECT_EQ(pic, a.pages[size_t(kept[i] - 1)]);
        EXPECT_EQ(pal, a.palettes[size_t(kept[i] - 1)]);
    }
}

TEST(DeletePage, WorkedExample)
{
    const fx::Animation a = exampleAnimation();
    const Bytes original = a.bytes();
    ASSERT_EQ(original.size(), 1192u);
    ASSERT_EQ(chunkSizes(original), (std::vector<uint32_t>{808, 120, 96, 40}));
    const Bytes ring(original.begin() + 1152, original.end());
    const Bytes page3(original.begin() + 1056, original.begin() + 1152);

    struct Case {
        const char *name;
        int32_t page;
        uint32_t size;
        uint32_t second;
        std::vector<int> kept;
        std::vector<uint32_t> chunks;
        uint32_t ringAt; // where the old ring frame now lies, 0 for nowhere
        // Where a ring frame written again begins (page 1 or the last page
        // deleted), 0 for none; size then ends behind it.
        uint32_t newRingAt;
    };
    // A page re-keyed: its palette and its picture as BYTE_RUN, a literal
    // of 4 a line.
    const uint32_t key = 16 + 778 + 6 + 2 * 6;
    const Case cases[] = {
        {"page 2: page 3 re-keyed", 2, 936 + key + 40, 936, {1, 3}, {808, key, 40}, 936 + key, 0},
        {"page 3, the last: cut, the ring frame written again", 3, 0, 936, {1, 2}, {808, 120}, 0, 1056},
        {"page 1: page 2 re-keyed", 1, 0, 128 + key, {2, 3}, {key, 96}, 0, 128 + key + 96},
        {"page 0 deletes page 1", 0, 0, 128 + key, {2, 3}, {key, 96}, 0, 128 + key + 96},
        {"page -3 deletes page 1", -3, 0, 128 + key, {2, 3}, {key, 96}, 0, 128 + key + 96},
        {"page 5: the ring frame written again as the change from page 2", 5, 1090, 936, {1, 2},
         {808, 120, 34}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("delete-example", original);
        ASSERT_EQ(deleteIn(name, c.page), ResultOk);
        const Bytes now = fx::memFileBytes(name);
        std::vector<uint32_t> chunks = c.chunks;
        uint32_t size = c.size;
        if (c.newRingAt) {
            ASSERT_GE(now.size(), c.newRingAt + 16u);
            chunks.push_back(u32(now, c.newRingAt));
            size = c.newRingAt + chunks.back();
            // The ring frame leads from the last page to page 1, in page 1's
            // colours.
            Picture pic;
            fx::Palette pal{};
            ASSERT_EQ(fx::replayFrames(name, 3, &pic, &pal), ResultOk);
            EXPECT_EQ(pic, a.pages[size_t(c.kept[0] - 1)]);
            EXPECT_EQ(pal, a.palettes[size_t(c.kept[0] - 1)]);
        }
        EXPECT_EQ(now.size(), size);
        EXPECT_EQ(u32(now, 0), size);
        EXPECT_EQ(u16(now, 6), 2);
        EXPECT_EQ(u32(now, 84), c.second);
        EXPECT_EQ(chunkSizes(now), chunks);
        // Fields that no edit touches keep their bytes.
        EXPECT_EQ(Bytes(now.begin() + 8, now.begin() + 80), Bytes(original.begin() + 8, original.begin() + 80));
        if (c.ringAt) {
            EXPECT_EQ(Bytes(now.begin() + c.ringAt, now.begin() + c.ringAt + 40), ring);
        }
        if (c.page <= 1) {
            EXPECT_EQ(Bytes(now.begin() + 128 + key, now.begin() + 128 + key + 96), page3);
        }
        expectPages(name, a, c.kept);
        if (c.page == 5) {
            // The new ring frame holds page 1's picture, replayed through the
            // old ring frame, which changes no colours: the palette stays the
            // one the old last page had.
            Picture pic;
            fx::Palette pal{};
            ASSERT_EQ(fx::replayFrames(name, 3, &pic, &pal), ResultOk);
            EXPECT_EQ(pic, a.pages[0]);
            EXPECT_EQ(pal, a.palettes[2]);
        }
    }
}

TEST(DeletePage, OnlyPageLeavesAnEmptyAnimation)
{
    fx::Animation a(0xAF12, 4, 2);
    fx::Rng rng(1);
    const fx::Palette pal = fx::randomPalette(rng);
    a.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::Copy, fx::Colors::Color256, &pal);
    a.addRingFrame();
    a.padLastChunk(40);
    const Bytes original = a.bytes();
    ASSERT_EQ(original.size(), 976u);
    for (int32_t page : {1, 0, 7, -1}) {
        SCOPED_TRACE(page);
        const std::string name = fx::memFile("delete-only", original);
        ASSERT_EQ(deleteIn(name, page), ResultOk);
        const Bytes now = fx::memFileBytes(name);
        ASSERT_EQ(now.size(), 128u);
        EXPECT_EQ(u32(now, 0), 128u);
        EXPECT_EQ(u16(now, 6), 0);
        EXPECT_EQ(u32(now, 84), 128u);
        EXPECT_EQ(Bytes(now.begin() + 8, now.begin() + 80), Bytes(original.begin() + 8, original.begin() + 80));
    }
}

TEST(DeletePage, RefusalsLeaveTheFileUnchanged)
{
    const Bytes example = exampleAnimation().bytes();
    auto withHeader = [&](size_t at, uint16_t value) {
        Bytes b = example;
        b[at] = uint8_t(value);
        b[at + 1] = uint8_t(value >> 8);
        return b;
    };
    fx::HeaderFields empty;
    empty.width = 4;
    empty.height = 2;
    fx::Animation fli(0xAF11, 4, 2);
    fx::Rng rng(2);
    const fx::Palette pal = fx::randomPalette(rng);
    fli.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    fli.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::DeltaFli);
    fli.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::DeltaFli);

    struct Case {
        const char *name;
        Bytes file;
        int32_t page;
        int32_t result;
    } cases[] = {
        {"page 5 of a file without a ring frame", exampleAnimation(false).bytes(), 5, ResultReadFailed},
        {"a file of no pages", fx::file(empty, {}), 1, ResultBadFormat},
        {"a file of no pages, page 0", fx::file(empty, {}), 0, ResultBadFormat},
        {"an FLI file, middle page", fli.bytes(), 2, ResultBadFormat},
        {"an FLI file, last page", fli.bytes(), 3, ResultBadFormat},
        {"neither FLI nor FLC", withHeader(4, 0x1234), 2, ResultBadFormat},
        {"depth 16", withHeader(12, 16), 2, ResultBadFormat},
        {"a short header", Bytes(example.begin(), example.begin() + 100), 2, ResultReadFailed},
        {"the page behind runs past the end", Bytes(example.begin(), example.begin() + 1100), 2,
         ResultBadFormat},
        {"the last page lies past the end", withHeader(6, 6), 6, ResultReadFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("delete-refused", c.file);
        const KernLiveCounts before = fx::liveNow();
        EXPECT_EQ(deleteIn(name, c.page), c.result);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        EXPECT_EQ(fx::memFileBytes(name), c.file);
    }
    kernTestMemFileRemove("mem:delete-missing");
    EXPECT_EQ(deleteIn("mem:delete-missing", 1), ResultOpenFailed);

    // A last page cut short is no reason to refuse: it goes.
    const std::string name = fx::memFile("delete-cut-last", Bytes(example.begin(), example.begin() + 1100));
    EXPECT_EQ(deleteIn(name, 3), ResultOk);
    const Bytes now = fx::memFileBytes(name);
    EXPECT_EQ(now.size(), 1056u);
    EXPECT_EQ(u16(now, 6), 2);
}

// Animations of every chunk kind, odd sizes, a first frame with a stamp
// and a first-frame offset of 256: whichever page goes, every other page
// shows what it showed.
std::vector<fx::Animation> variedAnimations()
{
    std::vector<fx::Animation> out;
    out.push_back(fx::demoAnimation());
    out.push_back(exampleAnimation());

    fx::Rng rng(44);
    fx::Animation odd(0xAF12, 33, 17, 70);
    const fx::Palette pal = fx::randomPalette(rng);
    Picture p = fx::randomPicture(rng, 33, 17);
    odd.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    // The first frame carries a stamp ahead of its picture.
    Bytes &first = odd.chunks.back();
    Bytes stamp;
    fx::put16(stamp, 2);
    fx::put16(stamp, 2);
    fx::put16(stamp, 1);
    fx::put32(stamp, 10);
    fx::put16(stamp, 16);
    fx::append(stamp, {1, 2, 3, 4});
    const Bytes sub = fx::subChunk(18, stamp);
    first.insert(first.begin() + 16, sub.begin(), sub.end());
    const uint32_t size = uint32_t(first.size());
    for (int i = 0; i < 4; i++)
        first[size_t(i)] = uint8_t(size >> (8 * i));
    first[6] = uint8_t(first[6] + 1);
    for (int i = 0; i < 4; i++) {
        p = fx::mutate(rng, p);
        odd.addFrame(p, i == 2 ? fx::Pixels::DeltaFli : fx::Pixels::DeltaFlc);
    }
    odd.addRingFrame();
    out.push_back(odd);

    fx::Animation offset(0xAF12, 16, 9);
    offset.fields.firstFrameOffset = 256;
    p = fx::randomPicture(rng, 16, 9);
    offset.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    for (int i = 0; i < 3; i++) {
        p = fx::mutate(rng, p);
        offset.addFrame(p, fx::Pixels::DeltaFlc);
    }
    offset.addRingFrame();
    out.push_back(offset);
    return out;
}

TEST(DeletePage, EveryOtherPageStaysExact)
{
    int index = 0;
    for (const fx::Animation &a : variedAnimations()) {
        const Bytes original = a.bytes();
        const int pages = int(a.pages.size());
        for (int page = 1; page <= pages; page++) {
            SCOPED_TRACE("animation " + std::to_string(index) + ", page " + std::to_string(page));
            const std::string name = fx::memFile("delete-any", original);
            const KernLiveCounts before = fx::liveNow();
            ASSERT_EQ(deleteIn(name, page), ResultOk);
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
            std::vector<int> kept;
            for (int k = 1; k <= pages; k++)
                if (k != page)
                    kept.push_back(k);
            expectPages(name, a, kept);
        }
        index++;
    }
}

// A failure while the new header goes out: the frames are all in place and
// the header is partly written (or whole, when only the position could not
// be restored after it).
bool headerGoingOut(const Bytes &now, const Bytes &old, const Bytes &good, int32_t result)
{
    if (result != ResultWriteFailed && result != ResultSeekFailed)
        return false;
    if (now.size() != good.size() || !std::equal(now.begin() + 128, now.end(), good.begin() + 128))
        return false;
    for (size_t i = 0; i < 128; i++)
        if (now[i] != old[i] && now[i] != good[i])
            return false;
    return true;
}

// A failure once the delete is complete, while the ring frame is written
// again: the header counts the pages left, and they decode as on success.
bool pagesStand(const Bytes &now, const Bytes &good)
{
    if (now.size() < 128 || u16(now, 6) != u16(good, 6))
        return false;
    const std::string a = fx::memFile("delete-fault-now", now);
    const std::string b = fx::memFile("delete-fault-good", good);
    bool same = true;
    for (int k = 1; same && k <= u16(good, 6); k++) {
        Picture p, q;
        fx::Palette pp{}, qq{};
        same = fx::replayFrames(a, k, &p, &pp) == ResultOk &&
               fx::replayFrames(b, k, &q, &qq) == ResultOk && p == q && pp == qq;
    }
    kernTestMemFileRemove(a.c_str());
    kernTestMemFileRemove(b.c_str());
    return same;
}

// Every kernel call of a delete failing once. Before the first write the
// file stays byte for byte as it was; from the first write on the header
// stays old (the edit is not undone) until the new one goes out, and a
// failure while the ring frame is written again leaves the pages in place.
TEST(DeletePage, EveryFailingCall)
{
    fx::Animation only(0xAF12, 4, 2);
    fx::Rng rng(8);
    const fx::Palette pal = fx::randomPalette(rng);
    only.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::Copy, fx::Colors::Color256, &pal);
    only.addRingFrame();
    struct Case {
        const char *name;
        Bytes file;
        int32_t page;
    } cases[] = {
        {"page 1", exampleAnimation().bytes(), 1},
        {"middle page, gap opened", exampleAnimation().bytes(), 2},
        {"last page", exampleAnimation().bytes(), 3},
        {"past the last page", exampleAnimation().bytes(), 5},
        {"only page", only.bytes(), 1},
    };
    const KernLiveCounts before = fx::liveNow();
    for (const Case &c : cases) {
        std::string name = fx::memFile("delete-fault", c.file);
        ASSERT_EQ(deleteIn(name, c.page), ResultOk);
        const Bytes good = fx::memFileBytes(name);

        name = fx::memFile("delete-fault", c.file);
        kernTestReset();
        kernTestFailCall(1, KernOpFileWrite);
        ASSERT_EQ(deleteIn(name, c.page), ResultWriteFailed);
        const int64_t firstWrite = kernTestCallCount();
        kernTestReset();

        for (int64_t n = 1;; n++) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(n));
            name = fx::memFile("delete-fault", c.file);
            kernTestReset();
            kernTestFailCall(n, KernOpAny);
            const int32_t result = deleteIn(name, c.page);
            const bool fired = kernTestFaultFired() != 0;
            kernTestReset();
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
            const Bytes now = fx::memFileBytes(name);
            if (!fired) {
                EXPECT_EQ(result, ResultOk);
                EXPECT_EQ(now, good);
                break;
            }
            if (result == ResultOk) {
                EXPECT_EQ(now, good); // a fault that did not matter
            } else {
                EXPECT_TRUE(result == ResultNoMemory || result == ResultOpenFailed ||
                            result == ResultReadFailed || result == ResultSeekFailed ||
                            result == ResultWriteFailed || result == ResultBadFormat ||
                            result == 0)
                    << result;
                if (n < firstWrite) {
                    // firstWrite counts the calls that take a gap's filler
                    // off again after its write failed. A gap opened at the
                    // end of the file, with nothing to move, may keep its
                    // filler when the call behind it fails: bytes past the
                    // header's size, which nothing reads.
                    EXPECT_TRUE(now == c.file ||
                                (now.size() > c.file.size() &&
                                 Bytes(now.begin(), now.begin() + long(c.file.size())) == c.file));
                } else if (!headerGoingOut(now, c.file, good, result) && !pagesStand(now, good)) {
                    EXPECT_EQ(Bytes(now.begin(), now.begin() + 128),
                              Bytes(c.file.begin(), c.file.begin() + 128));
                }
            }
            ASSERT_LT(n, 4000);
        }
    }
}

} // namespace
