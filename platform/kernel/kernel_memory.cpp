// Memory blocks and the decode-state block: the C heap, counted.
#include <stdlib.h>

#include "platform/kernel/kernel_internal.h"

extern "C" {

// The seam is asked before the size is checked, so a request of zero or fewer bytes still passes
// through it before it gets null.
KERN_API void *KERN_CALL kernMemAlloc(int32_t size)
{
    if (kernFallibleCall(KernOpMemAlloc) || size <= 0)
        return nullptr;
    void *block = malloc(static_cast<size_t>(size));
    // Counted only once malloc has succeeded, so a failed request leaves the live count unchanged.
    if (block)
        kernSeam.live.memBlocks++;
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
    if (block)
        kernSeam.live.states++;
    return block;
}

// Takes blocks from kernStateAlloc only: a block freed through kernMemFree would leave both live
// counts wrong.
KERN_API void KERN_CALL kernStateFree(void *block)
{
    if (!block)
        return;
    free(block);
    kernSeam.live.states--;
}

} // extern "C"
