// BYTE_RUN: every line run-length coded on its own, as the smallest coding
// within 255 packets, so that the packet-count byte in front of the line
// holds the packets' true number.
#include "encode/encode.h"

#include <stdint.h>
#include <string.h>

#include "boundary/callbacks.h"

namespace {

constexpr int32_t kMaxPacket = 127;
constexpr int32_t kMaxLinePackets = 255;
// The most packets a coding over 255 may have for joinNeighbours to take
// it down to 255.
constexpr int32_t kMaxJoinedPackets = kMaxLinePackets + 64;

// The costs the coder compares: (kByteWeight x bytes + a weight x packets)
// above kTieBits, the number of packets below them. Without a packet weight
// that is the smallest coding of the line.
constexpr int kTieBits = 16;
constexpr int64_t kByteWeight = 64;

// A packet as the coder keeps it: its length, with kRunBit set for a run.
constexpr unsigned char kRunBit = 0x80;

int32_t codedBound(int32_t width)
{
    // Literals of 127 cost one byte more than the pixels they carry.
    return width + (width + kMaxPacket - 1) / kMaxPacket + 1;
}

// The scratch behind the coded bytes in the output block: a cost for each
// pixel boundary, then the packet ending there.
struct Scratch {
    int64_t *cost;         // width + 1
    unsigned char *choice; // width + 1
};

Scratch scratchOf(unsigned char *output, int32_t width)
{
    const uintptr_t coded = reinterpret_cast<uintptr_t>(output) + uintptr_t(codedBound(width));
    const uintptr_t aligned = (coded + 7) & ~uintptr_t(7);
    Scratch s;
    s.cost = reinterpret_cast<int64_t *>(aligned);
    s.choice = reinterpret_cast<unsigned char *>(s.cost + width + 1);
    return s;
}

// The cheapest coding of every prefix of the line, pixels [0, i) for i = 0
// to width, at perByte for each byte and perPacket for each packet:
// choice[i] is the packet that ends it. cost never falls as i grows
// (dropping a prefix's last pixel never costs more), so the cheapest start
// of a run ending at i is the earliest that the equal stretch and the run's
// 127 allow, and a literal's best start is kept by a window of the last 127
// boundaries ordered by cost[j] - j x perByte. Returns the packets of the
// whole line's coding.
template <typename Cost>
int32_t cheapestCodingOf(const unsigned char *line, int32_t width, Cost perByte, Cost perPacket,
                         Cost *cost, unsigned char *choice)
{
    const Cost runCost = 2 * perByte + perPacket;
    const Cost literalCost = perByte + perPacket;
    Cost windowKey[kMaxPacket + 1];
    int32_t windowAt[kMaxPacket + 1];
    int32_t first = 0, count = 0; // ring of at most 127 boundaries
    int32_t stretch = 0;          // where the equal stretch holding pixel i - 1 begins
    cost[0] = 0;
    for (int32_t i = 1; i <= width; i++) {
        stretch = i >= 2 && line[i - 1] != line[i - 2] ? i - 1 : stretch;
        const Cost key = cost[i - 1] - Cost(i - 1) * perByte;
        while (count > 0 && windowKey[(first + count - 1) & kMaxPacket] >= key)
            count--;
        windowKey[(first + count) & kMaxPacket] = key;
        windowAt[(first + count) & kMaxPacket] = i - 1;
        count++;
        if (windowAt[first] < i - kMaxPacket) {
            first = (first + 1) & kMaxPacket;
            count--;
        }
        const Cost literal = windowKey[first] + Cost(i) * perByte + literalCost;
        const int32_t runFrom = stretch > i - kMaxPacket ? stretch : i - kMaxPacket;
        const Cost run = cost[runFrom] + runCost;
        const bool isRun = run <= literal;
        cost[i] = isRun ? run : literal;
        choice[i] = static_cast<unsigned char>(isRun ? kRunBit | (i - runFrom)
                                                     : i - windowAt[first]);
    }
    int32_t packets = 0;
    for (int32_t i = width; i > 0; i -= choice[i] & ~kRunBit)
        packets++;
    return packets;
}

// The cheapest coding at packetWeight for each packet against kByteWeight
// for each byte; of two codings of the same weighted cost the one of fewer
// packets wins (each packet costs one more below kTieBits). Without a
// packet weight, and up to BYTE_RUN_MAX_WIDTH, 32 bits hold bytes x
// (width + 1) + packets, which is the same order and quicker.
int32_t cheapestCoding(const unsigned char *line, int32_t width, int64_t packetWeight,
                       const Scratch &s)
{
    if (packetWeight == 0 && width <= BYTE_RUN_MAX_WIDTH)
        return cheapestCodingOf<int32_t>(line, width, width + 1, 1,
                                         reinterpret_cast<int32_t *>(s.cost), s.choice);
    return cheapestCodingOf<int64_t>(line, width, kByteWeight << kTieBits,
                                     (packetWeight << kTieBits) + 1, s.cost, s.choice);
}

// The packets of the coding that cheapestCoding left, in line order, into
// packets (the cost array, no longer needed, holds them).
unsigned char *packetsInOrder(const Scratch &s, int32_t width, int32_t count)
{
    unsigned char *packets = reinterpret_cast<unsigned char *>(s.cost);
    int32_t k = count;
    for (int32_t i = width; i > 0; i -= s.choice[i] & ~kRunBit)
        packets[--k] = s.choice[i];
    return packets;
}

// A run drawn out of a literal: the equal stretch [from, to) and what it
// saves (gain bytes for added packets).
struct Extraction {
    int32_t gain = 0, added = 1, from = 0, to = 0;
    bool better(int32_t g, int32_t a) const
    {
        return g > 0 && (gain <= 0 || int64_t(g) * added > int64_t(gain) * a);
    }
};

// The best extraction of the literal of length pixels at x: best of all,
// and best of those that add at most one packet.
void bestExtractions(const unsigned char *line, int32_t x, int32_t length, Extraction *any,
                     Extraction *one)
{
    *any = Extraction();
    *one = Extraction();
    const int32_t end = x + length;
    for (int32_t from = x; from < end;) {
        int32_t to = from + 1;
        while (to < end && line[to] == line[from])
            to++;
        const bool atStart = from == x, atEnd = to == end;
        const int32_t n = to - from;
        const int32_t added = atStart && atEnd ? 0 : atStart || atEnd ? 1 : 2;
        const int32_t gain = added == 0 ? n - 1 : n - 1 - added;
        if (any->better(gain, added))
            *any = Extraction{gain, added, from, to};
        if (added <= 1 && one->better(gain, added))
            *one = Extraction{gain, added, from, to};
        from = to;
    }
}

// Spends the packets a capped coding has left below 255 where they save the
// most bytes a packet: an equal stretch inside a literal becomes a run of
// its own (one packet more at the literal's end, two inside it, none when
// it is the whole literal). Each literal's best choice is kept and found
// again only when the literal splits. Returns the new number of packets.
int32_t spendSpare(const unsigned char *line, unsigned char *packets, int32_t count)
{
    if (count > kMaxLinePackets)
        return count;
    Extraction any[kMaxLinePackets], one[kMaxLinePackets];
    for (int32_t p = 0, x = 0; p < count; x += packets[p] & ~kRunBit, p++) {
        if (packets[p] & kRunBit)
            any[p] = one[p] = Extraction();
        else
            bestExtractions(line, x, packets[p], &any[p], &one[p]);
    }
    for (;;) {
        const int32_t spare = kMaxLinePackets - count;
        int32_t best = -1, start = 0;
        Extraction pick;
        for (int32_t p = 0, x = 0; p < count; x += packets[p] & ~kRunBit, p++) {
            const Extraction &e = spare >= 2 ? any[p] : one[p];
            if (e.added <= spare && pick.better(e.gain, e.added)) {
                pick = e;
                best = p;
                start = x;
            }
        }
        if (best < 0)
            return count;
        // The literal splits into what lies before the run, the run and
        // what lies behind it.
        const int32_t before = pick.from - start;
        const int32_t after = start + packets[best] - pick.to;
        unsigned char pieces[3];
        int32_t at[3];
        int32_t n = 0;
        if (before > 0) {
            at[n] = start;
            pieces[n++] = static_cast<unsigned char>(before);
        }
        at[n] = pick.from;
        pieces[n++] = static_cast<unsigned char>(kRunBit | (pick.to - pick.from));
        if (after > 0) {
            at[n] = pick.to;
            pieces[n++] = static_cast<unsigned char>(after);
        }
        const size_t tail = size_t(count - best - 1);
        memmove(packets + best + n, packets + best + 1, tail);
        memmove(any + best + n, any + best + 1, tail * sizeof *any);
        memmove(one + best + n, one + best + 1, tail * sizeof *one);
        for (int32_t k = 0; k < n; k++) {
            packets[best + k] = pieces[k];
            if (pieces[k] & kRunBit)
                any[best + k] = one[best + k] = Extraction();
            else
                bestExtractions(line, at[k], pieces[k], &any[best + k], &one[best + k]);
        }
        count += n - 1;
    }
}

// The other way to 255: a coding of more packets whose neighbours are
// joined where that costs the fewest bytes a packet saved (two or three
// packets into one literal, or two runs of one value into one run).
// Returns the new number of packets: 255, or more when no neighbours can join.
int32_t joinNeighbours(const unsigned char *line, unsigned char *packets, int32_t count)
{
    auto cost = [](unsigned char p) { return p & kRunBit ? 2 : 1 + p; };
    while (count > kMaxLinePackets) {
        int32_t bestDelta = 0, bestSaved = 0, bestPacket = -1, bestJoined = 0;
        bool bestRun = false;
        int32_t x = 0;
        for (int32_t p = 0; p + 1 < count; x += packets[p] & ~kRunBit, p++) {
            int32_t length = packets[p] & ~kRunBit, bytes = cost(packets[p]);
            for (int32_t joined = 2; joined <= 3 && p + joined <= count; joined++) {
                const unsigned char next = packets[p + joined - 1];
                length += next & ~kRunBit;
                bytes += cost(next);
                if (length > kMaxPacket)
                    break;
                const bool run = joined == 2 && (packets[p] & next & kRunBit) &&
                                 line[x] == line[x + length - 1];
                const int32_t delta = (run ? 2 : 1 + length) - bytes;
                const int32_t saved = joined - 1;
                if (bestPacket < 0 || int64_t(delta) * bestSaved < int64_t(bestDelta) * saved) {
                    bestDelta = delta;
                    bestSaved = saved;
                    bestPacket = p;
                    bestJoined = joined;
                    bestRun = run;
                }
            }
        }
        if (bestPacket < 0)
            return count; // pieces too long to join: the caller keeps the other coding
        int32_t length = 0;
        for (int32_t k = 0; k < bestJoined; k++)
            length += packets[bestPacket + k] & ~kRunBit;
        packets[bestPacket] = static_cast<unsigned char>(bestRun ? kRunBit | length : length);
        memmove(packets + bestPacket + 1, packets + bestPacket + bestJoined,
                size_t(count - bestPacket - bestJoined));
        count -= bestJoined - 1;
    }
    return count;
}

int32_t bytesOf(const unsigned char *packets, int32_t count)
{
    int32_t bytes = 1;
    for (int32_t p = 0; p < count; p++)
        bytes += packets[p] & kRunBit ? 2 : 1 + packets[p];
    return bytes;
}

} // namespace

int64_t byteRunLineBlock(int32_t width)
{
    if (width <= 0)
        return 1;
    return int64_t(codedBound(width)) + 8 + 9 * (int64_t(width) + 1);
}

int32_t encodeByteRunLine(const unsigned char *line, unsigned char *output, int32_t width,
                          int32_t *outputLength)
{
    if (width <= 0) {
        output[0] = 0;
        *outputLength = 1;
        return ResultOk;
    }
    const Scratch s = scratchOf(output, width);
    int32_t count = cheapestCoding(line, width, 0, s);
    if (count > kMaxLinePackets && width <= BYTE_RUN_MAX_WIDTH) {
        // Too many packets for the count byte. A weight on packets trades
        // bytes for packets along the cheapest exchanges: the smallest
        // weight whose coding fits is searched for (at the largest, fewest
        // packets come first, and 127-pixel literals fit any line this
        // wide), and the packets it leaves spare are spent again.
        // The weight grows by doubling first: exchanges seldom cost more
        // than a few bytes a packet, so few codings are tried.
        const int64_t most = kByteWeight * (2 * int64_t(width) + 2);
        int64_t low = 0, high = kByteWeight;
        while (high < most && cheapestCoding(line, width, high, s) > kMaxLinePackets) {
            low = high;
            high = 2 * high < most ? 2 * high : most;
        }
        while (high - low > 1) {
            const int64_t middle = low + (high - low) / 2;
            if (cheapestCoding(line, width, middle, s) <= kMaxLinePackets)
                high = middle;
            else
                low = middle;
        }
        // Both neighbours of the breakpoint come near the smallest coding
        // within 255: the one below with its spare packets spent, the one
        // above with neighbours joined. The smaller one is kept.
        unsigned char below[kMaxLinePackets];
        count = cheapestCoding(line, width, high, s);
        count = spendSpare(line, packetsInOrder(s, width, count), count);
        memcpy(below, s.cost, size_t(count));
        const int32_t belowCount = count;
        // Joining costs a scan of the packets for each packet it saves: it
        // is tried only where few are to be saved.
        count = cheapestCoding(line, width, low, s);
        if (count <= kMaxJoinedPackets) {
            count = joinNeighbours(line, packetsInOrder(s, width, count), count);
            count = spendSpare(line, reinterpret_cast<unsigned char *>(s.cost), count);
        }
        if (count > kMaxLinePackets ||
            bytesOf(below, belowCount) <= bytesOf(reinterpret_cast<unsigned char *>(s.cost), count)) {
            memcpy(s.cost, below, size_t(belowCount));
            count = belowCount;
        }
    } else {
        (void)packetsInOrder(s, width, count);
    }
    const unsigned char *packets = reinterpret_cast<const unsigned char *>(s.cost);
    int32_t length = 1;
    int32_t x = 0;
    for (int32_t p = 0; p < count; p++) {
        const int32_t n = packets[p] & ~kRunBit;
        if (packets[p] & kRunBit) {
            output[length++] = static_cast<unsigned char>(n);
            output[length++] = line[x];
        } else {
            output[length++] = static_cast<unsigned char>(-n);
            memcpy(output + length, line + x, size_t(n));
            length += n;
        }
        x += n;
    }
    // Exact up to BYTE_RUN_MAX_WIDTH; a wider line that needs more packets
    // keeps their number modulo 256 (key frames write such lines raw).
    output[0] = static_cast<unsigned char>(count);
    *outputLength = length;
    return ResultOk;
}

int32_t codeByteRunLines(const LineSource &picture, bool write, int32_t file, uint64_t bound,
                         uint64_t *payload, bool *outgrown)
{
    *payload = 0;
    if (outgrown)
        *outgrown = false;
    const int32_t width = picture.width;
    // The coded line and the coder's scratch.
    const int64_t outputSize = byteRunLineBlock(width);
    if (outputSize > INT32_MAX)
        return ResultNoMemory;
    KernBlock<unsigned char> fetch(lineFetchSize(picture));
    if (!fetch)
        return ResultNoMemory;
    KernBlock<unsigned char> output(static_cast<int32_t>(outputSize));
    if (!output)
        return ResultNoMemory;
    // The host sees this bit in every row fetch.
    if (picture.request)
        picture.request->flags |= FLT_SAVE_FLAG_FETCHING;
    for (int32_t k = 0; k < picture.height; k++) {
        const int32_t result = fetchLine(picture, k, fetch.get());
        if (result != ResultOk)
            return result;
        int32_t length = 0;
        (void)encodeByteRunLine(fetch.get(), output.get(), width, &length);
        *payload += static_cast<uint32_t>(length);
        if (*payload > bound) {
            if (outgrown)
                *outgrown = true;
            return ResultOk;
        }
        if (write && !writeAll(file, output.get(), length))
            return ResultWriteFailed;
    }
    return ResultOk;
}

int32_t writeByteRunChunkBody(SaveRequest *request, ConversionContext *conversionContext,
                              BitmapHandle *convertedBitmap, uint32_t *totalLength, int32_t file)
{
    // The host sees this bit in every row fetch.
    request->flags |= FLT_SAVE_FLAG_FETCHING;
    uint64_t payload = 0;
    const int32_t result =
        codeByteRunLines(pageLines(nullptr, request, conversionContext, convertedBitmap), true,
                         file, UINT64_MAX, &payload, nullptr);
    *totalLength = static_cast<uint32_t>(payload);
    return result;
}
