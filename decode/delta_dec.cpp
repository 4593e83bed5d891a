// Delta chunks: DELTA_FLC (16-bit words, line skips) and DELTA_FLI (bytes,
// one run of rows). Both change a copy of each named row in a line buffer
// and store it back into the same row.
//
// Nothing outside the buffer or the picture is touched, whatever the chunk
// says: pixels of a packet past the line's end are read and dropped, and a
// line whose row lies at or beyond the height is read and dropped (its row
// is neither fetched nor stored). Rows count modulo 65536.
#include "decode/decode.h"

#include <string.h>

namespace {

unsigned char *allocLine(int32_t width)
{
    return static_cast<unsigned char *>(kernMemAlloc(width > 0 ? width : 1));
}

// Stores the two pixels of a word at p and p + 1, as far as they fit.
inline void putWord(unsigned char *line, uint32_t w, uint32_t p, const unsigned char *word)
{
    if (p < w)
        line[p] = word[0];
    if (p + 1 < w)
        line[p + 1] = word[1];
}

// Fetches row into the line buffer when it lies in the picture. ResultOk or
// the kernel's row result.
int32_t fetchRow(BitmapHandle *bitmap, unsigned char *line, int32_t width, uint32_t h,
                 uint16_t row)
{
    if (row >= h)
        return ResultOk;
    const int32_t got = kernBitmapGetRow(bitmap, line, row, width);
    return got == width ? ResultOk : got;
}

// Stores the decoded line into its row (when the row lies in the picture),
// then moves on to the next row and fetches it.
int32_t finishLine(BitmapHandle *bitmap, unsigned char *line, int32_t width, uint32_t h,
                   uint16_t *row, RowSpan *drawn)
{
    if (*row < h) {
        if (drawn)
            drawn->add(*row);
        const int32_t stored = kernBitmapPutRow(bitmap, line, *row, width);
        if (stored != width)
            return stored;
    }
    ++*row;
    return fetchRow(bitmap, line, width, h, *row);
}

// Packets of one DELTA_FLC line into the buffer. ResultOk or
// ResultReadFailed.
int32_t applyFlcPackets(int32_t file, unsigned char *line, uint32_t w, uint32_t packets)
{
    uint32_t p = 0;
    for (uint32_t k = 0; k < packets; k++) {
        unsigned char head[2];
        if (kernFileRead(file, head, 2) != 2)
            return ResultReadFailed;
        p += head[0];
        const int32_t count = static_cast<int8_t>(head[1]);
        if (count < 0) {
            const uint32_t n = static_cast<uint32_t>(-count);
            unsigned char word[2];
            if (kernFileRead(file, word, 2) != 2)
                return ResultReadFailed;
            if (p + 2 * n <= w) {
                unsigned char *out = line + p;
                for (uint32_t i = 0; i < n; i++, out += 2) {
                    out[0] = word[0];
                    out[1] = word[1];
                }
            } else {
                for (uint32_t i = 0; i < n; i++)
                    putWord(line, w, p + 2 * i, word);
            }
            p += 2 * n;
        } else {
            const uint32_t n = static_cast<uint32_t>(count);
            if (p + 2 * n <= w) {
                // The packet's words in one read, straight to where they
                // belong in the line.
                const int32_t bytes = static_cast<int32_t>(2 * n);
                if (kernFileRead(file, line + p, bytes) != bytes)
                    return ResultReadFailed;
            } else {
                for (uint32_t i = 0; i < n; i++) {
                    unsigned char word[2];
                    if (kernFileRead(file, word, 2) != 2)
                        return ResultReadFailed;
                    putWord(line, w, p + 2 * i, word);
                }
            }
            p += 2 * n;
        }
    }
    return ResultOk;
}

// Packets of one DELTA_FLI line into the buffer. ResultOk or
// ResultReadFailed.
int32_t applyFliPackets(int32_t file, unsigned char *line, uint32_t w, uint32_t packets)
{
    uint32_t p = 0;
    for (uint32_t k = 0; k < packets; k++) {
        unsigned char head[2];
        if (kernFileRead(file, head, 2) != 2)
            return ResultReadFailed;
        p += head[0];
        const int32_t count = static_cast<int8_t>(head[1]);
        if (count < 0) {
            const uint32_t n = static_cast<uint32_t>(-count);
            uint8_t value;
            if (!readU8(file, &value))
                return ResultReadFailed;
            if (p < w)
                memset(line + p, value, p + n <= w ? n : w - p);
            p += n;
        } else {
            const uint32_t n = static_cast<uint32_t>(count);
            if (p + n <= w) {
                if (kernFileRead(file, line + p, static_cast<int32_t>(n)) !=
                    static_cast<int32_t>(n))
                    return ResultReadFailed;
            } else {
                for (uint32_t i = 0; i < n; i++) {
                    uint8_t value;
                    if (!readU8(file, &value))
                        return ResultReadFailed;
                    if (p + i < w)
                        line[p + i] = value;
                }
            }
            p += n;
        }
    }
    return ResultOk;
}

} // namespace

// ResultOk, ResultNoMemory, ResultReadFailed, ResultBadFormat (a line word
// of kind 01) or the kernel's row result.
int32_t decodeDeltaFlc(const FlicHeader *header, FlicDecodeState *state, int32_t file)
{
    return decodeDeltaFlcRows(header, state, file, nullptr);
}

int32_t decodeDeltaFlcRows(const FlicHeader *header, FlicDecodeState *state, int32_t file,
                           RowSpan *drawn)
{
    const int32_t width = header->width();
    const uint32_t w = header->width();
    const uint32_t h = header->height();
    BitmapHandle *bitmap = state->workingBitmap;
    unsigned char *line = allocLine(width);
    if (!line)
        return ResultNoMemory;

    uint16_t row = 0;
    uint16_t lineCount = 0;
    int32_t result = fetchRow(bitmap, line, width, h, row);
    if (result == ResultOk && !readU16(file, &lineCount))
        result = ResultReadFailed;

    for (uint16_t done = 0; result == ResultOk && done < lineCount;) {
        uint16_t word;
        if (!readU16(file, &word)) {
            result = ResultReadFailed;
            break;
        }
        uint16_t packets;
        switch (word >> 14) {
        case 3:
            // Line skip: minus the number of rows to step over; not a line.
            row = static_cast<uint16_t>(row - static_cast<int16_t>(word));
            result = fetchRow(bitmap, line, width, h, row);
            continue;
        case 1:
            result = ResultBadFormat;
            continue;
        case 2:
            // The line's last pixel, then its packet count as a whole word.
            if (w > 0)
                line[w - 1] = static_cast<unsigned char>(word);
            if (!readU16(file, &packets)) {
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
        result = applyFlcPackets(file, line, w, packets);
        if (result == ResultOk)
            result = finishLine(bitmap, line, width, h, &row, drawn);
        done++;
    }
    kernMemFree(line);
    return result;
}

// ResultOk, ResultNoMemory, ResultReadFailed or the kernel's row result.
int32_t decodeDeltaFli(const FlicHeader *header, FlicDecodeState *state, int32_t file)
{
    return decodeDeltaFliRows(header, state, file, nullptr);
}

int32_t decodeDeltaFliRows(const FlicHeader *header, FlicDecodeState *state, int32_t file,
                           RowSpan *drawn)
{
    const int32_t width = header->width();
    const uint32_t w = header->width();
    const uint32_t h = header->height();
    BitmapHandle *bitmap = state->workingBitmap;
    unsigned char *line = allocLine(width);
    if (!line)
        return ResultNoMemory;

    int32_t result = ResultOk;
    unsigned char head[4];
    uint16_t row = 0;
    uint16_t lineCount = 0;
    if (kernFileRead(file, head, 4) != 4) {
        result = ResultReadFailed;
    } else {
        row = getU16(head);
        lineCount = getU16(head + 2);
        // A first line at or beyond the height is not fetched; its lines
        // are read and dropped like any line outside the picture.
        result = fetchRow(bitmap, line, width, h, row);
    }

    for (uint32_t k = 0; result == ResultOk && k < lineCount; k++) {
        uint8_t packets;
        if (!readU8(file, &packets)) {
            result = ResultReadFailed;
            break;
        }
        result = applyFliPackets(file, line, w, packets);
        if (result == ResultOk)
            result = finishLine(bitmap, line, width, h, &row, drawn);
    }
    kernMemFree(line);
    return result;
}
