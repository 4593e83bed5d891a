// The kernel's buffered files, on disk and in memory, against a plain model
// of the file's bytes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kernel/ombrel_test.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A directory of its own for one test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("kernel_test_" + std::to_string(rd()) + "_" +
                                             std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const char *name) const { return (path_ / name).string(); }
    std::string dir() const { return path_.string(); }

private:
    fs::path path_;
};

Bytes readDisk(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return Bytes();
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void writeDisk(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readMem(const std::string &name)
{
    int32_t size = kernTestMemFileGet(name.c_str(), nullptr, 0);
    if (size < 0)
        return Bytes();
    Bytes bytes(static_cast<size_t>(size));
    kernTestMemFileGet(name.c_str(), bytes.data(), size);
    return bytes;
}

bool memExists(const std::string &name)
{
    return kernTestMemFileGet(name.c_str(), nullptr, 0) >= 0;
}

// Disk or in-memory files behind the same calls.
struct Backend {
    bool mem;
    TempDir dir;

    explicit Backend(bool inMemory) : mem(inMemory)
    {
        kernTestMemFilesEnable(1);
    }

    std::string name(const char *base) const
    {
        return mem ? std::string("mem:") + dir.dir() + "/" + base : dir.file(base);
    }
    void put(const std::string &name, const Bytes &bytes) const
    {
        if (mem)
            kernTestMemFilePut(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
        else
            writeDisk(name, bytes);
    }
    Bytes get(const std::string &name) const { return mem ? readMem(name) : readDisk(name); }
    bool exists(const std::string &name) const
    {
        return mem ? memExists(name) : fs::exists(name);
    }
    void remove(const std::string &name) const
    {
        if (mem)
            kernTestMemFileRemove(name.c_str());
        else
            fs::remove(name);
    }
};

class KernelFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        kernTestReset();
        kernTestLiveCounts(&before_);
    }
    void TearDown() override
    {
        KernLiveCounts after;
        kernTestLiveCounts(&after);
        EXPECT_EQ(after.openFiles, before_.openFiles) << "a handle was left open";
        kernTestReset();
    }
    Backend backend{GetParam()};
    KernLiveCounts before_;
};

Bytes pattern(size_t size, unsigned seed)
{
    Bytes bytes(size);
    std::mt19937 rng(seed);
    for (auto &b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

bool sameBytes(const unsigned char *got, const Bytes &model, int64_t at, int32_t count)
{
    return count == 0 || memcmp(got, model.data() + at, static_cast<size_t>(count)) == 0;
}

// Long random mixes of small and large reads and writes, seeks of every
// origin (also past the end and before the start), truncations, reopening,
// and reads through a second handle on the same file; every result is
// checked against the model, and finally the stored bytes.
TEST_P(KernelFile, RandomOperationsMatchModel)
{
    for (unsigned seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string name = backend.name(("model" + std::to_string(seed)).c_str());
        std::mt19937 rng(seed);
        auto pick = [&rng](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
        auto transferSize = [&]() {
            return pick(40) == 0 ? 20000 + pick(130000) : pick(41);
        };

        Bytes model;
        int64_t pos = 0;
        int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
        ASSERT_GE(file, 0);
        int32_t reader = -1;
        int64_t readerPos = 0;

        for (int step = 0; step < 20000; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int32_t op = pick(100);
            if (op < 35) {
                Bytes data = pattern(static_cast<size_t>(transferSize()), rng());
                if (data.empty())
                    continue;
                ASSERT_EQ(kernFileWrite(file, data.data(), static_cast<int32_t>(data.size())),
                          static_cast<int32_t>(data.size()));
                if (model.size() < pos + data.size())
                    model.resize(pos + data.size(), 0);
                memcpy(model.data() + pos, data.data(), data.size());
                pos += static_cast<int64_t>(data.size());
            } else if (op < 70) {
                const int32_t count = transferSize();
                Bytes got(static_cast<size_t>(count) + 1, 0xEE);
                const int64_t available = static_cast<int64_t>(model.size()) - pos;
                const int32_t expected =
                    static_cast<int32_t>(available <= 0 ? 0 : available < count ? available : count);
                ASSERT_EQ(kernFileRead(file, got.data(), count), expected);
                ASSERT_TRUE(sameBytes(got.data(), model, pos, expected));
                ASSERT_EQ(got[static_cast<size_t>(count)], 0xEE);
                pos += expected;
            } else if (op < 85) {
                const int32_t origin = pick(3);
                const int64_t base = origin == KERN_SEEK_SET   ? 0
                                     : origin == KERN_SEEK_CUR ? pos
                                                               : static_cast<int64_t>(model.size());
                const int32_t offset = pick(4) == 0 ? -pick(200000) : pick(200000) - 100000;
                const int64_t target = base + offset;
                if (target < 0) {
                    ASSERT_EQ(kernFileSeek(file, offset, origin), -1);
                    ASSERT_EQ(kernFileSeek(file, 0, KERN_SEEK_CUR), pos) << "a refused seek moved";
                } else {
                    ASSERT_EQ(kernFileSeek(file, offset, origin), target);
                    pos = target;
                }
            } else if (op < 88) {
                ASSERT_EQ(kernFileWrite(file, "", 0), 0);
                model.resize(static_cast<size_t>(pos), 0);
            } else if (op < 96) {
                // A second, read-only handle sees everything written so far.
                if (reader < 0) {
                    reader = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
                    ASSERT_GE(reader, 0);
                    readerPos = 0;
                }
                if (pick(2) == 0 && !model.empty()) {
                    readerPos = pick(static_cast<int32_t>(model.size()));
                    ASSERT_EQ(kernFileSeek(reader, static_cast<int32_t>(readerPos), KERN_SEEK_SET),
                              readerPos);
                }
                const int32_t count = pick(41);
                Bytes got(static_cast<size_t>(count));
                const int64_t available = static_cast<int64_t>(model.size()) - readerPos;
                const int32_t expected =
                    static_cast<int32_t>(available <= 0 ? 0 : available < count ? available : count);
                ASSERT_EQ(kernFileRead(reader, got.data(), count), expected);
                ASSERT_TRUE(sameBytes(got.data(), model, readerPos, expected));
                readerPos += expected;
                ASSERT_EQ(kernFileWrite(reader, "x", 1), 0) << "a read-only handle wrote";
            } else if (op < 98) {
                if (reader >= 0) {
                    kernFileClose(reader);
                    reader = -1;
                }
            } else {
                kernFileClose(file);
                ASSERT_EQ(backend.get(name), model) << "close did not flush";
                file = kernFileOpen(name.c_str(), pick(2) ? KERN_OPEN_READWRITE : KERN_OPEN_READWRITE_CREATE,
                                    KERN_PERM_WRITE);
                ASSERT_GE(file, 0);
                pos = 0;
            }
        }
        ASSERT_EQ(kernFileSeek(file, 0, KERN_SEEK_END), static_cast<int32_t>(model.size()));
        if (reader >= 0)
            kernFileClose(reader);
        kernFileClose(file);
        EXPECT_EQ(backend.get(name), model);
        backend.remove(name);
    }
}

// Up to three handles on one file, each read-write or read-only, opened and
// closed at random, writing, reading, seeking and cutting at positions that
// cluster around buffer edges; each handle's results match one model of the
// bytes, and the stored bytes match it whenever no handle is open (in
// memory at any time, since the seam's view flushes every handle).
TEST_P(KernelFile, SeveralHandlesMatchModel)
{
    for (unsigned seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string name = backend.name(("handles" + std::to_string(seed)).c_str());
        backend.put(name, Bytes());
        std::mt19937 rng(seed * 7919);
        auto pick = [&rng](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
        auto transferSize = [&]() {
            const int32_t kind = pick(20);
            return kind == 0 ? 30000 + pick(70000) : kind < 4 ? pick(3000) : pick(33);
        };
        struct Handle {
            int32_t id = -1;
            bool writable = false;
            int64_t pos = 0;
            ~Handle()
            {
                if (id >= 0)
                    kernFileClose(id);
            }
        };
        Handle handles[3];
        Bytes model;
        auto position = [&]() -> int64_t {
            const int64_t size = static_cast<int64_t>(model.size());
            switch (pick(4)) {
            case 0:
                return size + pick(300);
            case 1: {
                const int64_t near = 65536 * pick(4) + 512 * pick(3) - 40 + pick(80);
                return near > 0 ? near : 0;
            }
            default:
                return size > 0 ? pick(static_cast<int32_t>(size)) : 0;
            }
        };

        for (int step = 0; step < 6000; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            Handle &h = handles[pick(3)];
            if (h.id < 0) {
                h.writable = pick(3) != 0;
                h.id = h.writable ? kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE)
                                  : kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
                ASSERT_GE(h.id, 0);
                h.pos = 0;
                continue;
            }
            const int32_t op = pick(100);
            if (op < 30 && h.writable) {
                Bytes data = pattern(static_cast<size_t>(transferSize()) + 1, rng());
                ASSERT_EQ(kernFileWrite(h.id, data.data(), static_cast<int32_t>(data.size())),
                          static_cast<int32_t>(data.size()));
                if (model.size() < h.pos + data.size())
                    model.resize(h.pos + data.size(), 0);
                memcpy(model.data() + h.pos, data.data(), data.size());
                h.pos += static_cast<int64_t>(data.size());
            } else if (op < 65) {
                const int32_t count = transferSize();
                Bytes got(static_cast<size_t>(count) + 1, 0xEE);
                const int64_t available = static_cast<int64_t>(model.size()) - h.pos;
                const int32_t expected =
                    static_cast<int32_t>(available <= 0 ? 0 : available < count ? available : count);
                ASSERT_EQ(kernFileRead(h.id, got.data(), count), expected);
                ASSERT_TRUE(sameBytes(got.data(), model, h.pos, expected));
                h.pos += expected;
            } else if (op < 85) {
                const int64_t target = position();
                if (pick(2) == 0) {
                    ASSERT_EQ(kernFileSeek(h.id, static_cast<int32_t>(target), KERN_SEEK_SET), target);
                } else {
                    const int64_t offset = target - static_cast<int64_t>(model.size());
                    ASSERT_EQ(kernFileSeek(h.id, static_cast<int32_t>(offset), KERN_SEEK_END), target);
                }
                h.pos = target;
            } else if (op < 90 && h.writable) {
                ASSERT_EQ(kernFileWrite(h.id, nullptr, 0), 0);
                model.resize(static_cast<size_t>(h.pos), 0);
            } else if (op < 97) {
                ASSERT_EQ(kernFileClose(h.id), 1);
                h.id = -1;
                bool open = false;
                for (const Handle &other : handles)
                    open = open || other.id >= 0;
                if (!open) {
                    ASSERT_EQ(backend.get(name), model) << "the closed handles left other bytes";
                }
            } else if (backend.mem) {
                ASSERT_EQ(backend.get(name), model);
            }
        }
        for (Handle &h : handles) {
            if (h.id >= 0)
                kernFileClose(h.id);
            h.id = -1;
        }
        EXPECT_EQ(backend.get(name), model);
        backend.remove(name);
    }
}

// A seek past the end reads nothing; a write there leaves zeros in the
// hole; a truncation at a position past the end extends with zeros.
TEST_P(KernelFile, HolesAndTruncation)
{
    const std::string name = backend.name("hole");
    int32_t f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileWrite(f, "abc", 3), 3);
    ASSERT_EQ(kernFileSeek(f, 10, KERN_SEEK_SET), 10);
    unsigned char b[4];
    EXPECT_EQ(kernFileRead(f, b, 4), 0);
    ASSERT_EQ(kernFileWrite(f, "Z", 1), 1);
    EXPECT_EQ(kernFileSeek(f, 0, KERN_SEEK_END), 11);
    ASSERT_EQ(kernFileSeek(f, 2, KERN_SEEK_SET), 2);
    ASSERT_EQ(kernFileWrite(f, nullptr, 0), 0);
    EXPECT_EQ(kernFileSeek(f, 0, KERN_SEEK_END), 2);
    ASSERT_EQ(kernFileSeek(f, 5, KERN_SEEK_SET), 5);
    ASSERT_EQ(kernFileWrite(f, nullptr, 0), 0);
    kernFileClose(f);
    EXPECT_EQ(backend.get(name), (Bytes{'a', 'b', 0, 0, 0}));

    // Cut below bytes just read: reading there again finds the end.
    backend.put(name, pattern(200, 9));
    f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileSeek(f, 100, KERN_SEEK_SET), 100);
    ASSERT_EQ(kernFileRead(f, b, 4), 4);
    ASSERT_EQ(kernFileSeek(f, 50, KERN_SEEK_SET), 50);
    ASSERT_EQ(kernFileWrite(f, nullptr, 0), 0);
    ASSERT_EQ(kernFileSeek(f, 100, KERN_SEEK_SET), 100);
    EXPECT_EQ(kernFileRead(f, b, 4), 0);
    ASSERT_EQ(kernFileSeek(f, 48, KERN_SEEK_SET), 48);
    EXPECT_EQ(kernFileRead(f, b, 4), 2);
    kernFileClose(f);
    EXPECT_EQ(backend.get(name).size(), 50u);
}

// Positions stay inside 0..INT32_MAX; a refused seek leaves the position.
TEST_P(KernelFile, SeekLimits)
{
    const std::string name = backend.name("limits");
    backend.put(name, Bytes{1, 2, 3, 4});
    int32_t f = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(f, 0);
    EXPECT_EQ(kernFileSeek(f, 2, KERN_SEEK_SET), 2);
    EXPECT_EQ(kernFileSeek(f, -3, KERN_SEEK_CUR), -1);
    EXPECT_EQ(kernFileSeek(f, -5, KERN_SEEK_END), -1);
    EXPECT_EQ(kernFileSeek(f, 0, 3), -1);
    EXPECT_EQ(kernFileSeek(f, 0, KERN_SEEK_CUR), 2);
    EXPECT_EQ(kernFileSeek(f, INT32_MAX, KERN_SEEK_SET), INT32_MAX);
    EXPECT_EQ(kernFileSeek(f, 1, KERN_SEEK_CUR), -1);
    EXPECT_EQ(kernFileSeek(f, INT32_MAX, KERN_SEEK_END), -1);
    EXPECT_EQ(kernFileSeek(f, 0, KERN_SEEK_CUR), INT32_MAX);
    unsigned char b[2];
    EXPECT_EQ(kernFileRead(f, b, 2), 0);
    EXPECT_EQ(kernFileSeek(f, -1, KERN_SEEK_END), 3);
    EXPECT_EQ(kernFileRead(f, b, 2), 1);
    EXPECT_EQ(b[0], 4);
    kernFileClose(f);
}

// The three open modes on missing and existing files.
TEST_P(KernelFile, OpenModes)
{
    const std::string missing = backend.name("missing");
    EXPECT_EQ(kernFileOpen(missing.c_str(), KERN_OPEN_READ, KERN_PERM_READ), -1);
    EXPECT_EQ(kernFileOpen(missing.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE), -1);
    EXPECT_FALSE(backend.exists(missing));
    EXPECT_EQ(kernFileOpen(nullptr, KERN_OPEN_READ, KERN_PERM_READ), -1);

    const std::string created = backend.name("created");
    int32_t c = kernFileOpen(created.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    ASSERT_GE(c, 0);
    kernFileClose(c);
    EXPECT_TRUE(backend.exists(created));
    EXPECT_EQ(backend.get(created), Bytes());

    const std::string name = backend.name("existing");
    const Bytes original{10, 20, 30, 40, 50};
    backend.put(name, original);

    // Read only: reads; writes nothing; cannot truncate.
    int32_t r = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(r, 0);
    unsigned char b[8];
    EXPECT_EQ(kernFileRead(r, b, 8), 5);
    EXPECT_EQ(kernFileSeek(r, 1, KERN_SEEK_SET), 1);
    EXPECT_EQ(kernFileWrite(r, "xy", 2), 0);
    EXPECT_EQ(kernFileWrite(r, nullptr, 0), -1);
    kernFileClose(r);
    EXPECT_EQ(backend.get(name), original);

    // Read and write, created when missing or not: the contents stay.
    for (int32_t mode : {KERN_OPEN_READWRITE, KERN_OPEN_READWRITE_CREATE}) {
        SCOPED_TRACE(mode);
        int32_t w = kernFileOpen(name.c_str(), mode, KERN_PERM_WRITE);
        ASSERT_GE(w, 0);
        EXPECT_EQ(kernFileSeek(w, 0, KERN_SEEK_END), 5);
        EXPECT_EQ(kernFileSeek(w, 0, KERN_SEEK_SET), 0);
        EXPECT_EQ(kernFileRead(w, b, 2), 2);
        EXPECT_EQ(b[1], 20);
        kernFileClose(w);
        EXPECT_EQ(backend.get(name), original);
    }
}

// Handles are small, distinct and reused; a closed or unknown handle is
// refused by every call.
TEST_P(KernelFile, BadHandles)
{
    const std::string name = backend.name("handles");
    backend.put(name, Bytes{1});
    int32_t a = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    int32_t b = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    kernFileClose(a);
    unsigned char byte;
    for (int32_t h : {a, -1, 1 << 20}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(kernFileRead(h, &byte, 1), -1);
        EXPECT_EQ(kernFileWrite(h, &byte, 1), -1);
        EXPECT_EQ(kernFileSeek(h, 0, KERN_SEEK_SET), -1);
        EXPECT_EQ(kernFileClose(h), -1);
    }
    EXPECT_EQ(kernFileRead(b, &byte, -1), -1);
    EXPECT_EQ(kernFileRead(b, &byte, 1), 1);
    kernFileClose(b);
}

INSTANTIATE_TEST_SUITE_P(Backends, KernelFile, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Memory" : "Disk";
                         });

TEST(KernelFileDisk, DirectoryIsNoFile)
{
    TempDir dir;
    EXPECT_EQ(kernFileOpen(dir.dir().c_str(), KERN_OPEN_READ, KERN_PERM_READ), -1);
    EXPECT_EQ(kernFileOpen(dir.dir().c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE), -1);
}

// A name is UTF-8 on every system: on Windows one outside the ANSI code
// page reaches the file it names, for reading and for a file made new.
TEST(KernelFileDisk, NamesAreUtf8)
{
    TempDir dir;
    const std::string name = dir.dir() + "/\xe6\x97\xa5\xe6\x9c\xac.flc";
    {
        std::ofstream out(fs::u8path(name), std::ios::binary);
        out << "FLIC";
    }
    int32_t h = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(h, 0);
    char bytes[8] = {};
    EXPECT_EQ(kernFileRead(h, bytes, sizeof bytes), 4);
    EXPECT_STREQ(bytes, "FLIC");
    kernFileClose(h);

    const std::string made = dir.dir() + "/\xc3\xa9t\xc3\xa9-\xe6\x97\xa5.flc";
    h = kernFileOpen(made.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernFileWrite(h, "page", 4), 4);
    kernFileClose(h);
    EXPECT_EQ(fs::file_size(fs::u8path(made)), 4u);
}

#if !defined(_WIN32)
// A write that the file-size limit would stop is refused by kernFileWrite
// itself, not by a flush at close whose result nobody reads: every write
// that reported its bytes finds them in the file, and the handle goes on
// working below the limit (a cut there succeeds).
TEST(KernelFileDisk, SizeLimitShowsInTheWriteThatMeetsIt)
{
    TempDir dir;
    const std::string name = dir.file("limited");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    int32_t f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    const Bytes chunk(1000, 0x42);
    int32_t written = 0;
    int32_t refusedAt = -1;
    for (int i = 0; i < 300 && refusedAt < 0; i++) {
        int32_t n = kernFileWrite(f, chunk.data(), 1000);
        if (n != 1000)
            refusedAt = written;
        written += n;
    }
    EXPECT_EQ(refusedAt, 100000);
    EXPECT_EQ(kernFileWrite(f, chunk.data(), 1), 0);
    // Below the limit the handle still writes, and overwrites reach the file.
    EXPECT_EQ(kernFileSeek(f, 500, KERN_SEEK_SET), 500);
    EXPECT_EQ(kernFileWrite(f, "xy", 2), 2);
    EXPECT_EQ(kernFileSeek(f, 99000, KERN_SEEK_SET), 99000);
    EXPECT_EQ(kernFileWrite(f, nullptr, 0), 0);
    kernFileClose(f);

    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
    const Bytes now = readDisk(name);
    ASSERT_EQ(now.size(), 99000u);
    EXPECT_EQ(now[500], 'x');
    EXPECT_EQ(now[501], 'y');
    EXPECT_EQ(now[98999], 0x42);
}

// Bytes that a write took but whose write-back then failed (here the
// file-size limit was lowered under an open handle, so the write-back meets
// it) are not lost silently: the close of that handle reports -1, and the
// kernel's count of lost write-backs, which a host compares across a filter
// call, grows once for each failed write-back, also when the failure came
// at a refill and the handle is closed later.
TEST(KernelFileDisk, LostWriteBackIsReported)
{
    TempDir dir;
    const std::string name = dir.file("lost");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    const Bytes chunk(1000, 0x42);

    const int32_t lostBefore = kernFileLostWrites();
    int32_t f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileWrite(f, chunk.data(), 1000), 1000);
    struct rlimit limited = saved;
    limited.rlim_cur = 500;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    EXPECT_EQ(kernFileClose(f), -1) << "a close that lost bytes reported success";
    EXPECT_EQ(kernFileLostWrites(), lostBefore + 1);

    // Lost at a refill: the handle takes no more writes, and its close fails.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileSeek(f, 600, KERN_SEEK_SET), 600);
    ASSERT_EQ(kernFileWrite(f, chunk.data(), 10), 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    unsigned char b[4];
    ASSERT_EQ(kernFileSeek(f, 0, KERN_SEEK_SET), 0);
    EXPECT_EQ(kernFileRead(f, b, 4), 4);
    EXPECT_EQ(kernFileLostWrites(), lostBefore + 2);
    EXPECT_EQ(kernFileWrite(f, chunk.data(), 1), 0);
    EXPECT_EQ(kernFileClose(f), -1);
    EXPECT_EQ(kernFileLostWrites(), lostBefore + 2);

    // A handle whose bytes all arrived closes with 1; the count stays.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileWrite(f, chunk.data(), 10), 10);
    EXPECT_EQ(kernFileClose(f), 1);
    EXPECT_EQ(kernFileLostWrites(), lostBefore + 2);

    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
}

// Space reserved ahead of small writes is given back once no handle can
// write any more: the file ends where its last byte was written, on disk as
// in its size, also when a read-only handle is the last to close; a writer
// that opens after that reserves again.
TEST(KernelFileDisk, ReservedSpaceIsGivenBackAtClose)
{
    TempDir dir;
    auto onDisk = [](const std::string &name) {
        struct stat st;
        return stat(name.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
    };
    for (bool readerOutlives : {false, true}) {
        SCOPED_TRACE(readerOutlives ? "a reader closes last" : "the writer closes last");
        const std::string name = dir.file(readerOutlives ? "reserved-r" : "reserved-w");
        int32_t f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE_CREATE, KERN_PERM_WRITE);
        ASSERT_GE(f, 0);
        const int32_t reader =
            readerOutlives ? kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ) : -1;
        for (int i = 0; i < 3000; i++)
            ASSERT_EQ(kernFileWrite(f, "abc", 3), 3);
        EXPECT_EQ(kernFileSeek(f, 0, KERN_SEEK_END), 9000);
        EXPECT_EQ(kernFileClose(f), 1);
        EXPECT_LE(onDisk(name), 64 * 1024);
        if (reader >= 0) {
            // The reader sees the bytes; a new writer past them still works.
            unsigned char b[3];
            ASSERT_EQ(kernFileSeek(reader, 8997, KERN_SEEK_SET), 8997);
            EXPECT_EQ(kernFileRead(reader, b, 3), 3);
            EXPECT_EQ(memcmp(b, "abc", 3), 0);
            f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
            ASSERT_GE(f, 0);
            ASSERT_EQ(kernFileSeek(f, 0, KERN_SEEK_END), 9000);
            for (int i = 0; i < 3000; i++)
                ASSERT_EQ(kernFileWrite(f, "xyz", 3), 3);
            EXPECT_EQ(kernFileClose(f), 1);
            EXPECT_EQ(kernFileClose(reader), 1);
        }
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, readerOutlives ? 18000 : 9000);
        EXPECT_LE(onDisk(name), 64 * 1024);
    }
}

// A walk that jumps from header to header of a closed file and opens it
// again: what the first walk read, the next one reads from memory; the
// bytes are the file's whatever changed in between, through the kernel or
// behind its back.
namespace {

const int32_t kStride = 3000; // far enough apart that each read is a jump
const int32_t kStops = 40;
// The disk reads of a walk that starts with an empty cache: one a stop, and
// the file's first bytes, which the cache takes to check later opens by.
const int64_t kFreshWalk = kStops + 1;

// Reads 16 bytes at each stop; the disk reads it took, or -1 when a read
// gave other bytes than the file holds (or than expected, when given).
int64_t walk(const std::string &name, const Bytes *expected = nullptr)
{
    const Bytes disk = expected ? *expected : readDisk(name);
    const int32_t f = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (f < 0)
        return -1;
    const int64_t before = kernTestDiskReads();
    bool same = true;
    for (int32_t k = 0; k < kStops; k++) {
        unsigned char got[16];
        same = same && kernFileSeek(f, k * kStride, KERN_SEEK_SET) == k * kStride &&
               kernFileRead(f, got, 16) == 16 && memcmp(got, disk.data() + k * kStride, 16) == 0;
    }
    const int64_t reads = kernTestDiskReads() - before;
    kernFileClose(f);
    return same ? reads : -1;
}

void setTimes(const std::string &name, time_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

} // namespace

TEST(KernelFileDisk, AWalkOfAReopenedFileReadsFromMemory)
{
    TempDir dir;
    const std::string name = dir.file("walked");
    writeDisk(name, pattern(size_t(kStride) * kStops, 7));
    EXPECT_EQ(walk(name), kFreshWalk);
    EXPECT_EQ(walk(name), 0) << "the second walk asked the system again";

    // A write through the kernel: the block it touched is read again, the
    // others still come from memory.
    int32_t f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileSeek(f, 5 * kStride + 8, KERN_SEEK_SET), 5 * kStride + 8);
    ASSERT_EQ(kernFileWrite(f, "changed", 7), 7);
    ASSERT_EQ(kernFileClose(f), 1);
    EXPECT_EQ(walk(name), 1);

    // A cut through the kernel, then the file grown again with other bytes.
    f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileSeek(f, 20 * kStride, KERN_SEEK_SET), 20 * kStride);
    ASSERT_EQ(kernFileWrite(f, "", 0), 0);
    ASSERT_EQ(kernFileClose(f), 1);
    f = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    unsigned char past[16];
    ASSERT_EQ(kernFileSeek(f, 30 * kStride, KERN_SEEK_SET), 30 * kStride);
    EXPECT_EQ(kernFileRead(f, past, 16), 0) << "bytes past the cut were served";
    ASSERT_EQ(kernFileSeek(f, 20 * kStride, KERN_SEEK_SET), 20 * kStride);
    const Bytes tail = pattern(size_t(kStride) * (kStops - 20), 8);
    ASSERT_EQ(kernFileWrite(f, tail.data(), int32_t(tail.size())), int32_t(tail.size()));
    ASSERT_EQ(kernFileClose(f), 1);
    EXPECT_GE(walk(name), 0) << "a block past the cut was served from memory";
}

// Changes behind the kernel's back between two opens: other bytes of the
// same size with other times, a longer file, and another file under the
// name. (Times are set apart explicitly: a rewrite within the system's
// clock tick of the last change keeps them.)
TEST(KernelFileDisk, AFileChangedBetweenOpensIsReadAgain)
{
    TempDir dir;
    const std::string name = dir.file("changed");
    const size_t size = size_t(kStride) * kStops;
    writeDisk(name, pattern(size, 1));
    setTimes(name, 1000000);
    ASSERT_EQ(walk(name), kFreshWalk);

    writeDisk(name, pattern(size, 2));
    setTimes(name, 2000000);
    EXPECT_EQ(walk(name), kFreshWalk) << "other bytes of the same size";

    Bytes longer = pattern(size + 100, 3);
    writeDisk(name, longer);
    setTimes(name, 2000000);
    EXPECT_EQ(walk(name), kFreshWalk) << "a longer file of the same times";

    const std::string other = dir.file("other");
    writeDisk(other, pattern(size, 4));
    fs::rename(other, name);
    EXPECT_EQ(walk(name), kFreshWalk) << "another file under the name";
}

// Changes to a file whose blocks the kernel keeps, while a handle of ours
// has it open or not: by another process in place, keeping the size (and
// putting the modification time back, or on a clock too coarse to tell:
// the seam's same times), by this process behind the kernel's back, or
// through another handle of the kernel (whose blocks stay kept but the one
// it wrote). The next open reads the file's bytes.
namespace {

enum class Writer { Other, OtherTimesBack, OtherThenKernel, ThisProcess, Kernel, KernelStillOpen };
enum class Held { No, Throughout, UntilTheChange };

bool sameStat(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// pwrite of bytes at offset on a descriptor of its own; with timesBack the
// access and modification times are set back as they were (the change
// time moves all the same).
bool writeInPlace(const std::string &name, off_t offset, const Bytes &bytes, bool timesBack)
{
    const int fd = open(name.c_str(), O_WRONLY);
    struct stat before;
    bool ok = fd >= 0 && fstat(fd, &before) == 0 &&
              pwrite(fd, bytes.data(), bytes.size(), offset) == ssize_t(bytes.size());
    if (ok && timesBack) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ok = futimens(fd, times) == 0;
    }
    return fd >= 0 && close(fd) == 0 && ok;
}

bool writeFromChild(const std::string &name, off_t offset, const Bytes &bytes, bool timesBack)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        _exit(writeInPlace(name, offset, bytes, timesBack) ? 0 : 1);
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps the stamps' times at 0 while it lives, when asked to.
struct SameTimes {
    explicit SameTimes(bool on) { kernTestSameFileTimes(on ? 1 : 0); }
    ~SameTimes() { kernTestSameFileTimes(0); }
};

} // namespace

TEST(KernelFileDisk, ChangesWhileCachedAreReadAtTheNextOpen)
{
    struct Case {
        const char *what;
        Writer writer;
        Held held;
        bool head;      // the change lies in the file's first bytes
        bool sameTimes; // the stamps show no times
    };
    const Case cases[] = {
        {"another process, a handle open", Writer::Other, Held::Throughout, false, false},
        {"another process, times put back, a handle open", Writer::OtherTimesBack,
         Held::Throughout, false, false},
        {"another process, a handle open until then", Writer::Other, Held::UntilTheChange, false,
         false},
        {"another process, times put back, closed", Writer::OtherTimesBack, Held::No, false,
         false},
        {"same times, the header, a handle open", Writer::Other, Held::Throughout, true, true},
        {"same times, the header, a handle open until then", Writer::Other, Held::UntilTheChange,
         true, true},
        {"same times, the header, closed", Writer::Other, Held::No, true, true},
        {"this process behind the kernel, a handle open", Writer::ThisProcess, Held::Throughout,
         false, false},
        {"another process, then a kernel handle open since before", Writer::OtherThenKernel,
         Held::Throughout, false, false},
        {"another kernel handle, a handle open", Writer::Kernel, Held::Throughout, false, false},
        {"another kernel handle, the header", Writer::Kernel, Held::No, true, false},
        {"another kernel handle, still open", Writer::KernelStillOpen, Held::No, false, false},
    };
    TempDir dir;
    const size_t size = size_t(kStride) * kStops;
    const Bytes changed = {'n', 'e', 'w', '!'};
    unsigned seed = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir.file(c.what);
        Bytes model = pattern(size, seed++);
        writeDisk(name, model);
        SameTimes seam(c.sameTimes);
        int32_t held = -1;
        if (c.held != Held::No) {
            ASSERT_GE(held = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ), 0);
        }
        ASSERT_GE(walk(name), 0);
        ASSERT_EQ(walk(name), 0) << "the blocks were not kept";

        const int64_t at = c.head ? 8 : 5 * kStride + 4;
        memcpy(model.data() + at, changed.data(), changed.size());
        int32_t writer = -1;
        if (c.writer == Writer::Kernel || c.writer == Writer::KernelStillOpen) {
            ASSERT_GE(writer = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE), 0);
            ASSERT_EQ(kernFileSeek(writer, int32_t(at), KERN_SEEK_SET), at);
            ASSERT_EQ(kernFileWrite(writer, changed.data(), 4), 4);
            if (c.writer == Writer::Kernel) {
                ASSERT_EQ(kernFileClose(writer), 1);
            }
        } else {
            int32_t own = -1;
            if (c.writer == Writer::OtherThenKernel) {
                ASSERT_GE(own = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE),
                          0);
            }
            // Written again until the file's stamp moves, where the stamps
            // are to tell the change (a clock may be coarser than two writes).
            struct stat before, after;
            ASSERT_EQ(stat(name.c_str(), &before), 0);
            for (int tries = 0; tries < 400; tries++) {
                const bool timesBack = c.writer == Writer::OtherTimesBack;
                ASSERT_TRUE(c.writer == Writer::ThisProcess
                                ? writeInPlace(name, at, changed, timesBack)
                                : writeFromChild(name, at, changed, timesBack));
                ASSERT_EQ(stat(name.c_str(), &after), 0);
                if (c.sameTimes || !sameStat(before, after))
                    break;
                usleep(5000);
            }
            if (c.writer == Writer::OtherTimesBack) {
                ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            }
            if (own >= 0) {
                // The stamp after the kernel's own write must not hide the
                // change before it.
                ASSERT_EQ(kernFileSeek(own, 9 * kStride, KERN_SEEK_SET), 9 * kStride);
                ASSERT_EQ(kernFileWrite(own, "own", 3), 3);
                ASSERT_EQ(kernFileClose(own), 1);
                memcpy(model.data() + 9 * kStride, "own", 3);
            }
        }
        if (c.held == Held::UntilTheChange) {
            EXPECT_EQ(kernFileClose(held), 1);
        }

        const int64_t reads = walk(name, &model);
        EXPECT_GE(reads, 0) << "the kept blocks were served after the change";
        if (writer >= 0) {
            EXPECT_EQ(reads, 1) << "only the block written is read again";
        }
        if (c.writer == Writer::KernelStillOpen) {
            EXPECT_EQ(kernFileClose(writer), 1);
        }
        if (c.held == Held::Throughout) {
            EXPECT_EQ(kernFileClose(held), 1);
        }
    }
}
#endif

// The seam's view of an in-memory file: put replaces, get shows what open
// handles have written, remove unlinks while handles keep working.
TEST(KernelMemFile, PutGetRemove)
{
    kernTestMemFilesEnable(1);
    const char *name = "mem:kernel-test-putget";
    kernTestMemFileRemove(name);
    EXPECT_EQ(kernTestMemFileGet(name, nullptr, 0), -1);
    kernTestMemFilePut(name, "abcdef", 6);
    char got[8] = {};
    EXPECT_EQ(kernTestMemFileGet(name, got, 3), 6);
    EXPECT_EQ(std::string(got), "abc");

    int32_t f = kernFileOpen(name, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(kernFileSeek(f, 4, KERN_SEEK_SET), 4);
    ASSERT_EQ(kernFileWrite(f, "XYZ", 3), 3);
    EXPECT_EQ(readMem(name), (Bytes{'a', 'b', 'c', 'd', 'X', 'Y', 'Z'}));

    // Replaced under an open handle: the handle reads the new bytes.
    kernTestMemFilePut(name, "12345678", 8);
    char b[2] = {};
    ASSERT_EQ(kernFileSeek(f, 6, KERN_SEEK_SET), 6);
    EXPECT_EQ(kernFileRead(f, b, 2), 2);
    EXPECT_EQ(std::string(b, 2), "78");

    kernTestMemFileRemove(name);
    EXPECT_EQ(kernTestMemFileGet(name, nullptr, 0), -1);
    EXPECT_EQ(kernFileOpen(name, KERN_OPEN_READ, KERN_PERM_READ), -1);
    EXPECT_EQ(kernFileSeek(f, 0, KERN_SEEK_END), 8);
    kernFileClose(f);
}

} // namespace
