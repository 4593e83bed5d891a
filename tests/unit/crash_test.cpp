// Edits that are interrupted: flic run as a child process whose kernel
// stops writing at the Nth write (OMBREL_TEST_FAIL_WRITES), for every N
// until the edit gets through, and flic killed at random moments. What is
// left must be the file before or the file after, every page exact.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "cli_fixture.h"
#include "unprivileged.h"

namespace {

using fx::FlicRun;
using fx::runFlic;
std::string flic() { return fx::flicProgram(); }
std::string quote(const std::string &s) { return fx::quoted(s); }
std::vector<std::string> entries(const std::string &dir) { return fx::folderEntries(dir); }

// The pages a file should show, in order.
struct Expected {
    std::vector<fx::Picture> pages;
    std::vector<fx::Palette> palettes;
};

Expected expectedOf(const fx::Animation &a)
{
    return {a.pages, a.palettes};
}

// Every page of the file decodes to the expected picture and palette.
void expectPages(const std::string &file, const Expected &want)
{
    std::vector<fx::HostPage> pages;
    ASSERT_EQ(fx::hostLoadAll(file, &pages, true), ResultOk) << file;
    ASSERT_EQ(pages.size(), want.pages.size()) << file;
    for (size_t i = 0; i < pages.size(); i++) {
        EXPECT_TRUE(pages[i].picture == want.pages[i]) << file << " page " << i + 1;
        EXPECT_EQ(pages[i].palette, want.palettes[i]) << file << " page " << i + 1;
    }
}

template <typename T> void eraseAt(std::vector<T> *v, size_t i)
{
    v->erase(v->begin() + static_cast<long>(i));
}

// An animation of delta pages, a palette change half way and a ring frame.
fx::Animation smallAnimation(int w, int h, int pages, uint32_t seed)
{
    fx::Rng rng(seed);
    fx::Animation a(0xAF12, w, h, 50);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, w, h, 32);
    a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    for (int i = 1; i < pages; i++) {
        p = fx::mutate(rng, p, 32);
        if (i == pages / 2) {
            pal = fx::randomPalette(rng);
            a.addFrame(p, fx::Pixels::DeltaFlc, fx::Colors::Color256, &pal);
        } else {
            a.addFrame(p, fx::Pixels::DeltaFlc);
        }
    }
    a.addRingFrame();
    return a;
}

// An animation of 320 x 200 key frames, big enough that an edit or an
// export takes a while.
fx::Animation bigAnimation(int pages)
{
    const int w = 320, h = 200;
    fx::Rng rng(11);
    fx::Animation a(0xAF12, w, h, 40);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, w, h, 64);
    a.addFrame(p, fx::Pixels::Copy, fx::Colors::Color256, &pal);
    for (int i = 1; i < pages; i++) {
        p = fx::mutate(rng, p, 64);
        a.addFrame(p, fx::Pixels::Copy);
    }
    a.addRingFrame();
    return a;
}

// flic with the arguments as a child process, its output thrown away and
// its signals at their defaults, except ignored, which it inherits ignored.
// Returns once flic runs: a pipe that the exec closes tells.
pid_t spawnFlic(const std::vector<std::string> &args, int ignored = 0)
{
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(started[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            signal(sig, sig == ignored ? SIG_IGN : SIG_DFL);
        std::string bin = flic();
        std::vector<char *> argv{const_cast<char *>(bin.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(started[1]);
    char byte;
    while (child > 0 && read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(started[0]);
    return child;
}

double secondsToRun(const std::vector<std::string> &args)
{
    auto start = std::chrono::steady_clock::now();
    pid_t child = spawnFlic(args);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Crash : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        ASSERT_FALSE(dir.empty());
        file = dir + "/anim.flc";
    }
    void TearDown() override { fx::runCommand("rm -rf " + quote(dir), nullptr, nullptr); }

    // Runs the command (args hold FILE where the file goes) with writes
    // stopped at every N in turn, first with nothing of the Nth write
    // reaching the file, then with half of it, until the command succeeds.
    // Each run starts from before; afterwards the file is before (with the
    // command's refusal saying so) or, once the command succeeds, after.
    // Extra names in the folder are checked against allowed. Gives the
    // number of writes the successful run made.
    int64_t crashAtEveryWrite(const std::string &args, const fx::Bytes &before,
                              const fx::Bytes &after, bool inPlace = false,
                              const std::function<void(const fx::Bytes &)> &checkPartial = {})
    {
        int64_t writes = -1;
        for (const char *mode : {"", ":partial"}) {
            for (int64_t n = 1;; n++) {
                SCOPED_TRACE(std::string("write ") + std::to_string(n) + mode);
                EXPECT_TRUE(fx::writeFile(file, before));
                FlicRun r = runFlic(args, "OMBREL_TEST_FAIL_WRITES=" + std::to_string(n) + mode);
                const fx::Bytes left = fx::readFile(file);
                EXPECT_EQ(entries(dir), std::vector<std::string>{"anim.flc"})
                    << "a working copy was left behind";
                if (r.status == 0) {
                    EXPECT_EQ(left, after) << r.out;
                    if (writes < 0)
                        writes = n - 1;
                    // Half of the last write may hold all that it changes.
                    EXPECT_TRUE(writes == n - 1 || (*mode && writes == n))
                        << "the two modes disagree on the write count";
                    break;
                }
                EXPECT_EQ(r.status, 1) << r.err;
                // A failed write is the reason, not what it left behind.
                EXPECT_EQ(r.err.find("disagree"), std::string::npos) << r.err;
                if (inPlace) {
                    if (checkPartial)
                        checkPartial(left);
                } else {
                    EXPECT_EQ(left, before) << "an interrupted edit changed the file";
                    EXPECT_NE(r.err.find("is untouched"), std::string::npos) << r.err;
                }
                if (n > 100000 || testing::Test::HasFatalFailure()) {
                    ADD_FAILURE() << "the command never got through";
                    return writes;
                }
                if (testing::Test::HasFailure())
                    return writes; // one broken run says enough
            }
        }
        return writes;
    }

    std::string dir, file;
};

TEST_F(Crash, DeleteAtEveryWrite)
{
    // 13 x 9: odd width; pages 1, a middle one, the last.
    fx::Animation a = smallAnimation(13, 9, 6, 7);
    const fx::Bytes before = a.bytes();
    for (int page : {1, 3, 6}) {
        SCOPED_TRACE("page " + std::to_string(page));
        ASSERT_TRUE(fx::writeFile(file, before));
        FlicRun plain = runFlic("delete " + quote(file) + " " + std::to_string(page));
        ASSERT_EQ(plain.status, 0) << plain.err;
        const fx::Bytes after = fx::readFile(file);
        Expected want = expectedOf(a);
        eraseAt(&want.pages, size_t(page - 1));
        eraseAt(&want.palettes, size_t(page - 1));
        expectPages(file, want);

        int64_t writes =
            crashAtEveryWrite("delete " + quote(file) + " " + std::to_string(page), before, after);
        EXPECT_GT(writes, 0);
        std::cout << "[ crash    ] delete page " << page << ": " << writes
                  << " write points, each stopped whole and half way: file before or after"
                  << std::endl;
    }
}

// Insert and replace move the file's tail as delete does, through the same
// copy; append works in place and may lose only its own page.
TEST_F(Crash, InsertReplaceAndAppendAtEveryWrite)
{
    fx::Animation a = smallAnimation(13, 9, 5, 9);
    const fx::Bytes before = a.bytes();
    fx::Rng rng(4);
    const fx::Picture picture = fx::randomPicture(rng, 13, 9);
    const fx::Palette palette = fx::randomPalette(rng);
    const std::string imageDir = fx::tempDir(), image = imageDir + "/image.png";
    ASSERT_TRUE(fx::writeIndexedPng(image, picture, palette));

    struct Case {
        const char *command;
        int page;
    } cases[] = {{"insert", 1}, {"insert", 3}, {"insert", 6}, {"replace", 1},
                 {"replace", 3}, {"replace", 5}, {"append", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.page));
        const std::string args = std::string(c.command) + " " + quote(file) + " " +
                                 (c.page ? std::to_string(c.page) + " " : "") + quote(image);
        ASSERT_TRUE(fx::writeFile(file, before));
        FlicRun plain = runFlic(args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const fx::Bytes after = fx::readFile(file);
        Expected old = expectedOf(a), want = old;
        const std::string kind = c.command;
        if (kind == "replace") {
            want.pages[size_t(c.page - 1)] = picture;
            want.palettes[size_t(c.page - 1)] = palette;
        } else {
            const size_t at = kind == "append" ? want.pages.size() : size_t(c.page - 1);
            want.pages.insert(want.pages.begin() + long(at), picture);
            want.palettes.insert(want.palettes.begin() + long(at), palette);
        }
        expectPages(file, want);

        const bool inPlace = kind == "append";
        int64_t writes = crashAtEveryWrite(args, before, after, inPlace, [&](const fx::Bytes &left) {
            // An append that reports failure holds the pages that were
            // there, and no more: the header counts the new page only with
            // the append's last write.
            std::string name = dir + "/left.flc";
            ASSERT_TRUE(fx::writeFile(name, left));
            expectPages(name, old);
            unlink(name.c_str());
        });
        EXPECT_GT(writes, 0);
        std::cout << "[ crash    ] " << c.command << " " << (c.page ? std::to_string(c.page) : "")
                  << ": " << writes << " write points, stopped whole and half way: "
                  << (inPlace ? "old pages intact, the new one counted only when complete"
                              : "file before or after")
                  << std::endl;
    }
    fx::runCommand("rm -rf " + quote(imageDir), nullptr, nullptr);
}

// The page count and size field of a file's header, and whether the file
// ends where its size field does.
uint16_t pagesCounted(const fx::Bytes &b) { return b.size() >= 128 ? fx::u16(b, 6) : 0; }
bool endsAtSize(const fx::Bytes &b) { return b.size() >= 128 && fx::u32(b, 0) == b.size(); }

// An append killed at each write it hands to the system in turn (half of
// that write on the disk, OMBREL_TEST_KILL_AT_DISK_WRITE): the file holds
// the old pages, or the new one too once the header counts it, and every
// later edit takes it up: append, insert, replace and delete at page 1, in
// the middle and at the last page, and the delay. Each leaves the pages it
// should, a file that check accepts, and no bytes behind the size field.
TEST_F(Crash, AppendKilledAtEveryDiskWriteLeavesAFileEveryEditTakes)
{
    const int w = 320, h = 200, pages = 4;
    fx::Rng rng(31);
    fx::Animation base(0xAF12, w, h, 40);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, w, h, 64);
    const fx::Picture first = p;
    base.addFrame(p, fx::Pixels::Copy, fx::Colors::Color256, &pal);
    for (int i = 1; i < pages; i++) {
        p = fx::mutate(rng, p, 64);
        base.addFrame(p, fx::Pixels::DeltaFlc);
    }
    base.addRingFrame();
    // The same pages with a ring frame padded far beyond what an append
    // writes in its place (within the most a ring frame of the size can
    // take): the new page and ring frame lie inside it.
    fx::Animation padded = base;
    padded.padLastChunk(120000);

    const std::string imageDir = fx::tempDir();
    const std::string noisy = imageDir + "/noisy.png", likeFirst = imageDir + "/first.png",
                      edit = imageDir + "/edit.png";
    const fx::Picture noise = fx::randomPicture(rng, w, h);
    const fx::Palette noisePal = fx::randomPalette(rng);
    const fx::Picture editPicture = fx::mutate(rng, first, 64);
    const fx::Palette editPal = fx::randomPalette(rng);
    ASSERT_TRUE(fx::writeIndexedPng(noisy, noise, noisePal));
    ASSERT_TRUE(fx::writeIndexedPng(likeFirst, first, pal));
    ASSERT_TRUE(fx::writeIndexedPng(edit, editPicture, editPal));

    struct Source {
        const char *name;
        const fx::Animation &animation;
        std::string image;
        fx::Picture picture;
        fx::Palette palette;
    } sources[] = {
        {"a page longer than the ring frame", base, noisy, noise, noisePal},
        {"a page and ring frame inside a long ring frame", padded, likeFirst, first, pal},
    };
    struct Edit {
        const char *command;
        int page; // 0: none; -1: the middle; -2: the last page
    } edits[] = {{"append", 0},  {"insert", 1},  {"insert", -1}, {"insert", -2},
                 {"replace", 1}, {"replace", -1}, {"replace", -2}, {"delete", 1},
                 {"delete", -1}, {"delete", -2}, {"delay", 0}};
    const std::string work = dir + "/edit.flc";
    int kills = 0;
    for (const Source &src : sources) {
        SCOPED_TRACE(src.name);
        const fx::Bytes before = src.animation.bytes();
        const Expected old = expectedOf(src.animation);
        Expected grown = old;
        grown.pages.push_back(src.picture);
        grown.palettes.push_back(fx::Palette(src.palette));
        const std::string append = "append " + quote(file) + " " + quote(src.image);
        int countedAt = 0; // the kills after which the header counted the page
        int countedKills = 0;
        for (int n = 1;; n++) {
            SCOPED_TRACE("killed at disk write " + std::to_string(n));
            ASSERT_TRUE(fx::writeFile(file, before));
            FlicRun r = runFlic(append, "OMBREL_TEST_KILL_AT_DISK_WRITE=" + std::to_string(n));
            const fx::Bytes left = fx::readFile(file);
            if (r.status == 0) {
                expectPages(file, grown);
                EXPECT_TRUE(endsAtSize(left));
                // The header, counting the page, is the append's last write.
                EXPECT_TRUE(countedKills == 0 || (countedKills == 1 && countedAt == n - 1))
                    << "the page was counted before the append's last write";
                break;
            }
            ASSERT_TRUE(r.status == 137 || r.status == -1) << "not killed: " << r.err;
            kills++;
            // The new page only once the header counts it.
            const bool counted = pagesCounted(left) == pages + 1;
            if (counted) {
                countedKills++;
                countedAt = n;
            }
            const Expected &held = counted ? grown : old;
            expectPages(file, held);
            EXPECT_EQ(runFlic("check " + quote(file)).status, 0);
            for (const Edit &e : edits) {
                const int count = int(held.pages.size());
                const int page = e.page == -1 ? count / 2 + 1 : e.page == -2 ? count : e.page;
                const std::string kind = e.command;
                SCOPED_TRACE(kind + " " + std::to_string(page));
                ASSERT_TRUE(fx::writeFile(work, left));
                std::string args = kind + " " + quote(work);
                if (kind == "delay")
                    args += " 70";
                else if (kind != "append")
                    args += " " + std::to_string(page);
                if (kind != "delete" && kind != "delay")
                    args += " " + quote(edit);
                const FlicRun done = runFlic(args);
                ASSERT_EQ(done.status, 0) << done.err;
                Expected want = held;
                const size_t at = size_t(page - 1);
                if (kind == "append") {
                    want.pages.push_back(editPicture);
                    want.palettes.push_back(editPal);
                } else if (kind == "insert") {
                    want.pages.insert(want.pages.begin() + long(at), editPicture);
                    want.palettes.insert(want.palettes.begin() + long(at), editPal);
                } else if (kind == "replace") {
                    want.pages[at] = editPicture;
                    want.palettes[at] = editPal;
                } else if (kind == "delete") {
                    eraseAt(&want.pages, at);
                    eraseAt(&want.palettes, at);
                }
                expectPages(work, want);
                EXPECT_EQ(runFlic("check " + quote(work)).status, 0);
                // The delay writes its field and nothing else.
                if (kind != "delay") {
                    EXPECT_TRUE(endsAtSize(fx::readFile(work))) << "bytes behind the size field";
                }
                if (HasFailure())
                    break;
            }
            if (HasFailure() || n > 1000)
                break;
        }
    }
    EXPECT_GT(kills, 4);
    std::cout << "[ crash    ] append killed at each of " << kills
              << " disk writes: every later edit took the file up" << std::endl;
    fx::runCommand("rm -rf " + quote(imageDir), nullptr, nullptr);
}

// new and build write under a hidden name: stopped at any write, they leave
// no file (or, with --force, the file that was there) and no working file.
TEST_F(Crash, BuildStoppedLeavesNoHalfFile)
{
    fx::Rng rng(21);
    const std::string imageDir = fx::tempDir();
    std::string images;
    for (int i = 0; i < 4; i++) {
        std::string name = imageDir + "/p" + std::to_string(i) + ".png";
        ASSERT_TRUE(fx::writeIndexedPng(name, fx::randomPicture(rng, 17, 9), fx::randomPalette(rng)));
        images += " " + quote(name);
    }
    FlicRun plain = runFlic("build " + quote(file) + images + " --delay 40");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const fx::Bytes built = fx::readFile(file);
    unlink(file.c_str());

    int64_t n = 1, writes = 0;
    for (;; n++) {
        SCOPED_TRACE("write " + std::to_string(n));
        FlicRun r = runFlic("build " + quote(file) + images + " --delay 40",
                            "OMBREL_TEST_FAIL_WRITES=" + std::to_string(n) + ":partial");
        if (r.status == 0) {
            EXPECT_EQ(fx::readFile(file), built);
            writes = n - 1;
            break;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("was not created"), std::string::npos) << r.err;
        EXPECT_TRUE(entries(dir).empty()) << "a half file or a working file was left";
        if (HasFailure() || n > 100000)
            break;
    }
    // Over an existing file with --force: the old file stays.
    const fx::Bytes old = fx::readFile(file);
    for (int64_t k : {int64_t(1), writes / 2, writes}) {
        FlicRun r = runFlic("build -f " + quote(file) + images,
                            "OMBREL_TEST_FAIL_WRITES=" + std::to_string(k));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(fx::readFile(file), old);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"anim.flc"});
    }
    std::cout << "[ crash    ] build of 4 pages: " << writes
              << " write points, each stopped half way: no file, or the old one" << std::endl;
    fx::runCommand("rm -rf " + quote(imageDir), nullptr, nullptr);
}

// The copy is kept with the file's permissions, and a file the user may
// not write is not replaced behind its back.
TEST_F(Crash, DeleteKeepsPermissions)
{
    fx::Animation a = smallAnimation(8, 6, 4, 3);
    ASSERT_TRUE(fx::writeFile(file, a.bytes()));
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    FlicRun r = runFlic("delete " + quote(file) + " 2");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Through a symbolic link: the target is edited, the link stays.
    std::string link = dir + "/link.flc";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    r = runFlic("delete " + quote(link) + " 1");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_NE(runFlic("check " + quote(file)).out.find("2 pages"), std::string::npos);
    unlink(link.c_str());

    // A file its user may only read (root may write anything: the case runs
    // as an ordinary user).
    ASSERT_TRUE(fx::shareWithUnprivileged(dir));
    ASSERT_TRUE(fx::shareWithUnprivileged(file));
    ASSERT_EQ(chmod(file.c_str(), 0440), 0);
    const fx::Bytes before = fx::readFile(file);
    fx::asUnprivilegedUser([&] {
        const FlicRun refused = runFlic("delete " + quote(file) + " 1");
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("for writing"), std::string::npos) << refused.err;
        EXPECT_EQ(fx::readFile(file), before);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"anim.flc"});
    });
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    chmod(file.c_str(), 0640);
    EXPECT_EQ(fx::readFile(file), before);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"anim.flc"});
}

// A file-size limit below what the copy needs: a write error (not a kill
// by SIGXFSZ), and the file as it was.
TEST_F(Crash, DeleteUnderFileSizeLimit)
{
    fx::Animation a = smallAnimation(64, 48, 8, 5);
    const fx::Bytes before = a.bytes();
    ASSERT_TRUE(fx::writeFile(file, before));
    // The commands run under /bin/sh (dash), whose ulimit -f counts blocks
    // of 512 bytes: the limit is about half the file, so the working copy
    // does not fit.
    const size_t blocks = before.size() / 1024 + 1;
    FlicRun r;
    r.status = fx::runCommand("ulimit -f " + std::to_string(blocks) + "; " + flic() + " delete " +
                                  quote(file) + " 4",
                              &r.out, &r.err);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is untouched"), std::string::npos) << r.err;
    EXPECT_EQ(fx::readFile(file), before);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"anim.flc"});
}

// An append under every file-size limit between the file before and after
// it: refused, the file keeps its pages (and a retry adds the page once);
// done, it has the page in.
TEST_F(Crash, AppendUnderFileSizeLimitsSaysWhatItDid)
{
    fx::Animation a = smallAnimation(160, 120, 2, 12);
    const fx::Bytes before = a.bytes();
    fx::Rng rng(6);
    const fx::Picture picture = fx::randomPicture(rng, 160, 120);
    const fx::Palette palette = fx::randomPalette(rng);
    const std::string imageDir = fx::tempDir(), image = imageDir + "/page.png";
    ASSERT_TRUE(fx::writeIndexedPng(image, picture, palette));
    ASSERT_TRUE(fx::writeFile(file, before));
    const std::string append = flic() + " append " + quote(file) + " " + quote(image);
    ASSERT_EQ(fx::runCommand(append, nullptr, nullptr), 0);
    const size_t afterSize = fx::readFile(file).size();
    Expected old = expectedOf(a), grown = old;
    grown.pages.push_back(picture);
    grown.palettes.push_back(palette);
    int refused = 0;
    // The shell's ulimit -f counts blocks of 512 bytes.
    for (size_t blocks = before.size() / 512 + 1; blocks <= afterSize / 512 + 1; blocks++) {
        SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
        ASSERT_TRUE(fx::writeFile(file, before));
        FlicRun r;
        r.status = fx::runCommand("ulimit -f " + std::to_string(blocks) + "; " + append, &r.out,
                                  &r.err);
        if (r.status == 0) {
            expectPages(file, grown);
            continue;
        }
        refused++;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("keeps its 2 pages"), std::string::npos) << r.err;
        expectPages(file, old);
        ASSERT_EQ(fx::runCommand(append, nullptr, nullptr), 0);
        expectPages(file, grown);
    }
    EXPECT_GT(refused, 0);
    fx::runCommand("rm -rf " + quote(imageDir), nullptr, nullptr);
}

// A disk that refuses the flush of the working file (FLIC_TEST_FAIL_FLUSH)
// before it takes the file's name: the command fails naming the flush, the
// file it would have replaced keeps its bytes, and no working file is left.
TEST_F(Crash, FailedFlushLeavesTheFileAsItWas)
{
    fx::Animation a = smallAnimation(13, 9, 5, 13);
    fx::Rng rng(6);
    const std::string gif = dir + "/anim.gif", image = dir + "/image.png";
    ASSERT_TRUE(fx::writeIndexedPng(image, fx::randomPicture(rng, 13, 9), fx::randomPalette(rng)));
    const fx::Bytes flc = a.bytes(), oldGif = {'o', 'l', 'd'};

    struct Case {
        std::string args, says;
    } cases[] = {
        {"delete " + quote(file) + " 2", "is untouched"},
        {"insert " + quote(file) + " 2 " + quote(image), "is untouched"},
        {"build -f " + quote(file) + " " + quote(image), "was not changed"},
        {"gif " + quote(file) + " " + quote(gif), "cannot flush"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_TRUE(fx::writeFile(file, flc));
        ASSERT_TRUE(fx::writeFile(gif, oldGif));
        FlicRun r = runFlic(c.args, "FLIC_TEST_FAIL_FLUSH=1");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("cannot flush"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(strerror(EIO)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(fx::readFile(file), flc);
        EXPECT_EQ(fx::readFile(gif), oldGif);
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"anim.flc", "anim.gif", "image.png"}))
            << "a working file was left";
    }
}

// SIGKILL and SIGTERM at random moments during the delete of a big file:
// the file before or the file after, never one in between. SIGKILL leaves
// the working copy (a hidden name beside the file), SIGTERM nothing.
TEST_F(Crash, DeleteKilledAtRandomMoments)
{
    fx::Animation a = bigAnimation(300); // about 19 MB of key frames
    const fx::Bytes before = a.bytes();

    const auto spawn = [&] { return spawnFlic({"delete", file, "1"}); };
    ASSERT_TRUE(fx::writeFile(file, before));
    auto start = std::chrono::steady_clock::now();
    pid_t plain = spawn();
    ASSERT_GT(plain, 0);
    int plainStatus = 0;
    waitpid(plain, &plainStatus, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(WIFEXITED(plainStatus) && WEXITSTATUS(plainStatus) == 0);
    const fx::Bytes after = fx::readFile(file);
    Expected want = expectedOf(a);
    eraseAt(&want.pages, 0);
    eraseAt(&want.palettes, 0);
    expectPages(file, want);

    const std::string prefix = ".anim.flc.flic-";
    int sawBefore = 0, sawAfter = 0;
    std::mt19937 random(20261223);
    for (int round = 0; round < 12; round++) {
        ASSERT_TRUE(fx::writeFile(file, before));
        const long usec = std::uniform_int_distribution<long>(0, long(seconds * 1.2e6))(random);
        pid_t child = spawn();
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(usec));
        // Odd rounds are an interruption flic can catch (SIGTERM): it
        // removes its working copy before it dies.
        const bool term = round % 2;
        kill(child, term ? SIGTERM : SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        SCOPED_TRACE(std::string(term ? "SIGTERM" : "SIGKILL") + " after " +
                     std::to_string(usec) + " us");
        const fx::Bytes left = fx::readFile(file);
        if (left == before)
            sawBefore++;
        else if (left == after)
            sawAfter++;
        else
            ADD_FAILURE() << "the file is neither the old nor the new one (" << left.size()
                          << " bytes)";
        for (const std::string &n : entries(dir)) {
            if (n == "anim.flc")
                continue;
            EXPECT_EQ(n.compare(0, prefix.size(), prefix), 0) << n;
            EXPECT_FALSE(term) << "SIGTERM left the working copy " << n;
            unlink((dir + "/" + n).c_str());
        }
    }
    std::cout << "[ crash    ] 12 kills (SIGKILL, SIGTERM) over " << seconds * 1000 << " ms deletes of "
              << before.size() / 1000000.0 << " MB: " << sawBefore << " before, " << sawAfter
              << " after" << std::endl;
}

// Ctrl-C at random moments of an export over pages exported before, and of
// a GIF over an older one: every page file is whole (the old one or the new
// one), the GIF is the old or the new one, and no working file is left.
TEST_F(Crash, ExportAndGifInterruptedLeaveWholeFiles)
{
    ASSERT_TRUE(fx::writeFile(file, bigAnimation(150).bytes()));
    const std::string pages = dir + "/pages", gif = dir + "/anim.gif";
    const std::vector<std::string> exportArgs{"export", file, pages, "--jobs", "4"};
    const std::vector<std::string> gifArgs{"gif", file, gif};
    const double exportSeconds = secondsToRun(exportArgs);
    const double gifSeconds = secondsToRun(gifArgs);
    const fx::Bytes newGif = fx::readFile(gif);
    const fx::Bytes oldGif = {'o', 'l', 'd'};
    ASSERT_EQ(entries(pages).size(), 150u);

    std::mt19937 random(20261224);
    const auto interrupt = [&](const std::vector<std::string> &args, double seconds) {
        const long usec = std::uniform_int_distribution<long>(0, long(seconds * 1.2e6))(random);
        pid_t child = spawnFlic(args);
        std::this_thread::sleep_for(std::chrono::microseconds(usec));
        kill(child, SIGINT);
        int status = 0;
        waitpid(child, &status, 0);
        return "SIGINT after " + std::to_string(usec) + " us";
    };
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(interrupt(exportArgs, exportSeconds));
        std::vector<std::string> names = entries(pages);
        EXPECT_EQ(names.size(), 150u);
        for (const std::string &n : names) {
            ASSERT_EQ(n.compare(0, 5, "page-"), 0) << "a working file was left: " << n;
            HostSourceImage image;
            std::string error;
            EXPECT_TRUE(hostReadPng(pages + "/" + n, &image, &error)) << error;
        }
    }
    for (int round = 0; round < 8; round++) {
        ASSERT_TRUE(fx::writeFile(gif, oldGif));
        SCOPED_TRACE(interrupt(gifArgs, gifSeconds));
        const fx::Bytes left = fx::readFile(gif);
        EXPECT_TRUE(left == oldGif || left == newGif) << left.size() << " bytes";
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"anim.flc", "anim.gif", "pages"}));
    }
}

// A hang-up the user ignores (nohup) stays ignored: the edit runs to its
// end however many hang-ups arrive.
TEST_F(Crash, IgnoredHangUpStaysIgnored)
{
    fx::Animation a = bigAnimation(150);
    ASSERT_TRUE(fx::writeFile(file, a.bytes()));
    pid_t child = spawnFlic({"delete", file, "1"}, SIGHUP);
    ASSERT_GT(child, 0);
    // A hang-up counts when the edit was still running after it was sent,
    // so that it reached the process (a signal to a process that has ended
    // tests nothing).
    int status = 0, hangUps = 0;
    for (;;) {
        kill(child, SIGHUP);
        if (waitpid(child, &status, WNOHANG) != 0)
            break;
        hangUps++;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_GT(hangUps, 0) << "the edit ended before a hang-up reached it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " after "
        << hangUps << " hang-ups";
    Expected want = expectedOf(a);
    eraseAt(&want.pages, 0);
    eraseAt(&want.palettes, 0);
    expectPages(file, want);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"anim.flc"});
}

} // namespace
