// The frame delay in a FLIC header: the 4-byte speed field at offset 16,
// milliseconds in FLC files and units of 1/70 second in FLI files.
#include "host/files.h"
#include "host/flic_host.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

const uint16_t kMagicFli = 0xAF11;
const uint16_t kMagicFlc = 0xAF12;
// Byte offset from the start of the file, used both to index the header and to seek.
const long kSpeedOffset = 16;
const int kHeaderSize = 128;

// Puts the value together low byte first, whatever the machine's byte order: 12 AF gives 0xAF12.
uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char *p)
{
    // Each byte is widened before its shift; a top byte of 0x80 or more would otherwise overflow a
    // signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const uint16_t kFrameType = 0xF1FA;
const uint16_t kPrefixType = 0xF100;
const long kFrameHeader = 16;
const long kSubHeader = 6;

bool readAt(FILE *file, long at, unsigned char *bytes, size_t count)
{
    return fseek(file, at, SEEK_SET) == 0 && fread(bytes, 1, count, file) == count;
}

// Whether the file lacks nothing but the pad byte behind its last frame's
// last sub-chunk, as some writers leave it: the header's size and the last
// frame end one byte past the file's end, every sub-chunk lies inside the
// frame (each odd one but the last padded to even), and the last one, of
// odd size, ends where the file ends. The filter's edits take such a file
// and write that byte first; the delay does the same, so that the file it
// leaves ends at its size field. *length: the file's length.
bool lacksLastPad(FILE *file, const unsigned char *header, long *length)
{
    if (fseek(file, 0, SEEK_END) != 0 || (*length = ftell(file)) < kHeaderSize)
        return false;
    const uint64_t end = uint64_t(*length);
    const uint16_t frames = get16(header + 6);
    if (uint64_t(get32(header)) != end + 1 || frames == 0)
        return false;
    uint64_t at = get32(header + 80);
    if (at == 0)
        at = kHeaderSize;
    if (at < uint64_t(kHeaderSize))
        return false;
    unsigned char b[kFrameHeader];
    uint64_t start = at;
    for (uint16_t k = 0; k < frames; k++) {
        start = at;
        if (start + kFrameHeader > end || !readAt(file, long(start), b, kFrameHeader))
            return false;
        const uint32_t size = get32(b);
        if (size < uint32_t(kFrameHeader) || start + size > end + 1 ||
            (get16(b + 4) == kPrefixType && start != uint64_t(kHeaderSize)))
            return false;
        at = start + size;
    }
    const uint16_t subs = get16(b + 6);
    if (at != end + 1 || get16(b + 4) != kFrameType || subs == 0)
        return false;
    uint64_t sub = start + kFrameHeader;
    for (uint16_t i = 0; i < subs; i++) {
        unsigned char h[kSubHeader];
        if (sub + kSubHeader > end || !readAt(file, long(sub), h, kSubHeader))
            return false;
        const uint32_t size = get32(h);
        const uint64_t subEnd = sub + size;
        if (size < uint32_t(kSubHeader) || subEnd > at)
            return false;
        const bool odd = (size & 1) != 0;
        if (i + 1 == subs)
            return odd && subEnd == end;
        sub = subEnd + (odd ? 1 : 0);
    }
    return false;
}

} // namespace

bool hostReadDelay(const std::string &path, int32_t *delayMs)
{
    FILE *file = hostOpenFile(path, "rb");
    if (!file)
        return false;
    unsigned char header[kHeaderSize];
    size_t n = fread(header, 1, sizeof header, file);
    fclose(file);
    if (n != sizeof header)
        return false;
    uint16_t magic = get16(header + 4);
    if (magic != kMagicFlc && magic != kMagicFli)
        return false;
    uint64_t speed = get32(header + kSpeedOffset);
    uint64_t ms = magic == kMagicFlc ? speed : speed * 1000 / 70;
    *delayMs = ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
    return true;
}

bool hostWriteDelay(const std::string &path, uint32_t delayMs, std::string *error)
{
    FILE *file = hostOpenFile(path, "r+b");
    if (!file) {
        *error = "cannot open " + path + " for writing: " + strerror(errno);
        return false;
    }
    unsigned char header[kHeaderSize];
    if (fread(header, 1, sizeof header, file) != sizeof header) {
        fclose(file);
        *error = path + " is not a FLIC file: it is shorter than a header";
        return false;
    }
    uint16_t magic = get16(header + 4);
    if (magic != kMagicFlc) {
        fclose(file);
        *error = magic == kMagicFli
                     ? path + " is an FLI file; only FLC files are written to"
                     : path + " is not a FLIC file";
        return false;
    }
    const unsigned char speed[4] = {
        static_cast<unsigned char>(delayMs), static_cast<unsigned char>(delayMs >> 8),
        static_cast<unsigned char>(delayMs >> 16), static_cast<unsigned char>(delayMs >> 24)};
    long length = 0;
    const unsigned char pad = 0;
    bool written = !lacksLastPad(file, header, &length) ||
                   (fseek(file, length, SEEK_SET) == 0 && fwrite(&pad, 1, 1, file) == 1);
    written = written && fseek(file, kSpeedOffset, SEEK_SET) == 0 &&
                   fwrite(speed, 1, sizeof speed, file) == sizeof speed && fflush(file) == 0;
    bool closed = fclose(file) == 0;
    if (!written || !closed) {
        *error = "cannot write the delay into " + path;
        return false;
    }
    return true;
}
