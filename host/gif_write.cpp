// An animation as a looping animated GIF, through giflib.
//
// The screen's colour table is page 1's palette; a page whose palette is
// another gets a colour table of its own. Every frame after the first is
// the smallest rectangle holding the pixels whose colour changed since the
// page before (one pixel when none did), drawn over what is shown; inside
// it, pixels that did not change are transparent where the frame leaves an
// index free. Frames are encoded on several threads, a window at a time.
#include "host/files.h"
#include "host/flic_host.h"
#include "host/png_pool.h" // hostCoreCount

// Turns the pages of an open document into GIF frames, one page at a time, holding only the
// current page and the one before it. hostWriteGifFile loads each page, compares its colours with
// the previous page's to find the area to redraw, and passes that area to putFrame. GifWriter
// carries the giflib handle and the first failure message through the helpers, which return false
// once something fails. giflib needs a fixed order: screen description, loop extension, then for
// each frame its delay, its description and its rows.
int32_t hostGifDelay(int32_t delayMs)
{
    // Negative delays are treated like 0.
    if (delayMs <= 0)
        return kHostGifDelayForZero;
    // Widened to 64 bits so that adding 5 cannot overflow near INT32_MAX. 25 ms gives 30 / 10 = 3;
    // 14 ms gives 1, which the minimum below raises to 2.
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

#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gif_lib.h>

namespace {

// The bytes of a GIF on their way to a descriptor, in large writes. A
// write that fails keeps the system's reason for the message.
struct Output {
    int fd = -1;
    std::vector<uint8_t> buf;
    int why = 0;
    bool flush()
    {
        size_t done = 0;
        while (done < buf.size() && !why) {
            ssize_t n = write(fd, buf.data() + done, buf.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                why = n < 0 ? errno : ENOSPC;
            else
                done += static_cast<size_t>(n);
        }
        buf.clear();
        return !why;
    }
    bool put(const void *data, size_t n)
    {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        buf.insert(buf.end(), p, p + n);
        return buf.size() < (1u << 20) || flush();
    }
};

int toOutput(GifFileType *gif, const GifByteType *data, int n)
{
    return static_cast<Output *>(gif->UserData)->put(data, static_cast<size_t>(n)) ? n : 0;
}

int toMemory(GifFileType *gif, const GifByteType *data, int n)
{
    std::vector<uint8_t> *v = static_cast<std::vector<uint8_t> *>(gif->UserData);
    v->insert(v->end(), data, data + n);
    return n;
}

struct GifWriter {
    GifFileType *gif = nullptr;
    Output out;
    std::string path;
    std::string error;

    // A write that failed is told by the system's reason (a full disk, a
    // file-size limit), not by giflib's guess at one.
    bool fail(const char *what, int code)
    {
        const int why = out.why ? out.why : errno;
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

// palette must hold 768 bytes. giflib copies the local array, so the caller owns the result and
// frees it with GifFreeMapObject; null means no memory.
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
    // Sub-block id 1, then the loop count as a 16-bit little-endian number.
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

// Whether the pixel at i shows the same colour on both pages; samePalette
// says that the pages' palettes are equal, so the indices tell.
inline bool sameAt(const HostPage &previous, const HostPage &page, size_t i, bool samePalette)
{
    return samePalette ? previous.pixels[i] == page.pixels[i]
                       : colorOf(previous, i) == colorOf(page, i);
}

// Smallest rectangle around the pixels whose colour differs between the
// pages; the top left pixel when none does. Under one palette the rows are
// compared as bytes: equal rows are skipped whole, and a row that differs
// is searched only outside the columns already known to have changed.
Rect changedRect(const HostPage &previous, const HostPage &page, bool samePalette)
{
    const int32_t w = page.width, h = page.height;
    int32_t x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int32_t y = 0; y < h; y++) {
        const size_t row = static_cast<size_t>(y) * w;
        if (samePalette) {
            const uint8_t *a = previous.pixels.data() + row, *b = page.pixels.data() + row;
            if (memcmp(a, b, static_cast<size_t>(w)) == 0)
                continue;
            int32_t x = 0;
            while (x < x0 && a[x] == b[x])
                x++;
            if (x < x0)
                x0 = x;
            x = w - 1;
            while (x > x1 && a[x] == b[x])
                x--;
            if (x > x1)
                x1 = x;
            if (y < y0)
                y0 = y;
            y1 = y;
            continue;
        }
        for (int32_t x = 0; x < w; x++) {
            if (sameAt(previous, page, row + x, false))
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

// One frame: its page, and what it becomes in the GIF.
struct Frame {
    HostPage page;
    bool ownColors = false;
    std::vector<uint8_t> bytes; // the frame's blocks, from its delay to its last pixels
    int code = 0;               // giflib's error when bytes could not be made
};

// The frame's blocks, encoded into memory by a giflib writer of its own so
// that frames can be encoded side by side and written in order. Pixels that
// show what the page before showed become a transparent index when the
// frame's pixels leave one free: the frame is drawn over the page before,
// which shows through them, and long runs of one index pack smaller.
void encodeFrame(Frame *f, const HostPage *previous, const std::vector<uint8_t> &screenPalette)
{
    const HostPage &page = f->page;
    Rect r{0, 0, page.width, page.height};
    const bool samePalette = previous && previous->palette == page.palette;
    if (previous)
        r = changedRect(*previous, page, samePalette);

    std::vector<GifPixelType> pixels(static_cast<size_t>(r.width) * r.height);
    bool used[256] = {};
    for (int32_t y = 0; y < r.height; y++) {
        const uint8_t *src = page.pixels.data() + static_cast<size_t>(y + r.top) * page.width + r.left;
        memcpy(pixels.data() + static_cast<size_t>(y) * r.width, src, static_cast<size_t>(r.width));
        for (int32_t x = 0; x < r.width; x++)
            used[src[x]] = true;
    }
    int transparent = NO_TRANSPARENT_COLOR;
    if (previous) {
        for (int i = 0; i < 256 && transparent == NO_TRANSPARENT_COLOR; i++)
            if (!used[i])
                transparent = i;
    }
    if (transparent != NO_TRANSPARENT_COLOR) {
        for (int32_t y = 0; y < r.height; y++) {
            const size_t row = static_cast<size_t>(y + r.top) * page.width + r.left;
            GifPixelType *dst = pixels.data() + static_cast<size_t>(y) * r.width;
            for (int32_t x = 0; x < r.width; x++)
                if (sameAt(*previous, page, row + x, samePalette))
                    dst[x] = static_cast<GifPixelType>(transparent);
        }
    }

    std::vector<uint8_t> out;
    int code = 0;
    GifFileType *gif = EGifOpen(&out, toMemory, &code);
    if (!gif) {
        f->code = code;
        return;
    }
    EGifSetGifVersion(gif, true);
    bool ok = true;
    size_t start = 0;
    ColorMapObject *screen = colorMapFor(screenPalette);
    ok = screen && EGifPutScreenDesc(gif, page.width, page.height, 8, 0, screen) != GIF_ERROR;
    GifFreeMapObject(screen);
    start = out.size();

    GraphicsControlBlock gcb;
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = page.delay;
    gcb.TransparentColor = transparent;
    GifByteType extension[4];
    const size_t n = EGifGCBToExtension(&gcb, extension);
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), extension) !=
                   GIF_ERROR;
    ColorMapObject *map = f->ownColors ? colorMapFor(page.palette) : nullptr;
    ok = ok && (map || !f->ownColors);
    ok = ok && EGifPutImageDesc(gif, r.left, r.top, r.width, r.height, false, map) != GIF_ERROR;
    GifFreeMapObject(map);
    ok = ok && EGifPutLine(gif, pixels.data(), static_cast<int>(pixels.size())) != GIF_ERROR;
    if (!ok)
        code = gif->Error ? gif->Error : E_GIF_ERR_NOT_ENOUGH_MEM;
    // Closing writes the file's end, which the frame does not keep.
    int closeCode = 0;
    EGifCloseFile(gif, &closeCode);
    if (ok && (out.size() <= start || out.back() != ';'))
        code = E_GIF_ERR_DATA_TOO_BIG;
    if (code) {
        f->code = code;
        return;
    }
    f->bytes.assign(out.begin() + static_cast<long>(start), out.end() - 1);
}

// Encodes the frames on up to threads threads, each taking the next frame
// not yet taken; frame k is drawn over frames[k - 1]'s page, frame 0 over
// *before (nothing for the first page).
void encodeFrames(std::vector<Frame> &frames, const HostPage *before,
                  const std::vector<uint8_t> &screenPalette, unsigned threads)
{
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t k; (k = next++) < frames.size();) {
            try {
                encodeFrame(&frames[k], k ? &frames[k - 1].page : before, screenPalette);
            } catch (const std::bad_alloc &) {
                frames[k].code = E_GIF_ERR_NOT_ENOUGH_MEM;
            }
        }
    };
    // Threads that cannot be started leave their frames to the others.
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads && t < frames.size(); t++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (std::thread &t : pool)
        t.join();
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
    // Opened here, by the name's own characters; giflib writes through us.
    w.out.fd = hostOpenDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC, S_IREAD | S_IWRITE);
    if (w.out.fd >= 0) {
        w.gif = EGifOpen(&w.out, toOutput, &code);
        if (!w.gif)
            close(w.out.fd);
    }
    if (!w.gif) {
        w.fail("the file cannot be created", code);
        *error = w.error;
        return ResultWriteFailed;
    }
    EGifSetGifVersion(w.gif, true);

    // A window of frames is read, encoded on several threads and written
    // in order; the last page of one window is what the next is drawn over.
    const int cores = hostCoreCount();
    const unsigned threads = cores < 1 ? 1u : cores > 16 ? 16u : static_cast<unsigned>(cores);
    // A frame in flight holds its page, its rectangle's pixels and their
    // code: about three times a page. The window keeps that within 64 MiB
    // where it can, and never below a frame a thread.
    const uint64_t frameBytes = 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t fits = (static_cast<uint64_t>(64) << 20) / frameBytes;
    const size_t window = fits >= 4 * threads ? 4 * threads
                          : fits > threads    ? static_cast<size_t>(fits)
                                              : threads;

    int32_t result = ResultOk;
    HostPage before;
    bool haveBefore = false;
    std::vector<uint8_t> screenPalette;
    std::vector<Frame> frames;
    frames.reserve(window);
    int32_t written = 0;
    for (int32_t n = 1; n <= pages && result == ResultOk; n++) {
        frames.emplace_back();
        Frame &f = frames.back();
        int32_t loaded = hostLoadPage(doc, n, &f.page);
        if (loaded != ResultOk) {
            *error = "page " + std::to_string(n) + " cannot be read: " + hostResultText(loaded);
            result = loaded;
            frames.pop_back();
        } else {
            f.page.delay = delayCs;
            if (n == 1) {
                screenPalette = f.page.palette;
                ColorMapObject *screen = colorMapFor(screenPalette);
                bool ok = true;
                if (!screen)
                    ok = w.fail("the screen's colour table", E_GIF_ERR_NOT_ENOUGH_MEM);
                else if (EGifPutScreenDesc(w.gif, width, height, 8, 0, screen) == GIF_ERROR)
                    ok = w.fail("the screen description", w.lastError());
                GifFreeMapObject(screen);
                ok = ok && putLoop(&w);
                if (!ok) {
                    *error = w.error;
                    result = ResultWriteFailed;
                    break;
                }
            }
            f.ownColors = f.page.palette != screenPalette;
        }
        if (frames.empty() || (frames.size() < window && n < pages && result == ResultOk))
            continue;
        // The frames read so far are written even when a later page failed.
        encodeFrames(frames, haveBefore ? &before : nullptr, screenPalette, threads);
        for (Frame &done : frames) {
            if (done.code) {
                w.fail("a frame's pixels", done.code);
                if (result == ResultOk) {
                    *error = w.error;
                    result = ResultWriteFailed;
                }
                break;
            }
            if (!w.out.put(done.bytes.data(), done.bytes.size())) {
                w.fail("a frame's pixels", E_GIF_ERR_WRITE_FAILED);
                if (result == ResultOk) {
                    *error = w.error;
                    result = ResultWriteFailed;
                }
                break;
            }
            written++;
            if (progress)
                progress(written, pages);
        }
        before = std::move(frames.back().page);
        haveBefore = true;
        frames.clear();
    }
    if (EGifCloseFile(w.gif, &code) == GIF_ERROR && result == ResultOk) {
        w.gif = nullptr;
        w.fail("the file cannot be finished", code);
        *error = w.error;
        result = ResultWriteFailed;
    }
    if (!w.out.flush() && result == ResultOk) {
        w.gif = nullptr;
        w.fail("the file cannot be finished", E_GIF_ERR_WRITE_FAILED);
        *error = w.error;
        result = ResultWriteFailed;
    }
    if (close(w.out.fd) != 0 && result == ResultOk) {
        w.gif = nullptr;
        w.fail("the file cannot be finished", E_GIF_ERR_CLOSE_FAILED);
        *error = w.error;
        result = ResultWriteFailed;
    }
    return result;
}

#endif
