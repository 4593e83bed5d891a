#include "format/edit.h"

#include <limits.h>
#include <string.h>

namespace {

constexpr int32_t kMoveBlock = 1024;
// A tail of at least kLargeTail bytes moves through a block of up to
// kLargeBlock from the kernel's memory: a handful of large transfers,
// which the kernel hands straight to the disk, in place of one read and
// one write a kilobyte. Without the memory it moves through the small block
// all the same; the bytes that end up where are the same either way.
constexpr uint32_t kLargeTail = 64 * 1024;
constexpr int32_t kLargeBlock = 256 * 1024;

// The block a tail of tail bytes moves through: a large one of the
// kernel's (owned set, for freeMoveBlock) or the caller's small one.
struct MoveBlock {
    unsigned char *bytes;
    int32_t size;
    bool owned;
};

MoveBlock moveBlockFor(uint32_t tail, unsigned char *small)
{
    if (tail >= kLargeTail) {
        const int32_t size = tail < static_cast<uint32_t>(kLargeBlock) ? static_cast<int32_t>(tail)
                                                                       : kLargeBlock;
        void *large = kernMemAlloc(size);
        if (large)
            return MoveBlock{static_cast<unsigned char *>(large), size, true};
    }
    return MoveBlock{small, kMoveBlock, false};
}

void freeMoveBlock(const MoveBlock &block)
{
    if (block.owned)
        kernMemFree(block.bytes);
}

// Seeks to an absolute offset; false when the offset cannot be reached.
void applyUpdate(FlicHeader *header, const HeaderUpdate *update)
{
    putU16(header->bytes + FLIC_OFF_FRAMES, update->frames);
    putU16(header->bytes + FLIC_OFF_WIDTH, update->width);
    putU16(header->bytes + FLIC_OFF_HEIGHT, update->height);
    putU32(header->bytes + FLIC_OFF_SPEED, update->speed);
    putU32(header->bytes + FLIC_OFF_FIRST_FRAME, update->firstFrameOffset);
    putU32(header->bytes + FLIC_OFF_SECOND_FRAME, update->secondFrameOffset);
}

// Closes a gap: the tail [from, length) goes to to, front block first, and
// the file ends behind it. A read that brings fewer bytes than the known
// length promises is a failed read, not the end of the file.
int32_t moveForward(int32_t file, uint32_t from, uint32_t to, uint32_t length,
                    const MoveBlock &block)
{
    while (from < length) {
        const uint32_t left = length - from;
        const int32_t n = left < static_cast<uint32_t>(block.size) ? static_cast<int32_t>(left)
                                                                   : block.size;
        if (!seekTo(file, from))
            return ResultSeekFailed;
        if (kernFileRead(file, block.bytes, n) != n)
            return ResultReadFailed;
        if (!seekTo(file, to))
            return ResultSeekFailed;
        if (kernFileWrite(file, block.bytes, n) != n)
            return ResultWriteFailed;
        from += static_cast<uint32_t>(n);
        to += static_cast<uint32_t>(n);
    }
    if (!seekTo(file, to))
        return ResultSeekFailed;
    // A write of 0 bytes ends the file here.
    if (kernFileWrite(file, block.bytes, 0) != 0)
        return ResultWriteFailed;
    return ResultOk;
}

int32_t closeGap(int32_t file, uint32_t from, uint32_t to, uint32_t length)
{
    unsigned char small[kMoveBlock];
    const MoveBlock block = moveBlockFor(length - from, small);
    const int32_t result = moveForward(file, from, to, length, block);
    freeMoveBlock(block);
    return result;
}

// Opens a gap of to - from bytes: zero filler goes on the end, then the
// tail moves back to front so that no byte is overwritten before it is read.
int32_t moveBackward(int32_t file, uint32_t from, uint32_t to, uint32_t length,
                     const MoveBlock &block)
{
    const uint32_t gap = to - from;
    // The filler goes through the small block (zeroed here) in kilobyte
    // writes, whatever block the tail moves through.
    unsigned char buffer[kMoveBlock];
    memset(buffer, 0, sizeof buffer);
    // Until a write reaches below the old length, the file's own bytes are
    // as they were: a failure then takes the filler off again, so that a
    // full disk leaves the file as it was.
    bool touched = false;
    auto fail = [&](int32_t result) {
        if (!touched && seekTo(file, length))
            (void)kernFileWrite(file, buffer, 0);
        return result;
    };
    if (!seekTo(file, length))
        return ResultSeekFailed;
    for (uint32_t added = 0; added < gap;) {
        const uint32_t left = gap - added;
        const int32_t n = left < static_cast<uint32_t>(kMoveBlock) ? static_cast<int32_t>(left)
                                                                   : kMoveBlock;
        if (kernFileWrite(file, buffer, n) != n)
            return fail(ResultWriteFailed);
        added += static_cast<uint32_t>(n);
    }

    uint32_t srcEnd = length;
    uint32_t dstEnd = length + gap;
    while (srcEnd > from) {
        const uint32_t left = srcEnd - from;
        const int32_t n = left < static_cast<uint32_t>(block.size) ? static_cast<int32_t>(left)
                                                                   : block.size;
        srcEnd -= static_cast<uint32_t>(n);
        dstEnd -= static_cast<uint32_t>(n);
        if (!seekTo(file, srcEnd))
            return fail(ResultSeekFailed);
        if (kernFileRead(file, block.bytes, n) != n)
            return fail(ResultReadFailed);
        if (!seekTo(file, dstEnd))
            return fail(ResultSeekFailed);
        touched = touched || dstEnd < length;
        if (kernFileWrite(file, block.bytes, n) != n)
            return fail(ResultWriteFailed);
    }
    return ResultOk;
}

int32_t openGap(int32_t file, uint32_t from, uint32_t to, uint32_t length)
{
    if (static_cast<uint64_t>(length) + (to - from) > static_cast<uint64_t>(INT32_MAX))
        return ResultSeekFailed;
    unsigned char small[kMoveBlock];
    const MoveBlock block = moveBlockFor(length - from, small);
    const int32_t result = moveBackward(file, from, to, length, block);
    freeMoveBlock(block);
    return result;
}

} // namespace

void changeHeader(FlicHeader *header, int32_t delta, int32_t mode, const HeaderUpdate *update)
{
    // size wraps modulo 2^32 and frames modulo 2^16, so a negative delta
    // given to an adding mode subtracts.
    const uint32_t change = static_cast<uint32_t>(delta);
    uint32_t size = header->size();
    uint16_t frames = header->frames();
    switch (mode) {
    case HEADER_ADD_FRAME:
    case HEADER_APPEND_FRAME:
        size += change;
        frames = static_cast<uint16_t>(frames + 1);
        break;
    case HEADER_REMOVE_FRAME:
        size -= change;
        frames = static_cast<uint16_t>(frames - 1);
        break;
    case HEADER_ADD_SIZE:
        size += change;
        break;
    default:
        break;
    }
    putU32(header->bytes + FLIC_OFF_SIZE, size);
    putU16(header->bytes + FLIC_OFF_FRAMES, frames);
    // The update decides frames itself; HEADER_ADD_SIZE never looks at it,
    // HEADER_KEEP writes the header back as it was, and other values apply
    // it alone.
    if (update && mode != HEADER_ADD_SIZE && mode != HEADER_KEEP)
        applyUpdate(header, update);
}

int32_t rewriteHeader(int32_t file, int32_t delta, int32_t mode, const HeaderUpdate *update)
{
    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (saved < 0)
        return ResultSeekFailed;

    FlicHeader header;
    const int32_t read = readHeaderBlock(file, &header, ResultSeekFailed);
    if (read != ResultOk)
        return read;

    changeHeader(&header, delta, mode, update);

    if (kernFileSeek(file, 0, KERN_SEEK_SET) != 0)
        return ResultSeekFailed;
    if (kernFileWrite(file, header.bytes, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE)
        return ResultWriteFailed;
    // A caller at 0 finds the position behind the header.
    if (saved != 0 && kernFileSeek(file, saved, KERN_SEEK_SET) != saved)
        return ResultSeekFailed;
    return ResultOk;
}

int32_t moveFileTail(int32_t file, uint32_t from, uint32_t to)
{
    if (from == to)
        return ResultOk;
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    if (length < 0)
        return ResultSeekFailed;
    // Only a frame size that points beyond the file leads here: refused
    // before anything is read or written.
    if (from > static_cast<uint32_t>(length))
        return ResultReadFailed;
    if (from > to)
        return closeGap(file, from, to, static_cast<uint32_t>(length));
    return openGap(file, from, to, static_cast<uint32_t>(length));
}

int32_t dropUnfinishedAppend(FlicHeader *header, int32_t file, uint32_t lastPageEnd)
{
    const int32_t delta = static_cast<int32_t>(lastPageEnd - header->size());
    int32_t result = rewriteHeader(file, delta, HEADER_ADD_SIZE, nullptr);
    if (result != ResultOk)
        return result;
    changeHeader(header, delta, HEADER_ADD_SIZE, nullptr);
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    if (length < 0)
        return ResultSeekFailed;
    if (static_cast<uint32_t>(length) > lastPageEnd)
        result = moveFileTail(file, static_cast<uint32_t>(length), lastPageEnd);
    return result;
}
