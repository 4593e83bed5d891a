// The ring frame written again after an edit that changed page 1 or the
// last page, and the checks and pictures it needs before the edit's first
// write.
#ifndef WRITE_RING_REWRITE_H
#define WRITE_RING_REWRITE_H

#include <stdint.h>

#include "format/header.h"
#include "write/append_frame.h"
#include "write/save_context.h"

// The ring frame of the file written again, after an edit that changed page
// 1 or the last page: the old one (and whatever lies behind it) is cut away
// and a new one leads from the last page back to page 1's picture and
// palette. The last page is the one checkRingReplay held before the edit
// (last): the edit changed no page in front of it, so the file replays to
// the same picture, and it is not replayed again. state's working bitmap
// has the header's size; scratch, when it is a bitmap of that size at 8
// bits, holds the last page's picture meanwhile (it is written over), else
// a bitmap of the call's own does. lastEnd is off(frames) of the file as the
// edit left it, where the last page ends: the edit knows it from the
// offsets it checked and the lengths it wrote, so no walk over every frame
// looks for it. state ends showing page 1. A file without pages is left
// alone. ResultOk or the failing step's result; a failure after the cut
// leaves a file whose size ends at its last page, valid without a ring
// frame.
[[nodiscard]] int32_t rewriteRingFrame(FlicDecodeState *state, BitmapHandle *scratch,
                                       const HeldPicture *last, uint32_t lastEnd, int32_t file);
// rewriteRingFrame for a caller that holds the header as the file now holds
// it, without reading it again.
[[nodiscard]] int32_t rewriteRingFrameOf(const FlicHeader *header, FlicDecodeState *state,
                                         BitmapHandle *scratch, const HeldPicture *last,
                                         uint32_t lastEnd, int32_t file);

// Before an edit's first write: whether the ring frame can be written again
// after it. Replays the first `pages` frames (the pages the file will
// replay to its last one, which the edit does not change) onto state, from
// the last self-contained frame among them (offsets: off(0) ..), and holds
// the last one's picture and palette in last for rewriteRingFrame. ready is
// false for pages of a format that does not replay (ResultBadFormat): the
// edit then keeps the ring frame the file has. ResultOk, or a failure that
// refuses the edit (releaseHeld of last on every path).
[[nodiscard]] int32_t checkRingReplay(const FlicHeader *header, int32_t file,
                                      const uint32_t *offsets, FlicDecodeState *state,
                                      uint16_t pages, HeldPicture *last, bool *ready);

// Whether the file has a ring frame: a chunk behind the last page inside
// the file that the header's size ends with (false for a file whose pages
// cannot be walked to the end, and for a size that ends with the last
// page). ResultOk; ResultBadFormat for a size field that ends anywhere else
// (checkSizeField), with ring telling whether such a chunk lies there; or
// ResultSeekFailed or ResultReadFailed for a call that failed inside the
// file. With unfinished given, the remains of an unfinished append behind
// the last page (checkSizeField) are ResultOk with ring false and
// *unfinished true.
[[nodiscard]] int32_t findRingFrame(const FlicHeader *header, int32_t file, bool *ring,
                                    bool *unfinished = nullptr);

// A decode state and a scratch bitmap of the header's size for
// rewriteRingFrame, for an edit that holds none to spare; obtained before
// the edit's first write, so that a lack of memory leaves the file as it
// was. ResultOk, ResultNoMemory or the kernel's bitmap result (nothing is
// then held).
struct RingPictures {
    FlicDecodeState state;
    BitmapHandle *working;
    BitmapHandle *scratch;
    HeldPicture last; // filled by checkRingReplay
};
[[nodiscard]] int32_t obtainRingPictures(const FlicHeader *header, RingPictures *pictures);
void releaseRingPictures(RingPictures *pictures);

#endif
