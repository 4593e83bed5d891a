// Broken input: every truncation and many byte flips of one small valid
// animation, loaded page by page as a host does. Each must end with a result
// code, in time, with nothing leaked (the sanitizer build runs this too).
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

bool isResult(int32_t r)
{
    // A named code, or a kernel row count (0 .. width) passed on unchanged.
    return fltResultName(r) != nullptr || (r >= 0 && r <= 13);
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
        int32_t r = loadEverything(name);
        EXPECT_TRUE(isResult(r)) << r;
        if (n < 128) {
            EXPECT_EQ(r, ResultReadFailed);
        }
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
            int32_t r = loadEverything(name);
            EXPECT_TRUE(isResult(r)) << r;
        }
    }
    kernTestMemFileRemove("mem:robust-flip");
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

TEST(BrokenInput, SampleCrashersGiveResultCodes)
{
    std::string dir = fx::samplesDir();
    if (dir.empty())
        GTEST_SKIP() << "no sample folder";
    KernLiveCounts before = fx::liveNow();
    for (const std::string &path : fx::listFiles(dir + "/bad")) {
        SCOPED_TRACE(path);
        int32_t r = loadEverything(path);
        EXPECT_TRUE(fltResultName(r) != nullptr || r >= 0) << r;
    }
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

TEST(BrokenInput, SampleCrashersWithHeadersTheFilterAccepts)
{
    // The broken samples are refused at their headers (FLI pictures larger
    // than 320 x 200, FLC depths other than 8); with those fields made
    // acceptable, their chunks reach the decoders.
    std::string dir = fx::samplesDir();
    if (dir.empty())
        GTEST_SKIP() << "no sample folder";
    KernLiveCounts before = fx::liveNow();
    for (const std::string &path : fx::listFiles(dir + "/bad")) {
        SCOPED_TRACE(path);
        Bytes bytes = fx::readFile(path);
        if (bytes.size() < 128)
            continue;
        const bool fli = bytes[4] == 0x11;
        const uint16_t w = uint16_t(bytes[8] | bytes[9] << 8), h = uint16_t(bytes[10] | bytes[11] << 8);
        const uint16_t cw = fli && w > 320 ? 320 : w, ch = fli && h > 200 ? 200 : h;
        bytes[8] = uint8_t(cw);
        bytes[9] = uint8_t(cw >> 8);
        bytes[10] = uint8_t(ch);
        bytes[11] = uint8_t(ch >> 8);
        if (!fli) {
            bytes[12] = 8;
            bytes[13] = 0;
        }
        std::string name = fx::memFile("robust-crasher", bytes);
        int32_t r = loadEverything(name);
        EXPECT_TRUE(fltResultName(r) != nullptr || r >= 0) << r;
    }
    kernTestMemFileRemove("mem:robust-crasher");
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

} // namespace
