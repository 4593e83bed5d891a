// Reading commands racing an edit that renames a new file over the one
// they read: between two pages, FLIC_TEST_AFTER_PAGE makes flic run a
// writer that moves a new version over the name. Every command reads one
// version: the old one, held open under its descriptor's name, or, reading
// by name (FLIC_TEST_READ_BY_NAME, as where /proc is not there), it sees
// the change and reads the new one whole. Never a mix with exit 0, and no
// message names the descriptor instead of the file.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli_fixture.h"
#include "test_util.h"

namespace {

std::string q(const std::string &s) { return fx::quoted(s); }

struct Reader {
    const char *name;
    const char *args; // {F}: the animation, {OUT}: a folder for outputs
    int page;         // the writer runs once this page is read (0: the header)
};

const Reader kReaders[] = {
    {"Info", "info {F}", 0},
    {"InfoJson", "info --json {F}", 0},
    {"Check", "check {F}", 3},
    {"Export", "export {F} {OUT} --jobs 2", 3},
    // After page 12 of 13, page 13 is read from the 12 of the new version,
    // which gives its last page for it: every page decodes.
    {"ExportToTheEnd", "export {F} {OUT} --jobs 1", 12},
    {"Gif", "gif {F} {OUT}/a.gif", 3},
    {"Stamp", "stamp {F} {OUT}/s.png", 0},
};

// What a run showed: its exit, its messages and the files it wrote.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, fx::Bytes> files;
};

std::string replaced(std::string text, const std::string &what, const std::string &with)
{
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class ReadRace : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        ASSERT_FALSE(dir.empty());
        file = dir + "/anim.flc";
        next = dir + "/next.flc";
        out = dir + "/out";
        // The new version: a page in front of page 1 (every later frame
        // moves by one) and another delay and stamp, as an edit makes it.
        old = fx::demoAnimation().bytes();
        ASSERT_TRUE(fx::writeFile(next, old));
        ASSERT_EQ(fx::runFlic("export " + q(next) + " " + q(dir) + " --page 5").status, 0);
        ASSERT_EQ(fx::runFlic("insert " + q(next) + " 1 " + q(dir + "/page-0005.png")).status, 0);
        ASSERT_EQ(fx::runFlic("delay " + q(next) + " 33").status, 0);
        fresh = fx::readFile(next);
        ASSERT_NE(fresh, old);
    }

    // Runs the reader on version, with env in front of flic.
    Outcome run(const Reader &r, const fx::Bytes &version, const std::string &env = "")
    {
        EXPECT_TRUE(fx::writeFile(file, version));
        fx::removeTree(out);
        fx::runCommand("mkdir " + q(out), nullptr, nullptr);
        Outcome o;
        const std::string args = replaced(replaced(r.args, "{OUT}", q(out)), "{F}", q(file));
        const fx::FlicRun f = fx::runFlic(args, env);
        o.status = f.status;
        o.out = f.out;
        o.err = f.err;
        for (const std::string &name : fx::folderEntries(out))
            o.files[name] = fx::readFile(out + "/" + name);
        return o;
    }

    // The writer that replaces the file, at the reader's page.
    std::string writerAt(const Reader &r, const std::string &command)
    {
        return "FLIC_TEST_AFTER_PAGE=" + q(std::to_string(r.page) + ":" + command);
    }

    std::string dir, file, next, out;
    fx::Bytes old, fresh;
};

void expectSame(const Outcome &race, const Outcome &version)
{
    EXPECT_EQ(race.status, version.status) << race.err;
    EXPECT_EQ(race.out, version.out);
    EXPECT_EQ(race.err, version.err);
    EXPECT_EQ(race.files.size(), version.files.size());
    for (const auto &f : version.files) {
        SCOPED_TRACE(f.first);
        EXPECT_TRUE(race.files.count(f.first) && race.files.at(f.first) == f.second);
    }
    EXPECT_EQ(race.err.find("/proc/"), std::string::npos) << race.err;
    EXPECT_EQ(race.out.find("/proc/"), std::string::npos) << race.out;
}

// Both ways: a page more in the new version, and a page fewer (the page
// files of a first reading that the second has not are gone again).
TEST_F(ReadRace, AReaderKeepsTheFileItStartedWith)
{
    for (bool growing : {true, false}) {
        const fx::Bytes &from = growing ? old : fresh, &to = growing ? fresh : old;
        for (const Reader &r : kReaders) {
            SCOPED_TRACE(std::string(r.name) + (growing ? ", growing" : ", shrinking"));
            const Outcome wanted = run(r, from);
            ASSERT_EQ(wanted.status, 0) << wanted.err;
            ASSERT_TRUE(fx::writeFile(next, to));
            const Outcome race = run(r, from, writerAt(r, "mv -f " + q(next) + " " + q(file)));
            EXPECT_EQ(fx::readFile(file), to) << "the writer did not run";
            expectSame(race, wanted);
        }
    }
}

TEST_F(ReadRace, AReaderByNameSeesTheChangeAndReadsTheNewVersion)
{
    // The writer runs again in the second reading, with nothing left to
    // move.
    const std::string writer =
        "if [ -f " + q(next) + " ]; then mv -f " + q(next) + " " + q(file) + "; fi";
    for (bool growing : {true, false}) {
        const fx::Bytes &from = growing ? old : fresh, &to = growing ? fresh : old;
        for (const Reader &r : kReaders) {
            SCOPED_TRACE(std::string(r.name) + (growing ? ", growing" : ", shrinking"));
            const Outcome wanted = run(r, to);
            ASSERT_EQ(wanted.status, 0) << wanted.err;
            ASSERT_TRUE(fx::writeFile(next, to));
            const Outcome race = run(r, from, "FLIC_TEST_READ_BY_NAME=1 " + writerAt(r, writer));
            EXPECT_EQ(fx::readFile(file), to) << "the writer did not run";
            expectSame(race, wanted);
        }
    }
}

// A file replaced under every reading: given up with a message, exit 1,
// and no result shown.
TEST_F(ReadRace, AFileThatKeepsChangingIsGivenUp)
{
    const std::string copy = dir + "/copy.flc";
    const std::string writer = "cp " + q(file) + " " + q(copy) + " && mv -f " +
                               q(copy) + " " + q(file);
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        const Outcome race = run(r, old, "FLIC_TEST_READ_BY_NAME=1 " + writerAt(r, writer));
        EXPECT_EQ(race.status, 1);
        EXPECT_NE(
            race.err.find("anim.flc: the file changed while it was being read, 5 times in a row"),
            std::string::npos)
            << race.err;
        EXPECT_EQ(race.out.find("anim.flc:"), std::string::npos) << race.out;
        if (std::string(r.name).find("Export") == 0)
            EXPECT_NE(race.err.find("the pages written may mix its versions"), std::string::npos);
        else
            EXPECT_TRUE(race.files.empty());
    }
}

// A refusal names the file given, and the reason read from the header
// through the held file.
TEST_F(ReadRace, RefusalsNameTheFileGiven)
{
    fx::Bytes deep = old;
    deep[12] = 16; // bits per pixel
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        const Outcome o = run(r, deep);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("flic: " + file + ": ResultBadFormat (-9): "), std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("the header gives 16 bits per pixel"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("/proc/"), std::string::npos) << o.err;
    }
}

// check of a file that edits replace again and again, valid throughout:
// it never fails and always counts the pages of one version.
TEST_F(ReadRace, CheckOfAFileValidThroughoutNeverFails)
{
    ASSERT_TRUE(fx::writeFile(file, old));
    const std::string page = q(dir + "/page-0005.png");
    const std::string stop = dir + "/stop";
    const std::string writer = "while [ ! -e " + q(stop) + " ]; do " + fx::flicProgram() +
                               " insert " + q(file) + " 1 " + page + " >/dev/null && " +
                               fx::flicProgram() + " delete " + q(file) +
                               " 1 >/dev/null || exit 1; done";
    ASSERT_EQ(fx::runCommand("(" + writer + ") >/dev/null 2>&1 & echo $! > " + q(dir + "/writer"),
                             nullptr, nullptr),
              0);
    int failures = 0;
    std::string seen;
    for (int i = 0; i < 60; i++) {
        const fx::FlicRun c = fx::runFlic("check " + q(file));
        const bool counted = c.out.find("12 pages, all decode") != std::string::npos ||
                             c.out.find("13 pages, all decode") != std::string::npos;
        if (c.status != 0 || !counted) {
            failures++;
            seen = c.out + c.err;
        }
    }
    fx::runCommand("touch " + q(stop), nullptr, nullptr);
    // The writer stops at its next round.
    fx::runCommand("while kill -0 $(cat " + q(dir + "/writer") +
                       ") 2>/dev/null; do sleep 0.05; done",
                   nullptr, nullptr);
    EXPECT_EQ(failures, 0) << seen;
    EXPECT_EQ(fx::runFlic("check " + q(file)).status, 0);
}

} // namespace
