// What one fltSave call holds and its save modes share: the request, the
// header as the file holds it, the page, the host's conversion, the decode
// state and the open file. The save dispatch fills it and hands a pointer to
// the mode; the modes and their helpers take it instead of its pieces.
#ifndef WRITE_SAVE_CONTEXT_H
#define WRITE_SAVE_CONTEXT_H

#include <stdint.h>

#include "format/edit.h"
#include "format/header.h"

struct SaveContext {
    SaveRequest *request;
    // Read once by the dispatch (for a new file: the new animation's size);
    // a mode that rewrites the file's header keeps this copy in step.
    FlicHeader header;
    FlicDecodeState state; // its working bitmap has the header's size
    // The converted image at the animation's size; null for a new file.
    BitmapHandle *page;
    ConversionContext *conversionContext;
    BitmapHandle *convertedBitmap;
    int32_t file;
};

// What a save mode answers when it gets no memory for its stamp record,
// passed on by fltSave as it is (not ResultNoMemory).
constexpr int32_t kNoStampRecord = 0;

// Whether the host said that more pages follow in further saves: a new
// animation or an append then writes its page without a ring frame.
inline bool morePagesFollow(const SaveContext *save)
{
    const SaveOptions *options = save->request->saveOptions;
    return options && (options->flags & FLT_SAVE_OPTION_MORE_PAGES) != 0;
}

// rewriteHeader on the file, and the same change to the context's copy once
// the file has it.
[[nodiscard]] inline int32_t rewriteSavedHeader(SaveContext *save, int32_t delta, int32_t mode,
                                                const HeaderUpdate *update)
{
    const int32_t result = rewriteHeader(save->file, delta, mode, update);
    if (result == ResultOk)
        changeHeader(&save->header, delta, mode, update);
    return result;
}

#endif
