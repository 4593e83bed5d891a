#include "write/delete.h"

#include <limits.h>
#include <string.h>

#include "decode/decode.h"
#include "encode/encode.h"
#include "format/edit.h"
#include "format/frames.h"
#include "write/edit_util.h"
#include "write/late_replay.h"
#include "write/ring_rewrite.h"
#include "write/append_frame.h"
#include "write/page_frame.h"

namespace {

// Only FLC files that the reader accepts are edited, and only when they
// hold a page. FLI files are refused as saving refuses them: the key frame
// would bring them a COLOR_256 chunk, which FLI does not use.
int32_t checkDeletable(const FlicHeader *header)
{
    if (header->magic() != FLIC_MAGIC_FLC)
        return ResultBadFormat;
    if (validateHeader(header, nullptr) != ResultOk)
        return ResultBadFormat;
    if (header->frames() == 0)
        return ResultBadFormat;
    return ResultOk;
}

// The offsets of the first chunks chunks (off(0) .. off(chunks)) and the
// file's length, from the check every edit makes before its first write:
// a file whose chunks would lead an edit outside the file or into its
// header, or that the index and the replay would walk differently, is
// refused with ResultBadFormat and left as it was. chunks tells how many
// chunks a check has covered (0 when none has been made).
struct FrameOffsets {
    uint32_t at[FLIC_MAX_FRAMES + 2];
    uint32_t length;
    uint32_t chunks;
};

// known, when given: an earlier check of this delete's file as it still
// is; it stands for the walk when it covered the same chunks.
int32_t locateFrames(const FlicHeader *header, int32_t file, uint32_t chunks, FrameOffsets *out,
                     const FrameOffsets *known = nullptr)
{
    if (chunks > static_cast<uint32_t>(FLIC_MAX_FRAMES) + 1)
        return ResultBadFormat;
    if (known && known->chunks == chunks && chunks > 0) {
        *out = *known;
        return ResultOk;
    }
    out->chunks = 0;
    const int32_t result = checkEditable(header, file, chunks, out->at, &out->length);
    if (result == ResultOk)
        out->chunks = chunks;
    return result;
}

// Everything from cut on goes; the header then counts pages up to there.
int32_t cutFileAt(const FlicHeader *header, int32_t file, uint32_t cut, uint32_t length,
                  const HeaderUpdate &update)
{
    const int32_t result = moveFileTail(file, length, cut);
    if (result != ResultOk)
        return result;
    return rewriteHeader(file, static_cast<int32_t>(header->size() - cut), HEADER_REMOVE_FRAME,
                         &update);
}

// A file of one page loses everything from its first frame on, whatever
// that page holds.
int32_t deleteOnlyPage(const FlicHeader *header, int32_t file)
{
    FrameOffsets offsets;
    const int32_t result = locateFrames(header, file, 0, &offsets);
    if (result != ResultOk)
        return result;
    // The second-frame offset becomes the first-frame offset as stored.
    return cutFileAt(header, file, offsets.at[0], offsets.length,
                     edit::updateFrom(header, 0, header->firstFrameOffset()));
}

// The last page goes together with everything behind it, the ring frame
// included; no ring frame is written. The pages in front of it are checked
// (they locate the cut); the last page itself may be broken or cut short,
// since it goes.
int32_t deleteLastPage(const FlicHeader *header, int32_t file, const FrameOffsets *known)
{
    const uint16_t frames = header->frames();
    FrameOffsets offsets;
    const int32_t result = locateFrames(header, file, frames - 1u, &offsets, known);
    if (result != ResultOk)
        return result;
    return cutFileAt(header, file, offsets.at[frames - 1], offsets.length,
                     edit::updateFrom(header, static_cast<uint16_t>(frames - 1),
                                header->secondFrameOffset()));
}

// Whether the ring frame written again after deleting page (1 or the last
// one, frames of them) stays where 32-bit offsets reach: it may be longer
// than the one the file had. offsets receives off(0) .. off(frames), or
// .. off(frames - 1) for the last page. ResultOk, ResultSeekFailed for one
// that would not, or the edit check's result.
int32_t checkRingRoom(const FlicHeader *header, int32_t file, int32_t page,
                      FrameOffsets *offsets)
{
    const uint16_t frames = header->frames();
    const int32_t result =
        locateFrames(header, file, page == frames ? frames - 1u : frames, offsets);
    if (result != ResultOk)
        return result;
    // Where the last page ends after the delete: the cut, or the old end
    // moved by the key frame that takes the place of pages 1 and 2.
    const int64_t lastEnd =
        page == frames ? static_cast<int64_t>(offsets->at[frames - 1])
                       : static_cast<int64_t>(offsets->at[frames]) +
                             static_cast<int64_t>(edit::keyFrameMost(header)) -
                             (offsets->at[2] - offsets->at[0]);
    if (!edit::withinReach(static_cast<uint64_t>(lastEnd) +
                           ringFrameBound(header->width(), header->height())))
        return ResultSeekFailed;
    return ResultOk;
}

// Whether a frame of keyLength bytes at start, in place of the pages
// up to next, stays where 32-bit offsets reach, and the file of length
// with it.
bool keyFrameWithinReach(uint32_t start, uint32_t next, uint32_t length, uint64_t keyLength)
{
    const int64_t change = static_cast<int64_t>(keyLength) - (next - start);
    return static_cast<int64_t>(start) + static_cast<int64_t>(keyLength) <= INT32_MAX &&
           static_cast<int64_t>(length) + change <= INT32_MAX;
}

// Pages P and P + 1 of a delete (the ring frame for the last page) at
// [start, next) of a file of length bytes and frames pages.
struct DeleteSpan {
    int32_t frames;
    int32_t page;
    uint32_t start;
    uint32_t next;
    uint32_t length;
};

// The frame that takes the place of pages P and P + 1: the change from
// page P - 1 (held) to page P + 1 (the state's picture) when that is
// smaller than the key frame of keyLength bytes and allowed. The change is
// written only where the replays to it, and to the pages behind it up to
// the next self-contained frame, keep within the bound (chooseEditFrames);
// behind a deleted last page the frame is the ring frame, which no page
// relies on, and it is the change whenever that is smaller.
int32_t chooseBehind(const FlicHeader *header, int32_t file, const FrameOffsets &offsets,
                     const DeleteSpan &span, FlicDecodeState *state, HeldPicture *held,
                     uint64_t keyLength, EditFrame *behind)
{
    const int32_t page = span.page;
    EditReach reach;
    const int32_t result = editReach(
        file, offsets.at, static_cast<uint32_t>(span.frames), static_cast<uint32_t>(page - 1),
        static_cast<uint32_t>(page + 1), header->width(), header->height(), &reach);
    if (result != ResultOk)
        return result;
    DeltaWalk &walk = behind->walk;
    walk.previous = heldLines(held->bitmap, header->width(), header->height());
    walk.next = workingLines(state, header->width(), header->height());
    walk.width = header->width();
    walk.rows = header->height();
    walk.outgrown = nullptr;
    behind->beforePalette = held->palette;
    behind->afterPalette = state->palette;
    const bool ringBehind = page == span.frames;
    const int32_t measured =
        measureEditFrame(behind, ringBehind || reach.near, keyLength, !ringBehind);
    if (measured != ResultOk || ringBehind)
        return measured;
    EditFrame *const written[1] = {behind};
    chooseEditFrames(written, 1, reach, header->width(), header->height());
    return ResultOk;
}

// Pages P and P + 1 give way to the chosen frame: what lies behind page
// P + 1 moves once, to where that frame ends. One move rather than a cut
// and then a second move: a gap whose filler cannot be written (a full
// disk) is taken off again, and the file is then as it was. Then the frame
// and the header; lastEnd receives where the last page now ends.
int32_t writeBehind(const FlicHeader *header, int32_t file, const FrameOffsets &offsets,
                    const DeleteSpan &span, FlicDecodeState *state, const EditFrame *behind,
                    bool unfinished, uint32_t *lastEnd)
{
    const uint32_t start = span.start;
    const uint32_t frameLength = static_cast<uint32_t>(behind->length);
    const int64_t change = static_cast<int64_t>(frameLength) - (span.next - start);
    FlicHeader cut = *header;
    int32_t result = ResultOk;
    if ((result = edit::cutPastSize(&cut, file, offsets.at[span.frames], span.length,
                                    unfinished)) != ResultOk ||
        (result = moveFileTail(file, span.next, start + frameLength)) != ResultOk)
        return result;

    if (behind->change)
        result = writeEditChange(behind, start, file);
    else if (!seekTo(file, start))
        result = ResultSeekFailed;
    else
        result = writeMeasuredKeyFrame(state, cut.width(), cut.height(), frameLength, file);
    if (result != ResultOk)
        return result;

    // The frames behind the key frame, the ring frame among them, moved by
    // change.
    *lastEnd = static_cast<uint32_t>(offsets.at[span.frames] + change);
    // A new first page ends where its frame (a key frame) ends.
    const uint32_t second = span.page == 1 ? start + frameLength : cut.secondFrameOffset();
    const HeaderUpdate update =
        edit::updateFrom(&cut, static_cast<uint16_t>(span.frames - 1), second);
    if (change < 0)
        return rewriteHeader(file, static_cast<int32_t>(-change), HEADER_REMOVE_FRAME, &update);
    return rewriteHeader(file, static_cast<int32_t>(change), HEADER_ADD_FRAME, &update);
}

// Deletes page P; the page behind it is written as its change from page
// P - 1 (held aside) when that is smaller than its key frame.
int32_t deleteInFile(DeleteRequest *request, FlicDecodeState *state, int32_t file,
                     HeldPicture *held, EditFrame *behind, const FrameOffsets *known,
                     bool unfinished, uint32_t *lastEnd)
{
    FlicHeader header;
    int32_t result = readHeaderBlock(file, &header, ResultSeekFailed);
    if (result != ResultOk)
        return result;
    result = checkDeletable(&header);
    if (result != ResultOk)
        return result;

    // The low 16 bits, signed; outside 1..frames the nearest page.
    DeleteSpan span;
    span.frames = header.frames();
    span.page = static_cast<int16_t>(request->pageNumber & 0xFFFF);
    if (span.page > span.frames)
        span.page = span.frames;
    if (span.page < 1)
        span.page = 1;
    const int32_t page = span.page;

    // Pages P and P + 1 (the ring frame for the last page) lie at
    // [start, next). Every page is checked, and the ring frame too when it
    // is the page behind.
    FrameOffsets offsets;
    const uint32_t chunks =
        static_cast<uint32_t>(page + 1 > span.frames ? page + 1 : span.frames);
    if ((result = locateFrames(&header, file, chunks, &offsets, known)) != ResultOk)
        return result;
    span.start = offsets.at[page - 1];
    span.next = offsets.at[page + 1];
    span.length = offsets.length;

    // The frame's length is known once the pages around it are replayed;
    // the check before that takes the least it can be.
    if (!keyFrameWithinReach(span.start, span.next, span.length, FRAME_HEADER_SIZE))
        return ResultSeekFailed;

    // Page P - 1 held aside, then page P + 1 in the working bitmap.
    result = replayToFrame(&header, file, offsets.at, state, static_cast<uint16_t>(page - 1));
    if (result == ResultOk && page > 1)
        result = holdPicture(state, header.width(), header.height(), held);
    if (result == ResultOk)
        result = decodeFramesFrom(&header, file, state, page - 1, span.start, 2);
    if (result != ResultOk)
        return result;
    uint64_t keyLength = 0;
    if ((result = measureKeyFrame(state, header.width(), header.height(), &keyLength)) !=
            ResultOk ||
        (result = chooseBehind(&header, file, offsets, span, state, held, keyLength, behind)) !=
            ResultOk)
        return result;
    if (!keyFrameWithinReach(span.start, span.next, span.length, behind->length))
        return ResultSeekFailed;
    return writeBehind(&header, file, offsets, span, state, behind, unfinished, lastEnd);
}

int32_t deleteGeneral(DeleteRequest *request, FlicDecodeState *state, int32_t file,
                      const FrameOffsets *known, bool unfinished, uint32_t *lastEnd)
{
    HeldPicture held;
    held.bitmap = nullptr;
    EditFrame behind;
    const int32_t result =
        deleteInFile(request, state, file, &held, &behind, known, unfinished, lastEnd);
    releaseHeld(&held);
    return result;
}

// The page number as the delete reads it: the low 16 bits, signed.
int32_t requestedPage(const DeleteRequest *request)
{
    return static_cast<int16_t>(request->pageNumber & 0xFFFF);
}

// The header read and checked, the missing last pad byte written, and the
// ring frame looked for: ring, and unfinished for the remains of an
// unfinished append behind the last page. A delete that cuts the file
// behind the pages it keeps (the only page, the last page) sets the size
// field to the cut whatever it said; any other delete keeps the size
// field's account of the tail and refuses one that disagrees with the
// chunks, unless it is what an unfinished append leaves, which goes with
// the delete's first write.
int32_t readForDelete(const DeleteRequest *request, int32_t file, FlicHeader *header, bool *ring,
                      bool *unfinished)
{
    int32_t result = readHeader(file, header);
    if (result == ResultOk)
        result = checkDeletable(header);
    if (result == ResultOk)
        result = edit::writeMissingPad(header, file, header->frames());
    if (result != ResultOk)
        return result;
    result = findRingFrame(header, file, ring, unfinished);
    if (result == ResultBadFormat &&
        (header->frames() == 1 || request->pageNumber == header->frames()))
        result = ResultOk;
    return result;
}

// A deletion of page 1 or of the last page leaves a ring frame that no
// longer leads from the last page to page 1 (or none at all): for a file
// that had one, relink tells whether it is written again, with the room
// for it checked, the pictures it needs obtained and the pages it leads
// from replayed. The check walks the chunks that the delete walks after it
// (the file is not written in between): the delete takes its offsets.
int32_t prepareRelink(const DeleteRequest *request, const FlicHeader *header, int32_t file,
                      bool lastPage, FrameOffsets *offsets, RingPictures *pictures, bool *relink)
{
    *relink = lastPage || requestedPage(request) <= 1;
    int32_t result = ResultOk;
    if (*relink)
        result = checkRingRoom(header, file, lastPage ? header->frames() : 1, offsets);
    if (*relink && result == ResultOk)
        result = obtainRingPictures(header, pictures);
    // The pages the ring frame will lead from: all but a deleted last one.
    const uint16_t pages =
        lastPage ? static_cast<uint16_t>(header->frames() - 1) : header->frames();
    if (*relink && result == ResultOk)
        result = checkRingReplay(header, file, offsets->at, &pictures->state, pages,
                                 &pictures->last, relink);
    return result;
}

// A page of several cut out, on a working bitmap of the animation's size
// in the record given.
int32_t deleteInner(DeleteRequest *request, const FlicHeader *header, int32_t file,
                    BitmapHandle *bitmap, const FrameOffsets *offsets, bool unfinished,
                    uint32_t *lastEnd)
{
    int32_t result =
        kernBitmapInit(bitmap, KERN_BITMAP_RECORD_SIZE, header->width(), header->height(), 8);
    if (kernelOk(result) == ResultOk)
        result = kernBitmapAllocate(bitmap, 1);
    if (kernelOk(result) != ResultOk)
        return result;
    kernBitmapAccess(bitmap);
    FlicDecodeState state;
    memset(&state, 0, sizeof state);
    state.workingBitmap = bitmap;
    result = deleteGeneral(request, &state, file, offsets, unfinished, lastEnd);
    kernBitmapRelease(bitmap);
    kernBitmapFree(bitmap);
    return result;
}

} // namespace

int32_t deletePage(DeleteRequest *request)
{
    KernBlock<BitmapHandle> bitmap(KERN_BITMAP_RECORD_SIZE);
    if (!bitmap)
        return ResultNoMemory;
    const int32_t file = kernFileOpen(request->fileName, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    if (file == -1)
        return ResultOpenFailed;

    const int32_t lengthBefore = edit::fileLength(file);
    FlicHeader header;
    memset(&header, 0, sizeof header);
    bool ring = false, relink = false, unfinished = false;
    int32_t result = readForDelete(request, file, &header, &ring, &unfinished);
    const uint32_t sizeBefore = header.size();
    // Behind the remains of an unfinished append there is no ring frame to
    // lead from the page in front of a deleted last page: a page number
    // that comes to the last page cuts it away.
    bool lastPage = request->pageNumber == header.frames();
    if (result == ResultOk && unfinished)
        lastPage = lastPage || requestedPage(request) >= header.frames();
    RingPictures pictures;
    memset(&pictures, 0, sizeof pictures);
    FrameOffsets offsets;
    offsets.chunks = 0;
    uint32_t lastEnd = 0; // where the last page ends once the delete is done
    if (result == ResultOk && ring && header.frames() > 1)
        result = prepareRelink(request, &header, file, lastPage, &offsets, &pictures, &relink);
    if (result == ResultOk) {
        if (header.frames() == 1) {
            result = deleteOnlyPage(&header, file);
        } else if (lastPage) {
            result = deleteLastPage(&header, file, &offsets);
            if (relink)
                lastEnd = offsets.at[header.frames() - 1];
        } else {
            result = deleteInner(request, &header, file, bitmap.get(), &offsets, unfinished,
                                 &lastEnd);
        }
    }
    if (result == ResultOk && relink)
        result = rewriteRingFrame(&pictures.state, pictures.scratch, &pictures.last, lastEnd,
                                  file);
    releaseRingPictures(&pictures);
    if (result != ResultOk)
        edit::dropMissingPad(file, lengthBefore, sizeBefore);
    kernFileClose(file);
    return result;
}
