// flic export: pages as 8-bit indexed PNG files.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "host/files.h"
#include "host/png_pool.h"
#include "tools/flic/commands.h"
#include "tools/flic/common.h"
#include "tools/flic/safe_edit.h"

namespace cli {
namespace {

// More threads than this are refused as a mistake.
constexpr int64_t kMaxJobs = 1024;

// Decodes the wanted pages in order on the calling thread and hands each to a pool that compresses
// and writes it as a PNG file. runExport checks the numeric options, opens the animation, creates
// the directory and compares names before the first page is decoded; its loop then feeds
// HostPngPool, whose callback is writePage. Interrupts are held from before the pool exists until
// it has finished, so the order of holdInterrupts, submit, finish and endIfInterrupted has to be
// kept.
struct ExportOptions {
    std::string file, dir, page, jobs, compression;
    uint64_t maxPixels = kDefaultMaxPixels;
};

bool makeDirectories(const std::string &path, std::string *error)
{
    std::string partial;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (!partial.empty() && partial != "/") {
                if (!hostMakeDirectory(partial) && errno != EEXIST) {
                    *error = "cannot create directory " + partial + ": " + strerror(errno);
                    return false;
                }
            }
        }
        if (i < path.size())
            partial += path[i];
    }
    HostFileStatus st;
    if (!hostFileStatus(path, &st) || !S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

std::string pageFileName(const std::string &dir, int32_t page)
{
    char name[32];
    // Four digits are a minimum, not a limit: page 7 becomes page-0007.png and page 12345 becomes
    // page-12345.png. The longest int32_t still fits in name.
    snprintf(name, sizeof name, "page-%04d.png", page);
    return dir + "/" + name;
}

// Each page is written under a hidden name beside its file and renamed
// when complete, so that an interrupted export leaves whole files only.
bool writePage(const std::string &path, const HostPage &page, int entries, int level,
               std::string *error)
{
    // The PNG writer knows only the temporary name, so its message is reworded to show the final
    // path. A text from safeOutput itself then replaces it; when that is empty, the writer's
    // message stands.
    const SafeEditResult r = safeOutput(path, false, [&](const std::string &temp) {
        if (hostWritePng(temp, page, entries, error, level))
            return int32_t(ResultOk);
        *error = nameInMessage(*error, temp, path);
        return int32_t(ResultWriteFailed);
    });
    if (!r.done && !r.error.empty())
        *error = r.error;
    return r.done;
}

// One reading of the file, every page written from it; kHostReadAgain when
// the file changed under it (before anything is said).
int exportVersion(FilterSession &filter, const HostReadPin &pin, const ExportOptions &o,
                  int32_t only, int jobs, int compressionLevel, int32_t *writtenUpTo)
{
    const std::string &file = pin.path();
    OpenDocument open;
    HostDocument &doc = open.doc;
    if (int status = openAnimation(&doc, &filter.library, pin, o.maxPixels, only ? only : 1))
        return status;
    testAfterPage(0);
    int32_t result = ResultOk;
    // A refusal of what is there may be a refusal of a new version.
    if ((only > doc.info.pageCount || doc.info.pageCount == 0 ||
         !withinPixelLimit(doc.info.width, doc.info.height, o.maxPixels)) &&
        pin.changed())
        return kHostReadAgain;
    if (only > doc.info.pageCount)
        return usageError("page " + std::to_string(only) + " is outside the file's " +
                          std::to_string(doc.info.pageCount) + " pages");
    if (doc.info.pageCount == 0)
        return failed(file + ": the file holds no pages");
    if (int status = checkPixelLimit(file, doc.info, o.maxPixels))
        return status;
    std::string error;
    if (!makeDirectories(o.dir, &error))
        return failed(error);
    const int32_t first = only ? only : 1, last = only ? only : doc.info.pageCount;
    // The animation itself may bear the name of a page.
    for (int32_t n = first; n <= last; n++)
        if (sameFile(file, pageFileName(o.dir, n)))
            return failed(pageFileName(o.dir, n) +
                          ": the page and FILE are the same file; the page would overwrite the "
                          "animation");

    // The hidden page files that killed exports left are removed first, with
    // one look at the folder.
    std::vector<std::string> pageNames;
    for (int32_t n = first; n <= last; n++)
        pageNames.push_back(pageFileName(o.dir, n));
    removeOutputLeftovers(pageNames, tellUser);

    // Pages are decoded here, in order, and compressed on the pool; the
    // first failure in page order is the one reported, and no file after it
    // is left.
    Progress progress(last - first + 1, "pages");
    // An interruption lets the threads finish the files they write; the
    // pages written stay, each whole.
    holdInterrupts();
    HostPngPool pool(jobs,
                     [compressionLevel](const std::string &path, const HostPage &page,
                                        int entries, std::string *error) {
                         return writePage(path, page, entries, compressionLevel, error);
                     });
    HostPage page;
    int32_t failedPage = 0;
    for (int32_t n = first; n <= last && !interruptHeld(); n++) {
        result = hostLoadPage(&doc, n, &page);
        if (result != ResultOk) {
            failedPage = n;
            break;
        }
        if (!pool.submit(pageFileName(o.dir, n), std::move(page), 256))
            break;
        progress.update(pool.completed());
        testAfterPage(n);
    }
    if (interruptHeld())
        pool.cancel();
    int written = 0, status = kExitOk;
    const bool finished = pool.finish(&written, &error);
    if (written > 0 && first + written - 1 > *writtenUpTo)
        *writtenUpTo = first + written - 1;
    const bool changed = !interruptHeld() && pin.changed();
    // Pages of a version that was read before this one, past this one's.
    if (!changed && finished && !failedPage && !interruptHeld())
        for (int32_t n = last + 1; n <= *writtenUpTo; n++)
            hostRemoveFile(pageFileName(o.dir, n));
    endIfInterrupted();
    if (changed) {
        progress.abandon();
        return kHostReadAgain;
    }
    if (!finished) {
        progress.abandon();
        status = failed(error);
    } else if (failedPage) {
        progress.abandon();
        status = refused(file, result, "page " + std::to_string(failedPage) + ": ");
    } else {
        progress.update(written);
    }
    if (written > 0)
        cli::print(stdout, "%s: wrote %s to %s\n", file.c_str(), plural(written, "page", "pages").c_str(),
               written == 1 ? pageFileName(o.dir, first).c_str() : (o.dir + "/").c_str());
    return status;
}

int runExport(const ExportOptions &o)
{
    int32_t only = 0;
    if (!o.page.empty() && (!parsePage(o.page, &only) || only < 1))
        return usageError("--page needs a page number of 1 or more, not '" + o.page + "'");
    int64_t jobs = 0;
    if (!o.jobs.empty() && !parseNumber(o.jobs, 1, kMaxJobs, &jobs))
        return usageError("--jobs needs a number of threads from 1 to " +
                          std::to_string(kMaxJobs) + ", not '" + o.jobs + "'");
    int64_t level = -1;
    if (!o.compression.empty() && !parseNumber(o.compression, 0, 9, &level))
        return usageError("--compression needs a zlib level from 0 to 9, not '" + o.compression +
                          "'");

    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    // Pages a reading wrote that the reading after it, of a new version
    // of the file, does not: removed again, so that the files are of one
    // version.
    int32_t writtenUpTo = 0;
    const int status = readOneVersion(
        o.file,
        [&](HostReadPin &pin) -> int {
            return exportVersion(filter, pin, o, only, static_cast<int>(jobs),
                                 static_cast<int>(level), &writtenUpTo);
        },
        "; the pages written may mix its versions");
    return status;
}

} // namespace

void registerExport(CLI::App &app)
{
    static ExportOptions o;
    Command &c = addCommand(
        app, "export", "pages as PNG files", "flic export FILE OUTDIR [--page N] [--jobs N] [--compression N]",
        "Writes every page, or page N only, as an 8-bit indexed PNG file\n"
        "OUTDIR/page-0001.png, page-0002.png and so on. Each PNG holds the page's\n"
        "256-entry palette and exactly its decoded colour indices. OUTDIR is\n"
        "created when missing; existing files of the same name are replaced,\n"
        "each only by a complete file.\n"
        "The files are compressed on --jobs threads (default: one per core); they\n"
        "are the same, byte for byte, whatever the number. --compression N sets\n"
        "zlib's level, from 0 (none, fastest) to 9 (smallest, slowest); without\n"
        "it zlib's default level is used (6). Lower levels are faster and make\n"
        "larger files; the pixels and palettes are the same at every level.\n",
        "export takes FILE and OUTDIR");
    c.app->add_option("FILE", o.file)->required();
    c.app->add_option("OUTDIR", o.dir)->required();
    c.app->add_option("--page", o.page, "only page N (1-based)")->type_name("N");
    c.app->add_option("--jobs", o.jobs, "threads that compress the files (default: one per core)")
        ->type_name("N");
    c.app->add_option("--compression", o.compression,
                      "zlib level, 0 (fastest) to 9 (smallest); default 6")
        ->type_name("N");
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runExport(o); };
}

} // namespace cli
