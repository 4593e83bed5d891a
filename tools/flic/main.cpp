// flic: the command-line host. Describes, checks, exports and edits FLIC
// animations through the filter library.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "platform/host/flic_host.h"

#ifndef FLIC_VERSION
#define FLIC_VERSION "0.0.0"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
    int (*run)(const std::vector<std::string> &args);
};

int runInfo(const std::vector<std::string> &args);
int runExport(const std::vector<std::string> &args);
int runCheck(const std::vector<std::string> &args);
int runStamp(const std::vector<std::string> &args);
int runDelete(const std::vector<std::string> &args);

const Command kCommands[] = {
    {"info", "flic info [--json] FILE",
     "Describes a FLIC file: format, size, depth, page count, the delay between\n"
     "pages, the compression and the postage stamp. --json prints one JSON object\n"
     "with the keys file, format, width, height, depth, pages, delay_ms,\n"
     "image_size, compression and stamp.\n",
     runInfo},
    {"export", "flic export FILE OUTDIR [--page N]",
     "Writes every page, or page N only, as an 8-bit indexed PNG file\n"
     "OUTDIR/page-0001.png, page-0002.png and so on. Each PNG holds the page's\n"
     "256-entry palette and exactly its decoded colour indices. OUTDIR is\n"
     "created when missing; existing files of the same name are replaced.\n",
     runExport},
    {"check", "flic check FILE",
     "Decodes every page. Prints the page count and exits 0 when all pages\n"
     "decode; otherwise names the first page that fails and why, and exits 1.\n",
     runCheck},
    {"stamp", "flic stamp FILE OUT.png",
     "Writes the postage stamp of the file's first frame as an 8-bit indexed PNG\n"
     "with the 216-colour cube palette. Exits 1 when the file has no stamp.\n",
     runStamp},
    {"delete", "flic delete FILE PAGE",
     "Removes page PAGE (1-based) from an FLC file in place. The page behind it\n"
     "is stored again as a complete picture, so every other page stays as it\n"
     "was. FLI files are not edited.\n",
     runDelete},
};

std::string gFilterPath;
const char *gProgram = "flic";

void usage(FILE *out)
{
    fprintf(out,
            "usage: flic [--filter PATH] COMMAND [ARGS]\n"
            "\n"
            "Commands:\n");
    for (const Command &c : kCommands)
        fprintf(out, "  %s\n", c.synopsis);
    fprintf(out,
            "  flic help COMMAND\n"
            "\n"
            "Options:\n"
            "  --filter PATH  the filter library to load (default: $FLIC_FILTER, else\n"
            "                 ../lib/" "libflicfilter.so beside this program)\n"
            "  -h, --help     this text\n"
            "  --version      the version\n"
            "\n"
            "Exit status: 0 success, 1 the filter refused the file (the message names\n"
            "the result code and what it means), 2 a usage error.\n");
}

int usageError(const std::string &message)
{
    fprintf(stderr, "%s: %s\n", gProgram, message.c_str());
    fprintf(stderr, "Try 'flic --help'.\n");
    return kExitUsage;
}

int refused(const std::string &file, int32_t result, const std::string &what = "")
{
    fprintf(stderr, "%s: %s: %s%s\n", gProgram, file.c_str(), what.c_str(),
            hostResultText(result).c_str());
    return kExitRefused;
}

int failed(const std::string &message)
{
    fprintf(stderr, "%s: %s\n", gProgram, message.c_str());
    return kExitRefused;
}

bool loadFilter(FilterLibrary *library)
{
    std::string error;
    std::string path = gFilterPath.empty() ? hostDefaultFilterPath() : gFilterPath;
    if (!hostLoadFilter(library, path, &error)) {
        fprintf(stderr, "%s: %s\n", gProgram, error.c_str());
        return false;
    }
    return true;
}

bool parsePage(const std::string &text, int32_t *page)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno || *end || v < -2147483647L || v > 2147483647L)
        return false;
    *page = static_cast<int32_t>(v);
    return true;
}

// Splits arguments into positionals and --name [value] options.
struct Parsed {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
};

bool parseArgs(const std::vector<std::string> &args, const std::vector<std::string> &flags,
               const std::vector<std::string> &valued, Parsed *out, std::string *error)
{
    bool onlyPositional = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (onlyPositional || a.size() < 2 || a[0] != '-') {
            out->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = a, value;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        bool isFlag = false, isValued = false;
        for (const std::string &f : flags)
            isFlag = isFlag || f == name;
        for (const std::string &v : valued)
            isValued = isValued || v == name;
        if (isFlag && eq == std::string::npos) {
            out->options.push_back({name, ""});
        } else if (isValued) {
            if (eq == std::string::npos) {
                if (i + 1 >= args.size()) {
                    *error = "option " + name + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            out->options.push_back({name, value});
        } else if (a.size() > 1 && a[1] >= '0' && a[1] <= '9') {
            out->positional.push_back(a); // a negative number
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

const std::string *option(const Parsed &p, const std::string &name)
{
    for (const auto &o : p.options)
        if (o.first == name)
            return &o.second;
    return nullptr;
}

// Parses a command's arguments, which must leave exactly count positionals;
// otherwise prints the usage error (with what) and gives false.
bool parseCommand(const std::vector<std::string> &args, const std::vector<std::string> &flags,
                  const std::vector<std::string> &valued, size_t count, const char *what,
                  Parsed *p, int *status)
{
    std::string error;
    if (!parseArgs(args, flags, valued, p, &error)) {
        *status = usageError(error);
        return false;
    }
    if (p->positional.size() != count) {
        *status = usageError(what);
        return false;
    }
    return true;
}

std::string formatName(int32_t format)
{
    return format == FLT_FORMAT_FLC ? "FLC" : format == FLT_FORMAT_FLI ? "FLI" : "unknown";
}

std::string wideText(const uint16_t *text, size_t max)
{
    std::string s;
    for (size_t i = 0; i < max && text[i]; i++)
        s += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return s;
}

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The delay a load gives: the filter writes it into the host's bitmap
// before it decodes anything, so the first row is enough.
int32_t FLT_CALL stopAtFirstRow(int32_t, BitmapHandle *, const unsigned char *, int32_t, int32_t,
                                int32_t, int32_t)
{
    return 2;
}

int32_t pageDelay(HostDocument *doc, int32_t *delay)
{
    BitmapHandle destination;
    kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, doc->info.width, doc->info.height, 8);
    destination.delay = -1;
    LoadOptions options{};
    options.pageNumber = 1;
    LoadRequest request{};
    request.fileName = doc->path.c_str();
    request.bitmap = &destination;
    request.rowCallback = stopAtFirstRow;
    request.context = &doc->context;
    request.loadOptions = &options;
    int32_t result = doc->library->load(&request);
    *delay = destination.delay;
    kernBitmapFree(&destination);
    return result == 2 ? ResultOk : result;
}

// ---- info -------------------------------------------------------------

int runInfo(const std::vector<std::string> &args)
{
    Parsed p;
    int status = kExitOk;
    if (!parseCommand(args, {"--json"}, {}, 1, "info takes one FILE", &p, &status))
        return status;
    const std::string &file = p.positional[0];

    FilterLibrary library;
    if (!loadFilter(&library))
        return kExitRefused;
    HostDocument doc;
    int32_t result = hostOpenDocument(&doc, &library, file);
    if (result != ResultOk) {
        hostCloseDocument(&doc);
        hostUnloadFilter(&library);
        return refused(file, result);
    }
    int32_t delay = -1;
    int32_t delayResult = pageDelay(&doc, &delay);
    hostCloseDocument(&doc);

    HostPage stamp;
    int32_t stampResult = library.getStamp ? hostGetStamp(&library, file, &stamp) : ResultNoStamp;
    hostUnloadFilter(&library);

    const FileInfo &info = doc.info;
    const std::string compression = wideText(info.compression, 18);
    if (option(p, "--json")) {
        printf("{\"file\": %s, \"format\": \"%s\", \"width\": %d, \"height\": %d, \"depth\": %d, "
               "\"pages\": %d, \"delay_ms\": %d, \"image_size\": %u, \"compression\": %s, "
               "\"stamp\": ",
               jsonString(file).c_str(), formatName(info.format).c_str(), info.width,
               info.height, info.bitsPerPixel, info.pageCount, delay,
               static_cast<uint32_t>(info.imageSize), jsonString(compression).c_str());
        if (stampResult == ResultOk)
            printf("{\"width\": %d, \"height\": %d}}\n", stamp.width, stamp.height);
        else
            printf("null}\n");
    } else {
        printf("%s: %s animation\n", file.c_str(), formatName(info.format).c_str());
        printf("  size:        %d x %d pixels, %d bits per pixel\n", info.width, info.height,
               info.bitsPerPixel);
        printf("  pages:       %d\n", info.pageCount);
        if (delayResult == ResultOk || delay >= 0)
            printf("  delay:       %d ms per page\n", delay);
        printf("  image size:  %u bytes a page, uncompressed\n",
               static_cast<uint32_t>(info.imageSize));
        printf("  compression: %s\n", compression.c_str());
        if (stampResult == ResultOk)
            printf("  stamp:       %d x %d pixels\n", stamp.width, stamp.height);
        else if (stampResult == ResultNoStamp)
            printf("  stamp:       none\n");
        else
            printf("  stamp:       unreadable, %s\n", hostResultText(stampResult).c_str());
    }
    return kExitOk;
}

// ---- export -------------------------------------------------------------

bool makeDirectories(const std::string &path, std::string *error)
{
    std::string partial;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (!partial.empty() && partial != "/" ) {
#if defined(_WIN32)
                int rc = _mkdir(partial.c_str());
#else
                int rc = mkdir(partial.c_str(), 0777);
#endif
                if (rc != 0 && errno != EEXIST) {
                    *error = "cannot create directory " + partial + ": " + strerror(errno);
                    return false;
                }
            }
        }
        if (i < path.size())
            partial += path[i];
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

struct Progress {
    bool enabled = false;
    int total = 0;
    void update(int done)
    {
        if (!enabled)
            return;
        const int width = 30;
        int filled = total ? done * width / total : width;
        fprintf(stderr, "\r[%.*s%*s] %d/%d pages", filled,
                "##############################", width - filled, "", done, total);
        if (done == total)
            fprintf(stderr, "\n");
        fflush(stderr);
    }
};

std::string pageFileName(const std::string &dir, int32_t page)
{
    char name[32];
    snprintf(name, sizeof name, "page-%04d.png", page);
    return dir + "/" + name;
}

int runExport(const std::vector<std::string> &args)
{
    Parsed p;
    int status = kExitOk;
    if (!parseCommand(args, {}, {"--page"}, 2, "export takes FILE and OUTDIR", &p, &status))
        return status;
    const std::string &file = p.positional[0];
    const std::string &dir = p.positional[1];
    int32_t only = 0;
    if (const std::string *v = option(p, "--page")) {
        if (!parsePage(*v, &only) || only < 1)
            return usageError("--page needs a page number of 1 or more, not '" + *v + "'");
    }

    FilterLibrary library;
    if (!loadFilter(&library))
        return kExitRefused;
    HostDocument doc;
    int32_t result = hostOpenDocument(&doc, &library, file, only ? only : 1);
    if (result != ResultOk) {
        status = refused(file, result);
    } else if (only > doc.info.pageCount) {
        status = usageError("page " + std::to_string(only) + " is outside the file's " +
                            std::to_string(doc.info.pageCount) + " pages");
    } else if (doc.info.pageCount == 0) {
        status = failed(file + ": the file holds no pages");
    } else if (std::string error; !makeDirectories(dir, &error)) {
        status = failed(error);
    } else {
        int32_t first = only ? only : 1, last = only ? only : doc.info.pageCount;
        Progress progress;
        progress.total = last - first + 1;
        progress.enabled = progress.total > 5 && isatty(fileno(stderr));
        HostPage page;
        int written = 0;
        for (int32_t n = first; n <= last; n++) {
            result = hostLoadPage(&doc, n, &page);
            if (result != ResultOk) {
                if (progress.enabled)
                    fprintf(stderr, "\n");
                status = refused(file, result, "page " + std::to_string(n) + ": ");
                break;
            }
            std::string out = pageFileName(dir, n);
            if (!hostWritePng(out, page, 256, &error)) {
                if (progress.enabled)
                    fprintf(stderr, "\n");
                status = failed(error);
                break;
            }
            written++;
            progress.update(written);
        }
        if (written > 0)
            printf("%s: wrote %d page%s to %s\n", file.c_str(), written, written == 1 ? "" : "s",
                   written == 1 ? pageFileName(dir, first).c_str() : (dir + "/").c_str());
    }
    hostCloseDocument(&doc);
    hostUnloadFilter(&library);
    return status;
}

// ---- check -----------------------------------------------------------------

int runCheck(const std::vector<std::string> &args)
{
    Parsed p;
    int status = kExitOk;
    if (!parseCommand(args, {}, {}, 1, "check takes one FILE", &p, &status))
        return status;
    const std::string &file = p.positional[0];

    FilterLibrary library;
    if (!loadFilter(&library))
        return kExitRefused;
    HostDocument doc;
    int32_t result = hostOpenDocument(&doc, &library, file);
    if (result != ResultOk) {
        status = refused(file, result);
    } else {
        HostPage page;
        int32_t pages = doc.info.pageCount;
        for (int32_t n = 1; n <= pages && status == kExitOk; n++) {
            result = hostLoadPage(&doc, n, &page);
            if (result != ResultOk)
                status = refused(file, result,
                                 "page " + std::to_string(n) + " of " + std::to_string(pages) +
                                     " fails: ");
        }
        if (status == kExitOk)
            printf("%s: %d page%s, all decode\n", file.c_str(), pages, pages == 1 ? "" : "s");
    }
    hostCloseDocument(&doc);
    hostUnloadFilter(&library);
    return status;
}

// ---- stamp -----------------------------------------------------------------

int runStamp(const std::vector<std::string> &args)
{
    Parsed p;
    int status = kExitOk;
    if (!parseCommand(args, {}, {}, 2, "stamp takes FILE and OUT.png", &p, &status))
        return status;
    const std::string &file = p.positional[0];
    const std::string &out = p.positional[1];

    FilterLibrary library;
    if (!loadFilter(&library))
        return kExitRefused;
    if (!library.getStamp) {
        status = failed("the filter " + library.path + " cannot read postage stamps");
    } else {
        HostPage stamp;
        int32_t result = hostGetStamp(&library, file, &stamp);
        if (result != ResultOk) {
            status = refused(file, result);
        } else {
            // The cube palette has 216 colours; a stamp whose pixels lie past it
            // keeps all 256 entries so that the PNG stays valid.
            std::string error;
            int entries = 216;
            for (uint8_t v : stamp.pixels)
                if (v >= 216)
                    entries = 256;
            if (!hostWritePng(out, stamp, entries, &error))
                status = failed(error);
            else
                printf("%s: wrote the %d x %d stamp to %s\n", file.c_str(), stamp.width,
                       stamp.height, out.c_str());
        }
    }
    hostUnloadFilter(&library);
    return status;
}

// ---- delete ----------------------------------------------------------------

int runDelete(const std::vector<std::string> &args)
{
    Parsed p;
    int status = kExitOk;
    if (!parseCommand(args, {}, {}, 2, "delete takes FILE and PAGE", &p, &status))
        return status;
    const std::string &file = p.positional[0];
    int32_t page = 0;
    if (!parsePage(p.positional[1], &page))
        return usageError("PAGE must be a page number, not '" + p.positional[1] + "'");

    FilterLibrary library;
    if (!loadFilter(&library))
        return kExitRefused;
    HostDocument doc;
    int32_t result = hostOpenDocument(&doc, &library, file);
    hostCloseDocument(&doc);
    if (result != ResultOk) {
        status = refused(file, result);
    } else if (!library.deletePage) {
        status = failed("the filter " + library.path + " cannot delete pages");
    } else if (page < 1 || page > doc.info.pageCount) {
        status = usageError("page " + p.positional[1] + " is outside the file's " +
                            std::to_string(doc.info.pageCount) + " pages");
    } else {
        result = hostDeletePage(&library, file, page);
        if (result != ResultOk) {
            status = refused(file, result, "page " + std::to_string(page) + " not deleted: ");
            if (doc.info.format != FLT_FORMAT_FLC)
                fprintf(stderr, "%s: only FLC files are edited; this is an %s file\n", gProgram,
                        formatName(doc.info.format).c_str());
        } else {
            int32_t left = doc.info.pageCount - 1;
            printf("%s: deleted page %d; %d page%s left\n", file.c_str(), page, left,
                   left == 1 ? "" : "s");
        }
    }
    hostUnloadFilter(&library);
    return status;
}

const Command *findCommand(const std::string &name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
        const std::string &a = args[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return kExitOk;
        }
        if (a == "--version") {
            printf("flic %s\n", FLIC_VERSION);
            return kExitOk;
        }
        if (a == "--filter") {
            if (i + 1 >= args.size())
                return usageError("option --filter needs a value");
            gFilterPath = args[i + 1];
            i += 2;
            continue;
        }
        if (a.rfind("--filter=", 0) == 0) {
            gFilterPath = a.substr(9);
            i++;
            continue;
        }
        return usageError("unknown option " + a);
    }
    if (i >= args.size()) {
        usage(stderr);
        return kExitUsage;
    }
    std::string name = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());

    if (name == "help") {
        if (rest.empty()) {
            usage(stdout);
            return kExitOk;
        }
        const Command *c = findCommand(rest[0]);
        if (!c)
            return usageError("no command '" + rest[0] + "'");
        printf("usage: %s\n\n%s", c->synopsis, c->help);
        return kExitOk;
    }
    const Command *c = findCommand(name);
    if (!c)
        return usageError("no command '" + name + "'");
    for (const std::string &a : rest) {
        if (a == "-h" || a == "--help") {
            printf("usage: %s\n\n%s", c->synopsis, c->help);
            return kExitOk;
        }
    }
    return c->run(rest);
}
