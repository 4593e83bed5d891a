// Edits of one file started at the same time by several flic processes,
// which must run one after the other and lose nothing; what an edit does
// while it waits, and with what a killed edit left; edits that cannot keep
// the file's owner; interruptions at the moment an edit is put in place;
// outputs that are inputs, and links that lead nowhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "cli_fixture.h"
#include "unprivileged.h"

namespace {

using fx::FlicRun;
using fx::runFlic;
std::string quote(const std::string &s) { return fx::quoted(s); }

// flic with the arguments as a child process, its standard error into
// errFile (or thrown away with its output).
pid_t spawnFlic(const std::vector<std::string> &args, const std::string &errFile = "/dev/null")
{
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        // The file is emptied first, so a test that reuses one name does not read the message of
        // an earlier command.
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(err, 2);
        const std::string bin = fx::flicProgram();
        // The pointers refer to bin and to the strings in args, which live until execv replaces
        // the process. The list has to end with a null pointer.
        std::vector<char *> argv{const_cast<char *>(bin.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        // Reached only if flic could not be started. _exit ends the child without running the test
        // program's exit handlers or writing out its buffered output a second time.
        _exit(127);
    }
    return child;
}

// Waits without a limit. A child that a signal ended gives -1, so it cannot be taken for a normal
// exit.
int exitOf(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The exit status of a child that should end within the time; one that
// does not is killed (-2), as an edit that waits for ever would be.
int exitWithin(pid_t child, std::chrono::milliseconds most)
{
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    // With WNOHANG, 0 means that the child is still running. It is asked every 5 ms until it ends
    // or the time is up.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > most) {
            kill(child, SIGKILL);
            // A killed child must still be waited for, or it would remain as a zombie.
            waitpid(child, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string textOf(const std::string &file)
{
    const fx::Bytes b = fx::readFile(file);
    return std::string(b.begin(), b.end());
}

// What an animation shows: its pictures, and the header's delay.
struct Model {
    std::vector<fx::Picture> pages;
    uint32_t delay = 0;
    bool operator==(const Model &o) const { return pages == o.pages && delay == o.delay; }
};

// The delay is the four bytes from offset 16, lowest first, so 120 is stored as 0x78, 0, 0, 0. A
// file too short to hold them gives 0.
uint32_t delayOf(const fx::Bytes &file)
{
    return file.size() < 20 ? 0
                            : uint32_t(file[16]) | uint32_t(file[17]) << 8 |
                                  uint32_t(file[18]) << 16 | uint32_t(file[19]) << 24;
}

// A file that does not load marks the test as failed but still returns a model, holding whatever
// pages were delivered.
Model modelOf(const std::string &file)
{
    Model m;
    std::vector<fx::HostPage> pages;
    EXPECT_EQ(fx::hostLoadAll(file, &pages, true), ResultOk) << file;
    for (const fx::HostPage &p : pages)
        m.pages.push_back(p.picture);
    m.delay = delayOf(fx::readFile(file));
    return m;
}

// A lock held by this process as another edit would hold it.
struct HeldLock {
    int fd;
    // A forked child shares the lock through its copy of the descriptor. O_CLOEXEC closes that
    // copy when flic starts; otherwise closing it here would not release the lock while the child
    // runs.
    explicit HeldLock(const std::string &file) : fd(open(file.c_str(), O_RDONLY | O_CLOEXEC))
    {
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
    }
    ~HeldLock() { close(fd); }
};

// Each test gets its own folder with a five-page animation of delay 50 and two images of the same
// size. start is what the file shows, before is its exact bytes, and pictures[i] is what images[i]
// holds.
class Locks : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fx::tempDir();
        ASSERT_FALSE(dir.empty());
        file = dir + "/anim.flc";
        fx::Rng rng(5);
        pal = fx::randomPalette(rng);
        fx::Animation a(0xAF12, 24, 16, 50);
        fx::Picture p = fx::randomPicture(rng, 24, 16, 32);
        a.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
        for (int i = 1; i < 5; i++) {
            p = fx::mutate(rng, p, 32);
            a.addFrame(p, fx::Pixels::DeltaFlc);
        }
        // The ring frame is no page: deleting one page of this file leaves four, and inserting one
        // gives six.
        a.addRingFrame();
        before = a.bytes();
        start.pages = a.pages;
        start.delay = 50;
        for (int i = 0; i < 2; i++) {
            images.push_back(dir + "/image" + std::to_string(i) + ".png");
            pictures.push_back(fx::randomPicture(rng, 24, 16, 32));
            // The images carry the animation's own palette, so a page made from one can be
            // compared with pictures[i] index by index.
            ASSERT_TRUE(fx::writeIndexedPng(images[i], pictures[i], pal));
        }
        ASSERT_TRUE(fx::writeFile(file, before));
    }
    void TearDown() override { fx::runCommand("rm -rf " + quote(dir), nullptr, nullptr); }

    std::string dir, file;
    fx::Palette pal{};
    fx::Bytes before;
    Model start;
    std::vector<std::string> images;
    std::vector<fx::Picture> pictures;
};

// An edit as flic is told it and as it changes the model.
struct Edit {
    std::vector<std::string> args; // "FILE", "X" and "Y" stand for the file and the images
    std::function<void(Model *, const std::vector<fx::Picture> &)> apply;
};

std::vector<std::string> argsOf(const Edit &e, const std::string &file,
                                const std::vector<std::string> &images)
{
    std::vector<std::string> out;
    // Only an argument that is exactly a placeholder is replaced; command names and numbers pass
    // through as they are.
    for (const std::string &a : e.args)
        out.push_back(a == "FILE" ? file : a == "X" ? images[0] : a == "Y" ? images[1] : a);
    return out;
}

// image and which must name the same picture: "X" goes with 0 and "Y" with 1. Otherwise flic and
// the model would be given different ones.
Edit appendOf(const char *image, int which)
{
    return {{"append", "FILE", image},
            [which](Model *m, const std::vector<fx::Picture> &p) { m->pages.push_back(p[which]); }};
}

// The new picture becomes page number page and those from there on move up: insertAt(2) puts it
// between pages 1 and 2. The model checks no range, so page must be at most one more than the
// pages it has.
Edit insertAt(int page, const char *image, int which)
{
    return {{"insert", "FILE", std::to_string(page), image},
            [page, which](Model *m, const std::vector<fx::Picture> &p) {
                m->pages.insert(m->pages.begin() + (page - 1), p[which]);
            }};
}

Edit replaceAt(int page, const char *image, int which)
{
    return {{"replace", "FILE", std::to_string(page), image},
            [page, which](Model *m, const std::vector<fx::Picture> &p) { m->pages[page - 1] = p[which]; }};
}

// Pages after the deleted one move down, so deleting page 3 twice removes what were pages 3 and 4.
Edit deleteAt(int page)
{
    return {{"delete", "FILE", std::to_string(page)},
            [page](Model *m, const std::vector<fx::Picture> &) {
                m->pages.erase(m->pages.begin() + (page - 1));
            }};
}

Edit delayEdit(uint32_t ms)
{
    return {{"delay", "FILE", std::to_string(ms)},
            [ms](Model *m, const std::vector<fx::Picture> &) { m->delay = ms; }};
}

int roundsToRun()
{
    // The suite runs a few; LOCK_TEST_ROUNDS=50 runs as many as asked.
    const char *n = getenv("LOCK_TEST_ROUNDS");
    // Unset, non-numeric, zero and negative values all fall back to 10 rounds.
    return n && atoi(n) > 0 ? atoi(n) : 10;
}

TEST_F(Locks, EditsStartedTogetherLoseNothing)
{
    struct Pair {
        const char *name;
        Edit a, b;
    } pairs[] = {
        {"append + append", appendOf("X", 0), appendOf("Y", 1)},
        {"delete + append", deleteAt(1), appendOf("X", 0)},
        {"delete 3 + delete 3", deleteAt(3), deleteAt(3)},
        {"insert + replace", insertAt(2, "X", 0), replaceAt(4, "Y", 1)},
        {"append + insert 1", appendOf("X", 0), insertAt(1, "Y", 1)},
        {"delete + delay", deleteAt(2), delayEdit(120)},
    };
    const int rounds = roundsToRun();
    for (const Pair &pair : pairs) {
        // Either edit may win the lock, so both orders are worked out. For insert 2 and replace 4,
        // inserting first makes the replacement hit the old page 3, while replacing first hits the
        // old page 4. Any third outcome means that an edit was lost or mixed with the other.
        Model ab = start, ba = start;
        pair.a.apply(&ab, pictures);
        pair.b.apply(&ab, pictures);
        pair.b.apply(&ba, pictures);
        pair.a.apply(&ba, pictures);
        for (int round = 0; round < rounds; round++) {
            SCOPED_TRACE(std::string(pair.name) + ", round " + std::to_string(round + 1));
            // Every round starts from the same bytes, since the edits of the round before have
            // changed the file.
            ASSERT_TRUE(fx::writeFile(file, before));
            // Both children are started before either is waited for; waiting in between would run
            // them one after the other and test nothing.
            const pid_t a = spawnFlic(argsOf(pair.a, file, images));
            const pid_t b = spawnFlic(argsOf(pair.b, file, images));
            EXPECT_EQ(exitOf(a), 0);
            EXPECT_EQ(exitOf(b), 0);
            const Model got = modelOf(file);
            EXPECT_TRUE(got == ab || got == ba)
                << got.pages.size() << " pages, delay " << got.delay << "; expected "
                << ab.pages.size() << " pages, delay " << ab.delay;
            const FlicRun check = runFlic("check " + quote(file));
            EXPECT_EQ(check.status, 0) << check.out << check.err;
            // No working copy may remain beside the file once both edits have ended.
            EXPECT_EQ(fx::folderEntries(dir),
                      (std::vector<std::string>{"anim.flc", "image0.png", "image1.png"}));
            // One failure ends the test, so the remaining rounds and pairs do not bury it in
            // repeated messages.
            if (testing::Test::HasFailure())
                return;
        }
    }
}

TEST_F(Locks, AnEditWaitsSaysSoAndTakesUpTheFileThatReplacedTheOneItWaitedFor)
{
    const std::string err = dir + "/err.txt";
    // The lock must be held before flic starts, or the edit would find the file free and finish
    // without waiting.
    HeldLock held(file);
    const auto began = std::chrono::steady_clock::now();
    const pid_t edit = spawnFlic({"delete", file, "1"}, err);
    while (textOf(err).empty() && std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The message must not come at once: an edit that waits for less than about a second stays
    // silent.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
    int status = 0;
    // A return of 0 means that the child is still running, so the message came from an edit that
    // is waiting and not from one that gave up.
    EXPECT_EQ(waitpid(edit, &status, WNOHANG), 0) << "the edit did not wait";
    EXPECT_EQ(textOf(err), "flic: waiting for another edit of " + file + "\n");
    // The holder puts another animation in place, as an edit does.
    fx::Animation other(0xAF12, 24, 16, 70);
    other.addFrame(pictures[0], fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    other.addFrame(pictures[1], fx::Pixels::DeltaFlc);
    other.addFrame(start.pages[0], fx::Pixels::DeltaFlc);
    other.addRingFrame();
    ASSERT_TRUE(fx::writeFile(dir + "/next", other.bytes()));
    // The rename comes before the lock is released. In the other order the edit could take the
    // lock and finish on the old file before the new one is in place.
    ASSERT_EQ(rename((dir + "/next").c_str(), file.c_str()), 0);
    close(held.fd);
    // The destructor closes fd again. With -1 that does nothing, whereas the old number might by
    // then belong to another open file.
    held.fd = -1;
    EXPECT_EQ(exitOf(edit), 0);
    const Model got = modelOf(file);
    // Page 1 of the new animation is gone and its other two remain, with its delay of 70. An edit
    // that went on with the file it had first opened would leave four pages and a delay of 50.
    EXPECT_EQ(got.pages, (std::vector<fx::Picture>{pictures[1], start.pages[0]}));
    EXPECT_EQ(got.delay, 70u);
}

TEST_F(Locks, NoWaitRefusesAtOnceWhileAnotherEditRuns)
{
    const std::string x = images[0];
    const std::vector<std::vector<std::string>> commands = {
        {"append", "--no-wait", file, x},      {"insert", "--no-wait", file, "1", x},
        {"replace", "--no-wait", file, "1", x}, {"delete", "--no-wait", file, "1"},
        {"delay", "--no-wait", file, "10"},     {"new", "--no-wait", "-f", file, x},
        {"build", "--no-wait", "-f", file, x, x},
    };
    // One lock serves all the commands. It stays in force because none of them may replace the
    // file, which the comparison with before confirms each time.
    HeldLock held(file);
    for (const std::vector<std::string> &args : commands) {
        SCOPED_TRACE(args[0]);
        const std::string err = dir + "/err.txt";
        // The time limit turns a command that waits in spite of --no-wait into a result of -2
        // instead of a test that hangs.
        EXPECT_EQ(exitWithin(spawnFlic(args, err), std::chrono::seconds(10)), 1);
        EXPECT_EQ(textOf(err),
                  "flic: " + file + ": another edit of " + file +
                      " is running (and --no-wait was given); " + file + " is untouched\n");
        EXPECT_EQ(fx::readFile(file), before);
    }
    // Readers do not wait.
    EXPECT_EQ(runFlic("check " + quote(file)).status, 0);
    EXPECT_EQ(runFlic("info " + quote(file)).status, 0);
}

TEST_F(Locks, CopiesLeftByAKilledEditAreRemovedByTheNextEdit)
{
    for (const char *command : {"delay", "delete"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(fx::writeFile(file, before));
        // Only dead should go: it has this file's name and six hex digits, and nobody holds its
        // lock. The others each miss one condition: live is locked, notOurs has no hex ending, and
        // another belongs to a different file.
        const std::string dead = dir + "/.anim.flc.flic-0a1b2c",
                          live = dir + "/.anim.flc.flic-3d4e5f",
                          notOurs = dir + "/.anim.flc.flic-notHex",
                          another = dir + "/.other.flc.flic-abcdef";
        for (const std::string &name : {dead, live, notOurs, another})
            ASSERT_TRUE(fx::writeFile(name, before));
        HeldLock inUse(live);
        const FlicRun r = runFlic(std::string(command) + " " + quote(file) +
                                  (std::string(command) == "delay" ? " 90" : " 2"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "flic: " + file + ": removed " + dead +
                             ", a working copy left by an edit that was killed\n");
        EXPECT_EQ(fx::folderEntries(dir),
                  (std::vector<std::string>{".anim.flc.flic-3d4e5f", ".anim.flc.flic-notHex",
                                            ".other.flc.flic-abcdef", "anim.flc", "image0.png",
                                            "image1.png"}));
        // The edit has already removed dead. The rest is cleared so that the second command meets
        // the same folder as the first.
        for (const std::string &name : {live, notOurs, another})
            unlink(name.c_str());
    }
}

// Builds of a new name killed while they write: their hidden files stay
// beside the name until the next command that makes a file of that name
// removes them and names them. The hidden file of a build that is still
// running (here stopped) stays.
TEST_F(Locks, FilesLeftByKilledBuildsAreRemovedByTheNextBuildOfTheName)
{
    const std::string made = dir + "/K.flc";
    const std::string big[2] = {dir + "/big0.png", dir + "/big1.png"};
    fx::Rng rng(8);
    for (const std::string &name : big)
        ASSERT_TRUE(fx::writeIndexedPng(name, fx::randomPicture(rng, 320, 240, 256), pal));
    // Long enough to be caught while it writes: two pictures, one after the
    // other, many times.
    std::vector<std::string> build{"build", made};
    for (int i = 0; i < 160; i++)
        build.push_back(big[i % 2]);
    const auto hidden = [&] {
        std::vector<std::string> found;
        for (const std::string &n : fx::folderEntries(dir))
            if (n.compare(0, 12, ".K.flc.flic-") == 0)
                found.push_back(n);
        return found;
    };
    // A build caught with its hidden file there, then sent sig; the name
    // of its file.
    const auto caught = [&](int sig) {
        for (int attempt = 0; attempt < 10; attempt++) {
            const std::vector<std::string> before = hidden();
            const pid_t child = spawnFlic(build);
            std::vector<std::string> now = before;
            int status = 0;
            while (now.size() == before.size() && waitpid(child, &status, WNOHANG) == 0)
                now = hidden();
            if (now.size() == before.size()) {
                unlink(made.c_str()); // it ended before it was seen
                continue;
            }
            kill(child, sig);
            if (sig == SIGKILL)
                waitpid(child, &status, 0);
            for (const std::string &n : now)
                if (std::find(before.begin(), before.end(), n) == before.end())
                    return std::make_pair(child, n);
        }
        ADD_FAILURE() << "no build was seen writing";
        return std::make_pair(pid_t(-1), std::string());
    };
    // The next command that makes K.flc: a build, or a new file.
    for (const char *next : {"build", "new"}) {
        SCOPED_TRACE(next);
        unlink(made.c_str());
        const std::pair<pid_t, std::string> live = caught(SIGSTOP);
        ASSERT_GT(live.first, 0);
        struct Ends {
            pid_t pid;
            ~Ends()
            {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } ends{live.first};
        // One killed build, and one as an older flic's would have left.
        std::vector<std::string> dead{caught(SIGKILL).second, ".K.flc.flic-0a1b2c"};
        ASSERT_TRUE(fx::writeFile(dir + "/" + dead[1], before));
        ASSERT_EQ(hidden().size(), 3u);

        const bool many = std::string(next) == "build";
        const FlicRun r = runFlic(std::string(next) + " " + quote(made) + " " + quote(images[0]) +
                                  (many ? " " + quote(images[1]) : ""));
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string &n : dead)
            EXPECT_NE(r.err.find("flic: " + made + ": removed " + dir + "/" + n +
                                 ", a working file left by a process that was killed\n"),
                      std::string::npos)
                << r.err;
        EXPECT_EQ(r.err.find(live.second), std::string::npos) << "a live build's file was named";
        EXPECT_EQ(hidden(), std::vector<std::string>{live.second})
            << "the live build's file is gone, or a dead one stayed";
        EXPECT_EQ(modelOf(made).pages.size(), many ? 2u : 1u);
        unlink((dir + "/" + live.second).c_str());
    }
}

// The hidden files that killed readers' outputs leave beside the names they
// write go with the next command that writes those names: a GIF (a stamp
// writes as it does), an export's pages. A hidden file still held by a live writer, one of
// another name and one whose name is not ours stay.
TEST_F(Locks, FilesLeftByKilledOutputsAreRemovedByTheNextOutputOfTheName)
{
    struct Case {
        std::string args; // the command
        std::vector<std::string> dead;
    } cases[] = {
        {"gif", {".a.gif.flic-0a1b2c"}},
        {"export", {".page-0001.png.flic-0a1b2c", ".page-0005.png.flic-00beef"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dir + "/" + c.args;
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        const std::string args =
            c.args + " " + quote(file) + " " +
            quote(c.args == "gif" ? out + "/a.gif" : out);
        const std::vector<std::string> stay{".other.png.flic-abcdef", ".page-0006.png.flic-abcdef",
                                            ".page-0002.png.flic-3d4e5f",
                                            ".page-0002.png.flic-notHex"};
        for (const std::string &n : c.dead)
            ASSERT_TRUE(fx::writeFile(out + "/" + n, before));
        for (const std::string &n : stay)
            ASSERT_TRUE(fx::writeFile(out + "/" + n, before));
        HeldLock inUse(out + "/" + stay[2]);
        const FlicRun r = runFlic(args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string &n : c.dead) {
            const std::string shown = n.substr(1, n.size() - 13); // its real name
            EXPECT_NE(r.err.find("flic: " + out + "/" + shown + ": removed " + out + "/" + n +
                                 ", a working file left by a process that was killed\n"),
                      std::string::npos)
                << r.err;
        }
        for (const std::string &n : fx::folderEntries(out)) {
            if (n[0] == '.') {
                EXPECT_NE(std::find(stay.begin(), stay.end(), n), stay.end()) << n << " stayed";
            }
        }
        for (const std::string &n : stay)
            EXPECT_EQ(access((out + "/" + n).c_str(), F_OK), 0) << n << " was removed";
    }
}

// Once the rename is done the new file is in place, so the command must still exit with 0. Dying
// from the signal would report a failure for an edit that took effect.
TEST_F(Locks, ASignalAtTheCommitDoesNotUndoTheReport)
{
    // flic sends itself the signal right after the rename.
    struct Case {
        std::string args;
        int pages;
    } cases[] = {
        {"delete " + quote(file) + " 1", 4},
        {"insert " + quote(file) + " 1 " + quote(images[0]), 6},
        {"build -f " + quote(file) + " " + quote(images[0]) + " " + quote(images[1]), 2},
    };
    for (const Case &c : cases) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(c.args + ", signal " + std::to_string(sig));
            ASSERT_TRUE(fx::writeFile(file, before));
            const FlicRun r = runFlic(c.args, "FLIC_TEST_SIGNAL_AT_COMMIT=" + std::to_string(sig));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(modelOf(file).pages.size(), size_t(c.pages));
        }
    }
}

TEST_F(Locks, NewAndBuildRefuseAnOutputThatIsOneOfTheirImages)
{
    const std::string x = images[0], y = images[1];
    // As an output this link leads to the first image under another name, so comparing the paths
    // as text would not find the clash.
    ASSERT_EQ(symlink(x.c_str(), (dir + "/link.png").c_str()), 0);
    const std::string cases[] = {
        "new -f " + quote(x) + " " + quote(x),
        "build -f " + quote(y) + " " + quote(x) + " " + quote(y),
        "new -f " + quote(dir + "/link.png") + " " + quote(x),
        "new -f " + quote(y) + " " + quote(x) + " --stamp " + quote(y),
    };
    // The bytes are read before any command runs. Every case gives -f, so these checks also show
    // that forcing does not allow an input to be overwritten.
    const fx::Bytes px = fx::readFile(x), py = fx::readFile(y);
    for (const std::string &args : cases) {
        SCOPED_TRACE(args);
        const FlicRun r = runFlic(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("are the same file"), std::string::npos) << r.err;
        EXPECT_EQ(fx::readFile(x), px);
        EXPECT_EQ(fx::readFile(y), py);
    }
}

TEST_F(Locks, ADanglingLinkAsFileIsALink)
{
    const std::string link = dir + "/link.flc", target = dir + "/made.flc";
    // The target is relative, so it is looked up in the link's own folder and means made.flc
    // beside it. That file does not exist yet.
    ASSERT_EQ(symlink("made.flc", link.c_str()), 0);
    const FlicRun refused = runFlic("new " + quote(link) + " " + quote(images[0]));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "flic: " + link + " exists (give --force to replace it)\n");
    // access follows the link, so a failure here shows that the refused command did not create the
    // target.
    EXPECT_NE(access(target.c_str(), F_OK), 0);

    const FlicRun made = runFlic("new -f " + quote(link) + " " + quote(images[0]));
    EXPECT_EQ(made.status, 0) << made.err;
    struct stat st;
    // lstat looks at the link itself. stat would follow it to the new file and could not tell
    // whether the link had been replaced.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link became a file";
    EXPECT_EQ(modelOf(target).pages, std::vector<fx::Picture>{pictures[0]});
}

// The name of the file being edited taken by another file at a moment of
// the edit: another file moved over it, or a symbolic link pointed
// elsewhere. An edit works on the file it locked from its first read to its
// last write: it takes up the new file while it waits for the lock, and
// later stops with a message, never writing into the other file nor
// reporting pages that the file at the name does not hold.
TEST_F(Locks, AnEditWorksOnTheFileItLockedWhateverTakesItsName)
{
    enum class Moment { WaitingForTheLock, AfterTheLock, BetweenPages, BeforeTheCommit };
    const std::string fifo = dir + "/image.fifo";
    struct Case {
        const char *name;
        Moment moment;
        std::vector<std::string> args; // FILE, X, Y and FIFO stand for their names
        // What the file at the name then holds, from the other animation
        // (when the edit took it up), and how many pages the file locked at
        // first gained (followed only through a link).
        std::function<void(Model *)> onOther;
        int gainedByFirst;
        const char *inErr;
    } cases[] = {
        {"waiting, delete", Moment::WaitingForTheLock, {"delete", "FILE", "1"},
         [&](Model *m) { m->pages.erase(m->pages.begin()); }, 0, ""},
        {"waiting, append", Moment::WaitingForTheLock, {"append", "FILE", "X"},
         [&](Model *m) { m->pages.push_back(pictures[0]); }, 0, ""},
        {"after the lock, append", Moment::AfterTheLock, {"append", "FILE", "FIFO"}, nullptr, 0,
         "during the edit (one moved over it, or a link pointed elsewhere); nothing was appended"},
        {"after the lock, insert", Moment::AfterTheLock, {"insert", "FILE", "1", "FIFO"}, nullptr,
         0, "image not inserted: another file took the name"},
        {"between pages", Moment::BetweenPages, {"append", "FILE", "X", "Y"}, nullptr, 1,
         "image1.png and the images after it not appended; the 1 page appended went to the "
         "file that had the name when the append began"},
        {"before the commit, delete", Moment::BeforeTheCommit, {"delete", "FILE", "2"}, nullptr, 0,
         "page 2 not deleted: another file took the name"},
        {"before the commit, replace", Moment::BeforeTheCommit, {"replace", "FILE", "1", "X"},
         nullptr, 0, "page 1 not replaced: another file took the name"},
    };
    fx::Animation otherAnimation(0xAF12, 24, 16, 70);
    otherAnimation.addFrame(pictures[1], fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    otherAnimation.addFrame(start.pages[0], fx::Pixels::DeltaFlc);
    otherAnimation.addRingFrame();
    const fx::Bytes otherBytes = otherAnimation.bytes();
    Model other;
    other.pages = otherAnimation.pages;
    other.delay = 70;
    const fx::Bytes pngX = fx::readFile(images[0]);

    for (const Case &c : cases) {
        for (bool throughLink : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (throughLink ? ", a link pointed elsewhere"
                                                            : ", a file moved over it"));
            fx::runCommand("rm -rf " + quote(dir + "/t"), nullptr, nullptr);
            ASSERT_EQ(mkdir((dir + "/t").c_str(), 0755), 0);
            const std::string t = dir + "/t", name = t + "/anim.flc";
            // first: the file the name leads to at the start; mover: what
            // is renamed over the name; otherFile: where the other
            // animation then lies.
            const std::string first = throughLink ? t + "/a.flc" : name;
            const std::string mover = t + (throughLink ? "/b.link" : "/other.flc");
            const std::string otherFile = throughLink ? t + "/b.flc" : name;
            ASSERT_TRUE(fx::writeFile(first, before));
            ASSERT_TRUE(fx::writeFile(throughLink ? otherFile : mover, otherBytes));
            if (throughLink) {
                ASSERT_EQ(symlink("a.flc", name.c_str()), 0);
                ASSERT_EQ(symlink("b.flc", mover.c_str()), 0);
            }
            std::vector<std::string> args;
            for (const std::string &a : c.args)
                args.push_back(a == "FILE" ? name : a == "X" ? images[0] : a == "Y" ? images[1]
                               : a == "FIFO" ? fifo : a);
            const std::string err = dir + "/err.txt";
            unlink(err.c_str());
            const auto moveNow = [&] { EXPECT_EQ(rename(mover.c_str(), name.c_str()), 0); };
            int status = -1;
            if (c.moment == Moment::WaitingForTheLock) {
                HeldLock held(first);
                const pid_t edit = spawnFlic(args, err);
                const auto began = std::chrono::steady_clock::now();
                while (textOf(err).empty() &&
                       std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                moveNow();
                close(held.fd);
                held.fd = -1;
                status = exitOf(edit);
            } else if (c.moment == Moment::AfterTheLock) {
                // The edit reads its image from a FIFO once it holds the
                // lock: the name is taken while it waits for the image.
                unlink(fifo.c_str());
                ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
                const pid_t edit = spawnFlic(args, err);
                const int probe = open(first.c_str(), O_RDONLY | O_CLOEXEC);
                const auto began = std::chrono::steady_clock::now();
                while (flock(probe, LOCK_EX | LOCK_NB) == 0 &&
                       std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
                    flock(probe, LOCK_UN);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                close(probe);
                moveNow();
                ASSERT_TRUE(fx::writeFile(fifo, pngX));
                status = exitOf(edit);
            } else {
                // flic renames the mover over the name itself, right before
                // the edit's second question (the second page of an append)
                // or its first (a copy edit's commit).
                const int at = c.moment == Moment::BetweenPages ? 2 : 1;
                std::string line;
                for (const std::string &a : args)
                    line += (line.empty() ? "" : " ") + quote(a);
                const FlicRun r = runFlic(line, "FLIC_TEST_MOVE_AT=" + quote(std::to_string(at) +
                                                                             ":" + mover));
                status = r.status;
                ASSERT_TRUE(fx::writeFile(err, fx::Bytes(r.err.begin(), r.err.end())));
            }
            const std::string said = textOf(err);
            Model atName = modelOf(name);
            if (c.onOther) {
                EXPECT_EQ(status, 0) << said;
                Model want = other;
                c.onOther(&want);
                EXPECT_TRUE(atName == want) << "the edit did not take up the new file: "
                                            << atName.pages.size() << " pages";
            } else {
                EXPECT_EQ(status, 1) << said;
                EXPECT_NE(said.find(c.inErr), std::string::npos) << said;
                EXPECT_EQ(fx::readFile(otherFile), otherBytes) << "the other file was changed";
            }
            if (throughLink) {
                Model firstNow = modelOf(first);
                EXPECT_EQ(firstNow.pages.size(), start.pages.size() + size_t(c.gainedByFirst));
            }
            // Nothing left beside it, and nothing that the next edit refuses.
            for (const std::string &entry : fx::folderEntries(t))
                EXPECT_EQ(entry.find(".flic-"), std::string::npos) << entry;
            const FlicRun check = runFlic("check " + quote(name));
            EXPECT_EQ(check.status, 0) << check.err;
            const FlicRun next = runFlic("append " + quote(name) + " " + quote(images[1]));
            EXPECT_EQ(next.status, 0) << next.err;
            if (testing::Test::HasFailure())
                return;
        }
    }
}

// The cases need root, which owns the files that another user edits.
TEST_F(Locks, AnEditThatCannotKeepTheOwnerIsRefusedBeforeTheWork)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to own the files that another user edits";
    const std::string gif = dir + "/out.gif";
    ASSERT_TRUE(fx::writeFile(gif, fx::Bytes{1, 2, 3}));
    // Everyone may read and write these files, so the refusals below come from the ownership and
    // not from missing permissions.
    for (const std::string &name : {file, gif, images[0]})
        ASSERT_EQ(chmod(name.c_str(), 0666), 0);
    struct Case {
        std::string args, inErr;
        // With 0777 the other user could replace the file, but the copy would then belong to that
        // user. With 01777, the sticky bit lets only the owner of the file or of the folder, or
        // root, rename over it, so the replacement itself is impossible.
        mode_t folder;
    } cases[] = {
        {"delete " + quote(file) + " 1", "anim.flc: page 1 not deleted: it belongs to user 0, group 0, and a copy made by this user could not keep that owner", 0777},
        {"insert " + quote(file) + " 1 " + quote(images[0]), "anim.flc: image not inserted: it belongs to user 0", 0777},
        {"new -f " + quote(file) + " " + quote(images[0]), "anim.flc: it belongs to user 0", 0777},
        {"delete " + quote(file) + " 1", "anim.flc: page 1 not deleted: its folder " + dir + " is sticky and the file belongs to user 0: only its owner can replace it", 01777},
        {"gif " + quote(file) + " " + quote(gif), "its folder " + dir + " is sticky and the file belongs to user 0", 01777},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(chmod(dir.c_str(), c.folder), 0);
        fx::asUnprivilegedUser([&] {
            const FlicRun r = runFlic(c.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
            // A message that named a working copy would show that the edit had gone ahead before
            // finding that it could not finish.
            EXPECT_EQ(r.err.find(".flic-"), std::string::npos) << r.err;
        });
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The refused command must leave the owner as well as the content, since a replaced file
        // could hold the same bytes and belong to someone else.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(fx::readFile(file), before);
        EXPECT_EQ(fx::readFile(gif), (fx::Bytes{1, 2, 3}));
    }
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
}

} // namespace
