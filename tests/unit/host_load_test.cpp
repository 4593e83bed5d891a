// The host's page load: a page record reused from load to load holds only
// what the last load delivered, whatever the rows' order and however the
// load ended. Seen through a stand-in filter that delivers the rows asked.
#include <gtest/gtest.h>

#include <vector>

#include "host/flic_host.h"

namespace {

// What the stand-in delivers: the rows in this order, each filled with
// value, then this result.
std::vector<int32_t> gRows;
uint8_t gValue = 0;
int32_t gResult = ResultOk;

int32_t FLT_CALL standInLoad(LoadRequest *request)
{
    std::vector<unsigned char> row(4, gValue);
    for (int32_t i : gRows) {
        const int32_t answer = request->rowCallback(request->userData, request->bitmap, row.data(),
                                                    0x23, i, 1, request->flags);
        if (answer != 1)
            return answer;
    }
    return gResult;
}

TEST(HostLoad, ReusedPageHoldsOnlyTheRowsOfTheLastLoad)
{
    FilterLibrary library;
    library.load = standInLoad;
    HostDocument doc;
    doc.library = &library;
    doc.path = "stand-in";
    doc.info.width = 4;
    doc.info.height = 4;

    struct Case {
        const char *name;
        std::vector<int32_t> rows;
        int32_t result;
        std::vector<uint8_t> rowValues; // per row: 0 or the value delivered
    };
    const Case cases[] = {
        {"all rows", {0, 1, 2, 3}, ResultOk, {1, 1, 1, 1}},
        {"a load that stops after two rows", {0, 1}, ResultReadFailed, {2, 2, 0, 0}},
        {"all rows again", {0, 1, 2, 3}, ResultOk, {3, 3, 3, 3}},
        {"rows out of order", {2, 0}, ResultOk, {4, 0, 4, 0}},
        {"in order, then a jump back", {0, 1, 3, 0}, ResultOk, {5, 5, 0, 5}},
        {"no rows", {}, ResultBadFormat, {0, 0, 0, 0}},
    };
    HostPage page;
    uint8_t value = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gRows = c.rows;
        gValue = ++value;
        gResult = c.result;
        ASSERT_EQ(hostLoadPage(&doc, 1, &page), c.result);
        ASSERT_EQ(page.pixels.size(), 16u);
        for (int32_t y = 0; y < 4; y++)
            for (int32_t x = 0; x < 4; x++)
                EXPECT_EQ(page.pixels[size_t(y) * 4 + x], c.rowValues[size_t(y)] ? value : 0)
                    << "row " << y;
        EXPECT_EQ(page.rowFlags.size(), c.rows.size());
    }
}

} // namespace
