// 8-bit pictures for the filter from source pictures. Indexed sources are
// taken as they are, palette and indices. Truecolour sources are reduced
// together through libimagequant: one histogram over all of them, one
// palette of at most 256 colours, and every picture mapped to it, so that
// what does not move between pictures keeps its indices.
//
// When indexed and truecolour sources are mixed, the indexed ones keep
// their own palettes and the truecolour ones share the palette made for
// them; each page of the animation carries its own colours.
//
// Alpha is composited over black (a page has no transparency). Without
// dithering, equal colours map to equal indices; with it, noise that moves
// from page to page makes every page differ from the last everywhere.
#include "host/flic_host.h"

#include <string.h>

namespace {

bool indexedCopy(const HostSourceImage &source, HostImage *out, std::string *error)
{
    const HostImage &image = source.image;
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
        *error = "an indexed picture of " + std::to_string(image.width) + " x " +
                 std::to_string(image.height) + " pixels does not hold its pixels";
        return false;
    }
    *out = image;
    out->palette.resize(768, 0);
    return true;
}

} // namespace

#if defined(FLIC_NO_IMAGEQUANT)

bool hostPrepareImages(const std::vector<HostSourceImage> &sources, bool dither,
                       std::vector<HostImage> *out, std::string *error)
{
    (void)dither;
    out->clear();
    for (const HostSourceImage &source : sources) {
        if (!source.indexed) {
            out->clear();
            *error = "colour reduction of truecolour pictures not available in this build";
            return false;
        }
        out->emplace_back();
        if (!indexedCopy(source, &out->back(), error)) {
            out->clear();
            return false;
        }
    }
    return true;
}

#else

#include <libimagequant.h>

namespace {

bool truecolourValid(const HostSourceImage &source, std::string *error)
{
    if (source.width <= 0 || source.height <= 0 ||
        source.rgba.size() !=
            static_cast<size_t>(source.width) * static_cast<size_t>(source.height) * 4) {
        *error = "a truecolour picture of " + std::to_string(source.width) + " x " +
                 std::to_string(source.height) + " pixels does not hold its pixels";
        return false;
    }
    return true;
}

const char *liqErrorText(liq_error e)
{
    switch (e) {
    case LIQ_OK: return "no error";
    case LIQ_QUALITY_TOO_LOW: return "the quality asked for cannot be reached";
    case LIQ_VALUE_OUT_OF_RANGE: return "a value out of range";
    case LIQ_OUT_OF_MEMORY: return "out of memory";
    case LIQ_ABORTED: return "aborted";
    case LIQ_BITMAP_NOT_AVAILABLE: return "the picture is not available";
    case LIQ_BUFFER_TOO_SMALL: return "the buffer is too small";
    case LIQ_INVALID_POINTER: return "an invalid pointer";
    case LIQ_UNSUPPORTED: return "not supported";
    }
    return "an unknown error";
}

// The picture's colours over black, fully opaque; empty when it is opaque
// already and can be taken as it is.
std::vector<uint8_t> overBlack(const HostSourceImage &source)
{
    const std::vector<uint8_t> &rgba = source.rgba;
    bool opaque = true;
    for (size_t i = 3; i < rgba.size() && opaque; i += 4)
        opaque = rgba[i] == 255;
    if (opaque)
        return {};
    std::vector<uint8_t> out(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
        unsigned a = rgba[i + 3];
        for (int c = 0; c < 3; c++)
            out[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
        out[i + 3] = 255;
    }
    return out;
}

struct Quantiser {
    liq_attr *attr = liq_attr_create();
    liq_histogram *histogram = nullptr;
    liq_result *result = nullptr;
    ~Quantiser()
    {
        if (result)
            liq_result_destroy(result);
        if (histogram)
            liq_histogram_destroy(histogram);
        if (attr)
            liq_attr_destroy(attr);
    }
};

// One source picture as the quantiser reads it, made when it is needed and
// dropped right after. A quantiser picture keeps buffers of several times
// the picture's size until it is destroyed, so only one lives at a time:
// the histogram keeps what it counted, and the mapping takes the picture
// afresh. The composited copy (empty for an opaque picture) outlives the
// quantiser's picture, which reads it.
struct QuantPicture {
    std::vector<uint8_t> composited;
    liq_image *image = nullptr;
    QuantPicture(const liq_attr *attr, const HostSourceImage &source)
        : composited(overBlack(source))
    {
        const uint8_t *rgba = composited.empty() ? source.rgba.data() : composited.data();
        image = liq_image_create_rgba(attr, rgba, source.width, source.height, 0);
    }
    ~QuantPicture()
    {
        if (image)
            liq_image_destroy(image);
    }
    QuantPicture(const QuantPicture &) = delete;
    QuantPicture &operator=(const QuantPicture &) = delete;
};

} // namespace

bool hostPrepareImages(const std::vector<HostSourceImage> &sources, bool dither,
                       std::vector<HostImage> *out, std::string *error)
{
    out->assign(sources.size(), HostImage());
    std::vector<size_t> truecolour;
    for (size_t i = 0; i < sources.size(); i++) {
        bool ok = sources[i].indexed ? indexedCopy(sources[i], &(*out)[i], error)
                                     : truecolourValid(sources[i], error);
        if (!ok) {
            out->clear();
            return false;
        }
        if (!sources[i].indexed)
            truecolour.push_back(i);
    }
    if (truecolour.empty())
        return true;

    auto fail = [&](const char *what, liq_error e) {
        out->clear();
        *error = std::string("colour reduction failed: ") + what + ": " + liqErrorText(e);
        return false;
    };

    Quantiser q;
    if (!q.attr)
        return fail("cannot start", LIQ_OUT_OF_MEMORY);
    liq_error e = liq_set_max_colors(q.attr, 256);
    if (e != LIQ_OK)
        return fail("cannot ask for 256 colours", e);
    q.histogram = liq_histogram_create(q.attr);
    if (!q.histogram)
        return fail("cannot make the histogram", LIQ_OUT_OF_MEMORY);
    for (size_t k : truecolour) {
        QuantPicture picture(q.attr, sources[k]);
        if (!picture.image)
            return fail("cannot take a picture", LIQ_OUT_OF_MEMORY);
        e = liq_histogram_add_image(q.histogram, q.attr, picture.image);
        if (e != LIQ_OK)
            return fail("cannot count a picture's colours", e);
    }
    e = liq_histogram_quantize(q.histogram, q.attr, &q.result);
    if (e != LIQ_OK)
        return fail("cannot choose the palette", e);
    e = liq_set_dithering_level(q.result, dither ? 1.0f : 0.0f);
    if (e != LIQ_OK)
        return fail("cannot set the dithering", e);

    for (size_t k : truecolour) {
        const HostSourceImage &source = sources[k];
        HostImage &image = (*out)[k];
        QuantPicture picture(q.attr, source);
        if (!picture.image)
            return fail("cannot take a picture", LIQ_OUT_OF_MEMORY);
        image.width = source.width;
        image.height = source.height;
        image.pixels.assign(static_cast<size_t>(source.width) * static_cast<size_t>(source.height), 0);
        e = liq_write_remapped_image(q.result, picture.image, image.pixels.data(), image.pixels.size());
        if (e != LIQ_OK)
            return fail("cannot map a picture to the palette", e);
        // The palette as it stands after this picture's mapping (the same
        // for every picture of the set).
        const liq_palette *palette = liq_get_palette(q.result);
        image.palette.assign(768, 0);
        for (unsigned i = 0; palette && i < palette->count && i < 256; i++) {
            image.palette[3 * i] = palette->entries[i].r;
            image.palette[3 * i + 1] = palette->entries[i].g;
            image.palette[3 * i + 2] = palette->entries[i].b;
        }
    }
    return true;
}

#endif
