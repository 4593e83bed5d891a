// The frame cursor and the five walks that use it: for each kind of broken
// chunk sequence, what the cursor finds under the replay's rules and under
// the edits' rules, and what each walk answers.
#include <gtest/gtest.h>

#include <cstring>

#include "decode/decode.h"
#include "decode_fixture.h"
#include "format/cursor.h"
#include "format/edit.h"
#include "read/read.h"
#include "test_util.h"
#include "write/ring_rewrite.h"

namespace {

using fx::Bytes;

constexpr uint64_t kWhole = kNoFileEnd;

// Walks frames chunks and every sub-chunk of their frames, then seeks to
// the chunk behind them, as the replay does.
ChunkFault walkAll(const FlicHeader &header, int32_t file, PrefixRule prefix, uint64_t end)
{
    FrameCursor cursor = cursorAtFirstFrame(&header, file, prefix, end);
    ChunkFault fault = checkFirstFrame(&cursor);
    for (uint32_t k = 0; fault == ChunkFault::None && k < header.frames(); k++) {
        fault = nextChunk(&cursor);
        for (uint32_t j = 0; fault == ChunkFault::None && cursor.chunk.type == FRAME_TYPE &&
                             j < cursor.chunk.subChunkCount;
             j++) {
            fault = nextSubChunk(&cursor);
            if (fault == ChunkFault::None)
                fault = skipSubChunk(&cursor);
        }
    }
    return fault == ChunkFault::None ? seekNextChunk(&cursor) : fault;
}

struct Answers {
    int32_t index;  // findFrameOffset(frames): where the last page ends
    int32_t replay; // decodeFramesFromStart(frames)
    int32_t edit;   // checkEditable(frames)
    int32_t ring;   // findRingFrame (none of these files has a ring frame)
    int32_t stamp;  // getStamp of a translated stamp, whose walk looks for a BYTE_RUN
};

Answers answersOf(const std::string &name)
{
    Answers a;
    const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    FlicHeader header;
    EXPECT_EQ(readHeader(file, &header), ResultOk);
    uint32_t offset = 0;
    a.index = findFrameOffset(header.frames(), &offset, &header, file);
    HostFileContext context{nullptr, nullptr};
    EXPECT_EQ(createDecodeState(&header, &context), ResultOk);
    a.replay = decodeFramesFromStart(&header, file, context.filterData, header.frames());
    fx::freeContext(&context);
    a.edit = checkEditable(&header, file, header.frames(), nullptr, nullptr);
    bool ring = true;
    a.ring = findRingFrame(&header, file, &ring);
    EXPECT_FALSE(ring);
    kernFileClose(file);

    BitmapHandle stamp;
    std::memset(&stamp, 0, sizeof stamp);
    stamp.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{name.c_str(), &stamp};
    a.stamp = getStamp(&request);
    if (a.stamp == ResultOk)
        kernBitmapFree(&stamp);
    return a;
}

TEST(FrameCursor, EachFaultAndWhatEveryWalkAnswers)
{
    const fx::Picture picture(4, 2);
    // Frame 0 carries a translated stamp and no BYTE_RUN: the stamp's walk
    // goes on into the chunks behind it.
    Bytes stamp;
    fx::put16(stamp, 1); // height
    fx::put16(stamp, 2); // width
    fx::put16(stamp, 1); // xlate
    fx::put32(stamp, 6 + 256);
    fx::put16(stamp, FPS_XLAT256);
    fx::append(stamp, Bytes(256, 0));
    const Bytes stampFrame = fx::frame({fx::subChunk(PSTAMP, stamp)});
    const Bytes brun = fx::subChunk(BYTE_RUN, fx::byteRun(picture));
    const Bytes colors = fx::subChunk(COLOR_256, fx::colorPackets({{0, 1, {9, 9, 9}}}));

    struct Case {
        const char *name;
        Bytes second;             // the chunk behind frame 0
        uint32_t firstFrameOffset;
        ChunkFault unbounded;     // the replay's rules
        ChunkFault bounded;       // the edits' rules, bounded by the file's length
        Answers answers;
    } cases[] = {
        {"whole frames", fx::frame({colors, brun}), 128, ChunkFault::None, ChunkFault::None,
         {ResultOk, ResultOk, ResultOk, ResultOk, ResultOk}},
        {"a chunk under 16 bytes", fx::chunk(FRAME_TYPE, {}, 8), 128, ChunkFault::ChunkTooShort,
         ChunkFault::ChunkTooShort,
         {ResultBadFormat, ResultBadFormat, ResultBadFormat, ResultOk, ResultBadFormat}},
        {"a sub-chunk header cut short", fx::frame({colors}, 0, -1, 2), 128,
         ChunkFault::SubHeaderShort, ChunkFault::SubHeaderShort,
         {ResultOk, ResultReadFailed, ResultOk, ResultOk, ResultBadFormat}},
        {"a sub-chunk under 6 bytes", fx::frame({fx::subChunk(COLOR_256, {0, 0}, 3)}), 128,
         ChunkFault::SubTooShort, ChunkFault::SubTooShort,
         {ResultOk, ResultBadFormat, ResultOk, ResultOk, ResultBadFormat}},
        {"a sub-chunk running past its frame",
         fx::frame({fx::subChunk(BYTE_RUN, fx::byteRun(picture), 100)}, 0, -1, -1), 128,
         ChunkFault::SubPastFrame, ChunkFault::SubPastFrame,
         {ResultOk, ResultBadFormat, ResultOk, ResultOk, ResultBadFormat}},
        // The replay ends a prefix chunk at 128 plus its size: behind frame
        // 0 that lies before the prefix chunk itself.
        {"a prefix chunk behind frame 0", fx::chunk(PREFIX_TYPE, Bytes(20, 0)), 128,
         ChunkFault::PrefixBackward, ChunkFault::PrefixMisplaced,
         {ResultOk, ResultBadFormat, ResultBadFormat, ResultOk, ResultOk}},
        {"a chunk past the file's end", fx::frame({}, 0, 1000), 128, ChunkFault::None,
         ChunkFault::ChunkPastEnd, {ResultOk, ResultOk, ResultBadFormat, ResultOk, ResultOk}},
        {"an end that 32 bits cannot reach", fx::frame({}, 0, 0xFFFFFFF0), 128,
         ChunkFault::ChunkOutOfReach, ChunkFault::ChunkPastEnd,
         {ResultReadFailed, ResultReadFailed, ResultBadFormat, ResultOk, ResultOk}},
        // At 64 the walk reads header bytes: a chunk of size 0. The stamp
        // lookup takes it for the first frame all the same: no sub-chunks.
        {"a first frame inside the header", fx::frame({colors, brun}), 64,
         ChunkFault::ChunkTooShort, ChunkFault::FirstInHeader,
         {ResultBadFormat, ResultBadFormat, ResultBadFormat, ResultOk, ResultNoStamp}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::HeaderFields f;
        f.width = uint16_t(picture.width);
        f.height = uint16_t(picture.height);
        f.frames = 2;
        f.firstFrameOffset = c.firstFrameOffset;
        const std::string name = fx::memFile("cursor", fx::file(f, {stampFrame, c.second}));

        const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
        FlicHeader header;
        ASSERT_EQ(readHeader(file, &header), ResultOk);
        const uint64_t length = uint64_t(kernFileSeek(file, 0, KERN_SEEK_END));
        EXPECT_EQ(walkAll(header, file, PrefixRule::From128, kWhole), c.unbounded);
        EXPECT_EQ(walkAll(header, file, PrefixRule::OnlyAt128, length), c.bounded);
        kernFileClose(file);

        const Answers got = answersOf(name);
        EXPECT_EQ(got.index, c.answers.index);
        EXPECT_EQ(got.replay, c.answers.replay);
        EXPECT_EQ(got.edit, c.answers.edit);
        EXPECT_EQ(got.ring, c.answers.ring);
        EXPECT_EQ(got.stamp, c.answers.stamp);
        kernTestMemFileRemove(name.c_str());
    }
}

} // namespace
