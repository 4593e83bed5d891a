#include "tools/flic/common.h"

#include "host/files.h"
#include "host/ordered_pool.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace cli {

GlobalOptions &globals()
{
    static GlobalOptions options;
    return options;
}

// Built on first use, like globals(), so registration does not depend on the order in which static
// objects are set up. Adding to the list may move its elements.
std::vector<Command> &commands()
{
    static std::vector<Command> list;
    return list;
}

// Returns the stored copy, not the local one, so that the caller can still set run on it. That
// reference holds until the next command is added.
Command &addCommand(CLI::App &parent, const std::string &name, const std::string &summary,
                    const std::string &synopsis, const std::string &description,
                    const std::string &arity)
{
    Command c;
    c.app = parent.add_subcommand(name, summary);
    c.synopsis = synopsis;
    c.description = description;
    c.arity = arity;
    commands().push_back(c);
    return commands().back();
}

int usageError(const std::string &message)
{
    cli::print(stderr, "flic: %s\n", message.c_str());
    const std::string &command = globals().command;
    cli::print(stderr, "Try 'flic %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
    return kExitUsage;
}

// Why the system would not open a file for reading, or "" when it would.
static std::string whyNotReadable(const std::string &path)
{
    HostFileStatus st;
    if (!hostFileStatus(path, &st))
        return strerror(errno);
    if (S_ISDIR(st.st_mode))
        return strerror(EISDIR);
    FILE *f = hostOpenFile(path, "rb");
    if (!f)
        return strerror(errno);
    fclose(f);
    return "";
}

// Why the system would not open a file for writing, or "" when it would.
static std::string whyNotWritable(const std::string &path)
{
    FILE *f = hostOpenFile(path, "r+b");
    if (!f)
        return strerror(errno);
    fclose(f);
    return "";
}

int refused(const std::string &file, int32_t result, const std::string &what)
{
    std::string why;
    if (result == ResultFileNotFound)
        why = whyNotReadable(file);
    else if (result == ResultOpenFailed)
        why = whyNotWritable(file);
    if (!why.empty())
        why = " (" + why + ")";
    cli::print(stderr, "flic: %s: %s%s%s\n", file.c_str(), what.c_str(),
               hostResultText(result).c_str(), why.c_str());
    return kExitRefused;
}

bool isDirectory(const std::string &path)
{
    HostFileStatus st;
    return hostFileStatus(path, &st) && S_ISDIR(st.st_mode);
}

int refuseIfNotRegular(const std::string &file)
{
    HostFileStatus st;
    if (!hostFileStatus(file, &st) || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return kExitOk;
    const char *kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                       : S_ISCHR(st.st_mode) ? "a character device"
#if defined(S_ISBLK)
                       : S_ISBLK(st.st_mode) ? "a block device"
#endif
                                             : "not a file";
    cli::print(stderr,
               "flic: %s: %s, not a regular file; an animation is read from a regular file\n",
               file.c_str(), kind);
    return kExitRefused;
}

namespace {

// The kernel keeps no picture of more than 1 GiB (rows padded to 4 bytes).
const uint64_t kKernelMaxPicture = uint64_t(1) << 30;

// Gives the first rule that the header breaks, or "" when it breaks none of those tested here.
std::string headerReason(const HostFlicLayout &h)
{
    const bool flc = h.magic == 0xAF12;
    const std::string size = std::to_string(h.width) + " x " + std::to_string(h.height);
    // With another magic number the remaining fields cannot be taken for a FLIC header, so no
    // reason is drawn from them.
    if (h.magic != 0xAF12 && h.magic != 0xAF11)
        return "";
    if (h.frames > kMaxPages)
        return "the header counts " + std::to_string(h.frames) + " pages, and an " +
               (flc ? "FLC" : "FLI") + " holds at most " + std::to_string(kMaxPages) + " pages";
    if (flc && h.depth != 8)
        return "the header gives " + std::to_string(h.depth) +
               " bits per pixel, and an FLC file has 8";
    if (!flc && (h.width > 320 || h.height > 200))
        return "the header gives a picture of " + size +
               " pixels, and an FLI picture is at most 320 x 200";
    if (h.width == 0 || h.height == 0)
        return "the header gives a picture of " + size + " pixels, 0 pixels " +
               (h.width == 0 ? "wide" : "high");
    return "";
}

std::string sizeReason(const HostFlicLayout &h)
{
    // Each row is rounded up to a multiple of 4 bytes: a width of 5 counts as (5 + 3) / 4 * 4 = 8.
    // The arithmetic is in 64 bits so that it cannot wrap, and a picture of exactly 1 GiB passes.
    if ((uint64_t(h.width) + 3) / 4 * 4 * h.height <= kKernelMaxPicture)
        return "";
    return "the header gives a picture of " + std::to_string(h.width) + " x " +
           std::to_string(h.height) + " pixels, more than the 1 GiB the kernel keeps for a picture";
}

std::string frameReason(const HostFlicLayout &h)
{
    // Frames are numbered from 1, so 0 means that none runs past the end. A number above the
    // header's count is the ring frame: with 10 frames counted, 11 is the ring.
    if (!h.overrunFrame)
        return "";
    const std::string which = h.overrunFrame > h.frames ? "the closing ring frame"
                                                        : "frame " + std::to_string(h.overrunFrame);
    return which + " runs " + plural(static_cast<int64_t>(h.overrunBytes), "byte", "bytes") +
           " past the end of the file (" + std::to_string(h.fileSize) + " bytes)";
}

// A size field that ends neither where the pages end nor where the ring
// frame behind them ends.
std::string sizeFieldReason(const HostFlicLayout &h)
{
    // Without a full walk over the pages their end is not known, so nothing is claimed. With pages
    // ending at byte 5000 and the ring frame at 5400, a size of either 5000 or 5400 is accepted.
    if (!h.pagesWalked || h.size == h.pagesEnd || h.size == h.ringEnd)
        return "";
    const std::string pages = "the header counts " + plural(h.frames, "page", "pages");
    const std::string field = "its size field (" + std::to_string(h.size) + " bytes)";
    if (h.size < h.pagesEnd)
        return pages + ", which end at byte " + std::to_string(h.pagesEnd) + ", and " + field +
               " ends before them";
    return pages + ", and " + field + " takes in more than those pages and one ring frame (" +
           std::to_string(h.ringEnd) + " bytes): the header and the frames disagree";
}

} // namespace

std::string refusalReason(const std::string &file, bool frames, const std::string &readFrom)
{
    HostFlicLayout h;
    if (!hostReadLayout(readFrom.empty() ? file : readFrom, &h))
        return "";
    std::string why = headerReason(h);
    if (why.empty())
        why = sizeReason(h);
    if (why.empty() && frames)
        why = frameReason(h);
    if (why.empty() && frames)
        why = sizeFieldReason(h);
    return why;
}

int refusedWithReason(const std::string &file, int32_t result, const std::string &what,
                      uint64_t maxPixels, bool frames, const std::string &readFrom)
{
    HostFlicLayout h;
    const std::string &source = readFrom.empty() ? file : readFrom;
    if (result != ResultFileNotFound && hostReadLayout(source, &h) &&
        (h.magic == 0xAF12 || h.magic == 0xAF11) && headerReason(h).empty() &&
        !withinPixelLimit(h.width, h.height, maxPixels)) {
        FileInfo info{};
        info.width = h.width;
        info.height = h.height;
        return checkPixelLimit(file, info, maxPixels);
    }
    // What the frames say explains a file the filter refused as malformed;
    // a failed write or a lack of memory has its own cause (and a failed
    // append leaves a tail that the next edit drops, which is no reason).
    const std::string why =
        result == ResultFileNotFound
            ? ""
            : refusalReason(file, frames && result == ResultBadFormat, source);
    if (why.empty())
        return refused(file, result, what);
    // A result code keeps its name and meaning, and the reason follows; a
    // kernel's bare value says nothing the reason does not.
    const std::string said = fltResultName(result) ? hostResultText(result) + ": " : "";
    cli::print(stderr, "flic: %s: %s%s%s\n", file.c_str(), what.c_str(), said.c_str(), why.c_str());
    return kExitRefused;
}

int openAnimation(HostDocument *doc, FilterLibrary *library, const std::string &file,
                  uint64_t maxPixels, int32_t page, const std::string &reading)
{
    const std::string &name = reading.empty() ? file : reading;
    if (int status = refuseIfNotRegular(name))
        return status;
    const int32_t result = hostOpenDocument(doc, library, name, page);
    if (result != ResultOk)
        return refusedWithReason(file, result, "", maxPixels, false, reading);
    return kExitOk;
}

int openAnimation(HostDocument *doc, FilterLibrary *library, const HostReadPin &pin,
                  uint64_t maxPixels, int32_t page)
{
    const std::string &file = pin.path();
    if (int status = refuseIfNotRegular(file))
        return status;
    const int32_t result = hostOpenDocument(doc, library, pin.name(), page);
    if (result == ResultOk)
        return kExitOk;
    if (pin.changed())
        return kHostReadAgain;
    return refusedWithReason(file, result, "", maxPixels, false, pin.name());
}

int readOneVersion(const std::string &file, const std::function<int(HostReadPin &)> &read,
                   const std::string &unsettled)
{
    static const bool byName = [] {
        const char *v = getenv("FLIC_TEST_READ_BY_NAME");
        return v && *v && strcmp(v, "0") != 0;
    }();
    const int32_t status = hostReadOneVersion(file, read, kHostReadAttempts, !byName);
    if (status != kHostReadAgain)
        return status;
    return failed(file + ": the file changed while it was being read, " +
                  std::to_string(kHostReadAttempts) +
                  " times in a row (another program replaces or writes it); try again when it "
                  "is left alone" +
                  unsettled);
}

void testAfterPage(int32_t page)
{
    static std::string command;
    static int32_t at = -1;
    static bool read = false;
    if (!read) {
        read = true;
        const char *hook = getenv("FLIC_TEST_AFTER_PAGE");
        const char *colon = hook ? strchr(hook, ':') : nullptr;
        int64_t n = 0;
        if (colon && parseNumber(std::string(hook, colon), 0, INT32_MAX, &n)) {
            at = static_cast<int32_t>(n);
            command = colon + 1;
        }
    }
    if (page != at)
        return;
    fflush(stdout);
#if defined(_WIN32)
    // Without flic's handles: a page file that another thread is writing
    // must not stay open in the command, or its rename fails.
    std::string line = "cmd.exe /c " + command;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    DWORD code = 1;
    if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    const bool ran = code == 0;
#else
    const bool ran = system(command.c_str()) == 0;
#endif
    if (!ran)
        cli::print(stderr, "flic: FLIC_TEST_AFTER_PAGE: '%s' failed\n", command.c_str());
}

int refuseIfNotFlc(const std::string &file, const FileInfo &info)
{
    if (info.format == FLT_FORMAT_FLC)
        return kExitOk;
    return failed(file + ": an " + formatName(info.format) +
                  " file; FLI files are read only, edits need an FLC file");
}

int refuseIfTooManyPages(const std::string &file, int64_t pages, const std::string &how)
{
    if (pages <= kMaxPages)
        return kExitOk;
    return failed(file + ": " + how + "; an FLC holds at most " + std::to_string(kMaxPages) +
                  " pages");
}

int failed(const std::string &message)
{
    cli::print(stderr, "flic: %s\n", message.c_str());
    return kExitRefused;
}

bool loadFilter(FilterLibrary *library)
{
    std::string error;
    const std::string &given = globals().filterPath;
    std::string path = given.empty() ? hostDefaultFilterPath() : given;
    if (!hostLoadFilter(library, path, &error)) {
        cli::print(stderr, "flic: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool parseNumber(const std::string &text, int64_t min, int64_t max, int64_t *out)
{
    // 20 characters are enough for the longest 64-bit value, a minus sign and 19 digits.
    if (text.empty() || text.size() > 20)
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for one.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // A nonzero *end catches trailing characters as in "12x", and also text without any digits,
    // where end stays at the start. out is written only after all these tests pass.
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parsePage(const std::string &text, int32_t *page)
{
    int64_t v = 0;
    // The range is the same on both sides of 0, so the page fits an int32_t and can be negated
    // without overflow.
    if (!parseNumber(text, -2147483647LL, 2147483647LL, &v))
        return false;
    *page = static_cast<int32_t>(v);
    return true;
}

void addMaxPixelsOption(CLI::App *app, uint64_t *maxPixels)
{
    *maxPixels = kDefaultMaxPixels;
    app->add_option("--max-pixels", *maxPixels,
                    "refuse pictures above N pixels (default " +
                        std::to_string(kDefaultMaxPixels) + ", 0: none)")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string &text) {
                // Looks at the text before it is converted, so "-1" is refused and cannot turn
                // into a huge unsigned limit. An empty string tells the parser that the value is
                // fine.
                int64_t v = 0;
                return parseNumber(text, 0, INT64_MAX, &v)
                           ? std::string()
                           : "needs a whole number of pixels, not '" + text + "'";
            },
            ""));
}

bool withinPixelLimit(int32_t width, int32_t height, uint64_t maxPixels)
{
    if (maxPixels == 0)
        return true;
    // Sizes below 0 count as 0. Each factor is then under 2^31, so the product stays under 2^62
    // and cannot wrap; a picture of exactly maxPixels passes.
    const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
    const uint64_t h = height > 0 ? static_cast<uint64_t>(height) : 0;
    return w * h <= maxPixels;
}

int checkPixelLimit(const std::string &file, const FileInfo &info, uint64_t maxPixels)
{
    if (withinPixelLimit(info.width, info.height, maxPixels))
        return kExitOk;
    const uint64_t pixels = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height);
    cli::print(stderr,
               "flic: %s: the picture is %d x %d = %llu pixels, more than the limit of %llu;\n"
               "  a file whose header claims a picture this large is more likely a\n"
               "  decompression bomb than an animation. To read it anyway, raise the\n"
               "  limit: --max-pixels %llu (0 turns the limit off).\n",
               file.c_str(), info.width, info.height, static_cast<unsigned long long>(pixels),
               static_cast<unsigned long long>(maxPixels), static_cast<unsigned long long>(pixels));
    return kExitRefused;
}

std::string formatName(int32_t format)
{
    return format == FLT_FORMAT_FLC ? "FLC" : format == FLT_FORMAT_FLI ? "FLI" : "unknown";
}

std::string plural(int64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool isTerminal(FILE *stream)
{
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

Progress::Progress(int64_t total_, const char *unit_) : total(total_), unit(unit_)
{
    // Short jobs and redirected output get no bar: 5 units show none, 6 do on a terminal. When
    // this is false, update and abandon do nothing.
    enabled = total > 5 && isTerminal(stderr);
}

void Progress::update(int64_t done)
{
    if (!enabled)
        return;
    const int width = 30;
    const int filled = total ? static_cast<int>(done * width / total) : width;
    cli::print(stderr, "\r[%.*s%*s] %lld/%lld %s", filled, "##############################",
               width - filled, "", static_cast<long long>(done), static_cast<long long>(total),
               unit.c_str());
    if (done == total) {
        cli::print(stderr, "\n");
        enabled = false;
    }
    fflush(stderr);
}

void Progress::abandon()
{
    if (enabled)
        cli::print(stderr, "\n");
    enabled = false;
}

bool readSourceImage(const std::string &path, uint64_t maxPixels, HostSourceImage *out,
                     std::string *message)
{
    bool tooLarge = false;
    if (hostReadPng(path, maxPixels, out, message, &tooLarge))
        return true;
    // For other failures hostReadPng's message stands as it is; only an image over the limit gets
    // a new one, built from the size left in out.
    if (!tooLarge)
        return false;
    const uint64_t pixels = uint64_t(out->width) * uint64_t(out->height);
    const std::string count = std::to_string(pixels);
    *message = path + ": the image is " + std::to_string(out->width) + " x " +
               std::to_string(out->height) + " = " + count + " pixels, more than the limit of " +
               std::to_string(maxPixels) + ";\n  to read it anyway, raise the limit: --max-pixels " +
               count + " (0 turns it off).";
    return false;
}

bool readSourceImage(const std::string &path, uint64_t maxPixels, HostSourceImage *out)
{
    std::string message;
    if (readSourceImage(path, maxPixels, out, &message))
        return true;
    cli::print(stderr, "flic: %s\n", message.c_str());
    return false;
}

bool readImages(const std::vector<std::string> &paths, bool dither, uint64_t maxPixels,
                std::vector<HostImage> *out, int jobs)
{
    std::vector<HostSourceImage> sources(paths.size());
    std::string error;
    // Decoded on the pool, taken in order; a file that is not a regular
    // one (a pipe) is read here in its turn, after the ones before it.
    struct Read {
        bool read = false, inTurn = false;
        std::string message;
    };
    HostOrderedPool<Read> pool(jobs, paths.size(), [&](int, size_t i, Read *r) {
        HostFileStatus st;
        r->inTurn = paths.size() > 1 && (!hostFileStatus(paths[i], &st) || !S_ISREG(st.st_mode));
        if (!r->inTurn)
            r->read = readSourceImage(paths[i], maxPixels, &sources[i], &r->message);
    });
    Read r;
    for (size_t i = 0; pool.next(&r); i++) {
        if (pool.lost())
            r.message = paths[i] + ": out of memory";
        else if (r.inTurn)
            r.read = readSourceImage(paths[i], maxPixels, &sources[i], &r.message);
        if (!r.read) {
            cli::print(stderr, "flic: %s\n", r.message.c_str());
            return false;
        }
    }
    if (!hostPrepareImages(sources, dither, out, &error)) {
        cli::print(stderr, "flic: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool canSave(const FilterLibrary &library)
{
    if (library.save)
        return true;
    cli::print(stderr, "flic: the filter %s cannot save pages (it has no fltSave)\n",
               library.path.c_str());
    return false;
}

// Writes a value on one line with a space after each comma and colon, as in {"a": 1, "b": [1, 2]},
// which the library's compact dump leaves out. Objects and arrays are therefore walked here by
// recursion, and dump is left to write keys and plain values.
std::string jsonLine(const nlohmann::ordered_json &value)
{
    using nlohmann::ordered_json;
    // Bytes that are not valid UTF-8, as file names may hold, are replaced; the default handler
    // would throw an exception.
    const auto dump = [](const ordered_json &v) {
        return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    };
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += first ? "" : ", ";
            // The key is turned into a JSON value first, so that dump quotes and escapes it.
            out += dump(ordered_json(it.key())) + ": " + jsonLine(it.value());
            first = false;
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const ordered_json &v : value) {
            out += first ? "" : ", ";
            out += jsonLine(v);
            first = false;
        }
        return out + "]";
    }
    return dump(value);
}

} // namespace cli
