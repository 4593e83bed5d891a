// The filter's one door to the kernel: every file, memory and bitmap
// service is reached through this header.
#ifndef FLICFILTER_KERNEL_H
#define FLICFILTER_KERNEL_H

#include <limits.h>
#include <stdint.h>

#include "boundary/host.h"
#include "boundary/ombrel.h"

// The kernel's answer for success from the calls that report one: bitmap
// set-up, creation, copy, resize and colour reduction, colours, adjust.
constexpr int32_t kKernelSuccess = 1;

// Such an answer as one of the filter's results: ResultOk for the kernel's
// success, a failing answer passed on unchanged.
inline int32_t kernelOk(int32_t answer)
{
    return answer == kKernelSuccess ? ResultOk : answer;
}

// Reads of one fixed-size field, each its own kernel call of exactly the
// field's size (the kernel buffers them). True when the whole field came.
inline bool readU8(int32_t file, uint8_t *value)
{
    return kernFileRead(file, value, 1) == 1;
}

inline bool readU16(int32_t file, uint16_t *value)
{
    unsigned char b[2];
    if (kernFileRead(file, b, 2) != 2)
        return false;
    *value = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

inline bool readU32(int32_t file, uint32_t *value)
{
    unsigned char b[4];
    if (kernFileRead(file, b, 4) != 4)
        return false;
    *value = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
             (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

// Positions the file at an absolute offset; false when the offset lies
// where a 32-bit seek cannot reach or the kernel refuses the seek.
inline bool seekTo(int32_t file, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT32_MAX))
        return false;
    return kernFileSeek(file, static_cast<int32_t>(offset), KERN_SEEK_SET) ==
           static_cast<int32_t>(offset);
}

// True when the whole block was written.
inline bool writeAll(int32_t file, const void *bytes, int32_t count)
{
    return kernFileWrite(file, bytes, count) == count;
}

#endif
