// Colour reduction of many truecolour pictures to one palette: the memory
// hostPrepareImages takes beyond the pictures themselves (peak resident
// set), for a few counts of 640 x 480 pictures with transparency, and the
// time it takes. What it holds per picture should stay small: the 8-bit
// result and the colours counted, not the quantiser's working buffers.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/flic_host.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

long peakKiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Picture k: gradients, a moving square, and every other pixel half
// transparent, so that each picture is composited over black.
HostSourceImage pictureAt(int k)
{
    HostSourceImage s;
    s.width = kWidth;
    s.height = kHeight;
    s.rgba.resize(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            uint8_t *p = &s.rgba[(size_t(y) * kWidth + x) * 4];
            const bool square = x >= 10 + 4 * k && x < 90 + 4 * k && y >= 100 && y < 180;
            p[0] = square ? 240 : uint8_t(x * 255 / (kWidth - 1));
            p[1] = square ? 30 : uint8_t(y * 255 / (kHeight - 1));
            p[2] = uint8_t((x ^ y) & 63);
            p[3] = (x + y) % 2 ? 255 : 128;
        }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // One count per process: the peak resident set only grows.
    const int count = argc > 1 ? atoi(argv[1]) : 0;
    if (count < 1) {
        fprintf(stderr, "usage: flic-prepare-bench PICTURES\n");
        return 2;
    }
    std::vector<HostSourceImage> sources;
    for (int k = 0; k < count; k++)
        sources.push_back(pictureAt(k));
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    std::vector<HostImage> out;
    std::string error;
    if (!hostPrepareImages(sources, false, &out, &error)) {
        fprintf(stderr, "flic-prepare-bench: %s\n", error.c_str());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long extra = peakKiB() - before;
    printf("colour reduction of %3d pictures of %d x %d: %.2f s, %6.1f MB beyond the pictures "
           "(%.2f MB a picture; one RGBA picture is %.2f MB)\n",
           count, kWidth, kHeight, seconds, extra / 1024.0, extra / 1024.0 / count,
           kWidth * kHeight * 4 / 1048576.0);
    return 0;
}
