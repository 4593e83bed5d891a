// Fuzz target: saving pictures drawn from the input. A new animation goes
// into an in-memory file through fltSave and the test host's in-memory
// images, then a few more pictures are appended, of the animation's size
// or of another. The input draws every picture's size (1 x 1, one row, one
// column, odd widths, tall and narrow, up to 2^16 pixels and a side of
// 65536), its pixels as a list of strokes (runs, alternations, zero words,
// literal bytes, stretches and rows kept from page 1, every other word of
// page 1 changed), its palette and row order, and the stamp picture. The
// same saves then run again with one kernel call or host callback failing.
// Checked besides the sanitizers:
// - every save succeeds, but a new animation of a side over 65535, which
//   is refused before the file exists;
// - after every save the file reads back through fltInfo and fltLoad to
//   exactly the pictures saved (an other-size page as the kernel's
//   nearest-neighbour resize makes it) in their palettes: the new page,
//   and after the last save every page in ascending and in a scrambled
//   order; replayed after the last page, the ring frame gives
//   page 1's picture and palette; the stamp reads back at its fitted size
//   (exactly, for a stamp in the cube's colours);
// - convertEnd follows every convertBegin, and nothing leaks;
// - with a call failing: nothing leaks, a failed write, row or conversion
//   never ends in success, a success (or a fault that never fires) gives
//   the bytes of the save without the fault, and a failed append leaves a
//   file that reads with the pages it had (and the new one, complete, when
//   the header counts it).
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "page_decode.h"
#include "save_host.h"

namespace {

using fx::Palette;
using fx::Picture;

constexpr int64_t kMaxPixels = 1 << 16;
constexpr int kMaxAppends = 4;
// All pictures of one input together (a row counts as 8 pixels besides its
// own), so that an input stays well inside the time limit with its reads.
constexpr int64_t kMaxTotalCost = 1 << 17;

// ---- Drawing from the input --------------------------------------------

// Bytes of the input in order; 0 once they are used up.
struct Source {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t u16() { return byte() | (uint32_t(byte()) << 8); }
    bool more() const { return at < size; }
};

struct Stroke {
    uint8_t kind;
    uint32_t length;
    uint8_t a, b;
    size_t literalAt; // offset of literal bytes in the input
};

struct Drawn {
    Picture picture;
    Palette palette{};
    bool lastRowFirst = false;
};

// A size: one of the shapes the encoders treat apart.
void drawSize(Source &in, int32_t *w, int32_t *h)
{
    const uint8_t shape = in.byte() % 8;
    const uint32_t a = in.u16(), b = in.u16();
    switch (shape) {
    case 0: *w = 1; *h = 1; break;
    case 1: *w = 1 + int32_t(a | (uint32_t(b & 1) << 16)) % 65536; *h = 1; break; // one row
    case 2: *w = 1; *h = 1 + int32_t(a | (uint32_t(b & 1) << 16)) % 65536; break; // one column
    case 3: *w = 1 + int32_t(a % 3); *h = 1 + int32_t(b) % (65536 / *w); break;     // tall
    case 4: *w = 1 + int32_t(a % 4096); *h = 1 + int32_t(b % 4096); break;
    default: *w = 1 + int32_t(a % 40); *h = 1 + int32_t(b % 24); break; // small, odd and even
    }
    if (int64_t(*w) * *h > kMaxPixels)
        *h = int32_t(kMaxPixels / *w);
}

// The picture's pixels: the strokes in order over the lines, again from
// the first when they run out. base, when given, is page 1 at the same
// size: strokes that keep or alter it give the ring frame's delta long
// gaps, unchanged rows and alternations against it.
void drawPixels(Source &in, fuzz::Rng &rng, Picture &p, const Picture *base)
{
    std::vector<Stroke> strokes;
    const int count = 1 + in.byte() % 12;
    for (int i = 0; i < count; i++) {
        Stroke s{};
        s.kind = in.byte() % 9;
        const uint8_t scale = in.byte();
        s.length = 1 + (uint32_t(in.byte()) << (scale % 17));
        s.a = in.byte();
        s.b = in.byte();
        s.literalAt = in.at;
        if (s.kind == 1)
            in.at = std::min(in.size, in.at + std::min<size_t>(s.length, 256));
        strokes.push_back(s);
    }
    const size_t total = p.pixels.size();
    size_t x = 0;
    for (size_t n = 0; x < total; n++) {
        const Stroke &s = strokes[n % strokes.size()];
        size_t len = std::min<size_t>(s.length, total - x);
        uint8_t *out = p.pixels.data() + x;
        switch (s.kind) {
        case 0: memset(out, s.a, len); break; // a run
        case 1: {                            // literal bytes of the input
            const size_t have = std::min(in.size - std::min(in.size, s.literalAt),
                                         std::min<size_t>(s.length, 256));
            for (size_t i = 0; i < len; i++)
                out[i] = have ? in.data[s.literalAt + i % have] : uint8_t(i);
            break;
        }
        case 2: // two values in turn, in pixels or in words
            for (size_t i = 0; i < len; i++)
                out[i] = ((s.b & 1) ? (i / 2) & 1 : i & 1) ? s.b : s.a;
            break;
        case 3: memset(out, 0, len); break; // zero words
        case 4:
            for (size_t i = 0; i < len; i++)
                out[i] = uint8_t(rng.below(s.a < 2 ? 256 : s.a));
            break;
        case 5: // kept from page 1: a gap in the ring frame's delta
        case 6: // whole rows kept from page 1
            if (s.kind == 6)
                len = std::min<size_t>(total - x, size_t(s.length) * size_t(p.width));
            if (base)
                memcpy(out, base->pixels.data() + x, len);
            else
                memset(out, s.a, len);
            break;
        case 7: // page 1 with every other word, or pixel, changed
            for (size_t i = 0; i < len; i++) {
                const uint8_t was = base ? base->pixels[x + i] : s.a;
                const bool change = (s.b & 1) ? ((x + i) / 2) % 2 == 0 : (x + i) % 2 == 0;
                out[i] = change ? uint8_t(was ^ (s.b | 1)) : was;
            }
            break;
        default: // page 1 with its last column changed
            for (size_t i = 0; i < len; i++) {
                const uint8_t was = base ? base->pixels[x + i] : s.a;
                const bool last = (x + i) % size_t(p.width) == size_t(p.width - 1);
                out[i] = last ? uint8_t(was + 1 + s.b % 255) : was;
            }
            break;
        }
        x += len;
    }
}

void drawPalette(Source &in, fuzz::Rng &rng, Palette &pal, const Palette *first)
{
    const uint8_t how = in.byte() % 4;
    if (first && how < 2) {
        pal = *first;
        if (how == 1)
            pal[in.byte() % 768] ^= uint8_t(1 + in.byte() % 255);
        return;
    }
    for (uint8_t &c : pal)
        c = uint8_t(rng.next());
}

// The fault a second run plants, drawn from the input.
enum class Fault { None, Kernel, KernelWrite, GetRow, Begin };

struct Plan {
    std::vector<Drawn> pictures; // [0] the new animation, then the appends
    bool stamp = false;
    bool stampCube = false;
    bool stampLastFirst = false;
    bool stampOnAppends = false;
    Picture stampPicture;
    Palette stampPalette{};
    Fault fault = Fault::None;
    uint32_t faultAt = 0; // a fraction of the calls, out of 65536, or the save
    uint32_t faultN = 0;  // the write or row in it
    int32_t rowFailure = 0;
};

Palette cubePalette()
{
    const uint8_t level[6] = {0, 42, 85, 128, 170, 213};
    Palette p{};
    for (int i = 0; i < 216; i++) {
        p[3 * i] = level[i / 36];
        p[3 * i + 1] = level[i / 6 % 6];
        p[3 * i + 2] = level[i % 6];
    }
    return p;
}

Plan drawPlan(const uint8_t *data, size_t size)
{
    Source in{data, size};
    fuzz::Rng rng(fuzz::hashBytes(fuzz::Bytes(data, data + size)));
    Plan plan;
    const uint8_t control = in.byte();
    const int appends = control % (kMaxAppends + 1);
    plan.fault = static_cast<Fault>((control >> 3) % 5);
    plan.faultAt = in.u16();
    plan.faultN = in.u16();
    const int32_t failures[] = {0, -1, ResultWriteFailed, 2};
    plan.rowFailure = failures[(control >> 6) & 3];

    const uint8_t stamp = in.byte();
    plan.stamp = stamp & 1;
    plan.stampCube = stamp & 2;
    plan.stampLastFirst = stamp & 4;
    plan.stampOnAppends = stamp & 8;
    if (plan.stamp) {
        int32_t w = 1 + int32_t(in.byte()), h = 1 + int32_t(in.byte());
        if (stamp & 0x10)
            w = 1 + int32_t(in.u16() % 2048);
        Picture s(w, h);
        for (uint8_t &v : s.pixels)
            v = uint8_t(rng.below(216));
        plan.stampPicture = s;
        plan.stampPalette = plan.stampCube ? cubePalette() : Palette{};
        if (!plan.stampCube)
            for (uint8_t &c : plan.stampPalette)
                c = uint8_t(rng.next());
    }

    int64_t pixels = 0;
    for (int k = 0; k <= appends; k++) {
        Drawn d;
        const uint8_t how = in.byte();
        d.lastRowFirst = how & 1;
        int32_t w = 0, h = 0;
        const bool sameSize = k > 0 && (how & 6) != 0;
        if (sameSize) {
            w = plan.pictures[0].picture.width;
            h = plan.pictures[0].picture.height;
        } else {
            drawSize(in, &w, &h);
        }
        const int64_t cost = int64_t(w) * h + 8 * int64_t(h);
        if (k > 0 && pixels + cost > kMaxTotalCost)
            break;
        pixels += cost;
        d.picture = Picture(w, h);
        drawPixels(in, rng, d.picture, sameSize ? &plan.pictures[0].picture : nullptr);
        drawPalette(in, rng, d.palette, k > 0 ? &plan.pictures[0].palette : nullptr);
        plan.pictures.push_back(d);
        if (k == 0 && w > 65535)
            break; // refused: nothing to append to
    }
    return plan;
}

// ---- What the file should show -------------------------------------------

// The picture at w x h as the page bitmap holds it: the source's rows in
// its own order, resized by the kernel (nearest neighbour, from the first
// row and column), written from the top line.
Picture fitted(const Drawn &d, int32_t w, int32_t h)
{
    const Picture &p = d.picture;
    if (p.width == w && p.height == h)
        return p;
    Picture out(w, h);
    for (int32_t y = 0; y < h; y++) {
        const int32_t row = d.lastRowFirst ? h - 1 - y : y;
        const int32_t from = int32_t(int64_t(row) * p.height / h);
        const int32_t line = d.lastRowFirst ? p.height - 1 - from : from;
        for (int32_t x = 0; x < w; x++)
            out.pixels[size_t(y) * w + x] =
                p.pixels[size_t(line) * p.width + size_t(int64_t(x) * p.width / w)];
    }
    return out;
}

// The stamp's size: the larger quotient against 100 x 63 decides which
// side is fitted; no side below 1.
void fitStamp(int32_t w, int32_t h, int32_t *fw, int32_t *fh)
{
    *fw = w;
    *fh = h;
    if (w / 100 > h / 63) {
        if (w > 100) {
            *fw = 100;
            *fh = int32_t(int64_t(h) * 100 / w);
        }
    } else if (h > 63) {
        *fw = int32_t(int64_t(w) * 63 / h);
        *fh = 63;
    }
    *fw = std::max(*fw, 1);
    *fh = std::max(*fh, 1);
}

struct Page {
    Picture picture;
    Palette palette{};
};

// ---- A host reading the file -----------------------------------------------

Picture *gRows = nullptr;
int32_t gNextRow = 0;

int32_t FLT_CALL keepRow(int32_t, BitmapHandle *, const unsigned char *row, int32_t,
                         int32_t index, int32_t count, int32_t)
{
    FUZZ_CHECK(gRows && index == gNextRow && index < gRows->height && count == 1,
               "row %d delivered when row %d was due", index, gNextRow);
    memcpy(gRows->pixels.data() + size_t(index) * gRows->width, row, size_t(gRows->width));
    gNextRow++;
    return 1;
}

struct FileReader {
    std::string name;
    FileInfo info{};
    HostFileContext context{};
    LoadOptions options{};

    explicit FileReader(const std::string &n) : name(n) {}
    ~FileReader()
    {
        if (context.filterData)
            fltFreeData(context.filterData, 0);
    }
    int32_t open()
    {
        const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
        if (file < 0)
            return ResultFileNotFound;
        InfoRequest request{};
        request.fileHandle = file;
        request.fileInfo = &info;
        request.context = &context;
        request.loadOptions = &options;
        const int32_t result = fltInfo(&request);
        kernFileClose(file);
        return result;
    }
    int32_t load(int32_t page, Page *out)
    {
        out->picture = Picture(info.width, info.height);
        out->palette = Palette{};
        BitmapHandle destination{};
        kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, info.width, info.height, 8);
        options.pageNumber = page;
        LoadRequest request{};
        request.fileName = name.c_str();
        request.bitmap = &destination;
        request.rowCallback = keepRow;
        request.context = &context;
        request.loadOptions = &options;
        gRows = &out->picture;
        gNextRow = 0;
        const int32_t result = fltLoad(&request);
        gRows = nullptr;
        FUZZ_CHECK(result != ResultOk || gNextRow == info.height,
                   "a load of page %d delivered %d rows of %d", page, gNextRow, info.height);
        const unsigned char *colors = kernBitmapColors(&destination);
        for (int i = 0; colors && i < kernBitmapColorCount(&destination) && i < 256; i++) {
            out->palette[3 * i] = colors[4 * i + 2];
            out->palette[3 * i + 1] = colors[4 * i + 1];
            out->palette[3 * i + 2] = colors[4 * i];
        }
        kernBitmapFree(&destination);
        return result;
    }
};

// The file holds exactly pages: through the exports in ascending and in a
// scrambled order (all, or only the last page), and the ring frame leads
// back to page 1.
void checkPages(const std::string &name, const std::vector<Page> &pages, int32_t width,
                int32_t height, uint64_t seed, bool all)
{
    {
        FileReader reader(name);
        FUZZ_CHECK(reader.open() == ResultOk, "fltInfo fails on a saved file");
        FUZZ_CHECK(reader.info.pageCount == int32_t(pages.size()) &&
                       reader.info.width == width && reader.info.height == height,
                   "fltInfo: %d pages of %d x %d, not %d of %d x %d", reader.info.pageCount,
                   reader.info.width, reader.info.height, int(pages.size()), width, height);
        std::vector<int32_t> order;
        for (size_t i = all ? 0 : pages.size() - 1; i < pages.size(); i++)
            order.push_back(int32_t(i) + 1);
        fuzz::Rng rng(seed);
        for (size_t i = 0; all && i < pages.size(); i++)
            order.push_back(1 + int32_t(rng.below(uint32_t(pages.size()))));
        for (size_t i = 0; i < order.size(); i++) {
            Page got;
            const int32_t page = order[i];
            FUZZ_CHECK(reader.load(page, &got) == ResultOk, "page %d of %d does not load", page,
                       int(pages.size()));
            const Page &want = pages[size_t(page - 1)];
            FUZZ_CHECK(got.picture == want.picture, "page %d of %d (load %d) shows another "
                       "picture", page, int(pages.size()), int(i + 1));
            FUZZ_CHECK(got.palette == want.palette, "page %d of %d (load %d) has other colours",
                       page, int(pages.size()), int(i + 1));
        }
    }
    Picture picture;
    Palette palette{};
    FUZZ_CHECK(fx::replayFrames(name, int(pages.size()) + 1, &picture, &palette) == ResultOk,
               "the ring frame behind %d pages does not replay", int(pages.size()));
    FUZZ_CHECK(picture == pages[0].picture, "the ring frame behind %d pages does not lead "
               "to page 1's picture", int(pages.size()));
    FUZZ_CHECK(palette == pages[0].palette, "the ring frame behind %d pages does not lead "
               "to page 1's colours", int(pages.size()));
}

void checkStamp(const std::string &name, const Plan &plan)
{
    BitmapHandle dest{};
    dest.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{name.c_str(), &dest};
    const int32_t result = fltGetStamp(&request);
    if (!plan.stamp) {
        FUZZ_CHECK(result == ResultNoStamp, "a file saved without a stamp gives %d", result);
        return;
    }
    FUZZ_CHECK(result == ResultOk, "the stamp does not read back (%d)", result);
    int32_t w = 0, h = 0;
    fitStamp(plan.stampPicture.width, plan.stampPicture.height, &w, &h);
    FUZZ_CHECK(dest.width == w && dest.height == h, "a stamp of %d x %d reads as %d x %d, not "
               "%d x %d", plan.stampPicture.width, plan.stampPicture.height, dest.width,
               dest.height, w, h);
    Drawn d;
    d.picture = plan.stampPicture;
    d.lastRowFirst = plan.stampLastFirst;
    const Picture want = fitted(d, w, h);
    std::vector<uint8_t> row(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; y++) {
        FUZZ_CHECK(kernBitmapGetRow(&dest, row.data(), y, w) == w, "stamp row %d", y);
        for (int32_t x = 0; x < w; x++) {
            FUZZ_CHECK(row[size_t(x)] < 216, "a stamp pixel outside the cube");
            FUZZ_CHECK(!plan.stampCube || row[size_t(x)] == want.pixels[size_t(y) * w + x],
                       "stamp pixel %d, %d is %d, not %d", x, y, row[size_t(x)],
                       want.pixels[size_t(y) * w + x]);
        }
    }
    kernBitmapFree(&dest);
}

// ---- The saves -------------------------------------------------------------

// One save of picture k of the plan: the host is set up before the fault
// is planted, so that only the filter's calls count.
struct SaveRun {
    int32_t result = 0;
    int64_t calls = 0;
    int64_t rows = 0;
    bool fired = false;
};

SaveRun runSave(const Plan &plan, size_t k, const std::string &name, Fault fault, int64_t n)
{
    const Drawn &d = plan.pictures[k];
    fx::SaveHost host(d.picture, d.palette, d.lastRowFirst);
    if (plan.stamp && (k == 0 || plan.stampOnAppends))
        host.setStamp(plan.stampPicture, plan.stampPalette, plan.stampLastFirst);
    if (fault == Fault::GetRow) {
        host.failGetRowAt = n;
        host.getRowFailure = plan.rowFailure;
    } else if (fault == Fault::Begin) {
        host.beginResult = plan.rowFailure < 1 ? plan.rowFailure : 0;
    }
    SaveRequest &request = host.request(name, k == 0 ? 0 : FLT_SAVE_FLAG_APPEND);
    SaveRun run;
    kernTestReset();
    if (fault == Fault::Kernel || fault == Fault::KernelWrite)
        kernTestFailCall(n, fault == Fault::Kernel ? KernOpAny : KernOpFileWrite);
    run.result = fltSave(&request);
    run.calls = kernTestCallCount();
    run.fired = kernTestFaultFired() != 0;
    kernTestReset();
    if (fault == Fault::GetRow)
        run.fired = host.getRowCalls >= n;
    if (fault == Fault::Begin)
        run.fired = host.beginCalls > 0;
    run.rows = host.getRowCalls;
    FUZZ_CHECK(host.beginCalls == host.endCalls && host.endAddressesMatched,
               "save %d: convertBegin %d times, convertEnd %d times", int(k), host.beginCalls,
               host.endCalls);
    return run;
}

bool exists(const std::string &name)
{
    return kernTestMemFileGet(name.c_str(), nullptr, 0) >= 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const Plan plan = drawPlan(data, size);
    const std::string name = fuzz::putMemFile("fuzz-save", {});
    fuzz::removeMemFile(name);
    fuzz::checkNoLeak("drawing the plan");

    // The saves without a fault, each checked as it is made.
    const Drawn &first = plan.pictures[0];
    const int32_t width = first.picture.width, height = first.picture.height;
    std::vector<Page> pages;
    std::vector<SaveRun> runs;
    std::vector<fuzz::Bytes> bytesAfter;
    for (size_t k = 0; k < plan.pictures.size(); k++) {
        const SaveRun run = runSave(plan, k, name, Fault::None, 0);
        fuzz::checkNoLeak("a save");
        runs.push_back(run);
        if (k == 0 && (width > 65535 || height > 65535)) {
            FUZZ_CHECK(run.result == ResultBadFormat && !exists(name),
                       "a new animation of %d x %d gives %d", width, height, run.result);
            break;
        }
        FUZZ_CHECK(run.result == ResultOk, "save %d (%d x %d into %d x %d) gives %d", int(k),
                   plan.pictures[k].picture.width, plan.pictures[k].picture.height, width,
                   height, run.result);
        pages.push_back(Page{fitted(plan.pictures[k], width, height), plan.pictures[k].palette});
        checkPages(name, pages, width, height, size, k + 1 == plan.pictures.size());
        fuzz::checkNoLeak("reading a save");
        bytesAfter.push_back(fuzz::memFileBytes(name));
    }
    if (plan.stamp || !pages.empty()) {
        if (!pages.empty())
            checkStamp(name, plan);
        fuzz::checkNoLeak("reading the stamp");
    }

    // The same saves with one call failing. Any call: the drawn fraction
    // of all the calls picks the save and the call in it. A write, a row
    // or the conversion: the save is drawn, then the write or the row in
    // it (a write half the time among its first calls, where a page's
    // writes begin).
    if (plan.fault != Fault::None) {
        size_t k = 0;
        int64_t n = 0;
        if (plan.fault == Fault::Kernel) {
            int64_t total = 0;
            for (const SaveRun &r : runs)
                total += r.calls;
            int64_t at = int64_t(plan.faultAt) * total / 65536;
            for (k = 0; k + 1 < runs.size() && at >= runs[k].calls; k++)
                at -= runs[k].calls;
            n = at + 1;
        } else {
            k = plan.faultAt % runs.size();
            const int64_t calls = runs[k].calls;
            const int64_t range = plan.fault == Fault::GetRow ? runs[k].rows
                                  : (plan.faultN & 0x8000) ? calls
                                                           : std::min<int64_t>(calls, 40);
            n = range > 0 ? 1 + int64_t(plan.faultN & 0x7FFF) % range : 1;
        }
        {
            fuzz::removeMemFile(name);
            for (size_t j = 0; j < k; j++)
                FUZZ_CHECK(runSave(plan, j, name, Fault::None, 0).result == ResultOk,
                           "save %d fails the second time", int(j));
            const SaveRun run = runSave(plan, k, name, plan.fault, n);
            fuzz::checkNoLeak("a save with a fault");
            if (!run.fired) {
                FUZZ_CHECK(run.result == runs[k].result &&
                               (k >= bytesAfter.size() ||
                                fuzz::memFileBytes(name) == bytesAfter[k]),
                           "save %d with a fault that did not fire gives %d and other bytes",
                           int(k), run.result);
            } else if (run.result == ResultOk) {
                FUZZ_CHECK(plan.fault == Fault::Kernel,
                           "save %d reports success after a failed %s", int(k),
                           plan.fault == Fault::KernelWrite ? "write"
                           : plan.fault == Fault::GetRow    ? "row"
                                                            : "conversion");
                FUZZ_CHECK(k < bytesAfter.size() && fuzz::memFileBytes(name) == bytesAfter[k],
                           "save %d succeeded after failed call %lld with other bytes", int(k),
                           static_cast<long long>(n));
            } else if (run.result != ResultOk && k == 0) {
                FUZZ_CHECK(plan.fault != Fault::Begin || !exists(name),
                           "a failed conversion left a new file");
            } else if (run.result != ResultOk) {
                // An append that fails keeps the pages the file had; the new
                // one is there, whole, only when the header counts it.
                FileReader reader(name);
                FUZZ_CHECK(reader.open() == ResultOk,
                           "a failed append (%d, call %lld) leaves a file fltInfo refuses",
                           run.result, static_cast<long long>(n));
                const int32_t count = reader.info.pageCount;
                FUZZ_CHECK(count == int32_t(k) || count == int32_t(k) + 1,
                           "a failed append to %d pages leaves %d", int(k), count);
                for (int32_t p = 1; p <= count; p++) {
                    Page got;
                    FUZZ_CHECK(reader.load(p, &got) == ResultOk,
                               "page %d does not load after a failed append (%d, call %lld)", p,
                               run.result, static_cast<long long>(n));
                    FUZZ_CHECK(got.picture == pages[size_t(p - 1)].picture &&
                                   got.palette == pages[size_t(p - 1)].palette,
                               "page %d changed in a failed append (%d, call %lld)", p,
                               run.result, static_cast<long long>(n));
                }
            }
            fuzz::checkNoLeak("reading a save with a fault");
        }
    }
    fuzz::removeMemFile(name);
    fuzz::checkNoLeak("saving");
    return 0;
}
