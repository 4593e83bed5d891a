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
#include "host/png_pool.h" // hostCoreCount

#include <stdlib.h>
#include <string.h>

namespace {

// libimagequant keeps no buffer of a picture larger than this: a larger
// one is converted to its 16-byte pixels a row at a time, and gets no maps
// of its flat and busy areas.
const uint64_t kMapsLimit = uint64_t(1) << 26;

bool indexedValid(const HostSourceImage &source, std::string *error)
{
    const HostImage &image = source.image;
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
        *error = "an indexed picture of " + std::to_string(image.width) + " x " +
                 std::to_string(image.height) + " pixels does not hold its pixels";
        return false;
    }
    return true;
}

bool indexedCopy(const HostSourceImage &source, HostImage *out, std::string *error)
{
    if (!indexedValid(source, error))
        return false;
    *out = source.image;
    out->palette.resize(768, 0);
    return true;
}

} // namespace

uint64_t hostReductionWorkingBytes(int32_t width, int32_t height, bool indexed, bool alpha)
{
    if (width <= 0 || height <= 0)
        return 0;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    // An indexed picture: its indices, and their copy as the page.
    if (indexed)
        return 2 * pixels + 768;
    // RGBA pixels, their copy over black, the page's indices, and the
    // quantiser's own: a picture of up to 4 Mi pixels is converted whole
    // to 16-byte pixels, and maps of its flat and busy areas (3 bytes a
    // pixel while they are made) up to 64 MiB of them.
    uint64_t bytes = 4 * pixels + (alpha ? 4 * pixels : 0) + pixels;
    if (pixels * 16 <= kMapsLimit)
        bytes += 16 * pixels;
    if (pixels * 3 <= kMapsLimit)
        bytes += 3 * pixels;
    return bytes;
}

#if defined(FLIC_NO_IMAGEQUANT)

struct HostPaletteReducer::State {
    std::string fault; // the first source that cannot be taken
};

HostPaletteReducer::HostPaletteReducer(bool dither, int threads) : state_(new State)
{
    (void)dither;
    (void)threads;
}

HostPaletteReducer::~HostPaletteReducer() = default;

void HostPaletteReducer::count(const HostSourceImage &source)
{
    if (!state_->fault.empty())
        return;
    if (!source.indexed) {
        state_->fault = "colour reduction of truecolour pictures not available in this build";
        return;
    }
    indexedValid(source, &state_->fault);
}

bool HostPaletteReducer::choose(std::string *error)
{
    if (state_->fault.empty())
        return true;
    *error = state_->fault;
    return false;
}

bool HostPaletteReducer::map(const HostSourceImage &source, HostImage *out, std::string *error)
{
    if (!source.indexed) {
        *error = "colour reduction of truecolour pictures not available in this build";
        return false;
    }
    return indexedCopy(source, out, error);
}

void HostPaletteReducer::count(const HostPreparedSource &source)
{
    count(source.source);
}

bool HostPaletteReducer::map(const HostPreparedSource &source, HostImage *out,
                             std::string *error)
{
    return map(source.source, out, error);
}

struct HostPaletteReducer::Preparer::Work {};

HostPaletteReducer::Preparer::Preparer(const HostPaletteReducer &reducer)
{
    (void)reducer;
}

HostPaletteReducer::Preparer::~Preparer() = default;

void HostPaletteReducer::Preparer::prepare(HostPreparedSource *source, Use use)
{
    (void)source;
    (void)use;
}

#else

#include <libimagequant.h>

#include <stdint.h>

#include <mutex>
#if defined(__unix__)
#include <dlfcn.h>
#endif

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

// The quantiser's memory. Every picture it takes gets buffers of the same
// few sizes (its 16-byte pixels, 33 MB for 1920 x 1080, and maps of a byte
// a pixel), freed when the picture is dropped. Large blocks go straight
// back to the system when freed (hostReturnLargeBlocks), and a new one of
// the same size then costs a page fault for every 4 KiB of it: a build of
// 40 frames of 1080p on the threads spent 1.9 s of system time on them.
// So a few freed large blocks are kept here, for the next picture on any
// thread: a block is taken again by a request of its size or a little
// less. A request that none of them fits frees them all first (the
// pictures have changed size), so that what is kept is never more than
// what the pictures just dropped held, and at most kKeptBytes.
class QuantiserBlocks {
public:
    static void *take(size_t size)
    {
        if (size > SIZE_MAX - kHeader - kAlign)
            return nullptr;
        if (size >= kLarge) {
            QuantiserBlocks &kept = instance();
            std::unique_lock<std::mutex> lock(kept.mutex_);
            for (size_t i = 0; i < kept.count_; i++) {
                Block b = kept.blocks_[i];
                if (b.size >= size && b.size - size <= b.size / 8) {
                    kept.blocks_[i] = kept.blocks_[--kept.count_];
                    kept.bytes_ -= b.size;
                    return user(b.start);
                }
            }
            kept.releaseAll(&lock);
        }
        uint8_t *start = static_cast<uint8_t *>(malloc(size + kHeader + kAlign - 1));
        if (!start)
            return nullptr;
        uint8_t *p = user(start);
        memcpy(p - kHeader, &size, sizeof size);
        memcpy(p - kHeader + sizeof size, &start, sizeof start);
        return p;
    }

    static void give(void *given)
    {
        if (!given)
            return;
        uint8_t *p = static_cast<uint8_t *>(given);
        size_t size = 0;
        uint8_t *start = nullptr;
        memcpy(&size, p - kHeader, sizeof size);
        memcpy(&start, p - kHeader + sizeof size, sizeof start);
        if (size >= kLarge) {
            QuantiserBlocks &kept = instance();
            std::lock_guard<std::mutex> lock(kept.mutex_);
            if (kept.count_ < kSlots && kept.bytes_ + size <= kKeptBytes) {
                kept.blocks_[kept.count_++] = Block{start, size};
                kept.bytes_ += size;
                return;
            }
        }
        free(start);
    }

private:
    // In front of what the library gets, the header keeps the block's size
    // and where malloc's block starts. What the library gets is 16-byte
    // aligned, as its vector code needs: malloc gives only 8 on 32-bit
    // Windows.
    static const size_t kHeader = 16;
    static const size_t kAlign = 16;
    static uint8_t *user(uint8_t *start)
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(start) + kHeader;
        return start + ((at + kAlign - 1) & ~uintptr_t(kAlign - 1)) - reinterpret_cast<uintptr_t>(start);
    }
    static const size_t kLarge = size_t(1) << 20;
    static const size_t kSlots = 16;
    // About one 1080p picture's buffers: the library's, of a picture in
    // hand, and this thread's.
    static const size_t kKeptBytes = size_t(40) << 20;
    struct Block {
        uint8_t *start;
        size_t size;
    };

    static QuantiserBlocks &instance()
    {
        // Never destroyed: pictures may be dropped while the process ends.
        static QuantiserBlocks *const kept = new QuantiserBlocks;
        return *kept;
    }

    void releaseAll(std::unique_lock<std::mutex> *lock)
    {
        Block gone[kSlots];
        const size_t n = count_;
        for (size_t i = 0; i < n; i++)
            gone[i] = blocks_[i];
        count_ = 0;
        bytes_ = 0;
        lock->unlock();
        for (size_t i = 0; i < n; i++)
            free(gone[i].start);
    }

    std::mutex mutex_;
    Block blocks_[kSlots];
    size_t count_ = 0, bytes_ = 0;
};

struct Quantiser {
    liq_attr *attr = nullptr; // with QuantiserBlocks when several threads work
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
// the picture's size until it is destroyed, so only one lives at a time
// (one for each thread at work): the histogram keeps what it counted, and
// the mapping takes the picture afresh. The composited copy (empty for an
// opaque picture) outlives the quantiser's picture, which reads it; an
// opaque source's pixels must stay where they are while it lives.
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

// The library's OpenMP threads for the calls this thread makes from now on
// (it asks for them per call); nothing where there is no OpenMP runtime.
void quantiserThreadsHere(int n)
{
#if defined(__unix__)
    using SetThreads = void (*)(int);
    static void *const f = dlsym(RTLD_DEFAULT, "omp_set_num_threads");
    if (f)
        reinterpret_cast<SetThreads>(f)(n);
#else
    (void)n;
#endif
}

// libimagequant may spread its loops over OpenMP threads of its own. For
// our pictures that costs more than it gives: the team's threads spin
// between loops, and a reduction of 120 pictures of 640 x 480 took 1.4
// times as long on a team of 15 as on one thread (user time: 8 times).
// On threads of ours, each would start a team of its own. The results do
// not depend on it. The library's OpenMP runtime is asked, when it is
// there, to use the calling thread alone; that is done on every thread
// that calls the library.
void oneQuantiserThreadHere()
{
    static thread_local bool done = false;
    if (done)
        return;
    done = true;
    quantiserThreadsHere(1);
}

// The one exception to a single thread: mapping through the one palette
// result goes a picture at a time, under a lock, and was what a build of
// truecolour pictures waited for. There a team of the library's threads
// shares the picture's rows. Every pixel goes to its nearest colour of a
// palette that the mapping does not change (it was chosen from a
// histogram), so the indices do not depend on the team: the same bytes
// with a team as with one thread, dithered or not. The team is no larger
// than the threads the caller was given: with one job the calling thread
// maps alone (a team's threads spin between pictures, and a build with one
// job spent 1.6 times its wall time in CPU).
const int kMappingTeam = 6;

} // namespace

struct HostPaletteReducer::State {
    bool dither = false;
    std::string invalid; // the first source that does not hold its pixels
    std::string failure; // the first failure of the reduction
    bool truecolour = false;
    Quantiser q;
    // A result maps one picture at a time: it keeps the last mapping.
    std::mutex mapping;
    int mappingTeam = 1;

    void fail(const char *what, liq_error e)
    {
        if (failure.empty())
            failure = std::string("colour reduction failed: ") + what + ": " + liqErrorText(e);
    }
    bool start();
    void add(const HostSourceImage &source, const QuantPicture *prepared);
    void count(const HostSourceImage &source, const QuantPicture *prepared);
    bool map(const HostSourceImage &source, const QuantPicture *prepared, HostImage *out,
             std::string *error);
};

// The histogram, made at the first truecolour picture. False once the
// reduction has failed.
bool HostPaletteReducer::State::start()
{
    if (!failure.empty())
        return false;
    if (q.histogram)
        return true;
    if (!q.attr) {
        fail("cannot start", LIQ_OUT_OF_MEMORY);
        return false;
    }
    liq_error e = liq_set_max_colors(q.attr, 256);
    if (e != LIQ_OK) {
        fail("cannot ask for 256 colours", e);
        return false;
    }
    q.histogram = liq_histogram_create(q.attr);
    if (!q.histogram)
        fail("cannot make the histogram", LIQ_OUT_OF_MEMORY);
    return q.histogram != nullptr;
}

void HostPaletteReducer::State::add(const HostSourceImage &source, const QuantPicture *prepared)
{
    if (!start())
        return;
    std::unique_ptr<QuantPicture> own;
    if (!prepared) {
        own.reset(new QuantPicture(q.attr, source));
        prepared = own.get();
    }
    if (!prepared->image)
        return fail("cannot take a picture", LIQ_OUT_OF_MEMORY);
    liq_error e = liq_histogram_add_image(q.histogram, q.attr, prepared->image);
    if (e != LIQ_OK)
        fail("cannot count a picture's colours", e);
}

// What a Preparer does on its thread: the quantiser's picture of the
// source, with its 16-byte pixels and the maps of its flat and busy areas
// (the flat one weighs colours in the count, the busy one steers the
// dithering). The library makes those when a picture is first counted or
// mapped and keeps them with the picture (the count drops the flat one
// once it has used it). A mapping to a palette of its own, of a few
// colours, makes them first, then reports its progress: told to stop
// there, it ends without mapping a pixel. The count and the mapping to
// the animation's palette then find them made. They depend on the picture
// alone: the histogram and the pictures are the same as without them
// (and where a library stops later or makes them later, the same again,
// only slower).
struct HostPaletteReducer::Preparer::Work {
    liq_attr *attr = nullptr;
    liq_result *scratch = nullptr; // the palette of a few colours
    ~Work()
    {
        if (scratch)
            liq_result_destroy(scratch);
        if (attr)
            liq_attr_destroy(attr);
    }
};

HostPaletteReducer::Preparer::Preparer(const HostPaletteReducer &reducer) : work_(new Work)
{
    Work &w = *work_;
    if (reducer.state_->q.attr)
        w.attr = liq_attr_copy(reducer.state_->q.attr);
    if (!w.attr)
        return;
    uint8_t pixels[4 * 4 * 4];
    for (int i = 0; i < 16; i++) {
        const uint8_t v = i < 8 ? 0 : 255;
        pixels[4 * i] = pixels[4 * i + 1] = pixels[4 * i + 2] = v;
        pixels[4 * i + 3] = 255;
    }
    liq_image *image = liq_image_create_rgba(w.attr, pixels, 4, 4, 0);
    if (image && (liq_image_quantize(image, w.attr, &w.scratch) != LIQ_OK ||
                  liq_set_dithering_level(w.scratch, 0.0f) != LIQ_OK)) {
        if (w.scratch)
            liq_result_destroy(w.scratch);
        w.scratch = nullptr;
    }
    if (w.scratch)
        liq_result_set_progress_callback(
            w.scratch, [](float, void *) { return 0; }, nullptr);
    if (image)
        liq_image_destroy(image);
}

HostPaletteReducer::Preparer::~Preparer() = default;

void HostPaletteReducer::Preparer::prepare(HostPreparedSource *source, Use use)
{
    Work &w = *work_;
    std::string invalid;
    source->prepared.reset();
    if (!w.scratch || source->source.indexed || !truecolourValid(source->source, &invalid))
        return;
    // The library makes no maps of a picture of more than 64 MiB of them
    // (3 bytes a pixel): nothing to make ahead.
    const uint64_t pixels =
        uint64_t(source->source.width) * uint64_t(source->source.height);
    if (3 * pixels > kMapsLimit)
        return;
    oneQuantiserThreadHere();
    std::shared_ptr<QuantPicture> picture = std::make_shared<QuantPicture>(w.attr, source->source);
    if (!picture->image)
        return;
    if (use == Use::Mapping) {
        // The mapping reads the picture's busy-area map and its 16-byte
        // pixels, not the flat-area map: counting the picture into a
        // histogram of its own makes them and drops that one.
        liq_histogram *own = liq_histogram_create(w.attr);
        if (own) {
            (void)liq_histogram_add_image(own, w.attr, picture->image);
            liq_histogram_destroy(own);
        }
        source->prepared = picture;
        return;
    }
    // The mapping's output, which it does not reach (the library checks
    // that it is there and large enough): left uninitialised, its pages
    // are not touched.
    const size_t size =
        static_cast<size_t>(source->source.width) * static_cast<size_t>(source->source.height);
    std::unique_ptr<uint8_t[]> indices(new uint8_t[size]);
    indices[0] = 0;
    // Stopped (or failed): the maps are made, or left to be made where
    // they are needed.
    (void)liq_write_remapped_image(w.scratch, picture->image, indices.get(), size);
    source->prepared = picture;
}

HostPaletteReducer::HostPaletteReducer(bool dither, int threads) : state_(new State)
{
    oneQuantiserThreadHere();
    state_->dither = dither;
    const int given = threads < 1 ? hostCoreCount() : threads;
    state_->q.attr = given > 1
                         ? liq_attr_create_with_allocator(QuantiserBlocks::take, QuantiserBlocks::give)
                         : liq_attr_create();
    state_->mappingTeam = given < kMappingTeam ? given : kMappingTeam;
}

HostPaletteReducer::~HostPaletteReducer() = default;

void HostPaletteReducer::count(const HostSourceImage &source)
{
    state_->count(source, nullptr);
}

void HostPaletteReducer::count(const HostPreparedSource &prepared)
{
    state_->count(prepared.source, static_cast<const QuantPicture *>(prepared.prepared.get()));
}

// Sources are checked in page order; the first that does not hold its
// pixels ends the counting, and indexed ones add nothing.
void HostPaletteReducer::State::count(const HostSourceImage &source, const QuantPicture *prepared)
{
    if (!invalid.empty())
        return;
    if (source.indexed ? !indexedValid(source, &invalid) : !truecolourValid(source, &invalid))
        return;
    if (source.indexed)
        return;
    truecolour = true;
    add(source, prepared);
}

bool HostPaletteReducer::choose(std::string *error)
{
    State &s = *state_;
    *error = !s.invalid.empty() ? s.invalid : s.failure;
    if (!error->empty())
        return false;
    if (!s.truecolour)
        return true;
    liq_error e = liq_histogram_quantize(s.q.histogram, s.q.attr, &s.q.result);
    if (e != LIQ_OK)
        s.fail("cannot choose the palette", e);
    else if ((e = liq_set_dithering_level(s.q.result, s.dither ? 1.0f : 0.0f)) != LIQ_OK)
        s.fail("cannot set the dithering", e);
    *error = s.failure;
    return error->empty();
}

bool HostPaletteReducer::map(const HostSourceImage &source, HostImage *out, std::string *error)
{
    return state_->map(source, nullptr, out, error);
}

bool HostPaletteReducer::map(const HostPreparedSource &prepared, HostImage *out,
                             std::string *error)
{
    return state_->map(prepared.source, static_cast<const QuantPicture *>(prepared.prepared.get()),
                       out, error);
}

bool HostPaletteReducer::State::map(const HostSourceImage &source, const QuantPicture *prepared,
                                    HostImage *out, std::string *error)
{
    if (source.indexed)
        return indexedCopy(source, out, error);
    if (!truecolourValid(source, error))
        return false;
    if (!q.result) {
        *error = "colour reduction failed: no palette chosen for the picture";
        return false;
    }
    std::unique_ptr<QuantPicture> own;
    if (!prepared) {
        own.reset(new QuantPicture(q.attr, source));
        prepared = own.get();
    }
    if (!prepared->image) {
        *error = std::string("colour reduction failed: cannot take a picture: ") +
                 liqErrorText(LIQ_OUT_OF_MEMORY);
        return false;
    }
    out->width = source.width;
    out->height = source.height;
    out->pixels.assign(static_cast<size_t>(source.width) * static_cast<size_t>(source.height), 0);
    std::lock_guard<std::mutex> lock(mapping);
    quantiserThreadsHere(mappingTeam > 1 ? mappingTeam : 1);
    liq_error e = liq_write_remapped_image(q.result, prepared->image, out->pixels.data(),
                                           out->pixels.size());
    quantiserThreadsHere(1);
    if (e != LIQ_OK) {
        *error = std::string("colour reduction failed: cannot map a picture to the palette: ") +
                 liqErrorText(e);
        return false;
    }
    // The palette as it stands after this picture's mapping (the same
    // for every picture of the set).
    const liq_palette *palette = liq_get_palette(q.result);
    out->palette.assign(768, 0);
    for (unsigned i = 0; palette && i < palette->count && i < 256; i++) {
        out->palette[3 * i] = palette->entries[i].r;
        out->palette[3 * i + 1] = palette->entries[i].g;
        out->palette[3 * i + 2] = palette->entries[i].b;
    }
    return true;
}

#endif

bool hostPrepareImages(const std::vector<HostSourceImage> &sources, bool dither,
                       std::vector<HostImage> *out, std::string *error)
{
    out->clear();
    HostPaletteReducer reducer(dither);
    for (const HostSourceImage &source : sources)
        reducer.count(source);
    if (!reducer.choose(error))
        return false;
    out->assign(sources.size(), HostImage());
    for (size_t i = 0; i < sources.size(); i++) {
        if (!reducer.map(sources[i], &(*out)[i], error)) {
            out->clear();
            return false;
        }
    }
    return true;
}
