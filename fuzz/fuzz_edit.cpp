// Fuzz target: saving a small image into a file. The input is a FLIC file
// and a control byte: its low two bits choose the save mode (0 new
// animation, 1 replace, 2 insert, 3 append), its upper six bits the page
// (63: page 0, 62: page -1, 61: one past the last page, 60: 65537, whose
// low 16 bits are page 1; any other value a page of the file). The image,
// its size, palette, row order and stamp picture are drawn from the file's
// bytes. fltSave runs on an in-memory copy, then again on a fresh copy
// with one kernel call failing. Checked besides the sanitizers:
// - nothing leaks, and convertEnd follows every convertBegin;
// - a refused save leaves the copy as it was, byte for byte;
// - a save that succeeds on a file that read cleanly leaves one that reads
//   cleanly, with the expected number of pages, the pages the edit did not
//   touch as they were, and the new page showing the image;
// - a save that succeeds although a call failed leaves the same bytes as
//   the save without the fault, and one whose write failed never reports
//   success.
#include <stdio.h>
#include <string.h>

#include "fuzz/fuzz_common.h"

namespace {

// ---- A host whose image lives in memory --------------------------------

struct Image {
    int32_t width = 1;
    int32_t height = 1;
    bool lastRowFirst = false;
    std::vector<uint8_t> pixels; // width bytes a row, top line first
    uint8_t palette[768] = {};
    bool stamp = false;
    int32_t stampWidth = 1;
    int32_t stampHeight = 1;
};

struct Host {
    const Image *image = nullptr;
    BitmapHandle source{};
    BitmapHandle converted{};
    BitmapHandle stampBitmap{};
    ConversionContext context{};
    std::vector<unsigned char> rowBuffer;
    int begins = 0;
    int ends = 0;
};

Host *gHost = nullptr;

int32_t FLT_CALL convertBegin(BitmapHandle *, BitmapHandle **convertedOut, int32_t, int32_t *,
                              unsigned char **rowBufferOut, int32_t, int32_t, int32_t,
                              ConversionContext **contextOut)
{
    gHost->begins++;
    *convertedOut = &gHost->converted;
    *rowBufferOut = gHost->rowBuffer.data();
    *contextOut = &gHost->context;
    return 1;
}

int32_t FLT_CALL convertGetRow(BitmapHandle *, BitmapHandle *, unsigned char *rowBuffer,
                               int32_t row, int32_t, int32_t, int32_t, int32_t,
                               ConversionContext *)
{
    const Image &image = *gHost->image;
    if (row < 0 || row >= image.height)
        return 0;
    const int32_t line = image.lastRowFirst ? image.height - 1 - row : row;
    memcpy(rowBuffer, image.pixels.data() + static_cast<size_t>(line) * image.width,
           static_cast<size_t>(image.width));
    return 1;
}

int32_t FLT_CALL convertEnd(BitmapHandle *, BitmapHandle **, int32_t *, unsigned char **,
                            ConversionContext **)
{
    gHost->ends++;
    return 1;
}

// One fltSave of the image into name. The host's bitmaps are made before
// fault plans are armed, so that only the filter's calls count.
struct Save {
    Host host;
    SaveRequest request{};
    SaveOptions options{};

    Save(const Image &image, const std::string &name, int32_t mode, int32_t page)
    {
        host.image = &image;
        kernBitmapInit(&host.source, KERN_BITMAP_RECORD_SIZE, image.width, image.height, 8);
        host.source.rowOrder = image.lastRowFirst ? 4 : 1;
        kernBitmapInit(&host.converted, KERN_BITMAP_RECORD_SIZE, image.width, image.height, 8);
        host.rowBuffer.assign(static_cast<size_t>(host.converted.bytesPerLine), 0);
        for (int i = 0; i < 256; i++) {
            host.context.colorTable[4 * i] = image.palette[3 * i + 2];
            host.context.colorTable[4 * i + 1] = image.palette[3 * i + 1];
            host.context.colorTable[4 * i + 2] = image.palette[3 * i];
        }
        if (image.stamp) {
            unsigned char table[1024] = {};
            memcpy(table, host.context.colorTable, sizeof table);
            kernBitmapCreate(&host.stampBitmap, KERN_BITMAP_RECORD_SIZE, 1, image.stampWidth,
                             image.stampHeight, 8, 0, table, 1, 0, 0);
            for (int32_t r = 0; r < image.stampHeight; r++)
                kernBitmapPutRow(
                    &host.stampBitmap,
                    image.pixels.data() + static_cast<size_t>(r % image.height) * image.width, r,
                    image.stampWidth < image.width ? image.stampWidth : image.width);
        }
        options.flags = mode == 1   ? FLT_SAVE_OPTION_REPLACE
                        : mode == 2 ? FLT_SAVE_OPTION_INSERT
                                    : 0;
        options.pageNumber = mode == 0 ? 1 : page;
        request.fileName = name.c_str();
        request.bitmap = &host.source;
        request.bitsPerPixel = 8;
        request.format = FLT_FORMAT_FLC;
        request.flags = mode == 3 ? FLT_SAVE_FLAG_APPEND : 0;
        request.convertBegin = convertBegin;
        request.convertEnd = convertEnd;
        request.convertGetRow = convertGetRow;
        request.stampBitmap = image.stamp ? &host.stampBitmap : nullptr;
        request.saveOptions = &options;
    }
    ~Save() { kernBitmapFree(&host.stampBitmap); }

    int32_t run()
    {
        gHost = &host;
        const int32_t result = fltSave(&request);
        FUZZ_CHECK(host.begins == host.ends, "convertBegin %d times, convertEnd %d times",
                   host.begins, host.ends);
        gHost = nullptr;
        return result;
    }
};

// ---- What the input chooses ---------------------------------------------

int32_t requestedPage(uint8_t select, int32_t frames, size_t salt)
{
    switch (select) {
    case 63: return 0;
    case 62: return -1;
    case 61: return frames + 1;
    case 60: return 65537;
    default:
        return 1 +
               static_cast<int32_t>((select + salt) % static_cast<size_t>(frames > 0 ? frames : 1));
    }
}

Image drawImage(const fuzz::Bytes &file)
{
    fuzz::Rng rng(fuzz::hashBytes(file));
    Image image;
    image.width = 1 + static_cast<int32_t>(rng.below(9));
    image.height = 1 + static_cast<int32_t>(rng.below(7));
    image.lastRowFirst = rng.below(3) == 0;
    const uint32_t colors = rng.below(2) ? 4 : 256;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (uint8_t &p : image.pixels)
        p = static_cast<uint8_t>(rng.below(colors));
    for (uint8_t &c : image.palette)
        c = static_cast<uint8_t>(rng.next());
    image.stamp = rng.below(2) == 0;
    image.stampWidth = 1 + static_cast<int32_t>(rng.below(12));
    image.stampHeight = 1 + static_cast<int32_t>(rng.below(8));
    return image;
}

// The page an image shows in an animation of w x h: its rows in the source
// bitmap's order, resized by the kernel, read back in that order, with the
// image's palette; as a digest, read back from a new animation of it.
uint64_t fittedDigest(const Image &image, int32_t w, int32_t h)
{
    Image fitted = image;
    fitted.stamp = false;
    if (image.width != w || image.height != h) {
        BitmapHandle b{};
        kernBitmapInit(&b, KERN_BITMAP_RECORD_SIZE, image.width, image.height, 8);
        kernBitmapAllocate(&b, 1);
        for (int32_t r = 0; r < image.height; r++) {
            const int32_t line = image.lastRowFirst ? image.height - 1 - r : r;
            kernBitmapPutRow(&b, image.pixels.data() + static_cast<size_t>(line) * image.width, r,
                             image.width);
        }
        kernBitmapResize(&b, w, h, 2);
        fitted.width = w;
        fitted.height = h;
        fitted.pixels.assign(static_cast<size_t>(w) * h, 0);
        for (int32_t r = 0; r < h; r++) {
            const int32_t line = image.lastRowFirst ? h - 1 - r : r;
            kernBitmapGetRow(&b, fitted.pixels.data() + static_cast<size_t>(line) * w, r, w);
        }
        kernBitmapFree(&b);
    }
    const std::string name = "mem:fuzz-edit-reference";
    fuzz::removeMemFile(name);
    Save save(fitted, name, 0, 1);
    FUZZ_CHECK(save.run() == ResultOk, "a new animation of the image failed");
    const fuzz::PageSet set = fuzz::readPages(name);
    fuzz::removeMemFile(name);
    FUZZ_CHECK(set.clean() && set.pages.size() == 1, "a new animation of the image does not read");
    return set.pages[0].digest;
}

// What a successful save leaves: the pages of the file, against those read
// before it.
void checkSaved(const std::string &name, const fuzz::PageSet &before, const Image &image,
                int32_t mode, int32_t requested)
{
    const fuzz::PageSet after = fuzz::readPages(name);
    if (!before.clean() && mode != 0)
        return;
    FUZZ_CHECK(after.clean(), "a save (mode %d, page %d) into a file that read cleanly left one "
                              "that does not (%d)", mode, requested, after.infoResult);
    const int32_t frames = before.info.pageCount;
    int32_t added = -1, replaced = -1; // 0-based place of the new page
    int32_t count = frames;
    if (mode == 0) {
        count = 1;
        replaced = 0;
    } else if (mode == 3) {
        added = frames;
    } else if (mode == 2) {
        int32_t p = static_cast<int16_t>(requested & 0xFFFF);
        added = p > frames ? frames : (p < 1 ? 0 : p - 1);
    } else {
        int32_t p = requested > frames ? frames : requested;
        replaced = (p < 1 ? 1 : p) - 1;
    }
    if (added >= 0)
        count = frames + 1;
    FUZZ_CHECK(after.info.pageCount == count, "%d pages after a save in mode %d into %d pages",
               after.info.pageCount, mode, frames);
    if (static_cast<int32_t>(after.pages.size()) < count ||
        (mode != 0 && static_cast<int32_t>(before.pages.size()) < frames))
        return; // more than one pass reads
    const int32_t place = added >= 0 ? added : replaced;
    FUZZ_CHECK(after.pages[static_cast<size_t>(place)].digest ==
                   fittedDigest(image, after.info.width, after.info.height),
               "the new page %d does not show the image", place + 1);
    if (mode == 0)
        return;
    for (int32_t j = 0; j < count; j++) {
        if (j == place)
            continue;
        const int32_t old = added >= 0 && j > added ? j - 1 : j;
        FUZZ_CHECK(after.pages[static_cast<size_t>(j)].digest ==
                       before.pages[static_cast<size_t>(old)].digest,
                   "page %d (%d before the save in mode %d) shows another picture", j + 1,
                   old + 1, mode);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input;
    if (!fuzz::splitInput(data, size, &input))
        return 0;
    const std::string name = fuzz::putMemFile("fuzz-edit", input.file);
    const fuzz::PageSet before = fuzz::readPages(name);
    fuzz::checkNoLeak("reading before the save");

    const int32_t mode = input.control & 3;
    const int32_t frames = fuzz::headerFrames(input.file);
    const int32_t requested = requestedPage(input.control >> 2, frames, input.file.size());
    const Image image = drawImage(input.file);

    int32_t result = 0;
    int64_t calls = 0;
    {
        Save save(image, name, mode, requested);
        calls = fuzz::countCalls([&] { result = save.run(); });
    }
    fuzz::checkNoLeak("a save");
    const fuzz::Bytes saved = fuzz::memFileBytes(name);
    if (result != ResultOk) {
        // Everything a save depends on but the kernel's calls is checked
        // before its first write, the replay of page 1 that the ring frame
        // makes among it.
        FUZZ_CHECK(saved == input.file, "a refused save (mode %d, page %d, %d) changed the file",
                   mode, requested, result);
    } else {
        checkSaved(name, before, image, mode, requested);
    }
    fuzz::checkNoLeak("checking a save");

    if (calls > 0) {
        // Every other input fails a write, the others any call.
        fuzz::Rng rng(input.control ^ (input.file.size() << 8));
        const bool writes = rng.next() & 1;
        fuzz::putMemFile("fuzz-edit", input.file);
        int32_t faulted = 0;
        // Writes are a few of the calls: draw among the first ones.
        const int64_t range = writes && calls > 64 ? 64 : calls;
        const int64_t n = 1 + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(range));
        bool fired = false;
        {
            Save save(image, name, mode, requested);
            fired = fuzz::runWithFault(n, writes ? KernOpFileWrite : KernOpAny,
                                       [&] { faulted = save.run(); });
        }
        fuzz::checkNoLeak("a save with a fault");
        if (fired && faulted == ResultOk) {
            FUZZ_CHECK(!writes, "a save in mode %d reports success after a failed write", mode);
            FUZZ_CHECK(result == ResultOk && fuzz::memFileBytes(name) == saved,
                       "a save in mode %d succeeded after failed call %lld with other bytes",
                       mode, static_cast<long long>(n));
        }
    }
    fuzz::removeMemFile(name);
    fuzz::checkNoLeak("saving");
    return 0;
}
