// Small helpers shared by the tests: in-memory files, leak checks, paths.
#ifndef TESTS_TEST_UTIL_H
#define TESTS_TEST_UTIL_H

#include <string>
#include <vector>

#include "boundary/host.h"
#include "flic_builder.h"
#include "kernel/ombrel_test.h"

namespace fx {

// Puts bytes into an in-memory file and returns its name ("mem:...").
std::string memFile(const std::string &name, const Bytes &bytes);
Bytes memFileBytes(const std::string &name);

// Bytes written as hexadecimal pairs, spaces between them ignored.
Bytes hex(const std::string &text);

bool sameLive(const KernLiveCounts &a, const KernLiveCounts &b);
KernLiveCounts liveNow();

// The sample folder beside the repository, or "" when it is absent.
std::string samplesDir();
std::vector<std::string> listFiles(const std::string &dir, const std::string &suffix = "");

// What a host receives for one page: the picture from its rows, and the
// palette copied into its bitmap (red, green, blue; zeros where unset).
struct HostPage {
    Picture picture;
    Palette palette{};
};

// Reads the named file as a host does, through the exports: fltInfo on an
// open handle and an empty context, fltLoad of every page in ascending
// order on that context, then one more load of page 1 (which replays from
// frame 0) when again is set, then fltFreeData. The pages delivered go to
// pages when given. ResultOk, or the first failing result.
int32_t hostLoadAll(const std::string &name, std::vector<HostPage> *pages = nullptr,
                    bool again = false);

// The cube palette every postage stamp is reduced to, from its six literal
// levels: index 36 r + 6 g + b. As a colour table of 216 four-byte entries
// (blue, green, red, 0), and as red, green, blue triplets (zeros past 215).
std::vector<uint8_t> cubeColors();
Palette cubePalette();

// The 4 x 2 animation of the worked examples of the page edits: page 1 a
// key frame of 808 bytes at 128, page 2 a delta frame of 120 bytes (with a
// palette change of entries 3 and 4), page 3 a delta frame of 96 bytes, and
// with ring a ring frame of 40 bytes (another writer's: it carries no
// palette).
Animation exampleAnimation(bool ring = true);

// Whether ffmpeg can be run, as a reference decoder.
bool haveFfmpeg();

// The pages ffmpeg's FLIC decoder makes of a file on disk (every frame
// chunk, so the ring frame too), as pal8 frames (indices, then 256 colours
// of blue, green, red and alpha) turned into pictures and red, green, blue
// palettes. False, with ffmpeg's message in error, when
// ffmpeg fails.
bool ffmpegPages(const std::string &path, int w, int h, std::vector<HostPage> *pages,
                 std::string *error);

// Whether Pillow can be run (with /usr/bin/python3), as a reference decoder.
bool havePillow();

// The pages Pillow decodes from a file on disk (tests/support/
// pillow_pages.py): palette indices and red, green, blue palettes. False,
// with Pillow's message in error, when Pillow fails; the pages before the
// failing one are in pages then.
bool pillowPages(const std::string &path, std::vector<HostPage> *pages, std::string *error);

// A fresh temporary directory that removes itself, with all it holds, when
// the object goes; path() is empty when none could be made. A child process
// that the test forks leaves it to the parent.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    long owner_;
};

// A fresh temporary directory for a test, removed when the test program
// ends.
std::string tempDir();

// Removes a file or a directory and everything under it.
void removeTree(const std::string &path);

// Runs a shell command; returns its exit status and captures stdout and
// stderr.
int runCommand(const std::string &command, std::string *out, std::string *err);

} // namespace fx

#endif
