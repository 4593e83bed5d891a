// Shared by every command of flic: exit codes, messages, loading the
// filter, number arguments, the pixel limit, the progress bar and JSON.
#ifndef TOOLS_FLIC_COMMON_H
#define TOOLS_FLIC_COMMON_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/flic_host.h"
#include "host/read_pin.h"
#include "tools/flic/console.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// Pillow's limit: a picture of more pixels than this is taken for a
// decompression bomb unless the user raises the limit.
constexpr uint64_t kDefaultMaxPixels = 89478485;

// Options given before the command.
struct GlobalOptions {
    std::string filterPath;
    std::string command; // the command being run, for usage errors
};
GlobalOptions &globals();

// One command: its parser, the line that shows its arguments, what to say
// when the arguments do not fit, and what it runs once they are parsed.
struct Command {
    CLI::App *app = nullptr;
    std::string synopsis;    // "flic info [--json] FILE"
    std::string description; // the help text, lines of at most 78 characters
    std::string arity;       // "info takes one FILE"
    std::function<int()> run;
};

// Every command, in the order the usage text lists them.
std::vector<Command> &commands();
Command &addCommand(CLI::App &parent, const std::string &name, const std::string &summary,
                    const std::string &synopsis, const std::string &description,
                    const std::string &arity);

// Messages. Each prints "flic: ..." on standard error and gives the exit.
int usageError(const std::string &message);
int refused(const std::string &file, int32_t result, const std::string &what = "");
int failed(const std::string &message);

bool isDirectory(const std::string &path);

// An animation that is not a regular file (a FIFO, a device, a socket):
// exit 1 at once with a message, before anything opens it (a FIFO that
// nothing writes to would block its reader). kExitOk for a regular file, a
// directory or a name that does not exist, which the filter's open names.
int refuseIfNotRegular(const std::string &file);

// Why the filter refused file, from its header (more than 4000 pages, an
// FLC depth other than 8, an FLI picture larger than 320 x 200, a picture
// 0 pixels wide or high, one larger than the kernel keeps) and, with
// frames, its frames (one that runs past the file's end); "" when neither
// says. The filter's answer decides; this names the reason.
// readFrom is the name to read the header through (a reading's pinned
// name, so that the reason is the refused version's); file when empty.
std::string refusalReason(const std::string &file, bool frames, const std::string &readFrom = "");

// refused(), with the reason the header or the frames give in place of the
// result's general meaning (the frames' only for ResultBadFormat); a header
// above maxPixels (0: no limit) gets the pixel limit's message instead.
int refusedWithReason(const std::string &file, int32_t result, const std::string &what,
                      uint64_t maxPixels, bool frames = false, const std::string &readFrom = "");

// Opens an animation for a command: refuses one that is not a regular file,
// opens it (hostOpenDocument) and names why the filter refused it. kExitOk,
// or the exit after the message. reading: the name the filter reads the
// file by, when not file (an edit's name that stays on the file it locked).
int openAnimation(HostDocument *doc, FilterLibrary *library, const std::string &file,
                  uint64_t maxPixels, int32_t page = 1, const std::string &reading = "");

// The same for a reading command, on one version of the file: the filter
// reads through pin.name(), messages name pin.path(). kHostReadAgain, with
// nothing said, when the file changed under the refusal (it is read again).
int openAnimation(HostDocument *doc, FilterLibrary *library, const HostReadPin &pin,
                  uint64_t maxPixels, int32_t page = 1);

// A reading command's work on one version of file (hostReadOneVersion):
// read returns its exit status, or kHostReadAgain when it found
// pin.changed() before it said anything. When the file changed under every
// attempt, says so and gives exit 1. unsettled is said after the message
// then (what the last attempt may have left, e.g. "; the pages written may
// mix its versions").
int readOneVersion(const std::string &file, const std::function<int(HostReadPin &)> &read,
                   const std::string &unsettled = "");

// FLIC_TEST_AFTER_PAGE="N:COMMAND": a reading command runs COMMAND through
// the shell each time a reading of its file has read page N (0: the
// header, before any page), and waits for it; FLIC_TEST_READ_BY_NAME=1 makes readings keep to
// the file's name and check its identity, as where /proc is not there.
// Hooks of flic only, for the tests of readers racing an edit.
void testAfterPage(int32_t page);

// Edits write FLC files only: exit 1 with a message for another format.
int refuseIfNotFlc(const std::string &file, const FileInfo &info);

// An FLC holds at most this many pages.
constexpr int64_t kMaxPages = 4000;
// Exit 1 with a message when a file of pages pages would hold more.
int refuseIfTooManyPages(const std::string &file, int64_t pages, const std::string &how);

// Loads the filter (--filter, $FLIC_FILTER or beside the program); prints
// why not and gives false.
bool loadFilter(FilterLibrary *library);

// The filter loaded for one command and unloaded when the command ends.
struct FilterSession {
    FilterLibrary library;
    bool loaded = false;
    bool load() { return loaded = loadFilter(&library); }
    ~FilterSession()
    {
        if (loaded)
            hostUnloadFilter(&library);
    }
};

// A document opened with fltInfo and closed (fltFreeData) when it goes.
struct OpenDocument {
    HostDocument doc;
    ~OpenDocument() { hostCloseDocument(&doc); }
};

// Whole decimal numbers, with the range they must lie in.
bool parseNumber(const std::string &text, int64_t min, int64_t max, int64_t *out);
bool parsePage(const std::string &text, int32_t *page);

// --max-pixels on a command that decodes pictures.
void addMaxPixelsOption(CLI::App *app, uint64_t *maxPixels);
// True when the picture lies within the limit (0: no limit).
bool withinPixelLimit(int32_t width, int32_t height, uint64_t maxPixels);
// Refuses (exit 1, with the reason and the way to raise the limit) a file
// whose picture lies above the limit; kExitOk when it is within.
int checkPixelLimit(const std::string &file, const FileInfo &info, uint64_t maxPixels);

std::string formatName(int32_t format);
std::string plural(int64_t n, const char *one, const char *many);

// A bar on standard error, only when it is a terminal and the work is long.
struct Progress {
    bool enabled = false;
    int64_t total = 0;
    std::string unit = "pages";
    Progress(int64_t total, const char *unit);
    void update(int64_t done);
    void abandon(); // ends the bar's line before a message
};

// Reads one PNG file as it is (indexed or truecolour). A PNG whose header
// gives more pixels than maxPixels (0: no limit) is refused before it is
// decoded. False after printing why.
bool readSourceImage(const std::string &path, uint64_t maxPixels, HostSourceImage *out);
// The same without printing: false with the message in *message, to be
// printed after "flic: " (on any thread).
bool readSourceImage(const std::string &path, uint64_t maxPixels, HostSourceImage *out,
                     std::string *message);

// Reads PNG files and makes 8-bit pictures of them, the truecolour ones
// with one palette for all of them. A PNG whose header gives more pixels
// than maxPixels (0: no limit) is refused before it is decoded. False
// after printing why (the first failing file in their order). The files
// are decoded on jobs threads (0: one a core).
bool readImages(const std::vector<std::string> &paths, bool dither, uint64_t maxPixels,
                std::vector<HostImage> *out, int jobs = 1);

// False after printing why when the filter cannot save pages.
bool canSave(const FilterLibrary &library);

// One JSON object on one line, "key": value pairs separated by ", ".
std::string jsonLine(const nlohmann::ordered_json &value);

bool isTerminal(FILE *stream);

} // namespace cli

#endif
