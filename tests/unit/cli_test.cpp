// The command-line host end to end: exit codes, messages, info output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.h"
#include "test_util.h"
#include "unprivileged.h"

namespace {

// Drives the built flic program through a shell and judges it from outside: exit status, text on
// each stream, and the bytes and names of the files left behind. The fixture gives its tests a
// fresh folder holding a demo FLC file, plus the in-memory animation that file was written from,
// so expected page counts and contents come from the model. A refusal test takes the file's bytes
// first, runs the refused commands, then compares the bytes again. Throughout, status 2 means the
// command line or page number was wrong and status 1 means the work itself failed.
std::string flic() { return std::string(FLIC_BIN_DIR) + "/flic"; }

// Wraps a word for the shell. The text must hold no single quote of its own, since that would end
// the quoting early.
std::string quote(const std::string &s) { return "'" + s + "'"; }

// status has no initial value, so it must be assigned from fx::runCommand before it is read.
struct CliRun {
    int status;
    std::string out, err;
};

// args is pasted into a shell command as it stands: spaces separate arguments, so every path in it
// has to go through quote() first.
CliRun run(const std::string &args)
{
    CliRun r;
    r.status = fx::runCommand(flic() + " " + args, &r.out, &r.err);
    return r;
}

// Each test gets its own instance, and with it its own folder, so a test may edit or replace the
// sample without affecting the next one.
class Cli : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        // With an empty dir the paths below would start at the root folder. A fatal failure here
        // makes gtest skip the test body, while TearDown still runs.
        ASSERT_FALSE(dir.empty());
        sample = dir + "/demo.flc";
        animation = fx::demoAnimation();
        ASSERT_TRUE(fx::writeFile(sample, animation.bytes()));
    }
    // Runs after a failed assertion in the test body too, so tests need no cleanup of what they
    // put in dir.
    void TearDown() override { fx::runCommand("rm -rf " + quote(dir), nullptr, nullptr); }

    std::string dir, sample;
    // The 1 x 1 size is only a placeholder until SetUp assigns the demo animation. Tests take the
    // expected page count and the original bytes from here.
    fx::Animation animation{0xAF12, 1, 1};
};

// Help that was asked for goes to standard output with status 0; a misuse goes to standard error
// with status 2. Each row therefore expects text on one stream and silence on the other. Rows such
// as "delete a b" name files that the test never makes, so their status 2 has to come from the
// arguments alone.
TEST_F(Cli, UsageAndHelp)
{
    // An empty text: nothing at all on that stream.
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
        {"help gif", 0, "a delay of 0, which leaves the rate to the player, becomes 100 ms", ""},
        {"append --help", 0, "loses at most the page being appended", ""},
        {"delete --help", 0, "The edit runs on a copy beside FILE", ""},
        {"build -h", 0, "-f, --force", ""},
        {"build -h", 0, "--jobs N", ""},
        {"build a.flc b.png --jobs 0", 2, "", "--jobs needs a number of threads from 1 to 1024"},
        {"", 2, "", "usage: flic"},
        {"frobnicate", 2, "", "no command 'frobnicate'"},
        {"help frobnicate", 2, "", "no command"},
        {"info", 2, "", "info takes one FILE"},
        {"info --bogus x", 2, "", "unknown option --bogus"},
        {"--bogus", 2, "", "unknown option"},
        {"export a", 2, "", "export takes FILE and OUTDIR"},
        {"export a b --page x", 2, "", "--page needs a page number"},
        {"export a b --page 1 --page 2", 2, "", "option --page is given more than once"},
        {"help --help", 0, "usage: flic", ""},
        {"delete a b", 2, "", "PAGE must be a page number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Looks at the first character: an empty literal points at its terminating zero, which
        // selects the check for silence.
        if (*c.inOut) {
            EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
        if (*c.inErr) {
            EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(Cli, InfoDescribesTheFile)
{
    CliRun r = run("info " + quote(sample));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("FLC animation"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("97 x 61 pixels, 8 bits per pixel"), std::string::npos) << r.out;
    // The count comes from the animation in memory, so a change to the demo needs no edit here,
    // unlike the size and delay, which are written out.
    EXPECT_NE(r.out.find("pages:       " + std::to_string(animation.pages.size())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("delay:       66 ms"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Raw, RLE, Delta."), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;

    CliRun j = run("info --json " + quote(sample));
    ASSERT_EQ(j.status, 0) << j.err;
    // The plain literals are wrapped in std::string because a braced list in a range-for needs one
    // common type, and the "pages" entry is already a std::string.
    for (const std::string &key :
         {std::string("\"format\": \"FLC\""), std::string("\"width\": 97"),
          std::string("\"height\": 61"), std::string("\"depth\": 8"),
          "\"pages\": " + std::to_string(animation.pages.size()), std::string("\"delay_ms\": 66")})
        EXPECT_NE(j.out.find(key), std::string::npos) << key << " in " << j.out;
    // With a brace first and a brace and newline last, no other text surrounds the JSON on
    // standard output, where a program reading it would stumble.
    EXPECT_EQ(j.out.front(), '{');
    EXPECT_EQ(j.out.substr(j.out.size() - 2), "}\n");

    // A name that starts with a dash, after "--".
    ASSERT_TRUE(fx::writeFile(dir + "/-dash.flc", animation.bytes()));
    std::string out, err;
    // The cd is what makes the name begin with a dash: under its full path it would begin with a
    // slash and never look like an option. It also means that FLIC_BIN_DIR must be an absolute
    // path.
    EXPECT_EQ(fx::runCommand("cd " + quote(dir) + " && " + flic() + " info -- -dash.flc", &out, &err),
              0)
        << err;
    EXPECT_NE(out.find("-dash.flc: FLC animation"), std::string::npos) << out;
}

TEST_F(Cli, RefusalsNameTheResultCode)
{
    std::string junk = dir + "/junk.flc";
    // 300 bytes are enough for the 128-byte FLIC header, so this file is refused for its content.
    // The 10-byte file below ends inside the header and fails as a read instead.
    ASSERT_TRUE(fx::writeFile(junk, fx::Bytes(300, 'x')));
    std::string shortFile = dir + "/short.flc";
    ASSERT_TRUE(fx::writeFile(shortFile, fx::Bytes(10, 0)));
    // The header and the first frames, the rest cut off.
    std::string cut = dir + "/cut.flc";
    fx::Bytes cutBytes = animation.bytes();
    // Half of the file keeps the header and the early frames, so it opens as a FLIC file and fails
    // only when a page is reached.
    cutBytes.resize(cutBytes.size() / 2);
    ASSERT_TRUE(fx::writeFile(cut, cutBytes));
    struct Case {
        std::string args;
        std::string inErr;
    } cases[] = {
        {"info " + quote(junk), "ResultBadFormat (-9): not a FLIC file"},
        {"info " + quote(shortFile), "ResultReadFailed (-7)"},
        {"info " + quote(dir + "/missing.flc"),
         "ResultFileNotFound (-10): the file to load cannot be opened (No such file or directory)"},
        {"check " + quote(dir), "cannot be opened (Is a directory)"},
        {"check " + quote(junk), "ResultBadFormat"},
        {"new " + quote(dir + "/x.flc") + " " + quote(dir), "cannot open " + dir + ": Is a directory"},
        // An input that fails is named as the input, not as the output.
        {"gif " + quote(cut) + " " + quote(dir + "/cut.gif"), "cut.flc: page "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The list lacks x.flc and cut.gif: a failed new or gif leaves no output behind, not even the
    // pages converted before the failure.
    EXPECT_EQ(fx::folderEntries(dir), (std::vector<std::string>{"cut.flc", "demo.flc", "junk.flc",
                                                                "short.flc"}));
}

// What a command prints is its result: output that cannot be written (a
// full disk, a closed descriptor) fails the command, even --help.
TEST_F(Cli, LostOutputIsAFailure)
{
    // On /dev/full every write fails as if the disk had no space. Systems without the device skip
    // the test.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // The last two rows lose their output as well but have failed already for another reason: that
    // first reason must still be the one reported, and a usage error keeps its status 2.
    struct Case {
        std::string command;
        int status;
        const char *inErr;
    } cases[] = {
        {"check " + quote(sample) + " >/dev/full", 1, "cannot write to standard output"},
        {"info --json " + quote(sample) + " >/dev/full", 1, "cannot write to standard output"},
        {"--help >/dev/full", 1, "cannot write to standard output"},
        {"info " + quote(sample) + " >&-", 1, "cannot write to standard output"},
        {"info " + quote(dir + "/missing.flc") + " >&-", 1, "ResultFileNotFound"},
        {"info >&-", 2, "info takes one FILE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        CliRun r;
        // The parentheses run the row in a subshell, so that its redirection applies to flic
        // itself and stays inside the outer command.
        r.status = fx::runCommand("(" + flic() + " " + c.command + ")", &r.out, &r.err);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    }
}

// stamp, gif and export write files that replace what bears their name, but
// never the animation itself, never a half file, never a device or a pipe
// by a file of its own.
TEST_F(Cli, OutputsDoNotDestroyWhatTheyReplace)
{
    const fx::Bytes before = fx::readFile(sample);
    const std::string pages = dir + "/pages";
    ASSERT_EQ(mkdir(pages.c_str(), 0777), 0);
    // The animation is stored under the very name export gives to page 3, so exporting into this
    // folder would overwrite its own input.
    const std::string asPage = pages + "/page-0003.png";
    ASSERT_TRUE(fx::writeFile(asPage, before));
    // The output has another name than the animation but leads to the same file, so comparing the
    // two paths as text would not catch it.
    const std::string link = dir + "/link.gif";
    ASSERT_EQ(symlink(sample.c_str(), link.c_str()), 0);
    // animation is the file that must come through unchanged: the sample in some rows, the copy
    // posing as a page in others.
    struct Case {
        std::string args;
        std::string animation;
        const char *inErr;
    } refusals[] = {
        {"stamp " + quote(sample) + " " + quote(sample), sample, "are the same file"},
        {"gif " + quote(sample) + " " + quote(link), sample, "are the same file"},
        {"export " + quote(asPage) + " " + quote(pages), asPage, "are the same file"},
        {"export " + quote(asPage) + " " + quote(pages) + " --page 3", asPage, "are the same file"},
        {"stamp " + quote(sample) + " " + quote(pages), sample, "pages is a directory"},
        {"gif " + quote(sample) + " " + quote(pages), sample, "pages is a directory"},
    };
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        EXPECT_EQ(fx::readFile(c.animation), before);
    }
    // Export would write pages 1 and 2 before it came to the clash at page 3, yet neither is here:
    // the refusal leaves no part of the export behind.
    EXPECT_EQ(fx::folderEntries(pages), std::vector<std::string>{"page-0003.png"});

    // A device is written into; a failed write leaves it where it was.
    if (access("/dev/full", W_OK) == 0) {
        const std::string full = dir + "/full.out";
        // The output is reached through a link inside dir, so the test can see whether its name
        // survives without touching the real device.
        ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
        for (const char *command : {"stamp", "gif"}) {
            SCOPED_TRACE(command);
            CliRun r = run(std::string(command) + " " + quote(sample) + " " + quote(full));
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("cannot write " + full), std::string::npos) << r.err;
            struct stat st;
            // lstat looks at the link itself where stat would follow it to the device. A cleanup
            // that deletes a failed output would remove the name, and a rename over it would leave
            // a regular file; both show up here.
            ASSERT_EQ(lstat(full.c_str(), &st), 0) << "the output's name was removed";
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        // Removed so that the folder listing below is the same whether or not this block ran.
        unlink(full.c_str());
    }
    // A pipe, with a reader: the GIF goes through it, and the pipe stays.
    const std::string fifo = dir + "/pipe", caught = dir + "/caught.gif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CliRun r;
    // Opening a FIFO for writing blocks until somebody reads it, so the reader is started first,
    // in the background. The timeout ends a reader to whom nothing is written, and wait holds the
    // shell until cat has finished, so that caught.gif is complete when it is read.
    r.status = fx::runCommand("(timeout 20 cat " + quote(fifo) + " >" + quote(caught) + " & " + flic() +
                                  " gif " + quote(sample) + " " + quote(fifo) + "; wait)",
                              &r.out, &r.err);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const fx::Bytes gif = fx::readFile(caught);
    // Fatal, because the next check steps six bytes into the buffer.
    ASSERT_GT(gif.size(), 6u);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
    // The FIFO and the link are still there under their names, and no temporary file stands beside
    // them.
    EXPECT_EQ(fx::folderEntries(dir),
              (std::vector<std::string>{"caught.gif", "demo.flc", "link.gif", "pages", "pipe"}))
        << "a working file was left";

    // Standard output, a pipe or a file: it holds the picture and nothing
    // else, and the report goes to standard error.
    struct Out {
        // head and tail are the first and last bytes of a complete picture. Checking both ends
        // shows that no report text got in before or after it.
        const char *command;
        const char *redirect;
        std::string head, tail;
    } outs[] = {
        {"gif", "| cat", "GIF89a", std::string(1, '\x3b')},
        {"gif", "", "GIF89a", std::string(1, '\x3b')},
        {"stamp", "| cat", "\x89PNG", "IEND\xae\x42\x60\x82"},
        {"stamp", "", "\x89PNG", "IEND\xae\x42\x60\x82"},
    };
    for (const Out &c : outs) {
        SCOPED_TRACE(std::string(c.command) + " /dev/stdout " + c.redirect);
        CliRun o;
        o.status = fx::runCommand("(" + flic() + " " + c.command + " " + quote(sample) +
                                      " /dev/stdout " + c.redirect + ")",
                                  &o.out, &o.err);
        EXPECT_EQ(o.status, 0) << o.err;
        // Makes both substr calls below valid and keeps head and tail from overlapping in a short
        // output.
        ASSERT_GT(o.out.size(), c.head.size() + c.tail.size());
        EXPECT_EQ(o.out.substr(0, c.head.size()), c.head);
        EXPECT_EQ(o.out.substr(o.out.size() - c.tail.size()), c.tail) << "something follows the picture";
        EXPECT_NE(o.err.find("wrote"), std::string::npos) << o.err;
    }
}

// A header that claims a huge picture, over a small file whose chunks would
// each clear all of it: the commands that decode refuse it before loading,
// and info tells its delay without decoding a page.
TEST_F(Cli, PixelLimit)
{
    fx::HeaderFields f;
    f.frames = 1;
    // 32768 x 32767 = 1073709056 pixels, 32768 short of 2^30 and far above the default limit. Both
    // sides fit the 16-bit header fields, so the file is well formed and only its size speaks
    // against it.
    f.width = 32768;
    f.height = 32767;
    f.speed = 40;
    // The sub-chunks carry no data, so 2000 of them make a small file, yet decoding them would
    // mean about 2 x 10^12 pixel writes. A command that loaded the frame before checking would
    // seem to hang.
    std::vector<fx::Bytes> blacks(2000, fx::subChunk(13, {}));
    std::string bomb = dir + "/bomb.flc";
    ASSERT_TRUE(fx::writeFile(bomb, fx::file(f, {fx::frame(blacks)})));
    const fx::Bytes bombBytes = fx::readFile(bomb);

    CliRun info = run("info --json " + quote(bomb));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"width\": 32768, \"height\": 32767"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"delay_ms\": 40"), std::string::npos) << info.out;
    // The stamp is the one part of the report that needs decoding, so info says why it is left out
    // and still prints the rest.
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
        {"check --max-pixels -5 " + quote(sample), 2},
    };
    const fx::Bytes before = fx::readFile(sample);
    // The limit is inclusive: 5917 pixels are more than 5916 and refused, but not more than 5917.
    // A limit of 0 turns the check off, or the sample would fail it. Values that are not a count,
    // such as "lots" and -5, are usage errors.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Only a refusal for size has to name the limit and the option that raises it; the usage
        // errors have messages of their own.
        if (c.status == 1) {
            EXPECT_NE(r.err.find("more than the limit of"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--max-pixels"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(fx::readFile(sample), before);
    EXPECT_EQ(fx::readFile(bomb), bombBytes);
}

// Indexed PNG sources keep their pictures and palettes exactly through
// build, append, insert, replace and delete, each step checked against a
// plain list of the pages.
TEST_F(Cli, EditsMatchAModel)
{
    // A fixed seed gives the same pictures and palettes on every run, so a failure can be
    // repeated.
    fx::Rng rng(99);
    const int w = 23, h = 11;
    std::vector<std::string> images;
    std::vector<fx::Picture> pictures;
    std::vector<fx::Palette> palettes;
    for (int i = 0; i < 5; i++) {
        pictures.push_back(fx::randomPicture(rng, w, h));
        palettes.push_back(fx::randomPalette(rng));
        images.push_back(dir + "/p" + std::to_string(i) + ".png");
        ASSERT_TRUE(fx::writeIndexedPng(images.back(), pictures.back(), palettes.back()));
    }
    const std::string file = dir + "/model.flc";
    std::vector<int> model; // source index of every page
    // Compares the file with model, which is captured by reference and so must be updated before
    // the call. A failed ASSERT in here leaves only the lambda, not the test.
    const auto expectModel = [&](const std::string &step) {
        SCOPED_TRACE(step);
        std::vector<fx::HostPage> pages;
        ASSERT_EQ(fx::hostLoadAll(file, &pages, true), ResultOk);
        // Fatal, since the loop below indexes pages by the length of model.
        ASSERT_EQ(pages.size(), model.size());
        for (size_t i = 0; i < model.size(); i++) {
            EXPECT_TRUE(pages[i].picture == pictures[size_t(model[i])]) << "page " << i + 1;
            EXPECT_EQ(pages[i].palette, palettes[size_t(model[i])]) << "page " << i + 1;
        }
        CliRun check = run("check " + quote(file));
        EXPECT_EQ(check.status, 0) << check.err;
    };

    // The steps share one file and each builds on the one before, so their order matters. pages is
    // the whole expected list after the step, not the change: inserting image 4 as page 2 of {0,
    // 1, 2, 3} gives {0, 4, 1, 2, 3}. Inserting at 5 when there are 4 pages is allowed and
    // reported as an append. Once deleting page 1 has dropped the stamp, no later step brings one
    // back.
    struct Step {
        std::string args;
        std::vector<int> pages;
        const char *inOut;
        bool stamp; // page 1 carries a postage stamp
    } steps[] = {
        {"build " + quote(file) + " " + quote(images[0]) + " " + quote(images[1]) + " " +
             quote(images[2]) + " --delay 70",
         {0, 1, 2}, "3 pages of 23 x 11 pixels, with a postage stamp, 70 ms a page", true},
        {"append " + quote(file) + " " + quote(images[3]), {0, 1, 2, 3}, "appended 1 page; 4 pages now",
         true},
        {"insert " + quote(file) + " 2 " + quote(images[4]), {0, 4, 1, 2, 3}, "as page 2; 5 pages now",
         true},
        {"replace " + quote(file) + " 4 " + quote(images[0]), {0, 4, 1, 0, 3}, "replaced page 4", true},
        {"replace " + quote(file) + " 1 " + quote(images[2]), {2, 4, 1, 0, 3}, "replaced page 1", true},
        // The new first page is a key frame, which carries no stamp.
        {"delete " + quote(file) + " 1", {4, 1, 0, 3}, "deleted page 1; 4 pages left", false},
        {"insert " + quote(file) + " 5 " + quote(images[2]), {4, 1, 0, 3, 2}, "appended", false},
        {"replace " + quote(file) + " 5 " + quote(images[1]), {4, 1, 0, 3, 1}, "replaced page 5", false},
        {"insert " + quote(file) + " 1 " + quote(images[3]), {3, 4, 1, 0, 3, 1}, "as page 1", false},
        {"append " + quote(file) + " " + quote(images[0]) + " " + quote(images[4]),
         {3, 4, 1, 0, 3, 1, 0, 4}, "appended 2 pages; 8 pages now", false},
    };
    for (const Step &step : steps) {
        CliRun r = run(step.args);
        // Fatal: after a failed step the file no longer matches the later lists, and every further
        // comparison would fail for that reason alone.
        ASSERT_EQ(r.status, 0) << step.args << ": " << r.err;
        EXPECT_NE(r.out.find(step.inOut), std::string::npos) << r.out;
        model = step.pages;
        expectModel(step.args);
        CliRun info = run("info --json " + quote(file));
        EXPECT_NE(info.out.find(step.stamp ? "\"stamp\": {" : "\"stamp\": null"),
                  std::string::npos)
            << step.args << ": " << info.out;
    }
    CliRun info = run("info --json " + quote(file));
    // The 70 ms were given to build alone, so this shows that nine edits have carried the delay
    // along.
    EXPECT_NE(info.out.find("\"pages\": 8, \"delay_ms\": 70"), std::string::npos) << info.out;
    // The five images, model.flc and the fixture's demo.flc make seven entries.
    EXPECT_EQ(fx::folderEntries(dir).size(), images.size() + 2) << "a working file was left";
}

// build saves every page but the last with no ring frame behind it; the
// file it leaves is the one that new and then appends of the same images,
// each page closed by its ring frame, make: byte for byte.
TEST_F(Cli, BuildIsTheFileOfNewAndAppends)
{
    fx::Rng rng(43);
    const fx::Palette pal = fx::randomPalette(rng);
    for (const int w : {317, 64}) {
        SCOPED_TRACE(testing::Message() << w << " pixels wide");
        std::string images;
        fx::Picture picture = fx::randomPicture(rng, w, 30, 8);
        for (int i = 0; i < 5; i++) {
            const std::string name = dir + "/b" + std::to_string(i) + ".png";
            ASSERT_TRUE(fx::writeIndexedPng(name, picture, pal));
            images += " " + quote(name);
            picture = i == 2 ? fx::Picture(w, 30, 1) : fx::mutate(rng, picture, 8);
        }
        const std::string first = quote(dir + "/b0.png");
        const std::string rest = images.substr(images.find(' ', 1));
        for (const std::string stamp : {"", " --no-stamp"}) {
            SCOPED_TRACE(stamp);
            const std::string built = dir + "/built.flc", stepped = dir + "/stepped.flc";
            CliRun r = run("build -f" + stamp + " " + quote(built) + images);
            ASSERT_EQ(r.status, 0) << r.err;
            r = run("new -f" + stamp + " " + quote(stepped) + " " + first);
            ASSERT_EQ(r.status, 0) << r.err;
            r = run("append " + quote(stepped) + rest);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(fx::readFile(built), fx::readFile(stepped));
        }
    }
}

// Whatever an edit or a build writes over, the file ends where its size
// field says: an old ring frame longer than the page and ring frame that
// take its place, or a longer last page, leaves nothing behind. 317 pixels
// wide: the pages go as BYTE_RUN, whose length follows the picture.
TEST_F(Cli, EditsAndBuildsEndTheFileAtItsSizeField)
{
    fx::Rng rng(17);
    const int w = 317, h = 200;
    const fx::Palette pal = fx::randomPalette(rng);
    const std::string noise = dir + "/noise.png", noise2 = dir + "/noise2.png",
                      flat = dir + "/flat.png", near = dir + "/near.png";
    const fx::Picture noisy = fx::randomPicture(rng, w, h);
    ASSERT_TRUE(fx::writeIndexedPng(noise, noisy, pal));
    ASSERT_TRUE(fx::writeIndexedPng(noise2, fx::randomPicture(rng, w, h), pal));
    ASSERT_TRUE(fx::writeIndexedPng(flat, fx::Picture(w, h, 3), pal));
    ASSERT_TRUE(fx::writeIndexedPng(near, fx::mutate(rng, noisy), pal));
    const std::string file = dir + "/sized.flc";
    const std::string f = quote(file) + " ";
    const auto q = [](const std::string &s) { return quote(s); };
    // Each step runs on what the step before left.
    const std::vector<std::vector<std::string>> sequences = {
        {"build -f " + f + q(noise) + " " + q(flat)},
        {"build -f " + f + q(flat) + " " + q(noise) + " " + q(flat) + " " + q(noise)},
        // The ring frame from a flat page back to the noise is long; a
        // noise page in its place is shorter, with a ring frame that changes nothing.
        {"build -f " + f + q(noise) + " " + q(flat), "append " + f + q(noise),
         "append " + f + q(flat), "append " + f + q(near) + " " + q(noise)},
        {"build -f " + f + q(noise) + " " + q(flat), "replace " + f + "2 " + q(noise),
         "replace " + f + "2 " + q(flat), "replace " + f + "1 " + q(flat),
         "replace " + f + "1 " + q(noise2)},
        {"build -f " + f + q(noise) + " " + q(flat) + " " + q(noise2), "insert " + f + "3 " + q(noise),
         "insert " + f + "1 " + q(flat), "delete " + f + "5", "delete " + f + "1",
         "delete " + f + "2", "insert " + f + "3 " + q(near)},
        // A last page whose ring frame back to the noise is long, replaced
        // by one near the noise: a short ring frame.
        {"build -f " + f + q(noise) + " " + q(noise2), "replace " + f + "2 " + q(near),
         "replace " + f + "2 " + q(noise)},
        {"new -f " + f + q(flat), "append " + f + q(noise), "delete " + f + "2",
         "append " + f + q(noise2), "replace " + f + "2 " + q(flat)},
    };
    for (const std::vector<std::string> &steps : sequences) {
        for (const std::string &step : steps) {
            SCOPED_TRACE(step);
            const CliRun r = run(step);
            ASSERT_EQ(r.status, 0) << r.err;
            const fx::Bytes b = fx::readFile(file);
            ASSERT_GE(b.size(), 128u);
            EXPECT_EQ(fx::u32(b, 0), b.size()) << "bytes behind the size field";
            EXPECT_EQ(run("check " + quote(file)).status, 0);
        }
    }
}

// Three pages of 5 x 3 whose last frame is one BYTE_RUN sub-chunk of odd
// size padded to even, the file ending before that pad byte: the header's
// size and the frame's size both count the byte the file lacks. lastEven:
// a last sub-chunk of even size with no pad behind it, so that the byte
// the file lacks is one of the sub-chunk's own.
fx::Animation shortOfItsPad(const fx::Palette &pal, bool lastEven, fx::Bytes *bytes)
{
    fx::Animation a(0xAF12, 5, 3, 70);
    fx::Rng rng(25);
    a.addFrame(fx::randomPicture(rng, 5, 3), fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    a.addFrame(fx::randomPicture(rng, 5, 3), fx::Pixels::DeltaFlc);
    // Each line a run: a count byte and one packet of 2 bytes, 9 in all.
    const fx::Picture last(5, 3, 7);
    fx::Bytes payload = fx::byteRun(last);
    if (lastEven)
        payload.push_back(0);
    const fx::Bytes sub = fx::subChunk(15, payload);
    a.chunks.push_back(fx::frame({sub}, lastEven ? 0 : 1));
    a.pages.push_back(last);
    a.palettes.push_back(a.palette);
    *bytes = a.bytes();
    bytes->pop_back();
    return a;
}

// A file short by exactly its last pad byte reads whole and takes every
// edit, each of which writes that byte first and leaves a file whose
// length is its size field; any other shortfall is refused as before.
TEST_F(Cli, FilesShortOfTheirLastPadByte)
{
    fx::Rng rng(6);
    const fx::Palette pal = fx::randomPalette(rng);
    fx::Bytes bytes;
    const fx::Animation a = shortOfItsPad(pal, false, &bytes);
    ASSERT_EQ(fx::u32(bytes, 0), bytes.size() + 1);
    const fx::Picture fresh = fx::randomPicture(rng, 5, 3);
    const std::string image = dir + "/fresh.png", file = dir + "/short.flc";
    ASSERT_TRUE(fx::writeIndexedPng(image, fresh, pal));
    const std::string f = quote(file) + " ", img = " " + quote(image);

    // -1 in pages: the fresh picture.
    const auto expectPages = [&](const std::vector<int> &pages) {
        std::vector<fx::HostPage> loaded;
        ASSERT_EQ(fx::hostLoadAll(file, &loaded, true), ResultOk);
        ASSERT_EQ(loaded.size(), pages.size());
        for (size_t i = 0; i < pages.size(); i++) {
            const fx::Picture &want = pages[i] < 0 ? fresh : a.pages[size_t(pages[i])];
            EXPECT_TRUE(loaded[i].picture == want) << "page " << i + 1;
            EXPECT_EQ(loaded[i].palette, pal) << "page " << i + 1;
        }
    };

    ASSERT_TRUE(fx::writeFile(file, bytes));
    CliRun r = run("check " + quote(file));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 pages, all decode"), std::string::npos) << r.out;
    EXPECT_EQ(run("info " + quote(file)).status, 0);
    const std::string out = dir + "/pages";
    r = run("export " + quote(file) + " " + quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fx::folderEntries(out).size(), 3u);
    expectPages({0, 1, 2});
    EXPECT_TRUE(fx::readFile(file) == bytes) << "reading leaves the file as it was";

    const struct {
        std::string args;
        std::vector<int> pages;
    } edits[] = {
        {"append " + f + quote(image), {0, 1, 2, -1}},
        {"insert " + f + "1" + img, {-1, 0, 1, 2}},
        {"insert " + f + "2" + img, {0, -1, 1, 2}},
        {"insert " + f + "3" + img, {0, 1, -1, 2}},
        {"replace " + f + "1" + img, {-1, 1, 2}},
        {"replace " + f + "2" + img, {0, -1, 2}},
        {"replace " + f + "3" + img, {0, 1, -1}},
        {"delete " + f + "1", {1, 2}},
        {"delete " + f + "2", {0, 2}},
        {"delete " + f + "3", {0, 1}},
        {"delay " + f + "100", {0, 1, 2}},
    };
    for (const auto &edit : edits) {
        SCOPED_TRACE(edit.args);
        ASSERT_TRUE(fx::writeFile(file, bytes));
        r = run(edit.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const fx::Bytes b = fx::readFile(file);
        EXPECT_EQ(fx::u32(b, 0), b.size());
        EXPECT_EQ(run("check " + quote(file)).status, 0);
        expectPages(edit.pages);
    }

    // Short by more than the pad, or by a byte that is no pad: refused,
    // the file untouched.
    fx::Bytes noPad;
    shortOfItsPad(pal, true, &noPad);
    fx::Bytes twoShort = bytes;
    twoShort.pop_back();
    fx::Bytes sizeOff = bytes;
    sizeOff[0] = uint8_t(sizeOff[0] + 2);
    const struct {
        const char *name;
        fx::Bytes file;
    } refused[] = {
        {"the byte missing is the sub-chunk's own", noPad},
        {"two bytes missing", twoShort},
        {"a size field past the frame's end", sizeOff},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fx::writeFile(file, c.file));
        for (const std::string &args : {"insert " + f + "1" + img, "delete " + f + "1"}) {
            r = run(args);
            EXPECT_EQ(r.status, 1) << args;
            EXPECT_NE(r.err.find("ResultBadFormat"), std::string::npos) << r.err;
            EXPECT_TRUE(fx::readFile(file) == c.file) << args;
        }
    }
}

TEST_F(Cli, MakingFiles)
{
    CliRun draw;
    draw.status = fx::runCommand(std::string(FLIC_BIN_DIR) + "/flic-drawframes " + quote(dir) +
                                     " 4 41 23",
                                 &draw.out, &draw.err);
    ASSERT_EQ(draw.status, 0) << draw.err;
    // Kept outside dir so that it does not disturb the count of entries below.
    const std::string wide = fx::tempDir() + "/wide.png";
    // 65536 is one more than a 16-bit width field can hold; stored unchecked it would wrap to 0.
    ASSERT_TRUE(fx::writeIndexedPng(wide, fx::Picture(65536, 1), fx::Palette{}));
    const std::string frames = quote(dir + "/frame-001.png") + " " + quote(dir + "/frame-002.png") +
                               " " + quote(dir + "/frame-003.png") + " " +
                               quote(dir + "/frame-004.png");
    const std::string file = dir + "/made.flc";

    CliRun build = run("build " + quote(file) + " " + frames + " --delay 50");
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_NE(build.out.find("4 pages of 41 x 23 pixels"), std::string::npos) << build.out;
    // The reference for every refusal below, none of which may change a byte of made.flc.
    const fx::Bytes made = fx::readFile(file);

    // Insert accepts one position more than replace: with 4 pages it takes 1 to 5, where 5
    // appends, while replace stops at 4. A page of -2 is read as a number out of range, "x" as no
    // number at all. The picture of 41 x 23 = 943 pixels meets a limit of 942, one too few. The
    // rows naming a.png need no such file, since their options are refused first.
    struct Case {
        std::string args;
        int status;
        std::string inErr;
    } refusals[] = {
        {"build " + quote(file) + " " + frames, 1, "exists (give --force to replace it)"},
        {"new " + quote(file) + " " + frames, 2, "new takes FILE and one IMAGE"},
        {"build " + quote(file), 2, "build takes FILE and one IMAGE or more"},
        {"new " + quote(dir + "/x.flc") + " a.png --delay soon", 2, "--delay needs a whole number"},
        {"new " + quote(dir + "/x.flc") + " a.png --stamp b.png --no-stamp", 2, "exclude each other"},
        {"new " + quote(dir + "/x.flc") + " " + quote(dir + "/missing.png"), 1, "missing.png"},
        {"new " + quote(dir + "/x.flc") + " " + quote(sample), 1,
         "flic: cannot read " + sample + ": invalid signature"},
        {"new " + quote(dir + "/x.flc") + " " + quote(dir + "/frame-001.png") + " --max-pixels 942",
         1, "41 x 23 = 943 pixels, more than the limit of 942"},
        {"new " + quote(dir + "/x.flc") + " " + quote(wide), 1,
         "is 65536 x 1 pixels; a FLIC picture is at most 65535 pixels a side"},
        {"insert " + quote(file) + " 0 " + quote(dir + "/frame-001.png"), 2, "insert takes 1 to 5"},
        {"insert " + quote(file) + " 6 " + quote(dir + "/frame-001.png"), 2, "outside"},
        {"insert " + quote(file) + " x " + quote(dir + "/frame-001.png"), 2, "PAGE must be"},
        {"replace " + quote(file) + " 5 " + quote(dir + "/frame-001.png"), 2, "outside the file's 4"},
        {"replace " + quote(file) + " -2 " + quote(dir + "/frame-001.png"), 2, "outside"},
        {"insert " + quote(file) + " 2 " + quote(dir + "/missing.png"), 1, "missing.png"},
        {"append " + quote(file) + " " + quote(sample), 1,
         "flic: cannot read " + sample + ": invalid signature"},
        {"delay " + quote(file) + " -5", 2, "MS must be a whole number"},
        {"delay " + quote(file), 2, "delay takes FILE and MS"},
    };
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.args);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        EXPECT_EQ(fx::readFile(file), made);
        EXPECT_FALSE(fx::readFile(dir + "/x.flc").size()) << "a refused new left a file";
    }
    // The six are demo.flc, made.flc and the four drawn frames.
    EXPECT_EQ(fx::folderEntries(dir).size(), 6u) << "a working file was left";

    CliRun force = run("new -f " + quote(file) + " " + quote(dir + "/frame-002.png") + " --no-stamp");
    ASSERT_EQ(force.status, 0) << force.err;
    CliRun info = run("info --json " + quote(file));
    // One page in place of four shows that -f replaced the file rather than adding to it, and the
    // delay is 0 because no --delay was given.
    EXPECT_NE(info.out.find("\"pages\": 1, \"delay_ms\": 0"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"stamp\": null"), std::string::npos) << info.out;

    CliRun other = run("new -f " + quote(file) + " " + quote(dir + "/frame-002.png") + " --stamp " +
                       quote(dir + "/frame-004.png"));
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(run("info " + quote(file)).out.find("stamp:       "), std::string::npos);
    // stamp exits with 1 when the first frame carries none, so status 0 shows that --stamp put one
    // in.
    EXPECT_EQ(run("stamp " + quote(file) + " " + quote(dir + "/s.png")).status, 0);

    CliRun delay = run("delay " + quote(file) + " 125");
    ASSERT_EQ(delay.status, 0) << delay.err;
    EXPECT_NE(run("info " + quote(file)).out.find("delay:       125 ms"), std::string::npos);

    CliRun gif = run("gif " + quote(sample) + " " + quote(dir + "/demo.gif"));
    ASSERT_EQ(gif.status, 0) << gif.err;
    // GIF counts delays in hundredths of a second, so the sample's 66 ms become 7 hundredths, or
    // 70 ms.
    EXPECT_NE(gif.out.find("wrote 12 pages at 70 ms a page"), std::string::npos) << gif.out;
    const fx::Bytes g = fx::readFile(dir + "/demo.gif");
    ASSERT_GT(g.size(), 6u);
    EXPECT_EQ(std::string(g.begin(), g.begin() + 6), "GIF89a");
}

TEST(CliSamples, InfoOnTheFliSample)
{
    std::string dir = fx::samplesDir();
    // samplesDir gives an empty string when there are no samples, and the test is then skipped
    // rather than failed.
    if (dir.empty())
        GTEST_SKIP() << "no sample folder";
    CliRun a = run("info --json " + quote(dir + "/a.fli"));
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("\"format\": \"FLI\", \"width\": 320, \"height\": 200"),
              std::string::npos)
        << a.out;
    // An FLI header counts its delay in ticks of 1/70 second, so the milliseconds are not exact: 5
    // ticks are 71.4 ms, shown as 71.
    EXPECT_NE(a.out.find("\"pages\": 384, \"delay_ms\": 71"), std::string::npos) << a.out;
}

TEST_F(Cli, StampAndDelete)
{
    CliRun info = run("info " + quote(sample));
    EXPECT_NE(info.out.find("stamp:       97 x 61 pixels"), std::string::npos) << info.out;

    CliRun stamp = run("stamp " + quote(sample) + " " + quote(dir + "/stamp.png"));
    ASSERT_EQ(stamp.status, 0) << stamp.err;
    EXPECT_NE(stamp.out.find("97 x 61 stamp"), std::string::npos) << stamp.out;
    EXPECT_GT(fx::readFile(dir + "/stamp.png").size(), 100u);

    // A sound file whose single frame has no stamp: the command must then report the missing stamp
    // as a failure of its own, not as a bad file.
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
    // 0 and 13 lie just outside the 12 pages on either side. -1 must be taken as a page number out
    // of range, not as an unknown option.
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
    // A page may be stored as a difference from the one before it, so removing page 3 affects how
    // page 4 is rebuilt. Decoding all that is left shows that the chain still holds.
    CliRun check = run("check " + quote(sample));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("11 pages, all decode"), std::string::npos) << check.out;
}

// An edit of a file its user may not write is refused before any work,
// even though the edit goes through a copy that could be renamed over it.
// Root may write any file, so the case runs as an ordinary user.
TEST(CliPermissions, EditsOfAReadOnlyFileAreRefused)
{
    fx::TempDir scratch;
    const std::string dir = scratch.path(), file = dir + "/anim.flc", image = dir + "/page.png";
    ASSERT_FALSE(dir.empty());
    fx::Animation a = fx::demoAnimation();
    ASSERT_TRUE(fx::writeFile(file, a.bytes()));
    fx::Palette pal{};
    pal[3] = 255;
    // The image has the animation's own size, so that its size gives no ground for a refusal and
    // the file's permissions are what is tested.
    ASSERT_TRUE(fx::writeIndexedPng(image, fx::Picture(a.fields.width, a.fields.height, 1), pal));
    ASSERT_TRUE(fx::shareWithUnprivileged(dir));
    ASSERT_TRUE(fx::shareWithUnprivileged(file));
    // Set after the sharing calls, so this mode is the one that holds: 0440 leaves nobody a write
    // bit. The image needs only to be readable.
    ASSERT_EQ(chmod(file.c_str(), 0440), 0);
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    const fx::Bytes before = fx::readFile(file);
    struct Case {
        std::string args, inErr;
    } cases[] = {
        {"delete " + quote(file) + " 1", "anim.flc: page 1 not deleted: cannot open " + file +
                                             " for writing: Permission denied"},
        {"insert " + quote(file) + " 2 " + quote(image),
         "anim.flc: image not inserted: cannot open " + file + " for writing: Permission denied"},
        {"replace " + quote(file) + " 3 " + quote(image),
         "anim.flc: page 3 not replaced: cannot open " + file + " for writing: Permission denied"},
    };
    // Only the commands and their checks run as the other user; the files were made and their
    // modes set before the switch.
    fx::asUnprivilegedUser([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.args);
            const CliRun r = run(c.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("is untouched"), std::string::npos) << r.err;
            EXPECT_EQ(fx::readFile(file), before);
            // The exact list shows that no working copy was left beside the animation.
            EXPECT_EQ(fx::folderEntries(dir), (std::vector<std::string>{"anim.flc", "page.png"}));
        }
    });
}

TEST(CliSamples, FliFilesAreNotEdited)
{
    std::string samples = fx::samplesDir();
    if (samples.empty())
        GTEST_SKIP() << "no sample folder";
    // The edit is tried on a copy, so the shared sample stays intact even if the refusal does not
    // come.
    std::string dir = fx::tempDir(), copy = dir + "/a.fli";
    const fx::Bytes original = fx::readFile(samples + "/a.fli");
    ASSERT_TRUE(fx::writeFile(copy, original));
    // Page 2 exists in this sample, so the refusal can only be about the format and not about the
    // page number.
    CliRun d = run("delete " + quote(copy) + " 2");
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("FLI files are read only, edits need an FLC file"), std::string::npos)
        << d.err;
    EXPECT_EQ(fx::readFile(copy), original);
    // There is no fixture here to remove the folder, so the test does it itself.
    fx::runCommand("rm -rf " + quote(dir), nullptr, nullptr);
}

} // namespace
