// PNG files written on a pool of threads: the same bytes whatever the
// number of threads, and after a failing file only the files before it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <iterator>

#include "host/png_pool.h"
#include "test_util.h"

namespace {

// The same seed gives the same page, pixels first and then palette from one generator, so separate
// pools can be handed identical input. One byte per pixel makes 37 * 23 = 851, and 768 is 256
// colours of three bytes.
HostPage page(uint32_t seed)
{
    fx::Rng rng(seed);
    HostPage p;
    p.width = 37;
    p.height = 23;
    p.pixels.resize(size_t(p.width) * p.height);
    for (uint8_t &v : p.pixels)
        v = uint8_t(rng.below(256));
    p.palette.resize(768);
    for (uint8_t &v : p.palette)
        v = uint8_t(rng.below(256));
    return p;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f)
        fclose(f);
    return f != nullptr;
}

std::string name(const std::string &dir, int i)
{
    return dir + "/" + std::to_string(i) + ".png";
}

TEST(PngPool, SameFilesWhateverTheThreadCount)
{
#if defined(FLIC_NO_PNG)
    GTEST_SKIP() << "no PNG output in this build";
#endif
    const int pages = 24;
    std::vector<std::string> dirs;
    for (int jobs : {1, 3, 8}) {
        SCOPED_TRACE(jobs);
        const std::string dir = fx::tempDir();
        dirs.push_back(dir);
        HostPngPool pool(jobs);
        // Seeds 1 to 24 repeat for each pool but differ between files, so pages swapped between
        // two names would show.
        for (int i = 0; i < pages; i++)
            ASSERT_TRUE(pool.submit(name(dir, i), page(uint32_t(i + 1)), 256));
        int written = -1;
        std::string error;
        ASSERT_TRUE(pool.finish(&written, &error)) << error;
        EXPECT_EQ(written, pages);
        EXPECT_EQ(pool.completed(), pages);
    }
    for (int i = 0; i < pages; i++) {
        // Files missing from every folder would compare equal as empty strings, hence the check
        // before comparing.
        const std::string one = slurp(name(dirs[0], i));
        ASSERT_FALSE(one.empty());
        // d indexes the folders, not the thread counts: pool 2 in a message is the one with 8
        // jobs.
        for (size_t d = 1; d < dirs.size(); d++)
            EXPECT_EQ(slurp(name(dirs[d], i)), one) << "file " << i << ", pool " << d;
    }
}

// File 5 cannot be created: files 0 to 4 stay, none after it is left, and
// the error names it; with one thread and with several.
TEST(PngPool, AFailingFileLeavesOnlyTheFilesBeforeIt)
{
#if defined(FLIC_NO_PNG)
    GTEST_SKIP() << "no PNG output in this build";
#endif
    for (int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        const std::string dir = fx::tempDir();
        const std::string bad = dir + "/missing/5.png";
        HostPngPool pool(jobs);
        int submitted = 0;
        // A break skips the increment, so submitted counts accepted pages only: a refusal at i = 5
        // leaves it at 5. Later pages may still be accepted, so finish() has to report the
        // failure.
        for (int i = 0; i < 12; i++, submitted++)
            if (!pool.submit(i == 5 ? bad : name(dir, i), page(uint32_t(i + 1)), 256))
                break;
        EXPECT_GE(submitted, 5);
        int written = -1;
        std::string error;
        EXPECT_FALSE(pool.finish(&written, &error));
        EXPECT_EQ(written, 5);
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        // Number 5 is absent under this name because its page went to the bad path.
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(exists(name(dir, i)), i < 5) << "file " << i;
    }
}

} // namespace
