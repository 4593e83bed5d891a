// HostReadPin: a reading keeps one version of a file while another file is
// renamed over its name, or learns that it changed. Runs on Windows too,
// where nothing can be pinned and the identity check does the work.
#include <gtest/gtest.h>

#include <stdio.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "flic_builder.h"
#include "host/read_pin.h"
#include "test_util.h"

namespace {

bool renameOver(const std::string &from, const std::string &to)
{
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

const fx::Bytes kOld(100, 1), kNew(100, 2);

class ReadPin : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        ASSERT_FALSE(dir.empty());
        file = dir + "/a.flc";
        other = dir + "/b.flc";
        ASSERT_TRUE(fx::writeFile(file, kOld));
        ASSERT_TRUE(fx::writeFile(other, kNew));
    }
    std::string dir, file, other;
};

TEST_F(ReadPin, ARenameOverTheNameIsKeptOutOrSeen)
{
    for (bool allowPin : {true, false}) {
        SCOPED_TRACE(allowPin ? "pinned where it can be" : "by name");
        ASSERT_TRUE(fx::writeFile(file, kOld));
        ASSERT_TRUE(fx::writeFile(other, kNew));
        HostReadPin pin;
        pin.open(file, allowPin);
        EXPECT_EQ(pin.path(), file);
        EXPECT_FALSE(pin.changed());
        EXPECT_EQ(fx::readFile(pin.name()), kOld);
        // The pin does not stand in the way of an edit's commit.
        ASSERT_TRUE(renameOver(other, file));
        if (pin.pinned()) {
            EXPECT_NE(pin.name(), file);
            EXPECT_EQ(fx::readFile(pin.name()), kOld);
            EXPECT_FALSE(pin.changed());
        } else {
            EXPECT_EQ(pin.name(), file);
            EXPECT_TRUE(pin.changed());
        }
#if defined(__linux__)
        // /proc is there on the machines that run the suite.
        EXPECT_EQ(pin.pinned(), allowPin);
#endif
    }
}

TEST_F(ReadPin, ByNameAChangeInPlaceIsSeenAndNoChangeIsNot)
{
    HostReadPin pin;
    pin.open(file, false);
    EXPECT_FALSE(pin.changed());
    EXPECT_FALSE(pin.changed());
    fx::Bytes longer = kOld;
    longer.push_back(7);
    ASSERT_TRUE(fx::writeFile(file, longer)); // the same file, written in place
    EXPECT_TRUE(pin.changed());
}

TEST_F(ReadPin, NoFileIsHandedOnByItsName)
{
    const std::string missing = dir + "/missing.flc";
    for (const std::string &path : {missing, dir}) {
        SCOPED_TRACE(path);
        HostReadPin pin;
        pin.open(path);
        EXPECT_FALSE(pin.pinned());
        EXPECT_EQ(pin.name(), path);
        EXPECT_FALSE(pin.changed());
    }
    // A file that appears where there was none is a change.
    HostReadPin pin;
    pin.open(missing);
    ASSERT_TRUE(fx::writeFile(missing, kOld));
    EXPECT_TRUE(pin.changed());
}

TEST(ReadOneVersion, ReadsAgainUntilOneVersionOrTheAttemptsRunOut)
{
    struct Case {
        int againFor; // attempts that ask to read again
        int attempts;
        int32_t result;
        int calls;
    } cases[] = {{0, 5, 7, 1},
                 {2, 5, 7, 3},
                 {4, 5, 7, 5},
                 {5, 5, kHostReadAgain, 5},
                 {9, 1, kHostReadAgain, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.againFor);
        int calls = 0;
        const int32_t result = hostReadOneVersion(
            "none",
            [&](HostReadPin &) { return ++calls <= c.againFor ? kHostReadAgain : int32_t(7); },
            c.attempts);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(calls, c.calls);
    }
}

} // namespace
