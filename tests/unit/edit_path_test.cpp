// The edit path as a front end other than flic calls it (host/edit/edit.h):
// the work gets a name that stays on the locked file, or a copy that takes
// the file's place, and what the path has to say comes back through the
// notice, never on a stream of its own.
#include <gtest/gtest.h>

#include <stdio.h>

#include <future>
#include <string>
#include <thread>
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

// Two makers of one new name at once, on two threads of one process (a
// front end writing outputs on threads): the second removes the working
// file that a killed process left, never the one the first still writes
// (closed between its writes, as between the filter's pages), and both
// succeed.
TEST_F(EditPath, AMakerOfANameRemovesOnlyTheWorkingFilesOfWritersThatAreGone)
{
    const std::string made = dir + "/new.flc";
    const std::string left = dir + "/.new.flc.flic-0a1b2c";
    ASSERT_TRUE(fx::writeFile(left, fx::Bytes{9}));
    std::promise<std::string> started;
    std::promise<void> go;
    std::shared_future<void> goes = go.get_future().share();
    hostedit::SafeEditResult first;
    std::thread writer([&] {
        first = hostedit::safeCreate(made, true, [&](const std::string &temp) {
            started.set_value(temp);
            goes.wait();
            return append(temp, fx::Bytes{1}) ? 1 : -5;
        });
    });
    const std::string live = started.get_future().get();
    bool liveThere = false;
    const hostedit::SafeEditResult second = hostedit::safeCreate(
        made, true,
        [&](const std::string &temp) {
            liveThere = hostedit::pathExists(live);
            return append(temp, fx::Bytes{2}) ? 1 : -5;
        },
        notice);
    const bool stillThere = hostedit::pathExists(live);
    go.set_value();
    writer.join();
    EXPECT_TRUE(second.done) << second.error;
    EXPECT_TRUE(liveThere && stillThere) << "the running writer's file was removed";
    EXPECT_TRUE(first.done) << first.error;
    EXPECT_EQ(fx::readFile(made), fx::Bytes{1});
    EXPECT_EQ(told, std::vector<std::string>{made + ": removed " + left +
                                             ", a working file left by a process that was killed"});
    EXPECT_EQ(fx::folderEntries(dir), (std::vector<std::string>{"anim.flc", "new.flc"}));
}

} // namespace
