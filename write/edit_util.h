// Small pieces shared by the operations that put a page into an existing
// file: the header update, the stamp record, frame lengths and the bounds
// an edit must stay inside.
#ifndef WRITE_EDIT_UTIL_H
#define WRITE_EDIT_UTIL_H

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "encode/encode.h"
#include "format/edit.h"
#include "format/frames.h"
#include "format/header.h"

namespace edit {

inline HeaderUpdate updateFrom(const FlicHeader *header, uint16_t frames,
                               uint32_t secondFrameOffset)
{
    HeaderUpdate update;
    update.frames = frames;
    update.width = header->width();
    update.height = header->height();
    update.speed = header->speed();
    update.firstFrameOffset = header->firstFrameOffset();
    update.secondFrameOffset = secondFrameOffset;
    return update;
}

// A cleared record for the stamp bitmap, or null.
inline BitmapHandle *newStampRecord()
{
    BitmapHandle *stamp = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    if (stamp)
        memset(stamp, 0, KERN_BITMAP_RECORD_SIZE);
    return stamp;
}

// Its pixel storage, when it has any, then the record.
inline void releaseStamp(BitmapHandle *stamp)
{
    kernBitmapFree(stamp);
    kernMemFree(stamp);
}

// A stamp record given back (releaseStamp) when its owner goes out of
// scope; get() is null when there was no memory for it.
class StampRecord {
public:
    StampRecord() : stamp_(newStampRecord()) {}
    ~StampRecord()
    {
        if (stamp_)
            releaseStamp(stamp_);
    }
    StampRecord(const StampRecord &) = delete;
    StampRecord &operator=(const StampRecord &) = delete;
    BitmapHandle *get() const { return stamp_; }

private:
    BitmapHandle *stamp_;
};

// The most a key frame of a picture of the header's size can take.
inline uint64_t keyFrameMost(const FlicHeader *header)
{
    return FRAME_HEADER_SIZE + COLOR_256_CHUNK_SIZE +
           pictureChunkBound(header->width(), header->height());
}

// An edit whose frames would end, or whose file would grow, where a 32-bit
// seek cannot reach is refused before anything is written.
inline bool withinReach(uint64_t end) { return end <= static_cast<uint64_t>(INT32_MAX); }

// Where every page of the file begins, off(0) .. off(frames), the file's
// length and the ring span (the bytes the header's size counts behind the
// last page: the ring frame's length, 0 for a file without one), from the
// check every edit makes before its first write; unfinished: what lies
// behind the last page is the remains of an append that did not finish
// (checkSizeField), which the edit drops with its first write (cutPastSize).
struct PageOffsets {
    uint32_t at[FLIC_MAX_FRAMES + 1];
    uint32_t length;
    uint32_t ringSpan;
    bool unfinished;
};

// A file that lacks only the pad byte behind its last frame's last
// sub-chunk (findMissingPad) gets that byte, a 0, before anything else is
// written, so that the edit works on a whole file. frameCount: the frames
// the edit's check walks. ResultOk, the look's result, ResultSeekFailed or
// ResultWriteFailed.
[[nodiscard]] inline int32_t writeMissingPad(const FlicHeader *header, int32_t file,
                                             uint32_t frameCount)
{
    bool missing = false;
    int32_t result = findMissingPad(header, file, frameCount, &missing);
    if (result != ResultOk || !missing)
        return result;
    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (saved < 0)
        return ResultSeekFailed;
    const int32_t at = static_cast<int32_t>(header->size() - 1);
    if (kernFileSeek(file, at, KERN_SEEK_SET) != at)
        return ResultSeekFailed;
    const unsigned char pad = 0;
    if (kernFileWrite(file, &pad, 1) != 1)
        return ResultWriteFailed;
    return kernFileSeek(file, saved, KERN_SEEK_SET) == saved ? ResultOk : ResultSeekFailed;
}

// The length of an open file, its position kept; -1 when a seek fails.
inline int32_t fileLength(int32_t file)
{
    const int32_t position = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (position < 0)
        return -1;
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    return kernFileSeek(file, position, KERN_SEEK_SET) == position ? length : -1;
}

// A refused edit leaves the file as it found it: a file that was short of
// only its last pad byte (lengthBefore one byte below its header's size)
// and that writeMissingPad made whole loses that byte again, once the
// edit's own undo has put everything else back (the file is then one byte
// longer than it was, and nothing else is done).
inline void dropMissingPad(int32_t file, int32_t lengthBefore, uint32_t sizeBefore)
{
    if (lengthBefore < 0 || static_cast<uint32_t>(lengthBefore) + 1 != sizeBefore)
        return;
    if (kernFileSeek(file, 0, KERN_SEEK_END) != lengthBefore + 1)
        return;
    if (kernFileSeek(file, lengthBefore, KERN_SEEK_SET) != lengthBefore)
        return;
    const unsigned char none = 0;
    (void)kernFileWrite(file, &none, 0);
}

// ResultOk, or ResultBadFormat for a header the reader refuses, a file
// whose chunks an edit could not stay inside, or a size field that ends
// neither at the last page nor at the ring frame behind it (checkEditable's
// and checkSizeField's results).
inline int32_t locatePages(const FlicHeader *header, int32_t file, PageOffsets *out)
{
    if (validateHeader(header, nullptr) != ResultOk)
        return ResultBadFormat;
    int32_t result = writeMissingPad(header, file, header->frames());
    if (result != ResultOk)
        return result;
    result = checkEditable(header, file, header->frames(), out->at, &out->length);
    if (result != ResultOk)
        return result;
    return checkSizeField(header, file, out->at[header->frames()], out->length, &out->ringSpan,
                          &out->unfinished);
}

// The bytes behind the size field mean nothing (a ring frame cut short by
// a failed write, the rest of a longer one written over): an edit that
// moves the tail cuts them off first, so that they do not travel on with
// it. The remains of an unfinished append (unfinished, from the edit's
// check) go the same way, together with the bytes the size still counts
// for them: the size then ends at lastPageEnd, in the file and in header.
// lastPageEnd is off(frames), length the file's length; a size below
// lastPageEnd cuts nothing. ResultOk, or the rewrite's or the cut's result.
[[nodiscard]] inline int32_t cutPastSize(FlicHeader *header, int32_t file, uint32_t lastPageEnd,
                                         uint32_t length, bool unfinished)
{
    if (unfinished)
        return dropUnfinishedAppend(header, file, lastPageEnd);
    const uint32_t size = header->size();
    if (size < lastPageEnd || size >= length)
        return ResultOk;
    return moveFileTail(file, length, size);
}

// Everything from at on cut away: the file ends at at. ResultOk,
// ResultSeekFailed or moveFileTail's result.
[[nodiscard]] inline int32_t cutFile(int32_t file, uint32_t at)
{
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    if (length < 0)
        return ResultSeekFailed;
    if (static_cast<uint32_t>(length) <= at)
        return ResultOk;
    return moveFileTail(file, static_cast<uint32_t>(length), at);
}

} // namespace edit

#endif
