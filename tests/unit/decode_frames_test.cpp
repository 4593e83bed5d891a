// The frame walk and the palette chunks.
#include <gtest/gtest.h>

#include <cstring>

#include "decode/decode.h"
#include "decode_fixture.h"

namespace {

using fx::Bytes;

// A picture is 12 pixels, so an FLI_COPY payload is 12 bytes, its sub-chunk 6 + 12 = 18 and a
// frame around it 16 + 18 = 34. The sizes and offsets worked out below rest on this.
constexpr int W = 4, H = 3;
// The pixel value a picture holds before a replay. pic() never yields it for the seeds used here,
// so an untouched pixel can be told from a drawn one.
constexpr uint8_t F = 0xEE;

// Pixels count up from the seed: pic(1) holds 1 to 12 and pic(50) holds 50 to 61. The two share no
// value, so a row left over from the wrong frame shows.
fx::Picture pic(uint8_t seed)
{
    fx::Picture p(W, H);
    for (int i = 0; i < W * H; i++)
        p.pixels[size_t(i)] = uint8_t(seed + i);
    return p;
}

Bytes copyOf(const fx::Picture &p) { return fx::subChunk(FLI_COPY, fx::copy(p)); }

// The extra bytes go behind the decoder's data but inside the payload, so the sub-chunk's size
// covers them although the decoder does not need them.
Bytes padded(Bytes b, size_t extra)
{
    b.resize(b.size() + extra, 3);
    return b;
}

// Bytes step by 7 modulo 256 (byte 36 is 252, byte 37 is 3), so neighbouring entries differ and a
// colour stored at the wrong index is noticed.
fx::Palette pattern()
{
    fx::Palette p{};
    for (int i = 0; i < 768; i++)
        p[size_t(i)] = uint8_t(i * 7);
    return p;
}

// Copies of what a replay left behind, since the state and the memory file live only as long as
// the call to replay().
struct Replay {
    int32_t result;
    fx::Picture picture;
    fx::Palette palette; // the state's
    fx::Palette colors;  // the working bitmap's
    uint16_t count;
    int32_t position;
};

// The bytes must hold at least a whole header. countBefore is not zero, so a test that expects 0
// after a failure proves that the count was reset rather than left alone.
Replay replay(const Bytes &bytes, uint16_t frameCount, int32_t firstFrame = 0,
              uint16_t countBefore = 7)
{
    FlicHeader header;
    std::memcpy(header.bytes, bytes.data(), sizeof header.bytes);
    fx::TestState s(header.width(), header.height(), F);
    const fx::Palette before = pattern();
    // Only the state's palette is seeded here, not the bitmap's colours. Palette tests compare
    // against this pattern for the entries that their packets skip.
    std::memcpy(s.state.palette, before.data(), 768);
    s.state.framesDecoded = countBefore;
    fx::MemFile f("frames", bytes);
    Replay r;
    r.result = decodeFrames(&header, f.handle, &s.state, frameCount, firstFrame);
    r.picture = s.picture();
    std::memcpy(r.palette.data(), s.state.palette, 768);
    r.colors = s.colors();
    r.count = s.state.framesDecoded;
    r.position = f.position();
    return r;
}

// The header's frame count takes in each top-level chunk passed, prefix chunks and unknown types
// too. The replay length is given to replay() separately.
Bytes flc(const std::vector<Bytes> &chunks, uint32_t firstFrameOffset = 128)
{
    fx::HeaderFields h;
    h.width = W;
    h.height = H;
    h.frames = uint16_t(chunks.size());
    h.firstFrameOffset = firstFrameOffset;
    return fx::file(h, chunks);
}

TEST(FrameWalk, CountsEveryTopLevelChunk)
{
    const fx::Picture a = pic(1), b = pic(50);
    const Bytes pstamp = fx::subChunk(PSTAMP, Bytes(20, 0x5A));
    // The frames column is both the number of chunks to replay and the count expected afterwards.
    const struct {
        const char *name;
        Bytes file;
        uint16_t frames;
        fx::Picture expected;
    } cases[] = {
        {"empty frame", flc({fx::frame({}), fx::frame({copyOf(a)})}), 2, a},
        {"chunk of another type", flc({fx::chunk(0x1234, Bytes(30, 1)), fx::frame({copyOf(a)})}), 2,
         a},
        {"prefix chunk", flc({fx::chunk(PREFIX_TYPE, Bytes(30, 1)), fx::frame({copyOf(a)})}), 2, a},
        {"stamp ahead of the picture", flc({fx::frame({pstamp, copyOf(a)})}), 1, a},
        {"later frames draw over earlier ones", flc({fx::frame({copyOf(a)}), fx::frame({copyOf(b)})}),
         2, b},
        // The next sub-chunk starts at this one's start plus its size,
        // however much its decoder read.
        {"bytes behind a decoder's data",
         flc({fx::frame({fx::subChunk(FLI_COPY, padded(fx::copy(b), 9)), copyOf(a)})}), 1, a},
        // The next chunk starts at the frame's start plus its size, as the
        // frame index has it, not behind its last sub-chunk.
        {"padded frame", flc({fx::frame({copyOf(a)}, 25), fx::frame({copyOf(b)})}), 2, b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Replay r = replay(c.file, c.frames);
        EXPECT_EQ(r.result, ResultOk);
        EXPECT_EQ(r.picture, c.expected);
        // The count starts at 7 and must end at the number replayed: a replay from frame 0 sets it
        // and does not add to it.
        EXPECT_EQ(r.count, c.frames);
        // The walk leaves the file at the end of the last chunk it replayed, ready for the next
        // one.
        EXPECT_EQ(r.position, int32_t(c.file.size()));
    }
}

TEST(FrameWalk, StartsAtTheFrameAskedFor)
{
    const fx::Picture a = pic(1), b = pic(50);
    const Bytes bytes = flc({fx::frame({copyOf(a)}, 3), fx::frame({copyOf(b)}), fx::frame({})});
    // The header, then frame 0: its own 16 bytes, the sub-chunk's 6, 12 pixels and 3 of padding,
    // which gives 165.
    const int32_t second = 128 + 16 + 6 + W * H + 3;

    // Replaying no frames still positions the file at frame 1 and sets the count to 1, the frames
    // that lie before that point, while the picture stays undrawn.
    Replay r = replay(bytes, 0, 1);
    EXPECT_EQ(r.result, ResultOk);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.position, second);
    EXPECT_EQ(r.picture, fx::Picture(W, H, F));

    // The count is the first frame plus those replayed, 1 + 2 = 3. The last frame is empty, so the
    // picture of the second one stands.
    r = replay(bytes, 2, 1);
    EXPECT_EQ(r.result, ResultOk);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.picture, b);

    // The file has three chunks, so the way to frame 5 runs off its end. The count becomes 0,
    // neither the 5 asked for nor the 7 from before.
    r = replay(bytes, 1, 5);
    EXPECT_EQ(r.result, ResultReadFailed);
    EXPECT_EQ(r.count, 0);
}

TEST(FrameWalk, PrefixChunkEndsAt128PlusItsSize)
{
    // A prefix chunk at 144 of size 48 sends the walk to 176, 16 bytes
    // short of its end, where a frame is found.
    const fx::Picture a = pic(9);
    // The prefix chunk's 16-byte header and these 16 zeros put the inner frame at 144 + 16 + 16 =
    // 176, which is also 128 + 48.
    Bytes body(16, 0);
    fx::append(body, fx::frame({copyOf(a)}));
    const Bytes bytes = flc({fx::chunk(PREFIX_TYPE, body, 48)}, 144);
    // The prefix chunk counts as the first of the two, the frame inside its body as the second.
    const Replay r = replay(bytes, 2);
    EXPECT_EQ(r.result, ResultOk);
    EXPECT_EQ(r.picture, a);
}

// Every step moves forward, so broken sizes end the replay at once
// instead of sending it back over the same bytes.
TEST(FrameWalk, RefusesSizesThatWouldNotMoveForward)
{
    const fx::Picture a = pic(1);
    std::vector<std::pair<std::string, Bytes>> cases;
    // A frame's header alone takes 16 bytes, so a smaller size would put the next chunk inside
    // this one, or for 0 at the same place.
    for (int size = 0; size < 16; size++)
        cases.push_back({"chunk of size " + std::to_string(size),
                         flc({fx::frame({copyOf(a)}, 0, size), fx::frame({copyOf(a)})})});
    // The 6-byte minimum holds whatever the type: for FLI_COPY, which reads pixels, for BLACK,
    // which reads nothing, and for PSTAMP, which is passed over.
    for (uint16_t type : {FLI_COPY, BLACK, PSTAMP})
        for (int size = 0; size < 6; size++)
            cases.push_back({"sub-chunk of type " + std::to_string(type) + ", size " +
                                 std::to_string(size),
                             flc({fx::frame({fx::subChunk(type, fx::copy(a), size)}, 64, -1, 65535)})});
    // The frame declares 33 bytes where its header and sub-chunk need 34, so the sub-chunk sticks
    // out by one.
    cases.push_back({"sub-chunk past its frame's end",
                     flc({fx::frame({copyOf(a)}, 0, 16 + 6 + W * H - 1)})});
    // The sub-chunk declares an empty payload, yet the decoder reads 12 bytes. The frame's padding
    // supplies them, so the reads succeed and the refusal comes from the position afterwards.
    cases.push_back({"decoder reading past its sub-chunk",
                     flc({fx::frame({fx::subChunk(FLI_COPY, {}, 6)}, W * H)})});
    // The prefix chunk lies at 300, but 128 + 16 = 144 is where the walk would go on, which is
    // behind it.
    cases.push_back({"prefix chunk sending the walk back",
                     flc({fx::chunk(PREFIX_TYPE, Bytes(200, 0), 16), fx::frame({copyOf(a)})}, 300)});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const Replay r = replay(c.second, 2);
        EXPECT_EQ(r.result, ResultBadFormat);
        EXPECT_EQ(r.count, 0);
    }
}

TEST(FrameWalk, ChunkBeyondAnySeekIsAReadFailure)
{
    // The size is above the largest int32_t, 0x7FFFFFFF, so no file position can express the
    // frame's end.
    const fx::Picture a = pic(1);
    const Bytes bytes = flc({fx::frame({copyOf(a)}, 0, 0x90000000u), fx::frame({})});
    // One frame fails just as two do, because the walk moves to a frame's end even when no further
    // frame is wanted. The sub-chunk was decoded before that move, so its picture stays.
    for (uint16_t frames : {1, 2}) {
        SCOPED_TRACE(frames);
        const Replay r = replay(bytes, frames);
        EXPECT_EQ(r.result, ResultReadFailed);
        EXPECT_EQ(r.picture, a);
        EXPECT_EQ(r.count, 0);
    }
}

TEST(FrameWalk, UnknownSubChunkTypesAreRefused)
{
    // Unlike an unknown top-level chunk, which is stepped over and counted, an unknown sub-chunk
    // stops the replay.
    for (uint16_t type : {0, 1, 3, 5, 6, 8, 10, 14, 17, 19, 0xF1FA}) {
        SCOPED_TRACE(type);
        const Replay r = replay(flc({fx::frame({fx::subChunk(type, Bytes(4, 0))})}), 1);
        EXPECT_EQ(r.result, ResultBadFormat);
        EXPECT_EQ(r.count, 0);
    }
}

// A replay of many frames draws on the picture in memory and stores each
// row it changed once at its end; a replay of one frame goes row by row.
// Both leave the same picture and result, also when the last frame is cut
// short in the middle of a line.
TEST(FrameWalk, AReplayOfManyFramesEndsAsOneFrameAtATime)
{
    // The width is odd, so DELTA_FLC, whose packets work on pairs of pixels, has a last pixel
    // without a partner in each line.
    constexpr int w = 13, h = 9;
    fx::Rng rng(7);
    std::vector<fx::Picture> pages = {fx::randomPicture(rng, w, h, 16)};
    for (int i = 0; i < 8; i++)
        pages.push_back(fx::mutate(rng, pages.back(), 16));
    // The last frame changes most pixels of every line.
    pages.push_back(fx::randomPicture(rng, w, h, 16));
    std::vector<Bytes> frames = {fx::frame({fx::subChunk(BYTE_RUN, fx::byteRun(pages[0]))})};
    // Each delta is made against the page before it, so it gives the right picture only if that
    // page is on the bitmap when it is played.
    for (size_t i = 1; i < pages.size(); i++) {
        Bytes sub;
        if (i == 4)
            sub = fx::subChunk(FLI_COPY, fx::copy(pages[i]));
        else if (i == 6)
            sub = fx::subChunk(DELTA_FLI, fx::deltaFli(pages[i - 1], pages[i]));
        else
            sub = fx::subChunk(DELTA_FLC, fx::deltaFlc(pages[i - 1], pages[i]));
        frames.push_back(fx::frame({sub}));
    }
    // BLACK wipes page 2, and the BYTE_RUN frame behind it draws page 2 again, so that the delta
    // to page 3 still finds its base. The second index, 4, counts the frame just inserted.
    frames.insert(frames.begin() + 3, fx::frame({fx::subChunk(BLACK, {})}));
    frames.insert(frames.begin() + 4, fx::frame({fx::subChunk(BYTE_RUN, fx::byteRun(pages[2]))}));
    fx::HeaderFields fields;
    fields.width = w;
    fields.height = h;
    fields.frames = uint16_t(frames.size());
    const Bytes whole = fx::file(fields, frames);
    // Every cut inside the last frame, which changes most of every line.
    const size_t last = frames.back().size();
    // The bound keeps the last frame's 16-byte header, its sub-chunk's 6 and at least one payload
    // byte, so the cut falls in the decoder's data and not in a header.
    for (size_t cut = 0; cut + 16 + 6 < last; cut++) {
        const Bytes bytes(whole.begin(), whole.end() - long(cut));
        FlicHeader header;
        std::memcpy(header.bytes, bytes.data(), sizeof header.bytes);
        SCOPED_TRACE("cut " + std::to_string(cut));
        fx::TestState one(w, h, F), each(w, h, F);
        fx::MemFile f("frames", bytes);
        int32_t atOnce = ResultOk;
        const int gets = fx::countCalls(
            KernOpBitmapGetRow, [] {},
            [&] { atOnce = decodeFrames(&header, f.handle, &one.state, fields.frames, 0); });
        int32_t byFrame = ResultOk;
        // Stops at the first failure, as the single call does, so both states end in the same
        // frame. Each call builds on the picture the one before it stored.
        for (uint16_t i = 0; i < fields.frames && byFrame == ResultOk; i++)
            byFrame = decodeFrames(&header, f.handle, &each.state, 1, i);
        EXPECT_EQ(atOnce, cut ? ResultReadFailed : ResultOk);
        EXPECT_EQ(atOnce, byFrame);
        EXPECT_EQ(one.picture(), each.picture());
        if (!cut) {
            EXPECT_EQ(one.picture(), pages.back());
        }
        // Each row fetched at most once, however many frames change it.
        EXPECT_LE(gets, h);
    }
}

// The palette comes by value, so the caller's stays as it was. An entry n fills bytes 3n to 3n +
// 2, so n must not exceed 255.
fx::Palette withEntries(fx::Palette p, std::initializer_list<std::pair<int, std::array<uint8_t, 3>>> e)
{
    for (const auto &kv : e)
        for (int k = 0; k < 3; k++)
            p[size_t(3 * kv.first + k)] = kv.second[size_t(k)];
    return p;
}

TEST(PaletteChunks, UpdateTheStateAndTheBitmapColours)
{
    fx::Palette full{};
    for (int i = 0; i < 768; i++)
        full[size_t(i)] = uint8_t(255 - i % 256);
    // A packet count of 0 stands for 256 colours, so this packet carries all 768 bytes.
    Bytes allRgb(full.begin(), full.end());
    fx::Palette six{};
    six.fill(0);
    const fx::Palette old = pattern();
    // Skips add up from where the last packet ended: skip 2 count 1 sets entry 2 and moves to 3,
    // then skip 3 count 2 sets 6 and 7. Once past 255 the index does not wrap, so the packet after
    // the overrun changes nothing.
    const struct {
        const char *name;
        uint16_t type;
        Bytes payload;
        fx::Palette expected;
    } cases[] = {
        {"skip 0 count 0 sets all 256", COLOR_256, fx::colorPackets({{0, 0, allRgb}}), full},
        {"two packets", COLOR_256,
         fx::colorPackets({{2, 1, {1, 2, 3}}, {3, 2, {4, 5, 6, 7, 8, 9}}}),
         withEntries(old, {{2, {1, 2, 3}}, {6, {4, 5, 6}}, {7, {7, 8, 9}}})},
        {"six-bit components times 4", COLOR_64, fx::colorPackets({{5, 1, {63, 1, 0}}}),
         withEntries(old, {{5, {252, 4, 0}}})},
        // Colours past entry 255 are read and dropped.
        {"index past the last entry", COLOR_256,
         fx::colorPackets({{254, 3, {1, 1, 1, 2, 2, 2, 3, 3, 3}}, {0, 1, {4, 4, 4}}}),
         withEntries(old, {{254, {1, 1, 1}}, {255, {2, 2, 2}}})},
        {"no packets", COLOR_256, fx::colorPackets({}), old},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Replay r = replay(flc({fx::frame({fx::subChunk(c.type, c.payload)})}), 1);
        EXPECT_EQ(r.result, ResultOk);
        EXPECT_EQ(r.palette, c.expected);
        // The bitmap must match the whole state palette, not just the entries sent; this holds
        // even for the chunk without packets.
        EXPECT_EQ(r.colors, c.expected);
    }
}

TEST(PaletteChunks, PacketsStayInStepPastTheLastEntry)
{
    // The first packet sets entry 255 and drops its second colour. The next one lies wholly past
    // the end, but its 768 bytes must still be read to keep the file in step.
    const Bytes packets = fx::colorPackets({{255, 2, {1, 1, 1, 2, 2, 2}}, {40, 0, Bytes(768, 9)}});
    fx::MemFile f("colors", packets);
    fx::TestState s(2, 2);
    EXPECT_EQ(decodeColorChunk(f.handle, &s.state, COLOR_256, uint32_t(packets.size())), ResultOk);
    EXPECT_TRUE(fx::readsExactly(packets, [](int32_t file, uint32_t payload) {
        fx::TestState fresh(2, 2);
        return decodeColorChunk(file, &fresh.state, COLOR_256, payload);
    }));
    fx::Palette p{};
    std::memcpy(p.data(), s.state.palette, p.size());
    // Just entry 255 differs from zero, so none of the 9s was stored at a wrapped index.
    EXPECT_EQ(withEntries(fx::Palette{}, {{255, {1, 1, 1}}}), p);
}

TEST(PaletteChunks, CutChunkLeavesPaletteAndColoursAlone)
{
    Bytes cut = fx::colorPackets({{0, 1, {1, 2, 3}}, {0, 1, {4, 5, 6}}, {0, 2, {7, 8, 9, 10, 11, 12}}});
    // The last packet loses two bytes, while the sub-chunk and frame sizes below still declare
    // them. The decoder therefore meets the end of the file, not a malformed size.
    cut.resize(cut.size() - 2);
    // A palette first, so that the bitmap has colours to keep.
    const Bytes bytes = flc({fx::frame({fx::subChunk(COLOR_256, fx::color256(pattern()))}),
                             fx::frame({fx::subChunk(COLOR_256, cut, 6 + cut.size() + 2)}, 0,
                                       16 + 6 + cut.size() + 2)});
    const Replay r = replay(bytes, 2);
    EXPECT_EQ(r.result, ResultReadFailed);
    // The first two packets arrived whole, yet entries 0 and 1 keep their old colours: nothing is
    // stored until the entire chunk has been read.
    EXPECT_EQ(r.palette, pattern());
    EXPECT_EQ(r.colors, pattern());
}

TEST(PaletteChunks, ColourTableEntriesAreBlueGreenRedZero)
{
    fx::TestState s(2, 2);
    fx::Palette p{};
    p[0] = 0x10;
    p[1] = 0x20;
    p[2] = 0x30;
    ASSERT_EQ(applyPalette(s.state.workingBitmap, p.data(), 256), ResultOk);
    // Asserted, not just expected, because the next lines read four bytes of the table.
    ASSERT_GE(kernBitmapColorCount(s.state.workingBitmap), 1);
    const unsigned char *table = kernBitmapColors(s.state.workingBitmap);
    EXPECT_EQ(Bytes(table, table + 4), (Bytes{0x30, 0x20, 0x10, 0x00}));
}

TEST(PaletteChunks, RefusedColoursComeBackAfterTheCommit)
{
    const fx::Palette set = withEntries(pattern(), {{3, {1, 2, 3}}});
    FlicHeader header;
    const Bytes bytes = flc({fx::frame({fx::subChunk(COLOR_256, fx::colorPackets({{3, 1, {1, 2, 3}}}))})});
    std::memcpy(header.bytes, bytes.data(), sizeof header.bytes);
    fx::TestState s(W, H);
    std::memcpy(s.state.palette, pattern().data(), 768);
    fx::MemFile f("colors", bytes);
    // Armed after the state and the file are set up, so the call refused is the first one made by
    // the replay itself.
    kernTestFailCall(1, KernOpBitmapSetColors);
    EXPECT_EQ(decodeFrames(&header, f.handle, &s.state, 1, 0), 0);
    kernTestReset();
    // The new entry is in the state's palette although the bitmap refused it: the state is updated
    // first, and a refusal does not roll it back.
    EXPECT_EQ(0, std::memcmp(s.state.palette, set.data(), 768));
    EXPECT_EQ(s.state.framesDecoded, 0);
}

} // namespace
