// A decoder's window onto its payload: the same bytes and the same failing
// field as reading every field with its own kernel call, and a position
// that tells a caller the same about running past the payload's end.
#include <gtest/gtest.h>

#include "decode/source.h"
#include "test_util.h"

namespace {

// What the window stands for: every field its own kernFileRead of exactly
// the field's size, the file left behind the last field consumed.
struct FieldReads {
    int32_t file;

    bool read(void *to, uint32_t n)
    {
        return kernFileRead(file, to, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
    }
    bool u8(uint8_t *value) { return readU8(file, value); }
    bool u16(uint16_t *value) { return readU16(file, value); }
};

struct Outcome {
    std::vector<uint8_t> bytes; // everything the fields delivered
    int failedAt = -1;          // the first field that failed
    int32_t position = 0;
};

// Reads the fields (1 and 2 through u8 and u16, others through read) from
// offset 8 on, stopping at the first failure, as decoders do.
template <typename Reader>
Outcome readFields(Reader &reader, int32_t file, const std::vector<uint32_t> &fields)
{
    Outcome o;
    for (size_t i = 0; i < fields.size(); i++) {
        std::vector<uint8_t> b(fields[i]);
        bool ok;
        if (fields[i] == 1) {
            ok = reader.u8(&b[0]);
        } else if (fields[i] == 2) {
            uint16_t v = 0;
            ok = reader.u16(&v);
            b[0] = uint8_t(v);
            b[1] = uint8_t(v >> 8);
        } else {
            ok = reader.read(b.data(), fields[i]);
        }
        if (!ok) {
            o.failedAt = int(i);
            break;
        }
        o.bytes.insert(o.bytes.end(), b.begin(), b.end());
    }
    o.position = kernFileSeek(file, 0, KERN_SEEK_CUR);
    return o;
}

TEST(DecodeSource, WindowGivesWhatFieldReadsGive)
{
    fx::Rng rng(61);
    fx::Bytes file(8 + 600);
    for (uint8_t &b : file)
        b = uint8_t(rng.below(256));
    const std::string name = fx::memFile("decode-source", file);
    const int32_t handle = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(handle, 0);
    unsigned char window[4096];
    for (int round = 0; round < 400; round++) {
        // A payload of 0 to 500 bytes from offset 8; fields that end inside
        // it, run past it, or past the end of the file.
        const uint32_t payload = uint32_t(rng.below(501));
        std::vector<uint32_t> fields;
        for (int k = rng.below(40); k >= 0; k--)
            fields.push_back(uint32_t(rng.below(3) ? 1 + rng.below(2) : 3 + rng.below(300)));
        const uint32_t capacity = uint32_t(std::vector<int>{1, 7, 64, 300, 4096}[rng.below(5)]);
        SCOPED_TRACE(testing::Message() << "round " << round << ", payload " << payload
                                        << ", window " << capacity);
        ASSERT_EQ(kernFileSeek(handle, 8, KERN_SEEK_SET), 8);
        FieldReads byField{handle};
        const Outcome expected = readFields(byField, handle, fields);
        ASSERT_EQ(kernFileSeek(handle, 8, KERN_SEEK_SET), 8);
        WindowReader byWindow(handle, window, capacity, payload);
        const Outcome got = readFields(byWindow, handle, fields);

        EXPECT_EQ(got.failedAt, expected.failedAt);
        EXPECT_EQ(got.bytes, expected.bytes);
        const int32_t payloadEnd = int32_t(8 + payload);
        if (expected.failedAt >= 0 || expected.position > payloadEnd) {
            EXPECT_EQ(got.position, expected.position);
        } else {
            EXPECT_GE(got.position, expected.position);
            EXPECT_LE(got.position, payloadEnd);
        }
    }
    kernFileClose(handle);
    kernTestMemFileRemove(name.c_str());
}

} // namespace
