// DELTA_FLC and DELTA_FLI decoders against payload tables.
#include <gtest/gtest.h>

#include <memory>

#include "decode/decode.h"
#include "decode/row_cache.h"
#include "decode_fixture.h"

namespace {

using fx::Bytes;

// Payload bytes in the words, packet heads and pixel bytes of the formats.
struct P {
    Bytes b;
    P &w(uint16_t v)
    {
        fx::put16(b, v);
        return *this;
    }
    P &w(uint16_t v, int times)
    {
        for (int i = 0; i < times; i++)
            fx::put16(b, v);
        return *this;
    }
    P &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    P &pk(uint8_t skip, int count) // packet head: column skip, signed count
    {
        b.push_back(skip);
        b.push_back(uint8_t(int8_t(count)));
        return *this;
    }
    P &px(std::initializer_list<uint8_t> v)
    {
        b.insert(b.end(), v);
        return *this;
    }
};

struct Change {
    int x, y;
    uint8_t v;
};

struct DeltaCase {
    const char *name;
    int width, height;
    Bytes payload;
    int32_t result;
    std::vector<Change> changes; // against the base picture
    int32_t consumed;            // -1: not checked
};

fx::Picture base(int w, int h)
{
    fx::Picture p(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p.at(x, y) = uint8_t(0x40 + 16 * y + x);
    return p;
}

using Decode = int32_t (*)(const FlicHeader *, FlicDecodeState *, int32_t, RowSpan *, uint32_t,
                           RowCache *);

// The decoder on a file that holds the payload, given the payload's size as
// the frame walk gives it; cached, onto the picture in memory, which is
// then stored back (the decoder's failure first, else the store's).
int32_t decodeFile(Decode decode, const FlicHeader &h, fx::TestState &s, int32_t file,
                   uint32_t payload, bool cached = false)
{
    RowSpan drawn = {0, 0};
    if (!cached)
        return decode(&h, &s.state, file, &drawn, payload, nullptr);
    RowCache cache;
    beginRowCache(&cache, s.state.workingBitmap, h.width(), h.height(), false);
    EXPECT_TRUE(rowCacheActive(&cache));
    const int32_t result = decode(&h, &s.state, file, &drawn, payload, &cache);
    const int32_t stored = endRowCache(&cache);
    return result == ResultOk ? stored : result;
}

// Each case row by row and through the cache: the same result and picture.
// A case that decodes is run again with bytes the decoder does not reach
// behind its payload, so that the window holds every packet with room for
// the longest one behind it: the packets are then parsed in place.
void runCases(Decode decode, const std::vector<DeltaCase> &cases)
{
    for (const DeltaCase &c : cases) {
        for (const int run : {0, 1, 2, 3}) {
            const bool cached = run & 1;
            const bool padded = run & 2;
            if (padded && c.result != ResultOk)
                continue;
            SCOPED_TRACE(std::string(c.name) + (cached ? ", cached" : "") +
                         (padded ? ", in place" : ""));
            const FlicHeader h = fx::flicHeader(0xAF12, c.width, c.height);
            fx::TestState s(c.width, c.height);
            s.set(base(c.width, c.height));
            Bytes payload = c.payload;
            if (padded)
                payload.insert(payload.end(), 300, 0xEE);
            fx::MemFile f(c.name, payload);
            EXPECT_EQ(decodeFile(decode, h, s, f.handle, uint32_t(payload.size()), cached),
                      c.result);
            fx::Picture expected = base(c.width, c.height);
            for (const Change &ch : c.changes)
                expected.at(ch.x, ch.y) = ch.v;
            EXPECT_EQ(s.picture().pixels, expected.pixels);
            if (c.consumed >= 0 && !cached && !padded) {
                // The decoder reads the first consumed bytes, every one of them.
                const Bytes read(c.payload.begin(), c.payload.begin() + c.consumed);
                EXPECT_TRUE(fx::readsExactly(read, [&](int32_t file, uint32_t payload) {
                    fx::TestState fresh(c.width, c.height);
                    return decodeFile(decode, h, fresh, file, payload);
                }));
            }
        }
    }
}

TEST(DeltaFlcDecoder, AppliesLinesSkipsAndPackets)
{
    runCases(decodeDeltaFlc,
             {
                 {"line count 0", 4, 2, P().w(0).w(1).pk(0, 1).px({1, 1}).b, ResultOk, {}, 2},
                 {"skip to row 2", 8, 4, P().w(1).w(0xFFFE).w(1).pk(4, 1).px({0x11, 0x22}).b,
                  ResultOk, {{4, 2, 0x11}, {5, 2, 0x22}}, 10},
                 {"repeated word", 8, 1, P().w(1).w(1).pk(0, -3).px({0xAB, 0xCD}).b, ResultOk,
                  {{0, 0, 0xAB}, {1, 0, 0xCD}, {2, 0, 0xAB}, {3, 0, 0xCD}, {4, 0, 0xAB},
                   {5, 0, 0xCD}},
                  8},
                 // The count after a last-pixel word is a line even when 0:
                 // the line count is then reached and the rest is not read.
                 {"last pixel then no packets", 7, 2,
                  P().w(1).w(0x8005).w(0).w(1).pk(0, 1).px({1, 2}).b, ResultOk, {{6, 0, 5}}, 6},
                 {"packet overwrites the last pixel", 3, 1,
                  P().w(1).w(0x8009).w(1).pk(0, 2).px({1, 2, 3, 4}).b, ResultOk,
                  {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}, 12},
                 {"two skips add up", 4, 6, P().w(1).w(0xFFFF).w(0xFFFD).w(1).pk(0, 1).px({9, 9}).b,
                  ResultOk, {{0, 4, 9}, {1, 4, 9}}, 12},
                 {"line word of kind 01", 4, 3, P().w(2).w(1).pk(0, 1).px({7, 7}).w(0x4000).b,
                  ResultBadFormat, {{0, 0, 7}, {1, 0, 7}}, -1},
                 // Other writers put a word of 0 ahead of row 0 and leave it
                 // out of the line count: a skip of no rows.
                 {"zero word is not a line", 4, 2, P().w(1).w(0).w(1).pk(0, 1).px({5, 6}).b,
                  ResultOk, {{0, 0, 5}, {1, 0, 6}}, 10},
                 {"zero word after a skip", 4, 3,
                  P().w(1).w(0xFFFF).w(0).w(1).pk(2, 1).px({1, 2}).b, ResultOk,
                  {{2, 1, 1}, {3, 1, 2}}, 12},
                 {"only zero words end at the data's end", 4, 2, P().w(3).w(0, 100).b,
                  ResultReadFailed, {}, -1},
                 // Nothing lands outside the line; the stream stays in step.
                 {"copy past the line's end", 5, 2,
                  P().w(2).w(2).pk(4, 1).px({1, 2}).pk(0, 1).px({3, 4}).w(1).pk(0, 1).px({8, 9}).b,
                  ResultOk, {{4, 0, 1}, {0, 1, 8}, {1, 1, 9}}, 18},
                 {"repeat past the line's end", 6, 1, P().w(1).w(1).pk(2, -4).px({7, 8}).b,
                  ResultOk, {{2, 0, 7}, {3, 0, 8}, {4, 0, 7}, {5, 0, 8}}, 8},
                 {"column skip past the line's end", 4, 1,
                  P().w(1).w(2).pk(255, 1).px({1, 1}).pk(255, -100).px({2, 2}).b, ResultOk, {}, 12},
                 // Lines at or beyond the last row are read and dropped.
                 {"more lines than rows", 2, 2,
                  P().w(3).w(1).pk(0, 1).px({1, 2}).w(1).pk(0, 1).px({3, 4}).w(1).pk(0, 1).px({5, 6}).b,
                  ResultOk, {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 4}}, 20},
                 {"skip past the last row", 2, 2, P().w(1).w(0xFFF0).w(1).pk(0, 1).px({1, 1}).b,
                  ResultOk, {}, 10},
                 {"rows count modulo 65536", 2, 2, P().w(1).w(0xC000, 4).w(1).pk(0, 1).px({3, 4}).b,
                  ResultOk, {{0, 0, 3}, {1, 0, 4}}, 16},
                 {"cut in the second line", 2, 2,
                  P().w(2).w(1).pk(0, 1).px({1, 2}).w(1).pk(0, 1).px({3}).b, ResultReadFailed,
                  {{0, 0, 1}, {1, 0, 2}}, -1},
                 {"cut in the line count", 2, 2, P().u8(1).b, ResultReadFailed, {}, -1},
             });
}

// Copies and repeats of every length, at every parity of their start and
// up to and past the line's end (a line of 260 pixels), behind a first
// packet that fetched the row: the pixels land where they belong, those
// past the end are dropped, and no pixel around them changes.
TEST(DeltaDecoders, PacketsOfEveryLength)
{
    for (const bool fli : {false, true}) {
        std::vector<DeltaCase> cases;
        std::vector<std::string> names;
        names.reserve(2 * 3 * 128);
        const int unit = fli ? 1 : 2;
        for (const bool repeat : {false, true}) {
            for (const int skip : {0, 3, 248}) {
                for (int count = repeat ? 2 : 1; count <= (repeat ? 128 : 127); count++) {
                    P payload;
                    // One line of two packets: one unit at pixel 0, then
                    // the one tried.
                    if (fli)
                        payload.w(0).w(1).u8(2);
                    else
                        payload.w(1).w(2);
                    payload.pk(0, 1).px({0x99});
                    if (!fli)
                        payload.px({0x98});
                    std::vector<Change> changes = {{0, 0, 0x99}};
                    if (!fli)
                        changes.push_back({1, 0, 0x98});
                    payload.pk(uint8_t(skip), repeat ? -count : count);
                    for (int i = 0; i < unit * (repeat ? 1 : count); i++)
                        payload.u8(uint8_t(i + 1));
                    const int start = unit + skip;
                    for (int i = 0; i < unit * count && start + i < 260; i++)
                        changes.push_back({start + i, 0, uint8_t((repeat ? i % unit : i) + 1)});
                    names.push_back(std::string(repeat ? "repeat" : "copy") + ", skip " +
                                    std::to_string(skip) + ", count " + std::to_string(count));
                    cases.push_back({names.back().c_str(), 260, 2, payload.b, ResultOk, changes, -1});
                }
            }
        }
        SCOPED_TRACE(fli ? "DELTA_FLI" : "DELTA_FLC");
        runCases(fli ? decodeDeltaFli : decodeDeltaFlc, cases);
    }
}

TEST(DeltaFliDecoder, AppliesOneRunOfRows)
{
    runCases(decodeDeltaFli,
             {
                 {"first line 3, two lines", 3, 6, P().w(3).w(2).u8(1).pk(0, 1).px({9}).u8(0).b,
                  ResultOk, {{0, 3, 9}}, 9},
                 {"copy and repeat", 6, 1, P().w(0).w(1).u8(2).pk(1, 2).px({5, 6}).pk(1, -2).px({7}).b,
                  ResultOk, {{1, 0, 5}, {2, 0, 6}, {4, 0, 7}, {5, 0, 7}}, 12},
                 {"line count 0", 2, 2, P().w(1).w(0).u8(1).pk(0, 1).px({1}).b, ResultOk, {}, 4},
                 // Pixels past the line's end are read and dropped.
                 {"packets past the line's end", 3, 2,
                  P().w(0).w(2).u8(2).pk(2, 3).px({1, 2, 3}).pk(0, -2).px({4}).u8(1).pk(0, 1).px({8}).b,
                  ResultOk, {{2, 0, 1}, {0, 1, 8}}, 17},
                 // A first line at or beyond the height: its lines are read
                 // and dropped, no row is fetched or stored.
                 {"first line beyond the height", 2, 4,
                  P().w(10).w(2).u8(1).pk(0, 1).px({5}).u8(1).pk(0, 1).px({6}).b, ResultOk, {}, 12},
                 {"rows count modulo 65536", 2, 2,
                  P().w(0xFFFF).w(2).u8(1).pk(0, 1).px({5}).u8(1).pk(1, 1).px({6}).b, ResultOk,
                  {{1, 0, 6}}, 12},
                 {"more lines than rows", 2, 1,
                  P().w(0).w(2).u8(1).pk(0, 1).px({5}).u8(1).pk(0, 1).px({6}).b, ResultOk,
                  {{0, 0, 5}}, 12},
                 {"cut in the second line", 2, 2, P().w(0).w(2).u8(1).pk(0, 1).px({5}).u8(1).pk(0, 1).b,
                  ResultReadFailed, {{0, 0, 5}}, -1},
                 {"cut in the chunk head", 2, 2, P().w(0).u8(2).b, ResultReadFailed, {}, -1},
             });
}

// Rows that a chunk does not name are neither fetched nor stored, and a row
// is fetched and stored only by a line that stores a pixel into it.
TEST(DeltaDecoders, TouchOnlyTheRowsNamed)
{
    const struct {
        const char *name;
        Decode decode;
        int width, height;
        Bytes payload;
        int gets, puts;
    } cases[] = {
        {"flc skip to row 2", decodeDeltaFlc, 8, 6,
         P().w(1).w(0xFFFE).w(1).pk(4, 1).px({1, 2}).b, 1, 1}, // row 2 alone
        {"flc skip past the last row", decodeDeltaFlc, 2, 2,
         P().w(1).w(0xFFF0).w(1).pk(0, 1).px({1, 1}).b, 0, 0},
        {"fli first line 3, lines that change nothing", decodeDeltaFli, 3, 6,
         P().w(3).w(2).u8(0).u8(0).b, 0, 0},
        {"fli first line 3, the second line changes", decodeDeltaFli, 3, 6,
         P().w(3).w(2).u8(0).u8(1).pk(1, -1).px({4}).b, 1, 1},
        {"flc packets of no pixels", decodeDeltaFlc, 4, 3,
         P().w(2).w(1).pk(3, 0).w(2).pk(0, 0).pk(9, 1).px({1, 1}).b, 0, 0},
        {"flc last pixel", decodeDeltaFlc, 4, 3, P().w(1).w(0x8005).w(0).b, 1, 1},
        {"fli first line beyond the height", decodeDeltaFli, 3, 2, P().w(7).w(2).u8(0).u8(0).b, 0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const FlicHeader h = fx::flicHeader(0xAF12, c.width, c.height);
        fx::TestState s(c.width, c.height);
        std::unique_ptr<fx::MemFile> f;
        auto setup = [&] {
            f.reset();
            f = std::make_unique<fx::MemFile>(c.name, c.payload);
        };
        auto run = [&] { (void)decodeFile(c.decode, h, s, f->handle, uint32_t(c.payload.size())); };
        EXPECT_EQ(fx::countCalls(KernOpBitmapGetRow, setup, run), c.gets);
        EXPECT_EQ(fx::countCalls(KernOpBitmapPutRow, setup, run), c.puts);
        f.reset();
    }
}

TEST(DeltaDecoders, PassOnKernelFailures)
{
    const FlicHeader h = fx::flicHeader(0xAF12, 2, 2);
    const struct {
        const char *name;
        Decode decode;
        Bytes payload;
    } cases[] = {
        {"flc", decodeDeltaFlc, P().w(2).w(1).pk(0, 1).px({1, 2}).w(1).pk(0, 1).px({3, 4}).b},
        {"fli", decodeDeltaFli, P().w(0).w(2).u8(1).pk(0, 1).px({1}).u8(1).pk(0, 1).px({3}).b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = fx::liveCounts();
        const struct {
            KernOp op;
            int n;
            int32_t result;
        } faults[] = {{KernOpMemAlloc, 1, ResultNoMemory},
                      {KernOpBitmapGetRow, 1, 0},
                      {KernOpBitmapGetRow, 2, 0},
                      {KernOpBitmapPutRow, 2, 0},
                      // The payload comes in one read.
                      {KernOpFileRead, 1, ResultReadFailed}};
        for (const auto &fault : faults) {
            fx::TestState s(2, 2);
            s.set(base(2, 2));
            fx::MemFile f(c.name, c.payload);
            kernTestFailCall(fault.n, fault.op);
            EXPECT_EQ(decodeFile(c.decode, h, s, f.handle, uint32_t(c.payload.size())),
                      fault.result);
            kernTestReset();
            if (fault.op == KernOpMemAlloc) {
                EXPECT_EQ(f.position(), 0);
            }
            // The second row is never stored when the call fails.
            EXPECT_EQ(s.picture().at(0, 1), base(2, 2).at(0, 1));
        }
        EXPECT_EQ(fx::liveCounts(), before);
    }
}

} // namespace
