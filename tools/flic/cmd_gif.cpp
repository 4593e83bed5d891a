// flic gif: the animation as a looping animated GIF.
#include "tools/flic/commands.h"
#include "tools/flic/common.h"
#include "tools/flic/safe_edit.h"

namespace cli {
namespace {

// What a GIF viewer shows for a delay of 0 anyway (browsers raise 0 and
// 10 ms to it), so a file that leaves the rate to the player plays alike.
constexpr int32_t kGifDelayForZero = 100;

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
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    OpenDocument open;
    HostDocument &doc = open.doc;
    int32_t result = hostOpenDocument(&doc, &filter.library, o.file);
    if (result != ResultOk)
        return refused(o.file, result);
    if (doc.info.pageCount == 0)
        return failed(o.file + ": the file holds no pages");
    if (int status = checkPixelLimit(o.file, doc.info, o.maxPixels))
        return status;
    if (delay < 0 && !hostReadDelay(o.file, &delay))
        delay = 0;
    if (delay == 0)
        delay = kGifDelayForZero;

    Progress progress(doc.info.pageCount, "pages");
    std::string error;
    SafeEditResult r = safeCreate(o.out, true, [&](const std::string &temp) {
        return hostWriteGif(&doc, temp, delay,
                            [&](int32_t page, int32_t) { progress.update(page); }, &error);
    });
    progress.abandon();
    if (!r.done) {
        if (!r.error.empty())
            return failed(o.out + ": " + r.error);
        if (!error.empty())
            return failed(o.out + ": " + error);
        return refused(o.file, r.filterResult, "no GIF written: ");
    }
    printf("%s: wrote %s at %d ms a page to %s\n", o.file.c_str(),
           plural(doc.info.pageCount, "page", "pages").c_str(), delay, o.out.c_str());
    return kExitOk;
}

} // namespace

void registerGif(CLI::App &app)
{
    static GifOptions o;
    Command &c = addCommand(
        app, "gif", "the animation as an animated GIF", "flic gif FILE OUT.gif [--delay MS]",
        "Writes the animation as a looping animated GIF: every page, each with a\n"
        "colour table of its own where its palette differs from the page before,\n"
        "each frame cropped to the rectangle that changed. Pages show for the\n"
        "file's delay (GIF counts in hundredths of a second); a delay of 0, which\n"
        "leaves the rate to the player, becomes 100 ms, what browsers show for a\n"
        "GIF delay of 0 anyway. --delay MS overrides the file's delay.\n",
        "gif takes FILE and OUT.gif");
    c.app->add_option("FILE", o.file)->required();
    c.app->add_option("OUT.gif", o.out)->required();
    c.app->add_option("--delay", o.delay, "the delay between pages in milliseconds")
        ->type_name("MS");
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runGif(o); };
}

} // namespace cli
