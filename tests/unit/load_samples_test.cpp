// Real files written by other software decode every page, in order and
// out of it. Skipped when the samples folder is absent.
#include <gtest/gtest.h>

#include "decode_fixture.h"

namespace {

const std::string samples = FLIC_SAMPLES_DIR;

bool present(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f)
        std::fclose(f);
    return f != nullptr;
}

// The header's frame count is at bytes 6 and 7, low byte first: 0x80 and 0x01 give 384. Fewer than
// eight bytes count as no pages.
int pageCount(const fx::Bytes &bytes) { return bytes.size() >= 8 ? bytes[6] | bytes[7] << 8 : 0; }

TEST(LoadSamples, GoodFilesDecodeEveryPage)
{
    const struct {
        const char *file;
        int pages;
    } files[] = {{"a.fli", 384}, {"hopper.fli", 1}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        const std::string path = samples + "/" + f.file;
        // Skipping leaves the whole test, so one absent file also ends the check of those after
        // it.
        if (!present(path))
            GTEST_SKIP() << "no samples at " << samples;
        const fx::Bytes bytes = fx::readFile(path);
        // The count must be right before the loops use it, because a page beyond the end would
        // quietly deliver the last one.
        ASSERT_EQ(pageCount(bytes), f.pages);
        const std::string name = fx::putMemFile(f.file, bytes);
        std::vector<fx::Picture> pages;
        HostFileContext context{nullptr, nullptr};
        for (int page = 1; page <= f.pages; page++) {
            const fx::LoadedPage got = fx::loadPageOf(name, &context, page);
            ASSERT_EQ(got.result, ResultOk) << "page " << page;
            pages.push_back(got.picture);
        }
        fx::freeContext(&context);
        // Loaded from frame 0 each time, in another order, the pages agree.
        fx::Rng rng(5);
        for (int k = 0; k < 20; k++) {
            const int page = 1 + rng.below(f.pages);
            HostFileContext fresh{nullptr, nullptr};
            const fx::LoadedPage got = fx::loadPageOf(name, &fresh, page);
            ASSERT_EQ(got.result, ResultOk);
            // There is no reference picture for these files: the test shows that every page loads
            // and that replaying in one go gives the same picture as going page by page.
            EXPECT_EQ(got.picture, pages[size_t(page - 1)]) << "page " << page;
            fx::freeContext(&fresh);
        }
        kernTestMemFileRemove(name.c_str());
    }
}

} // namespace
