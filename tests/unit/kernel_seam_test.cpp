// The kernel's test seam: the fault plan, call counters and live counters.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/ombrel_test.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kFile[] = "mem:kernel-seam-test";

KernLiveCounts live()
{
    KernLiveCounts counts;
    kernTestLiveCounts(&counts);
    return counts;
}

// Each test gets a fresh 64-byte memory file and must give back whatever it takes: TearDown
// compares the four live counters with those read in SetUp. The comparison is with that baseline
// and not with zero, so resources held before the test do not fail it.
class KernelSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernTestMemFilesEnable(1);
        const Bytes bytes(64, 0x11);
        kernTestMemFilePut(kFile, bytes.data(), static_cast<int32_t>(bytes.size()));
        // Clears a plan and counts left from earlier, so the test body starts with no fault
        // pending.
        kernTestReset();
        before_ = live();
    }
    void TearDown() override
    {
        kernTestReset();
        kernTestMemFileRemove(kFile);
        const KernLiveCounts after = live();
        EXPECT_EQ(after.openFiles, before_.openFiles);
        EXPECT_EQ(after.memBlocks, before_.memBlocks);
        EXPECT_EQ(after.states, before_.states);
        EXPECT_EQ(after.bitmapStorage, before_.bitmapStorage);
    }
    KernLiveCounts before_;
};

// One fallible call of one operation: its result when it works and when
// the plan fails it.
struct FallibleCase {
    const char *name;
    KernOp op;
    // A failed transfer still moves half, rounded down, so reading 7 bytes gives 3 and writing 9
    // gives 4; the other failures give 0 or -1.
    int32_t works, fails;
    // Runs 12 times per case (three plans of four calls), so it must give the same result however
    // often it is repeated.
    std::function<int32_t()> call;
};

// The nth call of an operation fails as that operation fails, once; calls
// of other operations in between do not count.
TEST_F(KernelSeam, PlanFailsTheNthCallOfAnOperationOnce)
{
    int32_t file = kernFileOpen(kFile, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(file, 0);
    BitmapHandle bitmap, other;
    ASSERT_EQ(kernBitmapInit(&bitmap, KERN_BITMAP_RECORD_SIZE, 4, 4, 8), 1);
    ASSERT_EQ(kernBitmapAllocate(&bitmap, 1), 1);
    ASSERT_EQ(kernBitmapInit(&other, KERN_BITMAP_RECORD_SIZE, 4, 4, 8), 1);
    unsigned char buffer[16] = {};
    Bytes colors(256 * 4, 3);

    // The cases share file, bitmap and other, so each has to leave them usable for the next. The
    // last round of a case plans call 3 and makes 4, which means it ends with a call that works.
    const FallibleCase cases[] = {
        {"open", KernOpFileOpen, 1, 0,
         [] {
             int32_t h = kernFileOpen(kFile, KERN_OPEN_READ, KERN_PERM_READ);
             kernFileClose(h);
             return int32_t(h >= 0);
         }},
        {"seek", KernOpFileSeek, 5, -1, [&] { return kernFileSeek(file, 5, KERN_SEEK_SET); }},
        {"read", KernOpFileRead, 7, 3, [&] {
             (void)kernFileSeek(file, 0, KERN_SEEK_SET);
             // Without the seek the 12 calls would move 72 bytes through a 64-byte file, and the
             // later ones would come back short. The seek is another operation, so a plan for
             // reads does not count it.
             return kernFileRead(file, buffer, 7);
         }},
        {"write", KernOpFileWrite, 9, 4, [&] {
             (void)kernFileSeek(file, 0, KERN_SEEK_SET);
             return kernFileWrite(file, buffer, 9);
         }},
        {"truncate", KernOpFileWrite, 0, -1, [&] {
             (void)kernFileSeek(file, 30, KERN_SEEK_SET);
             // Writing 0 bytes cuts the file at the current position, here to 30 bytes. It counts
             // as a write, but since its success is already 0 its failure has to be -1.
             return kernFileWrite(file, buffer, 0);
         }},
        {"memory", KernOpMemAlloc, 1, 0,
         [] {
             void *p = kernMemAlloc(10);
             kernMemFree(p);
             return int32_t(p != nullptr);
         }},
        {"state", KernOpStateAlloc, 1, 0,
         [] {
             void *p = kernStateAlloc(774);
             kernStateFree(p);
             return int32_t(p != nullptr);
         }},
        {"init", KernOpBitmapInit, 1, 0,
         [&] { return kernBitmapInit(&other, KERN_BITMAP_RECORD_SIZE, 4, 4, 8); }},
        {"allocate", KernOpBitmapAllocate, 1, 0, [&] { return kernBitmapAllocate(&other, 1); }},
        {"get row", KernOpBitmapGetRow, 4, 0, [&] { return kernBitmapGetRow(&bitmap, buffer, 1, 4); }},
        {"put row", KernOpBitmapPutRow, 3, 0, [&] { return kernBitmapPutRow(&bitmap, buffer, 2, 3); }},
        {"colours", KernOpBitmapSetColors, 1, 0,
         [&] { return kernBitmapSetColors(&bitmap, colors.data(), 16); }},
        {"create", KernOpBitmapCreate, 1, 0,
         [&] {
             // Gives up what the previous round created before the handle is filled again. The
             // free is not a counted call, so it does not shift the plan.
             kernBitmapFree(&other);
             return kernBitmapCreate(&other, KERN_BITMAP_RECORD_SIZE, 1, 3, 3, 8, 0, colors.data(), 1,
                                     0, 0);
         }},
        {"resize", KernOpBitmapResize, 1, 0, [&] { return kernBitmapResize(&bitmap, 4, 4, 2); }},
        {"resolve", KernOpBitmapColorResolve, 1, 0,
         [&] {
             return kernBitmapColorResolve(&other, &bitmap, KERN_BITMAP_RECORD_SIZE, 8, 0x10010,
                                           colors.data(), 0, 216, 0, 0);
         }},
        {"adjust", KernOpBitmapAdjust, 1, 0, [&] { return kernBitmapAdjust(&bitmap); }},
    };
    for (const FallibleCase &c : cases) {
        for (int64_t n = 1; n <= 3; n++) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
            // The reset has to come before the plan, because it would clear it. It also puts the
            // fired flag back to 0, which the checks at k < n rely on.
            kernTestReset();
            kernTestFailCall(n, c.op);
            // Four calls are one more than the largest n, so a working call follows the fault in
            // each round. With n = 2 the results run works, fails, works, works, and the fired
            // flag 0, 1, 1, 1.
            for (int64_t k = 1; k <= 4; k++) {
                // Calls of another operation between: the plan ignores them.
                if (c.op != KernOpMemAlloc) {
                    // The memory case skips this, since there the extra allocation would count
                    // towards the plan and take the fault itself: with n = 1 this pointer would be
                    // null.
                    void *p = kernMemAlloc(1);
                    ASSERT_NE(p, nullptr);
                    kernMemFree(p);
                }
                EXPECT_EQ(c.call(), k == n ? c.fails : c.works) << "call " << k;
                EXPECT_EQ(kernTestFaultFired(), k >= n ? 1 : 0);
            }
        }
    }
    kernBitmapFree(&bitmap);
    kernBitmapFree(&other);
    kernFileClose(file);
}

// With KernOpAny the nth fallible call of any operation fails; calls whose
// results nobody reads are not counted.
TEST_F(KernelSeam, PlanOverAnyOperationCountsFallibleCallsOnly)
{
    BitmapHandle bitmap, copy;
    ASSERT_EQ(kernBitmapInit(&bitmap, KERN_BITMAP_RECORD_SIZE, 2, 2, 8), 1);
    ASSERT_EQ(kernBitmapInit(&copy, KERN_BITMAP_RECORD_SIZE, 2, 2, 8), 1);
    // The two inits above are fallible calls themselves, so the count has to start again here for
    // the 0 expected below.
    kernTestReset();
    kernMemFree(nullptr);
    kernStateFree(nullptr);
    kernFileClose(-1);
    kernBitmapAccess(&bitmap);
    kernBitmapRelease(&bitmap);
    kernBitmapCopyColors(&copy, &bitmap);
    kernBitmapCopy(&copy, &bitmap, KERN_BITMAP_RECORD_SIZE);
    kernBitmapFree(&copy);
    kernBitmapFree(&bitmap);
    EXPECT_EQ(kernTestCallCount(), 0);

    // The allocation is call 1, the bitmap storage call 2 and the open call 3, which fails. The
    // second open is call 4, so the failed call is part of the count.
    kernTestFailCall(3, KernOpAny);
    void *block = kernMemAlloc(8);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(kernBitmapAllocate(&bitmap, 1), 1);
    EXPECT_EQ(kernTestFaultFired(), 0);
    EXPECT_EQ(kernFileOpen(kFile, KERN_OPEN_READ, KERN_PERM_READ), -1) << "third call";
    EXPECT_EQ(kernTestFaultFired(), 1);
    int32_t file = kernFileOpen(kFile, KERN_OPEN_READ, KERN_PERM_READ);
    EXPECT_GE(file, 0) << "the plan fires once";
    EXPECT_EQ(kernTestCallCount(), 4);
    kernFileClose(file);
    kernMemFree(block);
    kernBitmapFree(&bitmap);

    // A plan of 0 and a reset both clear a pending fault.
    kernTestFailCall(1, KernOpAny);
    kernTestFailCall(0, KernOpAny);
    // This is the next fallible call, so it would return 0 if the plan were still pending.
    EXPECT_EQ(kernBitmapAdjust(&bitmap), 1);
    kernTestFailCall(1, KernOpBitmapAdjust);
    kernTestReset();
    EXPECT_EQ(kernBitmapAdjust(&bitmap), 1);
    // The reset also zeroed the count, so the adjust before it is not included.
    EXPECT_EQ(kernTestCallCount(), 1);
    EXPECT_EQ(kernTestFaultFired(), 0);
}

// A failed transfer moves what it reports and no more: half a read, half
// a write, no truncation, no seek.
TEST_F(KernelSeam, FailedTransfersMoveWhatTheyReport)
{
    // Each byte holds its own offset, so a value read back tells where the file position was.
    Bytes bytes(32);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i);
    kernTestMemFilePut(kFile, bytes.data(), 32);
    int32_t f = kernFileOpen(kFile, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);

    unsigned char got[8] = {};
    kernTestFailCall(1, KernOpFileRead);
    // Half of 5, rounded down, is 2, and the position moves by the same 2 bytes.
    ASSERT_EQ(kernFileRead(f, got, 5), 2);
    ASSERT_EQ(kernFileRead(f, got, 1), 1);
    EXPECT_EQ(got[0], 2) << "the short read moved two bytes on";

    kernTestFailCall(1, KernOpFileSeek);
    EXPECT_EQ(kernFileSeek(f, 20, KERN_SEEK_SET), -1);
    ASSERT_EQ(kernFileRead(f, got, 1), 1);
    EXPECT_EQ(got[0], 3) << "the failed seek moved";

    kernTestFailCall(1, KernOpFileWrite);
    // The position is 4 after the reads, so A and B land at offsets 4 and 5 and the rest is not
    // written.
    EXPECT_EQ(kernFileWrite(f, "ABCDE", 5), 2);
    kernTestFailCall(1, KernOpFileWrite);
    EXPECT_EQ(kernFileWrite(f, "Z", 1), 0);
    kernTestFailCall(1, KernOpFileWrite);
    // The position is 6 here; had the cut gone through, the file would be 6 bytes long.
    EXPECT_EQ(kernFileWrite(f, nullptr, 0), -1);
    EXPECT_EQ(kernFileSeek(f, 0, KERN_SEEK_END), 32) << "the failed truncation cut the file";
    kernFileClose(f);

    bytes[4] = 'A';
    bytes[5] = 'B';
    Bytes stored(32);
    EXPECT_EQ(kernTestMemFileGet(kFile, stored.data(), 32), 32);
    EXPECT_EQ(stored, bytes);
}

// Each kind of resource shows in its live counter while held.
TEST_F(KernelSeam, LiveCountersFollowResources)
{
    int32_t f = kernFileOpen(kFile, KERN_OPEN_READ, KERN_PERM_READ);
    void *block = kernMemAlloc(16);
    void *state = kernStateAlloc(774);
    BitmapHandle pixels, colors;
    ASSERT_EQ(kernBitmapInit(&pixels, KERN_BITMAP_RECORD_SIZE, 8, 8, 8), 1);
    ASSERT_EQ(kernBitmapAllocate(&pixels, 1), 1);
    // Allocating again for the same bitmap must not count twice: pixels adds one to bitmapStorage,
    // and colors, which has a colour table but no pixels of its own, adds the other.
    ASSERT_EQ(kernBitmapAllocate(&pixels, 1), 1);
    ASSERT_EQ(kernBitmapInit(&colors, KERN_BITMAP_RECORD_SIZE, 8, 8, 8), 1);
    const Bytes table(16, 1);
    ASSERT_EQ(kernBitmapSetColors(&colors, table.data(), 4), 1);

    KernLiveCounts held = live();
    EXPECT_EQ(held.openFiles, before_.openFiles + 1);
    EXPECT_EQ(held.memBlocks, before_.memBlocks + 1);
    EXPECT_EQ(held.states, before_.states + 1);
    EXPECT_EQ(held.bitmapStorage, before_.bitmapStorage + 2);

    kernBitmapFree(&pixels);
    EXPECT_EQ(live().bitmapStorage, before_.bitmapStorage + 1);
    // A request for zero or negative size gives null and must leave the live counters alone, which
    // TearDown confirms.
    EXPECT_EQ(kernMemAlloc(0), nullptr);
    EXPECT_EQ(kernStateAlloc(-1), nullptr);

    kernFileClose(f);
    kernMemFree(block);
    kernStateFree(state);
    kernBitmapFree(&colors);
    // Pixels was freed above already. A second free must not lower the counter again, or the exact
    // comparison in TearDown fails.
    kernBitmapFree(&pixels);
}

} // namespace
