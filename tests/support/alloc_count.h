// Live allocations of the program's operator new, for the tests of host
// code whose records come from the C++ heap rather than the kernel (whose
// live counters cover the rest).
#ifndef TESTS_ALLOC_COUNT_H
#define TESTS_ALLOC_COUNT_H

namespace fx {

// Whether this build counts: not under the sanitizer, which keeps operator
// new to itself and finds leaks on its own, and not on Windows.
bool countingAllocations();

// Blocks from operator new (any form but the aligned ones) not yet deleted.
long liveAllocations();

} // namespace fx

#endif
