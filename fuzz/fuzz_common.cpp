#include "fuzz/fuzz_common.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "format/header.h"

namespace fuzz {

void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "fuzz check failed: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

namespace {

// Little-endian read that gives 0 when either byte is missing: 0x40 0x01 gives 0x0140, which is
// 320.
uint16_t get16(const Bytes &b, size_t at)
{
    return b.size() >= at + 2 ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// Eight bytes a step: the row digest is most of a target's own work.
uint64_t mix(uint64_t h, const unsigned char *p, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        // Copied rather than cast, since a row pointer need not be aligned for 64-bit reads.
        memcpy(&word, p + i, 8);
        h = (h ^ word) * kFnvPrime;
        // A multiplication carries only towards higher bits; this shift brings the high ones back
        // down so that they affect the next steps too.
        h ^= h >> 29;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * kFnvPrime;
    return h;
}

// The page being delivered to the row callback.
struct RowCheck {
    BitmapHandle *bitmap;
    int32_t width;
    int32_t height;
    int32_t flags;
    int32_t nextRow;
    uint64_t digest;
};
// Set only while a load runs. The callback's userData is 32 bits wide and can't hold a pointer on
// 64-bit builds.
RowCheck *gRows = nullptr;

int32_t FLT_CALL checkRow(int32_t userData, BitmapHandle *bitmap, const unsigned char *row,
                          int32_t rowFlags, int32_t rowIndex, int32_t rowCount, int32_t flags)
{
    RowCheck *c = gRows;
    FUZZ_CHECK(c && userData == 0x5EED && bitmap == c->bitmap && flags == c->flags,
               "row callback got another request's arguments");
    FUZZ_CHECK(rowIndex == c->nextRow && rowIndex < c->height && rowCount == 1,
               "row %d delivered when row %d of %d was due", rowIndex, c->nextRow, c->height);
    // A page of three rows expects 0x27, 0x23 and 0x2B; a page of one row is first and last at
    // once and expects 0x2F.
    const int32_t expected =
        0x23 | (rowIndex == 0 ? 4 : 0) | (rowIndex == c->height - 1 ? 8 : 0);
    FUZZ_CHECK(rowFlags == expected, "row %d has flags 0x%x, not 0x%x", rowIndex, rowFlags,
               expected);
    c->digest = mix(c->digest, row, static_cast<size_t>(c->width));
    c->nextRow++;
    return 1;
}

} // namespace

uint16_t headerFrames(const Bytes &file)
{
    return get16(file, FLIC_OFF_FRAMES);
}

uint64_t headerPixels(const Bytes &file)
{
    // Widened before multiplying: 65535 x 65535 would overflow the int that both factors promote
    // to.
    return static_cast<uint64_t>(get16(file, FLIC_OFF_WIDTH)) * get16(file, FLIC_OFF_HEIGHT);
}

bool splitInput(const uint8_t *data, size_t size, Input *input)
{
    if (size == 0)
        return false;
    // The last byte is the control byte, so an input of one byte gives an empty file, which counts
    // as 0 pixels and is kept.
    input->file.assign(data, data + size - 1);
    input->control = data[size - 1];
    return headerPixels(input->file) <= kMaxPixels;
}

std::string putMemFile(const std::string &name, const Bytes &bytes)
{
    kernTestMemFilesEnable(1);
    // The prefixed name is returned because reading and removing the file take it in full and add
    // no prefix themselves.
    const std::string full = "mem:" + name;
    kernTestMemFilePut(full.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
    return full;
}

Bytes memFileBytes(const std::string &name)
{
    // The first call asks only for the size. A negative answer gives the same empty result as a
    // file of no bytes.
    const int32_t n = kernTestMemFileGet(name.c_str(), nullptr, 0);
    if (n < 0)
        return {};
    Bytes b(static_cast<size_t>(n));
    kernTestMemFileGet(name.c_str(), b.data(), n);
    return b;
}

void removeMemFile(const std::string &name)
{
    kernTestMemFileRemove(name.c_str());
}

void checkNoLeak(const char *where)
{
    KernLiveCounts live{};
    kernTestLiveCounts(&live);
    FUZZ_CHECK(!live.openFiles && !live.memBlocks && !live.states && !live.bitmapStorage,
               "%s leaks: files %d, blocks %d, states %d, bitmaps %d", where, live.openFiles,
               live.memBlocks, live.states, live.bitmapStorage);
}

uint64_t hashBytes(const Bytes &bytes)
{
    return mix(kFnvBasis, bytes.data(), bytes.size());
}

Reader::Reader(const std::string &name) : name_(name)
{
    options_.pageNumber = 1;
}

Reader::~Reader()
{
    close();
}

void Reader::close()
{
    if (context_.filterData)
        fltFreeData(context_.filterData, 0);
    // Cleared so that the destructor, which calls this again, doesn't free the state twice.
    context_.filterData = nullptr;
}

int32_t Reader::info()
{
    const int32_t file = kernFileOpen(name_.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (file < 0)
        return ResultFileNotFound;
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info_;
    request.context = &context_;
    request.loadOptions = &options_;
    const int32_t result = fltInfo(&request);
    kernFileClose(file);
    return result;
}

int32_t Reader::effectivePage(int32_t page) const
{
    // With 5 pages, 3 stays 3, while 0, -1 and 7 all give 5.
    return page >= 1 && page <= info_.pageCount ? page : info_.pageCount;
}

PageDigest Reader::load(int32_t page)
{
    // Needs a successful info() first, because the bitmap's size and the expected row count come
    // from info_. The bitmap's address also lets the callback tell that a row belongs to this
    // request.
    BitmapHandle destination;
    memset(&destination, 0, sizeof destination);
    kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, info_.width, info_.height, 8);
    RowCheck rows{&destination, info_.width, info_.height, 0x4321, 0, kFnvBasis};
    gRows = &rows;
    options_.pageNumber = page;
    LoadRequest request{};
    request.fileName = name_.c_str();
    request.bitmap = &destination;
    request.rowCallback = checkRow;
    request.flags = rows.flags;
    request.userData = 0x5EED;
    request.context = &context_;
    request.loadOptions = &options_;
    PageDigest out;
    out.result = fltLoad(&request);
    gRows = nullptr;
    if (out.result == ResultOk) {
        // The callback accepts only the row that is due, so this count proves that each row came
        // exactly once.
        FUZZ_CHECK(rows.nextRow == info_.height, "a load of page %d delivered %d rows of %d",
                   page, rows.nextRow, info_.height);
        // The palette as red, green, blue, zeros where the bitmap has none:
        // a page without colours of its own shows black ones.
        unsigned char palette[768] = {};
        const unsigned char *colors = kernBitmapColors(&destination);
        const int32_t count = kernBitmapColorCount(&destination);
        for (int32_t i = 0; colors && i < count && i < 256; i++) {
            // The bitmap's colours take four bytes each, blue first: 10, 20, 30, 0 becomes 30, 20,
            // 10 here.
            palette[3 * i] = colors[4 * i + 2];
            palette[3 * i + 1] = colors[4 * i + 1];
            palette[3 * i + 2] = colors[4 * i];
        }
        rows.digest = mix(rows.digest, palette, sizeof palette);
        out.digest = rows.digest;
        if (context_.filterData) {
            const int32_t decoded = context_.filterData->framesDecoded;
            // This holds in any load order: going from page 3 back to page 1 must leave a count of
            // 1, not 3.
            FUZZ_CHECK(decoded == effectivePage(page),
                       "a load of page %d leaves a state that has decoded %d frames", page,
                       decoded);
        }
    }
    // Reached after a failed load as well; otherwise its storage would show up in the leak check.
    kernBitmapFree(&destination);
    return out;
}

uint16_t Reader::framesDecoded() const
{
    return context_.filterData ? context_.filterData->framesDecoded : 0;
}

uint64_t Reader::stateDigest() const
{
    const FlicDecodeState *state = context_.filterData;
    if (!state)
        return 0;
    uint64_t h = mix(kFnvBasis, state->palette, sizeof state->palette);
    BitmapHandle *bitmap = state->workingBitmap;
    if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0)
        return h;
    std::vector<unsigned char> row(static_cast<size_t>(bitmap->width));
    for (int32_t y = 0; y < bitmap->height; y++) {
        // A short read changes the digest so far, so that it differs from that of the rows read up
        // to here.
        if (kernBitmapGetRow(bitmap, row.data(), y, bitmap->width) != bitmap->width)
            return h ^ 1;
        h = mix(h, row.data(), row.size());
    }
    return h;
}

int32_t pagesPerPass(const FileInfo &info)
{
    const uint64_t pixels = static_cast<uint64_t>(info.width > 0 ? info.width : 0) *
                            static_cast<uint64_t>(info.height > 0 ? info.height : 0);
    // Small pictures count as 4096 pixels, which caps a pass at 1024 pages and avoids dividing by
    // zero. At 320 x 200 the limit is 4194304 / 64000, so 65 pages.
    const uint64_t limit = kMaxPixelsPerPass / (pixels > 4096 ? pixels : 4096);
    return info.pageCount < static_cast<int64_t>(limit) ? info.pageCount
                                                          : static_cast<int32_t>(limit);
}

int32_t PageSet::good() const
{
    int32_t n = 0;
    while (n < static_cast<int32_t>(pages.size()) && pages[static_cast<size_t>(n)].result == ResultOk)
        n++;
    return n;
}

bool PageSet::clean() const
{
    // A file with more pages than one pass reads is never clean, even if every page read has
    // loaded: 100 pages of 320 x 200 stop at 65.
    return infoResult == ResultOk && good() == info.pageCount;
}

PageSet readPages(const std::string &name)
{
    PageSet set;
    Reader reader(name);
    set.infoResult = reader.info();
    set.info = reader.fileInfo();
    if (set.infoResult != ResultOk)
        return set;
    const int32_t pages = pagesPerPass(set.info);
    for (int32_t page = 1; page <= pages; page++) {
        // All loads share one reader, so each starts from the decode state that the page before it
        // left.
        set.pages.push_back(reader.load(page));
        if (set.pages.back().result != ResultOk)
            break;
    }
    return set;
}

int64_t countCalls(const std::function<void()> &run)
{
    // Drops the calls made earlier, while setting up, so that the result can serve as the range
    // for runWithFault's n.
    kernTestReset();
    run();
    const int64_t calls = kernTestCallCount();
    kernTestReset();
    return calls;
}

bool runWithFault(int64_t n, int32_t op, const std::function<void()> &run)
{
    kernTestReset();
    // Planned after the reset and queried before the next one, since a reset clears the plan.
    kernTestFailCall(n, op);
    run();
    const bool fired = kernTestFaultFired() != 0;
    kernTestReset();
    return fired;
}

} // namespace fuzz
