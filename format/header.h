// The 128-byte FLIC header, its checks, the host's file information and
// the decode state that carries a replay from one call to the next.
#ifndef FORMAT_HEADER_H
#define FORMAT_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include "boundary/host.h"
#include "boundary/kernel.h"
#include "format/bytes.h"

constexpr uint16_t FLIC_MAGIC_FLI = 0xAF11;
constexpr uint16_t FLIC_MAGIC_FLC = 0xAF12;
constexpr int32_t FLIC_HEADER_SIZE = 128;
// 256 entries of red, green, blue.
constexpr int32_t PALETTE_SIZE = 768;
constexpr uint16_t FLIC_MAX_FRAMES = 4000;
constexpr uint16_t FLI_MAX_WIDTH = 320;
constexpr uint16_t FLI_MAX_HEIGHT = 200;

// Field offsets inside the header.
enum FlicHeaderOffset : int {
    FLIC_OFF_SIZE = 0,
    FLIC_OFF_MAGIC = 4,
    FLIC_OFF_FRAMES = 6,
    FLIC_OFF_WIDTH = 8,
    FLIC_OFF_HEIGHT = 10,
    FLIC_OFF_DEPTH = 12,
    FLIC_OFF_FLAGS = 14,
    FLIC_OFF_SPEED = 16,
    FLIC_OFF_FIRST_FRAME = 80,
    FLIC_OFF_SECOND_FRAME = 84
};

// Always read and written as one 128-byte block, so that the fields the
// filter never reads keep what the file held.
struct FlicHeader {
    unsigned char bytes[FLIC_HEADER_SIZE];

    uint32_t size() const { return getU32(bytes + FLIC_OFF_SIZE); }
    uint16_t magic() const { return getU16(bytes + FLIC_OFF_MAGIC); }
    uint16_t frames() const { return getU16(bytes + FLIC_OFF_FRAMES); }
    uint16_t width() const { return getU16(bytes + FLIC_OFF_WIDTH); }
    uint16_t height() const { return getU16(bytes + FLIC_OFF_HEIGHT); }
    uint16_t depth() const { return getU16(bytes + FLIC_OFF_DEPTH); }
    uint32_t speed() const { return getU32(bytes + FLIC_OFF_SPEED); }
    uint32_t firstFrameOffset() const { return getU32(bytes + FLIC_OFF_FIRST_FRAME); }
    uint32_t secondFrameOffset() const { return getU32(bytes + FLIC_OFF_SECOND_FRAME); }
};

// Working bitmap, palette (256 entries of red, green, blue) and the number
// of frames replayed onto them, with no gaps between the fields.
#pragma pack(push, 2)
struct FlicDecodeState {
    BitmapHandle *workingBitmap;
    unsigned char palette[PALETTE_SIZE];
    uint16_t framesDecoded;
};
#pragma pack(pop)

static_assert(offsetof(FlicDecodeState, palette) == sizeof(void *), "state layout");
static_assert(offsetof(FlicDecodeState, framesDecoded) == sizeof(void *) + PALETTE_SIZE, "state layout");
static_assert(sizeof(FlicDecodeState) == sizeof(void *) + 770, "state layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(FlicDecodeState) == 774, "the decode state is 774 bytes on 32-bit Windows");
static_assert(sizeof(BitmapHandle) == 164, "a bitmap record is 164 bytes");
#endif

// Seeks to offset 0 and reads the 128-byte header there as one block.
// ResultOk; ResultReadFailed for a short read; seekRefused when the kernel
// refuses the seek (the position is then anywhere, and the bytes there are
// no header): the readers call that a failed read, the edits a failed seek.
[[nodiscard]] int32_t readHeaderBlock(int32_t file, FlicHeader *header, int32_t seekRefused);

// The header for a reader: ResultOk or ResultReadFailed.
[[nodiscard]] int32_t readHeader(int32_t file, FlicHeader *header);

// ResultOk, or ResultBadFormat for a header the filter does not accept.
// Fills the request's FileInfo when a request is given.
[[nodiscard]] int32_t validateHeader(const FlicHeader *header, InfoRequest *request);

void fillFileInfo(const FlicHeader *header, InfoRequest *request);

// ResultOk (also when the context already holds a state or there is no
// context), ResultNoMemory, or the kernel's bitmap result.
[[nodiscard]] int32_t createDecodeState(const FlicHeader *header, HostFileContext *context);

// The page delay in milliseconds for a load: FLC speed as it stands, FLI
// speed in 1/70 s converted. False for any other magic.
bool pageDelay(const FlicHeader *header, int32_t *delay);

#endif
