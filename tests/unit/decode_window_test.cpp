// The frame walk hands every pixel and palette sub-chunk to its decoder with
// the payload's size; whatever the decoder reads it from, a file cut inside
// the payload, or a sub-chunk that claims fewer bytes than its decoder
// consumes, gives the result and the picture that the decoder gives reading
// every field on its own (a payload size of 0: every field lies past the
// payload's end and is read by itself), and the frame walk's refusal of a
// decoder that read past its sub-chunk.
#include <gtest/gtest.h>

#include "decode/decode.h"
#include "decode_fixture.h"
#include "format/frames.h"

namespace {

using fx::Bytes;
using fx::Picture;

struct Kind {
    const char *name;
    uint16_t type;
    uint16_t magic;
};

const Kind kKinds[] = {
    {"DELTA_FLC", DELTA_FLC, 0xAF12},
    {"DELTA_FLI", DELTA_FLI, 0xAF11},
    {"BYTE_RUN", BYTE_RUN, 0xAF12},
    {"COLOR_256", COLOR_256, 0xAF12},
};

// Frame 0 (palette and BYTE_RUN picture), then frame 1 of one sub-chunk of
// the kind, declaring declared payload bytes (-1: its true length).
struct TwoFrames {
    Bytes bytes;
    uint32_t payloadAt = 0;  // where frame 1's payload begins
    uint32_t payloadLen = 0; // its true length
};

TwoFrames twoFrames(const Kind &kind, int w, int h, int64_t declared)
{
    fx::Rng rng(71);
    const fx::Palette pal = fx::randomPalette(rng);
    const Picture first = fx::randomPicture(rng, w, h, 5);
    const Picture next = fx::mutate(rng, first, 5);
    Bytes payload;
    switch (kind.type) {
    case DELTA_FLC: payload = fx::deltaFlc(first, next); break;
    case DELTA_FLI: payload = fx::deltaFli(first, next); break;
    case BYTE_RUN: payload = fx::byteRun(next); break;
    default: {
        fx::Palette other = fx::randomPalette(rng);
        payload = fx::colorPackets({{3, 2, {other.begin(), other.begin() + 6}},
                                    {10, 0, {other.begin(), other.end()}}});
        break;
    }
    }
    TwoFrames t;
    fx::HeaderFields f;
    f.magic = kind.magic;
    f.width = uint16_t(w);
    f.height = uint16_t(h);
    const Bytes frame0 = fx::frame({fx::subChunk(COLOR_256, fx::color256(pal)),
                                    fx::subChunk(BYTE_RUN, fx::byteRun(first))});
    const Bytes frame1 =
        fx::frame({fx::subChunk(kind.type, payload, declared < 0 ? -1 : declared + 6)});
    t.bytes = fx::file(f, {frame0, frame1});
    t.payloadAt = uint32_t(128 + frame0.size() + 16 + 6);
    t.payloadLen = uint32_t(payload.size());
    return t;
}

// The decoder of the kind called on its own at the payload, every field
// read by itself.
int32_t decodeAlone(const Kind &kind, const FlicHeader &h, fx::TestState &s, int32_t file)
{
    RowSpan drawn = {0, 0};
    switch (kind.type) {
    case DELTA_FLC: return decodeDeltaFlc(&h, &s.state, file, &drawn, 0);
    case DELTA_FLI: return decodeDeltaFli(&h, &s.state, file, &drawn, 0);
    case BYTE_RUN: return decodeByteRun(h.width(), h.height(), &s.state, file, 0);
    default: return decodeColorChunk(file, &s.state, kind.type, 0);
    }
}

struct Outcome {
    int32_t result;
    Picture picture;
    std::vector<uint8_t> palette;
};

Outcome walk(const Kind &kind, const Bytes &bytes, int w, int h)
{
    const FlicHeader header = fx::flicHeader(kind.magic, w, h, 2);
    fx::MemFile f("decode-window-walk", bytes);
    fx::TestState s(w, h);
    Outcome o;
    o.result = decodeFrames(&header, f.handle, &s.state, 2, 0);
    o.picture = s.picture();
    o.palette.assign(s.state.palette, s.state.palette + 768);
    return o;
}

// Frame 0 by the walk, then the decoder alone on frame 1's payload; a
// decoder that ends past the declared payload is what the walk refuses.
Outcome alone(const Kind &kind, const Bytes &bytes, uint32_t payloadAt, uint32_t declared, int w,
              int h)
{
    const FlicHeader header = fx::flicHeader(kind.magic, w, h, 2);
    fx::MemFile f("decode-window-alone", bytes);
    fx::TestState s(w, h);
    Outcome o;
    EXPECT_EQ(decodeFrames(&header, f.handle, &s.state, 1, 0), ResultOk);
    EXPECT_EQ(kernFileSeek(f.handle, int32_t(payloadAt), KERN_SEEK_SET), int32_t(payloadAt));
    o.result = decodeAlone(kind, header, s, f.handle);
    if (o.result == ResultOk && uint32_t(f.position()) > payloadAt + declared)
        o.result = ResultBadFormat;
    o.picture = s.picture();
    o.palette.assign(s.state.palette, s.state.palette + 768);
    return o;
}

// One kind at one size: the file cut inside the payload at every step-th
// byte, and the payload declared short by as many.
void compareCutsAndShortChunks(const Kind &kind, int w, int h, uint32_t step)
{
    const TwoFrames whole = twoFrames(kind, w, h, -1);
    ASSERT_GT(whole.payloadLen, 8u);
    for (uint32_t cut = 0;; cut += step) {
        if (cut > whole.payloadLen)
            cut = whole.payloadLen;
        SCOPED_TRACE(testing::Message() << "cut after " << cut << " payload bytes");
        const Bytes bytes(whole.bytes.begin(), whole.bytes.begin() + whole.payloadAt + cut);
        const Outcome a = walk(kind, bytes, w, h);
        const Outcome b = alone(kind, bytes, whole.payloadAt, whole.payloadLen, w, h);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.result == ResultOk, cut == whole.payloadLen);
        EXPECT_TRUE(a.picture == b.picture);
        EXPECT_EQ(a.palette, b.palette);
        if (cut == whole.payloadLen)
            break;
    }
    for (uint32_t declared = 0; declared < whole.payloadLen; declared += step) {
        SCOPED_TRACE(testing::Message() << "declared " << declared << " payload bytes");
        const TwoFrames t = twoFrames(kind, w, h, declared);
        const Outcome a = walk(kind, t.bytes, w, h);
        const Outcome b = alone(kind, t.bytes, t.payloadAt, declared, w, h);
        EXPECT_EQ(a.result, b.result);
        EXPECT_TRUE(a.picture == b.picture);
        EXPECT_EQ(a.palette, b.palette);
    }
}

// A small picture at every byte; a large one, whose payloads span several
// of the walk's windows, at every 211th.
TEST(DecodeWindow, CutAndShortSubChunksGiveWhatTheDecodersGive)
{
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        compareCutsAndShortChunks(kind, 23, 7, 1);
        compareCutsAndShortChunks(kind, 300, 160, 211);
    }
}

} // namespace
