// flic check: decodes every page and names the first that fails.
#include "tools/flic/commands.h"
#include "tools/flic/common.h"

namespace cli {
namespace {

struct CheckOptions {
    std::string file;
    uint64_t maxPixels = kDefaultMaxPixels;
};

int runCheck(const CheckOptions &o)
{
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    OpenDocument open;
    HostDocument &doc = open.doc;
    int32_t result = hostOpenDocument(&doc, &filter.library, o.file);
    if (result != ResultOk)
        return refused(o.file, result);
    if (int status = checkPixelLimit(o.file, doc.info, o.maxPixels))
        return status;
    const int32_t pages = doc.info.pageCount;
    Progress progress(pages, "pages");
    HostPage page;
    for (int32_t n = 1; n <= pages; n++) {
        result = hostLoadPage(&doc, n, &page);
        if (result != ResultOk) {
            progress.abandon();
            return refused(o.file, result,
                           "page " + std::to_string(n) + " of " + std::to_string(pages) +
                               " fails: ");
        }
        progress.update(n);
    }
    printf("%s: %s, all decode\n", o.file.c_str(), plural(pages, "page", "pages").c_str());
    return kExitOk;
}

} // namespace

void registerCheck(CLI::App &app)
{
    static CheckOptions o;
    Command &c = addCommand(
        app, "check", "decodes every page", "flic check FILE",
        "Decodes every page. Prints the page count and exits 0 when all pages\n"
        "decode; otherwise names the first page that fails and why, and exits 1.\n",
        "check takes one FILE");
    c.app->add_option("FILE", o.file)->required();
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runCheck(o); };
}

} // namespace cli
