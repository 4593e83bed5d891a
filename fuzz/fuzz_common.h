// What every fuzz target shares: the input split into a file and a control
// byte, the picture-size cap, in-memory files, the leak check, a host-like
// reader that digests every page it loads, and kernel faults at a drawn
// call. A failed check prints what broke and aborts, so that libFuzzer
// keeps the input.
#ifndef FUZZ_FUZZ_COMMON_H
#define FUZZ_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "boundary/host.h"
#include "kernel/ombrel_test.h"

struct FlicDecodeState;

namespace fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(condition, ...)                                                              \
    do {                                                                                        \
        if (!(condition))                                                                       \
            ::fuzz::fail(__VA_ARGS__);                                                          \
    } while (0)

// Pictures (header width x height) above this are not fuzzed: real FLIC
// files stay far below it, and bigger ones only spend the time budget on
// memory traffic.
constexpr uint64_t kMaxPixels = 1u << 20;
// One pass over the pages delivers at most this many pixels; a file of
// more pages is read up to there.
constexpr uint64_t kMaxPixelsPerPass = 1u << 22;
// Loads in the scrambled pass.
constexpr int kScrambledLoads = 16;

// An input is a FLIC file followed by one control byte that the target
// reads as it likes (a page to delete, an order, a fault to inject).
struct Input {
    Bytes file;
    uint8_t control = 0;
};

// False for an input to skip: empty, or a header whose picture is above
// kMaxPixels. Short files are kept: their failures are worth fuzzing.
bool splitInput(const uint8_t *data, size_t size, Input *input);

// Header fields of a file, 0 where the file is too short to hold them.
uint16_t headerFrames(const Bytes &file);
uint64_t headerPixels(const Bytes &file);

// In-memory files ("mem:" names); enabled on first use.
std::string putMemFile(const std::string &name, const Bytes &bytes);
Bytes memFileBytes(const std::string &name);
void removeMemFile(const std::string &name);

// Aborts unless every kernel object (open files, memory blocks, decode
// states, bitmap storage) has been given back.
void checkNoLeak(const char *where);

// Deterministic pseudo-random numbers drawn from the input.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};
uint64_t hashBytes(const Bytes &bytes);

// A page as the host received it: the load's result and a digest of its
// rows and palette (0 when the load failed).
struct PageDigest {
    int32_t result = 0;
    uint64_t digest = 0;
};

// A host reading one file: fltInfo on an open handle and an empty context,
// then loads on that context, each one checked as it happens (rows in order
// with their flags, the decode state's count), then fltFreeData.
class Reader {
public:
    explicit Reader(const std::string &name);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    int32_t info();
    const FileInfo &fileInfo() const { return info_; }
    // Loads page (as the host asks it: outside 1..pageCount means the last).
    PageDigest load(int32_t page);
    // The page a request for page stands for.
    int32_t effectivePage(int32_t page) const;
    FlicDecodeState *state() const { return context_.filterData; }
    // The decode state's count and a digest of its working bitmap and
    // palette; calls the kernel (row reads), so not while a fault is planned.
    uint16_t framesDecoded() const;
    uint64_t stateDigest() const;
    void close();

private:
    std::string name_;
    FileInfo info_{};
    HostFileContext context_{};
    LoadOptions options_{};
};

// How many pages one pass reads: all of them, up to kMaxPixelsPerPass.
int32_t pagesPerPass(const FileInfo &info);

// The pages of a file as a host reads them in ascending order, up to the
// first that fails (which is kept) or pagesPerPass.
struct PageSet {
    int32_t infoResult = 0;
    FileInfo info{};
    std::vector<PageDigest> pages;
    // Leading pages that loaded.
    int32_t good() const;
    // Info and every page of the file loaded.
    bool clean() const;
};
PageSet readPages(const std::string &name);

// Fallible kernel calls that run makes, counted from a reset.
int64_t countCalls(const std::function<void()> &run);
// Runs with the nth fallible call of op failing; the plan is cleared after.
// True when the fault fired.
bool runWithFault(int64_t n, int32_t op, const std::function<void()> &run);

} // namespace fuzz

#endif
