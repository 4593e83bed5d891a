// The frame index and the frame chunk header writer.
#include <gtest/gtest.h>

#include <cstring>

#include "format/frames.h"
#include "test_util.h"

namespace {

using fx::Bytes;

// Copies the first 128 bytes of the image into the header record, the same bytes that the opened
// file starts with. There is no length check, so the caller must pass at least 128 bytes.
FlicHeader headerOf(const Bytes &file)
{
    FlicHeader h;
    std::memcpy(h.bytes, file.data(), 128);
    return h;
}

// A file whose top-level chunks have the given sizes (raw chunks of any
// type), starting at firstFrameOffset (0 stands for 128).
Bytes chunkFile(uint32_t firstFrameOffset, const std::vector<uint32_t> &sizes,
                uint16_t firstType = 0xF1FA)
{
    // The frame count is the number of chunks, whatever their types, so a prefix chunk in first
    // place is counted too.
    fx::HeaderFields f;
    f.frames = uint16_t(sizes.size());
    f.width = 4;
    f.height = 2;
    f.firstFrameOffset = firstFrameOffset;
    std::vector<Bytes> chunks;
    // A size under 16 has no room for the 16-byte chunk header, and sizes[i] - 16 would wrap to a
    // huge payload. Such chunks are built with an empty payload and the wanted size passed
    // separately; they take type 0xF1FA even in first place.
    for (size_t i = 0; i < sizes.size(); i++)
        chunks.push_back(sizes[i] < 16 ? fx::chunk(0xF1FA, {}, sizes[i])
                                       : fx::chunk(i == 0 ? firstType : 0xF1FA, Bytes(sizes[i] - 16, 0)));
    return fx::file(f, chunks);
}

// The expected offset is the start plus the sizes of the chunks passed, so 128 + 1000 + 2000 =
// 3128 for frame 2. It is compared on failure as well: the walk leaves the offset where it
// stopped, such as 128 + 3 * 100 = 428 when frame 5 is asked of three chunks.
TEST(FindFrameOffset, WalksChunkSizes)
{
    struct Case {
        const char *name;
        uint32_t first;
        std::vector<uint32_t> sizes;
        uint16_t firstType;
        int32_t index;
        int32_t expected;
        uint32_t offset;
    } cases[] = {
        {"first offset 0 stands for 128", 0, {1000, 2000}, 0xF1FA, 0, ResultOk, 128},
        {"first offset 256", 256, {1000}, 0xF1FA, 0, ResultOk, 256},
        {"index -1 is frame 0", 256, {1000}, 0xF1FA, -1, ResultOk, 256},
        {"frame 1", 128, {1000, 2000}, 0xF1FA, 1, ResultOk, 1128},
        {"frame 2 past two chunks", 128, {1000, 2000}, 0xF1FA, 2, ResultOk, 3128},
        {"a prefix chunk counts", 128, {300, 500}, 0xF100, 1, ResultOk, 428},
        {"any type counts", 128, {300, 500}, 0x1234, 2, ResultOk, 928},
        {"frame 5 of 3 chunks", 128, {100, 100, 100}, 0xF1FA, 5, ResultReadFailed, 428},
        // A chunk that would not move the walk forward ends it.
        {"a chunk of size 0", 128, {100, 0, 100}, 0xF1FA, 3, ResultBadFormat, 228},
        {"a chunk of 15 bytes", 128, {15, 100}, 0xF1FA, 2, ResultBadFormat, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = chunkFile(c.first, c.sizes, c.firstType);
        std::string name = fx::memFile("frames", bytes);
        int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
        ASSERT_GE(file, 0);
        FlicHeader h = headerOf(bytes);
        // An odd position that no chunk starts at, so that the check after a successful search can
        // tell a restored position from one the walk left behind.
        ASSERT_EQ(kernFileSeek(file, 77, KERN_SEEK_SET), 77);
        uint32_t offset = 0;
        EXPECT_EQ(findFrameOffset(c.index, &offset, &h, file), c.expected);
        EXPECT_EQ(offset, c.offset);
        if (c.expected == ResultOk) {
            EXPECT_EQ(kernFileSeek(file, 0, KERN_SEEK_CUR), 77) << "position not restored";
        }
        kernFileClose(file);
        kernTestMemFileRemove(name.c_str());
    }
}

// Shows that frame 0 costs no read at all: a fault is planned for the first file read, and the
// test wants it still unspent after the call.
TEST(FindFrameOffset, IndexZeroReadsNoChunkHeader)
{
    // The file ends at the header: frame 0 is still found, by offset alone.
    Bytes bytes = fx::header(fx::HeaderFields{});
    std::string name = fx::memFile("frames-zero", bytes);
    int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(file, 0);
    FlicHeader h = headerOf(bytes);
    uint32_t offset = 0;
    kernTestReset();
    kernTestFailCall(1, KernOpFileRead);
    EXPECT_EQ(findFrameOffset(0, &offset, &h, file), ResultOk);
    EXPECT_FALSE(kernTestFaultFired());
    kernTestReset();
    EXPECT_EQ(offset, 128u);
    kernFileClose(file);
    kernTestMemFileRemove(name.c_str());
}

// The first chunk's size field is overwritten after the file is built, since a payload of that
// size could not be. Index 2 is asked for because the walk must then read a second chunk header at
// the far offset.
TEST(FindFrameOffset, SizesThatPointFarAwayEndTheWalk)
{
    // A chunk size that wraps the offset past what a seek can reach must not
    // leave the walk reading the same bytes again.
    for (uint32_t size : {0x80000000u, 0x7FFFFFFFu, 0xFFFFFF00u, 0xFFFFFF90u}) {
        SCOPED_TRACE(size);
        Bytes bytes = chunkFile(128, {64, 64});
        // The size field is the first four bytes of the chunk at 128, lowest byte first.
        bytes[128] = uint8_t(size);
        bytes[129] = uint8_t(size >> 8);
        bytes[130] = uint8_t(size >> 16);
        bytes[131] = uint8_t(size >> 24);
        std::string name = fx::memFile("frames-far", bytes);
        int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
        FlicHeader h = headerOf(bytes);
        uint32_t offset = 0;
        EXPECT_EQ(findFrameOffset(2, &offset, &h, file), ResultReadFailed);
        // The sum is taken in 32 bits. For 0xFFFFFF90 it wraps to 16, inside the file header, and
        // even there the walk has to end with a read failure.
        EXPECT_EQ(offset, 128u + size);
        kernFileClose(file);
        kernTestMemFileRemove(name.c_str());
    }
}

// Checks the bytes, the position left behind the header and the result of a failed write.
TEST(WriteFrameHeader, WritesSixteenBytes)
{
    std::string name = fx::memFile("frames-write", {});
    int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(file, 0);
    EXPECT_EQ(writeFrameHeader(4000, 0xF1FA, 2, file), ResultOk);
    EXPECT_EQ(kernFileSeek(file, 0, KERN_SEEK_CUR), 16);
    kernTestReset();
    // Planned after the good call, so the failure hits the second header, which would start at
    // byte 16 and leaves the first one to be compared below.
    kernTestFailCall(1, KernOpFileWrite);
    EXPECT_EQ(writeFrameHeader(16, 0xF1FA, 1, file), ResultWriteFailed);
    kernTestReset();
    kernFileClose(file);
    // Read after the close, so that the comparison sees what reached the file. 4000 is 0x0FA0,
    // stored as A0 0F 00 00; then come the type, the count 2 and eight zero bytes.
    Bytes written = fx::memFileBytes(name);
    ASSERT_GE(written.size(), 16u);
    Bytes expected = {0xA0, 0x0F, 0, 0, 0xFA, 0xF1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 16), expected);
    kernTestMemFileRemove(name.c_str());
}

} // namespace
