// BLACK, BYTE_RUN and FLI_COPY decoders against payload tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "decode/decode.h"
#include "decode/source.h"
#include "decode_fixture.h"

namespace {

using fx::Bytes;

constexpr uint8_t F = 0xEE; // what the picture holds before the chunk

struct PixelCase {
    const char *name;
    int width, height;
    Bytes payload;
    int32_t result;
    std::vector<uint8_t> expected; // the whole picture afterwards
    int32_t consumed;              // payload bytes read; -1: not checked
};

enum class Decoder { ByteRun, Copy };

// The decoder on a file that holds the payload; BYTE_RUN is given the
// payload's size as the frame walk gives it.
int32_t decodeFile(Decoder which, int width, int height, fx::TestState &s, int32_t file,
                   uint32_t payload)
{
    return which == Decoder::ByteRun ? decodeByteRun(width, height, &s.state, file, payload)
                                     : decodeCopy(width, height, &s.state, file);
}

void runCases(Decoder which, const std::vector<PixelCase> &cases)
{
    for (const PixelCase &c : cases) {
        SCOPED_TRACE(c.name);
        fx::TestState s(c.width, c.height, F);
        fx::MemFile f(c.name, c.payload);
        const int32_t r =
            decodeFile(which, c.width, c.height, s, f.handle, uint32_t(c.payload.size()));
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(s.picture().pixels, c.expected);
        if (c.consumed >= 0) {
            // The decoder reads the first consumed bytes, every one of them.
            const Bytes read(c.payload.begin(), c.payload.begin() + c.consumed);
            EXPECT_TRUE(fx::readsExactly(read, [&](int32_t file, uint32_t payload) {
                fx::TestState fresh(c.width, c.height, F);
                return decodeFile(which, c.width, c.height, fresh, file, payload);
            }));
        }
        if (c.consumed >= 0 && which == Decoder::Copy) {
            // Line by line, exactly the lines: the file ends behind them.
            EXPECT_EQ(f.position(), c.consumed);
        }
    }
}

TEST(ByteRunDecoder, DecodesLinesByTheirWidth)
{
    Bytes lit128 = {1, 0x80};
    std::vector<uint8_t> ramp;
    for (int i = 0; i < 128; i++) {
        lit128.push_back(uint8_t(i));
        ramp.push_back(uint8_t(i));
    }
    runCases(Decoder::ByteRun,
             {
                 {"run then literal", 5, 1, {2, 3, 7, 0xFE, 1, 2}, ResultOk, {7, 7, 7, 1, 2}, 6},
                 // The packet count byte is not consulted.
                 {"packet count 0", 5, 1, {0, 3, 7, 0xFE, 1, 2}, ResultOk, {7, 7, 7, 1, 2}, 6},
                 {"packet count 200", 5, 1, {200, 3, 7, 0xFE, 1, 2}, ResultOk, {7, 7, 7, 1, 2}, 6},
                 {"run of 0 keeps its byte", 3, 1, {2, 0, 9, 3, 4}, ResultOk, {4, 4, 4}, 5},
                 {"literal of 128", 128, 1, lit128, ResultOk, ramp, 130},
                 {"run of 127", 127, 1, {1, 127, 5}, ResultOk, std::vector<uint8_t>(127, 5), 3},
                 {"two lines", 2, 2, {1, 2, 1, 1, 0xFF, 3, 2, 4}, ResultOk, {1, 1, 3, 4}, 8},
                 // Pixels past the line's end are read and dropped; the
                 // next line starts with the byte after the packet.
                 {"literal past the end", 3, 2, {1, 0xFB, 1, 2, 3, 4, 5, 1, 3, 9}, ResultOk,
                  {1, 2, 3, 9, 9, 9}, 10},
                 {"run past the end", 2, 2, {1, 1, 6, 5, 7, 1, 2, 8}, ResultOk, {6, 7, 8, 8}, 8},
                 {"height 0", 4, 0, {1, 4, 1}, ResultOk, {}, 0},
                 {"width 0 reads one packet a line", 0, 2, {1, 0, 5, 1, 0, 6}, ResultOk, {}, 6},
                 // Rows stored before a short read stay; the cut line is not
                 // stored.
                 {"cut in a literal", 2, 2, {1, 2, 3, 1, 0xFE, 4}, ResultReadFailed,
                  {3, 3, F, F}, -1},
                 {"cut before a run value", 2, 1, {1, 2}, ResultReadFailed, {F, F}, -1},
                 {"cut before the packet count", 2, 2, {1, 2, 3}, ResultReadFailed, {3, 3, F, F},
                  -1},
             });
}

// Lines of random packets (literals and runs of every length, zero runs,
// packets past the line's end) in payloads of several windows, whole and
// cut at random points: the pictures the packets describe, packets that
// straddle a window's edge included, and the rows before a cut.
TEST(ByteRunDecoder, PayloadsOfManyWindowsAndTheirCuts)
{
    std::mt19937 rng(12);
    auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
    for (int width : {1, 17, 320, 1001}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const int height = 120000 / width + 40;
        Bytes payload;
        std::vector<uint8_t> picture;
        std::vector<size_t> lineEnds; // payload bytes through each line
        for (int row = 0; row < height; row++) {
            payload.push_back(uint8_t(pick(256)));
            std::vector<uint8_t> line;
            while (int(line.size()) < width) {
                if (pick(2)) {
                    const int n = 1 + pick(128);
                    payload.push_back(uint8_t(-n));
                    for (int k = 0; k < n; k++) {
                        payload.push_back(uint8_t(pick(256)));
                        line.push_back(payload.back());
                    }
                } else {
                    const int n = pick(8) == 0 ? 0 : pick(128);
                    payload.push_back(uint8_t(n));
                    payload.push_back(uint8_t(pick(256)));
                    line.insert(line.end(), size_t(n), payload.back());
                }
            }
            picture.insert(picture.end(), line.begin(), line.begin() + width);
            lineEnds.push_back(payload.size());
        }
        ASSERT_GT(payload.size(), 3u * kDecodeWindow);
        for (int cut = 0; cut < 6; cut++) {
            const size_t size = cut == 0 ? payload.size() : size_t(pick(int(payload.size())));
            SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
            const Bytes bytes(payload.begin(), payload.begin() + long(size));
            std::vector<uint8_t> expected(size_t(width) * height, F);
            size_t rows = 0;
            while (rows < lineEnds.size() && lineEnds[rows] <= size)
                rows++;
            std::copy(picture.begin(), picture.begin() + long(rows * width), expected.begin());
            fx::TestState st(width, height, F);
            fx::MemFile f("byterun-windows", bytes);
            EXPECT_EQ(decodeByteRun(width, height, &st.state, f.handle, uint32_t(size)),
                      rows == size_t(height) ? ResultOk : ResultReadFailed);
            EXPECT_EQ(st.picture().pixels, expected);
        }
    }
}

TEST(CopyDecoder, CopiesRawLines)
{
    runCases(Decoder::Copy,
             {
                 {"3 by 2", 3, 2, {1, 2, 3, 4, 5, 6, 7}, ResultOk, {1, 2, 3, 4, 5, 6}, 6},
                 {"height 0", 3, 0, {1, 2, 3}, ResultOk, {}, 0},
                 {"cut in the third line", 2, 3, {1, 2, 3, 4, 5}, ResultReadFailed,
                  {1, 2, 3, 4, F, F}, -1},
             });
}

// The frame walk hands BLACK the rows drawn on since the last clear.
TEST(BlackDecoder, ClearsEveryRowAndReadsNothing)
{
    fx::TestState s(3, 2, F);
    const FlicHeader h = fx::flicHeader(0xAF12, 3, 2);
    RowSpan drawn = {0, 2};
    EXPECT_EQ(decodeBlack(&h, &s.state, &drawn), ResultOk);
    EXPECT_EQ(s.picture(), fx::Picture(3, 2, 0));
    EXPECT_GE(drawn.lo, drawn.hi);
    const int reads = fx::countCalls(
        KernOpFileRead, [&] { drawn = RowSpan{0, 2}; },
        [&] { (void)decodeBlack(&h, &s.state, &drawn); });
    EXPECT_EQ(reads, 0);

    // Rows past the height are not the picture's: nothing to clear.
    fx::TestState empty(3, 0);
    const FlicHeader flat = fx::flicHeader(0xAF12, 3, 0);
    drawn = RowSpan{0, 2};
    EXPECT_EQ(decodeBlack(&flat, &empty.state, &drawn), ResultOk);
}

TEST(FullFrameDecoders, PassOnKernelFailures)
{
    const FlicHeader h = fx::flicHeader(0xAF12, 2, 2);
    const Bytes raw = {1, 2, 3, 4};
    const Bytes runs = {1, 2, 9, 1, 2, 9};
    using Run = std::function<int32_t(fx::TestState &, int32_t)>;
    const struct {
        const char *name;
        Bytes payload;
        Run run;
    } decoders[] = {
        {"black", {}, [&](fx::TestState &s, int32_t) {
             RowSpan drawn = {0, 2};
             return decodeBlack(&h, &s.state, &drawn);
         }},
        {"byte run", runs, [&](fx::TestState &s, int32_t f) {
             return decodeByteRun(2, 2, &s.state, f, uint32_t(runs.size()));
         }},
        {"copy", raw, [](fx::TestState &s, int32_t f) { return decodeCopy(2, 2, &s.state, f); }},
    };
    for (const auto &d : decoders) {
        SCOPED_TRACE(d.name);
        const std::string before = fx::liveCounts();
        {
            // No line buffer: nothing is read and no row is written.
            fx::TestState s(2, 2, F);
            fx::MemFile f(d.name, d.payload);
            kernTestFailCall(1, KernOpMemAlloc);
            EXPECT_EQ(d.run(s, f.handle), ResultNoMemory);
            kernTestReset();
            EXPECT_EQ(f.position(), 0);
            EXPECT_EQ(s.picture(), fx::Picture(2, 2, F));
        }
        {
            // A refused row store comes back unchanged (the kernel's 0).
            fx::TestState s(2, 2, F);
            fx::MemFile f(d.name, d.payload);
            kernTestFailCall(2, KernOpBitmapPutRow);
            EXPECT_EQ(d.run(s, f.handle), 0);
            kernTestReset();
            EXPECT_EQ(s.picture().at(0, 1), F);
        }
        EXPECT_EQ(fx::liveCounts(), before);
    }
}

} // namespace
