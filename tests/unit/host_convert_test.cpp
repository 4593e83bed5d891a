// The host's side of saving: the source and stamp bitmaps, the request for
// each mode and the conversion callbacks (seen through a stand-in filter
// that fetches rows as the encoders do), saves through the real filter read
// back page by page, and the header's delay.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include "host/flic_host.h"
#include "host_fixture.h"
#include "alloc_count.h"
#include "test_util.h"

namespace {

using fx::realFilter;

// The seed alone decides the contents, so a failing case can be repeated. Pixels are packed
// without row padding, and the palette is 256 colours of three bytes. Pixels are drawn before the
// palette, so the same seed with another size gives other colours as well.
HostImage makeImage(int32_t w, int32_t h, uint32_t seed)
{
    fx::Rng rng(seed);
    HostImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(size_t(w) * size_t(h));
    for (uint8_t &p : image.pixels)
        p = uint8_t(rng.below(256));
    image.palette.resize(768);
    for (uint8_t &c : image.palette)
        c = uint8_t(rng.below(256));
    return image;
}

// ---- A stand-in filter --------------------------------------------------

// What the stand-in saw of one request.
struct Seen {
    int32_t bitsPerPixel = 0, format = 0, flags = 0;
    int32_t optionFlags = -1, optionPage = -1;
    int32_t width = 0, height = 0, rowOrder = 0;
    int32_t beginResult = 0;
    BitmapHandle converted{};
    unsigned char table[1024]{};
    std::vector<std::vector<uint8_t>> rows; // by bitmap row
    int32_t rowPastEnd = 0;                 // convertGetRow for row height
    bool stamp = false;
    int32_t stampWidth = 0, stampHeight = 0;
    std::vector<uint8_t> stampPixels; // cube indices, row 0 first
    bool endConversion = true;
};
// The save callback receives nothing but the request, so the record has to be global. Tests assign
// a fresh Seen before a save to keep one case's values out of the next.
Seen gSeen;

// Plays the filter's part in a save: it notes the request, opens the conversion, fetches the rows
// in order, makes the stamp and closes the conversion. A failure is carried in result to the end
// instead of returning early, so the cleanup steps are still reached.
int32_t FLT_CALL standInSave(SaveRequest *request)
{
    Seen &s = gSeen;
    s.bitsPerPixel = request->bitsPerPixel;
    s.format = request->format;
    s.flags = request->flags;
    s.optionFlags = request->saveOptions->flags;
    s.optionPage = request->saveOptions->pageNumber;
    s.width = request->bitmap->width;
    s.height = request->bitmap->height;
    s.rowOrder = request->bitmap->rowOrder;

    BitmapHandle *converted = nullptr;
    unsigned char *row = nullptr;
    ConversionContext *context = nullptr;
    // convertBegin may change the flags through the pointer, so it gets a copy that is then stored
    // back in the request for the row calls to see.
    int32_t flagsCopy = request->flags;
    s.beginResult = request->convertBegin(request->bitmap, &converted, 8, &flagsCopy, &row, 1,
                                          request->convertParamA, request->convertParamB,
                                          &context);
    request->flags = flagsCopy;
    int32_t result = s.beginResult;
    if (result >= 1) {
        // The record and the colour table are copied here because both belong to the conversion,
        // which may be gone by the time the test looks at them.
        s.converted = *converted;
        memcpy(s.table, context->colorTable, sizeof s.table);
        // Set after convertBegin and before the first row, so every convertGetRow call sees it.
        request->flags |= FLT_SAVE_FLAG_FETCHING;
        s.rows.clear();
        // One row buffer serves all the rows, so each is copied out before the next fetch. Only
        // width bytes are kept; the padding at the end of the line is left out.
        for (int32_t y = 0; y < converted->height && result == ResultOk; y++) {
            result = request->convertGetRow(request->bitmap, converted, row, y, 1, request->flags,
                                            request->convertParamA, request->convertParamB,
                                            context);
            s.rows.emplace_back(row, row + converted->width);
        }
        // Asks for one row too many on purpose. The answer is stored apart from result, so a
        // refusal does not turn the save into a failure.
        s.rowPastEnd = request->convertGetRow(request->bitmap, converted, row, converted->height,
                                              1, request->flags, request->convertParamA,
                                              request->convertParamB, context);
    }
    s.stamp = request->stampBitmap != nullptr;
    if (result == ResultOk && request->stampBitmap) {
        // As a save makes its stamp: a copy, fitted, reduced to the cube.
        BitmapHandle *stamp = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
        if (!stamp)
            result = ResultNoMemory;
        // Works on its own record so that the resize and the colour reduction do not alter the
        // bitmap the host handed over. The record is zeroed before the copy fills it.
        if (stamp) {
            memset(stamp, 0, KERN_BITMAP_RECORD_SIZE);
            kernBitmapCopy(stamp, request->stampBitmap, KERN_BITMAP_RECORD_SIZE);
            // Height follows width in whole numbers: 120 x 10 becomes 100 x 8, since 10 * 100 /
            // 120 is 8.
            if (stamp->width > 100)
                result = kernBitmapResize(stamp, 100, stamp->height * 100 / stamp->width, 2);
            std::vector<unsigned char> cube = fx::cubeColors();
            if (result == ResultOk &&
                kernBitmapColorResolve(stamp, stamp, stamp->recordSize, 8, 0x10010, cube.data(), 0,
                                       216, 0, 0) != 1)
                result = 0;
            // Taken after the fitting, so these are the final sizes. The pixel buffer is filled
            // with zeros first and keeps its full size even if an earlier step failed and no row
            // is read.
            s.stampWidth = stamp->width;
            s.stampHeight = stamp->height;
            s.stampPixels.assign(size_t(stamp->width) * size_t(stamp->height), 0);
            for (int32_t y = 0; result == ResultOk && y < stamp->height; y++)
                if (kernBitmapGetRow(stamp, s.stampPixels.data() + size_t(y) * stamp->width, y,
                                     stamp->width) != stamp->width)
                    result = 0;
            // Two releases in this order: first what the bitmap holds, then the record itself.
            // Both run after a failed resize or reduction too.
            kernBitmapFree(stamp);
            kernMemFree(stamp);
        }
    }
    // Called whether or not convertBegin succeeded, so the host's convertEnd has to cope with a
    // conversion that never opened.
    if (s.endConversion)
        request->convertEnd(request->bitmap, &converted, &flagsCopy, &row, &context);
    return result;
}

// Fills in the save entry alone, which is all hostSavePage needs from a filter in these tests.
FilterLibrary standIn()
{
    FilterLibrary library;
    library.save = standInSave;
    return library;
}

TEST(HostSaveRequest, EachModeFillsTheRequestAsTheFilterReadsIt)
{
    struct Case {
        HostSaveMode mode;
        int32_t page;
        int32_t flags, optionFlags, optionPage;
    } cases[] = {
        {HostSaveMode::New, 7, 0, 0, 0},
        {HostSaveMode::Append, 7, FLT_SAVE_FLAG_APPEND, 0, 0},
        {HostSaveMode::Insert, 3, 0, FLT_SAVE_OPTION_INSERT, 3},
        {HostSaveMode::Replace, 1, 0, FLT_SAVE_OPTION_REPLACE, 1},
    };
    FilterLibrary library = standIn();
    HostImage image = makeImage(5, 3, 1);
    for (const Case &c : cases) {
        gSeen = Seen();
        HostSaveOptions options;
        options.mode = c.mode;
        options.page = c.page;
        ASSERT_EQ(hostSavePage(&library, "mem:unused", image, options), ResultOk);
        EXPECT_EQ(gSeen.bitsPerPixel, 8);
        EXPECT_EQ(gSeen.format, FLT_FORMAT_FLC);
        EXPECT_EQ(gSeen.flags, c.flags);
        EXPECT_EQ(gSeen.optionFlags, c.optionFlags);
        EXPECT_EQ(gSeen.optionPage, c.optionPage);
        EXPECT_FALSE(gSeen.stamp);
    }
}

// Saves the same image in both row orders and compares rows, sizes and colours with the source.
TEST(HostSaveRequest, ConversionDeliversRowsInTheBitmapsOrderWithItsColours)
{
    FilterLibrary library = standIn();
    // Odd width: the converted rows are padded to 4 bytes.
    HostImage image = makeImage(7, 4, 2);
    for (bool lastRowFirst : {false, true}) {
        SCOPED_TRACE(lastRowFirst ? "rowOrder 4" : "top row first");
        gSeen = Seen();
        HostSaveOptions options;
        options.lastRowFirst = lastRowFirst;
        // Taken before the save and compared after it, so a kernel object the conversion leaves
        // behind shows up.
        KernLiveCounts before = fx::liveNow();
        ASSERT_EQ(hostSavePage(&library, "mem:unused", image, options), ResultOk);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        EXPECT_EQ(gSeen.width, 7);
        EXPECT_EQ(gSeen.height, 4);
        EXPECT_EQ(gSeen.rowOrder == 4, lastRowFirst);
        EXPECT_EQ(gSeen.converted.width, 7);
        EXPECT_EQ(gSeen.converted.height, 4);
        EXPECT_EQ(gSeen.converted.bitsPerPixel, 8);
        // Seven pixels of one byte each, rounded up to a multiple of 4, make a line of 8 bytes.
        EXPECT_GE(gSeen.converted.bytesPerLine, 8);
        ASSERT_EQ(gSeen.rows.size(), 4u);
        for (int32_t r = 0; r < 4; r++) {
            // With the last row first, bitmap row 0 holds image row 3 and bitmap row 3 holds image
            // row 0.
            int32_t y = lastRowFirst ? 3 - r : r;
            std::vector<uint8_t> want(image.pixels.begin() + y * 7, image.pixels.begin() + y * 7 + 7);
            EXPECT_EQ(gSeen.rows[size_t(r)], want) << "bitmap row " << r;
        }
        EXPECT_NE(gSeen.rowPastEnd, 1);
        // The image palette is red, green, blue in three bytes; the conversion's table is blue,
        // green, red and a zero in four. Both the swapped order and the fourth byte are checked.
        for (int i = 0; i < 256; i++) {
            EXPECT_EQ(gSeen.table[4 * i], image.palette[3 * i + 2]);
            EXPECT_EQ(gSeen.table[4 * i + 1], image.palette[3 * i + 1]);
            EXPECT_EQ(gSeen.table[4 * i + 2], image.palette[3 * i]);
            EXPECT_EQ(gSeen.table[4 * i + 3], 0);
        }
    }
}

// Compares the number of live allocations around a save, once with convertEnd called and once
// without. Both must come out even, so the host has to release an open conversion itself.
TEST(HostSaveRequest, AConversionTheFilterLeavesOpenIsReleased)
{
    if (!fx::countingAllocations())
        GTEST_SKIP() << "allocations are not counted in this build; the sanitizer's leak check "
                        "stands in";
    FilterLibrary library = standIn();
    HostImage image = makeImage(3, 3, 4);
    // One save first, so that what the host keeps for every save is there.
    gSeen = Seen();
    ASSERT_EQ(hostSavePage(&library, "mem:unused", image, HostSaveOptions()), ResultOk);
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "convertEnd called" : "convertEnd left out");
        gSeen = Seen();
        gSeen.endConversion = ends;
        // Counted after gSeen is reset, so that the rows of the round before are not part of the
        // number.
        const long before = fx::liveAllocations();
        const int32_t result = hostSavePage(&library, "mem:unused", image, HostSaveOptions());
        // Read before the reset below, which would set it back to 0. It proves that a conversion
        // was really opened and there was something to release.
        const bool begun = gSeen.beginResult > 0;
        gSeen = Seen(); // the rows the stand-in kept
        const long after = fx::liveAllocations();
        EXPECT_EQ(result, ResultOk);
        EXPECT_TRUE(begun);
        EXPECT_EQ(after, before) << "the conversion's record and row buffer stay allocated";
    }
}

// Three separate reasons for ResultBadFormat: a library with no save entry, an image with no size,
// and a pixel buffer one byte short of the 9 that 3 x 3 needs.
TEST(HostSaveRequest, RefusesWhatCannotBeSaved)
{
    FilterLibrary none;
    HostImage image = makeImage(3, 3, 5);
    EXPECT_EQ(hostSavePage(&none, "mem:x", image, HostSaveOptions()), ResultBadFormat);
    FilterLibrary library = standIn();
    HostImage empty;
    EXPECT_EQ(hostSavePage(&library, "mem:x", empty, HostSaveOptions()), ResultBadFormat);
    HostImage shortPixels = image;
    shortPixels.pixels.pop_back();
    EXPECT_EQ(hostSavePage(&library, "mem:x", shortPixels, HostSaveOptions()), ResultBadFormat);
}

// Fails the first kernel call, then the second and so on, one per save. The loop has no fixed
// bound: it ends at the first n beyond the calls a save makes, where no fault fires and the save
// must succeed.
TEST(HostSaveRequest, EveryKernelCallFailingOnceLeaksNothing)
{
    FilterLibrary library = standIn();
    HostImage image = makeImage(9, 5, 6);
    HostImage stamp = makeImage(120, 10, 7);
    HostSaveOptions options;
    options.stamp = &stamp;
    options.lastRowFirst = true;
    for (int64_t n = 1;; n++) {
        gSeen = Seen();
        KernLiveCounts before = fx::liveNow();
        kernTestReset();
        kernTestFailCall(n, KernOpAny);
        int32_t result = hostSavePage(&library, "mem:unused", image, options);
        // Fetched before kernTestReset, which ends the planned fault, and before the live counts
        // are compared.
        bool fired = kernTestFaultFired() != 0;
        kernTestReset();
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow())) << "call " << n;
        if (!fired) {
            EXPECT_EQ(result, ResultOk);
            break;
        }
        // A failed kernel call must reach the caller as a failed save, whichever call it was.
        EXPECT_NE(result, ResultOk) << "call " << n;
    }
}

// ---- Through the filter -------------------------------------------------

std::vector<HostPage> loadAll(FilterLibrary *library, const std::string &path)
{
    // Opens the document, loads its pages in order from number 1 and closes it. The checks do not
    // stop the helper, so a page that fails to load still takes its place and the later pages keep
    // their positions.
    HostDocument doc;
    std::vector<HostPage> pages;
    EXPECT_EQ(hostOpenDocument(&doc, library, path), ResultOk);
    for (int32_t n = 1; n <= doc.info.pageCount; n++) {
        pages.emplace_back();
        EXPECT_EQ(hostLoadPage(&doc, n, &pages.back()), ResultOk) << "page " << n;
    }
    hostCloseDocument(&doc);
    return pages;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the test
// body. The do-while makes it a single statement that takes a semicolon.
#define NEED_SAVE(library)                                                                 \
    do {                                                                                   \
        if (!(library)->save)                                                              \
            GTEST_SKIP() << "the filter has no fltSave yet";                               \
    } while (0)

// Writes two pages with the real filter and reads them back. The loaded pages must equal the
// images in both row orders, so a mix-up of the order between host and filter would show as a
// flipped picture.
TEST(HostSaveThroughFilter, BothRowOrdersDecodeToTheImages)
{
    FilterLibrary *library = realFilter();
    NEED_SAVE(library);
    std::string dir = fx::tempDir();
    for (bool lastRowFirst : {false, true}) {
        SCOPED_TRACE(lastRowFirst ? "rowOrder 4" : "top row first");
        std::string path = dir + (lastRowFirst ? "/up.flc" : "/down.flc");
        HostImage first = makeImage(33, 17, 10);
        // The second page differs from the first in 15 pixels of row 8 and in the red of colour 1,
        // so the append has both a small picture change and a colour change to carry.
        HostImage second = first;
        for (int x = 5; x < 20; x++)
            second.pixels[size_t(8 * 33 + x)] ^= 0x5A;
        second.palette[3] ^= 0xFF;
        HostSaveOptions options;
        options.lastRowFirst = lastRowFirst;
        ASSERT_EQ(hostSavePage(library, path, first, options), ResultOk);
        // The same options are used again, so the appended page has the row order of the first.
        options.mode = HostSaveMode::Append;
        ASSERT_EQ(hostSavePage(library, path, second, options), ResultOk);
        std::vector<HostPage> pages = loadAll(library, path);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].pixels, first.pixels);
        EXPECT_EQ(pages[0].palette, first.palette);
        EXPECT_EQ(pages[1].pixels, second.pixels);
        EXPECT_EQ(pages[1].palette, second.palette);
        remove(path.c_str());
    }
}

TEST(HostSaveThroughFilter, StampPictureReadsBackInTheCubePalette)
{
    FilterLibrary *library = realFilter();
    NEED_SAVE(library);
    // A stamp that needs no fitting, each pixel a cube colour, top and
    // bottom rows different, so that a flipped stamp shows.
    HostImage stamp;
    stamp.width = 30;
    stamp.height = 20;
    stamp.palette.assign(768, 0);
    std::vector<unsigned char> cube = fx::cubeColors();
    // The cube table holds blue, green, red and a fourth byte, while the image palette wants red
    // first, so bytes 0 and 2 change places. Colours 216 to 255 stay black and no pixel uses them.
    for (int i = 0; i < 216; i++) {
        stamp.palette[3 * i] = cube[4 * i + 2];
        stamp.palette[3 * i + 1] = cube[4 * i + 1];
        stamp.palette[3 * i + 2] = cube[4 * i];
    }
    // Each row starts 7 further on than the one above: row 0 begins with 0 and row 19 with 133. A
    // flipped or shifted stamp therefore cannot match.
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 30; x++)
            stamp.pixels.push_back(uint8_t((y * 7 + x) % 216));
    std::string dir = fx::tempDir();
    for (bool lastRowFirst : {false, true}) {
        std::string path = dir + "/stamp.flc";
        HostSaveOptions options;
        options.stamp = &stamp;
        options.lastRowFirst = lastRowFirst;
        ASSERT_EQ(hostSavePage(library, path, makeImage(64, 48, 11), options), ResultOk);
        HostPage got;
        ASSERT_EQ(hostGetStamp(library, path, &got), ResultOk);
        EXPECT_EQ(got.width, 30);
        EXPECT_EQ(got.height, 20);
        // Index for index, since the stamp's own palette lists the cube in the same order.
        EXPECT_EQ(got.pixels, stamp.pixels);
        for (int i = 0; i < 216; i++)
            EXPECT_EQ(got.palette[size_t(3 * i)], stamp.palette[size_t(3 * i)]);
        remove(path.c_str());
    }
}

// A stamp wider than 100 pixels: the filter fits it to 100 pixels across,
// keeping its proportions, and reduces its colours to the cube.
TEST(HostSaveRequest, StampPictureWorksWithTheKernelsCopyResizeAndColourReduction)
{
    FilterLibrary *library = realFilter();
    NEED_SAVE(library);
    HostImage image = makeImage(4, 4, 3);
    // 200 x 2: left half pure red, right half pure blue; fitted to 100 x 1.
    HostImage stamp;
    stamp.width = 200;
    stamp.height = 2;
    stamp.palette.assign(768, 0);
    // The factor 3 picks the colour and the added offset its component: + 0 is red, + 2 is blue.
    stamp.palette[3 * 1] = 255;     // 1: red
    stamp.palette[3 * 2 + 2] = 255; // 2: blue
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 200; x++)
            stamp.pixels.push_back(x < 100 ? 1 : 2);
    fx::TempDir dir;
    const std::string path = dir.path() + "/fitted.flc";
    for (bool lastRowFirst : {false, true}) {
        SCOPED_TRACE(lastRowFirst ? "rowOrder 4" : "top row first");
        HostSaveOptions options;
        options.stamp = &stamp;
        options.lastRowFirst = lastRowFirst;
        // Counted around the save alone, so the copy, the resize and the reduction must give back
        // all they took before hostGetStamp runs.
        KernLiveCounts before = fx::liveNow();
        ASSERT_EQ(hostSavePage(library, path, image, options), ResultOk);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        HostPage got;
        ASSERT_EQ(hostGetStamp(library, path, &got), ResultOk);
        ASSERT_EQ(got.width, 100);
        // 2 * 100 / 200 = 1, the smallest height a fitted stamp can have and still hold a row.
        ASSERT_EQ(got.height, 1);
        ASSERT_EQ(got.pixels.size(), 100u);
        // The cube has six levels for each component, with red counting 36 and blue 1, so full red
        // is 36 * 5 = 180 and full blue is 5. Only the outermost pixels are compared, because
        // scaling may blend colours where the halves meet.
        EXPECT_EQ(got.pixels[0], 36 * 5); // cube red
        EXPECT_EQ(got.pixels[99], 5);     // cube blue
        remove(path.c_str());
    }
}

// The same failing of one call after another, now through the real filter and for two modes. A
// round with a fault checks only for leaks and leaves the result open; the last round, without
// one, must succeed.
TEST(HostSaveThroughFilter, EveryKernelCallFailingOnceLeaksNothingInANewSaveOrAnAppend)
{
    FilterLibrary *library = realFilter();
    NEED_SAVE(library);
    HostImage first = makeImage(11, 6, 12), second = makeImage(11, 6, 13);
    HostImage stamp = makeImage(150, 20, 14);
    // The saves go to a file in memory, so its open, read and write calls can be made to fail like
    // the others.
    kernTestMemFilesEnable(1);
    for (HostSaveMode mode : {HostSaveMode::New, HostSaveMode::Append}) {
        for (int64_t n = 1;; n++) {
            SCOPED_TRACE((mode == HostSaveMode::New ? "new, call " : "append, call ") +
                         std::to_string(n));
            // Each round starts without the file, so nothing a failed save left behind can change
            // the number of calls in the next.
            kernTestMemFileRemove("mem:faults.flc");
            HostSaveOptions options;
            options.stamp = &stamp;
            options.lastRowFirst = true;
            // The page to append to is saved before the fault is planned, so its kernel calls are
            // not counted and n refers to the append alone.
            if (mode == HostSaveMode::Append) {
                ASSERT_EQ(hostSavePage(library, "mem:faults.flc", first, options), ResultOk);
            }
            options.mode = mode;
            KernLiveCounts before = fx::liveNow();
            kernTestReset();
            kernTestFailCall(n, KernOpAny);
            int32_t result = hostSavePage(library, "mem:faults.flc",
                                          mode == HostSaveMode::New ? first : second, options);
            bool fired = kernTestFaultFired() != 0;
            kernTestReset();
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
            if (!fired) {
                EXPECT_EQ(result, ResultOk);
                break;
            }
        }
    }
    kernTestMemFileRemove("mem:faults.flc");
}

// ---- The delay ----------------------------------------------------------

std::vector<uint8_t> headerBytes(uint16_t magic, uint32_t speed)
{
    // The magic selects the format and with it the unit of the speed field; the tests also pass
    // values that belong to no format.
    fx::HeaderFields f;
    f.magic = magic;
    f.width = 4;
    f.height = 2;
    f.speed = speed;
    std::vector<uint8_t> bytes = fx::header(f);
    // Something behind the header that must not change either.
    for (int i = 0; i < 64; i++)
        bytes.push_back(uint8_t(i * 37 + 1));
    return bytes;
}

#if !defined(_WIN32)
// A stand-in filter that edits as the real one does, its last bytes
// buffered until the close whose result it does not read; the file-size
// limit drops under it before that close, so the write-back fails. Its
// caller must not report the edit done (the command-line host would then
// put the file over the user's animation).
std::string gLostFile;
// Writes 1000 bytes, lowers the limit to 100 and closes, so the buffered bytes can no longer all
// be written. It still returns ResultOk, and the loss has to be noticed by the host.
int32_t writeThenLoseTheWriteBack()
{
    int32_t file = kernFileOpen(gLostFile.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    if (file < 0)
        return ResultFileNotFound;
    const std::vector<uint8_t> bytes(1000, 0x5A);
    if (kernFileWrite(file, bytes.data(), 1000) != 1000) {
        kernFileClose(file);
        return ResultWriteFailed;
    }
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again without special rights.
    struct rlimit lowered = limit;
    lowered.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &lowered);
    (void)kernFileClose(file);
    // The limit holds for the whole process, so it is put back before anything else writes a file.
    setrlimit(RLIMIT_FSIZE, &limit);
    return ResultOk;
}
int32_t FLT_CALL losingSave(SaveRequest *) { return writeThenLoseTheWriteBack(); }
int32_t FLT_CALL losingDelete(DeleteRequest *) { return writeThenLoseTheWriteBack(); }

// Both edits go through a filter that claims success, and both must come back as
// ResultWriteFailed.
TEST(HostEdit, AWriteBackLostAtTheFiltersCloseFailsTheEdit)
{
    // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error instead. The old handler is put back at the end of the
    // test.
    void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    gLostFile = fx::tempDir() + "/lost.flc";
    FilterLibrary library;
    library.save = losingSave;
    library.deletePage = losingDelete;
    HostImage image = makeImage(3, 3, 6);
    EXPECT_EQ(hostSavePage(&library, gLostFile, image, HostSaveOptions()), ResultWriteFailed);
    EXPECT_EQ(hostDeletePage(&library, gLostFile, 1), ResultWriteFailed);
    remove(gLostFile.c_str());
    signal(SIGXFSZ, savedHandler);
}
#endif

// Compares the whole file byte by byte around the edit, so a write that is too long, misplaced or
// that rebuilds the header from known fields is caught.
TEST(HostDelay, WriteChangesExactlyTheSpeedField)
{
    std::string path = fx::tempDir() + "/delay.flc";
    std::vector<uint8_t> before = headerBytes(0xAF12, 0);
    for (size_t i = 20; i < 128; i++)
        before[i] = uint8_t(i ^ 0xC3); // every other header byte set
    ASSERT_TRUE(fx::writeFile(path, before));
    std::string error;
    // Four different byte values, so the checks below can tell the byte order: the lowest, 0x0D,
    // must land at 16.
    ASSERT_TRUE(hostWriteDelay(path, 0x0A0B0C0Du, &error)) << error;
    std::vector<uint8_t> after = fx::readFile(path);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        // Bytes 16 to 19 are the speed field, the only ones allowed to differ.
        if (i >= 16 && i < 20)
            continue;
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    EXPECT_EQ(after[16], 0x0D);
    EXPECT_EQ(after[17], 0x0C);
    EXPECT_EQ(after[18], 0x0B);
    EXPECT_EQ(after[19], 0x0A);
    int32_t ms = 0;
    // A second, small value over the large one: reading back exactly 40 shows that the upper bytes
    // were cleared too.
    ASSERT_TRUE(hostWriteDelay(path, 40, &error));
    ASSERT_TRUE(hostReadDelay(path, &ms));
    EXPECT_EQ(ms, 40);
    remove(path.c_str());
}

// FLC files store milliseconds and FLI files seventieths of a second: 7 gives 7 * 1000 / 70 = 100,
// and 5 gives 71.4, cut to 71. An FLC speed too large for the signed result is held at INT32_MAX.
// An unknown magic and a file shorter than the header are refused.
TEST(HostDelay, ReadConvertsFliUnitsAndRefusesWhatIsNoFlic)
{
    std::string dir = fx::tempDir();
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        int32_t ms;
    } cases[] = {
        {headerBytes(0xAF12, 40), true, 40},
        {headerBytes(0xAF12, 0), true, 0},
        {headerBytes(0xAF12, 0xFFFFFFFFu), true, INT32_MAX},
        {headerBytes(0xAF11, 7), true, 100},
        {headerBytes(0xAF11, 5), true, 71},
        {headerBytes(0x1234, 40), false, 0},
        {std::vector<uint8_t>(100, 0), false, 0},
    };
    for (const Case &c : cases) {
        std::string path = dir + "/read.flc";
        ASSERT_TRUE(fx::writeFile(path, c.bytes));
        // Starts at a value no case expects, so a read that reports success without storing a
        // delay fails the comparison.
        int32_t ms = -1;
        EXPECT_EQ(hostReadDelay(path, &ms), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
        }
        remove(path.c_str());
    }
    int32_t ms = 0;
    EXPECT_FALSE(hostReadDelay(dir + "/missing.flc", &ms));
}

// An FLI file is refused although its delay can be read. The other inputs have a foreign magic or
// are one byte short of the 128-byte header. Each refusal must give an error text and leave the
// file's bytes as they were.
TEST(HostDelay, WriteRefusesFliShortAndMissingFilesAndLeavesThemAlone)
{
    std::string dir = fx::tempDir();
    const std::vector<uint8_t> inputs[] = {headerBytes(0xAF11, 7), headerBytes(0x4D42, 7),
                                           std::vector<uint8_t>(127, 0x12)};
    for (const std::vector<uint8_t> &bytes : inputs) {
        std::string path = dir + "/refused.fli";
        ASSERT_TRUE(fx::writeFile(path, bytes));
        std::string error;
        EXPECT_FALSE(hostWriteDelay(path, 50, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(fx::readFile(path), bytes);
        remove(path.c_str());
    }
    std::string error;
    EXPECT_FALSE(hostWriteDelay(dir + "/missing.flc", 50, &error));
    EXPECT_FALSE(error.empty());
}

// Milliseconds become hundredths with halves rounded up: 44 gives 4 and 45 gives 5. Zero and
// negative delays take the default, 1 and 14 are raised to the minimum, and INT32_MAX stops at
// 65535, the most a GIF's 16-bit delay field can hold.
TEST(HostGifDelay, ZeroBecomesTheDefaultAndOthersRoundToHundredths)
{
    const int32_t cases[][2] = {{0, kHostGifDelayForZero}, {-5, kHostGifDelayForZero},
                                {1, kHostGifMinDelay}, {14, kHostGifMinDelay}, {25, 3},
                                {40, 4}, {44, 4}, {45, 5}, {1000, 100}, {INT32_MAX, 65535}};
    for (const auto &c : cases)
        EXPECT_EQ(hostGifDelay(c[0]), c[1]) << c[0] << " ms";
}

// Images that already have a palette must keep their pixel values, so no colour may be merged or
// moved. Only a short palette is changed, by filling it up to 768 bytes.
TEST(HostPrepare, IndexedSourcesPassThroughExactly)
{
    std::vector<HostSourceImage> sources(2);
    // The two images differ in width and seed, so results in the wrong order would not match.
    for (int i = 0; i < 2; i++) {
        sources[size_t(i)].indexed = true;
        sources[size_t(i)].image = makeImage(5 + i, 3, uint32_t(20 + i));
    }
    sources[1].image.palette.resize(12); // four colours: the rest is black
    std::vector<HostImage> out;
    std::string error;
    ASSERT_TRUE(hostPrepareImages(sources, false, &out, &error)) << error;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pixels, sources[0].image.pixels);
    EXPECT_EQ(out[0].palette, sources[0].image.palette);
    EXPECT_EQ(out[1].pixels, sources[1].image.pixels);
    ASSERT_EQ(out[1].palette.size(), 768u);
    EXPECT_TRUE(std::equal(out[1].palette.begin(), out[1].palette.begin() + 12,
                           sources[1].image.palette.begin()));
    // Counts the zeros behind the four given colours: all 756 bytes must be black.
    EXPECT_EQ(std::count(out[1].palette.begin() + 12, out[1].palette.end(), 0), 768 - 12);

    // The first image now has 14 pixels for 5 x 3, and that one bad source makes the whole call
    // fail with an error text.
    sources[0].image.pixels.pop_back();
    EXPECT_FALSE(hostPrepareImages(sources, false, &out, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
