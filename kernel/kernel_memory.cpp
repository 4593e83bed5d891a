// Memory blocks and the decode-state block: the C heap, counted. New
// blocks are filled with a junk byte, so that a caller relying on zeroed
// memory fails the same way every time.
#include <stdlib.h>
#include <string.h>

#include "kernel/kernel_internal.h"

static const int kJunk = 0xA5;

extern "C" {

KERN_API void *KERN_CALL kernMemAlloc(int32_t size)
{
    if (kernFallibleCall(KernOpMemAlloc) || size <= 0)
        return nullptr;
    void *block = malloc(static_cast<size_t>(size));
    if (block) {
        memset(block, kJunk, static_cast<size_t>(size));
        kernSeam.live.memBlocks++;
    }
    return block;
}

KERN_API void KERN_CALL kernMemFree(void *block)
{
    if (!block)
        return;
    free(block);
    kernSeam.live.memBlocks--;
}

KERN_API void *KERN_CALL kernStateAlloc(int32_t size)
{
    if (kernFallibleCall(KernOpStateAlloc) || size <= 0)
        return nullptr;
    void *block = malloc(static_cast<size_t>(size));
    if (block) {
        memset(block, kJunk, static_cast<size_t>(size));
        kernSeam.live.states++;
    }
    return block;
}

KERN_API void KERN_CALL kernStateFree(void *block)
{
    if (!block)
        return;
    free(block);
    kernSeam.live.states--;
}

} // extern "C"
