/*
 * Counts live C++ heap blocks by replacing the plain operator new and delete, which share one
 * atomic counter. Under the address sanitizer or on Windows the replacements drop out and the
 * counter stays at 0, so callers ask countingAllocations first.
 */
#include "alloc_count.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLIC_TEST_NO_ALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
#define FLIC_TEST_NO_ALLOC_COUNT 1
#endif

namespace {
std::atomic<long> gLive{0};
}

#if !defined(FLIC_TEST_NO_ALLOC_COUNT)

// The plain forms: the standard library's array, sized and non-throwing
// forms come down to these two.
void *operator new(size_t size)
{
    // malloc(0) may return null, which the next check would take for exhausted memory.
    void *p = malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    gLive.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void operator delete(void *p) noexcept
{
    if (!p)
        return;
    gLive.fetch_sub(1, std::memory_order_relaxed);
    free(p);
}

void operator delete(void *p, size_t) noexcept { operator delete(p); }

#endif

namespace fx {

bool countingAllocations()
{
#if defined(FLIC_TEST_NO_ALLOC_COUNT)
    return false;
#else
    return true;
#endif
}

long liveAllocations() { return gLive.load(std::memory_order_relaxed); }

} // namespace fx
