#include "test_util.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <process.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cerrno>
#include <random>
#include <memory>

namespace fx {

std::string memFile(const std::string &name, const Bytes &bytes)
{
    kernTestMemFilesEnable(1);
    // The prefix becomes part of the returned name; memFileBytes passes its argument on unchanged,
    // so it needs this full name.
    std::string full = "mem:" + name;
    kernTestMemFilePut(full.c_str(), bytes.data(), int32_t(bytes.size()));
    return full;
}

Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes memFileBytes(const std::string &name)
{
    // The first call only asks for the size and the second fills the buffer. A negative answer
    // gives the same empty result as a file of 0 bytes.
    int32_t n = kernTestMemFileGet(name.c_str(), nullptr, 0);
    if (n < 0)
        return {};
    Bytes b(static_cast<size_t>(n));
    kernTestMemFileGet(name.c_str(), b.data(), n);
    return b;
}

bool sameLive(const KernLiveCounts &a, const KernLiveCounts &b)
{
    return a.openFiles == b.openFiles && a.memBlocks == b.memBlocks && a.states == b.states &&
           a.bitmapStorage == b.bitmapStorage;
}

KernLiveCounts liveNow()
{
    KernLiveCounts c{};
    kernTestLiveCounts(&c);
    return c;
}

namespace {

struct RowTarget {
    Picture *picture;
};
// keepRow is given an integer rather than a pointer and uses it as an index here. loadOne keeps a
// single entry, so the index has to be 0.
std::vector<RowTarget> gRowTargets;

int32_t FLT_CALL keepRow(int32_t user, BitmapHandle *, const unsigned char *row, int32_t,
                         int32_t index, int32_t, int32_t)
{
    Picture *p = gRowTargets[size_t(user)].picture;
    // A row outside the picture is dropped but still answered with 1, so the load goes on.
    if (index >= 0 && index < p->height)
        std::copy(row, row + p->width, p->pixels.begin() + long(index) * p->width);
    return 1;
}

int32_t loadOne(const std::string &name, HostFileContext *context, LoadOptions *options,
                const FileInfo &info, int32_t page, HostPage *out)
{
    // Sized before the load, because keepRow takes its bounds and its line length from this
    // picture.
    out->picture = Picture(info.width, info.height);
    gRowTargets.assign(1, RowTarget{&out->picture});
    BitmapHandle destination;
    kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, info.width, info.height, 8);
    options->pageNumber = page;
    LoadRequest load{};
    load.fileName = name.c_str();
    load.bitmap = &destination;
    load.rowCallback = keepRow;
    load.context = context;
    load.loadOptions = options;
    int32_t result = fltLoad(&load);
    const unsigned char *colors = kernBitmapColors(&destination);
    // The bitmap's entries are blue, green, red and a fourth byte. The copy also runs after a
    // failed load, and it stops at the end of a short table, leaving the remaining entries as they
    // were.
    for (int i = 0; colors && i < kernBitmapColorCount(&destination) && i < 256; i++) {
        out->palette[3 * i] = colors[4 * i + 2];
        out->palette[3 * i + 1] = colors[4 * i + 1];
        out->palette[3 * i + 2] = colors[4 * i];
    }
    kernBitmapFree(&destination);
    return result;
}

} // namespace

int32_t hostLoadAll(const std::string &name, std::vector<HostPage> *pages, bool again)
{
    int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (file < 0)
        return ResultFileNotFound;
    FileInfo info{};
    HostFileContext context{};
    LoadOptions options{};
    options.pageNumber = 1;
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    request.context = &context;
    request.loadOptions = &options;
    int32_t result = fltInfo(&request);
    // The loads below pass the file's name, so the handle is needed for fltInfo alone.
    kernFileClose(file);
    for (int32_t n = 1; result == ResultOk && n <= info.pageCount; n++) {
        HostPage page;
        result = loadOne(name, &context, &options, info, n, &page);
        // Pushed even when this load failed, so after a failure the last element may be only
        // partly filled; the loop condition then ends the run.
        if (pages)
            pages->push_back(page);
    }
    // With a single page, loading page 1 again would not step backwards, so that case is left out.
    // The page itself is dropped and only the result counts.
    if (again && result == ResultOk && info.pageCount > 1) {
        HostPage page;
        result = loadOne(name, &context, &options, info, 1, &page);
    }
    // Reached after failures too, once the file was opened, so whatever filterData the context
    // holds is released on each of those paths.
    if (context.filterData)
        fltFreeData(context.filterData, 0);
    return result;
}

std::string samplesDir()
{
#ifdef FLIC_SAMPLES_DIR
    struct stat st;
    if (stat(FLIC_SAMPLES_DIR, &st) == 0 && S_ISDIR(st.st_mode))
        return FLIC_SAMPLES_DIR;
#endif
    return "";
}

std::vector<std::string> listFiles(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return files;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        // The length test comes first so that the subtraction cannot wrap below zero. For "a.flc"
        // and ".flc" the comparison starts at 5 - 4 = 1.
        if (!suffix.empty() &&
            (n.size() < suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix)))
            continue;
        std::string full = dir + "/" + n;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(full);
    }
    closedir(d);
    // readdir promises no order; sorting keeps runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

Animation exampleAnimation(bool ring)
{
    // A fixed seed gives the same pictures and palette on every run.
    Rng rng(606);
    Animation a(0xAF12, 4, 2, 50);
    const Palette pal = randomPalette(rng);
    Picture p = randomPicture(rng, 4, 2);
    // Needs no padding to reach its 808 bytes: 16 for the frame header, 6 + 2 + 2 + 768 for the
    // palette and 6 + 8 for the raw pixels.
    a.addFrame(p, Pixels::Copy, Colors::Color256, &pal);
    // The same picture is edited on from page to page, so each delta frame holds just the pixels
    // touched since the page before: here one on each line.
    p.at(1, 0) ^= 0x55;
    p.at(3, 1) ^= 0x0F;
    a.addFrame(p, Pixels::DeltaFlc, {ColorPacket{3, 2, {1, 2, 3, 4, 5, 6}}});
    a.padLastChunk(120);
    p.at(0, 1) ^= 0x33;
    a.addFrame(p, Pixels::DeltaFlc);
    a.padLastChunk(96);
    if (ring) {
        a.addRingFrame();
        a.padLastChunk(40);
    }
    return a;
}

bool haveFfmpeg()
{
    // Static, so the shell is started once per program and later calls reuse the answer.
    static const int have = system("command -v ffmpeg >/dev/null 2>&1") == 0 ? 1 : 0;
    return have != 0;
}

bool ffmpegPages(const std::string &path, int w, int h, std::vector<HostPage> *pages,
                 std::string *error)
{
    TempDir scratch;
    const std::string raw = scratch.path() + "/frames.raw";
    std::string out;
    // The passthrough mode writes each decoded frame once, without repeating or dropping any to
    // suit the timing. The path stands between single quotes, so it must not contain one.
    const int status = runCommand("ffmpeg -nostdin -v error -f flic -i '" + path +
                                      "' -fps_mode passthrough -f rawvideo -pix_fmt pal8 -y '" +
                                      raw + "'",
                                  &out, error);
    if (status != 0)
        return false;
    const Bytes decoded = readFile(raw);
    // For a 4 x 2 picture a frame is 8 + 1024 = 1032 bytes, with the colours starting at byte 8.
    const size_t frame = size_t(w) * size_t(h) + 1024;
    // A cut-off frame at the end is left out.
    for (size_t at = 0; at + frame <= decoded.size(); at += frame) {
        HostPage p;
        p.picture = Picture(w, h);
        std::copy(decoded.begin() + long(at), decoded.begin() + long(at + frame - 1024),
                  p.picture.pixels.begin());
        for (int i = 0; i < 256; i++) {
            const uint8_t *c = decoded.data() + at + frame - 1024 + 4 * i;
            p.palette[3 * i] = c[2];
            p.palette[3 * i + 1] = c[1];
            p.palette[3 * i + 2] = c[0];
        }
        pages->push_back(p);
    }
    return true;
}

bool havePillow()
{
    static const int have =
        system("test -x /usr/bin/python3 && /usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0
            ? 1
            : 0;
    return have != 0;
}

bool pillowPages(const std::string &path, std::vector<HostPage> *pages, std::string *error)
{
    TempDir scratch;
    const std::string raw = scratch.path() + "/frames.raw";
    std::string out;
    const int status = runCommand("/usr/bin/python3 '" FLIC_PILLOW_SCRIPT "' '" +
                                      path + "' '" + raw + "'",
                                  &out, error);
    int w = 0, h = 0;
    // The script's output must start with width and height; without them the raw file cannot be
    // cut into frames. The status waits until the end, so that pages decoded before a failure are
    // still delivered.
    if (sscanf(out.c_str(), "%d %d", &w, &h) != 2 || w <= 0 || h <= 0)
        return false;
    const Bytes decoded = readFile(raw);
    // The palette is 256 triplets already in red, green, blue order, so it is copied straight
    // across; a 4 x 2 frame takes 776 bytes.
    const size_t frame = size_t(w) * size_t(h) + 768;
    for (size_t at = 0; at + frame <= decoded.size(); at += frame) {
        HostPage p;
        p.picture = Picture(w, h);
        std::copy(decoded.begin() + long(at), decoded.begin() + long(at + frame - 768),
                  p.picture.pixels.begin());
        std::copy(decoded.begin() + long(at + frame - 768), decoded.begin() + long(at + frame),
                  p.palette.begin());
        pages->push_back(p);
    }
    return status == 0;
}

static const uint8_t kCubeLevel[6] = {0, 42, 85, 128, 170, 213};

std::vector<uint8_t> cubeColors()
{
    std::vector<uint8_t> t;
    // Blue runs fastest. Red 1, green 2, blue 3 lands at entry 51 with the bytes 128, 85, 42, 0.
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 6; g++)
            for (int b = 0; b < 6; b++)
                t.insert(t.end(), {kCubeLevel[b], kCubeLevel[g], kCubeLevel[r], 0});
    return t;
}

Palette cubePalette()
{
    Palette p{};
    // Takes the index apart again: 51 / 36 = 1, 51 / 6 % 6 = 2 and 51 % 6 = 3, which gives red 42,
    // green 85, blue 128.
    for (int i = 0; i < 216; i++) {
        p[3 * i] = kCubeLevel[i / 36];
        p[3 * i + 1] = kCubeLevel[i / 6 % 6];
        p[3 * i + 2] = kCubeLevel[i % 6];
    }
    return p;
}

namespace {

std::string makeTempDir()
{
#if defined(_WIN32)
    // _mktemp_s gives at most 26 names a process: a suite that keeps its
    // directories to its end needs more. The process, a count and a random
    // number name each; a name taken already is passed over.
    const char *base = getenv("TEMP");
    const std::string folder = std::string(base && *base ? base : ".") + "\\flictest-";
    static unsigned count = 0;
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = folder + std::to_string(_getpid()) + "-" +
                                 std::to_string(++count) + "-" + std::to_string(random() % 100000);
        if (_mkdir(name.c_str()) == 0)
            return name;
        // Another name helps only when this one was taken; any other error would come back each
        // time.
        if (errno != EEXIST)
            break;
    }
    return "";
#else
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/flictest-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // closing zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    char *d = mkdtemp(buf.data());
    return d ? d : "";
#endif
}

// The directories tempDir() handed out, removed at the program's end.
struct TempDirs {
    // Held by pointer because a TempDir cannot be copied or moved, which a growing vector would
    // otherwise require.
    std::vector<std::unique_ptr<TempDir>> dirs;
};

TempDirs &programTempDirs()
{
    static TempDirs dirs;
    return dirs;
}

} // namespace

void removeTree(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // The names are gathered and the directory closed before anything is removed, so the
        // listing does not change while it is read and deep trees do not pile up open handles.
        std::vector<std::string> names;
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(path + "/" + n);
            }
            closedir(d);
        }
        for (const std::string &n : names)
            removeTree(n);
#if !defined(_WIN32)
        chmod(path.c_str(), 0700);
#endif
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

TempDir::TempDir() : path_(makeTempDir()), owner_(long(getpid())) {}

TempDir::~TempDir()
{
    // A forked child has its own copy of this object but another process id, so its destructor
    // does nothing.
    if (!path_.empty() && long(getpid()) == owner_)
        removeTree(path_);
}

std::string tempDir()
{
    TempDirs &all = programTempDirs();
    all.dirs.push_back(std::make_unique<TempDir>());
    return all.dirs.back()->path();
}

static std::string slurp(const std::string &path)
{
    Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

int runCommand(const std::string &command, std::string *out, std::string *err)
{
    TempDir scratch;
    const std::string &dir = scratch.path();
    std::string o = dir + "/out", e = dir + "/err";
#if defined(_WIN32)
    std::string full = command + " >" + o + " 2>" + e + " <NUL";
#else
    // The redirections are added to the end of the text, so in a command like "a; b" they would
    // cover b alone. Empty input keeps a command from waiting on the terminal.
    std::string full = command + " >" + o + " 2>" + e + " </dev/null";
#endif
    int status = system(full.c_str());
    // Read while scratch still exists; its destructor deletes both files on return.
    if (out)
        *out = slurp(o);
    if (err)
        *err = slurp(e);
#if defined(_WIN32)
    return status; // the program's exit code
#else
    // Both a shell that could not be started and one ended by a signal give -1, which no normal
    // exit status can be.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
#endif
}

} // namespace fx
