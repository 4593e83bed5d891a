// Edits learn the pages they need by a replay from the last self-contained
// frame at or before them, and the ring frame written again after an edit of
// page 1 or of the last page leads from the last page the check held. The
// pictures are those of a replay from frame 0, and the frames in front of
// the self-contained one are not read at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_checks.h"
#include "save_host.h"
#include "test_util.h"
#include "write/delete.h"

namespace {

using fx::Bytes;
using fx::Palette;
using fx::Picture;

constexpr int kWidth = 16, kHeight = 8;

fx::ColorPacket somePackets(fx::Rng &rng, uint8_t skip, uint8_t count)
{
    fx::ColorPacket packet{skip, count, {}};
    for (int i = 0; i < 3 * count; i++)
        packet.rgb.push_back(uint8_t(rng.below(256)));
    return packet;
}

// Ten pages: page 6 is the one self-contained frame behind page 1 (a whole
// palette and a BYTE_RUN picture). The others each lack one of the two: a
// whole palette over a delta (pages 4 and 10) or a BYTE_RUN picture under a
// few changed colours (pages 5 and 9), so that a replay that started at one
// of them would show colours or pixels of the frames before it. Page 3 is a
// delta of no colours, which the second test breaks.
fx::Animation tenPages()
{
    fx::Rng rng(41);
    fx::Animation a(0xAF12, kWidth, kHeight);
    Picture picture = fx::randomPicture(rng, kWidth, kHeight);
    Palette whole = fx::randomPalette(rng);
    a.addFrame(picture, fx::Pixels::ByteRun, fx::Colors::Color256, &whole);
    for (int page = 2; page <= 10; page++) {
        picture = fx::mutate(rng, picture);
        whole = fx::randomPalette(rng);
        switch (page) {
        case 3:
        case 8: a.addFrame(picture, fx::Pixels::DeltaFlc); break;
        case 4:
        case 10: a.addFrame(picture, fx::Pixels::DeltaFlc, fx::Colors::Color256, &whole); break;
        case 5:
        case 9: a.addFrame(picture, fx::Pixels::ByteRun, {somePackets(rng, 3, 40)}); break;
        case 6: a.addFrame(picture, fx::Pixels::ByteRun, fx::Colors::Color256, &whole); break;
        default: a.addFrame(picture, fx::Pixels::DeltaFlc, {somePackets(rng, 100, 20)}); break;
        }
    }
    // The ring frame, in page 1's colours as the filter writes one.
    a.chunks.push_back(fx::frame({fx::subChunk(4, fx::color256(a.palettes[0])),
                                  fx::subChunk(7, fx::deltaFlc(a.current, a.pages[0]))}));
    return a;
}

struct Edit {
    const char *name;
    int32_t option; // FLT_SAVE_OPTION_INSERT or _REPLACE, 0 for a delete
    int32_t page;
};

// Page 1 and the last page, and the pages in front of the last whose
// replays (page P - 1, then P + 1) start at page 6.
const Edit kEdits[] = {
    {"insert before page 1", FLT_SAVE_OPTION_INSERT, 1},
    {"replace page 1", FLT_SAVE_OPTION_REPLACE, 1},
    {"delete page 1", 0, 1},
    {"insert before page 10", FLT_SAVE_OPTION_INSERT, 10},
    {"replace page 10", FLT_SAVE_OPTION_REPLACE, 10},
    {"delete page 10", 0, 10},
    {"replace page 9", FLT_SAVE_OPTION_REPLACE, 9},
    {"delete page 9", 0, 9},
};

fx::Page newPage()
{
    fx::Rng rng(77);
    return fx::Page{fx::randomPicture(rng, kWidth, kHeight), fx::randomPalette(rng)};
}

int32_t applyEdit(const std::string &name, const Edit &e)
{
    if (e.option == 0) {
        DeleteRequest request{name.c_str(), e.page};
        return deletePage(&request);
    }
    const fx::Page page = newPage();
    fx::SaveHost host(page.picture, page.palette);
    return host.save(name, 0, e.option, e.page);
}

std::vector<fx::Page> expectedAfter(const fx::Animation &a, const Edit &e)
{
    std::vector<fx::Page> pages;
    for (size_t i = 0; i < a.pages.size(); i++)
        pages.push_back(fx::Page{a.pages[i], a.palettes[i]});
    const auto at = pages.begin() + (e.page - 1);
    if (e.option == FLT_SAVE_OPTION_INSERT)
        pages.insert(at, newPage());
    else if (e.option == FLT_SAVE_OPTION_REPLACE)
        *at = newPage();
    else
        pages.erase(at);
    return pages;
}

// Every page after the edit, loaded as a host loads it (from frame 0), is
// the page the edit meant, and the ring frame leads from the last page back
// to page 1.
TEST(LateReplay, PagesAreThoseOfAReplayFromFrameZero)
{
    const fx::Animation a = tenPages();
    for (const Edit &e : kEdits) {
        SCOPED_TRACE(e.name);
        const std::string name = fx::memFile("late", a.bytes());
        ASSERT_EQ(applyEdit(name, e), ResultOk);
        fx::expectPages(name, expectedAfter(a, e));
    }
}

// Offset of frame index k, stepping over the chunks by their sizes.
size_t frameAt(const Bytes &file, int k)
{
    size_t at = 128;
    for (int i = 0; i < k; i++)
        at += fx::u32(file, at);
    return at;
}

// Page 3's delta chunk given a type no decoder knows: a replay from frame 0
// fails there. The edits replay from page 6 and never read it, so each one
// succeeds and writes exactly what it writes in the unbroken file, but for
// those two bytes (the ring frame written again after an edit of page 1 or
// of the last page included: a check that replayed from frame 0 would have
// kept the old one).
TEST(LateReplay, FramesInFrontOfTheSelfContainedOneAreNotRead)
{
    const fx::Animation a = tenPages();
    const Bytes good = a.bytes();
    Bytes broken = good;
    const size_t type = frameAt(good, 2) + 16 + 4;
    ASSERT_EQ(fx::u16(good, type), 7);
    broken[type] = 0x63;
    for (const Edit &e : kEdits) {
        SCOPED_TRACE(e.name);
        const std::string goodName = fx::memFile("late-good", good);
        const std::string brokenName = fx::memFile("late-broken", broken);
        ASSERT_EQ(applyEdit(goodName, e), ResultOk);
        ASSERT_EQ(applyEdit(brokenName, e), ResultOk);
        const Bytes expected = fx::memFileBytes(goodName);
        Bytes now = fx::memFileBytes(brokenName);
        // Old page 3 is one place further on behind an inserted page 1, one
        // place nearer behind a deleted one.
        const int index = e.page == 1 && e.option == FLT_SAVE_OPTION_INSERT ? 3
                          : e.page == 1 && e.option == 0                    ? 1
                                                                            : 2;
        ASSERT_EQ(now.size(), expected.size());
        const size_t moved = frameAt(now, index) + 16 + 4;
        EXPECT_EQ(now[moved], 0x63);
        now[moved] = 7;
        EXPECT_TRUE(now == expected);
    }
}

} // namespace
