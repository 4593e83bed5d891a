// Delta sub-chunks: the changes from the picture a decoder holds to the
// next one, as DELTA_FLC (words, line skips) or DELTA_FLI (bytes, one run of
// rows), whichever is smaller.
//
// Every line is compared as it is: a pixel is changed when the two lines
// differ there, and nothing else is written. Each changed line is coded by
// a dynamic programme over its pixel positions that finds the cheapest
// packets: where each packet starts (any pixel), whether a short gap of
// unchanged pixels is joined into a packet or skipped by a new one, and
// whether a stretch is copied or one value repeated. It is linear in the
// width: a handful of states a pixel, and a link a pixel to read the
// packets back.
//
// Beyond what one packet or line word can say:
// - a gap of more than 255 pixels goes into packets of count 0 (pure
//   column skips of 255 pixels) in front of the packet behind it;
// - more than 16384 unchanged rows become several line-skip words, which
//   decoders add up;
// - packet counts are kept within their fields (16383 a DELTA_FLC line,
//   255 a DELTA_FLI line) by charging each packet a penalty and coding the
//   line again with a larger one: the fewest packets, when it comes to
//   that, are far below either limit except for DELTA_FLI lines wider than
//   32385 pixels, which then go as DELTA_FLC.
// Copies and repeats carry at most 127 words (DELTA_FLC) or bytes
// (DELTA_FLI), as every reader reads them.
//
// The odd last column of a DELTA_FLC line is reached by a packet that
// starts at an odd pixel, so no last-pixel line word is written. Where the
// changes leave no pixel to skip (an odd width changed at both ends and at
// every even pixel, or a width of 1), no words can say the line: the
// delta then goes as DELTA_FLI, and only when that cannot be either (a
// DELTA_FLI line of more than 255 packets) does the DELTA_FLC carry the
// last pixel in a last-pixel word.
//
// The coding is the cheapest for the line whenever no gap of unchanged
// pixels is longer than 255 pixels and no packet longer than 127 words or
// bytes. With longer gaps the programme keeps one gap state a position, the
// cheapest and then the shortest; the one it drops could have saved one
// count-0 packet of that gap: at most 2 bytes more for each gap of 256 or
// more unchanged pixels. The programme counts no packet's length; one
// longer than a count can say is split as it is written, at most 4 bytes
// more (a repeat's head and word) for each split.
#include "encode/delta_walk.h"
#include "encode/encode.h"

#include <limits.h>
#include <string.h>

#include "boundary/callbacks.h"
#include "format/frames.h"

namespace {

constexpr int32_t kMaxRun = 127;  // words (DELTA_FLC) or bytes (DELTA_FLI) a packet
constexpr int32_t kMaxSkip = 255; // pixels in the column-skip byte
constexpr uint32_t kMaxRowSkip = 16384; // 0xC000
constexpr uint32_t kMaxFlcPackets = 0x3FFF; // a packet-count word with top bits 00
constexpr uint32_t kMaxFliPackets = 255;
// No way to get there: a state costs this or more. Costs that can be had
// stay far below it (a line's bytes are fewer than 2^18, its packets fewer
// than 2^15, each charged a penalty of at most 2^12), and those that cannot
// grow from it by less than 2^21 over a line, far below the sign bit.
constexpr int32_t kNone = 1 << 30;
// Penalties a packet, tried in turn until the packets fit their count. The
// last outweighs any saving a packet short of 4096 pixels can make.
constexpr int32_t kPenalties[] = {0, 2, 8, 32, 128, 4096};

// What the gap state at a boundary came from, kept for the boundaries the
// packets can be read back from: its kind in the top bits and the boundary
// it links back to, for a gap the one where it began (behind a packet or
// at the line's start), for a packet's end the packet's start.
constexpr uint32_t kLinkGap = 0;
constexpr uint32_t kLinkCopy = 1u << 20;
constexpr uint32_t kLinkRepeat = 2u << 20;
constexpr uint32_t kLinkLineStart = 3u << 20;
constexpr uint32_t kLinkKind = 3u << 20;
constexpr uint32_t kLinkAt = (1u << 20) - 1;

// Scratch of a line of width pixels: the links of its boundaries, then the
// packets read back (start, end and kind), last first.
struct Scratch {
    uint32_t *link;
    uint32_t *packets;
};

inline Scratch scratchOf(unsigned char *memory, int32_t width)
{
    uint32_t *words = reinterpret_cast<uint32_t *>(memory);
    return Scratch{words, words + width + 1};
}

inline bool differs(const unsigned char *a, const unsigned char *b, int32_t i)
{
    return a[i] != b[i];
}

// The first and the last pixel that differ; false when none does.
bool changedSpan(const unsigned char *a, const unsigned char *b, int32_t width, int32_t *first,
                 int32_t *last)
{
    int32_t i = 0;
    while (i + 8 <= width) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            break;
        i += 8;
    }
    while (i < width && a[i] == b[i])
        i++;
    if (i >= width)
        return false;
    *first = i;
    int32_t j = width;
    while (j - 8 > i) {
        uint64_t x, y;
        memcpy(&x, a + j - 8, 8);
        memcpy(&y, b + j - 8, 8);
        if (x != y)
            break;
        j -= 8;
    }
    while (a[j - 1] == b[j - 1])
        j--;
    *last = j - 1;
    return true;
}

// The next pixel from i on that differs, or width.
int32_t nextChange(const unsigned char *a, const unsigned char *b, int32_t i, int32_t width)
{
    while (i + 8 <= width) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            break;
        i += 8;
    }
    while (i < width && a[i] == b[i])
        i++;
    return i;
}

// A gap state: the cost so far and the pixels skipped since the last
// packet. A skip that would pass 255 pixels costs a count-0 packet.
inline void skipPixels(int32_t *cost, int32_t *skip, int32_t pixels, int32_t penalty)
{
    int32_t s = *skip + pixels;
    while (s > kMaxSkip) {
        s -= kMaxSkip;
        *cost += 2 + penalty;
    }
    *skip = s;
}

struct Out {
    unsigned char *at;
    int32_t length = 0;
    uint32_t packets = 0;

    void gap(int32_t pixels)
    {
        while (pixels > kMaxSkip) {
            at[length++] = static_cast<unsigned char>(kMaxSkip);
            at[length++] = 0;
            packets++;
            pixels -= kMaxSkip;
        }
        at[length++] = static_cast<unsigned char>(pixels);
    }
};

// The packets read back from the end at `end` (a packet from `start` of the
// kind given) into out: their gaps (count-0 packets for the long ones) and
// data. width is the pixels a word covers: 2 (DELTA_FLC) or 1 (DELTA_FLI).
void emitPackets(const Scratch &scratch, uint32_t start, uint32_t end, uint32_t kind,
                 const unsigned char *next, int32_t unit, Out *out)
{
    uint32_t count = 0;
    uint32_t *list = scratch.packets;
    for (;;) {
        list[3 * count] = start;
        list[3 * count + 1] = end;
        list[3 * count + 2] = kind;
        count++;
        uint32_t b = start;
        uint32_t link = scratch.link[b];
        if ((link & kLinkKind) == kLinkGap) {
            b = link & kLinkAt;
            link = scratch.link[b];
        }
        if ((link & kLinkKind) == kLinkLineStart)
            break;
        end = b;
        start = link & kLinkAt;
        kind = link & kLinkKind;
    }
    // Packets longer than a count can say go as several, back to back.
    uint32_t position = 0;
    while (count > 0) {
        count--;
        const uint32_t to = list[3 * count + 1];
        const bool repeat = list[3 * count + 2] == kLinkRepeat;
        for (uint32_t from = list[3 * count]; from < to;) {
            // Pixels to words or bytes by a shift: a division by a unit
            // known only at run time costs more than the rest of the packet.
            int32_t n = static_cast<int32_t>((to - from) >> (unit == 2 ? 1 : 0));
            n = n > kMaxRun ? kMaxRun : n;
            out->gap(static_cast<int32_t>(from - position));
            const uint32_t bytes = static_cast<uint32_t>(n * unit);
            if (repeat && n > 1) {
                out->at[out->length++] = static_cast<unsigned char>(-n);
                memcpy(out->at + out->length, next + from, static_cast<size_t>(unit));
                out->length += unit;
            } else {
                out->at[out->length++] = static_cast<unsigned char>(n);
                memcpy(out->at + out->length, next + from, bytes);
                out->length += static_cast<int32_t>(bytes);
            }
            out->packets++;
            from += bytes;
            position = from;
        }
    }
}

// ---- DELTA_FLC ------------------------------------------------------------
//
// States at boundary i, each the cheapest way to have dealt with pixels
// 0 to i - 1 and the words of the packet open there:
// - gap: no packet open; every pixel since the last packet is unchanged;
// - copy, even (a whole number of words: the packet may end) or odd;
// - repeat, even or odd: every pixel of the packet shows its first word.
// A packet starts only where the pixel or the one behind it changed (one
// that starts on two unchanged pixels is no cheaper than the one two
// pixels on), and packet states that cost as much as ending the packet and
// starting a new one are dropped, so that long unchanged stretches pass in
// one step. The step is written without branches on the pixels: lines of
// noise would mispredict most of them.

// The packets of the cheapest coding with the given penalty into out;
// false when there is none (width 1).
bool planFlc(const unsigned char *prev, const unsigned char *next, int32_t width, int32_t first,
             int32_t last, int32_t penalty, const Scratch &scratch, Out *out)
{
    const int32_t s0 = first > 0 ? first - 1 : 0;
    const int32_t stop = last + 2 < width ? last + 2 : width;
    uint32_t *const link = scratch.link;
    int32_t gapCost = 0;
    int32_t gapSkip = 0;
    skipPixels(&gapCost, &gapSkip, s0, penalty);
    int32_t gapBegin = s0;
    link[s0] = kLinkLineStart;
    int32_t copyOdd = kNone, copyEven = kNone, repOdd = kNone, repEven = kNone;
    int32_t copyOddAt = 0, copyEvenAt = 0, repOddAt = 0, repEvenAt = 0;
    int32_t repNew = kNone, repNewAt = 0;
    int32_t best = kNone;
    int32_t bestAt = 0, bestFrom = 0;
    bool bestRepeat = false;
    bool changed = differs(prev, next, s0);
    int32_t repeatKeptTo = 0;

    for (int32_t i = s0; i < stop; i++) {
        const bool changedNext = i + 1 < width && differs(prev, next, i + 1);
        // Every pixel of a repeat shows the word it started with.
        const bool sameAsWordBefore = next[i] == next[i >= 2 ? i - 2 : i];
        const int32_t startFrom = (changed || changedNext) ? gapCost : kNone;

        const int32_t newCopy = startFrom + 3 + penalty; // head, the word's first byte
        const int32_t goOnCopy = copyEven + 1;
        const bool copyGoesOn = goOnCopy < newCopy;
        const int32_t nCopyOdd = copyGoesOn ? goOnCopy : newCopy;
        const int32_t nCopyOddAt = copyGoesOn ? copyEvenAt : i;
        const int32_t nCopyEven = copyOdd + 1;

        // A repeat that goes on and one that starts here are kept apart
        // while their word is half done: the one going on must match the
        // word before, the new one takes whatever the next pixel is.
        const int32_t nRepNew = startFrom + 4 + penalty; // head and the word
        const int32_t nRepOdd = sameAsWordBefore ? repEven : kNone;
        const int32_t nRepOddAt = repEvenAt;
        const bool fromOld = sameAsWordBefore && repOdd < repNew;
        const int32_t nRepEven = fromOld ? repOdd : repNew;
        const int32_t nRepEvenAt = fromOld ? repOddAt : repNewAt;

        // The gap state: the gap going on, or the cheaper packet ending
        // here (a tie goes to the packet, whose skip is shorter).
        const bool skipFull = gapSkip >= kMaxSkip;
        const int32_t goOnGap = changed ? kNone : gapCost + (skipFull ? 2 + penalty : 0);
        const int32_t goOnSkip = skipFull ? 1 : gapSkip + 1;
        const bool repEnds = nRepEven < nCopyEven;
        const int32_t packetEnd = repEnds ? nRepEven : nCopyEven;
        const bool ends = packetEnd <= goOnGap;
        const int32_t nGap = ends ? packetEnd : goOnGap;
        const int32_t nSkip = ends ? 0 : goOnSkip;
        const uint32_t endLink = repEnds ? kLinkRepeat | uint32_t(nRepEvenAt)
                                         : kLinkCopy | uint32_t(copyOddAt);
        link[i + 1] = ends ? endLink : kLinkGap | uint32_t(gapBegin);
        gapBegin = ends ? i + 1 : gapBegin;

        if (i + 1 > last) {
            if (nCopyEven < best) {
                best = nCopyEven;
                bestAt = i + 1;
                bestFrom = copyOddAt;
                bestRepeat = false;
            }
            if (nRepEven < best) {
                best = nRepEven;
                bestAt = i + 1;
                bestFrom = nRepEvenAt;
                bestRepeat = true;
            }
        }
        // A packet that costs as much as ending it and starting another.
        copyEven = nCopyEven < nGap + 2 + penalty ? nCopyEven : kNone;
        copyEvenAt = copyOddAt;
        repEven = nRepEven < nGap + 4 + penalty ? nRepEven : kNone;
        repEvenAt = nRepEvenAt;
        copyOdd = nCopyOdd;
        copyOddAt = nCopyOddAt;
        repOdd = nRepOdd;
        repOddAt = nRepOddAt;
        repNew = nRepNew;
        repNewAt = i;
        gapCost = nGap;
        gapSkip = nSkip;
        changed = changedNext;

        // A stretch of changed pixels that repeat no word: nothing but the
        // two copies (one a parity) go on through it, each a byte a pixel,
        // and the cheaper ends at every boundary. On to its end in one step.
        if (copyEven < kNone && copyOdd < kNone && gapCost == copyEven && i + 1 < last) {
            int32_t e = i + 1;
            while (e < last && differs(prev, next, e) && next[e] != next[e - 2])
                e++;
            const int32_t length = e - (i + 1);
            if (length >= 3) {
                int32_t evenCost = copyEven + length, oddCost = copyOdd + length;
                int32_t evenAt = copyEvenAt, oddAt = copyOddAt;
                if (length & 1) {
                    const int32_t c = evenCost, a = evenAt;
                    evenCost = oddCost;
                    evenAt = oddAt;
                    oddCost = c;
                    oddAt = a;
                }
                copyEven = evenCost;
                copyEvenAt = evenAt;
                copyOdd = oddCost;
                copyOddAt = oddAt;
                link[e] = kLinkCopy | uint32_t(evenAt);
                link[e - 1] = kLinkCopy | uint32_t(oddAt);
                link[e - 2] = kLinkCopy | uint32_t(evenAt);
                repNew = oddCost - 1 + 4 + penalty;
                repNewAt = e - 1;
                repEven = evenCost + 2 + penalty;
                repEvenAt = e - 2;
                repOdd = kNone;
                gapCost = evenCost;
                gapSkip = 0;
                gapBegin = e;
                i = e - 1;
                changed = differs(prev, next, e);
                continue;
            }
        }

        // No copy open in an unchanged stretch: on to the pixel in front of
        // the next change. An open repeat goes too unless it reaches that
        // change: ended where it is, it costs the same.
        if (copyEven >= kNone && copyOdd >= kNone && gapCost < kNone && !changed && i + 2 < stop &&
            i + 1 >= repeatKeptTo && !differs(prev, next, i + 2) && !differs(prev, next, i)) {
            const int32_t change = nextChange(prev, next, i + 3, width);
            if (repEven < kNone || repOdd < kNone) {
                bool reaches = change < width;
                for (int32_t p = i + 1; reaches && p <= change; p++)
                    reaches = next[p] == next[p - 2];
                if (reaches)
                    repeatKeptTo = change;
                else
                    repEven = repOdd = kNone;
            }
            if (repEven >= kNone && repOdd >= kNone) {
                int32_t to = change - 1;
                if (to > stop)
                    to = stop;
                skipPixels(&gapCost, &gapSkip, to - (i + 1), penalty);
                link[to] = kLinkGap | uint32_t(gapBegin);
                i = to - 1;
                changed = to < width && differs(prev, next, to);
            }
        }
    }
    if (best >= kNone)
        return false;
    emitPackets(scratch, uint32_t(bestFrom), uint32_t(bestAt),
                bestRepeat ? kLinkRepeat : kLinkCopy, next, 2, out);
    return true;
}

// ---- DELTA_FLI ------------------------------------------------------------
//
// The same programme over bytes: a gap state, a copy and a repeat (every
// pixel of it shows its first byte). A packet starts only at a changed
// pixel and ends behind one.

bool planFli(const unsigned char *prev, const unsigned char *next, int32_t width, int32_t first,
             int32_t last, int32_t penalty, const Scratch &scratch, Out *out)
{
    const int32_t s0 = first;
    const int32_t stop = last + 1;
    uint32_t *const link = scratch.link;
    int32_t gapCost = 0;
    int32_t gapSkip = 0;
    skipPixels(&gapCost, &gapSkip, s0, penalty);
    int32_t gapBegin = s0;
    link[s0] = kLinkLineStart;
    int32_t copy = kNone, rep = kNone;
    int32_t copyAt = 0, repAt = 0;
    int32_t repeatKeptTo = 0;

    for (int32_t i = s0; i < stop; i++) {
        const bool changed = differs(prev, next, i);
        const bool sameAsBefore = next[i] == next[i > 0 ? i - 1 : i];
        const int32_t startFrom = changed ? gapCost : kNone;

        const int32_t fresh = startFrom + 3 + penalty; // head and the byte
        const int32_t goOnCopy = copy + 1;
        const bool copyGoesOn = goOnCopy < fresh;
        const int32_t nCopy = copyGoesOn ? goOnCopy : fresh;
        const int32_t nCopyAt = copyGoesOn ? copyAt : i;
        const int32_t goOnRep = sameAsBefore ? rep : kNone;
        const bool repGoesOn = goOnRep < fresh;
        const int32_t nRep = repGoesOn ? goOnRep : fresh;
        const int32_t nRepAt = repGoesOn ? repAt : i;

        const bool skipFull = gapSkip >= kMaxSkip;
        const int32_t goOnGap = changed ? kNone : gapCost + (skipFull ? 2 + penalty : 0);
        const int32_t goOnSkip = skipFull ? 1 : gapSkip + 1;
        const bool repEnds = nRep < nCopy;
        const int32_t packetEnd = repEnds ? nRep : nCopy;
        const bool ends = packetEnd <= goOnGap;
        const int32_t nGap = ends ? packetEnd : goOnGap;
        const int32_t nSkip = ends ? 0 : goOnSkip;
        const uint32_t endLink =
            repEnds ? kLinkRepeat | uint32_t(nRepAt) : kLinkCopy | uint32_t(nCopyAt);
        link[i + 1] = ends ? endLink : kLinkGap | uint32_t(gapBegin);
        gapBegin = ends ? i + 1 : gapBegin;

        copy = nCopy < nGap + 2 + penalty ? nCopy : kNone;
        copyAt = nCopyAt;
        rep = nRep < nGap + 3 + penalty ? nRep : kNone;
        repAt = nRepAt;
        gapCost = nGap;
        gapSkip = nSkip;

        // A stretch of changed pixels each unlike the one before: the copy
        // goes on through it, a byte a pixel, and ends at every boundary; a
        // repeat can only start. On to its end in one step.
        if (copy < kNone && gapCost == copy && i + 1 < last) {
            int32_t e = i + 1;
            while (e < last && differs(prev, next, e) && next[e] != next[e - 1])
                e++;
            const int32_t length = e - (i + 1);
            if (length >= 2) {
                copy += length;
                gapCost = copy;
                gapSkip = 0;
                gapBegin = e;
                rep = copy - 1 + 3 + penalty;
                repAt = e - 1;
                link[e - 1] = kLinkCopy | uint32_t(copyAt);
                link[e] = kLinkCopy | uint32_t(copyAt);
                i = e - 1;
                continue;
            }
        }
        // A run of changed pixels of one value, a repeat open on it and
        // cheapest: it goes on through the run at no cost.
        if (rep < kNone && copy >= kNone && gapCost == rep && i + 1 < last) {
            int32_t e = i + 1;
            while (e < last && differs(prev, next, e) && next[e] == next[e - 1])
                e++;
            if (e - (i + 1) >= 2) {
                gapBegin = e;
                link[e] = kLinkRepeat | uint32_t(repAt);
                i = e - 1;
                continue;
            }
        }

        if (copy >= kNone && gapCost < kNone && i + 1 < stop && i + 1 >= repeatKeptTo &&
            !differs(prev, next, i + 1)) {
            const int32_t change = nextChange(prev, next, i + 2, width);
            if (rep < kNone) {
                bool reaches = change < width;
                for (int32_t p = i + 1; reaches && p <= change; p++)
                    reaches = next[p] == next[p - 1];
                if (reaches)
                    repeatKeptTo = change;
                else
                    rep = kNone;
            }
            if (rep >= kNone) {
                int32_t to = change;
                if (to > stop)
                    to = stop;
                skipPixels(&gapCost, &gapSkip, to - (i + 1), penalty);
                link[to] = kLinkGap | uint32_t(gapBegin);
                i = to - 1;
            }
        }
    }
    // The last change is the end: a packet reaching past it costs more
    // (a copy) or the same (a repeat).
    const uint32_t end = link[stop];
    if ((end & kLinkKind) != kLinkCopy && (end & kLinkKind) != kLinkRepeat)
        return false;
    emitPackets(scratch, end & kLinkAt, uint32_t(stop), end & kLinkKind, next, 1, out);
    return true;
}

using Planner = bool (*)(const unsigned char *, const unsigned char *, int32_t, int32_t, int32_t,
                         int32_t, const Scratch &, Out *);

// The cheapest coding whose packets fit limit, the penalty raised as needed.
int32_t codeLine(Planner plan, uint32_t limit, const unsigned char *prev,
                 const unsigned char *next, int32_t width, int32_t first, int32_t last,
                 unsigned char *scratch, unsigned char *out, int32_t *length, uint32_t *packets)
{
    for (const int32_t penalty : kPenalties) {
        Out o{out};
        if (!plan(prev, next, width, first, last, penalty, scratchOf(scratch, width), &o))
            return DELTA_LINE_UNCODABLE;
        if (o.packets <= limit) {
            *length = o.length;
            *packets = o.packets;
            return DELTA_LINE_CODED;
        }
    }
    return DELTA_LINE_UNCODABLE;
}

} // namespace

int32_t deltaLineScratchSize(int32_t width)
{
    // A link a boundary, three words a packet (fewer than one a pixel).
    return 16 * ((width > 0 ? width : 0) + 2);
}

int32_t deltaLineBound(int32_t width)
{
    // 3 bytes a pixel at most (a DELTA_FLI packet of one byte), 2 bytes for
    // every 255 pixels skipped.
    const int64_t w = width > 0 ? width : 0;
    return static_cast<int32_t>(3 * w + 2 * (w / kMaxSkip) + 16);
}

int32_t codeFlcLine(const unsigned char *previous, const unsigned char *next, int32_t width,
                    unsigned char *scratch, unsigned char *out, int32_t *length,
                    uint32_t *packets)
{
    int32_t first = 0, last = 0;
    if (width <= 0 || !changedSpan(previous, next, width, &first, &last))
        return DELTA_LINE_SAME;
    return codeLine(planFlc, kMaxFlcPackets, previous, next, width, first, last, scratch, out,
                    length, packets);
}

int32_t codeFliLine(const unsigned char *previous, const unsigned char *next, int32_t width,
                    unsigned char *scratch, unsigned char *out, int32_t *length,
                    uint32_t *packets)
{
    int32_t first = 0, last = 0;
    if (width <= 0 || !changedSpan(previous, next, width, &first, &last))
        return DELTA_LINE_SAME;
    return codeLine(planFli, kMaxFliPackets, previous, next, width, first, last, scratch, out,
                    length, packets);
}

namespace {

// Bytes held in memory in a chain of kernel blocks, appended to and then
// written out in order; the blocks are given back when it goes.
struct HeldBytes {
    // The first block is small, each next one twice the last up to kBlock:
    // most deltas take a few kilobytes, and a block can cost the kernel in
    // proportion to its size (ours fills every block it hands out).
    static constexpr int32_t kFirstBlock = 4 * 1024;
    static constexpr int32_t kBlock = 64 * 1024;
    struct Block {
        Block *next;
        int32_t used;
        int32_t capacity;
        unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
    };
    Block *head = nullptr;
    Block *tail = nullptr;
    uint64_t total = 0;

    HeldBytes() = default;
    ~HeldBytes() { release(); }
    HeldBytes(const HeldBytes &) = delete;
    HeldBytes &operator=(const HeldBytes &) = delete;

    bool append(const unsigned char *bytes, int32_t count)
    {
        while (count > 0) {
            if (!tail || tail->used == tail->capacity) {
                const int32_t capacity =
                    !tail ? kFirstBlock : tail->capacity < kBlock ? 2 * tail->capacity : kBlock;
                void *memory = kernMemAlloc(int32_t(sizeof(Block)) + capacity);
                if (!memory)
                    return false;
                Block *b = static_cast<Block *>(memory);
                b->next = nullptr;
                b->used = 0;
                b->capacity = capacity;
                (tail ? tail->next : head) = b;
                tail = b;
            }
            const int32_t room = tail->capacity - tail->used;
            const int32_t n = count < room ? count : room;
            memcpy(tail->data() + tail->used, bytes, static_cast<size_t>(n));
            tail->used += n;
            bytes += n;
            count -= n;
            total += static_cast<uint32_t>(n);
        }
        return true;
    }
    bool zeros(int32_t count)
    {
        static const unsigned char none[64] = {0};
        while (count > 0) {
            const int32_t n = count < 64 ? count : 64;
            if (!append(none, n))
                return false;
            count -= n;
        }
        return true;
    }
    bool writeTo(int32_t file) const
    {
        for (Block *b = head; b; b = b->next)
            if (b->used > 0 && !writeAll(file, b->data(), b->used))
                return false;
        return true;
    }
    void release()
    {
        while (head) {
            Block *n = head->next;
            kernMemFree(head);
            head = n;
        }
        tail = nullptr;
        total = 0;
    }
};

// Bytes a line block must hold for a line of either picture, and for the
// width the walk compares.
int32_t lineBlockSize(const DeltaWalk &walk)
{
    int32_t size = walk.width > 0 ? walk.width : 1;
    const int32_t previous = lineFetchSize(walk.previous), next = lineFetchSize(walk.next);
    if (previous > size)
        size = previous;
    if (next > size)
        size = next;
    return size;
}

constexpr uint64_t kUnusable = UINT64_MAX;

// The two codings of one delta as the walk builds them.
struct Codings {
    bool keep; // the coded lines are held to be written at the end
    // DELTA_FLC: the lines' bytes, the rows since the last line, the lines.
    uint64_t flc = 8;
    uint32_t flcSkipped = 0;
    uint16_t flcLines = 0;
    HeldBytes flcBytes;
    // DELTA_FLI: the bytes of the rows from the first changed one to the
    // last, the first, and the row behind the last.
    uint64_t fli = 10;
    int32_t fliFirst = -1;
    int32_t fliEnd = 0;
    HeldBytes fliBytes;

    // A DELTA_FLC that needs last-pixel words, which some readers put
    // elsewhere or ignore, is written only when the DELTA_FLI cannot be.
    bool flcLastPixel = false;

    uint64_t fliSize() const { return fli == kUnusable ? kUnusable : fli + (fli & 1); }
    bool choosesFli() const
    {
        return fli != kUnusable && (fliSize() < flc || flcLastPixel);
    }
    uint64_t smaller() const { return choosesFli() ? fliSize() : flc; }
    // The smaller as it stands, for the size check.
    uint64_t least() const { return fliSize() < flc ? fliSize() : flc; }

    void dropFlc()
    {
        flc = kUnusable;
        flcBytes.release();
    }
    void dropFli()
    {
        fli = kUnusable;
        fliBytes.release();
    }

    // One changed line j. False when memory ran out.
    bool addFlc(const unsigned char *packets, int32_t length, uint32_t packetCount,
                int32_t lastPixel)
    {
        if (flc == kUnusable)
            return true;
        unsigned char words[18];
        int32_t n = 0;
        while (flcSkipped > 0) {
            const uint32_t rows = flcSkipped > kMaxRowSkip ? kMaxRowSkip : flcSkipped;
            putU16(words + n, static_cast<uint16_t>(-static_cast<int32_t>(rows)));
            n += 2;
            flcSkipped -= rows;
            if (n == 14) {
                if (keep && !flcBytes.append(words, n))
                    return false;
                flc += uint32_t(n);
                n = 0;
            }
        }
        if (lastPixel >= 0) {
            putU16(words + n, static_cast<uint16_t>(0x8000 | lastPixel));
            n += 2;
            flcLastPixel = true;
        }
        putU16(words + n, static_cast<uint16_t>(packetCount));
        n += 2;
        flc += uint32_t(n) + uint32_t(length);
        flcLines++;
        return !keep || (flcBytes.append(words, n) && flcBytes.append(packets, length));
    }
    bool addFli(int32_t j, const unsigned char *packets, int32_t length, uint32_t packetCount)
    {
        if (fli == kUnusable)
            return true;
        // Rows between the last line and this one: packet count 0.
        const int32_t between = fliFirst < 0 ? 0 : j - fliEnd;
        if (fliFirst < 0)
            fliFirst = j;
        const unsigned char count = static_cast<unsigned char>(packetCount);
        fli += uint32_t(between) + 1 + uint32_t(length);
        fliEnd = j + 1;
        return !keep || (fliBytes.zeros(between) && fliBytes.append(&count, 1) &&
                         fliBytes.append(packets, length));
    }

    // The chosen sub-chunk at the current position.
    int32_t write(int32_t file)
    {
        unsigned char head[10] = {0};
        if (choosesFli()) {
            putU32(head, static_cast<uint32_t>(fliSize()));
            putU16(head + 4, DELTA_FLI);
            putU16(head + 6, static_cast<uint16_t>(fliFirst < 0 ? 0 : fliFirst));
            putU16(head + 8, static_cast<uint16_t>(fliFirst < 0 ? 0 : fliEnd - fliFirst));
            if (!writeAll(file, head, 10) || !fliBytes.writeTo(file))
                return ResultWriteFailed;
            // An odd length gets a pad byte: readers step to an even offset
            // behind each sub-chunk.
            static const unsigned char pad = 0;
            if ((fli & 1) && !writeAll(file, &pad, 1))
                return ResultWriteFailed;
            return ResultOk;
        }
        putU32(head, static_cast<uint32_t>(flc));
        putU16(head + 4, DELTA_FLC);
        putU16(head + 6, flcLines);
        if (!writeAll(file, head, 8) || !flcBytes.writeTo(file))
            return ResultWriteFailed;
        return ResultOk;
    }
};

} // namespace

int32_t writeDeltaWalk(const DeltaWalk &walk, uint32_t *size, int32_t file)
{
    *size = 8;
    if (walk.outgrown)
        *walk.outgrown = false;
    const bool writing = !walk.measureOnly;

    // The host sees this bit in every row fetch.
    if (walk.previous.request)
        walk.previous.request->flags |= FLT_SAVE_FLAG_FETCHING;
    if (walk.next.request)
        walk.next.request->flags |= FLT_SAVE_FLAG_FETCHING;

    const int32_t width = walk.width;
    const int32_t lineSize = lineBlockSize(walk);
    if (width > 0xFFFF)
        return ResultNoMemory;
    KernBlock<unsigned char> nextBlock(lineSize), previousBlock(lineSize);
    KernBlock<unsigned char> traceBlock(deltaLineScratchSize(width));
    KernBlock<unsigned char> flcBlock(deltaLineBound(width)), fliBlock(deltaLineBound(width));
    unsigned char *const next = nextBlock.get(), *const previous = previousBlock.get();
    unsigned char *const trace = traceBlock.get();
    unsigned char *const flcLine = flcBlock.get(), *const fliLine = fliBlock.get();
    if (!next || !previous || !trace || !flcLine || !fliLine)
        return ResultNoMemory;
    Codings c;
    c.keep = writing;
    int32_t result = ResultOk;

    // The raw picture the size check measures against: the one the lines
    // come from (a page bitmap has the animation's size).
    const BitmapHandle *converted = walk.next.convertedBitmap;
    const uint64_t rawSize =
        walk.next.lines != PictureLines::Converted
            ? uint64_t(uint32_t(walk.width)) * uint32_t(walk.rows)
        : converted ? uint64_t(uint32_t(converted->height)) * uint32_t(converted->width)
                    : 0;
    for (int32_t j = 0; result == ResultOk && j < walk.rows; j++) {
        result = fetchLine(walk.next, j, next);
        if (result != ResultOk)
            break;
        result = fetchLine(walk.previous, j, previous);
        if (result != ResultOk)
            break;

        int32_t first = 0, last = 0;
        if (width <= 0 || !changedSpan(previous, next, width, &first, &last)) {
            c.flcSkipped++;
            continue;
        }
        if (c.flc != kUnusable) {
            int32_t length = 0;
            uint32_t packets = 0;
            int32_t lastPixel = -1;
            int32_t coded = codeLine(planFlc, kMaxFlcPackets, previous, next, width, first, last,
                                     trace, flcLine, &length, &packets);
            if (coded == DELTA_LINE_UNCODABLE) {
                // An odd width whose changes leave no pixel to skip: the
                // words cover all but the last pixel, which goes in a
                // last-pixel word. Only where nothing else can say the
                // change (see Codings::choosesFli).
                lastPixel = next[width - 1];
                length = 0;
                packets = 0;
                int32_t f = 0, l = 0;
                if (width > 1 && changedSpan(previous, next, width - 1, &f, &l))
                    coded = codeLine(planFlc, kMaxFlcPackets, previous, next, width - 1, f, l,
                                     trace, flcLine, &length, &packets);
                else
                    coded = DELTA_LINE_CODED;
            }
            if (coded != DELTA_LINE_CODED)
                c.dropFlc();
            else if (!c.addFlc(flcLine, length, packets, lastPixel))
                result = ResultNoMemory;
        }
        if (c.fli != kUnusable) {
            int32_t length = 0;
            uint32_t packets = 0;
            if (codeLine(planFli, kMaxFliPackets, previous, next, width, first, last, trace,
                         fliLine, &length, &packets) == DELTA_LINE_CODED) {
                if (!c.addFli(j, fliLine, length, packets))
                    result = ResultNoMemory;
            } else {
                c.dropFli();
            }
        }
        if (walk.outgrown && c.least() > rawSize) {
            *walk.outgrown = true;
            *size = static_cast<uint32_t>(c.least());
            break;
        }
    }
    if (result == ResultOk && !(walk.outgrown && *walk.outgrown)) {
        *size = static_cast<uint32_t>(c.smaller());
        if (writing)
            result = c.write(file);
    }
    return result;
}

int32_t writeDeltaChunk(SaveRequest *request, ConversionContext *conversionContext,
                        BitmapHandle *convertedBitmap, uint32_t *size, FlicDecodeState *state,
                        bool *outgrown, int32_t file)
{
    const int32_t width = request->bitmap->width, rows = request->bitmap->height;
    DeltaWalk walk;
    walk.previous = workingLines(state, width, rows);
    walk.next = pageLines(nullptr, request, conversionContext, convertedBitmap);
    walk.width = width;
    walk.rows = rows;
    walk.outgrown = outgrown;
    return writeDeltaWalk(walk, size, file);
}
