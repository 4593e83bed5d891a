// Crafted files whose counts and sizes lie, and kernel calls that fail at
// the worst moment: each case is a fixture that once gave a wrong picture,
// a hang, a cut header or a false success.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "format/edit.h"
#include "decode_fixture.h"
#include "page_decode.h"
#include "read/read.h"
#include "save_host.h"
#include "test_util.h"
#include "write/delete.h"
#include "write/ring_rewrite.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using fx::Bytes;
using fx::Picture;

void set32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Three frames of 4 x 2 (808, 120 and 96 bytes) and no ring frame: the
// worked example's animation without its ring frame.
fx::Animation threePages() { return fx::exampleAnimation(false); }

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
    // A translated stamp of 65535 x 65535 pixels over a picture of 2 x 2:
    // scaling the picture to it cost billions of pixels for 300 bytes. A
    // translated stamp larger than its picture (and than 100 x 100) is
    // refused before anything is allocated.
    {
        fx::HeaderFields h;
        h.frames = 1;
        h.width = 2;
        h.height = 2;
        auto xlat = [](uint16_t w, uint16_t ht) {
            Bytes p;
            fx::put16(p, ht);
            fx::put16(p, w);
            fx::put16(p, 1);
            fx::put32(p, 6 + 256);
            fx::put16(p, 18);
            fx::append(p, Bytes(256, 5));
            return fx::subChunk(18, p);
        };
        const Bytes brun = fx::subChunk(15, fx::byteRun(Picture(2, 2, 1)));
        const struct {
            uint16_t w, h;
            int32_t result;
        } sizes[] = {{65535, 65535, ResultBadFormat}, {65535, 1, ResultBadFormat},
                     {101, 100, ResultBadFormat}, {100, 100, ResultOk}, {1, 1, ResultOk}};
        for (const auto &sz : sizes) {
            SCOPED_TRACE(testing::Message() << sz.w << " x " << sz.h);
            const Bytes file = fx::file(h, {fx::frame({xlat(sz.w, sz.h), brun})});
            int64_t calls = 0;
            EXPECT_EQ(stampOf(fx::memFile("hostile-stamp", file), &calls), sz.result);
            EXPECT_LT(calls, 300);
        }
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

// A first frame that draws on what the picture and palette held before
// it (a delta over black, colours set by packets), a second frame that sets
// a colour and paints the whole picture with it, and a third that draws a
// line and then breaks. Page 1 used to be drawn over whatever the state
// showed: loaded after page 2, or after the broken replay of page 3, it
// came back with page 2's pixels and colour 7, with ResultOk.
TEST(HostileLoad, APageReplayedFromFrameZeroDoesNotShowEarlierLoads)
{
    fx::Animation a(0xAF12, 6, 3, 10);
    Picture p(6, 3);
    p.at(1, 0) = 1;
    p.at(4, 2) = 2;
    a.addFrame(p, fx::Pixels::DeltaFlc, {{1, 2, {10, 20, 30, 40, 50, 60}}});
    a.addFrame(Picture(6, 3, 7), fx::Pixels::ByteRun, {{7, 1, {200, 0, 0}}});
    Bytes broken;
    fx::put16(broken, 2); // two lines: one that draws, then a word of kind 01
    fx::put16(broken, 1);
    fx::put8(broken, 0);
    fx::put8(broken, 0xFD); // three times the word 9 9
    fx::put8(broken, 9);
    fx::put8(broken, 9);
    fx::put16(broken, 0x4000);
    a.chunks.push_back(fx::frame({fx::subChunk(4, fx::colorPackets({{5, 1, {0, 99, 0}}})),
                                  fx::subChunk(7, broken)}));
    fx::HeaderFields f = a.fields;
    f.frames = 3;
    const std::string name = fx::memFile("hostile-frame0", fx::file(f, a.chunks));
    const KernLiveCounts before = fx::liveNow();
    const struct {
        const char *name;
        int32_t first;
        int32_t firstResult;
    } cases[] = {{"after page 2", 2, ResultOk}, {"after a broken page 3", 3, ResultBadFormat}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostFileContext context{nullptr, nullptr};
        ASSERT_EQ(fx::loadPageOf(name, &context, c.first).result, c.firstResult);
        for (int repeat = 0; repeat < 2; repeat++) {
            const fx::LoadedPage got = fx::loadPageOf(name, &context, 1);
            ASSERT_EQ(got.result, ResultOk);
            EXPECT_TRUE(got.picture == a.pages[0]);
            EXPECT_TRUE(got.palette == a.palettes[0]);
        }
        fx::freeContext(&context);
    }
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

// Pictures 0 pixels wide: their rows hold nothing, but a FLI_COPY of 6
// bytes used to read and store each of their 65535 rows, so that a frame
// of such chunks (or of FLI_COPY and BLACK in turn) cost 65535 kernel calls
// for every 6 bytes of the file.
TEST(HostileLoad, EmptyRowsOfAPictureNoPixelsWideCostNothing)
{
    fx::HeaderFields f;
    f.frames = 1;
    f.width = 0;
    f.height = 65535;
    const int chunks = 60;
    const Bytes copy = fx::subChunk(16, {}), black = fx::subChunk(13, {});
    const struct {
        const char *name;
        std::vector<Bytes> subs;
    } cases[] = {{"FLI_COPY", std::vector<Bytes>(chunks, copy)},
                 {"FLI_COPY and BLACK", [&] {
                      std::vector<Bytes> v;
                      for (int i = 0; i < chunks / 2; i++) {
                          v.push_back(copy);
                          v.push_back(black);
                      }
                      return v;
                  }()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("hostile-narrow", fx::file(f, {fx::frame(c.subs)}));
        HostFileContext context{nullptr, nullptr};
        kernTestReset();
        const fx::LoadedPage got = fx::loadPageOf(name, &context, 1);
        const int64_t calls = kernTestCallCount();
        kernTestReset();
        EXPECT_EQ(got.result, ResultOk);
        // The delivery (a row fetch for each row), a clear of the picture
        // and a few calls for each sub-chunk.
        EXPECT_LT(calls, 2 * int64_t(f.height) + 10 * chunks + 100);
        fx::freeContext(&context);
    }
}

#if !defined(_WIN32)
// Runs a delete of page on the disk file path in a child process whose
// writes may not reach past limit bytes, as under a full disk. The child
// ignores SIGXFSZ as the command-line tool does. The delete's result.
int32_t deleteUnderSizeLimit(const std::string &path, int32_t page, rlim_t limit)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1000;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit r;
        getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = limit;
        int32_t result = 1000;
        if (setrlimit(RLIMIT_FSIZE, &r) == 0) {
            DeleteRequest request{path.c_str(), page};
            result = deletePage(&request);
        }
        if (write(fds[1], &result, sizeof result) != sizeof result)
            _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int32_t result = 1001;
    if (child < 0 || read(fds[0], &result, sizeof result) != sizeof result)
        result = 1001;
    close(fds[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return result;
}

// A delete whose writes cannot all reach the file (a size limit standing in
// for a full disk) used to report success over a file cut at the limit: the
// kernel buffered the writes and lost the error in the flush at close. The
// write that meets the limit now fails, and so does the delete, with the
// header as it was.
TEST(HostileDelete, WritesThatCannotReachTheFileFailTheDelete)
{
    fx::Rng rng(12);
    fx::Animation a(0xAF12, 64, 40, 25);
    Picture p = fx::randomPicture(rng, 64, 40);
    // Frame 1 carries no palette: no frame is self-contained, so the page
    // behind a deleted one goes in as a key frame, not as a change.
    a.addFrame(p, fx::Pixels::Copy, fx::Colors::None);
    for (int i = 0; i < 5; i++) {
        p = fx::mutate(rng, p);
        a.addFrame(p, i == 2 ? fx::Pixels::Copy : fx::Pixels::DeltaFlc);
    }
    a.addRingFrame();
    const Bytes original = a.bytes();
    const uint32_t page2 = 128 + uint32_t(a.chunks[0].size());

    const std::string dir = fx::tempDir();
    const std::string path = dir + "/limited.flc";
    struct Case {
        const char *name;
        int32_t page;
        rlim_t limit;
    } cases[] = {
        {"the moves cross the limit", 4, page2 + 3000},
        {"the key frame would grow the file past its length", 2, original.size()},
        {"the last page's cut", 6, page2},
        {"page 1 behind a limit at the first page", 1, 200},
    };
    ASSERT_GT(original.size(), page2 + 3000 + 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fx::writeFile(path, original));
        const int32_t result = deleteUnderSizeLimit(path, c.page, c.limit);
        const Bytes now = fx::readFile(path);
        ASSERT_GE(now.size(), 128u);
        if (result == ResultOk) {
            // Only an edit that never wrote past the limit may succeed (a
            // cut is no write), and it leaves a file that reads.
            EXPECT_EQ(now[6], 5);
            EXPECT_EQ(fx::hostLoadAll(path), ResultOk);
        } else {
            EXPECT_EQ(result, ResultWriteFailed);
            EXPECT_EQ(Bytes(now.begin(), now.begin() + 128), Bytes(original.begin(), original.begin() + 128));
        }
        // A key frame that grows the file fails at the filler of its one
        // move, before anything has moved: the file stays whole.
        if (c.page == 2) {
            EXPECT_EQ(now, original);
        }
        if (c.limit < original.size() && c.page != 6) {
            EXPECT_EQ(result, ResultWriteFailed);
        }
    }
    // The case that used to pass as success: a small file, read whole into
    // the kernel's buffer, that a delete grows past 4 KiB under a 4 KiB
    // limit. Every write went to the buffer and the flush at close failed
    // unheard, leaving a file cut at 4096 bytes.
    // Noise, so that the key frame the delete writes takes about the
    // picture's raw size.
    fx::Animation flat(0xAF12, 64, 40, 25);
    Picture f = fx::randomPicture(rng, 64, 40);
    const fx::Palette pal = fx::randomPalette(rng);
    flat.addFrame(f, fx::Pixels::ByteRun, fx::Colors::None);
    for (int i = 0; i < 3; i++) {
        f.at(i, i) = uint8_t(9 + i);
        if (i == 2)
            flat.addFrame(f, fx::Pixels::DeltaFlc, fx::Colors::Color256, &pal);
        else
            flat.addFrame(f, fx::Pixels::DeltaFlc);
    }
    flat.addRingFrame();
    const Bytes small = flat.bytes();
    ASSERT_LT(small.size(), 4096u);
    ASSERT_GT(small.size() + 3000, 4096u);
    ASSERT_TRUE(fx::writeFile(path, small));
    EXPECT_EQ(deleteUnderSizeLimit(path, 2, 4096), ResultWriteFailed);
    EXPECT_EQ(fx::readFile(path).size() <= 4096, true);

    // Without a limit the same deletes succeed.
    ASSERT_TRUE(fx::writeFile(path, original));
    EXPECT_EQ(deleteUnderSizeLimit(path, 4, RLIM_INFINITY), ResultOk);
    std::filesystem::remove_all(dir);
}
#endif

// Delta lines that change nothing used to cost a row fetch and a row
// store each: a DELTA_FLI line of packet count 0 is one byte, so a 60 KB
// frame of such chunks, each naming every row of a wide picture, moved
// gigabytes. Such lines now cost no row transfer at all (lines that do
// change a row cost one fetch and one store for at least 4 bytes read).
TEST(HostileLoad, DeltaLinesThatChangeNothingCostNoRowTransfer)
{
    const uint16_t width = 65535, height = 200;
    fx::HeaderFields f;
    f.frames = 1;
    f.width = width;
    f.height = height;
    Bytes fli;
    fx::put16(fli, 0);
    fx::put16(fli, height);
    fli.resize(fli.size() + height, 0); // a line of no packets for every row
    Bytes flc;
    fx::put16(flc, height);
    for (int i = 0; i < height; i++) {
        fx::put16(flc, 1); // one packet
        fx::put8(flc, 0);
        fx::put8(flc, 0); // of no words
    }
    const struct {
        const char *name;
        Bytes payload;
        uint16_t type;
        int lineReads; // read calls a line takes
    } cases[] = {{"DELTA_FLI", fli, 12, 1}, {"DELTA_FLC", flc, 7, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int chunks = int(60000 / (c.payload.size() + 6));
        const std::vector<Bytes> subs(size_t(chunks), fx::subChunk(c.type, c.payload));
        const Bytes bytes = fx::file(f, {fx::frame(subs)});
        const std::string name = fx::memFile("hostile-delta", bytes);
        Session host(name);
        Picture pic;
        kernTestReset();
        ASSERT_EQ(host.load(1, &pic), ResultOk);
        const int64_t calls = kernTestCallCount();
        kernTestReset();
        // The reads of the chunks (and a few calls for each) and the
        // delivery of the rows: no row transfer for the lines.
        EXPECT_LT(calls, int64_t(chunks) * (c.lineReads * height + 10) + 3 * height + 100);
        EXPECT_TRUE(pic == Picture(width, height));
        kernTestMemFileRemove(name.c_str());
    }
}

// A first frame that leaves pixels and colours alone (a delta over black,
// colour packets for two entries), then pages that paint everything. The
// ring frame that deleting the last page writes again used to lead to
// frame 1 replayed over the last page's picture and palette, so that a
// looping player showed page 2's colours and pixels in page 1.
TEST(HostileDelete, TheRingFrameLeadsToPageOneWhateverTheFirstFrameLeavesAlone)
{
    fx::Animation a(0xAF12, 6, 3, 10);
    Picture p(6, 3);
    p.at(1, 0) = 1;
    a.addFrame(p, fx::Pixels::DeltaFlc, {{1, 2, {10, 20, 30, 40, 50, 60}}});
    a.addFrame(Picture(6, 3, 7), fx::Pixels::ByteRun, {{7, 1, {200, 0, 0}}});
    a.addFrame(Picture(6, 3, 3), fx::Pixels::ByteRun, {{3, 1, {0, 200, 0}}});
    a.addRingFrame();
    const std::string name = fx::memFile("hostile-ring", a.bytes());
    ASSERT_EQ(deleteIn(name, 3), ResultOk);
    Picture first, looped;
    fx::Palette firstColors{}, loopedColors{};
    ASSERT_EQ(fx::replayFrames(name, 1, &first, &firstColors), ResultOk);
    ASSERT_EQ(fx::replayFrames(name, 3, &looped, &loopedColors), ResultOk); // 2 pages, ring
    EXPECT_TRUE(first == a.pages[0]);
    EXPECT_TRUE(looped == first);
    EXPECT_TRUE(loopedColors == firstColors);
}

// Every byte of a small animation with a ring frame flipped, and every
// page deleted: a delete that succeeds on a file whose pages all read
// leaves a file whose pages all read; a refused delete leaves the file as
// it was; nothing leaks.
TEST(HostileDelete, AFileThatReadsBeforeASuccessfulDeleteReadsAfter)
{
    fx::Rng rng(31);
    fx::Animation a(0xAF12, 4, 2, 50);
    const fx::Palette pal = fx::randomPalette(rng);
    Picture p = fx::randomPicture(rng, 4, 2);
    a.addFrame(p, fx::Pixels::Copy, fx::Colors::Color256, &pal);
    p.at(1, 0) ^= 0x55;
    a.addFrame(p, fx::Pixels::DeltaFlc);
    p.at(0, 1) ^= 0x33;
    a.addFrame(p, fx::Pixels::DeltaFli);
    a.addRingFrame();
    const Bytes good = a.bytes();
    std::vector<std::pair<std::string, Bytes>> variants;
    for (size_t i = 0; i < good.size(); i++) {
        for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes bad = good;
            bad[i] ^= mask;
            variants.push_back({"byte " + std::to_string(i) + " ^ " + std::to_string(mask), bad});
        }
    }
    // The fields the edits compute with: every chunk's size and type, and
    // the first-frame offset.
    size_t at = 128;
    for (size_t k = 0; k < a.chunks.size(); k++) {
        const uint32_t size = uint32_t(a.chunks[k].size());
        for (uint32_t v : {0u, 15u, 16u, size - 1, size + 1, size + 16, 0xFFFFFFF0u, 0x80000000u}) {
            Bytes bad = good;
            set32(bad, at, v);
            variants.push_back({"chunk " + std::to_string(k) + " size " + std::to_string(v), bad});
        }
        Bytes prefix = good;
        prefix[at + 4] = 0x00;
        prefix[at + 5] = 0xF1;
        variants.push_back({"chunk " + std::to_string(k) + " a prefix chunk", prefix});
        at += size;
    }
    for (uint32_t v : {5u, 127u, 129u, 936u, 2000u}) {
        Bytes bad = good;
        set32(bad, 80, v);
        variants.push_back({"first frame at " + std::to_string(v), bad});
    }
    const KernLiveCounts before = fx::liveNow();
    int edited = 0;
    for (const auto &variant : variants) {
        {
            const Bytes &bad = variant.second;
            if (fx::hostLoadAll(fx::memFile("hostile-flip", bad)) != ResultOk)
                continue;
            for (int32_t page : {1, 2, 3, 4}) {
                SCOPED_TRACE(variant.first + ", page " + std::to_string(page));
                const std::string name = fx::memFile("hostile-flip", bad);
                const int32_t result = deleteIn(name, page);
                if (result == ResultOk) {
                    edited++;
                    EXPECT_EQ(fx::hostLoadAll(name, nullptr, true), ResultOk);
                } else {
                    EXPECT_EQ(fx::memFileBytes(name), bad);
                }
            }
        }
    }
    EXPECT_GT(edited, 1000);
    kernTestMemFileRemove("mem:hostile-flip");
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

enum class PageEdit { Append, Insert, Replace, Delete };

// One edit of name through the filter with a new 4 x 2 page.
int32_t editPage(const std::string &name, PageEdit edit, int32_t page)
{
    if (edit == PageEdit::Delete)
        return deleteIn(name, page);
    fx::Rng rng(uint32_t(page) + 5);
    fx::SaveHost host(fx::randomPicture(rng, 4, 2), fx::randomPalette(rng));
    if (edit == PageEdit::Append)
        return host.append(name);
    return host.save(name, 0, edit == PageEdit::Insert ? FLT_SAVE_OPTION_INSERT : FLT_SAVE_OPTION_REPLACE,
                     page);
}

// The example's three pages (they end at 1152) and its ring frame (to
// 1192) under headers whose frame count or size field disagree with them.
// Refused before the first write, with the file as it was; an edit that
// cuts the file behind the pages it keeps sets the size itself and goes on,
// and so does one that finds the remains of an unfinished append.
TEST(HostileEdit, HeadersThatDisagreeWithTheirChunksAreRefused)
{
    const fx::Animation a = fx::exampleAnimation(true);
    auto lying = [&](uint16_t frames, int64_t size) {
        fx::HeaderFields f;
        f.width = 4;
        f.height = 2;
        f.frames = frames;
        Bytes b = fx::file(f, a.chunks);
        if (size >= 0)
            set32(b, 0, uint32_t(size));
        return b;
    };
    ASSERT_EQ(lying(3, -1).size(), 1192u);
    struct Case {
        const char *name;
        Bytes file;
        PageEdit edit;
        int32_t page;
        int32_t result;
    } cases[] = {
        {"frames 0 over three pages, append", lying(0, -1), PageEdit::Append, 0, ResultBadFormat},
        {"frames 0 over three pages, insert 1", lying(0, -1), PageEdit::Insert, 1, ResultBadFormat},
        {"frames 1, append", lying(1, -1), PageEdit::Append, 0, ResultBadFormat},
        {"frames 1, insert 1", lying(1, -1), PageEdit::Insert, 1, ResultBadFormat},
        {"frames 1, replace 1", lying(1, -1), PageEdit::Replace, 1, ResultBadFormat},
        {"frames 2, append", lying(2, -1), PageEdit::Append, 0, ResultBadFormat},
        {"frames 2, replace 2", lying(2, -1), PageEdit::Replace, 2, ResultBadFormat},
        {"frames 2, delete 1", lying(2, -1), PageEdit::Delete, 1, ResultBadFormat},
        {"size 200, append", lying(3, 200), PageEdit::Append, 0, ResultBadFormat},
        {"size 200, insert 1", lying(3, 200), PageEdit::Insert, 1, ResultBadFormat},
        {"size 200, replace 1", lying(3, 200), PageEdit::Replace, 1, ResultBadFormat},
        {"size 200, delete 1", lying(3, 200), PageEdit::Delete, 1, ResultBadFormat},
        {"size 0, insert 1", lying(3, 0), PageEdit::Insert, 1, ResultBadFormat},
        {"size 0, replace 1", lying(3, 0), PageEdit::Replace, 1, ResultBadFormat},
        {"size 0, delete 2", lying(3, 0), PageEdit::Delete, 2, ResultBadFormat},
        {"size past the ring frame, insert 2", lying(3, 1200), PageEdit::Insert, 2, ResultBadFormat},
        {"size past the ring frame, delete 1", lying(3, 1200), PageEdit::Delete, 1, ResultBadFormat},
        {"size short of the last page, append", lying(3, 1151), PageEdit::Append, 0, ResultBadFormat},
        {"frames 1, size inside the ring frame, append", lying(1, 1191), PageEdit::Append, 0,
         ResultBadFormat},
        // One frame behind the pages that runs on past the size: what an
        // append whose page outgrew the ring frame leaves when it is killed
        // before its header counts the page. It goes, as the append's own
        // undo would have taken it.
        {"size inside the ring frame, append", lying(3, 1191), PageEdit::Append, 0, ResultOk},
        {"size inside the ring frame, replace 3", lying(3, 1191), PageEdit::Replace, 3, ResultOk},
        {"size inside the ring frame, delete 1", lying(3, 1191), PageEdit::Delete, 1, ResultOk},
        {"size inside the ring frame, delete 9 (the last page)", lying(3, 1191), PageEdit::Delete,
         9, ResultOk},
        {"the ring frame not counted, append", lying(3, 1152), PageEdit::Append, 0, ResultOk},
        {"the ring frame not counted, insert 1", lying(3, 1152), PageEdit::Insert, 1, ResultOk},
        {"size 200, delete the last page", lying(3, 200), PageEdit::Delete, 3, ResultOk},
        {"frames 1, delete its only page", lying(1, -1), PageEdit::Delete, 1, ResultOk},
    };
    const KernLiveCounts before = fx::liveNow();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("hostile-lying-header", c.file);
        EXPECT_EQ(editPage(name, c.edit, c.page), c.result);
        const Bytes now = fx::memFileBytes(name);
        if (c.result != ResultOk) {
            EXPECT_EQ(now, c.file);
            continue;
        }
        // What is left agrees with itself: the next append goes through.
        std::vector<fx::HostPage> pages;
        ASSERT_EQ(fx::hostLoadAll(name, &pages), ResultOk);
        EXPECT_EQ(editPage(name, PageEdit::Append, 0), ResultOk);
        std::vector<fx::HostPage> more;
        ASSERT_EQ(fx::hostLoadAll(name, &more), ResultOk);
        EXPECT_EQ(more.size(), pages.size() + 1);
    }
    kernTestMemFileRemove("mem:hostile-lying-header");
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

// A size field of 200 once let a delete of page 1 keep the ring frame that
// leads to the old page 1: whether there is a ring frame was decided from
// the size alone. The chunk behind the last page is the ring frame; a size
// that does not end with it (or with the last page) is refused.
TEST(HostileEdit, TheRingFrameIsFoundFromTheChunks)
{
    const fx::Animation a = fx::exampleAnimation(true);
    const std::string name = fx::memFile("hostile-ring-chunks", a.bytes());
    bool ring = false;
    const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_NE(file, -1);
    FlicHeader header;
    ASSERT_EQ(readHeader(file, &header), ResultOk);
    EXPECT_EQ(findRingFrame(&header, file, &ring), ResultOk);
    EXPECT_TRUE(ring);
    putU32(header.bytes + FLIC_OFF_SIZE, 200);
    EXPECT_EQ(findRingFrame(&header, file, &ring), ResultBadFormat);
    EXPECT_TRUE(ring);
    putU32(header.bytes + FLIC_OFF_SIZE, 1152);
    EXPECT_EQ(findRingFrame(&header, file, &ring), ResultOk);
    EXPECT_FALSE(ring);
    kernFileClose(file);
    kernTestMemFileRemove(name.c_str());
}

// Bytes behind the size field (here a whole frame chunk, as a ring frame
// left by a failed write would be) are not carried along by an edit: a
// player that walks the chunks to the end of the file met them as a stray
// last frame.
TEST(HostileEdit, BytesPastTheSizeFieldDoNotTravelWithAnEdit)
{
    const fx::Animation a = fx::exampleAnimation(true);
    Bytes file = a.bytes();
    const uint32_t size = uint32_t(file.size());
    const Bytes stray = fx::frame({}, 24);
    file.insert(file.end(), stray.begin(), stray.end());
    ASSERT_EQ(fx::memFileBytes(fx::memFile("hostile-past-size", file)).size(), size + 40u);
    const struct {
        const char *name;
        PageEdit edit;
        int32_t page;
    } cases[] = {
        {"append", PageEdit::Append, 0},       {"insert 1", PageEdit::Insert, 1},
        {"insert 2", PageEdit::Insert, 2},     {"replace 1", PageEdit::Replace, 1},
        {"replace 3", PageEdit::Replace, 3},   {"delete 1", PageEdit::Delete, 1},
        {"delete 2", PageEdit::Delete, 2},     {"delete 4", PageEdit::Delete, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("hostile-past-size", file);
        ASSERT_EQ(editPage(name, c.edit, c.page), ResultOk);
        const Bytes now = fx::memFileBytes(name);
        ASSERT_GE(now.size(), 128u);
        EXPECT_EQ(now.size(), size_t(now[0] | now[1] << 8 | now[2] << 16 | uint32_t(now[3]) << 24));
        ASSERT_EQ(fx::hostLoadAll(name), ResultOk);
    }
    kernTestMemFileRemove("mem:hostile-past-size");
}

// Every write of an append failing in turn, whole: a failure leaves the
// pages the file had, a success has the page in, and in both cases the
// next append goes through and adds exactly one page.
TEST(HostileEdit, AnAppendFailingAtAnyWriteReportsWhatItDid)
{
    fx::Rng rng(31);
    const Picture picture = fx::randomPicture(rng, 9, 5);
    const fx::Palette palette = fx::randomPalette(rng);
    struct Case {
        const char *name;
        fx::Animation animation;
        int32_t option;
        int32_t page;
    } cases[] = {
        {"append", deltaChain(4), 0, 0},
        {"append to a file with a ring frame", [] {
             fx::Animation a = deltaChain(3);
             a.addRingFrame();
             return a;
         }(), 0, 0},
        {"insert past the last page", deltaChain(3), FLT_SAVE_OPTION_INSERT, 9},
    };
    const KernLiveCounts before = fx::liveNow();
    for (const Case &c : cases) {
        const std::vector<Picture> &old = c.animation.pages;
        for (int64_t n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << c.name << ", write " << n);
            ASSERT_LT(n, 1000);
            const std::string name = fx::memFile("hostile-append-fails", c.animation.bytes());
            fx::SaveHost host(picture, palette);
            SaveRequest &request =
                host.request(name, c.option ? 0 : FLT_SAVE_FLAG_APPEND, c.option, c.page);
            kernTestReset();
            kernTestFailCall(n, KernOpFileWrite);
            const int32_t result = fltSave(&request);
            const bool fired = kernTestFaultFired() != 0;
            kernTestReset();
            std::vector<fx::HostPage> pages;
            ASSERT_EQ(fx::hostLoadAll(name, &pages), ResultOk);
            std::vector<Picture> want = old;
            if (result == ResultOk)
                want.push_back(picture);
            ASSERT_EQ(pages.size(), want.size()) << result;
            for (size_t i = 0; i < pages.size(); i++)
                EXPECT_EQ(pages[i].picture, want[i]) << "page " << i + 1;
            // A retry adds the page once.
            fx::SaveHost again(picture, palette);
            EXPECT_EQ(again.append(name), ResultOk);
            std::vector<fx::HostPage> retried;
            ASSERT_EQ(fx::hostLoadAll(name, &retried), ResultOk);
            EXPECT_EQ(retried.size(), want.size() + 1);
            EXPECT_EQ(retried.back().picture, picture);
            kernTestMemFileRemove(name.c_str());
            if (!fired) {
                EXPECT_EQ(result, ResultOk);
                break;
            }
            if (testing::Test::HasFailure())
                break;
        }
    }
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

} // namespace
