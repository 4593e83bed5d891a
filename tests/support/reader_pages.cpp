#include "reader_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fx {

namespace {

// The pages of w x h pixels of bytesPerPixel each, then a palette of
// paletteBytes, one after the other in a dump; a part left at the end is
// left out, and reported.
template <typename Page, typename Fill>
bool splitPages(const Bytes &decoded, size_t pageBytes, std::vector<Page> *pages, Fill fill,
                std::string *error)
{
    size_t at = 0;
    for (; at + pageBytes <= decoded.size(); at += pageBytes)
        pages->push_back(fill(decoded.data() + at));
    if (at == decoded.size())
        return true;
    *error += "the output ends " + std::to_string(decoded.size() - at) + " bytes into page " +
              std::to_string(pages->size() + 1);
    return false;
}

} // namespace

bool haveGstreamer()
{
    static const int have =
        system("gst-inspect-1.0 flxdec >/dev/null 2>&1 && command -v gst-launch-1.0 >/dev/null 2>&1") == 0
            ? 1
            : 0;
    return have != 0;
}

bool gstreamerPages(const std::string &path, int w, int h, std::vector<ColourPage> *pages,
                    std::string *error)
{
    TempDir scratch;
    const std::string raw = scratch.path() + "/frames.raw";
    std::string out;
    // With the default block size (4 KiB) flxdec gives no page of a file
    // shorter than one block: it waits for a whole block that never comes.
    const int status = runCommand("gst-launch-1.0 -q filesrc location='" + path +
                                      "' blocksize=128 ! flxdec ! filesink location='" + raw + "'",
                                  &out, error);
    if (status != 0) {
        if (error->empty())
            *error = "gst-launch-1.0 exits " + std::to_string(status);
        return false;
    }
    const size_t pixels = size_t(w) * size_t(h);
    return splitPages(
        readFile(raw), 4 * pixels, pages,
        [&](const uint8_t *bgrx) {
            ColourPage p;
            p.width = w;
            p.height = h;
            p.rgb.resize(3 * pixels);
            for (size_t i = 0; i < pixels; i++) {
                p.rgb[3 * i] = bgrx[4 * i + 2];
                p.rgb[3 * i + 1] = bgrx[4 * i + 1];
                p.rgb[3 * i + 2] = bgrx[4 * i];
            }
            return p;
        },
        error);
}

bool haveAllegro() { return FLIC_ALLEGRO_PAGES[0] != 0; }

bool allegroPages(const std::string &path, std::vector<HostPage> *pages, std::string *error)
{
    if (!haveAllegro()) {
        *error = "the Allegro dumper was not built";
        return false;
    }
    TempDir scratch;
    const std::string raw = scratch.path() + "/frames.raw";
    std::string out;
    const int status =
        runCommand("'" FLIC_ALLEGRO_PAGES "' '" + path + "' '" + raw + "'", &out, error);
    int w = 0, h = 0;
    if (sscanf(out.c_str(), "%d %d", &w, &h) != 2 || w <= 0 || h <= 0) {
        if (error->empty())
            *error = "the dumper exits " + std::to_string(status) + " without the page size";
        return false;
    }
    const size_t pixels = size_t(w) * size_t(h);
    const bool whole = splitPages(
        readFile(raw), pixels + 768, pages,
        [&](const uint8_t *page) {
            HostPage p;
            p.picture = Picture(w, h);
            std::copy(page, page + pixels, p.picture.pixels.begin());
            std::copy(page + pixels, page + pixels + 768, p.palette.begin());
            return p;
        },
        error);
    return status == 0 && whole;
}

} // namespace fx
