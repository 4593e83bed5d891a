// fltSave: checks the request, has the host convert the image, decides
// between a new file and an edit of an existing FLC file, and hands over
// to the save mode. Everything the call obtains is released on every path.
#include "write/write.h"

#include <limits.h>
#include <string.h>

#include "flic/frames.h"
#include "write/page_edit.h"
#include "write/page_frame.h"

namespace {

enum SaveMode : int32_t {
    SaveModeNew = 0,
    SaveModeReplace = 1,
    SaveModeInsert = 2,
    SaveModeAppend = 3
};

// Widths and heights the header's 16-bit fields hold.
constexpr int32_t kMaxSide = 65535;

// What one call holds, so that every way out releases the same things.
struct SaveCall {
    SaveRequest *request;
    FlicHeader header;
    FlicDecodeState state;
    BitmapHandle *working = nullptr;
    bool workingAllocated = false;
    bool workingAccessed = false;
    BitmapHandle *page = nullptr;
    bool pageCreated = false;
    int32_t file = -1;
    bool converting = false;
    BitmapHandle *convertedBitmap = nullptr;
    unsigned char *rowBuffer = nullptr;
    ConversionContext *conversionContext = nullptr;
    int32_t flagsCopy = 0;

    explicit SaveCall(SaveRequest *r) : request(r)
    {
        memset(header.bytes, 0, sizeof header.bytes);
        memset(&state, 0, sizeof state);
    }

    // The host's conversion; its flags copy goes back into the request
    // whatever the result.
    int32_t beginConversion()
    {
        flagsCopy = request->flags;
        converting = true;
        const int32_t result =
            request->convertBegin(request->bitmap, &convertedBitmap, 8, &flagsCopy, &rowBuffer, 1,
                                  request->convertParamA, request->convertParamB,
                                  &conversionContext);
        request->flags = flagsCopy;
        return result;
    }

    int32_t finish(int32_t result)
    {
        if (converting)
            (void)request->convertEnd(request->bitmap, &convertedBitmap, &flagsCopy, &rowBuffer,
                                      &conversionContext);
        if (working) {
            if (workingAccessed)
                kernBitmapRelease(working);
            if (workingAllocated)
                kernBitmapFree(working);
            kernMemFree(working);
        }
        if (page) {
            if (pageCreated)
                kernBitmapFree(page);
            kernMemFree(page);
        }
        if (file != -1)
            kernFileClose(file);
        return result;
    }
};

bool fitsHeader(const BitmapHandle *source)
{
    return source->width <= kMaxSide && source->height <= kMaxSide;
}

// The header a new animation starts from: the source's size, 8 bits.
void newHeader(FlicHeader *header, const BitmapHandle *source)
{
    memset(header->bytes, 0, sizeof header->bytes);
    putU16(header->bytes + FLIC_OFF_WIDTH, static_cast<uint16_t>(source->width));
    putU16(header->bytes + FLIC_OFF_HEIGHT, static_cast<uint16_t>(source->height));
    putU16(header->bytes + FLIC_OFF_DEPTH, 8);
}

// The page bitmap: the converted image at the animation's size (resize),
// or at its own when the file is to become new and the page is not used.
// Nothing of the file is written before it exists, so a conversion that
// fails here leaves the file as it was; a row the host cannot give ends
// the save.
int32_t makePageBitmap(SaveCall &call, bool resize)
{
    SaveRequest *request = call.request;
    BitmapHandle *page = call.page;
    BitmapHandle *converted = call.convertedBitmap;
    (void)kernBitmapInit(page, KERN_BITMAP_RECORD_SIZE, 1, 1, 8);
    int32_t result = kernBitmapCreate(page, KERN_BITMAP_RECORD_SIZE, 1, converted->width,
                                      converted->height, converted->bitsPerPixel,
                                      converted->auxAttribute,
                                      call.conversionContext->colorTable,
                                      request->bitmap->rowOrder, 0, 0);
    if (kernelOk(result) != ResultOk)
        return result;
    call.pageCreated = true;
    for (int32_t row = 0; row < page->height; row++) {
        result = request->convertGetRow(request->bitmap, converted, call.rowBuffer, row, 1,
                                        request->flags, request->convertParamA,
                                        request->convertParamB, call.conversionContext);
        if (result != 1)
            return result;
        // A row that does not arrive would leave a page with a hole in it.
        result = kernBitmapPutRow(page, call.rowBuffer, row, page->bytesPerLine);
        if (result != page->bytesPerLine)
            return result;
    }
    if (!resize)
        return ResultOk;
    result = kernBitmapResize(page, call.header.width(), call.header.height(), 2);
    if (kernelOk(result) != ResultOk)
        return result;
    return ResultOk;
}

int32_t chooseMode(const SaveRequest *request)
{
    if (request->flags & FLT_SAVE_FLAG_APPEND)
        return SaveModeAppend;
    const SaveOptions *options = request->saveOptions;
    if (!options)
        return SaveModeNew;
    const int32_t option = options->flags & FLT_SAVE_OPTION_MASK;
    if (option == FLT_SAVE_OPTION_REPLACE)
        return SaveModeReplace;
    if (option == FLT_SAVE_OPTION_INSERT)
        return SaveModeInsert;
    if (options->pageNumber > 1)
        return SaveModeAppend;
    return SaveModeNew;
}

// An existing file of at least a header: mode and page bitmap. Nothing is
// written here; for mode 0 the header becomes the new animation's.
int32_t prepareExisting(SaveCall &call, int32_t *mode)
{
    SaveRequest *request = call.request;
    const int32_t read = readHeaderBlock(call.file, &call.header, ResultSeekFailed);
    if (read != ResultOk)
        return read;
    // An FLI file, or no FLIC file at all, is never written to.
    if (call.header.magic() != FLIC_MAGIC_FLC)
        return ResultBadFormat;
    call.page = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    if (!call.page)
        return ResultNoMemory;
    int32_t result = call.beginConversion();
    if (result < 1)
        return result;

    *mode = chooseMode(request);
    // A header whose size no page frame of it could be written at (a lying
    // one, say 65535 x 65535) is refused before bitmaps of that size are made.
    const uint64_t w = call.header.width(), h = call.header.height();
    if (*mode != SaveModeNew &&
        FLIC_HEADER_SIZE + w * h + edit::kKeyFrameOverhead + ringFrameBound(uint32_t(w), uint32_t(h)) >
            uint64_t(INT32_MAX))
        return ResultBadFormat;
    // The file becomes a new animation of the source's size.
    if (*mode == SaveModeNew && !fitsHeader(request->bitmap))
        return ResultBadFormat;

    result = makePageBitmap(call, *mode != SaveModeNew);
    if (result != ResultOk)
        return result;
    // The file is written over only by the mode operation, once everything
    // the new page needs is obtained.
    if (*mode == SaveModeNew)
        newHeader(&call.header, request->bitmap);
    return ResultOk;
}

int32_t prepareNew(SaveCall &call)
{
    SaveRequest *request = call.request;
    // A side the header cannot hold would give a header of its low 16 bits
    // over lines of the full width.
    if (!fitsHeader(request->bitmap))
        return ResultBadFormat;
    int32_t result = call.beginConversion();
    if (result < 1)
        return result;
    call.file = kernFileOpen(request->fileName, KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    if (call.file == -1)
        return ResultOpenFailed;
    // A file that now holds a whole header is one whose first open or
    // header read failed: written as new it would lose every page it has.
    const int32_t length = kernFileSeek(call.file, 0, KERN_SEEK_END);
    if (length < 0)
        return ResultSeekFailed;
    if (length >= FLIC_HEADER_SIZE)
        return ResultOpenFailed;
    result = writeFreshHeader(call.file, request);
    if (result != ResultOk)
        return result;
    newHeader(&call.header, request->bitmap);
    return ResultOk;
}

} // namespace

int32_t writeFreshHeader(int32_t file, SaveRequest *request)
{
    unsigned char bytes[FLIC_HEADER_SIZE];
    memset(bytes, 0, sizeof bytes);
    putU32(bytes + FLIC_OFF_SIZE, FLIC_HEADER_SIZE);
    putU16(bytes + FLIC_OFF_MAGIC, FLIC_MAGIC_FLC);
    putU16(bytes + FLIC_OFF_WIDTH, static_cast<uint16_t>(request->bitmap->width));
    putU16(bytes + FLIC_OFF_HEIGHT, static_cast<uint16_t>(request->bitmap->height));
    putU16(bytes + FLIC_OFF_DEPTH, 8);
    putU16(bytes + FLIC_OFF_FLAGS, 3);
    putU32(bytes + FLIC_OFF_FIRST_FRAME, FLIC_HEADER_SIZE);
    if (kernFileSeek(file, 0, KERN_SEEK_SET) != 0)
        return ResultSeekFailed;
    if (kernFileWrite(file, bytes, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE)
        return ResultWriteFailed;
    return ResultOk;
}

int32_t savePage(SaveRequest *request)
{
    if (request->bitsPerPixel != 8)
        return ResultBadBitsPerPixel;
    if (request->format != FLT_FORMAT_FLC)
        return ResultBadFormat;

    SaveCall call(request);
    call.working = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    if (!call.working)
        return ResultNoMemory;
    call.state.workingBitmap = call.working;

    // An existing file is one that opens and holds a whole header; anything
    // shorter is written as new.
    bool existing = false;
    call.file = kernFileOpen(request->fileName, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    if (call.file != -1) {
        existing = readHeaderBlock(call.file, &call.header, ResultSeekFailed) == ResultOk;
        if (!existing) {
            kernFileClose(call.file);
            call.file = -1;
        }
    }

    int32_t mode = SaveModeNew;
    int32_t result = existing ? prepareExisting(call, &mode) : prepareNew(call);
    if (result != ResultOk)
        return call.finish(result);

    result = kernBitmapInit(call.working, KERN_BITMAP_RECORD_SIZE, call.header.width(),
                            call.header.height(), 8);
    if (kernelOk(result) != ResultOk)
        return call.finish(result);
    result = kernBitmapAllocate(call.working, 1);
    if (kernelOk(result) != ResultOk)
        return call.finish(result);
    call.workingAllocated = true;
    kernBitmapAccess(call.working);
    call.workingAccessed = true;

    // Every mode starts directly behind the header.
    if (kernFileSeek(call.file, FLIC_HEADER_SIZE, KERN_SEEK_SET) != FLIC_HEADER_SIZE)
        return call.finish(ResultSeekFailed);
    if (mode == SaveModeAppend)
        result = saveAppendPage(call.page, request, &call.header, call.conversionContext,
                                call.convertedBitmap, &call.state, call.file);
    else if (mode == SaveModeReplace)
        result = saveReplacePage(call.page, request, &call.header, call.conversionContext,
                                 call.convertedBitmap, &call.state, call.file);
    else if (mode == SaveModeInsert)
        result = saveInsertPage(call.page, request, &call.header, call.conversionContext,
                                call.convertedBitmap, &call.state, call.file);
    else if (existing)
        result = saveNewAnimationOver(request, call.conversionContext, &call.state,
                                      call.convertedBitmap, call.file);
    else
        result = saveNewAnimation(request, call.conversionContext, &call.state,
                                  call.convertedBitmap, call.file);
    return call.finish(result);
}
