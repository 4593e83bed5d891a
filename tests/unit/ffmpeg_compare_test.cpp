// Pages checked against independent decoders: ffmpeg's pal8 output, and
// Pillow's for the file ffmpeg cannot read, must hold exactly the indices the
// filter delivers and the same palette (on the top six bits for 6-bit
// palettes, which ffmpeg widens differently). Skips when they are absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "boundary/host.h"
#include "test_util.h"

namespace {

using fx::Bytes;

struct Page {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> palette; // 768 bytes
};

// Every page through the exports, in ascending order, as a host loads them.
bool filterPages(const std::string &path, std::vector<Page> *pages, int32_t *w, int32_t *h)
{
    std::vector<fx::HostPage> loaded;
    if (fx::hostLoadAll(path, &loaded) != ResultOk)
        return false;
    for (const fx::HostPage &p : loaded) {
        pages->push_back(Page{p.picture.pixels, std::vector<uint8_t>(p.palette.begin(), p.palette.end())});
        *w = p.picture.width;
        *h = p.picture.height;
    }
    return true;
}

using fx::haveFfmpeg;

// ffmpeg's pages of the file on disk.
bool ffmpegPages(const std::string &path, int32_t w, int32_t h, std::vector<Page> *pages)
{
    std::vector<fx::HostPage> decoded;
    std::string error;
    if (!fx::ffmpegPages(path, w, h, &decoded, &error)) {
        ADD_FAILURE() << "ffmpeg failed: " << error;
        return false;
    }
    for (const fx::HostPage &p : decoded)
        pages->push_back(Page{p.picture.pixels, std::vector<uint8_t>(p.palette.begin(), p.palette.end())});
    return true;
}

void compareWithFfmpeg(const std::string &path, bool sixBitPalette)
{
    std::vector<Page> ours, theirs;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(filterPages(path, &ours, &w, &h));
    ASSERT_TRUE(ffmpegPages(path, w, h, &theirs));
    ASSERT_GE(theirs.size(), ours.size());
    for (size_t n = 0; n < ours.size(); n++) {
        SCOPED_TRACE(testing::Message() << "page " << n + 1);
        ASSERT_EQ(ours[n].pixels, theirs[n].pixels);
        for (int i = 0; i < 768; i++) {
            uint8_t a = ours[n].palette[i], b = theirs[n].palette[i];
            if (sixBitPalette) {
                a >>= 2;
                b >>= 2;
            }
            ASSERT_EQ(a, b) << "palette byte " << i;
        }
    }
}

class Ffmpeg : public testing::Test {
protected:
    void SetUp() override
    {
        if (!haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        dir = fx::tempDir();
    }
    void TearDown() override
    {
        if (!dir.empty())
            fx::runCommand("rm -rf '" + dir + "'", nullptr, nullptr);
    }
    std::string dir;
};

// FLC of even width: DELTA_FLC frames with skips, copies, black, palette
// changes midway and a repeated page.
fx::Animation flcAnimation()
{
    fx::Rng rng(5);
    const int w = 64, h = 40;
    fx::Animation a(0xAF12, w, h, 50);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, w, h);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    for (int i = 0; i < 5; i++) {
        p = fx::mutate(rng, p);
        a.addFrame(p, fx::Pixels::DeltaFlc);
    }
    a.addEmptyFrame();
    p = fx::randomPicture(rng, w, h);
    a.addFrame(p, fx::Pixels::Copy);
    fx::Palette pal2 = fx::randomPalette(rng);
    p = fx::mutate(rng, p);
    a.addFrame(p, fx::Pixels::DeltaFlc, fx::Colors::Color256, &pal2);
    a.addFrame(p, fx::Pixels::Black);
    p = fx::mutate(rng, fx::Picture(w, h, 0));
    a.addFrame(p, fx::Pixels::DeltaFlc);
    // A frame that changes only rows far down: long skips.
    fx::Picture q = p;
    for (int x = 0; x < w; x++)
        q.at(x, h - 1) = uint8_t(x);
    a.addFrame(q, fx::Pixels::DeltaFlc);
    return a;
}

// FLI of odd width: 6-bit palettes, BYTE_RUN, DELTA_FLI and black. (ffmpeg
// skips FLI_COPY chunks unless the width is a multiple of 4, and does not
// apply a DELTA_FLC last-pixel word: odd widths of those are checked against
// the builder's pages alone, elsewhere.)
fx::Animation fliAnimation()
{
    fx::Rng rng(11);
    const int w = 33, h = 21;
    fx::Animation a(0xAF11, w, h, 5);
    fx::Palette pal = fx::randomPalette(rng, true);
    fx::Picture p = fx::randomPicture(rng, w, h);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color64, &pal);
    for (int i = 0; i < 4; i++) {
        p = fx::mutate(rng, p);
        a.addFrame(p, fx::Pixels::DeltaFli);
    }
    fx::Palette pal2 = fx::randomPalette(rng, true);
    p = fx::mutate(rng, p);
    a.addFrame(p, fx::Pixels::DeltaFli, fx::Colors::Color64, &pal2);
    a.addFrame(p, fx::Pixels::Black);
    p = fx::mutate(rng, fx::Picture(w, h, 0));
    a.addFrame(p, fx::Pixels::DeltaFli);
    p = fx::randomPicture(rng, w, h);
    a.addFrame(p, fx::Pixels::ByteRun);
    return a;
}

// FLC of odd width with the chunks ffmpeg reads at any width.
fx::Animation oddFlcAnimation()
{
    fx::Rng rng(13);
    const int w = 31, h = 17;
    fx::Animation a(0xAF12, w, h, 20);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, w, h);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    p = fx::mutate(rng, p);
    a.addFrame(p, fx::Pixels::DeltaFli);
    a.addFrame(p, fx::Pixels::Black, fx::Colors::Color256, &pal);
    p = fx::randomPicture(rng, w, h);
    a.addFrame(p, fx::Pixels::ByteRun);
    return a;
}

TEST_F(Ffmpeg, BuiltAnimationsDecodeAlike)
{
    struct Case {
        const char *name;
        fx::Animation animation;
        bool sixBit;
    } cases[] = {{"flc.flc", flcAnimation(), false},
                 {"fli.fli", fliAnimation(), true},
                 {"odd.flc", oddFlcAnimation(), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        ASSERT_TRUE(fx::writeFile(path, c.animation.bytes()));
        // The filter against the builder's own record of every page, then
        // against ffmpeg.
        std::vector<Page> ours;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(filterPages(path, &ours, &w, &h));
        ASSERT_EQ(ours.size(), c.animation.pages.size());
        for (size_t n = 0; n < ours.size(); n++) {
            EXPECT_EQ(ours[n].pixels, c.animation.pages[n].pixels) << "page " << n + 1;
            EXPECT_TRUE(std::equal(ours[n].palette.begin(), ours[n].palette.end(),
                                   c.animation.palettes[n].begin()))
                << "page " << n + 1;
        }
        compareWithFfmpeg(path, c.sixBit);
    }
}

TEST_F(Ffmpeg, GoodSamplesDecodeAlike)
{
    std::string samples = fx::samplesDir();
    if (samples.empty())
        GTEST_SKIP() << "no sample folder";
    // hopper.fli's only frame claims one byte more than the file holds, and
    // ffmpeg drops it; its page is checked against Pillow instead.
    compareWithFfmpeg(samples + "/a.fli", true);
}

using fx::havePillow;

TEST(Pillow, HopperDecodesAlike)
{
    std::string samples = fx::samplesDir();
    if (samples.empty())
        GTEST_SKIP() << "no sample folder";
    if (!havePillow())
        GTEST_SKIP() << "Pillow is not installed";
    std::string dir = fx::tempDir(), raw = dir + "/hopper.raw";
    std::string out, err;
    ASSERT_EQ(fx::runCommand("/usr/bin/python3 " FLIC_SOURCE_DIR "/tests/support/pillow_pages.py '" +
                                 samples + "/hopper.fli' '" + raw + "'",
                             &out, &err),
              0)
        << err;
    std::vector<Page> ours;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(filterPages(samples + "/hopper.fli", &ours, &w, &h));
    fx::Bytes bytes = fx::readFile(raw);
    fx::runCommand("rm -rf '" + dir + "'", nullptr, nullptr);
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(bytes.size(), size_t(w) * size_t(h) + 768);
    EXPECT_TRUE(std::equal(ours[0].pixels.begin(), ours[0].pixels.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(ours[0].palette.begin(), ours[0].palette.end(),
                           bytes.begin() + long(w) * h));
}

} // namespace
