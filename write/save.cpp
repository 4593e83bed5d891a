// fltSave: checks the request, has the host convert the image, decides
// between a new file and an edit of an existing FLC file, and hands over
// to the save mode. Everything the call obtains is released on every path.
#include "write/save.h"

#include <limits.h>
#include <string.h>

#include "boundary/callbacks.h"
#include "format/frames.h"
#include "write/append.h"
#include "write/edit_util.h"
#include "write/insert.h"
#include "write/new_animation.h"
#include "write/replace.h"
#include "write/page_frame.h"
#include "write/save_context.h"

namespace {

enum SaveMode : int32_t {
    SaveModeNew = 0,
    SaveModeReplace = 1,
    SaveModeInsert = 2,
    SaveModeAppend = 3
};

// Widths and heights the header's 16-bit fields hold.
constexpr int32_t kMaxSide = 65535;

// What one call holds, so that every way out releases the same things:
// the context the save mode works with, and what the call alone needs to
// know to release it.
struct SaveCall {
    SaveContext save;
    BitmapHandle *working = nullptr;
    bool workingAllocated = false;
    bool workingAccessed = false;
    bool pageCreated = false;
    bool converting = false;
    unsigned char *rowBuffer = nullptr;
    int32_t flagsCopy = 0;

    explicit SaveCall(SaveRequest *r)
    {
        memset(&save, 0, sizeof save);
        save.request = r;
        save.file = -1;
    }

    // The host's conversion; its flags copy goes back into the request
    // whatever the result.
    int32_t beginConversion()
    {
        SaveRequest *request = save.request;
        flagsCopy = request->flags;
        converting = true;
        const int32_t result =
            request->convertBegin(request->bitmap, &save.convertedBitmap, 8, &flagsCopy,
                                  &rowBuffer, 1, request->convertParamA, request->convertParamB,
                                  &save.conversionContext);
        request->flags = flagsCopy;
        return result;
    }

    int32_t finish(int32_t result)
    {
        SaveRequest *request = save.request;
        if (converting)
            (void)request->convertEnd(request->bitmap, &save.convertedBitmap, &flagsCopy,
                                      &rowBuffer, &save.conversionContext);
        if (working) {
            if (workingAccessed)
                kernBitmapRelease(working);
            if (workingAllocated)
                kernBitmapFree(working);
            kernMemFree(working);
        }
        if (save.page) {
            if (pageCreated)
                kernBitmapFree(save.page);
            kernMemFree(save.page);
        }
        if (save.file != -1)
            kernFileClose(save.file);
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
    SaveRequest *request = call.save.request;
    BitmapHandle *page = call.save.page;
    BitmapHandle *converted = call.save.convertedBitmap;
    (void)kernBitmapInit(page, KERN_BITMAP_RECORD_SIZE, 1, 1, 8);
    int32_t result = kernBitmapCreate(page, KERN_BITMAP_RECORD_SIZE, 1, converted->width,
                                      converted->height, converted->bitsPerPixel,
                                      converted->auxAttribute,
                                      call.save.conversionContext->colorTable,
                                      request->bitmap->rowOrder, 0, 0);
    if (kernelOk(result) != ResultOk)
        return result;
    call.pageCreated = true;
    for (int32_t row = 0; row < page->height; row++) {
        result = callbackOk(request->convertGetRow(request->bitmap, converted, call.rowBuffer, row,
                                                   1, request->flags, request->convertParamA,
                                                   request->convertParamB,
                                                   call.save.conversionContext));
        if (result != ResultOk)
            return result;
        // A row that does not arrive would leave a page with a hole in it.
        result = kernBitmapPutRow(page, call.rowBuffer, row, page->bytesPerLine);
        if (result != page->bytesPerLine)
            return result;
    }
    // A page of the animation's size is taken as it is.
    if (!resize || (page->width == call.save.header.width() &&
                    page->height == call.save.header.height()))
        return ResultOk;
    result = kernBitmapResize(page, call.save.header.width(), call.save.header.height(), 2);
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

// An existing file of at least a header, which the context holds as read:
// mode and page bitmap. Nothing is written here; for mode 0 the header
// becomes the new animation's.
int32_t prepareExisting(SaveCall &call, int32_t *mode)
{
    SaveRequest *request = call.save.request;
    FlicHeader *header = &call.save.header;
    // An FLI file, or no FLIC file at all, is never written to.
    if (header->magic() != FLIC_MAGIC_FLC)
        return ResultBadFormat;
    call.save.page = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    if (!call.save.page)
        return ResultNoMemory;
    int32_t result = call.beginConversion();
    if (result < 1)
        return result;

    *mode = chooseMode(request);
    // A header whose size no page frame of it could be written at (a lying
    // one, say 65535 x 65535) is refused before bitmaps of that size are made.
    const uint64_t w = header->width(), h = header->height();
    if (*mode != SaveModeNew &&
        FLIC_HEADER_SIZE + w * h + KEY_FRAME_OVERHEAD + ringFrameBound(uint32_t(w), uint32_t(h)) >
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
        newHeader(header, request->bitmap);
    return ResultOk;
}

int32_t prepareNew(SaveCall &call)
{
    SaveRequest *request = call.save.request;
    // A side the header cannot hold would give a header of its low 16 bits
    // over lines of the full width.
    if (!fitsHeader(request->bitmap))
        return ResultBadFormat;
    int32_t result = call.beginConversion();
    if (result < 1)
        return result;
    const int32_t file =
        kernFileOpen(request->fileName, KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    call.save.file = file;
    if (file == -1)
        return ResultOpenFailed;
    // A file that now holds a whole header is one whose first open or
    // header read failed: written as new it would lose every page it has.
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    if (length < 0)
        return ResultSeekFailed;
    if (length >= FLIC_HEADER_SIZE)
        return ResultOpenFailed;
    result = writeFreshHeader(file, request);
    if (result != ResultOk)
        return result;
    newHeader(&call.save.header, request->bitmap);
    return ResultOk;
}


// The save mode's work on the prepared context.
int32_t runMode(SaveContext *save, int32_t mode, bool existing)
{
    if (mode == SaveModeAppend)
        return saveAppendPage(save);
    if (mode == SaveModeReplace)
        return saveReplacePage(save);
    if (mode == SaveModeInsert)
        return saveInsertPage(save);
    return existing ? saveNewAnimationOver(save) : saveNewAnimation(save);
}

} // namespace

int32_t savePage(SaveRequest *request)
{
    if (request->bitsPerPixel != 8)
        return ResultBadBitsPerPixel;
    if (request->format != FLT_FORMAT_FLC)
        return ResultBadFormat;

    SaveCall call(request);
    SaveContext *save = &call.save;
    call.working = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    if (!call.working)
        return ResultNoMemory;
    save->state.workingBitmap = call.working;

    // An existing file is one that opens and holds a whole header; anything
    // shorter is written as new. The header read here is the one the save
    // works with: nothing else writes the file meanwhile.
    bool existing = false;
    save->file = kernFileOpen(request->fileName, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    if (save->file != -1) {
        existing = readHeaderBlock(save->file, &save->header, ResultSeekFailed) == ResultOk;
        if (!existing) {
            kernFileClose(save->file);
            save->file = -1;
        }
    }

    int32_t mode = SaveModeNew;
    int32_t result = existing ? prepareExisting(call, &mode) : prepareNew(call);
    if (result != ResultOk)
        return call.finish(result);

    result = kernBitmapInit(call.working, KERN_BITMAP_RECORD_SIZE, save->header.width(),
                            save->header.height(), 8);
    if (kernelOk(result) != ResultOk)
        return call.finish(result);
    result = kernBitmapAllocate(call.working, 1);
    if (kernelOk(result) != ResultOk)
        return call.finish(result);
    call.workingAllocated = true;
    kernBitmapAccess(call.working);
    call.workingAccessed = true;

    const int32_t lengthBefore = existing ? edit::fileLength(save->file) : -1;
    const uint32_t sizeBefore = save->header.size();
    // Every mode starts directly behind the header.
    if (kernFileSeek(save->file, FLIC_HEADER_SIZE, KERN_SEEK_SET) != FLIC_HEADER_SIZE)
        return call.finish(ResultSeekFailed);
    result = runMode(save, mode, existing);
    if (result != ResultOk && existing)
        edit::dropMissingPad(save->file, lengthBefore, sizeBefore);
    return call.finish(result);
}
