// Crafted files whose counts and sizes lie, and kernel calls that fail at
// the worst moment: each case is a fixture that once gave a wrong picture,
// a hang, a cut header or a false success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "flic/edit.h"
#include "page_decode.h"
#include "read/read.h"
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

// A host's view of one file: fltInfo once, then loads on one context.
struct Session {
    std::string name;
    HostFileContext context{};
    LoadOptions options{};
    FileInfo info{};

    explicit Session(const std::string &n) : name(n)
    {
        const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
        InfoRequest request{};
        request.fileHandle = file;
        request.fileInfo = &info;
        request.context = &context;
        request.loadOptions = &options;
        options.pageNumber = 1;
        EXPECT_EQ(fltInfo(&request), ResultOk);
        kernFileClose(file);
    }
    ~Session()
    {
        if (context.filterData)
            fltFreeData(context.filterData, 0);
    }

    static Picture *target;
    static int32_t FLT_CALL intoTarget(int32_t, BitmapHandle *, const unsigned char *row, int32_t,
                                       int32_t index, int32_t, int32_t)
    {
        if (index >= 0 && index < target->height)
            std::copy(row, row + target->width, target->pixels.begin() + long(index) * target->width);
        return 1;
    }

    int32_t load(int32_t page, Picture *out)
    {
        *out = Picture(info.width, info.height);
        target = out;
        BitmapHandle destination;
        kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, info.width, info.height, 8);
        options.pageNumber = page;
        LoadRequest request{};
        request.fileName = name.c_str();
        request.bitmap = &destination;
        request.rowCallback = intoTarget;
        request.context = &context;
        request.loadOptions = &options;
        const int32_t result = fltLoad(&request);
        kernBitmapFree(&destination);
        return result;
    }
};
Picture *Session::target = nullptr;

// Every frame a delta on the one before, so that a picture drawn over the
// wrong page shows.
fx::Animation deltaChain(int pages)
{
    fx::Rng rng(77);
    fx::Animation a(0xAF12, 9, 5, 20);
    const fx::Palette pal = fx::randomPalette(rng);
    Picture p = fx::randomPicture(rng, 9, 5);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    for (int i = 1; i < pages; i++) {
        p = fx::mutate(rng, p);
        a.addFrame(p, i % 2 ? fx::Pixels::DeltaFlc : fx::Pixels::DeltaFli);
    }
    return a;
}

// Page 3, then page 2 with the nth call of one kind failing (a memory
// block, a row transfer, a read), then page 4: whatever failed and however
// far the replay of page 2 came, page 4 is page 4. A failed replay used to
// keep its old frame count over a picture of an earlier frame, and page 4
// was drawn over it.
TEST(HostileLoad, AFailedReplayStartsTheNextOneFromFrameZero)
{
    const fx::Animation a = deltaChain(5);
    const std::string name = fx::memFile("hostile-replay", a.bytes());
    const KernLiveCounts before = fx::liveNow();
    for (int32_t op : {int32_t(KernOpMemAlloc), int32_t(KernOpBitmapPutRow),
                       int32_t(KernOpBitmapGetRow), int32_t(KernOpFileRead),
                       int32_t(KernOpFileSeek), int32_t(KernOpBitmapSetColors)}) {
        for (int64_t n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << "operation " << op << ", call " << n);
            ASSERT_LT(n, 500);
            Session host(name);
            Picture pic;
            ASSERT_EQ(host.load(3, &pic), ResultOk);
            ASSERT_EQ(pic, a.pages[2]);
            kernTestReset();
            kernTestFailCall(n, op);
            const int32_t failed = host.load(2, &pic);
            const bool fired = kernTestFaultFired() != 0;
            kernTestReset();
            if (!fired) {
                EXPECT_EQ(failed, ResultOk);
                break;
            }
            if (failed == ResultOk) {
                EXPECT_EQ(pic, a.pages[1]);
            }
            ASSERT_EQ(host.load(4, &pic), ResultOk);
            EXPECT_EQ(pic, a.pages[3]);
            ASSERT_EQ(host.load(5, &pic), ResultOk);
            EXPECT_EQ(pic, a.pages[4]);
        }
    }
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

int32_t stampOf(const std::string &name, int64_t *calls)
{
    BitmapHandle destination;
    std::memset(&destination, 0, sizeof destination);
    destination.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{name.c_str(), &destination};
    kernTestReset();
    const int32_t result = getStamp(&request);
    *calls = kernTestCallCount();
    kernTestReset();
    if (result == ResultOk)
        kernBitmapFree(&destination);
    return result;
}

// Translated stamps: the walk for the first BYTE_RUN picture used to trust
// the header's 4000 frames and each frame's 65535 sub-chunks, and stepped by
// sizes of 0 over the same bytes, 262 million times for this 418-byte file.
// It now ends at the first step that does not move forward, after a handful
// of kernel calls.
TEST(HostileStamp, TranslationWalkMovesForwardOrEnds)
{
    auto translated = [](uint32_t chunkSize, uint16_t subCount, uint32_t stampSubSize) {
        fx::HeaderFields f;
        f.frames = 4000;
        f.width = 8;
        f.height = 6;
        Bytes b = fx::header(f);
        fx::put32(b, chunkSize);
        fx::put16(b, 0xF1FA);
        fx::put16(b, subCount);
        fx::append(b, Bytes(8, 0));
        fx::put32(b, stampSubSize);
        fx::put16(b, 18);
        fx::put16(b, 3); // height
        fx::put16(b, 4); // width
        fx::put16(b, 1);
        fx::put32(b, 6 + 256);
        fx::put16(b, 18); // FPS_XLAT256
        fx::append(b, Bytes(256, 7));
        set32(b, 0, uint32_t(b.size()));
        return b;
    };
    const KernLiveCounts before = fx::liveNow();
    struct Case {
        const char *name;
        Bytes file;
        int32_t result;
    } cases[] = {
        {"chunk and sub-chunk of size 0", translated(0, 65535, 0), ResultBadFormat},
        {"chunk of size 0", translated(0, 1, 274), ResultBadFormat},
        {"sub-chunk of size 0", translated(290, 65535, 0), ResultBadFormat},
        {"sub-chunk past its frame", translated(290, 2, 280), ResultBadFormat},
        {"sub-chunk of 2^32 - 16 bytes", translated(290, 2, 0xFFFFFFF0u), ResultBadFormat},
    };
    ASSERT_EQ(cases[0].file.size(), 418u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t calls = 0;
        EXPECT_EQ(stampOf(fx::memFile("hostile-stamp", c.file), &calls), c.result);
        EXPECT_LT(calls, 100);
    }
    // Sub-chunks of size 0 in the first frame, ahead of any stamp, end the
    // lookup the same way.
    fx::HeaderFields f;
    f.frames = 1;
    f.width = 8;
    f.height = 6;
    Bytes zero = fx::file(f, {fx::frame({fx::subChunk(4, {}, 0)}, 0, -1, 65535)});
    int64_t calls = 0;
    EXPECT_EQ(stampOf(fx::memFile("hostile-stamp", zero), &calls), ResultBadFormat);
    EXPECT_LT(calls, 100);
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

// One frame of count BLACK sub-chunks, then a frame that draws one row.
Bytes blackBomb(uint16_t width, uint16_t height, uint16_t count)
{
    fx::HeaderFields f;
    f.frames = 2;
    f.width = width;
    f.height = height;
    std::vector<Bytes> blacks(count, fx::subChunk(13, {}));
    Picture before(width, height), after(width, height);
    after.at(1, 2) = 9;
    return fx::file(f, {fx::frame(blacks), fx::frame({fx::subChunk(7, fx::deltaFlc(before, after))})});
}

// Decompression bombs: a BLACK sub-chunk of 6 bytes used to clear the whole
// picture, so 10,000 of them in 60 KB kept a load busy for minutes. A BLACK
// now clears only the rows drawn since the picture was last cleared in the
// replay: the load's kernel calls stay near what one clear and one delivery
// of the picture take, whatever the number of BLACKs.
TEST(HostileLoad, BlackChunksClearOnlyWhatWasDrawn)
{
    const struct {
        const char *name;
        uint16_t width, height;
    } cases[] = {{"4096 x 4096", 4096, 4096}, {"320 x 48896", 320, 48896}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bomb = blackBomb(c.width, c.height, 10000);
        ASSERT_LT(bomb.size(), 61000u);
        const std::string name = fx::memFile("hostile-black", bomb);
        Session host(name);
        for (int32_t page : {1, 2}) {
            SCOPED_TRACE(page);
            Picture pic;
            kernTestReset();
            ASSERT_EQ(host.load(page, &pic), ResultOk);
            const int64_t calls = kernTestCallCount();
            kernTestReset();
            // One clear (height row stores), the delivery (height row
            // fetches) and a few calls for each sub-chunk header.
            EXPECT_LT(calls, 2 * int64_t(c.height) + 5 * 10000 + 1000);
            Picture expected(c.width, c.height);
            if (page == 2)
                expected.at(1, 2) = 9;
            EXPECT_TRUE(pic == expected);
        }
        kernTestMemFileRemove(name.c_str());
    }
}

// BLACK between drawing chunks of every kind, in one replay and page by
// page: each page shows what it should.
TEST(HostileLoad, BlackAfterEveryKindOfChunk)
{
    fx::Rng rng(5);
    fx::Animation a(0xAF12, 11, 7, 10);
    const fx::Palette pal = fx::randomPalette(rng);
    Picture p = fx::randomPicture(rng, 11, 7);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    for (fx::Pixels how : {fx::Pixels::DeltaFlc, fx::Pixels::DeltaFli, fx::Pixels::Copy,
                           fx::Pixels::ByteRun, fx::Pixels::DeltaFlc}) {
        a.addFrame(Picture(11, 7), fx::Pixels::Black);
        a.addFrame(Picture(11, 7), fx::Pixels::Black);
        p = fx::mutate(rng, Picture(11, 7));
        a.addFrame(p, how);
    }
    a.addFrame(Picture(11, 7), fx::Pixels::Black);
    const std::string name = fx::memFile("hostile-blacks", a.bytes());
    std::vector<fx::HostPage> pages;
    ASSERT_EQ(fx::hostLoadAll(name, &pages), ResultOk);
    ASSERT_EQ(pages.size(), a.pages.size());
    for (size_t i = 0; i < pages.size(); i++)
        EXPECT_TRUE(pages[i].picture == a.pages[i]) << "page " << i + 1;
    for (size_t page = 1; page <= a.pages.size(); page++) {
        Picture pic;
        fx::Palette palette{};
        ASSERT_EQ(fx::replayFrames(name, int(page), &pic, &palette), ResultOk);
        EXPECT_TRUE(pic == a.pages[page - 1]) << "replay of " << page;
    }
}

} // namespace
