// Test-side helpers over the kernel seam for the decoders and the page
// load: in-memory files, a decode state of the test's own, a host-side
// page load, and call counting through the fault plan.
#ifndef TESTS_DECODE_FIXTURE_H
#define TESTS_DECODE_FIXTURE_H

#include <cstdint>
#include <functional>
#include <string>

#include "boundary/host.h"
#include "format/header.h"
#include "flic_builder.h"
#include "kernel/ombrel_test.h"

namespace fx {

// A file held in memory, open for reading while the object lives. The
// name gets the "mem:" prefix; in-memory files are enabled on first use.
struct MemFile {
    std::string name;
    int32_t handle = -1;

    MemFile(const std::string &baseName, const Bytes &bytes);
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    int32_t position() const;
};

// Puts bytes under "mem:" + baseName without opening it; returns the full
// name.
std::string putMemFile(const std::string &baseName, const Bytes &bytes);

// A decode state with a working bitmap of its own, w x h at 8 bits.
struct TestState {
    BitmapHandle bitmap{};
    FlicDecodeState state{};

    TestState(int w, int h, uint8_t fill = 0);
    ~TestState();
    TestState(const TestState &) = delete;
    TestState &operator=(const TestState &) = delete;
    void set(const Picture &p);
    Picture picture() const;
    // The working bitmap's colours as red, green, blue (zeros where unset).
    Palette colors() const;
};

FlicHeader flicHeader(uint16_t magic, int w, int h, uint16_t frames = 1);

// A page as the host receives it from fltLoad's work.
struct LoadedPage {
    int32_t result = 0;
    Picture picture;
    Palette palette{};
    int32_t delay = 0;
    std::vector<int32_t> rowFlags;
    bool faultFired = false;
};

// Loads page of the named file with the context given (its state persists
// between calls). callbackAnswer is what the row callback returns from
// row stopAtRow on (1 before it). With failAt above 0, that call of failOp
// within the load fails (the fault plan is cleared afterwards).
LoadedPage loadPageOf(const std::string &name, HostFileContext *context, int32_t page,
                      int32_t callbackAnswer = 1, int32_t stopAtRow = -1, int64_t failAt = 0,
                      int32_t failOp = KernOpAny);

// Frees a state that a load left in the context and empties the slot.
void freeContext(HostFileContext *context);

// How many calls of op run makes: run again with the nth call failing, for
// n = 1, 2, ... until the fault no longer fires. setup runs before each try
// and is not counted.
int countCalls(KernOp op, const std::function<void()> &setup, const std::function<void()> &run);

// Whether a decoder reads its payload to the last byte and no further: it
// succeeds on a file of exactly the payload, and fails with
// ResultReadFailed on the payload cut one byte short. decode runs on an
// open file of the bytes, given their count as the payload's size, as the
// frame walk gives it; it brings a decode state of its own.
bool readsExactly(const Bytes &payload,
                  const std::function<int32_t(int32_t file, uint32_t payload)> &decode);

// Live kernel objects (files, blocks, states, bitmap storage) as one string
// for comparisons.
std::string liveCounts();

} // namespace fx

#endif
