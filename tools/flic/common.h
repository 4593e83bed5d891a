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

// Reads PNG files and makes 8-bit pictures of them, the truecolour ones
// with one palette for all of them. A PNG whose header gives more pixels
// than maxPixels (0: no limit) is refused before it is decoded. False
// after printing why.
bool readImages(const std::vector<std::string> &paths, bool dither, uint64_t maxPixels,
                std::vector<HostImage> *out);

// False after printing why when the filter cannot save pages.
bool canSave(const FilterLibrary &library);

// One JSON object on one line, "key": value pairs separated by ", ".
std::string jsonLine(const nlohmann::ordered_json &value);

bool isTerminal(FILE *stream);

} // namespace cli

#endif
