// The header rewrite and the tail moves of in-place editing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "format/edit.h"
#include "test_util.h"

namespace {

using fx::u16;

using fx::Bytes;

// A header of size 10000 and 3 frames whose other bytes all hold a pattern,
// so that a rewrite that touches more than it should shows.
Bytes patternHeader()
{
    // 128 is the whole header: the tests append other bytes behind it. The step of 7 is odd, so no
    // two bytes of the pattern are equal within these 128, and a field copied to the wrong offset
    // shows up as a difference. The size and the frame count are then written over the pattern.
    Bytes b(128);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(0x31 + i * 7);
    // The size goes in low byte first: 10000 is 0x2710, so bytes 0 to 3 become 10 27 00 00. The
    // frame count 3 follows as a 16-bit value at offset 6.
    const uint32_t size = 10000;
    for (int i = 0; i < 4; i++)
        b[size_t(i)] = uint8_t(size >> (8 * i));
    b[6] = 3;
    b[7] = 0;
    return b;
}

// Writes v low byte first over four existing bytes. It never grows the buffer, so at + 4 must not
// exceed b.size().
void set32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void set16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// Returns the kernel's handle, which the caller has to close. A negative value means the open
// failed, which is why some callers assert on it before going on.
int32_t openRW(const std::string &name)
{
    return kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
}

TEST(RewriteHeader, ModesAndUpdates)
{
    // The frame count of 3 is chosen to tell the two sources apart: mode 4 alone would raise the
    // header's 3 to 4, so a 3 in the result can only come from the update.
    const HeaderUpdate update = {3, 640, 480, 70, 128, 4242};
    // The size and frames columns are worked out from 10000 and 3. Mode 6 with 4000 gives 10000 -
    // 4000 = 6000 and 2 frames. Mode 4 with -500 gives 9500 but still counts up to 4, so the frame
    // step follows the mode and not the sign of delta.
    struct Case {
        const char *name;
        int32_t mode;
        int32_t delta;
        bool withUpdate;
        uint32_t size;
        uint16_t frames;
        bool fieldsFromUpdate;
    } cases[] = {
        {"mode 5 adds a frame", 5, 4000, false, 14000, 4, false},
        {"mode 6 removes a frame", 6, 4000, false, 6000, 2, false},
        {"mode 7 adds to the size only", 7, 600, false, 10600, 3, false},
        {"mode 4 with a negative delta subtracts", 4, -500, false, 9500, 4, false},
        {"an update decides the frame count", 4, 4000, true, 14000, 3, true},
        {"mode 6 applies an update", 6, 4000, true, 6000, 3, true},
        {"mode 7 ignores an update", 7, 600, true, 10600, 3, false},
        {"mode 3 writes the header back", 3, 600, true, 10000, 3, false},
        {"any other mode applies the update alone", 9, 600, true, 10000, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes original = patternHeader();
        // The 572 bytes of 0x5A behind the header stand for file content that a rewrite must leave
        // alone. They are part of the comparison at the end.
        original.resize(700, 0x5A);
        const std::string name = fx::memFile("rewrite", original);
        const int32_t file = openRW(name);
        ASSERT_GE(file, 0);
        EXPECT_EQ(rewriteHeader(file, c.delta, c.mode, c.withUpdate ? &update : nullptr),
                  ResultOk);
        kernFileClose(file);

        // The expectation starts as a copy of the whole original file and changes only the named
        // fields, so a stray write anywhere else in the header or behind it fails the comparison.
        Bytes expected = original;
        set32(expected, 0, c.size);
        set16(expected, 6, c.frames);
        // This runs after c.frames is stored, so where an update applies its own frame count
        // replaces the one counted by the mode.
        if (c.fieldsFromUpdate) {
            set16(expected, 6, update.frames);
            set16(expected, 8, update.width);
            set16(expected, 10, update.height);
            set32(expected, 16, update.speed);
            set32(expected, 80, update.firstFrameOffset);
            set32(expected, 84, update.secondFrameOffset);
        }
        EXPECT_EQ(fx::memFileBytes(name), expected);
    }
}

TEST(RewriteHeader, FrameCountWrapsBelowZero)
{
    Bytes original = patternHeader();
    // With 0 frames, removing one has to give 0 - 1 modulo 65536, which is 0xFFFF, and the call
    // still reports success. The delta of 0 keeps the size out of the picture.
    set16(original, 6, 0);
    const std::string name = fx::memFile("rewrite-wrap", original);
    const int32_t file = openRW(name);
    ASSERT_EQ(rewriteHeader(file, 0, HEADER_REMOVE_FRAME, nullptr), ResultOk);
    kernFileClose(file);
    EXPECT_EQ(u16(fx::memFileBytes(name), 6), 0xFFFF);
}

TEST(RewriteHeader, KeepsTheCallersPosition)
{
    // Positions from the header's end onwards come back as they were, up to 699, the last byte of
    // the 700. A caller at 0 is the exception: it is left at 128, directly behind the header.
    struct Case {
        int32_t at;
        int32_t after;
    } cases[] = {{500, 500}, {0, 128}, {128, 128}, {699, 699}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        Bytes original = patternHeader();
        original.resize(700, 0);
        const std::string name = fx::memFile("rewrite-pos", original);
        const int32_t file = openRW(name);
        ASSERT_EQ(kernFileSeek(file, c.at, KERN_SEEK_SET), c.at);
        ASSERT_EQ(rewriteHeader(file, 1, HEADER_ADD_SIZE, nullptr), ResultOk);
        // A seek of 0 from the current position moves nothing and returns where the file stands.
        EXPECT_EQ(kernFileSeek(file, 0, KERN_SEEK_CUR), c.after);
        kernFileClose(file);
    }
}

TEST(RewriteHeader, ShortHeaderIsRefusedUnchanged)
{
    // 100 bytes are fewer than the 128 of a header, so the read cannot be completed. The refusal
    // has to come before any write, which the comparison with the original checks.
    const Bytes original(100, 0x77);
    const std::string name = fx::memFile("rewrite-short", original);
    const int32_t file = openRW(name);
    EXPECT_EQ(rewriteHeader(file, 4000, HEADER_ADD_FRAME, nullptr), ResultReadFailed);
    kernFileClose(file);
    EXPECT_EQ(fx::memFileBytes(name), original);
}

TEST(RewriteHeader, EveryFailingCallIsReported)
{
    Bytes original = patternHeader();
    original.resize(600, 1);
    const KernLiveCounts before = fx::liveNow();
    // Each pass makes the n-th kernel call fail, on a new file. Once n exceeds the number of calls
    // the rewrite makes, no fault fires, the result must be ResultOk and the loop ends. The limit
    // of 50 stops a loop that would otherwise never reach that point.
    for (int64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        const std::string name = fx::memFile("rewrite-fault", original);
        const int32_t file = openRW(name);
        ASSERT_EQ(kernFileSeek(file, 300, KERN_SEEK_SET), 300);
        // The fault is armed only after the file is open and positioned, and cleared again before
        // the close, so it can hit nothing but the calls inside rewriteHeader. Whether it fired
        // has to be read before the second reset.
        kernTestReset();
        kernTestFailCall(n, KernOpAny);
        const int32_t result = rewriteHeader(file, 50, HEADER_ADD_SIZE, nullptr);
        const bool fired = kernTestFaultFired() != 0;
        kernTestReset();
        kernFileClose(file);
        if (!fired) {
            EXPECT_EQ(result, ResultOk);
            break;
        }
        EXPECT_TRUE(result == ResultSeekFailed || result == ResultReadFailed ||
                    result == ResultWriteFailed)
            << result;
        ASSERT_LT(n, 50);
    }
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

// What the tail moves promise: closing a gap cuts the file behind the moved
// tail; opening one leaves the gap with the bytes it held before (zero
// filler where the old file ended before the gap's end).
Bytes movedModel(const Bytes &old, uint32_t from, uint32_t to)
{
    if (from == to)
        return old;
    // Closing keeps the first to bytes and puts everything from from onwards behind them. With
    // 5000 bytes, from 3000 and to 1000, that is 1000 + 2000 = 3000 bytes. Here and below, from
    // must not lie past the end of old.
    if (from > to) {
        Bytes b(old.begin(), old.begin() + to);
        b.insert(b.end(), old.begin() + from, old.end());
        return b;
    }
    // Opening copies the tail out of old and not out of b, so an overlap of the two ranges does no
    // harm. With 1100 bytes, from 1000 and to 2000, the result has 2100 bytes: 1000 to 1099 keep
    // their values, 1100 to 1999 are zero, and the tail of 100 follows.
    Bytes b = old;
    b.resize(old.size() + (to - from), 0);
    std::copy(old.begin() + from, old.end(), b.begin() + to);
    return b;
}

Bytes numbered(size_t n)
{
    // i * 13 alone would repeat every 256 bytes. Adding i / 256 shifts each such stretch by one,
    // so bytes 1024 apart differ by 4 and a block that lands 1024 bytes off does not compare
    // equal.
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 13 + i / 256 + 1);
    return b;
}

TEST(MoveFileTail, MovesBlocksBothWays)
{
    // newLength is length + to - from in each row, for instance 1524 - 500 + 3000 = 4024. It is
    // checked separately from the contents, so it also guards against a mistake in movedModel.
    struct Case {
        const char *name;
        size_t length;
        uint32_t from;
        uint32_t to;
        size_t newLength;
    } cases[] = {
        {"close a gap of 2000", 5000, 3000, 1000, 3000},
        {"cut the file at 1200", 5000, 5000, 1200, 1200},
        {"open a gap of 300 inside the file", 2500, 1000, 1300, 2800},
        {"open a gap that runs past the old end", 1100, 1000, 2000, 2100},
        {"from equals to: nothing changes", 5000, 700, 700, 5000},
        {"close with a tail of exactly 2048", 2148, 100, 50, 2098},
        {"close with a tail of exactly 1024", 1524, 500, 0, 1024},
        {"open with a tail of exactly 1024", 1524, 500, 3000, 4024},
        {"open at the end: pure filler", 600, 600, 900, 900},
        {"cut to nothing", 300, 300, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes old = numbered(c.length);
        const std::string name = fx::memFile("move", old);
        const int32_t file = openRW(name);
        ASSERT_GE(file, 0);
        EXPECT_EQ(moveFileTail(file, c.from, c.to), ResultOk);
        kernFileClose(file);
        const Bytes now = fx::memFileBytes(name);
        EXPECT_EQ(now.size(), c.newLength);
        EXPECT_EQ(now, movedModel(old, c.from, c.to));
    }
}

TEST(MoveFileTail, GapKeepsOldBytesAndFiller)
{
    // The worked cases spelled out: the bytes of the gap inside the old file
    // keep their values; past the old end they are zero.
    const Bytes old = numbered(2500);
    std::string name = fx::memFile("move-gap", old);
    int32_t file = openRW(name);
    ASSERT_EQ(moveFileTail(file, 1000, 1300), ResultOk);
    kernFileClose(file);
    Bytes now = fx::memFileBytes(name);
    EXPECT_TRUE(std::equal(old.begin() + 1000, old.begin() + 1300, now.begin() + 1000));
    EXPECT_TRUE(std::equal(old.begin() + 1000, old.end(), now.begin() + 1300));

    const Bytes small = numbered(1100);
    name = fx::memFile("move-gap2", small);
    file = openRW(name);
    ASSERT_EQ(moveFileTail(file, 1000, 2000), ResultOk);
    kernFileClose(file);
    now = fx::memFileBytes(name);
    // This has to be an assertion: the comparisons below read up to byte 2100 and would run past
    // the end of a shorter file.
    ASSERT_EQ(now.size(), 2100u);
    EXPECT_TRUE(std::equal(small.begin() + 1000, small.end(), now.begin() + 2000));
    EXPECT_TRUE(std::all_of(now.begin() + 1100, now.begin() + 2000, [](uint8_t v) { return v == 0; }));
}

TEST(MoveFileTail, FromPastTheEndIsRefusedUnchanged)
{
    const Bytes old = numbered(1000);
    // from is 1001 in a file of 1000, one past the largest value allowed, since a tail of zero
    // bytes at 1000 is valid. The values of to cover both directions, and 0xFFFFFFF0 would be -16
    // if it were taken as signed.
    for (uint32_t to : {0u, 500u, 1000u, 5000u}) {
        SCOPED_TRACE(to);
        const std::string name = fx::memFile("move-past", old);
        const int32_t file = openRW(name);
        EXPECT_EQ(moveFileTail(file, 1001, to), ResultReadFailed);
        EXPECT_EQ(moveFileTail(file, 0xFFFFFFF0u, to), ResultReadFailed);
        kernFileClose(file);
        EXPECT_EQ(fx::memFileBytes(name), old);
    }
}

// Every kernel call of a move failing once: the move says so, and when a gap
// cannot be opened (a full disk while the filler goes on) nothing has moved
// and the file is as it was.
TEST(MoveFileTail, EveryFailingCallIsReported)
{
    struct Case {
        const char *name;
        size_t length;
        uint32_t from;
        uint32_t to;
    } cases[] = {
        {"closing", 3000, 2000, 100},
        {"cutting", 3000, 3000, 100},
        {"opening", 3000, 100, 2500},
    };
    const KernLiveCounts before = fx::liveNow();
    for (const Case &c : cases) {
        const Bytes old = numbered(c.length);
        const Bytes moved = movedModel(old, c.from, c.to);
        // Failing passes are checked for their result code only; the contents are compared with
        // the model in the pass where no fault fires.
        for (int64_t n = 1;; n++) {
            SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(n));
            const std::string name = fx::memFile("move-fault", old);
            const int32_t file = openRW(name);
            kernTestReset();
            kernTestFailCall(n, KernOpAny);
            const int32_t result = moveFileTail(file, c.from, c.to);
            const bool fired = kernTestFaultFired() != 0;
            kernTestReset();
            kernFileClose(file);
            const Bytes now = fx::memFileBytes(name);
            if (!fired) {
                EXPECT_EQ(result, ResultOk);
                EXPECT_EQ(now, moved);
                break;
            }
            EXPECT_TRUE(result == ResultSeekFailed || result == ResultReadFailed ||
                        result == ResultWriteFailed)
                << result;
            ASSERT_LT(n, 200);
        }
    }
    // A write that fails while the filler is appended: the first and the
    // last filler write.
    for (int64_t write : {1, 3}) {
        SCOPED_TRACE(write);
        const Bytes old = numbered(3000);
        const std::string name = fx::memFile("move-full", old);
        const int32_t file = openRW(name);
        kernTestReset();
        kernTestFailCall(write, KernOpFileWrite);
        EXPECT_EQ(moveFileTail(file, 100, 2500), ResultWriteFailed); // 2400 filler bytes
        kernTestReset();
        kernFileClose(file);
        EXPECT_EQ(fx::memFileBytes(name), old);
    }
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
}

} // namespace
