// The plan an insert and a replace share: page P and where it lies, the
// new page's frame as a key frame, the page's palette, the replays around
// the frames the edit writes, and the steps both take with them before the
// first write and for the new page's frame.
#ifndef WRITE_PAGE_EDIT_H
#define WRITE_PAGE_EDIT_H

#include <stdint.h>

#include "format/header.h"
#include "write/append_frame.h"
#include "write/edit_util.h"
#include "write/page_edit_end.h"
#include "write/save_context.h"

// One insert or replace: what it finds out before its first write, and
// what it holds meanwhile.
struct PageEdit {
    int32_t frames;            // the pages the file has
    int32_t page;              // P, 1 .. frames
    edit::PageOffsets offsets; // off(0) .. off(frames), from the edit's check
    uint32_t start;            // page P lies at [start, end)
    uint32_t end;
    uint32_t stampLength; // the stamp sub-chunk of a new page 1, 0 for none
    uint64_t pageKey;     // the new page's frame as a key frame
    // Filled in by lookAround.
    unsigned char palette[PALETTE_SIZE]; // the new page's
    bool fits;        // the page has the animation's size (fitsAnimation)
    EditReach reach;  // the replays around the frames the edit writes

    BitmapHandle *stamp; // a cleared record, built for a new page 1
    HeldPicture held;    // the page in front of page P
    HeldPicture last;    // the last page, for the ring frame written again
    EditFrame added;     // the new page's frame
    EditFrame behind;    // the frame of the page behind it
};

// The work of an insert or a replace on the edit that runPageEdit holds.
typedef int32_t (*PageEditStep)(SaveContext *save, PageEdit *edit);

// An edit with its stamp record and held pictures, released on every path
// once step is done. ResultOk, kNoStampRecord when there is no memory for
// the stamp record, or step's result.
[[nodiscard]] int32_t runPageEdit(SaveContext *save, PageEditStep step);

// Page P (page, already brought into 1 .. frames of a file with pages)
// located by the check every edit makes before its first write, its stamp
// built when it is page 1, and the new page's key frame measured. The
// fields lookAround fills are not yet filled. ResultOk or the failing
// step's result.
[[nodiscard]] int32_t beginPageEdit(SaveContext *save, int32_t page, PageEdit *edit);

// The page's palette, whether it fits the animation, and the look for the
// replays around the frames the edit writes (editReach): a self-contained
// frame near enough in front of page P, and the old frames from index
// behind on that lean on what lies in front of them. ResultOk or the
// look's failing read or seek.
[[nodiscard]] int32_t lookAround(const SaveContext *save, PageEdit *edit, uint32_t behind);

// A new first page of a file with a ring frame (newRing): the ring frame
// will lead to it from the last page, which all pages replay to; held in
// edit->last meanwhile, relink true when it replays. ResultOk with relink
// false otherwise, or checkRingReplay's failure.
[[nodiscard]] int32_t holdLastForRing(SaveContext *save, PageEdit *edit, bool newRing,
                                      bool *relink);

// The page in front of page P held aside in edit->held (for P > 1), then
// pages P .. P + count - 1 replayed onto the working bitmap. ResultOk or
// the failing step's result.
[[nodiscard]] int32_t replayAroundPage(SaveContext *save, PageEdit *edit, uint16_t count);

// The frame an edit measures, between two pictures and their palettes.
void setEditFrame(EditFrame *frame, const DeltaWalk &walk, const unsigned char *beforePalette,
                  const unsigned char *afterPalette);

// The new page's frame (edit->added: the change from the page held in
// front, allowed when allowChange) and the frame behind it (edit->behind:
// the change from the new page to the page the state shows), measured and
// chosen together (chooseEditFrames); keyLength receives the length of a
// key frame of the state's picture. ResultOk or the failing measure.
[[nodiscard]] int32_t measureNewAndBehind(SaveContext *save, PageEdit *edit, bool allowChange,
                                          uint64_t *keyLength);

// The new page's frame at start, as measured (edit->added): the change, or
// the key frame with the stamp built for it. The stamp's pixels go on
// every path. ResultOk or the failing write's result.
[[nodiscard]] int32_t writeNewPage(SaveContext *save, PageEdit *edit);

// The end both edits share, filled into close: the header update (frames
// pages after the edit, the second frame's offset moved for a new page 1),
// the page behind at the end of the new page's frame, and the ring frame
// written again when relink.
void planEnd(const SaveContext *save, const PageEdit *edit, uint16_t frames, uint64_t keyLength,
             bool relink, PageEditEnd *close);

#endif
