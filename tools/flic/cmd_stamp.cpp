// flic stamp: the postage stamp of the first frame as a PNG file.
#include "tools/flic/commands.h"
#include "tools/flic/common.h"
#include "tools/flic/safe_edit.h"

namespace cli {
namespace {

struct StampOptions {
    std::string file, out;
    uint64_t maxPixels = kDefaultMaxPixels;
};

int runStamp(const StampOptions &o)
{
    if (sameFile(o.file, o.out))
        return failed(o.out + ": OUT.png and FILE are the same file; the stamp would overwrite the animation");
    // What is written to standard output leaves it to the output alone.
    FILE *report = isStandardOutput(o.out) ? stderr : stdout;
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    if (!filter.library.getStamp)
        return failed("the filter " + filter.library.path + " cannot read postage stamps");
    HostPage stamp;
    const int status = readOneVersion(o.file, [&](HostReadPin &pin) -> int {
        {
            // A stamp may be made from the whole first picture.
            OpenDocument open;
            if (int status = openAnimation(&open.doc, &filter.library, pin, o.maxPixels))
                return status;
            if (!withinPixelLimit(open.doc.info.width, open.doc.info.height, o.maxPixels) &&
                pin.changed())
                return kHostReadAgain;
            if (int status = checkPixelLimit(o.file, open.doc.info, o.maxPixels))
                return status;
        }
        testAfterPage(0);
        const int32_t result = hostGetStamp(&filter.library, pin.name(), &stamp);
        if (pin.changed())
            return kHostReadAgain;
        return result == ResultOk ? kExitOk : refused(o.file, result);
    });
    if (status != kExitOk)
        return status;
    // The cube palette has 216 colours; a stamp whose pixels lie past it
    // keeps all 256 entries so that the PNG stays valid.
    int entries = 216;
    for (uint8_t v : stamp.pixels)
        if (v >= 216)
            entries = 256;
    std::string error;
    const SafeEditResult written = safeOutput(o.out, true, [&](const std::string &temp) {
        if (hostWritePng(temp, stamp, entries, &error))
            return int32_t(ResultOk);
        error = nameInMessage(error, temp, o.out);
        return int32_t(ResultWriteFailed);
    }, tellUser);
    if (!written.done)
        return failed(written.error.empty() ? error : written.error);
    cli::print(report, "%s: wrote the %d x %d stamp to %s\n", o.file.c_str(), stamp.width,
               stamp.height, o.out.c_str());
    return kExitOk;
}

} // namespace

void registerStamp(CLI::App &app)
{
    static StampOptions o;
    Command &c = addCommand(
        app, "stamp", "the postage stamp as PNG", "flic stamp FILE OUT.png",
        "Writes the postage stamp of the file's first frame as an 8-bit indexed PNG\n"
        "with the 216-colour cube palette. Exits 1 when the file has no stamp.\n"
        "OUT.png is written under a hidden name beside it and takes its name when\n"
        "complete.\n",
        "stamp takes FILE and OUT.png");
    c.app->add_option("FILE", o.file)->required();
    c.app->add_option("OUT.png", o.out)->required();
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runStamp(o); };
}

} // namespace cli
