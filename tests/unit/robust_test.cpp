// Broken input: every truncation and many byte flips of one small valid
// animation, loaded page by page as a host does. Each must end, in time,
// with the result its damage calls for and nothing leaked (the sanitizer
// build runs this too).
#include <gtest/gtest.h>

#include <cstring>

#include "boundary/host.h"
#include "test_util.h"

namespace {

using fx::Bytes;

// Every page in ascending order, then page 1 again (a replay from frame 0).
int32_t loadEverything(const std::string &name)
{
    return fx::hostLoadAll(name, nullptr, true);
}

// 13 x 7 pixels, every chunk type the reader knows.
Bytes smallAnimation()
{
    fx::Rng rng(99);
    const int w = 13, h = 7;
    fx::Animation a(0xAF12, w, h, 10);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, w, h, 16);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    p = fx::mutate(rng, p, 16);
    a.addFrame(p, fx::Pixels::DeltaFlc);
    fx::Palette six = fx::randomPalette(rng, true);
    p = fx::mutate(rng, p, 16);
    a.addFrame(p, fx::Pixels::DeltaFli, fx::Colors::Color64, &six);
    a.addFrame(p, fx::Pixels::Black);
    p = fx::randomPicture(rng, w, h, 16);
    a.addFrame(p, fx::Pixels::Copy);
    a.addEmptyFrame();
    return a.bytes();
}

// What a load answers for bytes it cannot use: the file ended early, or a
// header or chunk it refuses.
bool isRefusal(int32_t r) { return r == ResultReadFailed || r == ResultBadFormat; }

// Flipped bits in the header: the magic and the FLC depth are checked; the
// frame count, the picture's size and the first-frame offset steer the
// replay; no other field changes what the load answers.
enum class HeaderByte { Harmless, Checked, Steers };

HeaderByte headerByte(size_t i)
{
    if ((i >= 4 && i <= 5) || (i >= 12 && i <= 13))
        return HeaderByte::Checked;
    if ((i >= 6 && i <= 11) || (i >= 80 && i <= 83))
        return HeaderByte::Steers;
    return HeaderByte::Harmless;
}

TEST(BrokenInput, TheValidFileLoads)
{
    std::string name = fx::memFile("robust-valid", smallAnimation());
    EXPECT_EQ(loadEverything(name), ResultOk);
    kernTestMemFileRemove(name.c_str());
}

TEST(BrokenInput, EveryTruncation)
{
    KernLiveCounts before = fx::liveNow();
    Bytes good = smallAnimation();
    for (size_t n = 0; n < good.size(); n++) {
        SCOPED_TRACE(n);
        std::string name = fx::memFile("robust-cut", Bytes(good.begin(), good.begin() + long(n)));
        // Short of the header or of any chunk, sub-chunk or payload: every
        // cut is a short read.
        EXPECT_EQ(loadEverything(name), ResultReadFailed);
    }
    kernTestMemFileRemove("mem:robust-cut");
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

TEST(BrokenInput, EveryByteFlipped)
{
    KernLiveCounts before = fx::liveNow();
    Bytes good = smallAnimation();
    const uint8_t masks[] = {0x01, 0x80, 0xFF};
    for (size_t i = 0; i < good.size(); i++) {
        for (uint8_t m : masks) {
            SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int(m));
            Bytes bad = good;
            bad[i] ^= m;
            std::string name = fx::memFile("robust-flip", bad);
            const int32_t r = loadEverything(name);
            if (i >= 128 || headerByte(i) == HeaderByte::Steers) {
                EXPECT_TRUE(r == ResultOk || isRefusal(r)) << r;
            } else if (headerByte(i) == HeaderByte::Checked) {
                EXPECT_EQ(r, ResultBadFormat);
            } else {
                EXPECT_EQ(r, ResultOk);
            }
        }
    }
    kernTestMemFileRemove("mem:robust-flip");
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

} // namespace
