// The frame of an appended page. Three forms, all starting at the end of the
// last page:
// - the change from the last page: a COLOR_256 of one packet from the first
//   to the last palette entry that changed (none when the palette is the
//   same) and a DELTA_FLC of the page bitmap against the last page, written
//   with the size check on;
// - a self-contained frame: the whole palette and the picture as BYTE_RUN;
// - the key frame: the whole palette and the picture as a key frame carries
//   it (BYTE_RUN, or FLI_COPY where a line is too wide for BYTE_RUN);
// - a page that changes nothing: a DELTA_FLC of no lines, padded to 10
//   bytes (a 26-byte frame), not a frame of no sub-chunks, which some
//   readers show wrongly.
// The last page is learnt by replaying from the last self-contained frame,
// looked for as far back as the bound reaches (replayWithinBound); when
// there is none that near, or the frames from it do not decode, or the
// change would take the replay to the new page past the bound, the page
// itself is written self-contained, so that the next appends find one. A
// failing kernel call ends the append before its first write, so that an
// append that succeeds writes the same bytes whatever failed on the way. A
// change that outgrows the key frame, or a BYTE_RUN picture that outgrows
// the raw one, is written again as the key frame over what it began, and a
// change that passes the bound as the self-contained frame.
#include "write/append_frame.h"

#include <limits.h>
#include <string.h>

#include "decode/decode.h"
#include "encode/delta_walk.h"
#include "encode/encode.h"
#include "format/cursor.h"
#include "format/frames.h"
#include "write/page_frame.h"

int32_t selfContained(int32_t file, uint32_t offset, bool *found)
{
    *found = false;
    FrameCursor cursor = cursorAt(file, offset, PrefixRule::BySize, kNoFileEnd);
    ChunkFault fault = nextChunk(&cursor);
    if (fault == ChunkFault::SeekRefused || fault == ChunkFault::ChunkOutOfReach)
        return ResultSeekFailed;
    if (fault == ChunkFault::ChunkHeaderShort)
        return ResultReadFailed;
    // A chunk of another type, or one too short to hold a sub-chunk.
    if (fault != ChunkFault::None || cursor.chunk.type != FRAME_TYPE)
        return ResultOk;
    const uint64_t frameEnd = cursor.start + cursor.chunk.size;
    bool palette = false, picture = false;
    for (uint32_t k = 0; k < cursor.chunk.subChunkCount && !(palette && picture); k++) {
        if (cursor.subNext + SUBCHUNK_HEADER_SIZE > frameEnd)
            return ResultOk;
        if (skipSubChunk(&cursor) != ChunkFault::None)
            return ResultSeekFailed;
        fault = nextSubChunk(&cursor);
        if (fault == ChunkFault::SubHeaderShort)
            return ResultReadFailed;
        if (fault != ChunkFault::None)
            return ResultOk;
        switch (cursor.sub.type) {
        case COLOR_256:
        case COLOR_64: {
            unsigned char head[4];
            if (cursor.sub.size < COLOR_256_CHUNK_SIZE)
                break;
            if (kernFileRead(file, head, 4) != 4)
                return ResultReadFailed;
            if (getU16(head) >= 1 && head[2] == 0 && head[3] == 0)
                palette = true;
            break;
        }
        case BLACK:
        case BYTE_RUN:
        case FLI_COPY:
            picture = true;
            break;
        default:
            break;
        }
    }
    *found = palette && picture;
    return ResultOk;
}

int32_t changedColors(const unsigned char *previous, const unsigned char *next,
                      unsigned char *out, uint16_t *packetCount)
{
    // One packet from the first to the last changed entry, the unchanged
    // ones between them written again: readers that add up skips wrongly or
    // take them as indices all read a single packet right.
    *packetCount = 0;
    uint32_t first = 0;
    while (first < 256 && memcmp(previous + 3 * first, next + 3 * first, 3) == 0)
        first++;
    if (first == 256)
        return 0;
    uint32_t end = 256;
    while (memcmp(previous + 3 * (end - 1), next + 3 * (end - 1), 3) == 0)
        end--;
    out[0] = static_cast<unsigned char>(first);
    out[1] = static_cast<unsigned char>(end - first); // 256 becomes 0
    memcpy(out + 2, next + 3 * first, 3 * (end - first));
    *packetCount = 1;
    // An odd number of colours leaves the sub-chunk odd: a zero byte
    // behind the packet keeps it even (evenSubChunk).
    const uint32_t length = 2 + 3 * (end - first);
    out[length] = 0;
    return static_cast<int32_t>(evenSubChunk(length));
}

namespace {

// One appended frame: the save's context, where the frame begins, and the
// page's palette.
struct Appended {
    SaveContext *save;
    uint32_t start;
    int32_t file;
    unsigned char palette[PALETTE_SIZE];
};

uint32_t keyFrameSize(const Appended &a)
{
    const BitmapHandle *page = a.save->page;
    return static_cast<uint32_t>(page->width) * static_cast<uint32_t>(page->height) +
           KEY_FRAME_OVERHEAD;
}

int32_t writeKey(const Appended &a, uint32_t *frameSize)
{
    uint64_t length = 0;
    int32_t result = measurePageFrame(a.save, 0, &length);
    if (result != ResultOk)
        return result;
    // The append's reach check counted the most a key frame can take.
    if (!seekTo(a.file, a.start))
        return ResultSeekFailed;
    result = writePageFrame(a.save, nullptr, static_cast<uint32_t>(length));
    if (result == ResultOk)
        *frameSize = static_cast<uint32_t>(length);
    return result;
}

// The whole palette and the picture as BYTE_RUN; the key frame instead when
// the lines outgrow the raw picture.
int32_t writeSelfContained(const Appended &a, uint32_t *frameSize)
{
    BitmapHandle *page = a.save->page;
    const int32_t width = page->width, height = page->height;
    const int32_t fetchSize = page->bytesPerLine > width ? page->bytesPerLine : width;
    const int64_t outputSize = byteRunLineBlock(width);
    if (fetchSize <= 0 || outputSize > INT32_MAX || !keyFrameByteRun(uint32_t(width)))
        return writeKey(a, frameSize);

    SaveContext *save = a.save;
    FrameParts parts = frameParts();
    parts.palette = a.palette;
    parts.pixels = FramePixels::ByteRun;
    parts.picture = pageLines(page, save->request, save->conversionContext, save->convertedBitmap);
    parts.bound = uint64_t(uint32_t(width)) * uint32_t(height);
    bool outgrown = false;
    const int32_t result = writeFrame(parts, a.start, 0, a.file, frameSize, &outgrown);
    if (result != ResultOk)
        return result;
    return outgrown ? writeKey(a, frameSize) : ResultOk;
}

// The change from the last page, which the state shows; the key frame
// instead when the change is not smaller, and the self-contained frame when
// it would take the replay to the page (front: the frames in front of it
// from the self-contained one) past the bound.
int32_t writeChange(const Appended &a, ReplayWork front, uint32_t *frameSize)
{
    unsigned char packets[1024];
    uint16_t packetCount = 0;
    SaveContext *save = a.save;
    const int32_t colorLength =
        changedColors(save->state.palette, a.palette, packets, &packetCount);

    // The decoder holds the last page and is to show the page bitmap.
    bool outgrown = false;
    DeltaWalk walk = editWalk(save, editWorking(save, &save->state), editPage(save));
    walk.outgrown = &outgrown;

    FrameParts parts = frameParts();
    parts.colors = packets;
    parts.colorLength = colorLength;
    parts.colorPackets = packetCount;
    parts.pixels = FramePixels::Delta;
    parts.walk = &walk;
    parts.within = keyFrameSize(a);
    bool larger = false;
    const int32_t result = writeFrame(parts, a.start, 0, a.file, frameSize, &larger);
    if (result != ResultOk)
        return result;
    if (larger)
        return writeKey(a, frameSize);
    if (!replayWithinBound(replayPlus(front, *frameSize), save->header.width(),
                           save->header.height()))
        return writeSelfContained(a, frameSize);
    return ResultOk;
}

} // namespace

uint64_t appendedFrameSlack(uint32_t w)
{
    // The delta's header, one line past the raw size (line words and at most
    // 4 bytes a word), and a palette of changed entries in place of the
    // whole one.
    return 8 + 12 + 2 * uint64_t(w) + 1024;
}

int32_t writeAppendedFrame(SaveContext *save, const uint32_t *offsets, uint32_t start,
                           uint32_t *frameSize)
{
    Appended a;
    a.save = save;
    a.start = start;
    a.file = save->file;
    paletteFromTable(save->conversionContext, a.palette);
    const BitmapHandle *page = save->page;
    const FlicHeader *header = &save->header;
    FlicDecodeState *state = &save->state;
    const int32_t file = save->file;

    const uint32_t frames = header->frames();
    // The first page, a page of another size than the animation, or frames
    // that cannot be found: the key frame, as before.
    if (!offsets || frames == 0 || !page || !state || !state->workingBitmap ||
        page->width != header->width() || page->height != header->height())
        return writeKey(a, frameSize);

    bool found = false;
    uint32_t from = 0;
    ReplayWork front = {0, 0, 0};
    const int32_t looked = chainInFront(file, offsets, frames, header->width(), header->height(),
                                        &found, &from, &front);
    if (looked != ResultOk)
        return looked;
    if (!found)
        return writeSelfContained(a, frameSize);
    // The replay starts at the self-contained frame's offset, which the
    // check's walk found, instead of walking the index (what the state shows
    // before it does not matter, frame `from` paints all of it). Frames that
    // do not decode (ResultBadFormat: what the file holds, not a failing
    // call) leave the last page unknown: the page then goes in
    // self-contained, right whatever came before. Any other failure ends
    // the append before anything is written.
    // A state that shows frame 0 already (the append replayed it for the
    // ring frame) goes on from frame 1 when frame 0 is where it would start.
    const uint32_t shown = from == 0 && framesReplayed(state) == 1 ? 1 : from;
    const int32_t replayed =
        shown == frames ? ResultOk
                        : decodeFramesFrom(header, file, state, static_cast<int32_t>(shown),
                                           offsets[shown], static_cast<uint16_t>(frames - shown));
    if (replayed == ResultBadFormat)
        return writeSelfContained(a, frameSize);
    if (replayed != ResultOk)
        return replayed;
    return writeChange(a, front, frameSize);
}

// ---- How far a replay reaches ------------------------------------------

uint64_t replayBound(uint32_t width, uint32_t height, uint64_t anchor)
{
    const uint64_t key = uint64_t(width) * height + KEY_FRAME_OVERHEAD;
    const uint64_t byAnchor = kReplayAnchors * (anchor < key ? anchor : key);
    const uint64_t byPictures = kReplayPictures * key;
    return byAnchor > byPictures ? byAnchor : byPictures;
}

bool replayWithinBound(const ReplayWork &work, uint32_t width, uint32_t height)
{
    return work.frames <= kReplayFrames &&
           work.bytes + uint64_t(work.frames) * kReplayFrameCost <=
               replayBound(width, height, work.anchor);
}

ReplayWork replayPlus(ReplayWork work, uint64_t bytes)
{
    // Saturating, so that a work past the bound stays past it.
    if (work.frames < UINT32_MAX)
        work.frames++;
    work.bytes = bytes > UINT64_MAX - work.bytes ? UINT64_MAX : work.bytes + bytes;
    return work;
}

namespace {

// Whether work keeps within the bound of the largest self-contained frame:
// how far the looks for one go.
bool withinLargest(ReplayWork work, uint32_t width, uint32_t height)
{
    work.anchor = UINT64_MAX;
    return replayWithinBound(work, width, height);
}

} // namespace

int32_t chainInFront(int32_t file, const uint32_t *offsets, uint32_t at, uint32_t width,
                     uint32_t height, bool *found, uint32_t *anchor, ReplayWork *work)
{
    *found = false;
    *work = ReplayWork{0, 0, 0};
    for (uint32_t k = at; k-- > 0;) {
        bool whole = false;
        const int32_t result = selfContained(file, offsets[k], &whole);
        if (result != ResultOk)
            return result;
        if (whole) {
            work->anchor = offsets[k + 1] - offsets[k];
            *found = replayWithinBound(*work, width, height);
            if (anchor)
                *anchor = k;
            return ResultOk;
        }
        *work = replayPlus(*work, offsets[k + 1] - offsets[k]);
        if (!withinLargest(*work, width, height))
            return ResultOk;
    }
    return ResultOk;
}

int32_t chainBehind(int32_t file, const uint32_t *offsets, uint32_t frames, uint32_t from,
                    uint32_t width, uint32_t height, ReplayWork *work)
{
    *work = ReplayWork{0, 0, 0};
    for (uint32_t m = from; m < frames && withinLargest(*work, width, height); m++) {
        bool whole = false;
        const int32_t result = selfContained(file, offsets[m], &whole);
        if (result != ResultOk)
            return result;
        if (whole)
            break;
        *work = replayPlus(*work, offsets[m + 1] - offsets[m]);
    }
    return ResultOk;
}

// ---- Frames that edits write ------------------------------------------

int32_t editReach(int32_t file, const uint32_t *offsets, uint32_t frames, uint32_t at,
                  uint32_t behind, uint32_t width, uint32_t height, EditReach *reach)
{
    reach->near = false;
    reach->front = ReplayWork{0, 0, 0};
    const int32_t result =
        chainInFront(file, offsets, at, width, height, &reach->near, nullptr, &reach->front);
    if (result != ResultOk)
        return result;
    return chainBehind(file, offsets, frames, behind, width, height, &reach->tail);
}

void chooseEditFrames(EditFrame *const *frames, int count, const EditReach &reach,
                      uint32_t width, uint32_t height)
{
    const ReplayWork tail = reach.tail;
    // Every choice of change or key frame for the (at most two) frames:
    // the smallest that keeps every replay within the bound, the pages
    // behind leaning on the last frame's chain (the front's and the
    // changes', or the key frame's). Where none does (pages behind that
    // pass the bound of any frame the edit may write, as in a file of
    // another writer, or behind a key frame that packs better than the one
    // they leaned on), the smallest that keeps the replays to the frames
    // themselves within it; all key frames always do.
    uint64_t best = UINT64_MAX, bestEffort = UINT64_MAX;
    unsigned bestChoice = 0, effortChoice = 0;
    for (unsigned choice = 0; choice < (1u << count); choice++) {
        bool fits = true;
        bool anchored = reach.near;
        ReplayWork work = reach.front;
        uint64_t total = 0;
        for (int i = 0; i < count && fits; i++) {
            const EditFrame *frame = frames[i];
            if (choice & (1u << i)) {
                work = replayPlus(work, frame->changeLength);
                fits = frame->changeLength > 0 && anchored &&
                       replayWithinBound(work, width, height);
                total += frame->changeLength;
            } else {
                work = ReplayWork{0, 0, frame->keyLength};
                anchored = true;
                total += frame->keyLength;
            }
        }
        if (!fits)
            continue;
        if (total < bestEffort) {
            bestEffort = total;
            effortChoice = choice;
        }
        ReplayWork whole = work;
        whole.frames =
            tail.frames > UINT32_MAX - whole.frames ? UINT32_MAX : whole.frames + tail.frames;
        whole.bytes = tail.bytes > UINT64_MAX - whole.bytes ? UINT64_MAX : whole.bytes + tail.bytes;
        if (replayWithinBound(whole, width, height) && total < best) {
            best = total;
            bestChoice = choice;
        }
    }
    if (best == UINT64_MAX)
        bestChoice = effortChoice;
    for (int i = 0; i < count; i++) {
        EditFrame *frame = frames[i];
        frame->change = (bestChoice & (1u << i)) != 0;
        frame->length = frame->change ? frame->changeLength : frame->keyLength;
    }
}

int32_t measureEditFrame(EditFrame *frame, bool allowChange, uint64_t keyLength, bool sizeCheck)
{
    frame->change = false;
    frame->length = keyLength;
    frame->keyLength = keyLength;
    frame->changeLength = 0;
    if (!allowChange)
        return ResultOk;
    frame->colorLength =
        changedColors(frame->beforePalette, frame->afterPalette, frame->colors, &frame->colorPackets);
    bool outgrown = false;
    DeltaWalk walk = frame->walk;
    walk.outgrown = sizeCheck ? &outgrown : nullptr;
    walk.measureOnly = true;
    uint32_t deltaSize = 0;
    const int32_t result = writeDeltaWalk(walk, &deltaSize, -1);
    if (result != ResultOk || outgrown)
        return result;
    const uint64_t colorSize =
        frame->colorLength > 0 ? SUBCHUNK_HEADER_SIZE + 2 + uint64_t(frame->colorLength) : 0;
    const uint64_t length = FRAME_HEADER_SIZE + colorSize + paddedLastSubChunk(deltaSize);
    if (length < keyLength) {
        frame->change = true;
        frame->length = length;
        frame->changeLength = length;
    }
    return ResultOk;
}

int32_t writeEditChange(const EditFrame *frame, uint32_t start, int32_t file)
{
    if (!seekTo(file, start))
        return ResultSeekFailed;
    DeltaWalk walk = frame->walk;
    walk.outgrown = nullptr;
    walk.measureOnly = false;
    FrameParts parts = frameParts();
    parts.colors = frame->colors;
    parts.colorLength = frame->colorLength;
    parts.colorPackets = frame->colorPackets;
    parts.pixels = FramePixels::Delta;
    parts.walk = &walk;
    uint32_t length = 0;
    return writeFrame(parts, start, static_cast<uint32_t>(frame->length), file, &length, nullptr);
}

int32_t copyRows(BitmapHandle *from, BitmapHandle *to, int32_t width, int32_t height,
                 bool lastFirst)
{
    unsigned char *line = static_cast<unsigned char *>(kernMemAlloc(width > 0 ? width : 1));
    if (!line)
        return ResultNoMemory;
    int32_t result = ResultOk;
    for (int32_t k = 0; width > 0 && k < height && result == ResultOk; k++) {
        int32_t got = kernBitmapGetRow(from, line, k, width);
        if (got == width)
            got = kernBitmapPutRow(to, line, lastFirst ? height - 1 - k : k, width);
        if (got != width)
            result = got;
    }
    kernMemFree(line);
    return result;
}

int32_t holdPicture(FlicDecodeState *state, uint16_t width, uint16_t height, HeldPicture *held)
{
    int32_t result = ResultOk;
    held->bitmap = newPicture(width, height, &result);
    if (!held->bitmap)
        return result;
    memcpy(held->palette, state->palette, PALETTE_SIZE);
    return copyRows(state->workingBitmap, held->bitmap, width, height, false);
}

void releaseHeld(HeldPicture *held)
{
    freePicture(held->bitmap);
    held->bitmap = nullptr;
}
