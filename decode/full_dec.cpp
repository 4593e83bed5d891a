// Whole-picture chunks: BLACK, BYTE_RUN and FLI_COPY. BYTE_RUN lines are
// parsed from a window of the payload (decode/source.h); each line is
// stored once decoded, so a payload cut short leaves the lines before the
// cut stored. FLI_COPY reads each line with one call anyway.
#include "decode/decode.h"
#include "decode/row_cache.h"
#include "decode/source.h"

#include <limits.h>
#include <string.h>

namespace {

// One zeroed line buffer of width bytes and slack behind them (at least one
// byte, so that a picture of width 0 still gets a block to free).
unsigned char *allocLine(int32_t width, int32_t slack = 0)
{
    if (width > INT32_MAX - slack - 1)
        return nullptr;
    const int32_t size = (width > 0 ? width : 1) + slack;
    unsigned char *line = static_cast<unsigned char *>(kernMemAlloc(size));
    if (line)
        memset(line, 0, static_cast<size_t>(size));
    return line;
}

// The cache a whole-picture decoder of width x height may write into: the
// one given when it holds a picture of that width and at least that height.
RowCache *cacheFor(RowCache *cache, int32_t width, int32_t height)
{
    if (!rowCacheActive(cache) || cache->width != static_cast<uint32_t>(width) ||
        cache->height < static_cast<uint32_t>(height))
        return nullptr;
    return cache;
}

// A whole row: into the cache when there is one, else to the bitmap.
// ResultOk or the kernel's row result.
int32_t storeRow(FlicDecodeState *state, RowCache *cache, const unsigned char *line, int32_t row,
                 int32_t width)
{
    if (cache) {
        memcpy(rowToWrite(cache, static_cast<uint32_t>(row)), line, static_cast<size_t>(width));
        return ResultOk;
    }
    const int32_t stored = kernBitmapPutRow(state->workingBitmap, line, row, width);
    return stored == width ? ResultOk : stored;
}

} // namespace

namespace {

// Rows first to end - 1 of colour 0. Rows of a picture no pixels wide hold
// nothing to clear.
int32_t clearRows(const FlicHeader *header, FlicDecodeState *state, int32_t first, int32_t end,
                  RowCache *cache)
{
    const int32_t width = header->width();
    if (width == 0)
        return ResultOk;
    if ((cache = cacheFor(cache, width, end)) != nullptr) {
        for (int32_t row = first; row < end; row++)
            memset(rowToWrite(cache, static_cast<uint32_t>(row)), 0, static_cast<size_t>(width));
        return ResultOk;
    }
    unsigned char *line = allocLine(width);
    if (!line)
        return ResultNoMemory;
    int32_t result = ResultOk;
    for (int32_t row = first; row < end; row++) {
        const int32_t stored = kernBitmapPutRow(state->workingBitmap, line, row, width);
        if (stored != width) {
            result = stored;
            break;
        }
    }
    kernMemFree(line);
    return result;
}

} // namespace

// Clears only the rows drawn on since the last clear; the rest are black
// already. ResultOk, ResultNoMemory or the kernel's row result.
int32_t decodeBlack(const FlicHeader *header, FlicDecodeState *state, RowSpan *drawn,
                    RowCache *cache)
{
    const uint32_t height = header->height();
    const uint32_t end = drawn->hi < height ? drawn->hi : height;
    if (drawn->lo >= end) {
        *drawn = RowSpan{0, 0};
        return ResultOk;
    }
    const int32_t result = clearRows(header, state, static_cast<int32_t>(drawn->lo),
                                     static_cast<int32_t>(end), cache);
    if (result == ResultOk)
        *drawn = RowSpan{0, 0};
    return result;
}

namespace {

// A BYTE_RUN line buffer holds this much behind the picture's width: room
// for the 16-byte stores that copy and fill packets in place.
constexpr uint32_t kLineSlack = 16;

// Copies n bytes (at most 128) in 16-byte steps; from may be read, and to
// written, up to 15 bytes past n.
inline void copyWide(unsigned char *to, const unsigned char *from, uint32_t n)
{
    for (uint32_t k = 0; k < n; k += 16)
        memcpy(to + k, from + k, 16);
}

// Sets n bytes (at most 127) in 16-byte steps; to is written up to 15 bytes
// past n.
inline void fillWide(unsigned char *to, unsigned char value, uint32_t n)
{
    // The value in every byte of a register, stored 8 bytes at a time.
    const uint64_t wide = 0x0101010101010101ull * value;
    for (uint32_t k = 0; k < n; k += 16) {
        memcpy(to + k, &wide, 8);
        memcpy(to + k + 8, &wide, 8);
    }
}

// The packets of a line from pixel *p on, parsed where the window holds
// them, as long as each lies whole in it: a packet that reaches past what
// the window holds is left to the field reads, unread. The line holds
// kLineSlack bytes behind w; bytes written there, or past a packet's end,
// are written over by the packets that follow or lie past the picture.
void packetsInWindow(WindowReader &src, unsigned char *line, uint32_t w, uint32_t *p)
{
    uint32_t available = 0;
    const unsigned char *const begin = src.held(&available);
    const unsigned char *at = begin;
    const unsigned char *const end = begin + available;
    uint32_t x = *p;
    while (x < w && at < end) {
        // A packet of at most 16 pixels with 17 bytes of the window behind
        // its count (most packets of a busy picture are that short): 16
        // bytes stored in one go, copied or filled.
        if (end - at >= 17) {
            const int32_t count = static_cast<int8_t>(at[0]);
            const bool literal = count < 0;
            const uint32_t n = static_cast<uint32_t>(literal ? -count : count);
            if (n <= 16) {
                uint64_t lo, hi;
                memcpy(&lo, at + 1, 8);
                memcpy(&hi, at + 9, 8);
                const uint64_t fill = 0x0101010101010101ull * at[1];
                lo = literal ? lo : fill;
                hi = literal ? hi : fill;
                memcpy(line + x, &lo, 8);
                memcpy(line + x + 8, &hi, 8);
                at += literal ? 1 + n : 2;
                x += n;
                continue;
            }
        }
        const int32_t count = static_cast<int8_t>(at[0]);
        if (count < 0) {
            const uint32_t n = static_cast<uint32_t>(-count);
            if (static_cast<uint32_t>(end - at - 1) < n)
                break;
            // Pixels past the line's end are read and dropped.
            const uint32_t kept = x + n <= w ? n : w - x;
            if (static_cast<uint32_t>(end - at - 1) >= ((kept + 15) & ~15u))
                copyWide(line + x, at + 1, kept);
            else
                memcpy(line + x, at + 1, kept);
            at += 1 + n;
            x += n;
        } else {
            if (end - at < 2)
                break;
            const uint32_t n = static_cast<uint32_t>(count);
            fillWide(line + x, at[1], x + n <= w ? n : w - x);
            at += 2;
            x += n;
        }
    }
    src.consume(static_cast<uint32_t>(at - begin));
    *p = x;
}

// The packets of a line from pixel *at on, each field read on its own
// (also a line of no pixels: it still holds one packet). ResultOk or
// ResultReadFailed.
int32_t packetsByFields(WindowReader &src, unsigned char *line, uint32_t w, uint32_t *at)
{
    uint32_t p = *at;
    int32_t result = ResultOk;
    do {
        uint8_t countByte;
        if (!src.u8(&countByte)) {
            result = ResultReadFailed;
            break;
        }
        const int32_t count = static_cast<int8_t>(countByte);
        if (count < 0) {
            // A literal; pixels past the line's end are read and dropped.
            const uint32_t n = static_cast<uint32_t>(-count);
            if (p + n <= w) {
                // In one read, straight into the line.
                if (!src.read(line + p, n))
                    result = ResultReadFailed;
            } else {
                for (uint32_t k = 0; k < n; k++) {
                    uint8_t pixel;
                    if (!src.u8(&pixel)) {
                        result = ResultReadFailed;
                        break;
                    }
                    if (p + k < w)
                        line[p + k] = pixel;
                }
            }
            if (result != ResultOk)
                break;
            p += n;
        } else {
            // A run; a count of 0 still carries its value byte.
            const uint32_t n = static_cast<uint32_t>(count);
            uint8_t value;
            if (!src.u8(&value)) {
                result = ResultReadFailed;
                break;
            }
            if (p < w)
                memset(line + p, value, (p + n <= w ? n : w - p));
            p += n;
        }
    } while (p < w);
    *at = p;
    return result;
}

// The lines of a BYTE_RUN payload from src into the working bitmap.
int32_t decodeByteRunLines(int32_t width, int32_t height, FlicDecodeState *state,
                           WindowReader &src, unsigned char *line, RowCache *cache)
{
    const uint32_t w = static_cast<uint32_t>(width);
    int32_t result = ResultOk;
    for (int32_t row = 0; row < height && result == ResultOk; row++) {
        // The line's packet count is not trusted: a line ends by its width.
        uint8_t ignored;
        if (!src.u8(&ignored)) {
            result = ResultReadFailed;
            break;
        }
        uint32_t p = 0;
        // A line of pixels: its packets in place while the window holds
        // them, the rest (and a line of none, which still has one) through
        // the field reads.
        if (w > 0)
            packetsInWindow(src, line, w, &p);
        if (p < w || w == 0)
            result = packetsByFields(src, line, w, &p);
        if (result != ResultOk)
            break;
        result = storeRow(state, cache, line, row, width);
    }
    return result;
}

} // namespace

// The line buffer first (without it nothing is read), then the payload
// through the window. ResultOk, ResultNoMemory, ResultReadFailed,
// ResultBadFormat (negative width) or the kernel's row result.
int32_t decodeByteRun(int32_t width, int32_t height, FlicDecodeState *state, int32_t file,
                      uint32_t payload, RowCache *cache)
{
    if (width < 0)
        return ResultBadFormat;
    unsigned char *line = allocLine(width, static_cast<int32_t>(kLineSlack));
    if (!line)
        return ResultNoMemory;
    unsigned char window[kDecodeWindow];
    WindowReader src(file, window, sizeof window, payload);
    const int32_t result =
        decodeByteRunLines(width, height, state, src, line, cacheFor(cache, width, height));
    kernMemFree(line);
    return result;
}

// ResultOk, ResultNoMemory, ResultReadFailed, ResultBadFormat (negative
// width) or the kernel's row result. Lines of no pixels hold no bytes: a
// picture no pixels wide has nothing to read or store, however many rows
// it has.
int32_t decodeCopy(int32_t width, int32_t height, FlicDecodeState *state, int32_t file,
                   RowCache *cache)
{
    if (width < 0)
        return ResultBadFormat;
    if (width == 0)
        return ResultOk;
    unsigned char *line = allocLine(width);
    if (!line)
        return ResultNoMemory;
    int32_t result = ResultOk;
    for (int32_t row = 0; row < height; row++) {
        if (kernFileRead(file, line, width) != width) {
            result = ResultReadFailed;
            break;
        }
        if ((result = storeRow(state, cacheFor(cache, width, height), line, row, width)) !=
            ResultOk)
            break;
    }
    kernMemFree(line);
    return result;
}
