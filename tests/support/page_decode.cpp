#include "page_decode.h"

#include <cstring>

#include "decode/decode.h"
#include "format/header.h"

namespace fx {

int32_t replayFrames(const std::string &name, int frameCount, Picture *picture,
                     Palette *palette)
{
    const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (file == -1)
        return ResultOpenFailed;
    FlicHeader header;
    int32_t result = readHeader(file, &header);
    if (result != ResultOk) {
        kernFileClose(file);
        return result;
    }
    const int w = header.width(), h = header.height();
    BitmapHandle *bitmap = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    result = kernBitmapInit(bitmap, KERN_BITMAP_RECORD_SIZE, w, h, 8);
    if (result == 1)
        result = kernBitmapAllocate(bitmap, 1);
    if (result == 1) {
        kernBitmapAccess(bitmap);
        FlicDecodeState state;
        // Decoding starts from a zeroed state, with nothing carried over from an earlier call.
        std::memset(&state, 0, sizeof state);
        state.workingBitmap = bitmap;
        result = decodeFrames(&header, file, &state, uint16_t(frameCount), 0);
        *picture = Picture(w, h);
        // Rows are read only after a good decode; otherwise the picture stays all zeros at full
        // size.
        for (int y = 0; result == ResultOk && y < h; y++)
            if (kernBitmapGetRow(bitmap, picture->pixels.data() + size_t(y) * w, y, w) != w)
                result = ResultReadFailed;
        std::memcpy(palette->data(), state.palette, 768);
        kernBitmapRelease(bitmap);
        kernBitmapFree(bitmap);
    }
    kernMemFree(bitmap);
    kernFileClose(file);
    return result;
}

} // namespace fx
