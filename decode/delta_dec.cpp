// Delta chunks: DELTA_FLC (16-bit words, line skips) and DELTA_FLI (bytes,
// one run of rows). Both change a copy of each named row in a line buffer
// and store it back into the same row.
//
// Nothing outside the buffer or the picture is touched, whatever the chunk
// says: pixels of a packet past the line's end are read and dropped, and a
// line whose row lies at or beyond the height is read and dropped (its row
// is neither fetched nor stored). Rows count modulo 65536.
//
// A row is fetched only when a line first stores a pixel into it, and
// stored back only when the line stored one: a line that changes nothing
// (a packet count of 0, packets of no pixels) costs the bytes it reads and
// no row transfer. Every row transfer then follows at least 4 bytes of the
// chunk, so a chunk's work stays in proportion to what it reads, however
// many empty lines its counts claim.
//
// The lines are parsed from a window of the payload (decode/source.h) and
// stored as they are decoded, so a payload cut short leaves the rows of the
// lines before the cut stored and the line it cut not stored.
#include "decode/decode.h"
#include "decode/row_cache.h"
#include "decode/source.h"

#include <string.h>

namespace {

unsigned char *allocLine(int32_t width)
{
    return static_cast<unsigned char *>(kernMemAlloc(width > 0 ? width : 1));
}

// The line being decoded: its row, whether the buffer holds that row yet,
// and whether the line stored a pixel into it. With a cache the line's
// pixels are the cache's row, and the cache stores it back; the buffer then
// keeps the row as it was, for a line that is cut short; a line whose
// packets all lie in the window already cannot be cut short, and its row is
// not kept.
struct Line {
    BitmapHandle *bitmap;
    unsigned char *buffer;
    unsigned char *pixels;
    int32_t width;
    uint32_t h;
    uint16_t row;
    bool fetched;
    bool changed;
    RowSpan *drawn;
    RowCache *cache;
    bool held = false; // the line's packets all lie in the window

    // Before a store into the buffer: the row is fetched first. False when
    // the row lies outside the picture (the store is dropped); *result
    // receives the kernel's row result when the fetch fails.
    bool prepare(int32_t *result)
    {
        if (row >= h)
            return false;
        if (!fetched) {
            if (cache) {
                unsigned char *kept = rowToChange(cache, row, result);
                if (!kept)
                    return false;
                if (!held)
                    memcpy(buffer, kept, static_cast<size_t>(width));
                pixels = kept;
            } else {
                const int32_t got = kernBitmapGetRow(bitmap, pixels, row, width);
                if (got != width) {
                    *result = got;
                    return false;
                }
            }
            fetched = true;
        }
        changed = true;
        return true;
    }

    // The line is done: a changed row is stored, and the next line starts
    // on the next row.
    int32_t finish()
    {
        if (changed) {
            drawn->add(row);
            if (!cache) {
                const int32_t stored = kernBitmapPutRow(bitmap, pixels, row, width);
                if (stored != width)
                    return stored;
            }
        }
        moveTo(static_cast<uint16_t>(row + 1));
        return ResultOk;
    }

    // The line was cut short: what it stored so far is not stored.
    void abandon()
    {
        if (cache && fetched && !held)
            memcpy(pixels, buffer, static_cast<size_t>(width));
    }

    void moveTo(uint16_t next)
    {
        row = next;
        fetched = false;
        changed = false;
        held = false;
    }
};

// Copies n bytes (at most 254) and touches no byte outside [to, to + n):
// moves of fixed sizes that overlap, which beat the compiler's own
// expansion of a copy of so bounded a size.
inline void copyShort(unsigned char *to, const unsigned char *from, uint32_t n)
{
    if (n >= 16) {
        for (uint32_t k = 0; k + 16 < n; k += 16)
            memcpy(to + k, from + k, 16);
        memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        memcpy(to, from, 2);
        memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        to[0] = from[0];
    }
}

// Stores the two pixels of a word at p and p + 1, as far as they fit.
inline void putWord(unsigned char *line, uint32_t w, uint32_t p, const unsigned char *word)
{
    if (p < w)
        line[p] = word[0];
    if (p + 1 < w)
        line[p + 1] = word[1];
}

// The longest packets: a head and 127 words (DELTA_FLC) or 127 bytes
// (DELTA_FLI). While the window holds that many bytes from a packet's head
// on, the packet is parsed in place, with no check on each field.
constexpr uint32_t kLongestFlcPacket = 2 + 2 * 127;
constexpr uint32_t kLongestFliPacket = 2 + 127;

// n copies of the word at p, all inside the line.
inline void fillWords(unsigned char *at, const unsigned char *word, uint32_t n)
{
    const uint32_t bytes = 2 * n;
    if (bytes >= 8) {
        const uint64_t pair = uint64_t(word[0]) | uint64_t(word[1]) << 8;
        const uint64_t pattern = pair * 0x0001000100010001ull;
        for (uint32_t k = 0; k + 8 <= bytes; k += 8)
            memcpy(at + k, &pattern, 8);
        // The last 8 bytes again, from an even offset: the same pattern.
        memcpy(at + bytes - 8, &pattern, 8);
    } else if (bytes >= 4) {
        const uint32_t pair = uint32_t(word[0]) | uint32_t(word[1]) << 8;
        const uint32_t pattern = pair * 0x00010001u;
        memcpy(at, &pattern, 4);
        memcpy(at + bytes - 4, &pattern, 4);
    } else if (bytes == 2) {
        memcpy(at, word, 2);
    }
}

// n copies of value (n at most 255) in overlapping stores of fixed sizes,
// as copyShort copies.
inline void fillBytes(unsigned char *at, unsigned char value, uint32_t n)
{
    if (n >= 8) {
        const uint64_t pattern = value * 0x0101010101010101ull;
        for (uint32_t k = 0; k + 8 <= n; k += 8)
            memcpy(at + k, &pattern, 8);
        memcpy(at + n - 8, &pattern, 8);
    } else if (n >= 4) {
        const uint32_t pattern = value * 0x01010101u;
        memcpy(at, &pattern, 4);
        memcpy(at + n - 4, &pattern, 4);
    } else if (n >= 2) {
        const uint16_t pattern = static_cast<uint16_t>(value * 0x0101u);
        memcpy(at, &pattern, 2);
        memcpy(at + n - 2, &pattern, 2);
    } else if (n == 1) {
        at[0] = value;
    }
}

// One DELTA_FLC packet parsed in place at s, which holds it whole; p is the
// pixel the skip counts from. The bytes it took, or 0 with *result set when
// the row could not be fetched (then only its head counts as read).
inline uint32_t flcPacketInPlace(const unsigned char *s, Line *line, uint32_t w, uint32_t *p,
                                 int32_t *result)
{
    *p += s[0];
    const uint32_t at = *p;
    const int32_t count = static_cast<int8_t>(s[1]);
    const uint32_t n = static_cast<uint32_t>(count < 0 ? -count : count);
    const bool store = n > 0 && at < w && line->prepare(result);
    if (*result != ResultOk)
        return 0;
    unsigned char *const out = line->pixels;
    *p = at + 2 * n;
    if (count < 0) {
        if (store && at + 2 * n <= w) {
            fillWords(out + at, s + 2, n);
        } else if (store) {
            for (uint32_t i = 0; i < n; i++)
                putWord(out, w, at + 2 * i, s + 2);
        }
        return 4;
    }
    if (store && at + 2 * n <= w) {
        copyShort(out + at, s + 2, 2 * n);
    } else if (store) {
        for (uint32_t i = 0; i < n; i++)
            putWord(out, w, at + 2 * i, s + 2 + 2 * i);
    }
    return 2 + 2 * n;
}

// Byte k of row n is 0xFF for k < n: which of 16 bytes a copy of n sets.
struct CopyMasks {
    unsigned char m[17][16];
    constexpr CopyMasks() : m()
    {
        for (int n = 0; n <= 16; n++)
            for (int k = 0; k < 16; k++)
                m[n][k] = k < n ? 0xFF : 0;
    }
};
constexpr CopyMasks kCopyMasks;

// Copies n bytes (at most 16) from `from`, which may be read 16 bytes far,
// into to, whose 16 bytes lie inside the line: the bytes past n are written
// back as they were. No branch on n.
inline void copyMasked(unsigned char *to, const unsigned char *from, uint32_t n)
{
    uint64_t s[2], d[2], m[2];
    memcpy(s, from, 16);
    memcpy(d, to, 16);
    memcpy(m, kCopyMasks.m[n], 16);
    d[0] = (s[0] & m[0]) | (d[0] & ~m[0]);
    d[1] = (s[1] & m[1]) | (d[1] & ~m[1]);
    memcpy(to, d, 16);
}

// The remaining packets of a line that lie in the window whole, from s on,
// into a row fetched already; p is the pixel the next skip counts from.
// Behind the last packet.
const unsigned char *restOfFlcLine(const unsigned char *s, unsigned char *out, uint32_t w,
                                   uint32_t p, uint32_t packets)
{
    for (uint32_t k = 0; k < packets; k++) {
        p += s[0];
        const int32_t count = static_cast<int8_t>(s[1]);
        if (count < 0) {
            const uint32_t n = static_cast<uint32_t>(-count);
            if (p + 2 * n <= w) {
                fillWords(out + p, s + 2, n);
            } else {
                for (uint32_t i = 0; i < n; i++)
                    putWord(out, w, p + 2 * i, s + 2);
            }
            s += 4;
            p += 2 * n;
        } else {
            const uint32_t n = static_cast<uint32_t>(count);
            if (n <= 8 && p + 16 <= w) {
                copyMasked(out + p, s + 2, 2 * n);
            } else if (p + 2 * n <= w) {
                copyShort(out + p, s + 2, 2 * n);
            } else {
                for (uint32_t i = 0; i < n; i++)
                    putWord(out, w, p + 2 * i, s + 2 + 2 * i);
            }
            s += 2 + 2 * n;
            p += 2 * n;
        }
    }
    return s;
}

using PacketInPlace = uint32_t (*)(const unsigned char *, Line *, uint32_t, uint32_t *,
                                   int32_t *);
using RestOfLine = const unsigned char *(*)(const unsigned char *, unsigned char *, uint32_t,
                                            uint32_t, uint32_t);

// As many of a line's packets as the window surely holds (each at most
// longest bytes), parsed in place from packet *k on; *k and *p move on
// behind them, to packets when the rest of the line went in one loop.
// ResultOk, or the failing packet's result.
template <uint32_t longest, PacketInPlace packet, RestOfLine rest>
inline int32_t inPlacePackets(WindowReader &src, Line *line, uint32_t w, uint32_t *p,
                              uint32_t *k, uint32_t packets)
{
    uint32_t held = 0;
    const unsigned char *s = src.held(&held);
    if (held < longest)
        return ResultOk;
    const unsigned char *const begin = s;
    const unsigned char *const last = s + (held - longest);
    int32_t result = ResultOk;
    for (; *k < packets && s <= last; (*k)++) {
        if (line->held && line->fetched) {
            s = rest(s, line->pixels, w, *p, packets - *k);
            *k = packets;
            break;
        }
        const uint32_t took = packet(s, line, w, p, &result);
        if (took == 0) {
            src.consume(static_cast<uint32_t>(s - begin) + 2);
            return result;
        }
        s += took;
    }
    src.consume(static_cast<uint32_t>(s - begin));
    return ResultOk;
}

// Packets of one DELTA_FLC line into the line. ResultOk, ResultReadFailed
// or the kernel's row result.
int32_t applyFlcPackets(WindowReader &src, Line *line, uint32_t packets)
{
    const uint32_t w = static_cast<uint32_t>(line->width);
    uint32_t p = 0;
    uint32_t held = 0;
    src.held(&held);
    // Room for the longest packets: none can be cut short.
    if (!line->fetched && held / kLongestFlcPacket >= packets)
        line->held = true;
    for (uint32_t k = 0; k < packets; k++) {
        const int32_t placed =
            inPlacePackets<kLongestFlcPacket, flcPacketInPlace, restOfFlcLine>(src, line, w, &p,
                                                                                &k, packets);
        if (placed != ResultOk)
            return placed;
        if (k == packets)
            break;
        unsigned char head[2];
        if (!src.read(head, 2))
            return ResultReadFailed;
        p += head[0];
        const int32_t count = static_cast<int8_t>(head[1]);
        const uint32_t n = static_cast<uint32_t>(count < 0 ? -count : count);
        int32_t result = ResultOk;
        const bool store = n > 0 && p < w && line->prepare(&result);
        if (result != ResultOk)
            return result;
        unsigned char *const out = line->pixels;
        if (count < 0) {
            unsigned char word[2];
            if (!src.read(word, 2))
                return ResultReadFailed;
            if (store && p + 2 * n <= w) {
                fillWords(out + p, word, n);
            } else if (store) {
                for (uint32_t i = 0; i < n; i++)
                    putWord(out, w, p + 2 * i, word);
            }
        } else if (store && p + 2 * n <= w) {
            // The packet's words straight to where they belong in the line:
            // from the window when it holds them, else in one read.
            const unsigned char *words = src.held(&held);
            if (held >= 2 * n) {
                copyShort(out + p, words, 2 * n);
                src.consume(2 * n);
            } else if (!src.read(out + p, 2 * n)) {
                return ResultReadFailed;
            }
        } else {
            for (uint32_t i = 0; i < n; i++) {
                unsigned char word[2];
                if (!src.read(word, 2))
                    return ResultReadFailed;
                if (store)
                    putWord(out, w, p + 2 * i, word);
            }
        }
        p += 2 * n;
    }
    return ResultOk;
}

// One DELTA_FLI packet parsed in place, as flcPacketInPlace.
inline uint32_t fliPacketInPlace(const unsigned char *s, Line *line, uint32_t w, uint32_t *p,
                                 int32_t *result)
{
    *p += s[0];
    const uint32_t at = *p;
    const int32_t count = static_cast<int8_t>(s[1]);
    const uint32_t n = static_cast<uint32_t>(count < 0 ? -count : count);
    const bool store = n > 0 && at < w && line->prepare(result);
    if (*result != ResultOk)
        return 0;
    unsigned char *const out = line->pixels;
    *p = at + n;
    if (count < 0) {
        if (store)
            fillBytes(out + at, s[2], at + n <= w ? n : w - at);
        return 3;
    }
    if (store)
        copyShort(out + at, s + 2, at + n <= w ? n : w - at);
    return 2 + n;
}

// As restOfFlcLine, for DELTA_FLI packets.
const unsigned char *restOfFliLine(const unsigned char *s, unsigned char *out, uint32_t w,
                                   uint32_t p, uint32_t packets)
{
    for (uint32_t k = 0; k < packets; k++) {
        p += s[0];
        const int32_t count = static_cast<int8_t>(s[1]);
        if (count < 0) {
            const uint32_t n = static_cast<uint32_t>(-count);
            if (p < w)
                fillBytes(out + p, s[2], p + n <= w ? n : w - p);
            s += 3;
            p += n;
        } else {
            const uint32_t n = static_cast<uint32_t>(count);
            if (n <= 16 && p + 16 <= w)
                copyMasked(out + p, s + 2, n);
            else if (p < w)
                copyShort(out + p, s + 2, p + n <= w ? n : w - p);
            s += 2 + n;
            p += n;
        }
    }
    return s;
}

// Packets of one DELTA_FLI line into the line. ResultOk, ResultReadFailed
// or the kernel's row result.
int32_t applyFliPackets(WindowReader &src, Line *line, uint32_t packets)
{
    const uint32_t w = static_cast<uint32_t>(line->width);
    uint32_t p = 0;
    uint32_t held = 0;
    src.held(&held);
    if (!line->fetched && held / kLongestFliPacket >= packets)
        line->held = true;
    for (uint32_t k = 0; k < packets; k++) {
        const int32_t placed =
            inPlacePackets<kLongestFliPacket, fliPacketInPlace, restOfFliLine>(src, line, w, &p,
                                                                                &k, packets);
        if (placed != ResultOk)
            return placed;
        if (k == packets)
            break;
        unsigned char head[2];
        if (!src.read(head, 2))
            return ResultReadFailed;
        p += head[0];
        const int32_t count = static_cast<int8_t>(head[1]);
        const uint32_t n = static_cast<uint32_t>(count < 0 ? -count : count);
        int32_t result = ResultOk;
        const bool store = n > 0 && p < w && line->prepare(&result);
        if (result != ResultOk)
            return result;
        unsigned char *const out = line->pixels;
        if (count < 0) {
            uint8_t value;
            if (!src.u8(&value))
                return ResultReadFailed;
            if (store)
                fillBytes(out + p, value, p + n <= w ? n : w - p);
        } else if (store && p + n <= w) {
            // As for DELTA_FLC: from the window when it holds the bytes.
            const unsigned char *bytes = src.held(&held);
            if (held >= n) {
                copyShort(out + p, bytes, n);
                src.consume(n);
            } else if (!src.read(out + p, n)) {
                return ResultReadFailed;
            }
        } else {
            for (uint32_t i = 0; i < n; i++) {
                uint8_t value;
                if (!src.u8(&value))
                    return ResultReadFailed;
                if (store && p + i < w)
                    out[p + i] = value;
            }
        }
        p += n;
    }
    return ResultOk;
}

// The lines of a DELTA_FLC payload from src.
int32_t decodeFlcLines(const FlicHeader *header, FlicDecodeState *state, WindowReader &src,
                       RowSpan *drawn, RowCache *cache, unsigned char *pixels)
{
    Line line = {state->workingBitmap, pixels, pixels, header->width(), header->height(), 0, false,
                 false, drawn, cache};

    uint16_t lineCount = 0;
    int32_t result = ResultOk;
    if (!src.u16(&lineCount))
        result = ResultReadFailed;

    for (uint16_t done = 0; result == ResultOk && done < lineCount;) {
        uint16_t word;
        if (!src.u16(&word)) {
            result = ResultReadFailed;
            break;
        }
        uint16_t packets;
        switch (word >> 14) {
        case 3:
            // Line skip: minus the number of rows to step over; not a line.
            line.moveTo(static_cast<uint16_t>(line.row - static_cast<int16_t>(word)));
            continue;
        case 1:
            result = ResultBadFormat;
            continue;
        case 2:
            // The line's last pixel, then its packet count as a whole word.
            if (line.width > 0 && line.prepare(&result))
                line.pixels[line.width - 1] = static_cast<unsigned char>(word);
            if (result != ResultOk)
                continue;
            if (!src.u16(&packets)) {
                result = ResultReadFailed;
                continue;
            }
            break;
        default:
            // A packet count of 0 on its own is a skip of no rows that other
            // writers leave out of the line count: it is not a line.
            if (word == 0)
                continue;
            packets = word;
            break;
        }
        result = applyFlcPackets(src, &line, packets);
        if (result == ResultOk)
            result = line.finish();
        done++;
    }
    if (result != ResultOk)
        line.abandon();
    return result;
}

// The lines of a DELTA_FLI payload from src.
int32_t decodeFliLines(const FlicHeader *header, FlicDecodeState *state, WindowReader &src,
                       RowSpan *drawn, RowCache *cache, unsigned char *pixels)
{
    Line line = {state->workingBitmap, pixels, pixels, header->width(), header->height(), 0, false,
                 false, drawn, cache};

    int32_t result = ResultOk;
    unsigned char head[4];
    uint16_t lineCount = 0;
    if (!src.read(head, 4)) {
        result = ResultReadFailed;
    } else {
        // A first line at or beyond the height is not fetched; its lines
        // are read and dropped like any line outside the picture.
        line.moveTo(getU16(head));
        lineCount = getU16(head + 2);
    }

    for (uint32_t k = 0; result == ResultOk && k < lineCount; k++) {
        uint8_t packets;
        if (!src.u8(&packets)) {
            result = ResultReadFailed;
            break;
        }
        result = applyFliPackets(src, &line, packets);
        if (result == ResultOk)
            result = line.finish();
    }
    if (result != ResultOk)
        line.abandon();
    return result;
}

// One decoder call: the line buffer first (without it nothing is read),
// then the payload through the window.
template <typename Decode>
int32_t withWindow(const FlicHeader *header, int32_t file, uint32_t payload, Decode decode)
{
    unsigned char *pixels = allocLine(header->width());
    if (!pixels)
        return ResultNoMemory;
    unsigned char window[kDecodeWindow];
    WindowReader src(file, window, sizeof window, payload);
    const int32_t result = decode(src, pixels);
    kernMemFree(pixels);
    return result;
}

} // namespace

// ResultOk, ResultNoMemory, ResultReadFailed, ResultBadFormat (a line word
// of kind 01) or the kernel's row result.
int32_t decodeDeltaFlc(const FlicHeader *header, FlicDecodeState *state, int32_t file,
                       RowSpan *drawn, uint32_t payload, RowCache *cache)
{
    if (!rowCacheActive(cache))
        cache = nullptr;
    return withWindow(header, file, payload, [&](WindowReader &src, unsigned char *pixels) {
        return decodeFlcLines(header, state, src, drawn, cache, pixels);
    });
}

// ResultOk, ResultNoMemory, ResultReadFailed or the kernel's row result.
int32_t decodeDeltaFli(const FlicHeader *header, FlicDecodeState *state, int32_t file,
                       RowSpan *drawn, uint32_t payload, RowCache *cache)
{
    if (!rowCacheActive(cache))
        cache = nullptr;
    return withWindow(header, file, payload, [&](WindowReader &src, unsigned char *pixels) {
        return decodeFliLines(header, state, src, drawn, cache, pixels);
    });
}
