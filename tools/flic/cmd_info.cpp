// flic info: what a file holds, from its header and its stamp; no page is
// decoded.
#include "tools/flic/commands.h"
#include "tools/flic/common.h"

namespace cli {
namespace {

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
    uint64_t maxPixels = kDefaultMaxPixels;
};

std::string wideText(const uint16_t *text, size_t max)
{
    std::string s;
    for (size_t i = 0; i < max && text[i]; i++)
        s += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return s;
}

// One reading of the file; kHostReadAgain when it changed under it.
int describeVersion(FilterSession &filter, const HostReadPin &pin, const InfoOptions &o)
{
    const std::string &file = pin.path();
    OpenDocument open;
    if (int status = openAnimation(&open.doc, &filter.library, pin, o.maxPixels))
        return status;
    const FileInfo info = open.doc.info;
    hostCloseDocument(&open.doc);
    testAfterPage(0);

    // The delay is the header's: reading it decodes nothing.
    int32_t delay = -1;
    const bool haveDelay = hostReadDelay(pin.name(), &delay);

    // A stamp may be made from the whole first picture, so the pixel limit
    // guards it as it guards a page.
    const bool stampAllowed = withinPixelLimit(info.width, info.height, o.maxPixels);
    HostPage stamp;
    int32_t stampResult = ResultNoStamp;
    if (stampAllowed && filter.library.getStamp)
        stampResult = hostGetStamp(&filter.library, pin.name(), &stamp);
    // A file of no pages has no first page to carry a stamp: when none can
    // be read there, it has none.
    if (info.pageCount == 0 && stampResult != ResultOk)
        stampResult = ResultNoStamp;

    if (pin.changed())
        return kHostReadAgain;

    const std::string compression = wideText(info.compression, 18);
    if (o.json) {
        nlohmann::ordered_json j;
        j["file"] = file;
        j["format"] = formatName(info.format);
        j["width"] = info.width;
        j["height"] = info.height;
        j["depth"] = info.bitsPerPixel;
        j["pages"] = info.pageCount;
        j["delay_ms"] = haveDelay ? nlohmann::ordered_json(delay) : nlohmann::ordered_json();
        j["image_size"] = static_cast<uint32_t>(info.imageSize);
        j["compression"] = compression;
        if (stampResult == ResultOk)
            j["stamp"] = {{"width", stamp.width}, {"height", stamp.height}};
        else
            j["stamp"] = nullptr;
        cli::print(stdout, "%s\n", jsonLine(j).c_str());
        return kExitOk;
    }
    cli::print(stdout, "%s: %s animation\n", file.c_str(), formatName(info.format).c_str());
    cli::print(stdout, "  size:        %d x %d pixels, %d bits per pixel\n", info.width,
               info.height, info.bitsPerPixel);
    cli::print(stdout, "  pages:       %d\n", info.pageCount);
    if (haveDelay)
        cli::print(stdout, "  delay:       %d ms per page%s\n", delay,
                   delay == 0 ? " (none set: players choose their own rate)" : "");
    cli::print(stdout, "  image size:  %u bytes a page, uncompressed\n",
               static_cast<uint32_t>(info.imageSize));
    cli::print(stdout, "  compression: %s\n", compression.c_str());
    if (!stampAllowed)
        cli::print(
            stdout,
            "  stamp:       not read, the picture is above the pixel limit (--max-pixels)\n");
    else if (stampResult == ResultOk)
        cli::print(stdout, "  stamp:       %d x %d pixels\n", stamp.width, stamp.height);
    else if (stampResult == ResultNoStamp)
        cli::print(stdout, "  stamp:       none\n");
    else
        cli::print(stdout, "  stamp:       unreadable, %s\n", hostResultText(stampResult).c_str());
    return kExitOk;
}

int describe(FilterSession &filter, const std::string &file, const InfoOptions &o)
{
    return readOneVersion(file, [&](HostReadPin &pin) -> int {
        return describeVersion(filter, pin, o);
    });
}

// Each file in turn, one block (or JSON line) each; a file that fails is
// named on standard error and the others are described all the same.
int runInfo(const InfoOptions &o)
{
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    int status = kExitOk;
    for (const std::string &file : o.files)
        if (describe(filter, file, o) != kExitOk)
            status = kExitRefused;
    return status;
}

} // namespace

void registerInfo(CLI::App &app)
{
    static InfoOptions o;
    Command &c = addCommand(
        app, "info", "describes files", "flic info [--json] FILE...",
        "Describes each FLIC file: format, size, depth, page count, the delay\n"
        "between pages (from the header; no page is decoded), the compression and\n"
        "the postage stamp. --json prints one JSON object a file, on a line of its\n"
        "own, with the keys file, format, width, height, depth, pages, delay_ms,\n"
        "image_size, compression and stamp (null when there is none). A file that\n"
        "cannot be described is named on standard error, the others are described\n"
        "all the same, and the exit status is then 1.\n",
        "info takes one FILE or more");
    c.app->add_option("FILE", o.files)->required();
    c.app->add_flag("--json", o.json, "one JSON object instead of text");
    addMaxPixelsOption(c.app, &o.maxPixels);
    c.run = [] { return runInfo(o); };
}

} // namespace cli
