// What flic says when it refuses: the reason, before the work where it can
// be known then; inputs that are not plain files; several files at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cli_fixture.h"
#include "test_util.h"
#include "unprivileged.h"

namespace {

using fx::runFlic;

std::string q(const std::string &s) { return fx::quoted(s); }

// A header of the given fields over one frame of no sub-chunks.
fx::Bytes headerOnly(uint16_t magic, uint16_t frames, uint16_t width, uint16_t height,
                     uint16_t depth = 8)
{
    fx::HeaderFields f;
    f.magic = magic;
    f.frames = frames;
    f.width = width;
    f.height = height;
    f.depth = depth;
    f.speed = 40;
    std::vector<fx::Bytes> frames_(frames ? frames : 0, fx::frame({}));
    return fx::file(f, frames_);
}

class CliMessages : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.empty());
        image = dir + "/page.png";
        ASSERT_TRUE(fx::writeIndexedPng(image, fx::Picture(8, 4, 1), fx::Palette{}));
        flc = dir + "/plain.flc";
        ASSERT_TRUE(fx::writeFile(flc, headerOnly(0xAF12, 2, 8, 4)));
    }
    std::string put(const std::string &name, const fx::Bytes &bytes)
    {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(fx::writeFile(path, bytes));
        return path;
    }

    fx::TempDir scratch;
    const std::string dir = scratch.path();
    std::string image, flc;
};

// Headers the filter refuses, and edits it refuses, are named with the
// reason; files it accepts stay as they were after a refused edit.
TEST_F(CliMessages, RefusalsNameTheReason)
{
    const std::string big = put("big.flc", headerOnly(0xAF12, 1, 65535, 65535));
    const std::string wide0 = put("wide0.flc", headerOnly(0xAF12, 1, 0, 4));
    const std::string high0 = put("high0.flc", headerOnly(0xAF12, 1, 8, 0));
    const std::string deep = put("deep.flc", headerOnly(0xAF12, 1, 8, 4, 16));
    const std::string fli = put("large.fli", headerOnly(0xAF11, 1, 321, 200));
    const std::string many = put("many.flc", headerOnly(0xAF12, 4001, 8, 4));
    fx::Animation small(0xAF11, 8, 4);
    small.addFrame(fx::Picture(8, 4, 2), fx::Pixels::ByteRun, fx::Colors::Color64, &small.palette);
    const std::string readOnly = put("small.fli", small.bytes());
    // The frame's size runs one byte past the end of the file.
    fx::Animation cut(0xAF12, 8, 4);
    cut.addFrame(fx::Picture(8, 4, 2), fx::Pixels::Copy);
    fx::Bytes cutBytes = cut.bytes();
    cutBytes.pop_back();
    const std::string shortFrame = put("short.flc", cutBytes);
    // Two frames of 16 bytes that end at 160, under a header that counts
    // none of them, and under one whose size ends inside them.
    fx::HeaderFields lying;
    lying.width = 8;
    lying.height = 4;
    const std::string uncounted = put("uncounted.flc", fx::file(lying, {fx::frame({}), fx::frame({})}));
    lying.frames = 2;
    lying.size = 140;
    const std::string shortSize = put("size.flc", fx::file(lying, {fx::frame({}), fx::frame({})}));

    const std::string limit = "more than the limit of 89478485";
    const std::string kernel = "65535 x 65535 pixels, more than the 1 GiB the kernel keeps";
    const std::string zeroWide = "a picture of 0 x 4 pixels, 0 pixels wide";
    const std::string readOnlyText = "FLI files are read only, edits need an FLC file";
    const std::string past = "frame 1 runs 1 byte past the end of the file";
    const std::string img = q(image);
    struct Case {
        std::string args;
        int status;
        std::string inErr;
    } cases[] = {
        {"info " + q(big), 1, limit},
        {"check " + q(big), 1, limit},
        {"check --max-pixels 0 " + q(big), 1, kernel},
        {"delay " + q(big) + " 5", 1, kernel},
        {"append " + q(big) + " " + img, 1, limit},
        {"delete " + q(big) + " 1", 1, limit},
        {"append " + q(wide0) + " " + img, 1, zeroWide},
        {"insert " + q(wide0) + " 1 " + img, 1, zeroWide},
        {"replace " + q(high0) + " 1 " + img, 1, "a picture of 8 x 0 pixels, 0 pixels high"},
        {"info " + q(deep), 1, "ResultBadFormat (-9): not a FLIC file that the filter accepts, "
                                    "or a chunk that cannot be decoded: the header gives 16 bits "
                                    "per pixel, and an FLC file has 8"},
        {"delay " + q(deep) + " 5", 1, "the header gives 16 bits per pixel"},
        {"info " + q(fli), 1, "321 x 200 pixels, and an FLI picture is at most 320 x 200"},
        {"check " + q(many), 1, "the header counts 4001 pages, and an FLC holds at most 4000"},
        {"append " + q(readOnly) + " " + img, 1, readOnlyText},
        {"insert " + q(readOnly) + " 1 " + img, 1, readOnlyText},
        {"replace " + q(readOnly) + " 1 " + img, 1, readOnlyText},
        {"delete " + q(readOnly) + " 1", 1, readOnlyText},
        {"delay " + q(readOnly) + " 5", 1, readOnlyText},
        {"append " + q(shortFrame) + " " + img, 1, past},
        {"replace " + q(shortFrame) + " 1 " + img, 1, past},
        {"append " + q(uncounted) + " " + img, 1,
         "the header counts 0 pages, and its size field (160 bytes) takes in more than those "
         "pages and one ring frame (144 bytes): the header and the frames disagree"},
        {"delete " + q(shortSize) + " 1", 1,
         "the header counts 2 pages, which end at byte 160, and its size field (140 bytes) ends "
         "before them"},
        {"insert " + q(shortSize) + " 1 " + img, 1, "its size field (140 bytes) ends before them"},
        {"replace " + q(shortSize) + " 2 " + img, 1, "its size field (140 bytes) ends before them"},
        {"delay " + q(flc) + " 4294967295", 2,
         "MS must be a whole number of milliseconds from 0 to 2147483647, not '4294967295'"},
        {"new " + q(dir + "/x.flc") + " " + img + " --delay 2147483648", 2,
         "--delay needs a whole number of milliseconds from 0 to 2147483647"},
        {"new '' " + img, 2, "FILE must name a file"},
        {"new " + q(dir + "/") + " " + img, 1, dir + "/ is a directory"},
        {"build -f " + q(dir + "/") + " " + img, 1, dir + "/ is a directory"},
    };
    const std::vector<std::string> before = fx::folderEntries(dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const fx::FlicRun r = runFlic(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("result 0"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(".flic-"), std::string::npos) << "names a working copy: " << r.err;
        EXPECT_EQ(fx::folderEntries(dir), before);
    }
    EXPECT_EQ(fx::readFile(shortFrame), cutBytes);
    EXPECT_EQ(fx::readFile(readOnly), small.bytes());
}

// More pages than an FLC holds are refused before any image is read: the
// images named here do not exist, and the message is the page limit's.
TEST_F(CliMessages, PageLimitBeforeTheWork)
{
    put("full.flc", headerOnly(0xAF12, 4000, 8, 4));
    // Names relative to the folder, so that 4001 of them fit in a command.
    std::string images;
    for (int i = 0; i < 4001; i++)
        images += " missing.png";
    struct Case {
        std::string args;
    } cases[] = {
        {"build new.flc" + images},
        {"append full.flc missing.png"},
        {"append plain.flc" + images},
        {"insert full.flc 3 missing.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.substr(0, 80));
        fx::FlicRun r;
        r.status = fx::runCommand("cd " + q(dir) + " && " + fx::flicProgram() + " " + c.args,
                                  &r.out, &r.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("an FLC holds at most 4000 pages"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("missing.png"), std::string::npos) << r.err;
    }
    EXPECT_NE(access((dir + "/new.flc").c_str(), F_OK), 0);
}

// A FIFO as the animation is refused at once by every command that reads
// one, with nothing writing to it; an image comes through a pipe.
TEST_F(CliMessages, InputsThatAreNotPlainFiles)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string f = q(fifo), img = q(image);
    for (const std::string &args :
         {"info " + f, "info --json " + f, "check " + f, "export " + f + " " + q(dir + "/out"),
          "gif " + f + " " + q(dir + "/o.gif"), "stamp " + f + " " + q(dir + "/o.png"),
          "delete " + f + " 1", "delay " + f + " 5", "append " + f + " " + img,
          "insert " + f + " 1 " + img, "replace " + f + " 1 " + img}) {
        SCOPED_TRACE(args);
        const fx::FlicRun r = runFlic(args, "timeout 10");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(fifo + ": a FIFO, not a regular file"), std::string::npos) << r.err;
    }
    const std::string made = dir + "/piped.flc";
    fx::FlicRun piped;
    piped.status = fx::runCommand("(cat " + img + " | " + fx::flicProgram() + " new " +
                                      q(made) + " /dev/stdin)",
                                  &piped.out, &piped.err);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(runFlic("check " + q(made)).status, 0);
    // A build reads its files twice and a pipe among them once.
    const std::string built = dir + "/built.flc", piped3 = dir + "/piped3.flc";
    ASSERT_EQ(runFlic("build " + q(built) + " " + img + " " + img + " " + img).status, 0);
    piped.status = fx::runCommand("(cat " + img + " | " + fx::flicProgram() + " build " +
                                      q(piped3) + " " + img + " /dev/stdin " + img + ")",
                                  &piped.out, &piped.err);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(fx::readFile(piped3), fx::readFile(built));
    // The pixel limit reads the same stream, once.
    piped.status = fx::runCommand("(cat " + img + " | " + fx::flicProgram() + " new -f " +
                                      q(made) + " /dev/stdin --max-pixels 31)",
                                  &piped.out, &piped.err);
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("8 x 4 = 32 pixels, more than the limit of 31"), std::string::npos)
        << piped.err;
}

// info and check take several files: a line (a block) each, all of them
// read, exit 1 when any fails.
TEST_F(CliMessages, SeveralFiles)
{
    const std::string junk = put("junk.flc", fx::Bytes(300, 'x'));
    const std::string empty = put("empty.flc", headerOnly(0xAF12, 0, 8, 4));
    const fx::FlicRun check = runFlic("check " + q(flc) + " " + q(junk) + " " + q(empty));
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, flc + ": 2 pages, all decode\n" + empty + ": 0 pages, all decode\n");
    EXPECT_NE(check.err.find(junk + ": ResultBadFormat"), std::string::npos) << check.err;
    EXPECT_EQ(runFlic("check " + q(flc) + " " + q(empty)).status, 0);

    const fx::FlicRun json = runFlic("info --json " + q(junk) + " " + q(flc) + " " + q(empty));
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2) << json.out;
    EXPECT_NE(json.out.find("\"pages\": 0"), std::string::npos) << json.out;
    // A file of no pages has no first frame, so no stamp to be unreadable.
    const fx::FlicRun text = runFlic("info " + q(empty));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("stamp:       none\n"), std::string::npos) << text.out;
    const fx::FlicRun help = runFlic("help delete");
    EXPECT_NE(help.out.find("Deleting page 1 drops the postage stamp"), std::string::npos) << help.out;
}

// The system's reason for a failed open or write, not a guess.
TEST_F(CliMessages, SystemReasons)
{
    fx::Animation demo = fx::demoAnimation();
    const std::string anim = put("demo.flc", demo.bytes());
    const fx::FlicRun gif = runFlic("gif " + q(anim) + " " + q(dir + "/demo.gif"), "ulimit -f 1;");
    EXPECT_EQ(gif.status, 1);
    EXPECT_NE(gif.err.find("File too large"), std::string::npos) << gif.err;
    EXPECT_EQ(gif.err.find("disk full?"), std::string::npos) << gif.err;

    ASSERT_TRUE(fx::shareWithUnprivileged(dir));
    ASSERT_TRUE(fx::shareWithUnprivileged(anim));
    ASSERT_EQ(chmod(anim.c_str(), 0444), 0);
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    fx::asUnprivilegedUser([&] {
        const fx::FlicRun r = runFlic("append " + q(anim) + " " + q(image));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot be opened (Permission denied)"), std::string::npos) << r.err;
        const fx::FlicRun d = runFlic("delay " + q(anim) + " 5");
        EXPECT_EQ(d.status, 1);
        EXPECT_NE(d.err.find("for writing: Permission denied"), std::string::npos) << d.err;
    });
    EXPECT_EQ(fx::readFile(anim), demo.bytes());
}

// A page 0 pixels wide decodes to nothing (the sanitizer build checks that
// no row is copied from or to nowhere), and a truecolour image larger than
// the colour reduction's memory-saving threshold makes a file (the
// sanitizer build checks that nothing of ours leaks).
TEST_F(CliMessages, EmptyPagesAndLargeImages)
{
    const std::string wide0 = put("wide0.flc", headerOnly(0xAF12, 1, 0, 4));
    const fx::FlicRun check = runFlic("check " + q(wide0));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, wide0 + ": 1 page, all decode\n");
    const fx::FlicRun exported = runFlic("export " + q(wide0) + " " + q(dir + "/out"));
    EXPECT_EQ(exported.err.find("runtime error"), std::string::npos) << exported.err;

    fx::FlicRun draw;
    draw.status = fx::runCommand(std::string(FLIC_BIN_DIR) + "/flic-drawframes " + q(dir) +
                                     " 1 2100 2100",
                                 &draw.out, &draw.err);
    ASSERT_EQ(draw.status, 0) << draw.err;
    const fx::FlicRun made = runFlic("new " + q(dir + "/large.flc") + " " +
                                     q(dir + "/frame-001.png"));
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
}

} // namespace
