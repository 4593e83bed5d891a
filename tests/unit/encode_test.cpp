// The BYTE_RUN and delta encoders: the line encodings as tables, the
// sub-chunks they write, what the format cannot say in one word or packet,
// and random pictures that decode back exactly with every byte consumed.
// The delta line coders have their own tests (delta_enc_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode_fixture.h"
#include "encode/encode.h"
#include "format/bytes.h"
#include "save_host.h"
#include "test_util.h"

namespace {

using fx::Bytes;

using fx::hex;

Bytes repeat(const Bytes &part, int times)
{
    Bytes out;
    for (int i = 0; i < times; i++)
        fx::append(out, part);
    return out;
}

Bytes encodeLine(const Bytes &line)
{
    Bytes out(size_t(byteRunLineBlock(int32_t(line.size()))));
    int32_t length = -1;
    EXPECT_EQ(encodeByteRunLine(line.data(), out.data(), int32_t(line.size()), &length), ResultOk);
    out.resize(size_t(length));
    return out;
}

// The most a coded line of w pixels takes: literals of 127 behind the
// packet-count byte.
size_t lineBound(size_t w) { return w + (w + 126) / 127 + 1; }

// The packets of a coded line of w pixels, counted by walking them; -1 when
// they do not cover exactly w pixels with exactly the line's bytes, or hold
// a packet the coder must not write (a count of 0 or -128).
int countPackets(const Bytes &coded, size_t w)
{
    size_t at = 1, x = 0;
    int packets = 0;
    while (x < w) {
        if (at >= coded.size())
            return -1;
        const int8_t count = int8_t(coded[at++]);
        if (count == 0 || count == -128)
            return -1;
        const size_t n = size_t(count > 0 ? count : -count);
        at += count > 0 ? 1 : n;
        x += n;
        packets++;
    }
    return x == w && at == coded.size() ? packets : -1;
}

// The smallest coding of a line within maxPackets packets, by brute force
// over (pixels coded, packets used): every run and literal of 1 to 127 that
// can end at each pixel. Its length, packet-count byte included; a
// maxPackets below 0 puts no cap on the packets.
size_t smallestCoding(const Bytes &line, int maxPackets)
{
    if (maxPackets < 0) {
        // No cap: the fewest bytes for each prefix.
        std::vector<size_t> best(line.size() + 1, 0);
        for (size_t i = 1; i <= line.size(); i++) {
            best[i] = SIZE_MAX;
            for (size_t n = 1; n <= 127 && n <= i; n++)
                best[i] = std::min(best[i], best[i - n] + 1 + n);
            for (size_t n = 1; n <= 127 && n <= i && line[i - n] == line[i - 1]; n++)
                best[i] = std::min(best[i], best[i - n] + 2);
        }
        return best[line.size()] + 1;
    }
    const size_t w = line.size();
    const size_t none = SIZE_MAX / 2;
    // best[k][i]: the fewest bytes coding pixels [0, i) in exactly k packets.
    std::vector<std::vector<size_t>> best(size_t(maxPackets) + 1, std::vector<size_t>(w + 1, none));
    best[0][0] = 0;
    for (int k = 1; k <= maxPackets; k++)
        for (size_t i = 1; i <= w; i++) {
            size_t b = none;
            for (size_t n = 1; n <= 127 && n <= i; n++) {
                const size_t before = best[size_t(k - 1)][i - n];
                if (before == none)
                    continue;
                b = std::min(b, before + 1 + n); // a literal of n
            }
            // Runs: the stretch of pixels equal to line[i - 1] ending at i.
            for (size_t n = 1; n <= 127 && n <= i && line[i - n] == line[i - 1]; n++) {
                const size_t before = best[size_t(k - 1)][i - n];
                if (before != none)
                    b = std::min(b, before + 2);
            }
            best[size_t(k)][i] = b;
        }
    size_t least = none;
    for (int k = 0; k <= maxPackets; k++)
        least = std::min(least, best[size_t(k)][w]);
    return least + 1;
}

// Lines of w pixels drawn from few colours in stretches of random length,
// so that runs, pairs and singles of every kind meet.
Bytes stretchyLine(fx::Rng &rng, size_t w, int colors, int longest)
{
    Bytes line;
    while (line.size() < w) {
        const uint8_t value = uint8_t(rng.below(colors));
        const int n = 1 + rng.below(longest);
        for (int i = 0; i < n && line.size() < w; i++)
            line.push_back(value);
    }
    return line;
}

// Decodes a BYTE_RUN payload of w x h with the filter's decoder; readsAll
// tells whether the decoder reads every byte of the payload and no more.
fx::Picture decodeByteRunPayload(const Bytes &payload, int w, int h, bool *readsAll)
{
    fx::MemFile file("byterun-payload", payload);
    fx::TestState state(w, h);
    EXPECT_EQ(decodeByteRun(w, h, &state.state, file.handle, uint32_t(payload.size())), ResultOk);
    *readsAll = fx::readsExactly(payload, [&](int32_t f, uint32_t size) {
        // The check decodes into a state of its own, so the picture returned below comes from the
        // first decoding alone.
        fx::TestState fresh(w, h);
        return decodeByteRun(w, h, &fresh.state, f, size);
    });
    return state.picture();
}

TEST(ByteRunLine, SmallestCodingsOfTheFormat)
{
    Bytes ramp;
    for (int i = 0; i < 127; i++)
        ramp.push_back(uint8_t(i));
    Bytes rampAndOne = ramp;
    rampAndOne.push_back(0x7E);
    auto with = [](Bytes head, const Bytes &body, Bytes tail) {
        fx::append(head, body);
        fx::append(head, tail);
        return head;
    };
    const Bytes ramp126(ramp.begin(), ramp.end() - 1);
    // Runs of 4 with a single pixel between them: 256 packets at their
    // smallest, one too many for the count byte.
    Bytes fours;
    for (int k = 0; k < 128; k++) {
        for (int i = 0; i < 4; i++)
            fours.push_back(uint8_t(2 * k));
        fours.push_back(uint8_t(2 * k + 1));
    }
    const struct Case {
        const char *name;
        Bytes line;
        Bytes encoded;
    } cases[] = {
        {"width 0", {}, hex("00")},
        {"one pixel is a run of 1", hex("41"), hex("01 01 41")},
        // A single pixel between runs is a run of 1 too: as cheap as a
        // literal of 1.
        {"two different pixels", hex("41 42"), hex("01 FE 41 42")},
        {"a pair joins a literal: as cheap, one packet", hex("41 41 42"), hex("01 FD 41 41 42")},
        {"a pair inside a stretch stays in it", hex("41 42 42 43"), hex("01 FC 41 42 42 43")},
        {"three inside a stretch stay in it", hex("41 42 42 42 43"), hex("01 FB 41 42 42 42 43")},
        {"four inside a stretch are a run", hex("41 42 42 42 42 43"),
         hex("03 01 41 04 42 01 43")},
        {"three ending a stretch are a run", hex("41 42 42 42"), hex("02 01 41 03 42")},
        {"five equal", Bytes(5, 7), hex("01 05 07")},
        {"127 equal", Bytes(127, 7), hex("01 7F 07")},
        {"128 equal", Bytes(128, 7), hex("02 01 07 7F 07")},
        {"129 equal", Bytes(129, 7), hex("02 02 07 7F 07")},
        {"128 equal then another", [] { Bytes b(128, 7); b.push_back(9); return b; }(),
         hex("02 7F 07 FE 07 09")},
        {"a stretch of 127", ramp, with(hex("01 81"), ramp, {})},
        {"a stretch of 127 and a repeat: the pair is the run", rampAndOne,
         with(hex("02 82"), ramp126, hex("02 7E"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = encodeLine(c.line);
        EXPECT_EQ(encoded, c.encoded);
        EXPECT_EQ(encoded.size(), smallestCoding(c.line, 255));
        if (!c.line.empty()) {
            bool readsAll = false;
            fx::Picture back =
                decodeByteRunPayload(encoded, int(c.line.size()), 1, &readsAll);
            EXPECT_EQ(back.pixels, c.line);
            EXPECT_TRUE(readsAll);
        }
    }

    // 130 times 41 41 42 is cheapest as four literals, and the count byte
    // says four.
    const Bytes pairs = repeat(hex("41 41 42"), 130);
    const Bytes coded = encodeLine(pairs);
    EXPECT_EQ(coded.size(), 390u + 4 + 1);
    EXPECT_EQ(coded[0], 4);
    EXPECT_EQ(countPackets(coded, pairs.size()), 4);

    // The runs of 4 need 256 packets: within 255, one single and the run
    // in front of it and the single behind join a literal (one byte more,
    // two packets fewer).
    const Bytes capped = encodeLine(fours);
    EXPECT_EQ(capped.size(), 2u * 256 + 1 + 1);
    EXPECT_EQ(capped.size(), smallestCoding(fours, 255));
    EXPECT_EQ(countPackets(capped, fours.size()), int(capped[0]));
    EXPECT_LE(capped[0], 255);
}

TEST(ByteRunLine, NoLineCodesSmallerWithinTheCap)
{
    // Against the brute force: lines whose smallest coding fits 255 packets
    // get it; lines that need more (few colours in short stretches, wide
    // enough that runs of 3 and more pass 255) come within 1 % of the
    // smallest coding within 255.
    fx::Rng rng(25);
    int binding = 0;
    for (int round = 0; round < 45; round++) {
        const bool capped = round % 3 == 2;
        const size_t w = capped ? 600 + size_t(rng.below(800)) : 1 + size_t(rng.below(400));
        const int colors = 2 + rng.below(capped ? 30 : 6);
        const int longest = capped ? 3 + rng.below(4) : 1 + rng.below(12);
        const Bytes line = stretchyLine(rng, w, colors, longest);
        SCOPED_TRACE(testing::Message() << "w " << w << " colours " << colors << " stretches "
                                        << longest);
        const Bytes coded = encodeLine(line);
        const int packets = countPackets(coded, w);
        ASSERT_GE(packets, 1);
        EXPECT_LE(packets, 255);
        EXPECT_EQ(int(coded[0]), packets);
        const size_t least = smallestCoding(line, 255);
        EXPECT_GE(coded.size(), least);
        if (capped) {
            binding += smallestCoding(line, -1) < least;
            EXPECT_LE(coded.size(), least + least / 100);
        } else {
            EXPECT_EQ(coded.size(), least);
        }
    }
    // Most of the wide lines need the cap.
    EXPECT_GE(binding, 5);
}

TEST(ByteRunLine, LinesOfEveryWidthDecodeBackWithTheirPacketCount)
{
    // Noise is the worst case: literals of 127, nothing smaller.
    // Few colours in short stretches need the cap from about 640 pixels on.
    fx::Rng rng(2025);
    for (size_t w : {1, 2, 3, 126, 127, 128, 254, 255, 256, 640, 1920, 32385, 32386, 65535}) {
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE(testing::Message() << "width " << w << " kind " << kind);
            Bytes line;
            if (kind == 0)
                for (size_t x = 0; x < w; x++)
                    line.push_back(uint8_t(x % 2 ? 200 + x % 7 : x % 199));
            else
                line = stretchyLine(rng, w, kind == 1 ? 256 : 3, kind == 1 ? 3 : 6);
            const Bytes coded = encodeLine(line);
            EXPECT_LE(coded.size(), lineBound(w));
            if (kind == 0) {
                EXPECT_EQ(coded.size(), lineBound(w));
            }
            const int packets = countPackets(coded, w);
            ASSERT_GE(packets, 1);
            // Up to 255 x 127 pixels the count is exact; past that only a
            // line that needs more than 255 packets keeps it modulo 256.
            EXPECT_EQ(int(coded[0]), packets % 256);
            if (w <= size_t(BYTE_RUN_MAX_WIDTH)) {
                EXPECT_LE(packets, 255);
            }
            bool readsAll = false;
            EXPECT_EQ(decodeByteRunPayload(coded, int(w), 1, &readsAll).pixels, line);
            EXPECT_TRUE(readsAll);
        }
    }
}

// ---- Delta sub-chunks ----------------------------------------------------------

// Writes the sub-chunk of next against prev into a memory file; returns its
// bytes and the result.
Bytes deltaChunk(const fx::Picture &prev, const fx::Picture &next, int32_t *result,
                 uint32_t *size, bool *outgrown = nullptr, bool lastFirst = false,
                 std::vector<int32_t> *rows = nullptr)
{
    const std::string name = fx::memFile("delta-chunk", {});
    const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    fx::TestState state(prev.width, prev.height);
    // The state must hold the previous picture before the call, since that is what the writer
    // compares the host's rows with.
    state.set(prev);
    fx::SaveHost host(next, fx::Palette{}, lastFirst);
    SaveRequest &request = host.request(name);
    *result = writeDeltaChunk(&request, &host.context, &host.converted, size, &state.state,
                              outgrown, file);
    EXPECT_TRUE(request.flags & FLT_SAVE_FLAG_FETCHING);
    kernFileClose(file);
    if (rows)
        *rows = host.rowsRequested;
    Bytes bytes = fx::memFileBytes(name);
    kernTestMemFileRemove(name.c_str());
    return bytes;
}

// Replays a sub-chunk onto prev with the filter's decoder of its type: the
// picture it leaves, and whether the decoder consumed exactly the
// sub-chunk (a DELTA_FLI's pad byte aside).
fx::Picture replayDelta(const fx::Picture &prev, const Bytes &chunk, bool *exact)
{
    const bool fli = getU16(chunk.data() + 4) == DELTA_FLI;
    EXPECT_TRUE(fli || getU16(chunk.data() + 4) == DELTA_FLC);
    EXPECT_EQ(chunk.size() % 2, 0u) << "every sub-chunk has an even size";
    Bytes payload(chunk.begin() + 6, chunk.end());
    if (fli) {
        // The pad byte, when there is one, follows the last line.
        Bytes unpadded = payload;
        unpadded.pop_back();
        bool readsUnpadded = fx::readsExactly(unpadded, [&](int32_t f, uint32_t size) {
            fx::TestState fresh(prev.width, prev.height);
            fresh.set(prev);
            RowSpan rows = {0, 0};
            FlicHeader h = fx::flicHeader(0xAF12, prev.width, prev.height);
            return decodeDeltaFli(&h, &fresh.state, f, &rows, size);
        });
        if (readsUnpadded)
            payload = unpadded;
    }
    fx::MemFile file("delta-replay", payload);
    fx::TestState state(prev.width, prev.height);
    state.set(prev);
    FlicHeader header = fx::flicHeader(0xAF12, prev.width, prev.height);
    auto decode = [&](fx::TestState &into, int32_t f, uint32_t size) {
        RowSpan rows = {0, 0};
        return fli ? decodeDeltaFli(&header, &into.state, f, &rows, size)
                   : decodeDeltaFlc(&header, &into.state, f, &rows, size);
    };
    EXPECT_EQ(decode(state, file.handle, uint32_t(payload.size())), ResultOk);
    *exact = fx::readsExactly(payload, [&](int32_t f, uint32_t size) {
        fx::TestState fresh(prev.width, prev.height);
        fresh.set(prev);
        return decode(fresh, f, size);
    });
    return state.picture();
}

// Builds a picture from its lines, top row first. Each line must hold at least w bytes, because w
// bytes are copied whatever its length.
fx::Picture rows(int w, const std::vector<Bytes> &lines)
{
    fx::Picture p(w, int(lines.size()));
    for (size_t y = 0; y < lines.size(); y++)
        std::memcpy(p.pixels.data() + y * size_t(w), lines[y].data(), size_t(w));
    return p;
}

TEST(DeltaChunk, SubChunksOfTheFormat)
{
    const Bytes base = hex("01 02 03 04");
    const struct Case {
        const char *name;
        fx::Picture prev, next;
        Bytes chunk;
    } cases[] = {
        // DELTA_FLC: 16 bytes (skip word, count, one word); DELTA_FLI: 14.
        {"one line behind a skip: DELTA_FLI", rows(4, {base, base, base}),
         rows(4, {base, base, hex("01 02 03 09")}),
         hex("0E 00 00 00 0C 00 02 00 01 00 01 03 01 09")},
        // 14 bytes either way: the tie goes to DELTA_FLC.
        {"the first row needs no skip", rows(4, {base, base}), rows(4, {hex("09 02 03 04"), base}),
         hex("0E 00 00 00 07 00 01 00 01 00 00 01 09 02")},
        // Rows 0 and 2: DELTA_FLC 20 bytes, DELTA_FLI 19 and its pad byte.
        {"a DELTA_FLI of odd length is padded", rows(4, {base, base, base}),
         rows(4, {hex("01 02 03 09"), base, hex("09 02 03 04")}),
         hex("14 00 00 00 0C 00 00 00 03 00 01 03 01 09 00 01 00 01 09 00")},
        // DELTA_FLC 14 bytes, DELTA_FLI 15 and its pad byte.
        {"the last column of an odd width: a word from an odd pixel",
         rows(5, {hex("01 02 03 04 05")}), rows(5, {hex("01 02 03 09 08")}),
         hex("0E 00 00 00 07 00 01 00 01 00 03 01 09 08")},
        {"a width of 1: no word can say it", rows(1, {hex("01"), hex("01"), hex("01")}),
         rows(1, {hex("01"), hex("07"), hex("01")}),
         hex("0E 00 00 00 0C 00 01 00 01 00 01 00 01 07")},
        {"nothing changes", rows(4, {base, base}), rows(4, {base, base}),
         hex("08 00 00 00 07 00 00 00")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t result = 0;
        uint32_t size = 0;
        const Bytes chunk = deltaChunk(c.prev, c.next, &result, &size);
        EXPECT_EQ(result, ResultOk);
        EXPECT_EQ(chunk, c.chunk);
        EXPECT_EQ(size, uint32_t(chunk.size()));
        bool exact = false;
        EXPECT_EQ(replayDelta(c.prev, chunk, &exact), c.next);
        EXPECT_TRUE(exact);
    }
}

TEST(DeltaChunk, SizeCheckFlagsADeltaThatOutgrowsThePicture)
{
    const fx::Picture prev = rows(4, {hex("01 01 01 01"), hex("01 01 01 01")});
    const fx::Picture next = rows(4, {hex("05 06 07 08"), hex("05 06 07 08")});
    int32_t result = 0;
    uint32_t size = 0;
    bool outgrown = false;
    deltaChunk(prev, next, &result, &size, &outgrown);
    EXPECT_EQ(result, ResultOk);
    EXPECT_TRUE(outgrown);
    // The picture has 8 pixels. Its first row takes 2 bytes of packet count and 6 of packet, which
    // with the 8 bytes in front makes 16. Both rows would make 24, so the writer stopped after the
    // row that took it over the limit.
    EXPECT_EQ(size, 16u);
    // Without a flag to report to, the same pair of pictures must still end with ResultOk.
    deltaChunk(prev, next, &result, &size);
    EXPECT_EQ(result, ResultOk);
}

TEST(DeltaChunk, LastRowFirstSourcesAreWalkedFromTheirLastRow)
{
    const fx::Picture prev = rows(4, {hex("01 02 03 04"), hex("05 06 07 08"), hex("09 0A 0B 0C")});
    fx::Picture next = prev;
    // Only the top row changes. If the rows were taken in the wrong order, the change would land
    // in another row and the replay would not match.
    next.at(0, 0) = 0x77;
    int32_t result = 0;
    uint32_t size = 0;
    std::vector<int32_t> asked;
    const Bytes chunk = deltaChunk(prev, next, &result, &size, nullptr, true, &asked);
    // The coded lines run from the top down, and in this source the top row has the highest
    // number, so row 2 is fetched first.
    EXPECT_EQ(asked, (std::vector<int32_t>{2, 1, 0}));
    bool exact = false;
    EXPECT_EQ(replayDelta(prev, chunk, &exact), next);
    EXPECT_TRUE(exact);
}

// What one line word or one packet cannot say, each in a picture that
// needs it: the bytes written and the picture they decode to.
TEST(DeltaChunk, LongSkipsAndManyPackets)
{
    {
        SCOPED_TRACE("more than 16384 unchanged rows");
        // Rows 0 and 19999: the DELTA_FLI would hold every row between.
        fx::Picture prev(2, 20000, 3);
        fx::Picture next = prev;
        next.at(1, 0) = 4;
        next.at(1, 19999) = 4;
        int32_t result = 0;
        uint32_t size = 0;
        const Bytes chunk = deltaChunk(prev, next, &result, &size);
        // 19998 rows between: one skip of 16384 and one of 3614.
        Bytes expected = hex("18 00 00 00 07 00 02 00 01 00 00 01 03 04 00 C0");
        fx::put16(expected, uint16_t(-3614));
        fx::append(expected, hex("01 00 00 01 03 04"));
        EXPECT_EQ(chunk, expected);
        bool exact = false;
        EXPECT_EQ(replayDelta(prev, chunk, &exact), next);
        EXPECT_TRUE(exact);
    }
    for (int w : {65535, 65534}) {
        SCOPED_TRACE(testing::Message() << "a change every four pixels in a line of " << w);
        // One packet a change would be 16384 packets and more; a DELTA_FLI
        // line cannot hold that many either.
        fx::Picture prev(w, 1, 0), next(w, 1, 0);
        for (int x = 0; x < w - 1; x += 4) {
            prev.at(x, 0) = 1;
            next.at(x, 0) = 2;
        }
        if (w & 1)
            next.at(w - 1, 0) = 0x33;
        int32_t result = 0;
        uint32_t size = 0;
        const Bytes chunk = deltaChunk(prev, next, &result, &size);
        ASSERT_EQ(result, ResultOk);
        EXPECT_EQ(getU16(chunk.data() + 4), DELTA_FLC);
        EXPECT_LT(getU16(chunk.data() + 8), 0x4000) << "a packet count, not another line word";
        bool exact = false;
        EXPECT_EQ(replayDelta(prev, chunk, &exact), next);
        EXPECT_TRUE(exact);
    }
}

// ---- Round trips -------------------------------------------------------------

TEST(EncoderRoundTrips, RandomPicturesDecodeBackExactly)
{
    // The fixed seed gives the same pictures on each run. Another draw added anywhere would change
    // all the pictures after it.
    fx::Rng rng(20261223);
    struct Size {
        int w, h;
    };
    // The fixed sizes hold the edges: a width of 1 has no whole word, so a delta can carry its
    // changes only as last pixels, and the long and tall shapes need many packets or many lines.
    std::vector<Size> sizes = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {4000, 2}, {3001, 1}, {2, 3000},
                               {1, 2000}, {320, 200}, {319, 17}};
    for (int i = 0; i < 24; i++)
        sizes.push_back({1 + rng.below(300), 1 + rng.below(60)});
    for (const Size &s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
        // Few colours make runs, many make stretches.
        const int colors = rng.below(2) ? 3 : 256;
        const fx::Picture prev = fx::randomPicture(rng, s.w, s.h, colors);
        const fx::Picture sparse = fx::mutate(rng, prev, colors);
        // sparse is derived from prev and keeps parts of it, which exercises skips; dense is drawn
        // independently of prev, so most of it has to be coded.
        const fx::Picture dense = fx::randomPicture(rng, s.w, s.h, colors);

        // BYTE_RUN from the host's rows, both row orders.
        for (bool lastFirst : {false, true}) {
            const std::string name = fx::memFile("byterun-roundtrip", {});
            const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
            fx::SaveHost host(dense, fx::Palette{}, lastFirst);
            SaveRequest &request = host.request(name);
            uint32_t length = 0;
            EXPECT_EQ(writeByteRunChunkBody(&request, &host.context, &host.converted, &length, file),
                      ResultOk);
            kernFileClose(file);
            const Bytes payload = fx::memFileBytes(name);
            // The reported length must be that of the body alone, as nothing else has been written
            // to this file.
            EXPECT_EQ(payload.size(), length);
            bool readsAll = false;
            EXPECT_EQ(decodeByteRunPayload(payload, s.w, s.h, &readsAll), dense);
            EXPECT_TRUE(readsAll);
            kernTestMemFileRemove(name.c_str());
        }

        for (const fx::Picture *next : {&sparse, &dense}) {
            int32_t result = 0;
            uint32_t size = 0;
            const Bytes chunk = deltaChunk(prev, *next, &result, &size);
            // Reading the size and replaying the sub-chunk both need its first six bytes, so a
            // failure must not go on to them.
            ASSERT_EQ(result, ResultOk);
            EXPECT_EQ(size, uint32_t(chunk.size()));
            EXPECT_EQ(getU32(chunk.data()), size);
            bool exact = false;
            EXPECT_EQ(replayDelta(prev, chunk, &exact), *next);
            EXPECT_TRUE(exact);
        }
    }
}

TEST(EncoderFailures, BlocksWritesAndRowsFailCleanly)
{
    const fx::Picture prev(6, 3, 1);
    fx::Picture next(6, 3, 2);
    const KernLiveCounts before = fx::liveNow();
    // Every kernel call of both writers failing in turn: a failure comes
    // back and nothing stays allocated.
    for (int which = 0; which < 2; which++) {
        for (int n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << (which ? "delta" : "byte run") << " call " << n);
            const std::string name = fx::memFile("encode-fail", {});
            const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
            fx::TestState state(6, 3);
            state.set(prev);
            fx::SaveHost host(next, fx::Palette{});
            SaveRequest &request = host.request(name);
            // The file, the state and the host are set up before the fault is armed, and the file
            // is closed after it is cleared, so only calls made by the writer are counted.
            kernTestReset();
            kernTestFailCall(n, KernOpAny);
            uint32_t size = 0;
            const int32_t result =
                which ? writeDeltaChunk(&request, &host.context, &host.converted, &size,
                                        &state.state, nullptr, file)
                      : writeByteRunChunkBody(&request, &host.context, &host.converted, &size,
                                              file);
            const bool fired = kernTestFaultFired() != 0;
            kernTestReset();
            kernFileClose(file);
            kernTestMemFileRemove(name.c_str());
            // The first pass in which no fault fires has gone beyond the writer's last kernel
            // call. It must succeed, and it ends the loop.
            if (!fired) {
                EXPECT_EQ(result, ResultOk);
                break;
            }
            EXPECT_NE(result, ResultOk);
        }
    }
    // A host row that cannot be given ends either writer with its value.
    for (int which = 0; which < 2; which++) {
        const std::string name = fx::memFile("encode-row-fail", {});
        const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
        fx::TestState state(6, 3);
        fx::SaveHost host(next, fx::Palette{});
        host.failGetRowAt = 2;
        // The value differs from the kernel failures on purpose: the writer has to hand back the
        // host's own code unchanged and not replace it with a general one.
        host.getRowFailure = -77;
        SaveRequest &request = host.request(name);
        uint32_t size = 0;
        const int32_t result =
            which ? writeDeltaChunk(&request, &host.context, &host.converted, &size, &state.state,
                                    nullptr, file)
                  : writeByteRunChunkBody(&request, &host.context, &host.converted, &size, file);
        EXPECT_EQ(result, -77);
        // A row of six pixels of value 2 is coded as 01 06 02, so 3 bytes mean that exactly one
        // line was written before the failure.
        if (!which) {
            EXPECT_EQ(fx::memFileBytes(name).size(), 3u) << "the first coded line is in the file";
        }
        kernFileClose(file);
        kernTestMemFileRemove(name.c_str());
    }
    // The counts cover every pass above, including those that failed halfway, so a block or handle
    // kept on any of those paths shows up here.
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

} // namespace
