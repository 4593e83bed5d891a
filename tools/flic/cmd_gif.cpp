// flic gif: the animation as a looping animated GIF.
#include <sys/stat.h>

#include "host/files.h"
#include "tools/flic/commands.h"
#include "tools/flic/common.h"
#include "tools/flic/safe_edit.h"

namespace cli {
namespace {

// Turns the whole animation into one GIF file. runGif settles the delay, refuses an output that is
// also the input, opens and checks the animation, and then has hostWriteGifFile write to a
// temporary name inside safeOutput. A failure comes back in two ways, as the result code in
// SafeEditResult and through error and failedPage, which the callback sets and the code after it
// reads.
struct GifOptions {
    std::string file, out, delay;
    uint64_t maxPixels = kDefaultMaxPixels;
};

int runGif(const GifOptions &o)
{
    int32_t delay = -1;
    if (!o.delay.empty()) {
        int64_t v = 0;
        if (!parseNumber(o.delay, 0, 655350, &v))
            return usageError("--delay needs a whole number of milliseconds up to 655350, not '" +
                              o.delay + "'");
        delay = static_cast<int32_t>(v);
    }
    if (sameFile(o.file, o.out))
        return failed(o.out + ": OUT.gif and FILE are the same file; the GIF would overwrite the animation");
    // What is written to standard output leaves it to the output alone.
    FILE *report = isStandardOutput(o.out) ? stderr : stdout;
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    int32_t pages = 0;
    HostFileStatus outStat;
    const bool writesStraight = hostFileStatus(o.out, &outStat) && !S_ISREG(outStat.st_mode) &&
                                !S_ISDIR(outStat.st_mode);
    const int status = readOneVersion(o.file, [&](HostReadPin &pin) -> int {
        OpenDocument open;
        HostDocument &doc = open.doc;
        if (int status = openAnimation(&doc, &filter.library, pin, o.maxPixels))
            return status;
        testAfterPage(0);
        // A refusal of what is there may be a refusal of a new version.
        if (doc.info.pageCount == 0 ||
            !withinPixelLimit(doc.info.width, doc.info.height, o.maxPixels)) {
            if (pin.changed())
                return kHostReadAgain;
            if (doc.info.pageCount == 0)
                return failed(o.file + ": the file holds no pages");
            return checkPixelLimit(o.file, doc.info, o.maxPixels);
        }
        pages = doc.info.pageCount;
        int32_t pageDelay = delay;
        if (pageDelay < 0 && !hostReadDelay(pin.name(), &pageDelay))
            pageDelay = 0;

        // The GIF is written beside OUT.gif and takes its name when
        // complete, and only when every page came from one version.
        Progress progress(pages, "pages");
        std::string error;
        int32_t failedPage = 0;
        bool changed = false;
        const SafeEditResult written = safeOutput(o.out, true, [&](const std::string &temp) {
            int32_t done = 0;
            int32_t r = hostWriteGifFile(
                &doc, temp, pageDelay,
                [&](int32_t page, int32_t) {
                    done = page;
                    progress.update(page);
                    testAfterPage(page);
                },
                &error);
            if (r != ResultWriteFailed && pin.changed()) {
                changed = true;
                return int32_t(ResultBadFormat); // not kept
            }
            if (r != ResultOk && r != ResultWriteFailed)
                failedPage = done + 1; // the page that could not be read
            error = nameInMessage(error, temp, o.out);
            return r;
        }, tellUser);
        progress.abandon();
        // What went into a device or a pipe cannot be taken back.
        if (changed && writesStraight)
            return failed(o.file + ": the file changed while it was being read (another program "
                                   "replaced or wrote it); what was written to " +
                          o.out + " may mix its versions");
        if (changed)
            return kHostReadAgain;
        if (!written.done) {
            if (!written.error.empty())
                return failed(written.error);
            if (failedPage)
                return refused(o.file, written.filterResult,
                               "page " + std::to_string(failedPage) + " fails, no GIF written: ");
            if (!error.empty())
                return failed(error);
            return refused(o.file, written.filterResult, "no GIF written: ");
        }
        delay = pageDelay;
        return kExitOk;
    });
    if (status != kExitOk)
        return status;
    cli::print(report, "%s: wrote %s at %d ms a page to %s\n", o.file.c_str(),
            plural(pages, "page", "pages").c_str(), hostGifDelay(delay) * 10,
            o.out.c_str());
    return kExitOk;
}

} // namespace

void registerGif(CLI::App &app)
{
    static GifOptions o;
    Command &c = addCommand(
        app, "gif", "the animation as an animated GIF", "flic gif FILE OUT.gif [--delay MS]",
        "Writes the animation as a looping animated GIF: every page, each with a\n"
        "colour table of its own where its palette differs from page 1's, each\n"
        "frame cropped to the rectangle that changed, the pixels in it that did\n"
        "not change transparent where the frame leaves an index free; the frames\n"
        "are encoded on all cores. Pages show for the file's\n"
        "delay, rounded to the GIF's hundredths of a second and at least " +
            std::to_string(kHostGifMinDelay * 10) +
            " ms;\n"
            "a delay of 0, which leaves the rate to the player, becomes " +
            std::to_string(kHostGifDelayForZero * 10) +
            " ms.\n"
            "--delay MS overrides the file's delay. OUT.gif is written under a hidden\n"
            "name beside it and takes its name when complete.\n",
        "gif takes FILE and OUT.gif");
    c.app->add_option("FILE", o.file)->required();
    c.app->add_option("OUT.gif", o.out)->required();
    c.app->add_option("--delay", o.delay, "the delay between pages in milliseconds")
        ->type_name("MS");
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runGif(o); };
}

} // namespace cli
