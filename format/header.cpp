#include "format/header.h"

#include <string.h>

namespace {

// "Raw, RLE, Delta." as the host's wide characters.
const char kCompressionText[] = "Raw, RLE, Delta.";

} // namespace

int32_t readHeaderBlock(int32_t file, FlicHeader *header, int32_t seekRefused)
{
    if (kernFileSeek(file, 0, KERN_SEEK_SET) != 0)
        return seekRefused;
    if (kernFileRead(file, header->bytes, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE)
        return ResultReadFailed;
    return ResultOk;
}

int32_t readHeader(int32_t file, FlicHeader *header)
{
    return readHeaderBlock(file, header, ResultReadFailed);
}

int32_t validateHeader(const FlicHeader *header, InfoRequest *request)
{
    const uint16_t magic = header->magic();
    if (magic != FLIC_MAGIC_FLC && magic != FLIC_MAGIC_FLI)
        return ResultBadFormat;
    if (header->frames() > FLIC_MAX_FRAMES)
        return ResultBadFormat;
    // FLC width and height are free within their 16 bits; FLI depth is not
    // checked, since FLI writers leave all sorts of values there.
    if (magic == FLIC_MAGIC_FLC && header->depth() != 8)
        return ResultBadFormat;
    if (magic == FLIC_MAGIC_FLI &&
        (header->width() > FLI_MAX_WIDTH || header->height() > FLI_MAX_HEIGHT))
        return ResultBadFormat;
    if (request)
        fillFileInfo(header, request);
    return ResultOk;
}

void fillFileInfo(const FlicHeader *header, InfoRequest *request)
{
    FileInfo *info = request->fileInfo;
    info->format = header->magic() == FLIC_MAGIC_FLC ? FLT_FORMAT_FLC : FLT_FORMAT_FLI;
    info->width = header->width();
    info->height = header->height();
    info->bitsPerPixel = header->depth();
    info->attributeA = 1;
    info->attributeB = 1;
    info->pageCount = header->frames();
    // Rows padded to a multiple of 4 bytes, in unsigned 32-bit arithmetic.
    const uint32_t rowWords =
        (static_cast<uint32_t>(info->bitsPerPixel) * static_cast<uint32_t>(info->width) + 31u) /
        32u;
    info->imageSize =
        static_cast<int32_t>(4u * rowWords * static_cast<uint32_t>(info->height));

    // A page outside 1..frames stands for the last page, here and in the load.
    LoadOptions *options = request->loadOptions;
    const int32_t page = options->pageNumber;
    if (page >= 1 && page <= header->frames()) {
        info->pageNumber = page;
    } else {
        options->pageNumber = header->frames();
        info->pageNumber = header->frames();
    }
    info->secondWidth = info->width;
    info->secondHeight = info->height;
    info->attributeC = 0;
    info->flags |= 0x20;
    info->xResolution = 150;
    info->yResolution = 150;
    for (size_t i = 0; i < sizeof kCompressionText; i++)
        info->compression[i] = static_cast<uint16_t>(kCompressionText[i]);
}

int32_t createDecodeState(const FlicHeader *header, HostFileContext *context)
{
    if (!context || context->filterData)
        return ResultOk;

    FlicDecodeState *state =
        static_cast<FlicDecodeState *>(kernStateAlloc(static_cast<int32_t>(sizeof(FlicDecodeState))));
    if (!state)
        return ResultNoMemory;
    memset(state, 0, sizeof(FlicDecodeState));
    context->filterData = state;

    int32_t result = ResultOk;
    state->workingBitmap = newPicture(header->width(), header->height(), &result);
    if (state->workingBitmap)
        return ResultOk;
    kernStateFree(state);
    context->filterData = nullptr;
    return result;
}

bool pageDelay(const FlicHeader *header, int32_t *delay)
{
    const uint32_t speed = header->speed();
    if (header->magic() == FLIC_MAGIC_FLC) {
        *delay = static_cast<int32_t>(speed);
        return true;
    }
    if (header->magic() == FLIC_MAGIC_FLI) {
        // FLI speed counts 1/70 s.
        *delay = static_cast<int32_t>(static_cast<uint64_t>(speed) * 1000u / 70u);
        return true;
    }
    return false;
}
