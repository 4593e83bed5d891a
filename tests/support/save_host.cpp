/*
 * Plays the host's side of fltSave. request() fills a SaveRequest with pointers into the SaveHost
 * object and makes that object current through gHost, and save() then passes the request to
 * fltSave. The callbacks receive no pointer to the host, so they reach its picture, settings and
 * counters through gHost; they answer for whichever host called request() last. Begin hands out
 * the converted bitmap, row buffer and context, get-row fills the buffer from the picture, and end
 * compares the addresses it gets with those begin recorded.
 */
#include "save_host.h"

#include <cstring>

#include "boundary/ombrel.h"

namespace fx {

namespace {

// The callbacks use this without a null check, so the host must outlive any fltSave call made with
// its request.
SaveHost *gHost = nullptr;

int32_t FLT_CALL hostConvertBegin(BitmapHandle *bitmap, BitmapHandle **convertedOut,
                                  int32_t bitsPerPixel, int32_t *flagsInOut,
                                  unsigned char **rowBufferOut, int32_t one, int32_t paramA,
                                  int32_t paramB, ConversionContext **contextOut)
{
    (void)bitsPerPixel;
    (void)one;
    (void)paramA;
    (void)paramB;
    SaveHost *h = gHost;
    h->beginCalls++;
    // Each refusal has its own code, -1000 here, -1001 and -1002 in hostConvertGetRow, so the
    // value tells which check fired.
    if (bitmap != &h->source)
        return -1000;
    h->beginConverted = convertedOut;
    h->beginFlags = flagsInOut;
    h->beginRowBuffer = rowBufferOut;
    h->beginContext = contextOut;
    // Written before beginResult is looked at, so a begin that fails can leave changed flags as
    // well.
    if (h->setFlags)
        *flagsInOut = h->flagsAfterBegin;
    // A result below 1 leaves the three output pointers untouched.
    if (h->beginResult < 1)
        return h->beginResult;
    *convertedOut = &h->converted;
    *rowBufferOut = h->rowBuffer.data();
    *contextOut = &h->context;
    return h->beginResult;
}

int32_t FLT_CALL hostConvertGetRow(BitmapHandle *bitmap, BitmapHandle *converted,
                                   unsigned char *rowBuffer, int32_t rowIndex, int32_t one,
                                   int32_t flags, int32_t paramA, int32_t paramB,
                                   ConversionContext *context)
{
    (void)paramA;
    (void)paramB;
    SaveHost *h = gHost;
    h->getRowCalls++;
    h->rowsRequested.push_back(rowIndex);
    h->flagsSeen.push_back(flags);
    // The call is already counted and its row recorded, so 1 fails the very first call and the
    // failing row still shows in rowsRequested.
    if (h->failGetRowAt != 0 && h->getRowCalls == h->failGetRowAt)
        return h->getRowFailure;
    if (bitmap != &h->source || converted != &h->converted || context != &h->context || one != 1)
        return -1001;
    const Picture &p = h->picture;
    if (rowIndex < 0 || rowIndex >= p.height)
        return -1002;
    const int line = h->lastRowFirst ? p.height - 1 - rowIndex : rowIndex;
    // The padding behind the pixels is junk, as a host's row buffer may be.
    std::memset(rowBuffer, 0xEE, size_t(h->converted.bytesPerLine));
    // The narrower width limits the copy: a picture 13 wide in a converted bitmap 10 wide gives 10
    // bytes, and in one 20 wide it leaves the bytes from 13 on at 0xEE.
    const int w = p.width < h->converted.width ? p.width : h->converted.width;
    if (w > 0)
        std::memcpy(rowBuffer, p.pixels.data() + size_t(line) * p.width, size_t(w));
    return 1;
}

int32_t FLT_CALL hostConvertEnd(BitmapHandle *bitmap, BitmapHandle **convertedOut,
                                int32_t *flagsInOut, unsigned char **rowBufferOut,
                                ConversionContext **contextOut)
{
    SaveHost *h = gHost;
    h->endCalls++;
    // A mismatch only clears the flag, and later matching calls do not set it again, so one bad
    // call in a series of saves stays visible.
    if (bitmap != &h->source || convertedOut != h->beginConverted ||
        flagsInOut != h->beginFlags || rowBufferOut != h->beginRowBuffer ||
        contextOut != h->beginContext)
        h->endAddressesMatched = false;
    return 1;
}

} // namespace

void colorTableFrom(const Palette &pal, unsigned char *table)
{
    // The table must hold 1024 bytes. Entry 2 takes bytes 6, 7 and 8 of the palette and fills
    // bytes 8 to 11 of the table.
    for (int i = 0; i < 256; i++) {
        table[4 * i] = pal[3 * i + 2];
        table[4 * i + 1] = pal[3 * i + 1];
        table[4 * i + 2] = pal[3 * i];
        table[4 * i + 3] = 0xFF;
    }
}

SaveHost::SaveHost(const Picture &p, const Palette &pal, bool lastFirst)
    : picture(p), palette(pal), lastRowFirst(lastFirst)
{
}

SaveHost::~SaveHost()
{
    if (haveStamp)
        kernBitmapFree(&stampBitmap);
    // Another host may have become current since; its pointer must stay.
    if (gHost == this)
        gHost = nullptr;
}

void SaveHost::setStamp(const Picture &stamp, const Palette &pal, bool lastFirst)
{
    // The init below overwrites the record, so storage from an earlier stamp has to go first.
    if (haveStamp)
        kernBitmapFree(&stampBitmap);
    unsigned char table[1024];
    colorTableFrom(pal, table);
    kernBitmapInit(&stampBitmap, KERN_BITMAP_RECORD_SIZE, 1, 1, 8);
    kernBitmapCreate(&stampBitmap, KERN_BITMAP_RECORD_SIZE, 1, stamp.width, stamp.height, 8, 0,
                     table, lastFirst ? 4 : 1, 0, 0);
    for (int r = 0; r < stamp.height; r++) {
        const int line = lastFirst ? stamp.height - 1 - r : r;
        kernBitmapPutRow(&stampBitmap, stamp.pixels.data() + size_t(line) * stamp.width, r,
                         stamp.width);
    }
    haveStamp = true;
}

SaveRequest &SaveHost::request(const std::string &name, int32_t flags, int32_t optionFlags,
                               int32_t page)
{
    // The counters and recorded rows are not reset here, so they add up over several saves from
    // one host.
    gHost = this;
    fileName = name;
    // The source bitmap describes the image; its pixels are the host's.
    kernBitmapInit(&source, KERN_BITMAP_RECORD_SIZE, picture.width, picture.height, 8);
    source.rowOrder = lastRowFirst ? 4 : 1;
    const int cw = convertedWidth ? convertedWidth : picture.width;
    kernBitmapInit(&converted, KERN_BITMAP_RECORD_SIZE, cw, picture.height, 8);
    converted.auxAttribute = 0;
    // At least one byte is allocated, so that data() points at a real element.
    rowBuffer.assign(size_t(converted.bytesPerLine > 0 ? converted.bytesPerLine : 1), 0);
    colorTableFrom(palette, context.colorTable);

    saveOptions = SaveOptions{};
    saveOptions.flags = optionFlags;
    saveOptions.pageNumber = page;
    saveRequest = SaveRequest{};
    saveRequest.fileName = fileName.c_str();
    saveRequest.bitmap = &source;
    saveRequest.bitsPerPixel = 8;
    saveRequest.format = FLT_FORMAT_FLC;
    saveRequest.flags = flags;
    saveRequest.convertParamA = 0x1234;
    saveRequest.convertParamB = 0x5678;
    saveRequest.convertBegin = hostConvertBegin;
    saveRequest.convertEnd = hostConvertEnd;
    saveRequest.convertGetRow = hostConvertGetRow;
    // Chosen now, so setStamp has to be called before request() for the stamp to take part.
    saveRequest.stampBitmap = haveStamp ? &stampBitmap : nullptr;
    saveRequest.saveOptions = &saveOptions;
    return saveRequest;
}

int32_t SaveHost::save(const std::string &name, int32_t flags, int32_t optionFlags, int32_t page)
{
    SaveRequest &r = request(name, flags, optionFlags, page);
    return fltSave(&r);
}

} // namespace fx
