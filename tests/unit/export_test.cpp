// `flic export` and `flic check` end to end: the PNG files hold exactly the
// decoded indices and the page's 256-entry palette.
#include <gtest/gtest.h>

#include <spng.h>

#include "test_util.h"

namespace {

// Builds an animation in memory, writes it to a temporary folder, runs the `flic` program on it as
// a separate process and judges the run by exit code, output text and the PNG files left behind.
// The fixture keeps the animation, so its recorded pages and palettes are the expected values for
// whatever the PNG reader decodes back. Exit code 0 stands for success, 1 for a file that fails to
// decode and 2 for a usage error. The sample test works without the fixture and cleans up its own
// folder.
struct Png {
    uint32_t width = 0, height = 0;
    uint8_t colorType = 0, bitDepth = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> palette; // red, green, blue
};

// Returns false for a missing or empty file, before `png` is touched. The palette is appended to,
// not replaced, so pass a fresh `Png` wherever the palette is compared.
bool readPng(const std::string &path, Png *png)
{
    fx::Bytes bytes = fx::readFile(path);
    if (bytes.empty())
        return false;
    spng_ctx *ctx = spng_ctx_new(0);
    // The context reads from `bytes` without copying it, so the buffer has to outlive the context.
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    struct spng_ihdr ihdr;
    struct spng_plte plte;
    size_t size = 0;
    // The calls stop at the first failure. A PNG without a palette chunk fails here too, so a true
    // result implies that a palette was read.
    bool ok = spng_get_ihdr(ctx, &ihdr) == 0 && spng_get_plte(ctx, &plte) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0;
    if (ok) {
        png->width = ihdr.width;
        png->height = ihdr.height;
        png->colorType = ihdr.color_type;
        png->bitDepth = ihdr.bit_depth;
        // SPNG_FMT_PNG keeps the file's own pixel format, so an 8-bit indexed image gives one
        // palette index per byte: width times height bytes, with no conversion to RGB.
        png->pixels.resize(size);
        ok = spng_decode_image(ctx, png->pixels.data(), size, SPNG_FMT_PNG, 0) == 0;
        for (uint32_t i = 0; i < plte.n_entries; i++) {
            png->palette.push_back(plte.entries[i].red);
            png->palette.push_back(plte.entries[i].green);
            png->palette.push_back(plte.entries[i].blue);
        }
    }
    spng_ctx_free(ctx);
    return ok;
}

std::string flic() { return std::string(FLIC_BIN_DIR) + "/flic"; }

// Each test gets a new fixture object, hence its own folder and its own animation.
class Export : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        sample = dir + "/demo.flc";
        // A failure here skips the test body, but TearDown still runs and removes the folder.
        ASSERT_TRUE(fx::writeFile(sample, animation.bytes()));
    }
    void TearDown() override { fx::runCommand("rm -rf '" + dir + "'", nullptr, nullptr); }
    fx::Animation animation = fx::demoAnimation();
    std::string dir, sample;
};

TEST_F(Export, EveryPageExactly)
{
    std::string out, err;
    // Neither `pages` nor `sub` exists yet, so the export has to create both levels.
    ASSERT_EQ(fx::runCommand(flic() + " export '" + sample + "' '" + dir + "/pages/sub'", &out, &err), 0)
        << err;
    EXPECT_TRUE(err.empty()) << "no progress bar when stderr is not a terminal: " << err;
    EXPECT_NE(out.find("wrote 12 pages"), std::string::npos) << out;
    for (size_t n = 0; n < animation.pages.size(); n++) {
        SCOPED_TRACE(n + 1);
        char name[64];
        // File names count from 1 and are padded to four digits: index 0 is page-0001.png, index
        // 11 is page-0012.png.
        snprintf(name, sizeof name, "/pages/sub/page-%04d.png", int(n + 1));
        Png png;
        ASSERT_TRUE(readPng(dir + name, &png));
        EXPECT_EQ(png.colorType, SPNG_COLOR_TYPE_INDEXED);
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.width, uint32_t(animation.fields.width));
        EXPECT_EQ(png.height, uint32_t(animation.fields.height));
        EXPECT_EQ(png.pixels, animation.pages[n].pixels);
        // 256 entries of 3 bytes make 768. This must stop the test on a mismatch, because
        // std::equal takes the second range's length from the first.
        ASSERT_EQ(png.palette.size(), 768u);
        EXPECT_TRUE(std::equal(png.palette.begin(), png.palette.end(),
                               animation.palettes[n].begin()));
    }
}

TEST_F(Export, OnePageAndItsErrors)
{
    std::string out, err;
    ASSERT_EQ(fx::runCommand(flic() + " export '" + sample + "' '" + dir + "/one' --page 9", &out, &err), 0)
        << err;
    Png png;
    ASSERT_TRUE(readPng(dir + "/one/page-0009.png", &png));
    // Page 9 on the command line is index 8 here.
    EXPECT_EQ(png.pixels, animation.pages[8].pixels);
    // Page 1 must be absent: --page writes the requested page alone.
    EXPECT_FALSE(readPng(dir + "/one/page-0001.png", &png));

    // 13 is the first number past the 12 pages, and counts as a usage error.
    EXPECT_EQ(fx::runCommand(flic() + " export '" + sample + "' '" + dir + "/x' --page 13", &out, &err), 2);
    EXPECT_NE(err.find("outside the file's 12 pages"), std::string::npos) << err;

    // A file whose fifth frame is cut short: pages before it are written,
    // then the failing page is named with its result.
    fx::Bytes bytes = animation.bytes();
    // Keeps the 128-byte header, four whole frames and 40 bytes of the fifth.
    fx::Bytes cut(bytes.begin(), bytes.begin() + long(128 + animation.chunks[0].size() +
                                                      animation.chunks[1].size() +
                                                      animation.chunks[2].size() +
                                                      animation.chunks[3].size() + 40));
    std::string broken = dir + "/cut.flc";
    ASSERT_TRUE(fx::writeFile(broken, cut));
    EXPECT_EQ(fx::runCommand(flic() + " export '" + broken + "' '" + dir + "/cut'", &out, &err), 1);
    EXPECT_NE(err.find("page 5: ResultReadFailed"), std::string::npos) << err;
    // The failure must not take back the pages already written.
    EXPECT_TRUE(readPng(dir + "/cut/page-0004.png", &png));

    EXPECT_EQ(fx::runCommand(flic() + " check '" + broken + "'", &out, &err), 1);
    // The total is still 12, although only four whole frames remain in the file.
    EXPECT_NE(err.find("page 5 of 12 fails: ResultReadFailed"), std::string::npos) << err;
    EXPECT_EQ(fx::runCommand(flic() + " check '" + sample + "'", &out, &err), 0) << err;
    EXPECT_NE(out.find("12 pages, all decode"), std::string::npos) << out;
}

// The files are compressed on a pool of threads: the same bytes with one
// thread and with several; a thread count that is no whole number from 1
// up is a usage error.
TEST_F(Export, SameFilesWhateverTheJobs)
{
    std::string out, err;
    for (const char *jobs : {"1", "4"})
        ASSERT_EQ(fx::runCommand(flic() + " export '" + sample + "' '" + dir + "/jobs" + jobs +
                                     "' --jobs " + jobs,
                                 &out, &err),
                  0)
            << err;
    for (size_t n = 1; n <= animation.pages.size(); n++) {
        SCOPED_TRACE(n);
        char name[32];
        snprintf(name, sizeof name, "/page-%04d.png", int(n));
        const fx::Bytes one = fx::readFile(dir + "/jobs1" + name);
        // A missing file reads as empty, so without this two missing files would compare as equal.
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(fx::readFile(dir + "/jobs4" + name), one);
    }
    for (const char *bad : {"0", "-2", "many"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fx::runCommand(flic() + " export '" + sample + "' '" + dir + "/bad' --jobs " + bad,
                                 &out, &err),
                  2);
        // The message has to name the option at fault, as the exit code alone does not tell which
        // argument was refused.
        EXPECT_NE(err.find("--jobs"), std::string::npos) << err;
    }
}

// --compression sets zlib's level: level 6 is the default's bytes, other
// levels other bytes of the same pixels and palettes; a level outside 0 to
// 9 is a usage error.
TEST_F(Export, CompressionLevelsKeepThePictures)
{
    std::string out, err;
    for (const char *level : {"", "0", "1", "6", "9"}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(fx::runCommand(flic() + " export '" + sample + "' '" + dir + "/level" + level +
                                     "'" + (*level ? std::string(" --compression ") + level : ""),
                                 &out, &err),
                  0)
            << err;
    }
    for (size_t n = 1; n <= animation.pages.size(); n++) {
        SCOPED_TRACE(n);
        char name[32];
        snprintf(name, sizeof name, "/page-%04d.png", int(n));
        // The folder with no number after `level` comes from the run without --compression.
        const fx::Bytes byDefault = fx::readFile(dir + "/level" + name);
        EXPECT_EQ(fx::readFile(dir + "/level6" + name), byDefault);
        // Level 0 stores the data uncompressed, so its bytes must differ. Levels 1 and 9 are held
        // only to the same pixels and palettes below.
        EXPECT_NE(fx::readFile(dir + "/level0" + name), byDefault);
        for (const char *level : {"0", "1", "9"}) {
            Png png;
            ASSERT_TRUE(readPng(dir + "/level" + level + name, &png)) << level;
            EXPECT_EQ(png.pixels, animation.pages[n - 1].pixels) << level;
            ASSERT_EQ(png.palette.size(), 768u);
            EXPECT_TRUE(std::equal(png.palette.begin(), png.palette.end(),
                                   animation.palettes[n - 1].begin()))
                << level;
        }
    }
    // 10 and -1 lie just outside the two ends of the range; the last value is not a number.
    for (const char *bad : {"10", "-1", "fast"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fx::runCommand(flic() + " export '" + sample + "' '" + dir +
                                     "/bad' --compression " + bad,
                                 &out, &err),
                  2);
        EXPECT_NE(err.find("--compression"), std::string::npos) << err;
    }
}

TEST(ExportSamples, GoodSamplesExportAndCheck)
{
    std::string samples = fx::samplesDir();
    // The skip returns before the temporary folder is made, so nothing is left to remove.
    if (samples.empty())
        GTEST_SKIP() << "no sample folder";
    std::string dir = fx::tempDir(), out, err;
    for (const char *name : {"a.fli", "hopper.fli"}) {
        SCOPED_TRACE(name);
        std::string file = samples + "/" + name;
        EXPECT_EQ(fx::runCommand(flic() + " check '" + file + "'", &out, &err), 0) << err;
        EXPECT_EQ(fx::runCommand(flic() + " export '" + file + "' '" + dir + "/" + name + "'", &out, &err), 0)
            << err;
    }
    Png png;
    // EXPECT rather than ASSERT, so that a failure still reaches the removal of the folder; the
    // width then stays 0 and fails as well.
    EXPECT_TRUE(readPng(dir + "/a.fli/page-0384.png", &png));
    EXPECT_EQ(png.width, 320u);
    fx::runCommand("rm -rf '" + dir + "'", nullptr, nullptr);
}

} // namespace
