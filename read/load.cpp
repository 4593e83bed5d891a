// Page loading: replay the frames up to the page onto the context's decode
// state, then hand its palette and rows to the host.
#include "read/read.h"

#include <string.h>

#include "boundary/callbacks.h"
#include "decode/decode.h"

namespace {

// Row flags of a delivered row: 0x23, plus 4 on the first row and 8 on the
// last.
int32_t rowFlags(int32_t row, int32_t height)
{
    int32_t flags = 0x23;
    if (row == 0)
        flags |= 4;
    if (row == height - 1)
        flags |= 8;
    return flags;
}

// Everything after the file is open; the caller closes it.
int32_t loadOpenFile(LoadRequest *request, HostFileContext *context, int32_t file)
{
    FlicHeader header;
    int32_t result = readHeader(file, &header);
    if (result != ResultOk)
        return result;

    // A page outside 1..frames is the last page; the request keeps its value.
    const int32_t frames = header.frames();
    const int32_t asked = request->loadOptions ? request->loadOptions->pageNumber : 0;
    const int32_t page = asked >= 1 && asked <= frames ? asked : frames;

    int32_t delay;
    if (!pageDelay(&header, &delay))
        return ResultBadFormat;
    request->bitmap->delay = delay;

    result = validateHeader(&header, nullptr);
    if (result != ResultOk)
        return result;
    result = createDecodeState(&header, context);
    if (result != ResultOk)
        return result;
    FlicDecodeState *state = context->filterData;

    // Continue from the frames already replayed when the page lies further
    // on; otherwise replay from frame 0 onto a black picture and palette,
    // as a new state shows them, so that what earlier loads left (a later
    // page, a replay that failed part-way) never shows through.
    const int32_t decoded = framesReplayed(state);
    if (decoded > 0 && decoded < page)
        result = decodeFrames(&header, file, state, static_cast<uint16_t>(page - decoded), decoded);
    else
        result = decodeFramesFromStart(&header, file, state, static_cast<uint16_t>(page));
    if (result != ResultOk)
        return result;

    BitmapHandle *destination = request->bitmap;
    kernBitmapCopyColors(destination, state->workingBitmap);
    destination->rowOrder = 1;
    destination->auxAttribute = 1;

    const int32_t width = header.width();
    const int32_t height = header.height();
    unsigned char *row = static_cast<unsigned char *>(kernMemAlloc(width > 0 ? width : 1));
    if (!row)
        return ResultNoMemory;
    memset(row, 0, static_cast<size_t>(width > 0 ? width : 1));
    for (int32_t i = 0; i < height; i++) {
        const int32_t got = kernBitmapGetRow(state->workingBitmap, row, i, width);
        if (got != width) {
            result = got;
            break;
        }
        const int32_t answer = callbackOk(request->rowCallback(
            request->userData, destination, row, rowFlags(i, height), i, 1, request->flags));
        if (answer != ResultOk) {
            result = answer;
            break;
        }
    }
    kernMemFree(row);
    return result;
}

void freeOwnState(FlicDecodeState *state)
{
    freePicture(state->workingBitmap);
    kernStateFree(state);
}

} // namespace

// ResultOk; ResultNoFileName, ResultFileNotFound, ResultReadFailed,
// ResultBadFormat, ResultNoMemory or a kernel result from the header, the
// state or the replay; a short row count or the row callback's own answer.
int32_t loadPage(LoadRequest *request)
{
    if (!request->fileName)
        return ResultNoFileName;
    const int32_t file = kernFileOpen(request->fileName, KERN_OPEN_READ, KERN_PERM_READ);
    if (file == -1)
        return ResultFileNotFound;
    // Without a context of the host's, the page is replayed onto a state
    // of this call's own.
    HostFileContext own = {nullptr, nullptr};
    HostFileContext *context = request->context ? request->context : &own;
    const int32_t result = loadOpenFile(request, context, file);
    if (own.filterData)
        freeOwnState(own.filterData);
    kernFileClose(file);
    return result;
}
