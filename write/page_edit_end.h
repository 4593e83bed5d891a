// The steps an insert and a replace end with, once the new page's frame is
// written where page P began.
#ifndef WRITE_PAGE_EDIT_END_H
#define WRITE_PAGE_EDIT_END_H

#include <stdint.h>

#include "format/edit.h"
#include "write/save_context.h"

// How the edit changes the header, and what follows the new page.
struct PageEditEnd {
    // The bytes that go out of size in a rewrite of their own (frames - 1)
    // in front of the one that adds; none for an insert.
    bool removes;
    uint32_t removed;
    int32_t added;       // the bytes the adding rewrite (frames + 1) counts
    HeaderUpdate update; // from the header as the edit began
    // The new page is the last one: a new ring frame follows it. Otherwise
    // the page behind it follows as a key frame of the state's picture.
    bool lastPage;
    // The page behind: its key frame's measured length, or the change
    // chosen for it (behind->change), written at behindAt: the end of the
    // new page's frame, where a new last page's ring frame goes.
    uint32_t keyLength;
    const struct EditFrame *behind;
    uint32_t behindAt;

    // A changed page 1: the ring frame the file has is written again, from
    // the last page held before the edit, at lastEnd (where the last page
    // ends once the edit is done).
    bool relink;
    const struct HeldPicture *last;
    uint32_t lastEnd;
};

// The header rewrites, rewriteHeader coming back to the end of the new
// page's frame each time, with the context's header kept in step; then the
// key frame behind the new page and the ring frame written again when
// relink, or for a new last page its ring frame. ResultOk or the failing
// step's result.
[[nodiscard]] int32_t finishPageEdit(SaveContext *save, const PageEditEnd *end);

#endif
