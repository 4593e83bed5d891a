// Inputs the fuzz targets (fuzz/) found faults with, kept with the result
// each must give now. The byte strings are the files as the targets saw
// them (the control byte that ends a fuzz input left off).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/frames.h"
#include "format/header.h"
#include "decode_fixture.h"
#include "test_util.h"

namespace {

using fx::Bytes;


// A translated stamp of 15104 x 37929 in an 8 x 8 animation: its bitmap
// took 573 MB and the scaling of the picture to it more than a second.
const char kStampUpscaleHex[] =
    "3f050d0000000000000008000800030005000056a43fc6fe7f0000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000feffff7f000000000000000b0500000000000000000000"
    "00000000000000000000000003000000000000000000000000000000000000008b040000faf103000000000000000000"
    "1201000012002994003b0100060100001200000102020f01000401008c584180f8000201000401010000000000010502"
    "000d0500ff01000801020f01000202000d0500ff00ffff01000801020f0102000d05004666618b6e3941bb8c58fec004"
    "344180f8000201000401010000000000019c0f01000d05004666618b6e3941bb8c58fec004344180f800020100040101"
    "000000019c02000d0500ffff01000801020f0102000d05004666618b6e3941bb8c58fec004344180f800020100040101"
    "0000000000010502000d0500ffff01000801020f010d0500ffff01000801020f0102000d05004666618b6e3941bb8c58"
    "fec004344180f8000201000000000000000000010502000d0500ffff01000801020f";

// A file of three 320 x 198 FLI frames cut short in the second: the failed
// replay of page 2 left the state counting the frame before it.
const char kLoadCountHex[] =
    "248f010011af80014001c600c80008000000050000000000000300000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000ac170000faf10200000000000000"
    "00000a0300000b00010000000000000202020404040606060808080a0a0a0c0c0c0e0e0e10101012121214141416003d"
    "110a090800f87d7d007d0011110003a60ac0ff007f0924090d2b090c11ff003e110709fe000006f7f6007d7d007d0000"
    "1111080a0a0a0c0c0c0e0e0e1010101212121414141616161818181a1a1a1c1c1c1e1e1e212121232323252525272706"
    "00fec0007f0925090f2b090d11ff003f110309ff0007f7fc00007d7d04000411fd0000a603c0f90000c0c000c0007f09"
    "25090e2b090d11ff003f110309ff0003f7085c83c35d88c75a92d364008a";

// One page of 128 x 128 whose first-frame offset, 118, lies inside the
// header: the delete cut the file there and then failed on the header.
const char kDeleteCutHex[] =
    "0e42000012af010080008000080003002800000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000003a4b742f4b3549703b4150534a516f534f76000000000000000000000000000000"
    "000000f7ff000003195608115700000018000000000000f7ff00000319560811";

// Three 5 x 3 pages (the first a prefix chunk) and a ring frame that claims
// 2 GB; page 3's COLOR_256 sub-chunk claims 6 bytes, and its colours run
// past the end of the file.
const char kDeleteRingHex[] =
    "3904000012af030005000300080003000500000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000800000009a0000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000001a00000000f100000000000000000000"
    "000000000000000000002f030000faf1020000000000000000000a0300000400010000002909ec355ddce665d7916bb8"
    "4efc300efc2d98d2a4ba766cd43c4bc9268b7cf119d7848fc89bbee5c3ec447f2670619ab404cc50807803e9a5632067"
    "3964b114d03fca3a345992e2355df990fbfd5eb9d306c6d77541a06c695bd3fa0c531c6adbcb95cd9e18933a8c4d1c99"
    "608f3a084b45a77ddd803e4b30424068b76f8b42f517db1a505cb7ad34e221e72be3152f24831166a3c47a015a596c3a"
    "888241af09fad507597f8009dc9abe1f3785330ae73c2aeb2f9095a5e1d6b0d1e4e5b38f684ba9d23420f1dc552d693f"
    "16786f41bc50d257742818c1212e0d1681ff1df013c2fdcf5e882fbdf82608b83461b71741b4bf7b70f66cd0af344210"
    "70798d174c0f094322e993be28272ad58fc600910d6fe6f7ca028ee0910a4fe55ae6baa9df50c75528bb9492358d0145"
    "bb5b226bcb23dd90f49f80b15445917398a52e0f8ac5959380096d769f2f24d0d05b1ce26564b410645eac6ef4559d2d"
    "5410141fcc2233b0664f1aff8403929b7f4820471ff4ff484741bf161a1cadb7e52da1a7f7192072e5f92eaf37c4baa0"
    "1e25a2c9ed7f53221e08a7ecc6802b88fa65fa136ee85a1f0ee1e6d71db2cd72ece71f5561895a296a38661ce3a8c631"
    "bbfae6e6d881dc595e38ad08ef12be66daa71210cd234b4bb30e705496c2a3f0cc1533d9fb2769f6396789d7b232af5f"
    "efffb6d473be07b923739ccb0e41037262726a15728af79bbc0f17e8cd2f379d1fbacf9984d954662c66f8843146662b"
    "81236de1bdc8aa216e7a65f30ed5a7dbbaddda10e19d984fd585d818cc3157b346282cecdd32dc177b8b9ecd322fe986"
    "444cb102c146bc47a4d13dcec928bd4606ebec7017662ec9e6f079b0086cb997d4b5d06ddfda54f64840a725a9514c10"
    "fbf41102cfd0c8dc723f4962829b64cb64cbbb18b36e48a0e9b9c7bad8c081f216f883136802d1f0e9e2b41977b7e31b"
    "e4635ea00cb05e743e5fe8a03c4dbb38fc5fc2136ef75c58256fc3cfbc37a07f712fede6c15bdd9436ffd618b31d2ce9"
    "ae8643e74ae9962c7c13eecd34093ee517bb150a92f944202b25dbd844f7216a3f865b4a150000000f00020400ff0901"
    "050001fb08000b000f1e000000faf1010000000000000000000600000004000e00000007000100ffff04800000280000"
    "00faf10100000000000000000018000000070002000680010000020006060001000201000b9e9e9e9e9e9e9e9e9e9e9e"
    "9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e2a000000faf1010000000000000000001a0000000700"
    "020009800100000200000000008001000201000001";

struct StampResult {
    int32_t result = 0;
    bool allocated = false; // the stamp bitmap got pixel storage
};

StampResult stampOf(const Bytes &file)
{
    const std::string name = fx::memFile("fuzz-finding-stamp", file);
    BitmapHandle bitmap{};
    kernBitmapInit(&bitmap, KERN_BITMAP_RECORD_SIZE, 1, 1, 8);
    StampRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    StampResult out;
    // A fault planned at the first allocation tells whether one was tried.
    kernTestReset();
    kernTestFailCall(1, KernOpBitmapAllocate);
    const int32_t probe = fltGetStamp(&request);
    out.allocated = kernTestFaultFired() != 0;
    kernTestReset();
    (void)probe;
    out.result = fltGetStamp(&request);
    kernBitmapFree(&bitmap);
    return out;
}

Bytes stampFile(uint16_t stampWidth, uint16_t stampHeight, uint16_t type, const Bytes &data,
                int width = 8, int height = 8)
{
    Bytes p;
    fx::put16(p, stampHeight);
    fx::put16(p, stampWidth);
    fx::put16(p, 1);
    fx::put32(p, uint32_t(6 + data.size()));
    fx::put16(p, type);
    fx::append(p, data);
    fx::Rng rng(3);
    const fx::Picture picture = fx::randomPicture(rng, width, height, 16);
    fx::HeaderFields f;
    f.width = uint16_t(width);
    f.height = uint16_t(height);
    f.frames = 1;
    return fx::file(f, {fx::frame({fx::subChunk(PSTAMP, p), fx::subChunk(BYTE_RUN, fx::byteRun(picture))})});
}

TEST(FuzzFindings, StampsTheFileCannotFillAreRefusedBeforeAllocating)
{
    const KernLiveCounts before = fx::liveNow();
    struct Case {
        const char *what;
        Bytes file;
        int32_t result;
        bool allocated;
    } cases[] = {
        {"the fuzzer's translated stamp", fx::hex(kStampUpscaleHex), ResultBadFormat, false},
        {"raw, 65535 x 65535 from 10 bytes", stampFile(65535, 65535, FPS_COPY, Bytes(10, 1)),
         ResultReadFailed, false},
        {"run-length, 1000 x 1000 from 20 bytes", stampFile(1000, 1000, FPS_BRUN, Bytes(20, 1)),
         ResultReadFailed, false},
        {"run-length, more lines than bytes", stampFile(1, 4000, FPS_BRUN, Bytes(20, 1)),
         ResultReadFailed, false},
        {"raw, 4 x 4 with its 16 bytes", stampFile(4, 4, FPS_COPY, Bytes(16, 5)), ResultOk, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const StampResult got = stampOf(c.file);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.allocated, c.allocated);
        EXPECT_TRUE(fx::sameLive(fx::liveNow(), before));
    }
}

TEST(FuzzFindings, AFailedReplayLeavesAStateThatCountsNothing)
{
    const std::string name = fx::memFile("fuzz-finding-load", fx::hex(kLoadCountHex));
    std::vector<fx::HostPage> pages;
    EXPECT_EQ(fx::hostLoadAll(name, &pages), ResultReadFailed);
    ASSERT_EQ(pages.size(), 2u); // page 1 loads, page 2 fails

    HostFileContext context{};
    EXPECT_EQ(fx::loadPageOf(name, &context, 1).result, ResultOk);
    EXPECT_NE(fx::loadPageOf(name, &context, 2).result, ResultOk);
    ASSERT_NE(context.filterData, nullptr);
    EXPECT_EQ(context.filterData->framesDecoded, 0);
    // And the next load starts again from frame 0, as a fresh state does.
    const fx::LoadedPage again = fx::loadPageOf(name, &context, 1);
    EXPECT_EQ(again.result, ResultOk);
    EXPECT_EQ(again.picture, pages[0].picture);
    fx::freeContext(&context);
}

TEST(FuzzFindings, ADeleteThatWouldCutIntoTheHeaderLeavesTheFile)
{
    const Bytes file = fx::hex(kDeleteCutHex);
    ASSERT_EQ(file.size(), 128u);
    const std::string name = fx::memFile("fuzz-finding-delete", file);
    DeleteRequest request{};
    request.fileName = name.c_str();
    request.pageNumber = 1;
    EXPECT_EQ(fltDeletePage(&request), ResultBadFormat);
    EXPECT_EQ(fx::memFileBytes(name), file);
}

TEST(FuzzFindings, ADeleteWhosePagesCannotBeReadLeavesTheFile)
{
    // Page 3 reads past the end of the file, and the size field ends
    // behind the pages where a chunk runs past the end of the file.
    // Deleting page 1 wrote the page behind it as a key frame, then failed
    // to replay the pages for the ring frame taken from the size. That tail
    // is what an append killed while writing its page leaves: no ring
    // frame, which the delete drops; it re-keys page 2 and replays nothing
    // behind it.
    const Bytes file = fx::hex(kDeleteRingHex);
    const std::string name = fx::memFile("fuzz-finding-delete-ring", file);
    EXPECT_EQ(fx::hostLoadAll(name), ResultReadFailed);
    DeleteRequest request{};
    request.fileName = name.c_str();
    request.pageNumber = 1;
    EXPECT_EQ(fltDeletePage(&request), ResultOk);
    const Bytes left = fx::memFileBytes(name);
    EXPECT_EQ(fx::u16(left, 6), 2u);
    EXPECT_EQ(fx::u32(left, 0), left.size()) << "the tail went with the delete";
    // The last page, broken as it is, still goes.
    request.pageNumber = 2;
    EXPECT_EQ(fltDeletePage(&request), ResultOk);
    std::vector<fx::HostPage> pages;
    EXPECT_EQ(fx::hostLoadAll(name, &pages), ResultOk);
    EXPECT_EQ(pages.size(), 1u);
}

} // namespace
