#include "write/page_frame.h"

#include "encode/encode.h"
#include "format/frames.h"

bool editWithinReach(const FlicHeader *header, const edit::PageOffsets &offsets, uint32_t start,
                     uint32_t removed, uint64_t written, bool newRing)
{
    // Signed, since an edit can shrink the file: 500 bytes written over 800 give -300, and the
    // ends behind move down.
    const int64_t growth = static_cast<int64_t>(written) - removed;
    const uint64_t ringEnd =
        newRing ? static_cast<uint64_t>(offsets.at[header->frames()] + growth) +
                      ringFrameBound(header->width(), header->height())
                : 0;
    return edit::withinReach(start + written) &&
           edit::withinReach(static_cast<uint64_t>(static_cast<int64_t>(offsets.length) + growth)) &&
           edit::withinReach(ringEnd);
}

bool fitsAnimation(const SaveContext *save)
{
    const BitmapHandle *page = save->page;
    return page && page->width == save->header.width() && page->height == save->header.height();
}

LineSource editPage(const SaveContext *save)
{
    LineSource s = {PictureLines::Page, save->page, save->request, save->conversionContext,
                    save->convertedBitmap, save->header.width(), save->header.height()};
    return s;
}

LineSource editWorking(const SaveContext *save, FlicDecodeState *state)
{
    return workingLines(state, save->header.width(), save->header.height());
}

LineSource editHeld(const SaveContext *save, BitmapHandle *held)
{
    return heldLines(held, save->header.width(), save->header.height());
}

DeltaWalk editWalk(const SaveContext *save, const LineSource &previous, const LineSource &next)
{
    DeltaWalk walk;
    walk.previous = previous;
    walk.next = next;
    walk.width = save->header.width();
    walk.rows = save->header.height();
    return walk;
}

namespace {

LineSource pictureOf(const SaveContext *save)
{
    return pageLines(save->page, save->request, save->conversionContext,
                     save->convertedBitmap);
}

} // namespace

int32_t measurePageFrame(const SaveContext *save, uint32_t stampLength, uint64_t *length)
{
    uint64_t chunk = 0;
    const int32_t result = measurePictureChunk(pictureOf(save), &chunk);
    if (result == ResultOk)
        *length = FRAME_HEADER_SIZE + stampLength + COLOR_256_CHUNK_SIZE + chunk;
    return result;
}

int32_t writePageFrame(const SaveContext *save, BitmapHandle *stamp, uint32_t length)
{
    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(save->conversionContext, palette);
    FrameParts parts = frameParts();
    parts.stamp = stamp;
    parts.palette = palette;
    parts.picture = pictureOf(save);
    uint32_t written = 0;
    return writeFrame(parts, 0, length, save->file, &written, nullptr);
}
