// The command-line host end to end: exit codes, messages, info output.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

std::string flic() { return std::string(FLIC_BIN_DIR) + "/flic"; }

std::string quote(const std::string &s) { return "'" + s + "'"; }

struct CliRun {
    int status;
    std::string out, err;
};

CliRun run(const std::string &args)
{
    CliRun r;
    r.status = fx::runCommand(flic() + " " + args, &r.out, &r.err);
    return r;
}

class Cli : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        ASSERT_FALSE(dir.empty());
        sample = dir + "/demo.flc";
        animation = fx::demoAnimation();
        ASSERT_TRUE(fx::writeFile(sample, animation.bytes()));
    }
    void TearDown() override { fx::runCommand("rm -rf " + quote(dir), nullptr, nullptr); }

    std::string dir, sample;
    fx::Animation animation{0xAF12, 1, 1};
};

TEST_F(Cli, UsageAndHelp)
{
    struct Case {
        const char *args;
        int status;
        const char *inOut;
        const char *inErr;
    } cases[] = {
        {"--help", 0, "usage: flic", ""},
        {"--version", 0, "flic ", ""},
        {"help info", 0, "flic info [--json] FILE", ""},
        {"help export", 0, "page-0001.png", ""},
        {"info --help", 0, "usage: flic info", ""},
        {"", 2, "", "usage: flic"},
        {"frobnicate", 2, "", "no command 'frobnicate'"},
        {"help frobnicate", 2, "", "no command"},
        {"info", 2, "", "info takes one FILE"},
        {"info --bogus x", 2, "", "unknown option --bogus"},
        {"--bogus", 2, "", "unknown option"},
        {"export a", 2, "", "export takes FILE and OUTDIR"},
        {"export a b --page x", 2, "", "--page needs a page number"},
        {"delete a b", 2, "", "PAGE must be a page number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    }
}

TEST_F(Cli, InfoDescribesTheFile)
{
    CliRun r = run("info " + quote(sample));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("FLC animation"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("97 x 61 pixels, 8 bits per pixel"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pages:       " + std::to_string(animation.pages.size())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("delay:       66 ms"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Raw, RLE, Delta."), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;

    CliRun j = run("info --json " + quote(sample));
    ASSERT_EQ(j.status, 0) << j.err;
    for (const std::string &key :
         {std::string("\"format\": \"FLC\""), std::string("\"width\": 97"),
          std::string("\"height\": 61"), std::string("\"depth\": 8"),
          "\"pages\": " + std::to_string(animation.pages.size()), std::string("\"delay_ms\": 66")})
        EXPECT_NE(j.out.find(key), std::string::npos) << key << " in " << j.out;
    EXPECT_EQ(j.out.front(), '{');
    EXPECT_EQ(j.out.substr(j.out.size() - 2), "}\n");
}

TEST_F(Cli, RefusalsNameTheResultCode)
{
    std::string junk = dir + "/junk.flc";
    ASSERT_TRUE(fx::writeFile(junk, fx::Bytes(300, 'x')));
    std::string shortFile = dir + "/short.flc";
    ASSERT_TRUE(fx::writeFile(shortFile, fx::Bytes(10, 0)));
    struct Case {
        std::string args;
        const char *inErr;
    } cases[] = {
        {"info " + quote(junk), "ResultBadFormat (-9): not a FLIC file"},
        {"info " + quote(shortFile), "ResultReadFailed (-7)"},
        {"info " + quote(dir + "/missing.flc"), "ResultFileNotFound (-10)"},
        {"check " + quote(junk), "ResultBadFormat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A header that claims a huge picture, over a small file whose chunks would
// each clear all of it: the commands that decode refuse it before loading,
// and info tells its delay without decoding a page.
TEST_F(Cli, PixelLimit)
{
    fx::HeaderFields f;
    f.frames = 1;
    f.width = 32768;
    f.height = 32767;
    f.speed = 40;
    std::vector<fx::Bytes> blacks(2000, fx::subChunk(13, {}));
    std::string bomb = dir + "/bomb.flc";
    ASSERT_TRUE(fx::writeFile(bomb, fx::file(f, {fx::frame(blacks)})));
    const fx::Bytes bombBytes = fx::readFile(bomb);

    CliRun info = run("info --json " + quote(bomb));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"width\": 32768, \"height\": 32767"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"delay_ms\": 40"), std::string::npos) << info.out;
    CliRun text = run("info " + quote(bomb));
    EXPECT_NE(text.out.find("stamp:       not read, the picture is above the pixel limit"),
              std::string::npos)
        << text.out;

    // 97 x 61 = 5917 pixels in the demo file.
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {"check " + quote(bomb), 1},
        {"export " + quote(bomb) + " " + quote(dir + "/out"), 1},
        {"delete " + quote(bomb) + " 1", 1},
        {"stamp " + quote(bomb) + " " + quote(dir + "/s.png"), 1},
        {"check --max-pixels 5916 " + quote(sample), 1},
        {"check --max-pixels 5917 " + quote(sample), 0},
        {"check --max-pixels 0 " + quote(sample), 0},
        {"delete --max-pixels 100 " + quote(sample) + " 2", 1},
        {"check --max-pixels lots " + quote(sample), 2},
    };
    const fx::Bytes before = fx::readFile(sample);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("more than the limit of"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--max-pixels"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(fx::readFile(sample), before);
    EXPECT_EQ(fx::readFile(bomb), bombBytes);
}

TEST(CliSamples, InfoOnEverySample)
{
    std::string dir = fx::samplesDir();
    if (dir.empty())
        GTEST_SKIP() << "no sample folder";
    CliRun a = run("info --json " + quote(dir + "/a.fli"));
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("\"format\": \"FLI\", \"width\": 320, \"height\": 200"),
              std::string::npos)
        << a.out;
    EXPECT_NE(a.out.find("\"pages\": 384, \"delay_ms\": 71"), std::string::npos) << a.out;

    std::vector<std::string> files = fx::listFiles(dir, ".fli");
    for (const std::string &f : fx::listFiles(dir + "/bad"))
        files.push_back(f);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        CliRun r = run("info " + quote(f));
        if (r.status == 0) {
            EXPECT_NE(r.out.find("animation"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Result"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Cli, StampAndDelete)
{
    CliRun info = run("info " + quote(sample));
    EXPECT_NE(info.out.find("stamp:       97 x 61 pixels"), std::string::npos) << info.out;

    CliRun stamp = run("stamp " + quote(sample) + " " + quote(dir + "/stamp.png"));
    ASSERT_EQ(stamp.status, 0) << stamp.err;
    EXPECT_NE(stamp.out.find("97 x 61 stamp"), std::string::npos) << stamp.out;
    EXPECT_GT(fx::readFile(dir + "/stamp.png").size(), 100u);

    fx::Animation plain(0xAF12, 8, 4);
    plain.addFrame(fx::Picture(8, 4, 3), fx::Pixels::Copy);
    std::string noStamp = dir + "/plain.flc";
    ASSERT_TRUE(fx::writeFile(noStamp, plain.bytes()));
    CliRun none = run("stamp " + quote(noStamp) + " " + quote(dir + "/none.png"));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("ResultNoStamp (-65): the first frame carries no postage stamp"),
              std::string::npos)
        << none.err;

    // Refused deletes leave the file as it was.
    const fx::Bytes before = fx::readFile(sample);
    struct Refusal {
        std::string page;
        int status;
        const char *inErr;
    } refusals[] = {{"0", 2, "outside the file's 12 pages"},
                    {"13", 2, "outside the file's 12 pages"},
                    {"-1", 2, "outside"},
                    {"two", 2, "PAGE must be a page number"}};
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.page);
        CliRun d = run("delete " + quote(sample) + " " + r.page);
        EXPECT_EQ(d.status, r.status);
        EXPECT_NE(d.err.find(r.inErr), std::string::npos) << d.err;
        EXPECT_EQ(fx::readFile(sample), before);
    }

    CliRun del = run("delete " + quote(sample) + " 3");
    ASSERT_EQ(del.status, 0) << del.err;
    EXPECT_NE(del.out.find("deleted page 3; 11 pages left"), std::string::npos) << del.out;
    CliRun check = run("check " + quote(sample));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("11 pages, all decode"), std::string::npos) << check.out;
}

TEST(CliSamples, FliFilesAreNotEdited)
{
    std::string samples = fx::samplesDir();
    if (samples.empty())
        GTEST_SKIP() << "no sample folder";
    std::string dir = fx::tempDir(), copy = dir + "/a.fli";
    const fx::Bytes original = fx::readFile(samples + "/a.fli");
    ASSERT_TRUE(fx::writeFile(copy, original));
    CliRun d = run("delete " + quote(copy) + " 2");
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("ResultBadFormat"), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("only FLC files are edited"), std::string::npos) << d.err;
    EXPECT_EQ(fx::readFile(copy), original);
    fx::runCommand("rm -rf " + quote(dir), nullptr, nullptr);
}

} // namespace
