// The delta line coders: what they choose (a table), that every coded line
// decodes through the filter's own decoders to exactly the new line, and
// that their sizes are the fewest bytes the formats allow, against an
// exhaustive search over every packet a short line could hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode_fixture.h"
#include "encode/delta_walk.h"
#include "format/bytes.h"
#include "test_util.h"

namespace {

using fx::Bytes;

using fx::hex;

enum class Kind { Flc, Fli };

struct Coded {
    int32_t result = -9;
    Bytes packets;
    uint32_t count = 0;
};

Coded code(Kind kind, const Bytes &prev, const Bytes &next)
{
    const int32_t w = int32_t(prev.size());
    std::vector<unsigned char> scratch(size_t(deltaLineScratchSize(w)));
    Bytes out(size_t(deltaLineBound(w)) + 64, 0xEE);
    Coded c;
    int32_t length = -1;
    c.result = kind == Kind::Flc
                   ? codeFlcLine(prev.data(), next.data(), w, scratch.data(), out.data(), &length,
                                 &c.count)
                   : codeFliLine(prev.data(), next.data(), w, scratch.data(), out.data(), &length,
                                 &c.count);
    if (c.result == DELTA_LINE_CODED) {
        EXPECT_LE(length, deltaLineBound(w));
        EXPECT_EQ(out[size_t(length)], 0xEE) << "nothing written past the length";
        out.resize(size_t(length));
        c.packets = out;
    }
    return c;
}

// The coded line as a one-line sub-chunk payload replayed onto prev by the
// filter's decoder: the line it leaves, and whether the decoder read the
// payload exactly.
Bytes replay(Kind kind, const Bytes &prev, const Coded &c, bool *exact)
{
    const int w = int(prev.size());
    Bytes payload;
    if (kind == Kind::Flc) {
        fx::put16(payload, 1);
        fx::put16(payload, uint16_t(c.count));
    } else {
        fx::put16(payload, 0);
        fx::put16(payload, 1);
        payload.push_back(uint8_t(c.count));
    }
    fx::append(payload, c.packets);
    const FlicHeader header = fx::flicHeader(0xAF12, w, 1);
    auto run = [&](int32_t file, uint32_t size, fx::TestState &state) {
        RowSpan drawn = {0, 0};
        return kind == Kind::Flc ? decodeDeltaFlc(&header, &state.state, file, &drawn, size)
                                 : decodeDeltaFli(&header, &state.state, file, &drawn, size);
    };
    fx::Picture before(w, 1);
    before.pixels = prev;
    fx::MemFile file("delta-line", payload);
    fx::TestState state(w, 1);
    state.set(before);
    EXPECT_EQ(run(file.handle, uint32_t(payload.size()), state), ResultOk);
    *exact = fx::readsExactly(payload, [&](int32_t f, uint32_t size) {
        fx::TestState fresh(w, 1);
        fresh.set(before);
        return run(f, size, fresh);
    });
    return state.picture().pixels;
}

// The fewest bytes of packets that turn prev into next, by trying every
// packet at every start behind every earlier end: the cost of each gap
// (count-0 packets past 255 pixels), copies and repeats of at most 127
// words or bytes, nothing past the line. -1 when nothing can.
int64_t fewestBytes(Kind kind, const Bytes &prev, const Bytes &next)
{
    const int w = int(prev.size());
    const int unit = kind == Kind::Flc ? 2 : 1;
    const int64_t none = INT64_MAX / 4;
    auto gapCost = [](int d) { return d <= 255 ? 0 : 2 * ((d - 255 + 254) / 255); };
    int last = -1;
    for (int i = 0; i < w; i++)
        if (prev[size_t(i)] != next[size_t(i)])
            last = i;
    if (last < 0)
        return 0;
    // best[e]: the cheapest packets covering every change before e, the
    // last of them ending at e (e = 0: no packet yet).
    std::vector<int64_t> best(size_t(w) + 1, none);
    best[0] = 0;
    for (int e = 1; e <= w; e++) {
        for (int n = 1; n <= 127 && n * unit <= e; n++) {
            const int s = e - n * unit;
            // Cheapest earlier end with only unchanged pixels up to s.
            int64_t before = none;
            for (int p = s; p >= 0; p--) {
                if (best[size_t(p)] < none)
                    before = std::min(before, best[size_t(p)] + gapCost(s - p));
                if (p > 0 && prev[size_t(p - 1)] != next[size_t(p - 1)])
                    break;
            }
            if (before >= none)
                continue;
            bool repeats = true;
            for (int i = s + unit; i < e && repeats; i++)
                repeats = next[size_t(i)] == next[size_t(i - unit)];
            const int64_t copy = 2 + n * unit;
            const int64_t cost = repeats ? std::min<int64_t>(copy, 2 + unit) : copy;
            best[size_t(e)] = std::min(best[size_t(e)], before + cost);
        }
    }
    int64_t answer = none;
    for (int e = last + 1; e <= w; e++)
        answer = std::min(answer, best[size_t(e)]);
    return answer >= none ? -1 : answer;
}

std::string dump(const Bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

Bytes line(int w, uint8_t fill) { return Bytes(size_t(w), fill); }

TEST(DeltaLineCoders, ChoicesOfTheFormats)
{
    const struct Case {
        const char *name;
        Kind kind;
        Bytes prev, next;
        Bytes packets;
        uint32_t count;
    } cases[] = {
        {"a word may start at an odd pixel: the last column of an odd width", Kind::Flc,
         hex("01 01 01 01 01"), hex("01 01 01 01 09"), hex("03 01 01 09"), 1},
        {"an unchanged 0 is not written", Kind::Flc, hex("00 00 05 05"), hex("00 00 09 09"),
         hex("02 01 09 09"), 1},
        {"a repeated word is cheaper than a copy", Kind::Flc, hex("01 01 01 01 01 01"),
         hex("09 01 09 01 09 01"), hex("00 FD 09 01"), 1},
        {"a short gap joins a copy", Kind::Flc, hex("01 01 01 01 01 01"),
         hex("09 08 01 07 06 05"), hex("00 03 09 08 01 07 06 05"), 1},
        {"a long gap starts a new packet", Kind::Flc, line(12, 1),
         hex("09 08 01 01 01 01 01 01 01 01 07 06"), hex("00 01 09 08 08 01 07 06"), 2},
        {"bytes: one changed pixel", Kind::Fli, hex("01 02 03 04"), hex("01 09 03 04"),
         hex("01 01 09"), 1},
        {"bytes: a short gap joins a copy", Kind::Fli, line(5, 1), hex("09 01 08 01 01"),
         hex("00 03 09 01 08"), 1},
        {"bytes: a gap of four starts a new packet", Kind::Fli, line(6, 1),
         hex("09 01 01 01 01 08"), hex("00 01 09 04 01 08"), 2},
        {"bytes: a run is repeated", Kind::Fli, line(6, 1), hex("01 05 05 05 05 01"),
         hex("01 FC 05"), 1},
        {"bytes: a run inside a copy", Kind::Fli, line(12, 1),
         hex("09 08 07 05 05 05 05 05 05 04 03 02"), hex("00 03 09 08 07 00 FA 05 00 03 04 03 02"),
         3},
        {"bytes: a width of one", Kind::Fli, hex("01"), hex("02"), hex("00 01 02"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Coded coded = code(c.kind, c.prev, c.next);
        ASSERT_EQ(coded.result, DELTA_LINE_CODED);
        EXPECT_EQ(coded.packets, c.packets);
        EXPECT_EQ(coded.count, c.count);
        bool exact = false;
        EXPECT_EQ(replay(c.kind, c.prev, coded, &exact), c.next);
        EXPECT_TRUE(exact);
    }

    // Nothing changed: nothing coded. A pixel no word can cover: width 1.
    EXPECT_EQ(code(Kind::Flc, hex("01 02 03"), hex("01 02 03")).result, DELTA_LINE_SAME);
    EXPECT_EQ(code(Kind::Fli, hex("01 02 03"), hex("01 02 03")).result, DELTA_LINE_SAME);
    EXPECT_EQ(code(Kind::Flc, hex("01"), hex("02")).result, DELTA_LINE_UNCODABLE);
    EXPECT_EQ(code(Kind::Flc, hex("01"), hex("01")).result, DELTA_LINE_SAME);
}

TEST(DeltaLineCoders, ShortLinesTakeTheFewestBytes)
{
    fx::Rng rng(20270104);
    for (int round = 0; round < 3000; round++) {
        const int w = 1 + rng.below(round < 2000 ? 16 : 40);
        // Few colours make runs and repeats; the density of the changes
        // decides between gaps, joins and copies.
        const int colors = 1 + rng.below(round % 3 == 0 ? 2 : 5);
        const int density = 1 + rng.below(8);
        Bytes prev(static_cast<size_t>(w)), next(static_cast<size_t>(w));
        for (int i = 0; i < w; i++) {
            prev[size_t(i)] = uint8_t(rng.below(colors));
            next[size_t(i)] = rng.below(8) < density ? uint8_t(rng.below(colors)) : prev[size_t(i)];
        }
        for (Kind kind : {Kind::Flc, Kind::Fli}) {
            SCOPED_TRACE(testing::Message() << "round " << round << (kind == Kind::Flc ? " FLC" : " FLI")
                                            << " width " << w);
            const int64_t fewest = fewestBytes(kind, prev, next);
            const Coded c = code(kind, prev, next);
            if (fewest == 0) {
                EXPECT_EQ(c.result, DELTA_LINE_SAME);
                continue;
            }
            if (fewest < 0) {
                EXPECT_EQ(c.result, DELTA_LINE_UNCODABLE);
                continue;
            }
            ASSERT_EQ(c.result, DELTA_LINE_CODED);
            EXPECT_EQ(int64_t(c.packets.size()), fewest)
                << dump(prev) << "\n" << dump(next) << "\n" << dump(c.packets);
            bool exact = false;
            ASSERT_EQ(replay(kind, prev, c, &exact), next);
            ASSERT_TRUE(exact);
        }
    }
}

// Lines made of long stretches, as pictures have them: runs of one value,
// of one word, noise and untouched pixels, changed whole or in part.
TEST(DeltaLineCoders, StretchesTakeTheFewestBytes)
{
    fx::Rng rng(77);
    for (int round = 0; round < 300; round++) {
        const int w = 60 + rng.below(60);
        Bytes prev(static_cast<size_t>(w)), next(static_cast<size_t>(w));
        for (int i = 0; i < w;) {
            const int n = 1 + rng.below(30);
            const int kind = rng.below(5);
            const uint8_t a = uint8_t(rng.below(4)), b = uint8_t(rng.below(4));
            for (int k = 0; k < n && i < w; k++, i++) {
                prev[size_t(i)] = uint8_t(rng.below(4));
                switch (kind) {
                case 0: next[size_t(i)] = a; break;               // one value
                case 1: next[size_t(i)] = k % 2 ? b : a; break;   // one word
                case 2: next[size_t(i)] = uint8_t(rng.below(4)); break; // noise
                case 3: next[size_t(i)] = prev[size_t(i)]; break; // untouched
                default: next[size_t(i)] = uint8_t(4 + k % 3); break; // unlike
                }
            }
        }
        for (Kind kind : {Kind::Flc, Kind::Fli}) {
            SCOPED_TRACE(testing::Message() << "round " << round << (kind == Kind::Flc ? " FLC" : " FLI")
                                            << " width " << w);
            const int64_t fewest = fewestBytes(kind, prev, next);
            const Coded c = code(kind, prev, next);
            if (fewest <= 0) {
                EXPECT_EQ(c.result, fewest == 0 ? DELTA_LINE_SAME : DELTA_LINE_UNCODABLE);
                continue;
            }
            ASSERT_EQ(c.result, DELTA_LINE_CODED);
            EXPECT_EQ(int64_t(c.packets.size()), fewest)
                << dump(prev) << "\n" << dump(next) << "\n" << dump(c.packets);
            bool exact = false;
            ASSERT_EQ(replay(kind, prev, c, &exact), next);
            ASSERT_TRUE(exact);
        }
    }
}

// Lines of many widths, with gaps around the column-skip byte's limit and
// stretches around the count's: each decodes to exactly the new line, the
// pixels outside the changes untouched, and at widths the search can take
// the sizes are the fewest (within 2 bytes for each gap of 256 or more
// pixels, and 4 for each time a packet passes its 127 words or bytes).
TEST(DeltaLineCoders, LinesOfEveryWidthDecodeExactly)
{
    fx::Rng rng(4242);
    const int widths[] = {1, 2, 3, 4, 5, 254, 255, 256, 257, 317, 642, 32768};
    const int gaps[] = {1, 2, 3, 4, 5, 127, 128, 253, 254, 255, 256, 257, 509, 510, 511, 512};
    for (int w : widths) {
        std::vector<std::pair<Bytes, Bytes>> pairs;
        // Random lines, sparse and dense, few colours and many.
        for (int r = 0; r < 6; r++) {
            const int colors = r % 2 ? 256 : 3;
            Bytes prev(static_cast<size_t>(w)), next(static_cast<size_t>(w));
            for (int i = 0; i < w; i++) {
                prev[size_t(i)] = uint8_t(rng.below(colors));
                next[size_t(i)] = rng.below(r < 3 ? 10 : 2) == 0 ? uint8_t(rng.below(colors))
                                                                  : prev[size_t(i)];
            }
            pairs.push_back({prev, next});
        }
        // Two changes a gap apart, at both ends and in the middle, and the
        // last column on its own.
        for (int g : gaps) {
            for (int at : {0, 1, w / 2}) {
                if (at + g + 1 >= w)
                    continue;
                Bytes prev = line(w, 7), next = prev;
                next[size_t(at)] = 1;
                next[size_t(at + g + 1)] = 2;
                pairs.push_back({prev, next});
            }
        }
        {
            Bytes prev = line(w, 7), next = prev;
            next[size_t(w - 1)] = 9;
            pairs.push_back({prev, next});
        }
        // Stretches to copy and to repeat around 127 words or bytes.
        for (int n : {126, 127, 128, 254, 255, 256}) {
            if (n > w)
                continue;
            Bytes prev = line(w, 7), same = prev, diff = prev;
            for (int i = 0; i < n; i++) {
                same[size_t(w - n + i)] = 4;
                diff[size_t(w - n + i)] = uint8_t(i * 37 + 1);
            }
            pairs.push_back({prev, same});
            pairs.push_back({prev, diff});
        }
        for (size_t k = 0; k < pairs.size(); k++) {
            const Bytes &prev = pairs[k].first, &next = pairs[k].second;
            for (Kind kind : {Kind::Flc, Kind::Fli}) {
                SCOPED_TRACE(testing::Message() << "width " << w << " pair " << k
                                                << (kind == Kind::Flc ? " FLC" : " FLI"));
                const Coded c = code(kind, prev, next);
                if (c.result == DELTA_LINE_UNCODABLE) {
                    // Words that cannot reach both ends of an odd width
                    // without a pixel to skip, or a DELTA_FLI line needing
                    // more than 255 packets.
                    bool noSkip = (w & 1) != 0;
                    for (int i = 0; i < w && noSkip; i += 2)
                        noSkip = prev[size_t(i)] != next[size_t(i)];
                    EXPECT_TRUE((kind == Kind::Flc && noSkip) || (kind == Kind::Fli && w > 32385));
                    continue;
                }
                ASSERT_EQ(c.result, prev == next ? DELTA_LINE_SAME : DELTA_LINE_CODED);
                if (c.result == DELTA_LINE_SAME)
                    continue;
                EXPECT_LE(c.count, kind == Kind::Flc ? 0x3FFFu : 255u);
                bool exact = false;
                ASSERT_EQ(replay(kind, prev, c, &exact), next);
                ASSERT_TRUE(exact);
                if (w <= 320) {
                    int longGaps = 0, run = 0;
                    for (int i = 0; i <= w; i++) {
                        if (i < w && prev[size_t(i)] == next[size_t(i)]) {
                            run++;
                            continue;
                        }
                        longGaps += run >= 256;
                        run = 0;
                    }
                    const int64_t fewest = fewestBytes(kind, prev, next);
                    EXPECT_GE(int64_t(c.packets.size()), fewest);
                    const int fullPackets = w / (kind == Kind::Flc ? 254 : 127);
                    EXPECT_LE(int64_t(c.packets.size()), fewest + 2 * longGaps + 4 * fullPackets);
                }
            }
        }
    }
}

// A DELTA_FLI line that would need more than 255 packets is refused, and a
// DELTA_FLC line of more than 16383 changes keeps its count in 14 bits.
TEST(DeltaLineCoders, PacketCountsStayWithinTheirFields)
{
    for (int w : {65535, 65534}) {
        SCOPED_TRACE(w);
        Bytes prev = line(w, 0), next = prev;
        for (int x = 0; x < w - 1; x += 4) {
            prev[size_t(x)] = 1;
            next[size_t(x)] = 2;
        }
        const Coded flc = code(Kind::Flc, prev, next);
        ASSERT_EQ(flc.result, DELTA_LINE_CODED);
        EXPECT_LE(flc.count, 0x3FFFu);
        bool exact = false;
        EXPECT_EQ(replay(Kind::Flc, prev, flc, &exact), next);
        EXPECT_TRUE(exact);
        EXPECT_EQ(code(Kind::Fli, prev, next).result, DELTA_LINE_UNCODABLE);
    }
    // 600 changes four pixels apart: 600 packets cost least, 255 fit.
    Bytes prev = line(2400, 0), next = prev;
    for (int x = 0; x < 2400; x += 4)
        next[size_t(x)] = uint8_t(1 + x % 200);
    const Coded fli = code(Kind::Fli, prev, next);
    ASSERT_EQ(fli.result, DELTA_LINE_CODED);
    EXPECT_LE(fli.count, 255u);
    bool exact = false;
    EXPECT_EQ(replay(Kind::Fli, prev, fli, &exact), next);
    EXPECT_TRUE(exact);
}

} // namespace
