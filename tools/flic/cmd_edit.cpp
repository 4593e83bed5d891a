// flic insert, replace and delete: edits that move the file's data. Each
// runs on a copy beside the file, which replaces the file only when the
// edit has succeeded (safe_edit.h), so an interrupted edit leaves the file
// as it was.
#include "tools/flic/commands.h"
#include "tools/flic/common.h"
#include "tools/flic/safe_edit.h"

namespace cli {
namespace {

// Inserts, replaces or deletes one page of an FLC file through a single routine, runEdit, which
// branches on Edit. registerEdit gives each of the three subcommands its own EditOptions with the
// matching value set. runEdit parses the page number, loads the filter, takes the lock and reads
// the header before it checks range, format and limits, and only then lets safeEdit run the change
// on a copy. The lock must come before the header is read, because the page count found there
// decides which pages are accepted and what is reported at the end.
enum class Edit { Insert, Replace, Delete };

// page stays text here; runEdit parses it, so that a malformed number is refused with a message
// quoting what was typed.
struct EditOptions {
    Edit edit = Edit::Delete;
    std::string file, page, image;
    bool dither = false;
    bool noStamp = false;
    bool noWait = false;
    uint64_t maxPixels = kDefaultMaxPixels;
};

const char *verb(Edit e)
{
    return e == Edit::Insert ? "inserted" : e == Edit::Replace ? "replaced" : "deleted";
}

// The pages an edit accepts: replace and delete the pages there are,
// insert one more (before the page after the last: an append).
int32_t lastAccepted(Edit e, int32_t pages)
{
    // For a file of 10 pages, insert accepts 1 to 11, and replace and delete accept 1 to 10. For a
    // file of no pages, insert accepts only 1 and the other two accept nothing.
    return e == Edit::Insert ? pages + 1 : pages;
}

int runEdit(const EditOptions &o)
{
    int32_t page = 0;
    if (!parsePage(o.page, &page))
        return usageError("PAGE must be a page number, not '" + o.page + "'");

    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    EditLock lock;
    std::string busy;
    if (!lock.take(o.file, !o.noWait, tellUser, &busy))
        return failed(o.file + ": " + busy + "; " + o.file + " is untouched");
    // Read, copied and replaced: the file locked, whatever takes its name.
    OpenDocument open;
    if (int status = openAnimation(&open.doc, &filter.library, o.file, o.maxPixels, 1, lock.name()))
        return status;
    hostCloseDocument(&open.doc);
    const FileInfo info = open.doc.info;
    const int32_t pages = info.pageCount;
    if (page < 1 || page > lastAccepted(o.edit, pages)) {
        if (o.edit == Edit::Insert)
            return usageError("page " + o.page + " is outside the file's " +
                              std::to_string(pages) + " pages (insert takes 1 to " +
                              std::to_string(pages + 1) + "; " + std::to_string(pages + 1) +
                              " appends)");
        return usageError("page " + o.page + " is outside the file's " + std::to_string(pages) +
                          " pages");
    }
    if (int status = refuseIfNotFlc(o.file, info))
        return status;
    if (int status = checkPixelLimit(o.file, info, o.maxPixels))
        return status;
    if (o.edit == Edit::Insert &&
        refuseIfTooManyPages(o.file, int64_t(pages) + 1, "it holds " + plural(pages, "page", "pages")))
        return kExitRefused;
    if (o.edit == Edit::Delete ? !filter.library.deletePage : !canSave(filter.library)) {
        if (o.edit == Edit::Delete)
            return failed("the filter " + filter.library.path + " cannot delete pages");
        return kExitRefused;
    }

    std::vector<HostImage> images;
    HostSaveOptions save;
    if (o.edit != Edit::Delete) {
        if (!readImages({o.image}, o.dither, o.maxPixels, &images))
            return kExitRefused;
        save.mode = o.edit == Edit::Insert ? HostSaveMode::Insert : HostSaveMode::Replace;
        save.page = page;
        // A new first page carries a stamp when the old one did.
        HostPage stamp;
        if (page == 1 && !o.noStamp && filter.library.getStamp &&
            hostGetStamp(&filter.library, lock.name(), &stamp) == ResultOk)
            save.stamp = &images[0];
    }

    SafeEditResult r = safeEdit(lock, [&](const std::string &copy) {
        if (o.edit == Edit::Delete)
            return hostDeletePage(&filter.library, copy, page);
        return hostSavePage(&filter.library, copy, images[0], save);
    });
    const std::string what = o.edit == Edit::Insert ? "image not inserted"
                             : o.edit == Edit::Replace
                                 ? "page " + std::to_string(page) + " not replaced"
                                 : "page " + std::to_string(page) + " not deleted";
    if (!r.done) {
        if (!r.error.empty())
            cli::print(stderr, "flic: %s: %s: %s\n", o.file.c_str(), what.c_str(), r.error.c_str());
        else
            refusedWithReason(o.file, r.filterResult, what + ": ", o.maxPixels, true);
        cli::print(stderr, "flic: %s is untouched\n", o.file.c_str());
        return kExitRefused;
    }
    switch (o.edit) {
    case Edit::Insert:
        if (page > pages)
            cli::print(stdout, "%s: appended %s as page %d; %s now\n", o.file.c_str(),
                       o.image.c_str(), page, plural(pages + 1, "page", "pages").c_str());
        else
            cli::print(stdout, "%s: inserted %s as page %d; %s now\n", o.file.c_str(),
                       o.image.c_str(), page, plural(pages + 1, "page", "pages").c_str());
        break;
    case Edit::Replace:
        cli::print(stdout, "%s: replaced page %d with %s; %s\n", o.file.c_str(), page,
                   o.image.c_str(), plural(pages, "page", "pages").c_str());
        break;
    case Edit::Delete:
        cli::print(stdout, "%s: %s page %d; %s left\n", o.file.c_str(), verb(o.edit), page,
                   plural(pages - 1, "page", "pages").c_str());
        break;
    }
    return kExitOk;
}

// Shared by the three help texts. Each wraps its own part in std::string first, since a literal
// and a const char pointer cannot be joined with +.
const char *kSafety =
    "The edit runs on a copy beside FILE (a hidden file in the same\n"
    "directory), which replaces FILE, with its permissions, only once the edit\n"
    "has succeeded and the copy is on disk. A failure, a full disk or a killed\n"
    "process leaves FILE as it was; it needs free space for one more copy of\n"
    "FILE. Only FLC files are edited. Edits of one file run one after the\n"
    "other: an edit waits while another runs (--no-wait: fails at once).\n";

const char *kNoWait = "fail at once when another edit of FILE is running";

} // namespace

void registerEdit(CLI::App &app)
{
    // Static because the option bindings and the run callbacks use these objects after
    // registerEdit has returned. There is one set per subcommand, so each callback finds its own
    // Edit value beside its own arguments.
    static EditOptions ins, rep, del;
    ins.edit = Edit::Insert;
    rep.edit = Edit::Replace;
    del.edit = Edit::Delete;

    Command &i = addCommand(
        app, "insert", "puts an image in front of a page", "flic insert FILE PAGE IMAGE",
        std::string("Puts the PNG image IMAGE into an FLC file as a new page in front of page\n"
                    "PAGE (1-based); the pages from PAGE on move one place on. PAGE one past\n"
                    "the last page appends the image. An image of another size is resized to\n"
                    "the animation's. A new page 1 gets a postage stamp made from the image\n"
                    "when the old page 1 had one (--no-stamp: none).\n\n") +
            kSafety,
        "insert takes FILE, PAGE and IMAGE");
    i.app->add_option("FILE", ins.file)->required();
    i.app->add_option("PAGE", ins.page)->required();
    i.app->add_option("IMAGE", ins.image)->required();
    i.app->add_flag("--dither", ins.dither, "dither a truecolour image to its 256 colours");
    i.app->add_flag("--no-stamp", ins.noStamp, "no postage stamp for a new page 1");
    addMaxPixelsOption(i.app, &ins.maxPixels);
    i.app->add_flag("--no-wait", ins.noWait, kNoWait);
    i.run = [] { return runEdit(ins); };

    Command &r = addCommand(
        app, "replace", "puts an image in place of a page", "flic replace FILE PAGE IMAGE",
        std::string("Puts the PNG image IMAGE into an FLC file in place of page PAGE\n"
                    "(1-based); the page count stays. An image of another size is resized to\n"
                    "the animation's. A new page 1 gets a postage stamp made from the image\n"
                    "when the old page 1 had one (--no-stamp: none).\n\n") +
            kSafety,
        "replace takes FILE, PAGE and IMAGE");
    r.app->add_option("FILE", rep.file)->required();
    r.app->add_option("PAGE", rep.page)->required();
    r.app->add_option("IMAGE", rep.image)->required();
    r.app->add_flag("--dither", rep.dither, "dither a truecolour image to its 256 colours");
    r.app->add_flag("--no-stamp", rep.noStamp, "no postage stamp for a new page 1");
    addMaxPixelsOption(r.app, &rep.maxPixels);
    r.app->add_flag("--no-wait", rep.noWait, kNoWait);
    r.run = [] { return runEdit(rep); };

    Command &d = addCommand(
        app, "delete", "removes a page", "flic delete FILE PAGE",
        std::string("Removes page PAGE (1-based) from an FLC file. The page behind it is\n"
                    "stored again as a complete picture, so every other page stays as it\n"
                    "was. Deleting page 1 drops the postage stamp: the new first page is\n"
                    "stored without one.\n\n") +
            kSafety,
        "delete takes FILE and PAGE");
    // Delete offers no image, dither or stamp option. Those fields keep their defaults, and
    // runEdit does not consult them on the delete path.
    d.app->add_option("FILE", del.file)->required();
    d.app->add_option("PAGE", del.page)->required();
    addMaxPixelsOption(d.app, &del.maxPixels);
    d.app->add_flag("--no-wait", del.noWait, kNoWait);
    d.run = [] { return runEdit(del); };
}

} // namespace cli
