// What a saved or edited animation must show, checked through the exports
// as a host reads it. Header-only, since it reports through GoogleTest,
// which the fixture library does not link.
#ifndef TESTS_PAGE_CHECKS_H
#define TESTS_PAGE_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/host.h"
#include "flic_builder.h"
#include "page_decode.h"
#include "test_util.h"

namespace fx {

// One page as a host sees it: the picture and its palette.
struct Page {
    Picture picture;
    Palette palette{};
};

// Every page through the exports, and the ring frame: replayed after the
// last page it gives page 1's picture and palette.
inline void expectPages(const std::string &name, const std::vector<Page> &pages)
{
    std::vector<HostPage> loaded;
    ASSERT_EQ(hostLoadAll(name, &loaded), ResultOk);
    ASSERT_EQ(loaded.size(), pages.size());
    for (size_t n = 0; n < pages.size(); n++) {
        SCOPED_TRACE(testing::Message() << "page " << n + 1);
        EXPECT_EQ(loaded[n].picture, pages[n].picture);
        EXPECT_EQ(loaded[n].palette, pages[n].palette);
    }
    if (pages.empty())
        return;
    Picture ring;
    Palette ringPalette{};
    ASSERT_EQ(replayFrames(name, int(pages.size()) + 1, &ring, &ringPalette), ResultOk);
    EXPECT_EQ(ring, pages[0].picture) << "the ring frame leads back to page 1";
    EXPECT_EQ(ringPalette, pages[0].palette) << "in page 1's colours";
}

} // namespace fx

#endif
