// Save mode 3: the new page goes where the ring frame began, as the change
// from the last page when that is smaller, else self-contained (see
// append_frame.cpp), and a new ring frame follows it. Nothing in front of
// the old ring frame is written but the header; the frames read to learn
// the last page keep within the replay bound (write/append_frame.h).
//
// When the host says that more pages follow (FLT_SAVE_OPTION_MORE_PAGES),
// the page goes in without a ring frame: the header's size ends with it, as
// in a file that never had one, and the next append writes its page there.
//
// The header is written last, once, counting the page and its ring frame
// together: until then it counts the old pages, and the bytes behind them
// mean nothing. Just before it the file is cut behind the new ring frame,
// so that nothing of a longer old one stays behind the size. An append
// that fails puts back a header that counts the old pages and no ring
// frame (the new page was written over it), and cuts the file behind them:
// it reports failure and holds the pages it had. An append that could not
// put that header back (a kill, a crash) leaves its remains behind a
// header that counts the old pages; the next edit's check knows them
// (checkSizeField), and this append writes its page over them.
#include "write/append.h"

#include <limits.h>
#include <string.h>

#include "decode/decode.h"
#include "encode/encode.h"
#include "format/edit.h"
#include "format/frames.h"
#include "write/append_frame.h"
#include "write/edit_util.h"
#include "write/page_frame.h"
#include "write/save_context.h"

namespace {

// A digest of the bytes [from, to) and the file's length: whether a failed
// append wrote over the ring frame it found, or failed before its first
// write. ResultOk, ResultSeekFailed or ResultReadFailed.
int32_t digestSpan(int32_t file, uint32_t from, uint32_t to, uint64_t *digest)
{
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    if (length < 0 || !seekTo(file, from))
        return ResultSeekFailed;
    uint64_t h = 14695981039346656037ull ^ static_cast<uint32_t>(length);
    unsigned char block[1024];
    for (uint32_t at = from; at < to;) {
        const int32_t n = to - at < sizeof block ? static_cast<int32_t>(to - at)
                                                 : static_cast<int32_t>(sizeof block);
        if (kernFileRead(file, block, n) != n)
            return ResultReadFailed;
        for (int32_t i = 0; i < n; i++)
            h = (h ^ block[i]) * 1099511628211ull;
        at += static_cast<uint32_t>(n);
    }
    *digest = h;
    return ResultOk;
}

// Whether the file's header is header, byte for byte.
bool holdsHeader(int32_t file, const FlicHeader *header)
{
    FlicHeader now;
    return seekTo(file, 0) && kernFileRead(file, now.bytes, FLIC_HEADER_SIZE) == FLIC_HEADER_SIZE &&
           memcmp(now.bytes, header->bytes, FLIC_HEADER_SIZE) == 0;
}

// After a failed step: a file that the append has not changed is left as it
// is; otherwise the header as the append read it, its size ending at the
// last page, and the file cut there. failure is given back.
int32_t abandonAppend(SaveContext *save, uint32_t start, uint32_t spanEnd, uint64_t before,
                      int32_t failure, bool *putBack = nullptr)
{
    if (putBack)
        *putBack = false;
    uint64_t now = 0;
    if (digestSpan(save->file, start, spanEnd, &now) == ResultOk && now == before)
        return failure;
    // A header that could not be put back leaves the file as the failure
    // left it, whose remains the next edit knows, rather than cut short
    // of the size its header still gives.
    FlicHeader old = save->header;
    putU32(old.bytes + FLIC_OFF_SIZE, start);
    if (!seekTo(save->file, 0) ||
        kernFileWrite(save->file, old.bytes, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE)
        return failure;
    if (putBack)
        *putBack = true;
    if (seekTo(save->file, start))
        (void)kernFileWrite(save->file, old.bytes, 0);
    return failure;
}

// Where the new page goes and what the check before the first write found:
// start is off(frames), where the last page ends; ringSpan the bytes the
// size counts behind it (a ring frame, or an unfinished append's remains);
// spanEnd and before the old ring frame's bytes and their digest, to tell
// later whether a failure wrote over them.
struct AppendSpan {
    uint32_t start;
    uint32_t length;
    uint32_t ringSpan;
    uint32_t spanEnd;
    uint64_t before;
};

// The check's walk gives every frame's offset (into offsets): the end of
// the last page, and where the replay that learns the last page starts.
// The size field must end with the last page or with the ring frame behind
// it: a header that counts fewer frames than its size takes in would have
// the page written over pages it does not count. The remains of an append
// that did not finish are written over as a ring frame is: the size counts
// them until the header is written. ResultOk or the failing step's result.
int32_t checkAppend(const FlicHeader *header, int32_t file, uint32_t *offsets, AppendSpan *span)
{
    const uint16_t frames = header->frames();
    span->length = 0;
    span->ringSpan = 0;
    bool unfinished = false;
    int32_t result = edit::writeMissingPad(header, file, frames);
    if (result == ResultOk)
        result = checkEditable(header, file, frames, offsets, &span->length);
    span->start = result == ResultOk ? offsets[frames] : 0;
    if (result == ResultOk)
        result = checkSizeField(header, file, span->start, span->length, &span->ringSpan,
                                &unfinished);
    if (result == ResultOk && unfinished)
        span->ringSpan = header->size() - span->start;
    // What the old ring frame holds, to tell later whether a failure left it
    // (the remains of an unfinished append may end before the size does).
    span->spanEnd = header->size() < span->length ? header->size() : span->length;
    span->before = 0;
    if (result == ResultOk)
        result = digestSpan(file, span->start, span->spanEnd, &span->before);
    return result;
}

// The new page and its ring frame must stay where 32-bit offsets reach: the
// most the page's key frame can take (its pixels as BYTE_RUN at their
// worst at widths that are not a multiple of 4), the most an appended
// frame takes beyond it, and the ring frame's bound.
bool appendWithinReach(const SaveContext *save, uint32_t start)
{
    const FlicHeader *header = &save->header;
    const BitmapHandle *lines = save->page ? save->page : save->convertedBitmap;
    const uint32_t w = static_cast<uint32_t>(lines->width);
    const uint32_t h = static_cast<uint32_t>(lines->height);
    const uint64_t frameSize = FRAME_HEADER_SIZE + COLOR_256_CHUNK_SIZE + pictureChunkBound(w, h);
    return uint64_t(start) + frameSize + appendedFrameSlack(w) +
               ringFrameBound(header->width(), header->height()) <=
           static_cast<uint64_t>(INT32_MAX);
}

// The ring frame behind the new page replays page 1: a page 1 that does
// not replay refuses the append here, before its first write, instead of
// failing once the page is in. The picture is kept in first for the ring
// frame, which then need not replay it again. ResultOk or the failing
// step's result, first released then.
int32_t holdFirstPage(SaveContext *save, HeldPicture *first)
{
    const FlicHeader *header = &save->header;
    if (header->frames() == 0)
        return ResultOk;
    int32_t result = decodeFramesFromStart(header, save->file, &save->state, 1);
    if (result == ResultOk)
        result = holdPicture(&save->state, header->width(), header->height(), first);
    if (result != ResultOk)
        releaseHeld(first);
    return result;
}

// The ring frame behind the page of f bytes, the file cut behind it, and
// the header that counts both, written once; first holds page 1 when the
// file had pages. When more pages follow, no ring frame: the file is cut
// behind the page and the header counts the page alone. A failure puts the
// old header back (abandonAppend).
int32_t closeAppend(SaveContext *save, const AppendSpan &span, uint32_t f,
                    const HeldPicture *first)
{
    const FlicHeader *header = &save->header;
    const int32_t file = save->file;
    const uint16_t frames = header->frames();
    const uint32_t start = span.start;
    HeaderUpdate update;
    update.frames = static_cast<uint16_t>(frames + 1);
    update.width = header->width();
    update.height = header->height();
    update.speed = header->speed();
    update.firstFrameOffset = header->firstFrameOffset();
    // A file without pages gets its first page: the second begins behind it.
    update.secondFrameOffset = frames == 0 ? start + f : header->secondFrameOffset();
    uint32_t ring = 0;
    int32_t result = ResultOk;
    if (!morePagesFollow(save)) {
        // The ring frame writer sees the header as it will be: size ending
        // at the new page, which is the last one.
        FlicHeader counted = *header;
        changeHeader(&counted, static_cast<int32_t>(f - span.ringSpan), HEADER_APPEND_FRAME,
                     &update);
        // With pages before it, the ring frame leads to the page 1 held
        // before the page was written; a first page is replayed from the
        // file.
        unsigned char palette[PALETTE_SIZE];
        paletteFromTable(save->conversionContext, palette);
        const LineSource last =
            pageLines(save->page, save->request, save->conversionContext, save->convertedBitmap);
        result = frames > 0 ? writeRingChunkFrom(start + f, last, palette, first->bitmap,
                                                 first->palette, &save->state, &counted, file,
                                                 &ring)
                            : writeRingChunk(start + f, last, palette, &save->state, &counted,
                                             file, &ring);
    }
    // Nothing of the old ring frame stays behind the new one.
    if (result == ResultOk)
        result = edit::cutFile(file, start + f + ring);
    if (result != ResultOk)
        return abandonAppend(save, start, span.spanEnd, span.before, result);
    // size becomes start + F + the ring frame whatever the old ring span was.
    const int32_t delta = static_cast<int32_t>(f + ring - span.ringSpan);
    FlicHeader committed = save->header;
    changeHeader(&committed, delta, HEADER_APPEND_FRAME, &update);
    result = rewriteSavedHeader(save, delta, HEADER_APPEND_FRAME, &update);
    if (result == ResultOk)
        return ResultOk;
    // A header write that failed is undone. When the old header cannot be
    // put back either, the file holds what the failed write left: if that
    // was every byte that changed (the first half of the header holds the
    // size and the page count), the file counts the page, whole as it is,
    // and the append is done.
    bool putBack = false;
    result = abandonAppend(save, start, span.spanEnd, span.before, result, &putBack);
    if (!putBack && holdsHeader(file, &committed)) {
        save->header = committed;
        return ResultOk;
    }
    return result;
}

} // namespace

int32_t saveAppendPage(SaveContext *save)
{
    // The header as the dispatch read it: nothing has been written since.
    const FlicHeader *header = &save->header;

    // Refused before the first write: a file the reader would refuse, one
    // whose next page the reader would refuse (a page count past 4000), and
    // one whose chunks the frame index and the replay would see differently.
    if (header->magic() != FLIC_MAGIC_FLC || validateHeader(header, nullptr) != ResultOk ||
        header->frames() >= FLIC_MAX_FRAMES)
        return ResultBadFormat;
    // One walk over the frames serves the check and finds off(frames),
    // where the last page ends: the only cost that grows with the pages.
    const uint16_t frames = header->frames();
    KernBlock<uint32_t> offsets(static_cast<int32_t>(sizeof(uint32_t)) * (frames + 1));
    if (!offsets)
        return ResultNoMemory;
    AppendSpan span;
    int32_t result = checkAppend(header, save->file, offsets.get(), &span);
    if (result != ResultOk)
        return result;
    if (!appendWithinReach(save, span.start))
        return ResultBadFormat;

    // Page 1 is held only for the ring frame, which a page with more to
    // follow goes without.
    HeldPicture first = {};
    if (!morePagesFollow(save) && (result = holdFirstPage(save, &first)) != ResultOk)
        return result;
    // The page's frame at the end of the last page (f bytes), as the change
    // from the last page when that is smaller; the state then shows the
    // last page, and the ring frame reads page 1 from first.
    uint32_t f = 0;
    result = writeAppendedFrame(save, offsets.get(), span.start, &f);
    if (result == ResultOk)
        result = closeAppend(save, span, f, &first);
    else
        result = abandonAppend(save, span.start, span.spanEnd, span.before, result);
    releaseHeld(&first);
    return result;
}
