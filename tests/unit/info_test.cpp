// File information: header checks, the FileInfo mapping, the decode state
// that fltInfo leaves, and what every failing kernel call leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "boundary/host.h"
#include "format/header.h"
#include "test_util.h"

namespace {

using fx::Bytes;

// The fields are serialised by fx::header and the 128 bytes copied into the FlicHeader, so the
// code under test reads the same byte layout as from a file. A size of 128 describes a file that
// ends right after its header.
FlicHeader makeHeader(uint16_t magic, uint16_t frames, uint16_t w, uint16_t h, uint16_t depth,
                      uint32_t speed = 0)
{
    fx::HeaderFields f;
    f.magic = magic;
    f.frames = frames;
    f.width = w;
    f.height = h;
    f.depth = depth;
    f.speed = speed;
    f.size = 128;
    Bytes b = fx::header(f);
    FlicHeader header;
    std::memcpy(header.bytes, b.data(), 128);
    return header;
}

// One complete set of the records a host passes in. The request points at this object's own
// members, so a copied InfoRecords would still point into its source; copy single members instead,
// as the context is copied further down. The file handle stays 0 until a test sets it.
struct InfoRecords {
    FileInfo info;
    HostFileContext context{};
    LoadOptions options{};
    InfoRequest request{};

    explicit InfoRecords(int32_t page = 1)
    {
        // The non-zero fill makes untouched fields visible: an expected 0, as in attributeC,
        // passes only if the filter really wrote it, and a refusal can be checked by comparing
        // bytes.
        std::memset(&info, 0x5A, sizeof info);
        options.pageNumber = page;
        request.fileInfo = &info;
        request.context = &context;
        request.loadOptions = &options;
    }
};

// Pairs of cases sit on either side of a limit: 320 against 321 wide, 200 against 201 high, 4000
// against 4001 frames. The size limits hold for 0xAF11 only and the depth check for 0xAF12 only,
// so an FLI of depth 0 passes.
TEST(ValidateHeader, AcceptsAndRefusesByTheLimits)
{
    struct Case {
        const char *name;
        uint16_t magic, frames, width, height, depth;
        int32_t expected;
    } cases[] = {
        {"FLI 320x200", 0xAF11, 10, 320, 200, 8, ResultOk},
        {"FLI 321 wide", 0xAF11, 10, 321, 200, 8, ResultBadFormat},
        {"FLI 201 high", 0xAF11, 10, 320, 201, 8, ResultBadFormat},
        {"FLI depth 0 is not checked", 0xAF11, 10, 320, 200, 0, ResultOk},
        {"FLC 1024x768 depth 8", 0xAF12, 10, 1024, 768, 8, ResultOk},
        {"FLC depth 16", 0xAF12, 10, 1024, 768, 16, ResultBadFormat},
        {"FLC width not limited", 0xAF12, 1, 65535, 65535, 8, ResultOk},
        {"4000 frames", 0xAF12, 4000, 8, 8, 8, ResultOk},
        {"4001 frames", 0xAF12, 4001, 8, 8, 8, ResultBadFormat},
        {"0 frames", 0xAF12, 0, 8, 8, 8, ResultOk},
        {"other magic", 0xAF13, 1, 8, 8, 8, ResultBadFormat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlicHeader h = makeHeader(c.magic, c.frames, c.width, c.height, c.depth);
        InfoRecords r;
        FileInfo before = r.info;
        EXPECT_EQ(validateHeader(&h, &r.request), c.expected);
        // A refusal has to come before the first write to FileInfo, so a host never sees a
        // half-filled record.
        if (c.expected != ResultOk) {
            EXPECT_EQ(std::memcmp(&before, &r.info, sizeof before), 0) << "FileInfo touched";
        }
        // Without a request only the checks run, and they must give the same answer as with one.
        EXPECT_EQ(validateHeader(&h, nullptr), c.expected);
    }
}

TEST(FillFileInfo, MapsTheHeader)
{
    FlicHeader h = makeHeader(0xAF12, 10, 640, 480, 8);
    InfoRecords r(5);
    // The flags are added to, not replaced: 0x101 with the bit 0x20 set gives 0x121.
    r.info.flags = 0x101;
    ASSERT_EQ(validateHeader(&h, &r.request), ResultOk);
    EXPECT_EQ(r.info.format, 134);
    EXPECT_EQ(r.info.width, 640);
    EXPECT_EQ(r.info.height, 480);
    EXPECT_EQ(r.info.bitsPerPixel, 8);
    // 640 is already a multiple of 4, so rows need no padding and the size is 640 * 480 = 307200.
    EXPECT_EQ(r.info.imageSize, 307200);
    EXPECT_EQ(r.info.attributeA, 1);
    EXPECT_EQ(r.info.attributeB, 1);
    EXPECT_EQ(r.info.attributeC, 0);
    EXPECT_EQ(r.info.pageNumber, 5);
    EXPECT_EQ(r.options.pageNumber, 5);
    EXPECT_EQ(r.info.pageCount, 10);
    EXPECT_EQ(r.info.xResolution, 150);
    EXPECT_EQ(r.info.yResolution, 150);
    EXPECT_EQ(r.info.flags, 0x121);
    EXPECT_EQ(r.info.secondWidth, 640);
    EXPECT_EQ(r.info.secondHeight, 480);
    const char *text = "Raw, RLE, Delta.";
    // The text has 16 characters, so index 16 checks the terminating zero as well. Each character
    // is stored as a 16-bit unit.
    for (int i = 0; i <= 16; i++)
        EXPECT_EQ(r.info.compression[i], uint16_t(text[i])) << i;

    // Depth 0 gets past the FLI checks and is reported as it stands, which also makes the image
    // size 0.
    FlicHeader fli = makeHeader(0xAF11, 3, 320, 200, 0);
    InfoRecords f;
    ASSERT_EQ(validateHeader(&fli, &f.request), ResultOk);
    EXPECT_EQ(f.info.format, 61);
    EXPECT_EQ(f.info.bitsPerPixel, 0);
    EXPECT_EQ(f.info.imageSize, 0);
    EXPECT_EQ(f.info.compression[16], 0);
}

// At 8 bits a row takes width bytes, rounded up to a multiple of 4: a width of 641 gives 644,
// times the 2 rows is 1288.
TEST(FillFileInfo, ImageSizePadsRowsToFourBytes)
{
    struct Case {
        uint16_t width;
        int32_t imageSize;
    } cases[] = {{640, 640 * 2}, {641, 644 * 2}, {3, 4 * 2}, {1, 4 * 2}, {4, 4 * 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        FlicHeader h = makeHeader(0xAF12, 1, c.width, 2, 8);
        InfoRecords r;
        ASSERT_EQ(validateHeader(&h, &r.request), ResultOk);
        EXPECT_EQ(r.info.imageSize, c.imageSize);
    }
}

// A page below 1 or above the frame count is reported as the last page, and the number is also
// written back to the host's LoadOptions: page 11 of 10 turns both into 10. With no frames the
// last page is 0, so asking for page 1 gives 0.
TEST(FillFileInfo, PagesOutsideTheFileBecomeTheLast)
{
    struct Case {
        uint16_t frames;
        int32_t asked, reported;
        bool rewritten;
    } cases[] = {
        {10, 5, 5, false},   {10, 1, 1, false}, {10, 10, 10, false}, {10, 0, 10, true},
        {10, -3, 10, true},  {10, 11, 10, true}, {0, 1, 0, true},    {0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, page " << c.asked);
        FlicHeader h = makeHeader(0xAF12, c.frames, 4, 4, 8);
        InfoRecords r(c.asked);
        ASSERT_EQ(validateHeader(&h, &r.request), ResultOk);
        EXPECT_EQ(r.info.pageNumber, c.reported);
        EXPECT_EQ(r.options.pageNumber, c.rewritten ? c.reported : c.asked);
    }
}

// Each test must release whatever state fltInfo left in its context, because TearDown compares the
// live kernel objects with the counts taken in SetUp.
class FltInfo : public testing::Test {
protected:
    void SetUp() override
    {
        kernTestReset();
        baseline = fx::liveNow();
    }
    void TearDown() override
    {
        kernTestReset();
        EXPECT_TRUE(fx::sameLive(baseline, fx::liveNow())) << "something leaked";
    }
    KernLiveCounts baseline{};
};

// Opens and closes the file around one fltInfo call, as the host would; the decode state stays in
// r's context for the caller to free. No test expects -1000, so a failed open shows up as a
// mismatch.
int32_t infoOn(const std::string &name, InfoRecords *r)
{
    int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (file < 0)
        return -1000;
    r->request.fileHandle = file;
    int32_t result = fltInfo(&r->request);
    kernFileClose(file);
    return result;
}

TEST_F(FltInfo, LeavesAStateThatFreeDataReleases)
{
    fx::Animation a = fx::demoAnimation();
    std::string name = fx::memFile("info-state", a.bytes());
    InfoRecords r;
    ASSERT_EQ(infoOn(name, &r), ResultOk);
    ASSERT_NE(r.context.filterData, nullptr);
    FlicDecodeState *state = r.context.filterData;
    EXPECT_EQ(state->framesDecoded, 0);
    for (uint8_t c : state->palette)
        ASSERT_EQ(c, 0);
    ASSERT_NE(state->workingBitmap, nullptr);
    EXPECT_EQ(state->workingBitmap->width, a.fields.width);
    EXPECT_EQ(state->workingBitmap->height, a.fields.height);
    EXPECT_EQ(state->workingBitmap->bitsPerPixel, 8);
    EXPECT_EQ(r.info.pageCount, int32_t(a.pages.size()));

    // A second fltInfo on the same context keeps the state it finds.
    state->framesDecoded = 7;
    InfoRecords again;
    // Both contexts now hold the same state pointer, so the state is freed once, through either of
    // them.
    again.context = r.context;
    again.request.context = &again.context;
    ASSERT_EQ(infoOn(name, &again), ResultOk);
    EXPECT_EQ(again.context.filterData, state);
    EXPECT_EQ(state->framesDecoded, 7);
    EXPECT_EQ(again.info.pageCount, int32_t(a.pages.size()));

    // The second argument differs between the two calls and must not affect the result; a null
    // state is accepted too.
    EXPECT_EQ(fltFreeData(state, 12345), ResultOk);
    EXPECT_EQ(fltFreeData(nullptr, 0), ResultOk);
    kernTestMemFileRemove(name.c_str());
}

TEST_F(FltInfo, RefusesShortAndForeignHeaders)
{
    fx::Animation a = fx::demoAnimation();
    Bytes good = a.bytes();
    // 127 and 128 bytes are the two sides of the header length. The 200 bytes of 'x' are long
    // enough to read, so they fail on format rather than on length. A bare header succeeds
    // although its frames are absent, since no frame is needed here.
    struct Case {
        const char *name;
        Bytes bytes;
        int32_t expected;
    } cases[] = {
        {"empty", {}, ResultReadFailed},
        {"127 bytes", Bytes(good.begin(), good.begin() + 127), ResultReadFailed},
        {"not FLIC", Bytes(200, 'x'), ResultBadFormat},
        {"header only", Bytes(good.begin(), good.begin() + 128), ResultOk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = fx::memFile("info-refuse", c.bytes);
        InfoRecords r(3);
        FileInfo before = r.info;
        EXPECT_EQ(infoOn(name, &r), c.expected);
        if (c.expected != ResultOk) {
            EXPECT_EQ(std::memcmp(&before, &r.info, sizeof before), 0);
            // A refused header must not rewrite the requested page either.
            EXPECT_EQ(r.options.pageNumber, 3);
            EXPECT_EQ(r.context.filterData, nullptr);
        }
        if (r.context.filterData)
            fltFreeData(r.context.filterData, 0);
        kernTestMemFileRemove(name.c_str());
    }
}

TEST_F(FltInfo, EveryKernelFailureLeavesWhatItShould)
{
    fx::Animation a = fx::demoAnimation();
    std::string name = fx::memFile("info-faults", a.bytes());
    // infoFilled records the order of work: the header is read and FileInfo filled before the
    // state and its bitmap are allocated, so an allocation failure returns an error with FileInfo
    // already complete.
    struct Case {
        KernOp op;
        int32_t expected;
        bool infoFilled;
    } cases[] = {
        {KernOpFileRead, ResultReadFailed, false},
        // The host's handle sits past the header: a refused seek back to 0
        // must not take the bytes there for one.
        {KernOpFileSeek, ResultReadFailed, false},
        {KernOpStateAlloc, ResultNoMemory, true},
        {KernOpMemAlloc, ResultNoMemory, true},
        {KernOpBitmapInit, 0, true},
        {KernOpBitmapAllocate, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op);
        InfoRecords r;
        int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
        ASSERT_GE(file, 0);
        r.request.fileHandle = file;
        // This seek must stay ahead of arming the fault, or it would be the call that fails
        // instead of fltInfo's own.
        ASSERT_EQ(kernFileSeek(file, 300, KERN_SEEK_SET), 300);
        kernTestReset();
        kernTestFailCall(1, c.op);
        int32_t result = fltInfo(&r.request);
        // Shows that fltInfo makes a call of this kind at all; without it a case could pass with
        // nothing having failed.
        EXPECT_TRUE(kernTestFaultFired());
        kernTestReset();
        kernFileClose(file);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(r.context.filterData, nullptr);
        // An untouched pageCount still holds the 0x5A fill, which is beyond the 4000 frames a
        // header may have, so equality means the record was filled.
        EXPECT_EQ(r.info.pageCount == int32_t(a.pages.size()), c.infoFilled);
        EXPECT_TRUE(fx::sameLive(baseline, fx::liveNow()));
    }

    // Any single failing call, in order, until fltInfo gets through.
    for (int64_t n = 1;; n++) {
        SCOPED_TRACE(testing::Message() << "call " << n);
        InfoRecords r;
        int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
        ASSERT_GE(file, 0);
        r.request.fileHandle = file;
        // Resetting after the open keeps that call out of the count, so n numbers the calls made
        // by fltInfo itself.
        kernTestReset();
        kernTestFailCall(n, KernOpAny);
        int32_t result = fltInfo(&r.request);
        bool fired = kernTestFaultFired();
        kernTestReset();
        kernFileClose(file);
        if (result == ResultOk) {
            ASSERT_NE(r.context.filterData, nullptr);
            fltFreeData(r.context.filterData, 0);
        } else {
            EXPECT_EQ(r.context.filterData, nullptr);
        }
        EXPECT_TRUE(fx::sameLive(baseline, fx::liveNow()));
        // A fault that did not fire means n has passed the last call fltInfo makes, so every
        // earlier one has had its turn.
        if (!fired)
            break;
        // Ends the test if the fault goes on firing, which would otherwise loop for ever.
        ASSERT_LT(n, 100);
    }
    kernTestMemFileRemove(name.c_str());
}

TEST_F(FltInfo, SampleHeaders)
{
    std::string dir = fx::samplesDir();
    if (dir.empty())
        GTEST_SKIP() << "no sample folder";
    struct Known {
        // hopper.fli reports 134, the format of magic 0xAF12, despite its extension: the header
        // decides, not the file name.
        const char *file;
        int32_t format, width, height, pages;
    } known[] = {{"a.fli", 61, 320, 200, 384}, {"hopper.fli", 134, 128, 128, 1}};
    for (const Known &k : known) {
        SCOPED_TRACE(k.file);
        InfoRecords r;
        ASSERT_EQ(infoOn(dir + "/" + k.file, &r), ResultOk);
        EXPECT_EQ(r.info.format, k.format);
        EXPECT_EQ(r.info.width, k.width);
        EXPECT_EQ(r.info.height, k.height);
        EXPECT_EQ(r.info.pageCount, k.pages);
        fltFreeData(r.context.filterData, 0);
    }
}

TEST(DllMainExport, ReturnsOneForEveryReason)
{
    // 0 to 3 are the Win32 reasons: process detach, process attach, thread attach and thread
    // detach.
    for (uint32_t reason : {0u, 1u, 2u, 3u})
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1);
}

} // namespace
