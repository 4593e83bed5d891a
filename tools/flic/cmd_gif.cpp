// flic gif: the animation as a looping animated GIF.
#include "tools/flic/commands.h"
#include "tools/flic/common.h"
#include "tools/flic/safe_edit.h"

namespace cli {
namespace {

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
    OpenDocument open;
    HostDocument &doc = open.doc;
    if (int status = openAnimation(&doc, &filter.library, o.file, o.maxPixels))
        return status;
    if (doc.info.pageCount == 0)
        return failed(o.file + ": the file holds no pages");
    if (int status = checkPixelLimit(o.file, doc.info, o.maxPixels))
        return status;
    if (delay < 0 && !hostReadDelay(o.file, &delay))
        delay = 0;

    // The GIF is written beside OUT.gif and takes its name when complete.
    Progress progress(doc.info.pageCount, "pages");
    std::string error;
    int32_t failedPage = 0;
    const SafeEditResult written = safeOutput(o.out, true, [&](const std::string &temp) {
        int32_t done = 0;
        int32_t r = hostWriteGifFile(
            &doc, temp, delay,
            [&](int32_t page, int32_t) {
                done = page;
                progress.update(page);
            },
            &error);
        if (r != ResultOk && r != ResultWriteFailed)
            failedPage = done + 1; // the page that could not be read
        error = nameInMessage(error, temp, o.out);
        return r;
    });
    progress.abandon();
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
    cli::print(report, "%s: wrote %s at %d ms a page to %s\n", o.file.c_str(),
               plural(doc.info.pageCount, "page", "pages").c_str(), hostGifDelay(delay) * 10,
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
        "frame cropped to the rectangle that changed. Pages show for the file's\n"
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
