// The frame of an appended page: the change from the last page when that
// is smaller, a self-contained picture at regular distances, a key frame
// otherwise.
#ifndef WRITE_APPEND_FRAME_H
#define WRITE_APPEND_FRAME_H

#include <stdint.h>

#include "encode/delta_walk.h"
#include "flic/header.h"
#include "write/save_context.h"

// An appended page is stored as the change from the last page only while a
// self-contained frame (a full palette and a whole picture) lies at most
// this many frames before it: learning the last page replays from there, so
// no append replays more than this many frames, whatever the page count.
// Past that distance the page is written self-contained (BYTE_RUN).
constexpr uint32_t kSelfContainedDistance = 64;

// The most an appended frame of a w x h page can take beyond its key frame:
// a delta that outgrows the raw picture stops after the line that did it.
uint64_t appendedFrameSlack(uint32_t w);

// Writes the frame of the context's page at start, the end of the last of
// the header's frames; offsets holds off(0) .. off(frames) (null: not
// known, then the page is written as a key frame). The context's state is
// scratch: a working bitmap of the header's size. frameSize receives the
// frame's length; the position ends behind it. ResultOk, or the failing
// step's result.
[[nodiscard]] int32_t writeAppendedFrame(SaveContext *save, const uint32_t *offsets,
                                         uint32_t start, uint32_t *frameSize);

// Whether the frame chunk at offset sets every palette entry (a palette
// chunk whose first packet holds all 256 colours) and every pixel (BLACK,
// BYTE_RUN or FLI_COPY): then what it shows does not depend on the frames
// before it. A frame whose chunks do not fit it is not self-contained. The
// frames lie inside the file (the edit check saw to that), so a read or
// seek that fails is the kernel's failure and ends the operation.
[[nodiscard]] int32_t selfContained(int32_t file, uint32_t offset, bool *found);

// The COLOR_256 packet (skip, count, colours) from the first to the last
// entry in which next differs from previous, and a zero byte behind an odd
// number of colours; out holds up to 1024 bytes. Its length, pad included
// and even, 0 (and no packet) when the palettes agree.
int32_t changedColors(const unsigned char *previous, const unsigned char *next,
                      unsigned char *out, uint16_t *packetCount);

// ---- Frames that edits write --------------------------------------------
//
// An inserted or replacing page, and the page behind an insert, a replace
// or a delete, go in as the change from the picture before them when that
// is smaller than their key frame, the way appended pages do. A change is
// written only where a self-contained frame lies near enough before it, and
// a frame that was self-contained stays so unless every page that relied on
// it has another near enough, so that learning a page never replays from
// further back than an append looks.

// Whether a self-contained frame lies among the frames just before frame
// index (offsets: off(0) ..), close enough that a change at index, and a
// frame the edit puts in front of it, still lie within
// kSelfContainedDistance of it.
[[nodiscard]] int32_t selfContainedNear(int32_t file, const uint32_t *offsets, uint32_t index,
                                        bool *near);

// The same look, which also gives the index of the self-contained frame
// found (at, when near).
[[nodiscard]] int32_t selfContainedFront(int32_t file, const uint32_t *offsets, uint32_t index,
                                         bool *near, uint32_t *at);

// Whether a self-contained frame that an edit turns into a change leaves
// the frames that relied on it near enough to another: the pages from
// index from on (of frames), up to the next self-contained one, each moved
// by shift places by the edit, stay within reach of the self-contained
// frame at index anchor of the edited file.
[[nodiscard]] int32_t anchorReaches(int32_t file, const uint32_t *offsets, uint32_t frames,
                                    uint32_t from, int64_t anchor, int32_t shift, bool *reaches);

// One frame an edit writes: the two pictures (the walk's previous and
// next lines) and their palettes, and what the measuring chose.
struct EditFrame {
    DeltaWalk walk;
    const unsigned char *beforePalette;
    const unsigned char *afterPalette;
    bool change;     // the change, not the key frame
    uint64_t length; // the frame's length, whichever it is
    unsigned char colors[1024];
    int32_t colorLength;
    uint16_t colorPackets;
};

// Measures the change without writing it and chooses: the change when
// allowChange and it is smaller than keyLength (the key frame's measured
// length), else the key frame. With sizeCheck, as for an appended page, a
// delta that outgrows the raw picture is no change; a ring frame has no
// such check. ResultOk, ResultNoMemory or a failing row fetch.
[[nodiscard]] int32_t measureEditFrame(EditFrame *frame, bool allowChange, uint64_t keyLength,
                                       bool sizeCheck = true);

// The chosen change at start; a frame that comes out another length than
// measured is ResultWriteFailed. The position ends behind it.
[[nodiscard]] int32_t writeEditChange(const EditFrame *frame, uint32_t start, int32_t file);

// A copy of the state's picture and palette, held while the state replays
// on to a later page.
struct HeldPicture {
    BitmapHandle *bitmap;
    unsigned char palette[PALETTE_SIZE];
};
// The rows of one bitmap into another of the same size through one line
// buffer: row k into row k, or into row height - 1 - k when lastFirst.
// ResultOk, ResultNoMemory or the first failing row result.
[[nodiscard]] int32_t copyRows(BitmapHandle *from, BitmapHandle *to, int32_t width,
                               int32_t height, bool lastFirst);
// ResultOk, ResultNoMemory, or a kernel result; releaseHeld on every path.
[[nodiscard]] int32_t holdPicture(FlicDecodeState *state, uint16_t width, uint16_t height,
                                  HeldPicture *held);
// The held picture and palette back in the state's working bitmap and
// palette; the state no longer stands at any frame of a replay. ResultOk,
// ResultNoMemory or a kernel row result.
[[nodiscard]] int32_t showHeld(FlicDecodeState *state, const HeldPicture *held, uint16_t width,
                               uint16_t height);
void releaseHeld(HeldPicture *held);

#endif
