// flic export: pages as 8-bit indexed PNG files.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <direct.h>
#endif

#include "tools/flic/commands.h"
#include "tools/flic/common.h"

namespace cli {
namespace {

struct ExportOptions {
    std::string file, dir, page;
    uint64_t maxPixels = kDefaultMaxPixels;
};

bool makeDirectories(const std::string &path, std::string *error)
{
    std::string partial;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (!partial.empty() && partial != "/") {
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

std::string pageFileName(const std::string &dir, int32_t page)
{
    char name[32];
    snprintf(name, sizeof name, "page-%04d.png", page);
    return dir + "/" + name;
}

int runExport(const ExportOptions &o)
{
    int32_t only = 0;
    if (!o.page.empty() && (!parsePage(o.page, &only) || only < 1))
        return usageError("--page needs a page number of 1 or more, not '" + o.page + "'");

    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    OpenDocument open;
    HostDocument &doc = open.doc;
    int32_t result = hostOpenDocument(&doc, &filter.library, o.file, only ? only : 1);
    if (result != ResultOk)
        return refused(o.file, result);
    if (only > doc.info.pageCount)
        return usageError("page " + std::to_string(only) + " is outside the file's " +
                          std::to_string(doc.info.pageCount) + " pages");
    if (doc.info.pageCount == 0)
        return failed(o.file + ": the file holds no pages");
    if (int status = checkPixelLimit(o.file, doc.info, o.maxPixels))
        return status;
    std::string error;
    if (!makeDirectories(o.dir, &error))
        return failed(error);

    const int32_t first = only ? only : 1, last = only ? only : doc.info.pageCount;
    Progress progress(last - first + 1, "pages");
    HostPage page;
    int written = 0, status = kExitOk;
    for (int32_t n = first; n <= last; n++) {
        result = hostLoadPage(&doc, n, &page);
        if (result != ResultOk) {
            progress.abandon();
            status = refused(o.file, result, "page " + std::to_string(n) + ": ");
            break;
        }
        if (!hostWritePng(pageFileName(o.dir, n), page, 256, &error)) {
            progress.abandon();
            status = failed(error);
            break;
        }
        written++;
        progress.update(written);
    }
    if (written > 0)
        printf("%s: wrote %s to %s\n", o.file.c_str(), plural(written, "page", "pages").c_str(),
               written == 1 ? pageFileName(o.dir, first).c_str() : (o.dir + "/").c_str());
    return status;
}

} // namespace

void registerExport(CLI::App &app)
{
    static ExportOptions o;
    Command &c = addCommand(
        app, "export", "pages as PNG files", "flic export FILE OUTDIR [--page N]",
        "Writes every page, or page N only, as an 8-bit indexed PNG file\n"
        "OUTDIR/page-0001.png, page-0002.png and so on. Each PNG holds the page's\n"
        "256-entry palette and exactly its decoded colour indices. OUTDIR is\n"
        "created when missing; existing files of the same name are replaced.\n",
        "export takes FILE and OUTDIR");
    c.app->add_option("FILE", o.file)->required();
    c.app->add_option("OUTDIR", o.dir)->required();
    c.app->add_option("--page", o.page, "only page N (1-based)")->type_name("N");
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runExport(o); };
}

} // namespace cli
