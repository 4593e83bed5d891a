// Crafted files whose counts and sizes lie, and kernel calls that fail at
// the worst moment: each case is a fixture that once gave a wrong picture,
// a hang, a cut header or a false success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flic/edit.h"
#include "page_decode.h"
#include "test_util.h"
#include "write/write.h"

namespace {

using fx::Bytes;
using fx::Picture;

void set32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Three frames of 4 x 2 (808, 120 and 96 bytes) and no ring frame.
fx::Animation threePages()
{
    fx::Rng rng(606);
    fx::Animation a(0xAF12, 4, 2, 50);
    const fx::Palette pal = fx::randomPalette(rng);
    Picture p = fx::randomPicture(rng, 4, 2);
    a.addFrame(p, fx::Pixels::Copy, fx::Colors::Color256, &pal);
    p.at(1, 0) ^= 0x55;
    a.addFrame(p, fx::Pixels::DeltaFlc);
    a.padLastChunk(120);
    p.at(0, 1) ^= 0x33;
    a.addFrame(p, fx::Pixels::DeltaFlc);
    a.padLastChunk(96);
    return a;
}

struct CheckResult {
    int32_t result;
    std::vector<uint32_t> offsets;
    uint32_t length;
};

CheckResult runCheck(const Bytes &bytes, uint32_t frameCount)
{
    const std::string name = fx::memFile("hostile-check", bytes);
    const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    EXPECT_GE(file, 0);
    FlicHeader header;
    EXPECT_EQ(readHeader(file, &header), ResultOk);
    kernFileSeek(file, 77, KERN_SEEK_SET);
    CheckResult r;
    r.offsets.assign(frameCount + 1, 0);
    r.length = 0;
    r.result = checkEditable(&header, file, frameCount, r.offsets.data(), &r.length);
    if (r.result == ResultOk) {
        EXPECT_EQ(kernFileSeek(file, 0, KERN_SEEK_CUR), 77); // position kept
    }
    kernFileClose(file);
    return r;
}

TEST(EditCheck, OffsetsOfAGoodFile)
{
    const Bytes good = threePages().bytes();
    CheckResult r = runCheck(good, 3);
    ASSERT_EQ(r.result, ResultOk);
    EXPECT_EQ(r.offsets, (std::vector<uint32_t>{128, 936, 1056, 1152}));
    EXPECT_EQ(r.length, good.size());
    // Asking for one chunk more than the file holds: the short read.
    EXPECT_EQ(runCheck(good, 4).result, ResultReadFailed);
    // No chunk at all: only the first-frame offset is checked.
    r = runCheck(good, 0);
    EXPECT_EQ(r.result, ResultOk);
    EXPECT_EQ(r.offsets[0], 128u);
}

TEST(EditCheck, RefusesFilesAnEditCouldNotStayInside)
{
    const Bytes good = threePages().bytes();
    struct Case {
        const char *name;
        Bytes file;
    };
    std::vector<Case> cases;
    Bytes b = good;
    set32(b, 80, 5); // first frame inside the header
    cases.push_back({"first-frame offset 5", b});
    b = good;
    set32(b, 80, 2000); // past the end
    cases.push_back({"first-frame offset past the end", b});
    b = good;
    set32(b, 936, 0); // a chunk of size 0 before the last page
    cases.push_back({"chunk of size 0", b});
    b = good;
    set32(b, 936, 15);
    cases.push_back({"chunk of 15 bytes", b});
    b = good;
    set32(b, 936, 0xFFFFFF00u); // the 32-bit sum wraps back into the header
    cases.push_back({"sizes whose sum wraps", b});
    b = good;
    set32(b, 1056, 200); // the last chunk runs past the end
    cases.push_back({"chunk past the end", b});
    b = good;
    b[936 + 4] = 0x00;
    b[936 + 5] = 0xF1; // a prefix chunk away from 128
    cases.push_back({"prefix chunk at 936", b});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runCheck(c.file, 3).result, ResultBadFormat);
    }
    // A prefix chunk at 128 ends where both walks agree.
    fx::HeaderFields f;
    f.frames = 1;
    f.width = 4;
    f.height = 2;
    Bytes prefixed = fx::file(f, {fx::chunk(0xF100, Bytes(20, 0)), threePages().chunks[0]});
    CheckResult r = runCheck(prefixed, 2);
    ASSERT_EQ(r.result, ResultOk);
    EXPECT_EQ(r.offsets, (std::vector<uint32_t>{128, 164, 972}));
}

int32_t deleteIn(const std::string &name, int32_t page)
{
    DeleteRequest request{name.c_str(), page};
    return deletePage(&request);
}

// Cuts that would land inside the header: a first-frame offset below 128,
// and sizes whose 32-bit sum wraps back to offset 60. Each delete path is
// refused before its first write and leaves the file as it was.
TEST(HostileDelete, CutsInsideTheHeaderAreRefused)
{
    fx::Animation one(0xAF12, 4, 2);
    fx::Rng rng(3);
    const fx::Palette pal = fx::randomPalette(rng);
    one.addFrame(fx::randomPicture(rng, 4, 2), fx::Pixels::Copy, fx::Colors::Color256, &pal);
    Bytes lowFirst = one.bytes();
    set32(lowFirst, 80, 5);

    Bytes wrapped = threePages().bytes();
    set32(wrapped, 128, 0xFFFFFFBCu); // 128 + size = 60 modulo 2^32

    struct Case {
        const char *name;
        Bytes file;
        int32_t page;
    } cases[] = {
        {"only page, first frame at 5", lowFirst, 1},
        {"last page, offsets wrap", wrapped, 3},
        {"middle page, offsets wrap", wrapped, 2},
        {"first page, offsets wrap", wrapped, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("hostile-cut", c.file);
        const KernLiveCounts before = fx::liveNow();
        EXPECT_EQ(deleteIn(name, c.page), ResultBadFormat);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        EXPECT_EQ(fx::memFileBytes(name), c.file);
    }
}

// Chunks that the frame index and the replay walk differently: a prefix
// chunk away from offset 128 (the replay ends it at 128 plus its size, the
// index at its start plus its size), and a chunk of size 0 ahead of the
// last page. Every page of the first file loads; a delete of any page is
// refused before it writes, where it used to report success and leave
// pages that no longer decode.
TEST(HostileDelete, ChunksTheIndexAndTheReplayDisagreeOnAreRefused)
{
    fx::Rng rng(21);
    const fx::Palette pal = fx::randomPalette(rng);
    Picture p = fx::randomPicture(rng, 4, 2);
    fx::Animation a(0xAF12, 4, 2, 30);
    a.addFrame(p, fx::Pixels::Copy, fx::Colors::Color256, &pal); // 128..936
    // The prefix chunk at 936 is 36 bytes long but says 844: the replay goes
    // on at 128 + 844 = 972, the index at 936 + 844 = 1780.
    Bytes prefix = fx::chunk(0xF100, Bytes(20, 0));
    set32(prefix, 0, 844);
    a.chunks.push_back(prefix);
    a.pages.push_back(a.pages.back());
    a.palettes.push_back(a.palettes.back());
    p = fx::randomPicture(rng, 4, 2);
    a.addFrame(p, fx::Pixels::Copy); // 972..1780 (808 bytes: no palette chunk, padded)
    a.padLastChunk(808);
    p.at(2, 1) ^= 0x44;
    a.addFrame(p, fx::Pixels::DeltaFlc); // 1780..
    a.addRingFrame();
    const Bytes prefixed = a.bytes();
    ASSERT_EQ(fx::hostLoadAll(fx::memFile("hostile-prefix", prefixed), nullptr, true), ResultOk);

    Bytes zeroSized = threePages().bytes();
    set32(zeroSized, 936, 0);

    struct Case {
        const char *name;
        Bytes file;
        int32_t page;
    } cases[] = {
        {"prefix chunk, page 1", prefixed, 1}, {"prefix chunk, page 2", prefixed, 2},
        {"prefix chunk, page 3", prefixed, 3}, {"prefix chunk, last page", prefixed, 4},
        {"size 0, last page", zeroSized, 3},   {"size 0, page 1", zeroSized, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("hostile-disagree", c.file);
        EXPECT_EQ(deleteIn(name, c.page), ResultBadFormat);
        EXPECT_EQ(fx::memFileBytes(name), c.file);
    }
}

} // namespace
