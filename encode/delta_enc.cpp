// DELTA_FLC: the changes from the picture a decoder holds to the next one,
// as line skips, copied words and repeated words.
//
// Beyond what one line word and one packet can say:
// - a gap of more than 127 unchanged words goes into packets of count 0
//   (pure column skips of 254 pixels) in front of the packet behind it;
// - more than 16384 unchanged rows become several line-skip words, which
//   the decoder adds up;
// - the last pixel of an odd-width line, which no word covers, travels in a
//   last-pixel line word when it changes;
// - a line of more than 16383 packets (widths of 32768 and more) has its
//   packet count behind a last-pixel word, where the count is read as a
//   whole 16-bit number; the word carries the line's last pixel as it is
//   to be shown, so it changes nothing else.
#include "encode/delta_walk.h"
#include "encode/encode.h"

#include <limits.h>
#include <string.h>

#include "boundary/callbacks.h"
#include "flic/frames.h"

namespace {

constexpr int32_t kMaxPacketWords = 127;
constexpr uint32_t kMaxSkipWords = 127;    // 254 pixels in the column-skip byte
constexpr uint32_t kMaxRowSkip = 16384;    // 0xC000
constexpr uint32_t kMaxPacketCount = 0x3FFF; // a packet-count word with top bits 00
constexpr uint16_t kLastPixelWord = 0x8000;

inline uint16_t wordAt(const unsigned char *line, int32_t k)
{
    return static_cast<uint16_t>(line[2 * k] | (line[2 * k + 1] << 8));
}

// Four 16-bit words of a line from any address, in the machine's order:
// the tests below look at each word as a whole, whatever the byte order.
inline uint64_t fourWords(const unsigned char *at)
{
    uint64_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

constexpr uint64_t kWordHighBits = 0x8000800080008000ull;
constexpr uint64_t kWordLowBits = 0x7FFF7FFF7FFF7FFFull;

// The top bit of each of the four words of v that is not 0, the other bits
// clear.
inline uint64_t nonZeroWords(uint64_t v)
{
    return (((v & kWordLowBits) + kWordLowBits) | v) & kWordHighBits;
}

// old becomes the marks: 0 where the word is unchanged, the new word where
// it differs. True when any word differs. Four words at a time, then the
// rest one by one.
bool markWords(unsigned char *old, const unsigned char *next, int32_t wordCount)
{
    uint64_t changed = 0;
    int32_t k = 0;
    for (; k + 4 <= wordCount; k += 4) {
        const uint64_t n = fourWords(next + 2 * k);
        const uint64_t differs = nonZeroWords(fourWords(old + 2 * k) ^ n);
        // Each differing word's top bit, spread over the word.
        const uint64_t keep = (differs >> 15) * 0xFFFFu;
        const uint64_t marks = n & keep;
        memcpy(old + 2 * k, &marks, sizeof marks);
        changed |= differs;
    }
    for (; k < wordCount; k++) {
        unsigned char *o = old + 2 * k;
        const unsigned char *n = next + 2 * k;
        if (o[0] == n[0] && o[1] == n[1]) {
            o[0] = 0;
            o[1] = 0;
        } else {
            o[0] = n[0];
            o[1] = n[1];
            changed = 1;
        }
    }
    return changed != 0;
}

struct PacketWriter {
    unsigned char *out;
    int32_t length = 0;
    uint32_t packets = 0;

    // The column skip in front of a packet; gaps the skip byte cannot hold
    // go first as packets of count 0.
    void skip(uint32_t words)
    {
        while (words > kMaxSkipWords) {
            out[length++] = static_cast<unsigned char>(2 * kMaxSkipWords);
            out[length++] = 0;
            packets++;
            words -= kMaxSkipWords;
        }
        out[length++] = static_cast<unsigned char>(2 * words);
    }
    void word(uint16_t value)
    {
        out[length++] = static_cast<unsigned char>(value);
        out[length++] = static_cast<unsigned char>(value >> 8);
    }
};

} // namespace

bool diffLine(uint16_t *old, const uint16_t *newLine, int32_t wordCount)
{
    if (wordCount <= 0)
        return false;
    return markWords(reinterpret_cast<unsigned char *>(old),
                     reinterpret_cast<const unsigned char *>(newLine), wordCount);
}

bool encodeDeltaLine(unsigned char *old, const unsigned char *newLine, int32_t width,
                     unsigned char *output, int32_t *outputLength, uint16_t *packetCount)
{
    *packetCount = 0;
    const int32_t n = width / 2;
    if (n <= 0 || !markWords(old, newLine, n))
        return false;

    PacketWriter w{output};
    uint32_t unchanged = 0;
    for (int32_t i = 0; i < n;) {
        // Runs of unchanged words (mark 0, a new value other than 0) four
        // at a time.
        while (i + 4 <= n && fourWords(old + 2 * i) == 0 &&
               nonZeroWords(fourWords(newLine + 2 * i)) == kWordHighBits) {
            unchanged += 4;
            i += 4;
        }
        if (i >= n)
            break;
        const uint16_t mark = wordAt(old, i);
        const uint16_t value = wordAt(newLine, i);
        if (mark == 0 && value != 0) {
            unchanged++;
            i++;
            continue;
        }
        // Word k extends word i when it shows the same value and is to be
        // written too: the same mark, and for mark 0 a new value of 0.
        auto extends = [&](int32_t k) {
            return wordAt(old, k) == mark && (mark != 0 || wordAt(newLine, k) == 0);
        };
        int32_t k = 1;
        if (i + 1 < n && extends(i + 1)) {
            k = 2;
            while (k < kMaxPacketWords && i + k < n && extends(i + k))
                k++;
            w.skip(unchanged);
            w.out[w.length++] = static_cast<unsigned char>(-k);
            w.word(value);
        } else if (mark == 0) {
            // A word whose new value is 0 never joins a copy.
            w.skip(unchanged);
            w.out[w.length++] = 1;
            w.word(0);
        } else {
            while (k < kMaxPacketWords && i + k < n && wordAt(old, i + k) != 0)
                k++;
            w.skip(unchanged);
            w.out[w.length++] = static_cast<unsigned char>(k);
            for (int32_t j = 0; j < k; j++)
                w.word(wordAt(newLine, i + j));
        }
        w.packets++;
        unchanged = 0;
        i += k;
    }
    *outputLength = w.length;
    *packetCount = static_cast<uint16_t>(w.packets);
    return true;
}

namespace {

// Line j of one of the two pictures into buffer. ResultOk or the failing
// fetch's result.
int32_t fetchLine(const DeltaWalk &walk, DeltaLines kind, int32_t j, unsigned char *buffer)
{
    LineSource source = {kind, nullptr, walk.request, walk.conversionContext,
                         walk.convertedBitmap, walk.width, walk.rows};
    if (kind == DeltaLines::Page)
        source.bitmap = walk.page;
    else if (kind == DeltaLines::Held)
        source.bitmap = walk.held;
    else if (kind == DeltaLines::Working)
        source.bitmap = walk.state->workingBitmap;
    return ::fetchLine(source, j, buffer);
}

// Bytes a line block must hold for every source of lines in the walk.
int64_t lineBlockSize(const DeltaWalk &walk)
{
    int64_t size = walk.width > 0 ? walk.width : 1;
    if (walk.convertedBitmap && walk.convertedBitmap->bytesPerLine > size)
        size = walk.convertedBitmap->bytesPerLine;
    if (walk.page && walk.page->bytesPerLine > size)
        size = walk.page->bytesPerLine;
    if (walk.held && walk.held->bytesPerLine > size)
        size = walk.held->bytesPerLine;
    return size;
}

} // namespace

int32_t writeDeltaWalk(const DeltaWalk &walk, uint32_t *size, int32_t file)
{
    *size = 8;
    if (walk.outgrown)
        *walk.outgrown = false;
    const bool writing = !walk.measureOnly;
    const int32_t start = writing ? kernFileSeek(file, 0, KERN_SEEK_CUR) : 0;
    if (start < 0)
        return ResultSeekFailed;
    // Header and line count as placeholders, filled in at the end.
    unsigned char head[8] = {0};
    putU16(head + 4, DELTA_FLC);
    if (writing && !writeAll(file, head, 8))
        return ResultWriteFailed;

    // The host sees this bit in every row fetch.
    if (walk.request)
        walk.request->flags |= FLT_SAVE_FLAG_FETCHING;

    const int64_t lineSize = lineBlockSize(walk);
    int64_t packetSize = 10 * (walk.convertedBitmap ? int64_t(walk.convertedBitmap->bytesPerLine) : 0);
    // 4 bytes a word at most (2 a pixel), the gap packets included.
    if (packetSize < 2 * lineSize + 16)
        packetSize = 2 * lineSize + 16;
    if (packetSize > INT32_MAX)
        return ResultNoMemory;
    unsigned char *next = static_cast<unsigned char *>(kernMemAlloc(int32_t(lineSize)));
    if (!next)
        return ResultNoMemory;
    unsigned char *packets = static_cast<unsigned char *>(kernMemAlloc(int32_t(packetSize)));
    if (!packets) {
        kernMemFree(next);
        return ResultNoMemory;
    }
    unsigned char *previous = static_cast<unsigned char *>(kernMemAlloc(int32_t(lineSize)));
    if (!previous) {
        kernMemFree(packets);
        kernMemFree(next);
        return ResultNoMemory;
    }

    const int32_t width = walk.width;
    // The raw picture the size check measures against: the one the lines
    // come from (a page bitmap has the animation's size).
    const uint64_t rawSize =
        walk.next != DeltaLines::Converted
            ? uint64_t(uint32_t(walk.width)) * uint32_t(walk.rows)
        : walk.convertedBitmap ? uint64_t(uint32_t(walk.convertedBitmap->height)) *
                                     uint32_t(walk.convertedBitmap->width)
                               : 0;
    uint32_t unchangedRows = 0;
    uint16_t lineCount = 0;
    int32_t result = ResultOk;
    for (int32_t j = 0; j < walk.rows; j++) {
        result = fetchLine(walk, walk.next, j, next);
        if (result != ResultOk)
            break;
        result = fetchLine(walk, walk.previous, j, previous);
        if (result != ResultOk)
            break;

        // The last pixel of an odd width belongs to no word.
        const bool lastPixelChanged =
            (width & 1) && width > 0 && previous[width - 1] != next[width - 1];
        int32_t length = 0;
        uint16_t packetCount = 0;
        const bool wordsChanged =
            encodeDeltaLine(previous, next, width, packets, &length, &packetCount);
        if (!wordsChanged && !lastPixelChanged) {
            unchangedRows++;
            continue;
        }
        if (!wordsChanged) {
            length = 0;
            packetCount = 0;
        }
        // encodeDeltaLine counts in 16 bits; a line holds at most one
        // packet per word plus its gap packets, fewer than 32768.
        lineCount++;

        // Line skips (several when more than 16384 rows lie between), an
        // optional last-pixel word and the packet count go out in one write;
        // a full buffer of skip words goes out on its own first.
        unsigned char words[16];
        int32_t wordBytes = 0;
        while (unchangedRows > 0 && result == ResultOk) {
            const uint32_t rows = unchangedRows > kMaxRowSkip ? kMaxRowSkip : unchangedRows;
            putU16(words + wordBytes, static_cast<uint16_t>(-static_cast<int32_t>(rows)));
            wordBytes += 2;
            unchangedRows -= rows;
            if (wordBytes == 12 && unchangedRows > 0) {
                if (writing && !writeAll(file, words, wordBytes))
                    result = ResultWriteFailed;
                *size += static_cast<uint32_t>(wordBytes);
                wordBytes = 0;
            }
        }
        if (result != ResultOk)
            break;
        if (lastPixelChanged || packetCount > kMaxPacketCount) {
            putU16(words + wordBytes, static_cast<uint16_t>(kLastPixelWord | next[width - 1]));
            wordBytes += 2;
        }
        putU16(words + wordBytes, packetCount);
        wordBytes += 2;
        if (writing && (!writeAll(file, words, wordBytes) ||
                        (length > 0 && !writeAll(file, packets, length)))) {
            result = ResultWriteFailed;
            break;
        }
        *size += static_cast<uint32_t>(wordBytes + length);
        if (walk.outgrown && *size > rawSize) {
            *walk.outgrown = true;
            break;
        }
    }

    if (writing && result == ResultOk && !(walk.outgrown && *walk.outgrown)) {
        const int32_t end = kernFileSeek(file, 0, KERN_SEEK_CUR);
        putU32(head, *size);
        putU16(head + 4, DELTA_FLC);
        putU16(head + 6, lineCount);
        if (end < 0 || !seekTo(file, static_cast<uint32_t>(start)))
            result = ResultSeekFailed;
        else if (!writeAll(file, head, 8))
            result = ResultWriteFailed;
        else if (!seekTo(file, static_cast<uint32_t>(end)))
            result = ResultSeekFailed;
    }
    kernMemFree(previous);
    kernMemFree(packets);
    kernMemFree(next);
    return result;
}

int32_t writeDeltaChunk(SaveRequest *request, ConversionContext *conversionContext,
                        BitmapHandle *convertedBitmap, uint32_t *size, FlicDecodeState *state,
                        bool *outgrown, int32_t file)
{
    DeltaWalk walk;
    walk.request = request;
    walk.conversionContext = conversionContext;
    walk.convertedBitmap = convertedBitmap;
    walk.page = nullptr;
    walk.state = state;
    walk.previous = DeltaLines::Working;
    walk.next = DeltaLines::Converted;
    walk.width = request->bitmap->width;
    walk.rows = request->bitmap->height;
    walk.outgrown = outgrown;
    return writeDeltaWalk(walk, size, file);
}
