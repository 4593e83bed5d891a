// What a FLIC file's header says and where its frames lie, read without
// the filter: the command-line host names from it why the filter refused a
// file. The filter's answer decides; this only explains it.
#include "host/files.h"
#include "host/flic_host.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

const int kHeaderSize = 128;
const int kChunkHeaderSize = 6;
const uint16_t kMagicFlc = 0xAF12;

uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The size field of the chunk at offset, or 0 when there is no chunk header.
uint32_t chunkSize(FILE *file, uint64_t offset)
{
    unsigned char head[kChunkHeaderSize];
    if (offset > static_cast<uint64_t>(LONG_MAX) || fseek(file, static_cast<long>(offset), SEEK_SET) != 0 ||
        fread(head, 1, sizeof head, file) != sizeof head)
        return 0;
    return get32(head);
}

// The first frame, ring frame included, whose chunk runs past the end.
void findOverrun(FILE *file, HostFlicLayout *out)
{
    uint64_t offset = out->firstFrameOffset;
    for (int32_t n = 1; n <= out->frames + 1 && offset < out->fileSize; n++) {
        const uint32_t size = chunkSize(file, offset);
        if (size < kChunkHeaderSize)
            return;
        if (offset + size > out->fileSize) {
            out->overrunFrame = n;
            out->overrunBytes = offset + size - out->fileSize;
            return;
        }
        offset += size;
    }
}

// A chunk of at least a frame header's 16 bytes that lies inside the file.
bool wholeChunkAt(FILE *file, uint64_t offset, uint64_t fileSize, uint64_t *end)
{
    if (offset + 16 > fileSize)
        return false;
    const uint32_t size = chunkSize(file, offset);
    if (size < 16 || offset + size > fileSize)
        return false;
    *end = offset + size;
    return true;
}

// Where the pages and the ring frame end, as the chunks say.
void findPagesEnd(FILE *file, HostFlicLayout *out)
{
    uint64_t offset = out->firstFrameOffset;
    for (int32_t n = 0; n < out->frames; n++)
        if (!wholeChunkAt(file, offset, out->fileSize, &offset))
            return;
    out->pagesWalked = true;
    out->pagesEnd = offset;
    out->ringEnd = offset;
    (void)wholeChunkAt(file, offset, out->fileSize, &out->ringEnd);
}

} // namespace

bool hostReadLayout(const std::string &path, HostFlicLayout *out)
{
    *out = HostFlicLayout();
    HostFileStatus st;
    if (!hostFileStatus(path, &st) || !S_ISREG(st.st_mode))
        return false;
    FILE *file = hostOpenFile(path, "rb");
    if (!file)
        return false;
    unsigned char header[kHeaderSize];
    const bool whole = fread(header, 1, sizeof header, file) == sizeof header;
    if (whole) {
        out->fileSize = static_cast<uint64_t>(st.st_size);
        out->size = get32(header);
        out->magic = get16(header + 4);
        out->frames = get16(header + 6);
        out->width = get16(header + 8);
        out->height = get16(header + 10);
        out->depth = get16(header + 12);
        const uint32_t first = out->magic == kMagicFlc ? get32(header + 80) : 0;
        out->firstFrameOffset = first ? first : kHeaderSize;
        findOverrun(file, out);
        findPagesEnd(file, out);
    }
    fclose(file);
    return whole;
}
