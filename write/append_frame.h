// The frame of an appended page: the change from the last page when that
// is smaller and the replay to it keeps within the bound, a self-contained
// picture otherwise; and the rule that decides, for every writer, where a
// change may go.
#ifndef WRITE_APPEND_FRAME_H
#define WRITE_APPEND_FRAME_H

#include <stdint.h>

#include "encode/delta_walk.h"
#include "format/header.h"
#include "write/save_context.h"

// ---- How far a replay reaches ------------------------------------------
//
// Learning a page replays from the last self-contained frame (a full
// palette and a whole picture) in front of it: that frame, then every
// frame behind it up to the page. A page is written as a change only while
// that replay's work stays within a bound; past it the page is written
// self-contained, and the replays of the pages behind it start there.
//
// The work is the bytes of the frames behind the self-contained one (what
// the replay reads and decodes) and a charge for each frame, which a frame
// of a page that changes nothing (26 bytes) costs to step over like any
// other; no replay steps over more than kReplayFrames of them. The bound
// weighs that work against the self-contained frame the replay starts at,
// which is what a new one would about cost: kReplayAnchors times its
// length, so that a self-contained frame costs the file at most about a
// sixteenth of the changes in front of it, and where self-contained frames
// are cheap (pictures that pack well) they come often and replays stay
// short. Its length counts at most a key frame of the animation's size
// (w x h + 800 bytes, the most a self-contained frame takes), and the
// bound is never below kReplayPictures such key frames, so that the
// changes of pictures that pack well (a.fli's 384 pages) still go behind
// one. A replay then reads at most the self-contained frame and 16 key
// frames of the animation's size, and steps over at most kReplayFrames.
constexpr uint64_t kReplayAnchors = 16;
constexpr uint64_t kReplayPictures = 4;
constexpr uint64_t kReplayFrameCost = 64;
constexpr uint32_t kReplayFrames = 1024;

// What a replay decodes: the self-contained frame it starts at (its
// length), and the frames behind it and their bytes.
struct ReplayWork {
    uint32_t frames;
    uint64_t bytes;
    uint64_t anchor;
};

// The bound of an animation of width x height for a replay that starts at
// a self-contained frame of anchor bytes.
uint64_t replayBound(uint32_t width, uint32_t height, uint64_t anchor);

// The rule every writer asks: whether a replay of work keeps within the
// bound of a width x height animation. A frame is written as a change only
// where the replay to its page (the frames from the self-contained one in
// front, the frame itself among them), and the replays to the pages behind
// it that rely on the same self-contained frame, all keep within it.
bool replayWithinBound(const ReplayWork &work, uint32_t width, uint32_t height);

// work with one more frame of bytes bytes.
ReplayWork replayPlus(ReplayWork work, uint64_t bytes);

// The frames in front of frame index at (offsets: off(0) .. off(at)): the
// last self-contained frame among them (*anchor) whose frames up to at - 1
// keep within the bound, and their work. found is false when none lies
// that near (or at is 0); anchor may be null. The look reads one frame header (and its first
// sub-chunk headers) a frame, back from at - 1, and stops at the bound.
[[nodiscard]] int32_t chainInFront(int32_t file, const uint32_t *offsets, uint32_t at,
                                   uint32_t width, uint32_t height, bool *found,
                                   uint32_t *anchor, ReplayWork *work);

// The frames from index from on (offsets: off(0) .. off(frames)), up to the
// next self-contained one or the last page: the frames whose replays lean
// on whatever lies in front of from (work's anchor is 0). Counted until the
// work passes the largest bound (then it is over any bound, whatever
// follows).
[[nodiscard]] int32_t chainBehind(int32_t file, const uint32_t *offsets, uint32_t frames,
                                  uint32_t from, uint32_t width, uint32_t height,
                                  ReplayWork *work);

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
// is smaller than their key frame, the way appended pages do, and where the
// replays to them and to the pages behind them keep within the bound
// (chooseEditFrames).

// One frame an edit writes: the two pictures (the walk's previous and
// next lines) and their palettes, and what the measuring chose.
struct EditFrame {
    DeltaWalk walk;
    const unsigned char *beforePalette;
    const unsigned char *afterPalette;
    bool change;     // the change, not the key frame
    uint64_t length; // the frame's length, whichever it is
    uint64_t keyLength;    // the key frame's measured length
    uint64_t changeLength; // the change's, 0 when it is not smaller or not allowed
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

// What the replays around the frames an edit writes at index at lean on:
// near, whether a self-contained frame lies near enough in front (never for
// at 0), with front the work from it up to at - 1 (chainInFront); tail, the
// work of the old frames from index behind on that lean on what lies in
// front of them (chainBehind; none when behind is past frames). offsets:
// off(0) .. off(frames) of the file before the edit.
struct EditReach {
    bool near;
    ReplayWork front;
    ReplayWork tail;
};
[[nodiscard]] int32_t editReach(int32_t file, const uint32_t *offsets, uint32_t frames,
                                uint32_t at, uint32_t behind, uint32_t width, uint32_t height,
                                EditReach *reach);

// Chooses, for count (1 or 2) frames an edit writes one behind the other
// and measured with measureEditFrame, which go as changes: the smallest
// total length for which every replay keeps within the bound, the pages
// behind leaning on the last frame's chain. Without a self-contained frame
// near enough in front, the first is a key frame. Where no choice keeps
// the pages behind within it (a file of another writer whose changes pass
// it already), the smallest that keeps the replays to the frames written
// within it: those pages then replay no further than they did.
void chooseEditFrames(EditFrame *const *frames, int count, const EditReach &reach,
                      uint32_t width, uint32_t height);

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
void releaseHeld(HeldPicture *held);

#endif
