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
const long kSpeedOffset = 16;
const int kHeaderSize = 128;

uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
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
    bool written = fseek(file, kSpeedOffset, SEEK_SET) == 0 &&
                   fwrite(speed, 1, sizeof speed, file) == sizeof speed && fflush(file) == 0;
    bool closed = fclose(file) == 0;
    if (!written || !closed) {
        *error = "cannot write the delay into " + path;
        return false;
    }
    return true;
}
