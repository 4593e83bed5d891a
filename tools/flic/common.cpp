#include "tools/flic/common.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cli {

GlobalOptions &globals()
{
    static GlobalOptions options;
    return options;
}

std::vector<Command> &commands()
{
    static std::vector<Command> list;
    return list;
}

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
    fprintf(stderr, "flic: %s\n", message.c_str());
    const std::string &command = globals().command;
    fprintf(stderr, "Try 'flic %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
    return kExitUsage;
}

// Why the system would not open a file for reading, or "" when it would.
static std::string whyNotReadable(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return strerror(errno);
    if (S_ISDIR(st.st_mode))
        return strerror(EISDIR);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return strerror(errno);
    fclose(f);
    return "";
}

int refused(const std::string &file, int32_t result, const std::string &what)
{
    std::string why;
    if (result == ResultFileNotFound) {
        why = whyNotReadable(file);
        if (!why.empty())
            why = " (" + why + ")";
    }
    fprintf(stderr, "flic: %s: %s%s%s\n", file.c_str(), what.c_str(),
            hostResultText(result).c_str(), why.c_str());
    return kExitRefused;
}

int failed(const std::string &message)
{
    fprintf(stderr, "flic: %s\n", message.c_str());
    return kExitRefused;
}

bool loadFilter(FilterLibrary *library)
{
    std::string error;
    const std::string &given = globals().filterPath;
    std::string path = given.empty() ? hostDefaultFilterPath() : given;
    if (!hostLoadFilter(library, path, &error)) {
        fprintf(stderr, "flic: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool parseNumber(const std::string &text, int64_t min, int64_t max, int64_t *out)
{
    if (text.empty() || text.size() > 20)
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parsePage(const std::string &text, int32_t *page)
{
    int64_t v = 0;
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
    const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
    const uint64_t h = height > 0 ? static_cast<uint64_t>(height) : 0;
    return w * h <= maxPixels;
}

int checkPixelLimit(const std::string &file, const FileInfo &info, uint64_t maxPixels)
{
    if (withinPixelLimit(info.width, info.height, maxPixels))
        return kExitOk;
    const uint64_t pixels = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height);
    fprintf(stderr,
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
    enabled = total > 5 && isTerminal(stderr);
}

void Progress::update(int64_t done)
{
    if (!enabled)
        return;
    const int width = 30;
    const int filled = total ? static_cast<int>(done * width / total) : width;
    fprintf(stderr, "\r[%.*s%*s] %lld/%lld %s", filled, "##############################",
            width - filled, "", static_cast<long long>(done), static_cast<long long>(total),
            unit.c_str());
    if (done == total) {
        fprintf(stderr, "\n");
        enabled = false;
    }
    fflush(stderr);
}

void Progress::abandon()
{
    if (enabled)
        fprintf(stderr, "\n");
    enabled = false;
}

// The size a PNG file's header gives, or false when it has none.
static bool pngSize(const std::string &path, uint32_t *width, uint32_t *height)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char head[24];
    const bool ok = fread(head, 1, sizeof head, f) == sizeof head &&
                    memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 && memcmp(head + 12, "IHDR", 4) == 0;
    fclose(f);
    if (!ok)
        return false;
    *width = static_cast<uint32_t>(head[16]) << 24 | head[17] << 16 | head[18] << 8 | head[19];
    *height = static_cast<uint32_t>(head[20]) << 24 | head[21] << 16 | head[22] << 8 | head[23];
    return true;
}

bool readImages(const std::vector<std::string> &paths, bool dither, uint64_t maxPixels,
                std::vector<HostImage> *out)
{
    std::vector<HostSourceImage> sources(paths.size());
    std::string error;
    for (size_t i = 0; i < paths.size(); i++) {
        uint32_t w = 0, h = 0;
        if (maxPixels && pngSize(paths[i], &w, &h) && uint64_t(w) * h > maxPixels) {
            fprintf(stderr,
                    "flic: %s: the image is %u x %u = %llu pixels, more than the limit of %llu;\n"
                    "  to read it anyway, raise the limit: --max-pixels %llu (0 turns it off).\n",
                    paths[i].c_str(), w, h, static_cast<unsigned long long>(uint64_t(w) * h),
                    static_cast<unsigned long long>(maxPixels),
                    static_cast<unsigned long long>(uint64_t(w) * h));
            return false;
        }
        if (!hostReadPng(paths[i], &sources[i], &error)) {
            fprintf(stderr, "flic: %s\n", error.c_str());
            return false;
        }
    }
    if (!hostPrepareImages(sources, dither, out, &error)) {
        fprintf(stderr, "flic: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool canSave(const FilterLibrary &library)
{
    if (library.save)
        return true;
    fprintf(stderr, "flic: the filter %s cannot save pages (it has no fltSave)\n",
            library.path.c_str());
    return false;
}

std::string jsonLine(const nlohmann::ordered_json &value)
{
    using nlohmann::ordered_json;
    const auto dump = [](const ordered_json &v) {
        return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    };
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += first ? "" : ", ";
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
