// The filter's one door to the kernel: every file, memory and bitmap
// service is reached through this header.
#ifndef FLICFILTER_KERNEL_H
#define FLICFILTER_KERNEL_H

#include <stdint.h>

#include "platform/kernel/ombrel.h"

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

#endif
