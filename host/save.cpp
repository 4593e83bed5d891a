// Saving a page: the host's source bitmap, its stamp picture, the request
// for the mode asked, and the three conversion callbacks through which the
// filter fetches the picture at 8 bits per pixel.
//
// Our source bitmaps already hold 8-bit palettised pictures, so the
// conversion hands the source rows over as they are, with the source's
// colours as the colour table.
#include "host/flic_host.h"

#include <string.h>

#include <new>

#include "boundary/ombrel.h"

namespace {

// What one conversion holds between convertBegin and convertEnd. The
// context comes first: the filter is handed its address and hands it back.
struct HostConversion {
    ConversionContext context;
    BitmapHandle converted; // describes the converted picture; no storage
    unsigned char *row;     // one row of converted.bytesPerLine bytes
};

// One fltSave in progress, found by the convertParamA value it was given.
struct SaveSession {
    HostConversion *open = nullptr; // begun and not yet ended
};

std::vector<SaveSession *> gActiveSaves;

SaveSession *sessionFor(int32_t slot)
{
    if (slot < 0 || static_cast<size_t>(slot) >= gActiveSaves.size())
        return nullptr;
    return gActiveSaves[static_cast<size_t>(slot)];
}

void releaseConversion(HostConversion *conversion)
{
    if (!conversion)
        return;
    delete[] conversion->row;
    delete conversion;
}

int32_t rowStride(int32_t width)
{
    return static_cast<int32_t>((static_cast<int64_t>(width) * 8 + 31) / 32 * 4);
}

int32_t FLT_CALL convertBegin(BitmapHandle *bitmap, BitmapHandle **convertedBitmapOut,
                              int32_t bitsPerPixel, int32_t *flagsInOut,
                              unsigned char **rowBufferOut, int32_t one, int32_t convertParamA,
                              int32_t convertParamB, ConversionContext **conversionContextOut)
{
    (void)flagsInOut;
    (void)one;
    (void)convertParamB;
    // Empty outputs first: convertEnd follows also when this call fails.
    *convertedBitmapOut = nullptr;
    *rowBufferOut = nullptr;
    *conversionContextOut = nullptr;
    SaveSession *session = sessionFor(convertParamA);
    if (!bitmap || bitsPerPixel != 8 || bitmap->bitsPerPixel != 8 || bitmap->width <= 0 ||
        bitmap->height <= 0)
        return ResultBadBitsPerPixel;

    HostConversion *conversion = new (std::nothrow) HostConversion;
    if (!conversion)
        return ResultNoMemory;
    memset(&conversion->context, 0, sizeof conversion->context);
    memset(&conversion->converted, 0, sizeof conversion->converted);
    const int32_t stride = rowStride(bitmap->width);
    conversion->row = new (std::nothrow) unsigned char[static_cast<size_t>(stride)]();
    if (!conversion->row) {
        delete conversion;
        return ResultNoMemory;
    }
    BitmapHandle &converted = conversion->converted;
    converted.recordSize = KERN_BITMAP_RECORD_SIZE;
    converted.width = bitmap->width;
    converted.height = bitmap->height;
    converted.bitsPerPixel = 8;
    converted.bytesPerLine = stride;
    converted.rowOrder = bitmap->rowOrder;
    converted.auxAttribute = bitmap->auxAttribute;
    converted.delay = bitmap->delay;

    const unsigned char *colors = kernBitmapColors(bitmap);
    int32_t count = kernBitmapColorCount(bitmap);
    if (colors && count > 0)
        memcpy(conversion->context.colorTable, colors,
               static_cast<size_t>(count < 256 ? count : 256) * 4);

    *convertedBitmapOut = &conversion->converted;
    *rowBufferOut = conversion->row;
    *conversionContextOut = &conversion->context;
    if (session)
        session->open = conversion;
    return ResultOk;
}

int32_t FLT_CALL convertGetRow(BitmapHandle *bitmap, BitmapHandle *convertedBitmap,
                               unsigned char *rowBuffer, int32_t rowIndex, int32_t one,
                               int32_t flags, int32_t convertParamA, int32_t convertParamB,
                               ConversionContext *conversionContext)
{
    (void)one;
    (void)flags;
    (void)convertParamA;
    (void)convertParamB;
    (void)conversionContext;
    if (!bitmap || !convertedBitmap || !rowBuffer || rowIndex < 0 ||
        rowIndex >= convertedBitmap->height || bitmap->width != convertedBitmap->width)
        return 0;
    // The conversion is the identity at 8 bits: row r of the source is row r
    // of the converted picture, in the source's own row order.
    int32_t n = kernBitmapGetRow(bitmap, rowBuffer, rowIndex, bitmap->width);
    return n == bitmap->width ? 1 : 0;
}

int32_t FLT_CALL convertEnd(BitmapHandle *bitmap, BitmapHandle **convertedBitmapOut,
                            int32_t *flagsInOut, unsigned char **rowBufferOut,
                            ConversionContext **conversionContextOut)
{
    (void)bitmap;
    (void)flagsInOut;
    HostConversion *conversion = reinterpret_cast<HostConversion *>(*conversionContextOut);
    for (SaveSession *session : gActiveSaves)
        if (session && conversion && session->open == conversion)
            session->open = nullptr;
    releaseConversion(conversion);
    *convertedBitmapOut = nullptr;
    *rowBufferOut = nullptr;
    *conversionContextOut = nullptr;
    return ResultOk;
}

// A kernel bitmap holding an 8-bit picture and its colours, rows stored top
// row first, or last row first (bitmap row r holds picture row height-1-r)
// when rowOrder is 4. ResultOk, ResultNoMemory, or a short row count.
int32_t makeBitmap(BitmapHandle *bitmap, const HostImage &image, int32_t rowOrder)
{
    unsigned char table[256 * 4];
    memset(table, 0, sizeof table);
    for (size_t i = 0; i < 256 && 3 * i + 2 < image.palette.size(); i++) {
        table[4 * i] = image.palette[3 * i + 2];
        table[4 * i + 1] = image.palette[3 * i + 1];
        table[4 * i + 2] = image.palette[3 * i];
    }
    if (kernBitmapCreate(bitmap, KERN_BITMAP_RECORD_SIZE, 1, image.width, image.height, 8, 0,
                         table, rowOrder, 0, 0) != 1)
        return ResultNoMemory;
    for (int32_t y = 0; y < image.height; y++) {
        int32_t row = rowOrder == 4 ? image.height - 1 - y : y;
        int32_t n = kernBitmapPutRow(
            bitmap, image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width),
            row, image.width);
        if (n != image.width) {
            kernBitmapFree(bitmap);
            return n;
        }
    }
    return ResultOk;
}

bool imageValid(const HostImage &image)
{
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() ==
               static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
}

} // namespace

int32_t hostSavePage(FilterLibrary *library, const std::string &path, const HostImage &image,
                     const HostSaveOptions &options)
{
    if (!library || !library->save)
        return ResultBadFormat;
    if (!imageValid(image) || (options.stamp && !imageValid(*options.stamp)))
        return ResultBadFormat;

    BitmapHandle source;
    int32_t result = makeBitmap(&source, image, options.lastRowFirst ? 4 : 1);
    if (result != ResultOk)
        return result;
    BitmapHandle stamp;
    if (options.stamp) {
        // The stamp picture is stored top row first whatever the page's row
        // order: its rows go to the file from row 0 up.
        result = makeBitmap(&stamp, *options.stamp, 1);
        if (result != ResultOk) {
            kernBitmapFree(&source);
            return result;
        }
    }

    SaveOptions saveOptions{};
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = 8;
    request.format = FLT_FORMAT_FLC;
    switch (options.mode) {
    case HostSaveMode::New:
        break;
    case HostSaveMode::Append:
        request.flags = FLT_SAVE_FLAG_APPEND;
        break;
    case HostSaveMode::Insert:
        saveOptions.flags = FLT_SAVE_OPTION_INSERT;
        saveOptions.pageNumber = options.page;
        break;
    case HostSaveMode::Replace:
        saveOptions.flags = FLT_SAVE_OPTION_REPLACE;
        saveOptions.pageNumber = options.page;
        break;
    }
    if (options.morePages)
        saveOptions.flags |= FLT_SAVE_OPTION_MORE_PAGES;
    request.convertBegin = convertBegin;
    request.convertEnd = convertEnd;
    request.convertGetRow = convertGetRow;
    request.stampBitmap = options.stamp ? &stamp : nullptr;
    request.saveOptions = &saveOptions;

    SaveSession session;
    size_t slot = 0;
    while (slot < gActiveSaves.size() && gActiveSaves[slot])
        slot++;
    if (slot == gActiveSaves.size())
        gActiveSaves.push_back(nullptr);
    gActiveSaves[slot] = &session;
    request.convertParamA = static_cast<int32_t>(slot);

    // A write-back that the kernel could not finish (at the filter's close,
    // whose result the filter does not read) leaves a file that lacks bytes
    // the filter wrote: the save did not succeed.
    const int32_t lostBefore = kernFileLostWrites();
    result = library->save(&request);
    if (result == ResultOk && kernFileLostWrites() != lostBefore)
        result = ResultWriteFailed;

    gActiveSaves[slot] = nullptr;
    // A filter that left a conversion open does not leak it into the host.
    releaseConversion(session.open);
    if (options.stamp)
        kernBitmapFree(&stamp);
    kernBitmapFree(&source);
    return result;
}
