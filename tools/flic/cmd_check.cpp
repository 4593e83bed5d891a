// flic check: decodes every page and names the first that fails.
#include "tools/flic/commands.h"
#include "tools/flic/common.h"

namespace cli {
namespace {

// Opens each named file in turn and loads its pages from 1 up, leaving a file at its first bad
// page but still going on to the next file. registerCheck binds the command line to one
// CheckOptions, runCheck loads the filter once for the whole run, and checkFile gives each file a
// document of its own.
struct CheckOptions {
    std::vector<std::string> files;
    uint64_t maxPixels = kDefaultMaxPixels;
};

// One reading of the file; kHostReadAgain when it changed under it.
int checkVersion(FilterSession &filter, const HostReadPin &pin, uint64_t maxPixels)
{
    const std::string &file = pin.path();
    OpenDocument open;
    HostDocument &doc = open.doc;
    if (int status = openAnimation(&doc, &filter.library, pin, maxPixels))
        return status;
    testAfterPage(0);
    if (!withinPixelLimit(doc.info.width, doc.info.height, maxPixels) && pin.changed())
        return kHostReadAgain;
    if (int status = checkPixelLimit(file, doc.info, maxPixels))
        return status;
    const int32_t pages = doc.info.pageCount;
    Progress progress(pages, "pages");
    HostPage page;
    for (int32_t n = 1; n <= pages; n++) {
        const int32_t result = hostLoadPage(&doc, n, &page);
        if (result != ResultOk) {
            progress.abandon();
            if (pin.changed())
                return kHostReadAgain;
            return refused(file, result,
                           "page " + std::to_string(n) + " of " + std::to_string(pages) +
                               " fails: ");
        }
        progress.update(n);
        testAfterPage(n);
    }
    if (pin.changed())
        return kHostReadAgain;
    cli::print(stdout, "%s: %s, all decode\n", file.c_str(), plural(pages, "page", "pages").c_str());
    return kExitOk;
}

int checkFile(FilterSession &filter, const std::string &file, uint64_t maxPixels)
{
    return readOneVersion(file, [&](HostReadPin &pin) -> int {
        return checkVersion(filter, pin, maxPixels);
    });
}

// Each file in turn, one line each; every file is checked, and the exit is
// 1 when any fails.
int runCheck(const CheckOptions &o)
{
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    int status = kExitOk;
    // status moves from kExitOk to kExitRefused and not back, so a good file after a bad one
    // cannot hide the failure.
    for (const std::string &file : o.files)
        if (checkFile(filter, file, o.maxPixels) != kExitOk)
            status = kExitRefused;
    return status;
}

} // namespace

void registerCheck(CLI::App &app)
{
    static CheckOptions o;
    Command &c = addCommand(
        app, "check", "decodes every page", "flic check FILE...",
        "Decodes every page of each file. Prints a line a file: its page count\n"
        "when all its pages decode, otherwise (on standard error) the first page\n"
        "that fails and why. Exits 0 when every file decodes, else 1.\n",
        "check takes one FILE or more");
    c.app->add_option("FILE", o.files)->required();
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runCheck(o); };
}

} // namespace cli
