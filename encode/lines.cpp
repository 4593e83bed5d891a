#include "encode/lines.h"

#include "boundary/callbacks.h"

LineSource workingLines(FlicDecodeState *state, int32_t width, int32_t height)
{
    LineSource s = {PictureLines::Working, state->workingBitmap, nullptr, nullptr, nullptr,
                    width, height};
    return s;
}

LineSource heldLines(BitmapHandle *held, int32_t width, int32_t height)
{
    LineSource s = {PictureLines::Held, held, nullptr, nullptr, nullptr, width, height};
    return s;
}

LineSource pageLines(BitmapHandle *page, SaveRequest *request,
                     ConversionContext *conversionContext, BitmapHandle *convertedBitmap)
{
    LineSource s = {page ? PictureLines::Page : PictureLines::Converted, page, request,
                    conversionContext, convertedBitmap, 0, 0};
    s.width = page ? page->width : convertedBitmap->width;
    s.height = page ? page->height : request->bitmap->height;
    return s;
}

int32_t lineFetchSize(const LineSource &s)
{
    int32_t size = s.width;
    if (s.lines == PictureLines::Page && s.bitmap->bytesPerLine > size)
        size = s.bitmap->bytesPerLine;
    if (s.lines == PictureLines::Converted && s.convertedBitmap->bytesPerLine > size)
        size = s.convertedBitmap->bytesPerLine;
    return size > 0 ? size : 1;
}

int32_t fetchLine(const LineSource &s, int32_t j, unsigned char *buffer)
{
    switch (s.lines) {
    case PictureLines::Converted: {
        SaveRequest *request = s.request;
        const BitmapHandle *source = request->bitmap;
        const int32_t row = source->rowOrder == 4 ? source->height - 1 - j : j;
        return callbackOk(request->convertGetRow(request->bitmap, s.convertedBitmap, buffer, row,
                                                 1, request->flags, request->convertParamA,
                                                 request->convertParamB, s.conversionContext));
    }
    case PictureLines::Page: {
        BitmapHandle *page = s.bitmap;
        const int32_t row = page->rowOrder == 4 ? page->height - 1 - j : j;
        const int32_t got = kernBitmapGetRow(page, buffer, row, page->bytesPerLine);
        return got >= 1 || (got == 0 && page->bytesPerLine == 0) ? ResultOk : got;
    }
    case PictureLines::Working:
    case PictureLines::Held:
    default: {
        const int32_t got = kernBitmapGetRow(s.bitmap, buffer, j, s.width);
        return got == s.width ? ResultOk : got;
    }
    }
}
