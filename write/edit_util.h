// Small pieces shared by the operations that put a page into an existing
// file: the header update, the stamp record, frame lengths and the bounds
// an edit must stay inside.
#ifndef WRITE_EDIT_UTIL_H
#define WRITE_EDIT_UTIL_H

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "flic/edit.h"
#include "flic/frames.h"
#include "flic/header.h"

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

// The key frame of a picture of the header's size.
inline uint64_t keyFrameLength(const FlicHeader *header)
{
    return static_cast<uint64_t>(header->width()) * header->height() + KEY_FRAME_OVERHEAD;
}

// The frame of the new page: the page bitmap's size, or the converted
// image's when there is no page bitmap, plus the stamp.
inline uint64_t pageFrameLength(const BitmapHandle *page, const BitmapHandle *convertedBitmap,
                                uint32_t stampLength)
{
    const BitmapHandle *source = page ? page : convertedBitmap;
    const uint64_t w = source->width > 0 ? static_cast<uint64_t>(source->width) : 0;
    const uint64_t h = source->height > 0 ? static_cast<uint64_t>(source->height) : 0;
    return w * h + KEY_FRAME_OVERHEAD + stampLength;
}

// An edit whose frames would end, or whose file would grow, where a 32-bit
// seek cannot reach is refused before anything is written.
inline bool withinReach(uint64_t end) { return end <= static_cast<uint64_t>(INT32_MAX); }

// Where every page of the file begins, off(0) .. off(frames), and the
// file's length, from the check every edit makes before its first write.
struct PageOffsets {
    uint32_t at[FLIC_MAX_FRAMES + 1];
    uint32_t length;
};

// ResultOk, or ResultBadFormat for a header the reader refuses or a file
// whose chunks an edit could not stay inside (checkEditable's results).
inline int32_t locatePages(const FlicHeader *header, int32_t file, PageOffsets *out)
{
    if (validateHeader(header, nullptr) != ResultOk)
        return ResultBadFormat;
    return checkEditable(header, file, header->frames(), out->at, &out->length);
}

// The ring span: the bytes the header counts behind the last page, when a
// chunk lies there (0 for a file without a ring frame).
// lastPageEnd is off(frames), length the file's length.
inline uint32_t ringSpan(const FlicHeader *header, uint32_t lastPageEnd, uint32_t length)
{
    if (header->size() <= lastPageEnd || static_cast<uint64_t>(lastPageEnd) + FRAME_HEADER_SIZE > length)
        return 0;
    return header->size() - lastPageEnd;
}

} // namespace edit

#endif
