// An animation as a looping animated GIF, through giflib.
//
// The screen's colour table is page 1's palette; a page whose palette is
// another gets a colour table of its own. Every frame after the first is
// the smallest rectangle holding the pixels whose colour changed since the
// page before (one pixel when none did), drawn over what is shown.
#include "host/files.h"
#include "host/flic_host.h"

int32_t hostGifDelay(int32_t delayMs)
{
    if (delayMs <= 0)
        return kHostGifDelayForZero;
    int64_t cs = (static_cast<int64_t>(delayMs) + 5) / 10;
    if (cs < kHostGifMinDelay)
        return kHostGifMinDelay;
    return cs > 65535 ? 65535 : static_cast<int32_t>(cs);
}

#if defined(FLIC_NO_GIF)

int32_t hostWriteGifFile(HostDocument *doc, const std::string &path, int32_t delayMs,
                         const std::function<void(int32_t page, int32_t pages)> &progress,
                         std::string *error)
{
    (void)doc;
    (void)path;
    (void)delayMs;
    (void)progress;
    *error = "GIF output not available in this build";
    return ResultWriteFailed;
}

#else

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <utility>

#include <gif_lib.h>

namespace {

struct GifWriter {
    GifFileType *gif = nullptr;
    std::string path;
    std::string error;

    // A write that failed is told by the system's reason (a full disk, a
    // file-size limit), not by giflib's guess at one.
    bool fail(const char *what, int code)
    {
        const int why = errno;
        error = std::string("cannot write ") + path + ": " + what;
        const bool written = code == E_GIF_ERR_WRITE_FAILED || code == E_GIF_ERR_DISK_IS_FULL ||
                             code == E_GIF_ERR_CLOSE_FAILED;
        const char *text = written && why ? strerror(why) : GifErrorString(code);
        if (text)
            error += std::string(": ") + text;
        return false;
    }
    int lastError() const { return gif ? gif->Error : 0; }
};

ColorMapObject *colorMapFor(const std::vector<uint8_t> &palette)
{
    GifColorType colors[256];
    for (int i = 0; i < 256; i++) {
        colors[i].Red = palette[3 * i];
        colors[i].Green = palette[3 * i + 1];
        colors[i].Blue = palette[3 * i + 2];
    }
    return GifMakeMapObject(256, colors);
}

bool putLoop(GifWriter *w)
{
    // NETSCAPE2.0 application extension: loop count 0, for ever.
    static const unsigned char kApplication[] = "NETSCAPE2.0";
    unsigned char loop[3] = {1, 0, 0};
    if (EGifPutExtensionLeader(w->gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(w->gif, 11, kApplication) == GIF_ERROR ||
        EGifPutExtensionBlock(w->gif, 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(w->gif) == GIF_ERROR)
        return w->fail("the loop extension", w->lastError());
    return true;
}

struct Rect {
    int32_t left, top, width, height;
};

// The colour a pixel shows.
inline uint32_t colorOf(const HostPage &page, size_t i)
{
    const uint8_t *c = page.palette.data() + 3 * page.pixels[i];
    return c[0] | (c[1] << 8) | (c[2] << 16);
}

// Smallest rectangle around the pixels whose colour differs between the
// pages; the top left pixel when none does.
Rect changedRect(const HostPage &previous, const HostPage &page)
{
    const int32_t w = page.width, h = page.height;
    int32_t x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int32_t y = 0; y < h; y++) {
        size_t row = static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < w; x++) {
            size_t i = row + x;
            if (colorOf(previous, i) == colorOf(page, i))
                continue;
            if (x < x0)
                x0 = x;
            if (x > x1)
                x1 = x;
            if (y < y0)
                y0 = y;
            y1 = y;
        }
    }
    if (x1 < 0)
        return Rect{0, 0, 1, 1};
    return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

bool putFrame(GifWriter *w, const HostPage &page, const Rect &r, int32_t delayCs,
              bool ownColors)
{
    GraphicsControlBlock gcb;
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delayCs;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    size_t n = EGifGCBToExtension(&gcb, extension);
    if (EGifPutExtension(w->gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), extension) ==
        GIF_ERROR)
        return w->fail("a frame's delay", w->lastError());

    ColorMapObject *map = ownColors ? colorMapFor(page.palette) : nullptr;
    if (ownColors && !map)
        return w->fail("a frame's colour table", E_GIF_ERR_NOT_ENOUGH_MEM);
    if (!map && w->gif->Image.ColorMap) {
        // giflib forgets the last frame's table, without freeing it, when
        // the next frame has none.
        GifFreeMapObject(w->gif->Image.ColorMap);
        w->gif->Image.ColorMap = nullptr;
    }
    int rc = EGifPutImageDesc(w->gif, r.left, r.top, r.width, r.height, false, map);
    GifFreeMapObject(map);
    if (rc == GIF_ERROR)
        return w->fail("a frame's description", w->lastError());
    std::vector<GifPixelType> line(static_cast<size_t>(r.width));
    for (int32_t y = r.top; y < r.top + r.height; y++) {
        memcpy(line.data(), page.pixels.data() + static_cast<size_t>(y) * page.width + r.left,
               line.size());
        if (EGifPutLine(w->gif, line.data(), r.width) == GIF_ERROR)
            return w->fail("a frame's pixels", w->lastError());
    }
    return true;
}

} // namespace

int32_t hostWriteGifFile(HostDocument *doc, const std::string &path, int32_t delayMs,
                         const std::function<void(int32_t page, int32_t pages)> &progress,
                         std::string *error)
{
    const int32_t pages = doc->info.pageCount;
    const int32_t width = doc->info.width, height = doc->info.height;
    if (pages < 1 || width < 1 || height < 1 || width > 65535 || height > 65535) {
        *error = "an animation of " + std::to_string(pages) + " pages of " +
                 std::to_string(width) + " x " + std::to_string(height) +
                 " pixels cannot be written as a GIF";
        return ResultBadFormat;
    }
    const int32_t delayCs = hostGifDelay(delayMs);

    GifWriter w;
    w.path = path;
    int code = E_GIF_ERR_OPEN_FAILED;
    // Opened here, by the name's own characters, and handed to giflib.
    const int fd = hostOpenDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC, S_IREAD | S_IWRITE);
    if (fd >= 0) {
        w.gif = EGifOpenFileHandle(fd, &code);
        if (!w.gif)
            close(fd);
    }
    if (!w.gif) {
        w.fail("the file cannot be created", code);
        *error = w.error;
        return ResultWriteFailed;
    }
    EGifSetGifVersion(w.gif, true);

    int32_t result = ResultOk;
    HostPage previous, page;
    std::vector<uint8_t> screenPalette;
    for (int32_t n = 1; n <= pages && result == ResultOk; n++) {
        result = hostLoadPage(doc, n, &page);
        if (result != ResultOk) {
            *error = "page " + std::to_string(n) + " cannot be read: " + hostResultText(result);
            break;
        }
        bool ok = true;
        Rect r{0, 0, width, height};
        if (n == 1) {
            screenPalette = page.palette;
            ColorMapObject *screen = colorMapFor(screenPalette);
            if (!screen)
                ok = w.fail("the screen's colour table", E_GIF_ERR_NOT_ENOUGH_MEM);
            else if (EGifPutScreenDesc(w.gif, width, height, 8, 0, screen) == GIF_ERROR)
                ok = w.fail("the screen description", w.lastError());
            GifFreeMapObject(screen);
            ok = ok && putLoop(&w);
        } else {
            r = changedRect(previous, page);
        }
        if (ok)
            ok = putFrame(&w, page, r, delayCs, page.palette != screenPalette);
        if (!ok) {
            *error = w.error;
            result = ResultWriteFailed;
            break;
        }
        std::swap(previous, page);
        if (progress)
            progress(n, pages);
    }
    if (EGifCloseFile(w.gif, &code) == GIF_ERROR && result == ResultOk) {
        w.gif = nullptr;
        w.fail("the file cannot be finished", code);
        *error = w.error;
        result = ResultWriteFailed;
    }
    return result;
}

#endif
