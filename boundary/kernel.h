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

// A memory block of the kernel's, freed when its owner goes out of scope,
// so that no way out of a function frees it by hand. get() is null when
// the kernel had no memory; release() hands the block to the caller, who
// then frees it.
template <typename T> class KernBlock {
public:
    explicit KernBlock(int32_t size) : block_(static_cast<T *>(kernMemAlloc(size))) {}
    explicit KernBlock(T *block) : block_(block) {}
    ~KernBlock()
    {
        if (block_)
            kernMemFree(block_);
    }
    KernBlock(const KernBlock &) = delete;
    KernBlock &operator=(const KernBlock &) = delete;

    T *get() const { return block_; }
    T *operator->() const { return block_; }
    T &operator[](int32_t k) const { return block_[k]; }
    explicit operator bool() const { return block_ != nullptr; }
    T *release()
    {
        T *block = block_;
        block_ = nullptr;
        return block;
    }

private:
    T *block_;
};

// A bitmap of w x h at 8 bits: its record, its pixel storage, accessed.
// Null when it cannot be had, with result the kernel's answer
// (ResultNoMemory for the record); nothing is then held.
inline BitmapHandle *newPicture(int32_t w, int32_t h, int32_t *result)
{
    KernBlock<BitmapHandle> bitmap(KERN_BITMAP_RECORD_SIZE);
    if (!bitmap) {
        *result = ResultNoMemory;
        return nullptr;
    }
    *result = kernBitmapInit(bitmap.get(), KERN_BITMAP_RECORD_SIZE, w, h, 8);
    if (kernelOk(*result) == ResultOk)
        *result = kernBitmapAllocate(bitmap.get(), 1);
    if (kernelOk(*result) != ResultOk)
        return nullptr;
    kernBitmapAccess(bitmap.get());
    *result = ResultOk;
    return bitmap.release();
}

// What newPicture gave, given back; null is left alone.
inline void freePicture(BitmapHandle *bitmap)
{
    if (!bitmap)
        return;
    kernBitmapRelease(bitmap);
    kernBitmapFree(bitmap);
    kernMemFree(bitmap);
}

// A picture of newPicture's, given back when its owner goes out of scope.
class KernPicture {
public:
    KernPicture(int32_t w, int32_t h, int32_t *result) : bitmap_(newPicture(w, h, result)) {}
    ~KernPicture() { freePicture(bitmap_); }
    KernPicture(const KernPicture &) = delete;
    KernPicture &operator=(const KernPicture &) = delete;
    BitmapHandle *get() const { return bitmap_; }

private:
    BitmapHandle *bitmap_;
};

#endif
