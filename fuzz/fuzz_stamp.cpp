// Fuzz target: postage stamps. The input is a FLIC file and a control
// byte; fltGetStamp runs on it, then again with one kernel call failing,
// drawn from the control byte. Checked besides the sanitizers:
// - nothing leaks once the host has freed the stamp it was given;
// - a failure leaves the host's bitmap record as it was;
// - a stamp carries the 216 colours of the cube palette.
#include <string.h>

#include "fuzz/fuzz_common.h"

namespace {

// The host's record before the call: initialised as a host would, with a
// marker in the fields the filter only writes on success.
void prepare(BitmapHandle *bitmap)
{
    memset(bitmap, 0, sizeof *bitmap);
    kernBitmapInit(bitmap, KERN_BITMAP_RECORD_SIZE, 1, 1, 8);
    bitmap->delay = 0x5EED;
}

// One stamp read; with faultAt above 0, that fallible call within
// fltGetStamp fails. Returns the fallible calls fltGetStamp made.
int64_t readStamp(const std::string &name, int64_t faultAt)
{
    const char *where = faultAt ? "with a fault" : "without a fault";
    BitmapHandle bitmap;
    prepare(&bitmap);
    BitmapHandle before;
    memcpy(&before, &bitmap, sizeof before);
    StampRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    kernTestReset();
    if (faultAt)
        kernTestFailCall(faultAt, KernOpAny);
    const int32_t result = fltGetStamp(&request);
    const int64_t calls = kernTestCallCount();
    kernTestReset();
    if (result == ResultOk) {
        FUZZ_CHECK(kernBitmapColorCount(&bitmap) == 216 && kernBitmapColors(&bitmap),
                   "%s: a stamp with %d colours", where, kernBitmapColorCount(&bitmap));
    } else {
        FUZZ_CHECK(memcmp(&before, &bitmap, sizeof bitmap) == 0,
                   "%s: a failed stamp read (%d) changed the host's bitmap", where, result);
    }
    kernBitmapFree(&bitmap);
    return calls;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input;
    if (!fuzz::splitInput(data, size, &input))
        return 0;
    const std::string name = fuzz::putMemFile("fuzz-stamp", input.file);
    const int64_t calls = readStamp(name, 0);
    fuzz::checkNoLeak("a stamp read");
    if (calls > 0) {
        fuzz::Rng rng(input.control);
        readStamp(name, 1 + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(calls)));
        fuzz::checkNoLeak("a stamp read with a fault");
    }
    fuzz::removeMemFile(name);
    return 0;
}
