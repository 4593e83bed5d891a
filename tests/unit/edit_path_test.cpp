// The edit path as a front end other than flic calls it (host/edit/edit.h):
// the work gets a name that stays on the locked file, or a copy that takes
// the file's place, and what the path has to say comes back through the
// notice, never on a stream of its own.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "cli_fixture.h"
#include "flic_builder.h"
#include "host/edit/edit.h"
#include "test_util.h"

namespace {

class EditPath : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        ASSERT_FALSE(dir.empty());
        file = dir + "/anim.flc";
        ASSERT_TRUE(fx::writeFile(file, fx::Bytes{1, 2, 3}));
    }
    void TearDown() override { fx::removeTree(dir); }

    // Appends bytes to the file of that name.
    static bool append(const std::string &name, const fx::Bytes &bytes)
    {
        FILE *f = fopen(name.c_str(), "ab");
        if (!f)
            return false;
        const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    }

    std::string dir, file;
    std::vector<std::string> told;
    hostedit::Notice notice = [this](const std::string &m) { told.push_back(m); };
};

TEST_F(EditPath, ACopyTakesThePlaceOfTheFileOnlyWhenTheWorkSucceeds)
{
    const std::string left = dir + "/.anim.flc.flic-00beef";
    ASSERT_TRUE(fx::writeFile(left, fx::Bytes{9}));
    for (int32_t answer : {1, -5}) {
        SCOPED_TRACE(answer);
        std::string worked;
        const hostedit::SafeEditResult r = hostedit::editFile(
            file, hostedit::EditWay::OnCopy, true, notice, [&](const std::string &copy) {
                worked = copy;
                EXPECT_EQ(fx::readFile(copy), fx::readFile(file));
                return append(copy, fx::Bytes{4}) ? answer : -5;
            });
        EXPECT_EQ(r.done, answer == 1) << r.error;
        EXPECT_NE(worked, file);
        EXPECT_EQ(fx::readFile(file), (fx::Bytes{1, 2, 3, 4}));
        EXPECT_EQ(fx::folderEntries(dir), std::vector<std::string>{"anim.flc"});
    }
    EXPECT_EQ(told, std::vector<std::string>{file + ": removed " + left +
                                             ", a working copy left by an edit that was killed"});
}

TEST_F(EditPath, WorkInPlaceStaysOnTheLockedFileAndIsToldWhenItsNameWasTaken)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows renames no file over one that is open";
#endif
    const std::string other = dir + "/other.flc";
    ASSERT_TRUE(fx::writeFile(other, fx::Bytes{7}));
    const hostedit::SafeEditResult r = hostedit::editFile(
        file, hostedit::EditWay::InPlace, true, notice, [&](const std::string &name) {
            // Another process moves a file over the name mid-work.
            EXPECT_EQ(rename(other.c_str(), file.c_str()), 0);
            return append(name, fx::Bytes{4}) ? 1 : -5;
        });
    EXPECT_FALSE(r.done);
    EXPECT_NE(r.error.find("another file took the name " + file), std::string::npos) << r.error;
    EXPECT_EQ(fx::readFile(file), fx::Bytes{7}) << "the work wrote into the file moved in";
    EXPECT_TRUE(told.empty());
}

} // namespace
