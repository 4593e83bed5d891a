// Kernel answers through the exports: a bitmap operation that fails comes
// back from fltGetStamp, fltDeletePage and fltSave as the kernel gave it
// (the seam's failing answer is 0), not turned into a code of the filter's
// own, and everything the call obtained is released.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "boundary/host.h"
#include "format/frames.h"
#include "save_host.h"
#include "test_util.h"

namespace {

using fx::Bytes;
using fx::Picture;

// A PSTAMP sub-chunk of a w x h stamp in the given form.
Bytes stampChunk(uint16_t w, uint16_t h, uint16_t type, const Bytes &data)
{
    Bytes p;
    // Height goes in before width, the reverse of the parameter order, so a 5 x 4 stamp stores 4
    // first.
    fx::put16(p, h);
    fx::put16(p, w);
    fx::put16(p, 1);
    // The length counts its own four bytes and the two of the type along with the data: 256 bytes
    // of data give 262.
    fx::put32(p, uint32_t(6 + data.size()));
    fx::put16(p, type);
    fx::append(p, data);
    return fx::subChunk(PSTAMP, p);
}

// Three pages of 8 x 6; the first frame carries the stamp given (if any).
Bytes threePages(const Bytes &stamp)
{
    fx::Rng rng(5);
    fx::HeaderFields f;
    f.width = 8;
    f.height = 6;
    f.frames = 3;
    std::vector<Bytes> first;
    first.push_back(fx::subChunk(COLOR_256, fx::color256(fx::randomPalette(rng))));
    // Empty bytes mean no stamp chunk at all, which is how the plain file is built.
    if (!stamp.empty())
        first.push_back(stamp);
    first.push_back(fx::subChunk(BYTE_RUN, fx::byteRun(fx::randomPicture(rng, 8, 6))));
    std::vector<Bytes> frames = {fx::frame(first)};
    // Two full-picture frames join the first to make the three pages the header announces;
    // f.frames has to change with this loop.
    for (int k = 0; k < 2; k++)
        frames.push_back(fx::frame({fx::subChunk(FLI_COPY, fx::copy(fx::randomPicture(rng, 8, 6)))}));
    return fx::file(f, frames);
}

// Frees the bitmap only when the call succeeds. After a failure nothing is cleaned up here, so
// whatever the filter left behind shows in the caller's live counts.
int32_t stampOf(const std::string &name)
{
    BitmapHandle destination;
    std::memset(&destination, 0, sizeof destination);
    // Set after the memset, which would otherwise wipe it back to zero.
    destination.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{name.c_str(), &destination};
    const int32_t result = fltGetStamp(&request);
    if (result == ResultOk)
        kernBitmapFree(&destination);
    return result;
}

int32_t deleteOf(const std::string &name, int32_t page)
{
    DeleteRequest request{name.c_str(), page};
    return fltDeletePage(&request);
}

int32_t replaceOf(const std::string &name, int32_t page)
{
    // The picture has the 8 x 6 size of the file's pages, and the named host outlives the call
    // that uses its request.
    fx::SaveHost host(Picture(8, 6, 3), fx::Palette{});
    return fltSave(&host.request(name, 0, FLT_SAVE_OPTION_REPLACE, page));
}

TEST(KernelDoor, FailedBitmapOperationsComeBackAsTheKernelAnswered)
{
    fx::Rng rng(9);
    const Picture stamp = fx::randomPicture(rng, 5, 4, 216);
    const Bytes runLength = threePages(stampChunk(5, 4, FPS_BRUN, fx::byteRun(stamp)));
    // The data is 256 bytes whatever the stamp's size; the 4 x 3 stamp has only 12 pixels.
    const Bytes translated = threePages(stampChunk(4, 3, FPS_XLAT256, Bytes(256, 7)));
    const Bytes plain = threePages({});
    const struct Case {
        const char *name;
        // A reference to one of the three files above, which outlive the table.
        const Bytes &file;
        std::function<int32_t(const std::string &)> call;
        KernOp op;
    } cases[] = {
        {"stamp record", runLength, stampOf, KernOpBitmapInit},
        {"stamp storage", runLength, stampOf, KernOpBitmapAllocate},
        {"stamp adjust", runLength, stampOf, KernOpBitmapAdjust},
        {"stamp colours", runLength, stampOf, KernOpBitmapSetColors},
        {"translated stamp's resize", translated, stampOf, KernOpBitmapResize},
        {"delete's picture record", plain, [](const std::string &n) { return deleteOf(n, 2); },
         KernOpBitmapInit},
        {"delete's picture storage", plain, [](const std::string &n) { return deleteOf(n, 2); },
         KernOpBitmapAllocate},
        {"replaced page's bitmap", plain, [](const std::string &n) { return replaceOf(n, 2); },
         KernOpBitmapCreate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("kernel-door", c.file);
        // Counted once the input file exists, so that only what the call itself leaves behind can
        // make a difference.
        const KernLiveCounts before = fx::liveNow();
        kernTestReset();
        kernTestFailCall(1, c.op);
        const int32_t result = c.call(name);
        // Shows that the call really reached the operation; without this, a 0 from some other
        // cause would pass as the kernel's answer.
        EXPECT_TRUE(kernTestFaultFired());
        kernTestReset();
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        // Reached even when a check above fails, since those are EXPECTs, so no case leaves its
        // file to the next.
        kernTestMemFileRemove(name.c_str());
    }
}

} // namespace
