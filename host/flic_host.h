// Our host toolkit: loads the filter library, finds its exports and drives
// them in the order a host follows. The command-line host reaches the filter
// only through this layer.
#ifndef PLATFORM_HOST_FLIC_HOST_H
#define PLATFORM_HOST_FLIC_HOST_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boundary/host.h"

struct FilterLibrary {
    void *module = nullptr;
    FltDllMainFn dllMain = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;         // null while the filter has no save
    FltGetStampFn getStamp = nullptr; // null when the filter lacks it
    FltDeletePageFn deletePage = nullptr;
    FltFreeDataFn freeData = nullptr;
    std::string path;
};

// Where the filter is looked for: $FLIC_FILTER, else ../lib beside the
// running program, beside it, the installed library folder seen from the
// running program (hostInstalledLibDir(), by the unversioned name or the
// soname), else the loader's own search.
std::string hostDefaultFilterPath();

// The installed library folder relative to the installed program's folder
// ("../lib" in the usual layout, "../lib/x86_64-linux-gnu" for a /usr
// prefix on Debian); empty on Windows, where the filter sits beside flic.
const char *hostInstalledLibDir();

// Loads the filter and calls its entry with the attach reason. False with
// a message when it cannot be loaded or lacks fltInfo, fltLoad or
// fltFreeData.
bool hostLoadFilter(FilterLibrary *library, const std::string &path, std::string *error);
void hostUnloadFilter(FilterLibrary *library);

// A page as the host received it.
struct HostPage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t delay = 0;
    std::vector<uint8_t> pixels;         // width bytes a row, row 0 first
    std::vector<uint8_t> palette;        // 256 entries of red, green, blue
    std::vector<int32_t> rowFlags;       // as the filter passed them
};

// One file being read: fltInfo on an open handle and an empty context,
// then loads on that context, then fltFreeData.
struct HostDocument {
    FilterLibrary *library = nullptr;
    std::string path;
    HostFileContext context{};
    FileInfo info{};
    LoadOptions options{};
};

// fltInfo for the file; page is the page the loads will ask for first.
int32_t hostOpenDocument(HostDocument *doc, FilterLibrary *library, const std::string &path,
                         int32_t page = 1);
int32_t hostLoadPage(HostDocument *doc, int32_t page, HostPage *out);
void hostCloseDocument(HostDocument *doc);

// The stamp of a file, with its colours.
int32_t hostGetStamp(FilterLibrary *library, const std::string &path, HostPage *out);
int32_t hostDeletePage(FilterLibrary *library, const std::string &path, int32_t page);

// The message for a result: its name and meaning when it is a result code.
std::string hostResultText(int32_t result);

// 8-bit indexed PNG with a palette of paletteEntries colours (red, green,
// blue), its picture compressed at zlib level compressionLevel (0 to 9, -1
// for zlib's default). False with a message on failure.
bool hostWritePng(const std::string &path, const HostPage &page, int paletteEntries,
                  std::string *error, int compressionLevel = -1);


// ---- Saving -------------------------------------------------------------
// Declared here so that the command-line host and the conversion are built
// against one interface; host/ implements them.

// An 8-bit palettised picture as the host hands it to the filter.
struct HostImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width bytes a row, row 0 first
    std::vector<uint8_t> palette; // 256 entries of red, green, blue (768 bytes)
};

// A picture as read from an image file: either indexed (its palette and
// indices are kept exactly) or truecolour, 4 bytes a pixel (red, green,
// blue, alpha), row 0 first, to be reduced to 256 colours.
struct HostSourceImage {
    bool indexed = false;
    HostImage image;           // when indexed
    int32_t width = 0;         // when truecolour
    int32_t height = 0;
    std::vector<uint8_t> rgba; // when truecolour
};

// Reads a PNG file through libspng, through one stream from its start (a
// pipe or a FIFO will do). False with a message. A picture of more pixels
// than maxPixels (0: no limit) is refused from its header before anything
// is decoded: false with *tooLarge set, no message, and out's width and
// height the header's.
bool hostReadPng(const std::string &path, HostSourceImage *out, std::string *error);
bool hostReadPng(const std::string &path, uint64_t maxPixels, HostSourceImage *out,
                 std::string *error, bool *tooLarge);

// What reading the PNG file at path and making its 8-bit picture
// (hostReductionWorkingBytes) holds at most, from its header alone; 0 when
// path is no PNG file whose header can be read (or PNG input is missing).
uint64_t hostPngWorkingBytes(const std::string &path);

// The bytes that a source picture of width x height pixels, with what the
// colour reduction makes of it while counting or mapping it, and the 8-bit
// picture made, hold at most: for a truecolour one its RGBA pixels, their
// copy over black when alpha, and the quantiser's working copies.
uint64_t hostReductionWorkingBytes(int32_t width, int32_t height, bool indexed, bool alpha);

// 8-bit pictures from sources: indexed ones as they are; the truecolour ones
// reduced together through libimagequant to one palette of at most 256
// colours (one histogram over all of them), so that what does not move keeps
// its indices from picture to picture. Dithering only when asked for.
bool hostPrepareImages(const std::vector<HostSourceImage> &sources, bool dither,
                       std::vector<HostImage> *out, std::string *error);

// The same reduction one picture at a time, for a caller that does not hold
// every picture: count each source (in order), choose the palette, then map
// each source again, in the same order. The pictures are the same, byte for
// byte, as hostPrepareImages makes of the same sources. A fault found while
// counting is kept, and choose reports the first one as hostPrepareImages
// would (a picture that does not hold its pixels before a failure of the
// reduction).
//
// Sources may be read and made ready on other threads (Preparer), count
// still called in order, one call at a time (on any thread); map may be
// called on several threads at once. The pictures are the same either way.
struct HostPreparedSource;

class HostPaletteReducer {
public:
    // threads: those the caller works with (0: one a core); the mapping
    // uses no more of the library's threads than that.
    explicit HostPaletteReducer(bool dither, int threads = 0);
    ~HostPaletteReducer();
    HostPaletteReducer(const HostPaletteReducer &) = delete;
    HostPaletteReducer &operator=(const HostPaletteReducer &) = delete;

    void count(const HostSourceImage &source);
    void count(const HostPreparedSource &source);
    bool choose(std::string *error);
    bool map(const HostSourceImage &source, HostImage *out, std::string *error);
    bool map(const HostPreparedSource &source, HostImage *out, std::string *error);

    // Does, for one thread, the part of count's and map's work that depends
    // on the source alone. One Preparer a thread; made before the threads
    // start, used on its thread only.
    class Preparer {
    public:
        explicit Preparer(const HostPaletteReducer &reducer);
        ~Preparer();
        Preparer(const Preparer &) = delete;
        Preparer &operator=(const Preparer &) = delete;
        // What the source is made ready for: counting, or mapping alone.
        enum class Use { Counting, Mapping };
        void prepare(HostPreparedSource *source, Use use = Use::Counting);

    private:
        struct Work;
        std::unique_ptr<Work> work_;
    };

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A source with what a Preparer made of it (none: count and map do all).
struct HostPreparedSource {
    HostSourceImage source;
    std::shared_ptr<void> prepared;
};

enum class HostSaveMode { New, Append, Insert, Replace };

struct HostSaveOptions {
    HostSaveMode mode = HostSaveMode::New;
    int32_t page = 0;                 // 1-based, for Insert and Replace
    const HostImage *stamp = nullptr; // the stamp picture, or none
    bool lastRowFirst = false;        // source bitmap with rowOrder 4
    // New and Append: more pages follow in further saves, so this one
    // writes no ring frame (FLT_SAVE_OPTION_MORE_PAGES); the last save of a
    // run goes without it.
    bool morePages = false;
};

// One fltSave call: the image through the conversion callbacks, in the mode
// asked for. The filter's result (ResultOk on success). Null save export:
// ResultBadFormat.
int32_t hostSavePage(FilterLibrary *library, const std::string &path, const HostImage &image,
                     const HostSaveOptions &options);

// The frame delay in milliseconds as the header gives it (FLI speed in
// 1/70 s converted), read from the file's header without decoding a page.
// False when the file has no FLIC header.
bool hostReadDelay(const std::string &path, int32_t *delayMs);

// A FLIC file's header fields and where its frames run past the file's
// end, read without the filter, for messages that say why it refused the
// file. False when path is no regular file with a whole header.
struct HostFlicLayout {
    uint64_t fileSize = 0;
    uint32_t size = 0; // the header's size field
    uint16_t magic = 0, frames = 0, width = 0, height = 0, depth = 0;
    uint32_t firstFrameOffset = 0;
    // The first frame (1-based; the ring frame is frames + 1) whose chunk
    // runs past the end of the file, and by how many bytes; 0 when none.
    int32_t overrunFrame = 0;
    uint64_t overrunBytes = 0;
    // Where the chunks say the pages end (off(frames)) and the ring frame
    // behind them (pagesEnd when no chunk lies there inside the file), when
    // every page's chunk lies inside the file (pagesWalked).
    bool pagesWalked = false;
    uint64_t pagesEnd = 0, ringEnd = 0;
};
bool hostReadLayout(const std::string &path, HostFlicLayout *out);

// Writes the 4-byte speed field of an FLC file's header and nothing else,
// except for a file that lacks only the pad byte behind its last frame's
// odd last sub-chunk: that byte, a 0, goes first, as the filter's edits
// write it, so that the file ends at its size field. False with a message.
bool hostWriteDelay(const std::string &path, uint32_t delayMs, std::string *error);

// GIF frame delays are in 1/100 s. A delay of 0 (a file that leaves the
// rate to the player) becomes kHostGifDelayForZero; any other delay is
// rounded to the nearest 1/100 s, at least kHostGifMinDelay (viewers show
// shorter delays as slow ones) and at most 65535.
const int32_t kHostGifDelayForZero = 10;
const int32_t kHostGifMinDelay = 2;
int32_t hostGifDelay(int32_t delayMs);

// Every page of an open document as a looping animated GIF through giflib:
// each page at delayMs (hostGifDelay), with a colour table of its own where
// its palette differs from page 1's (the screen's colours, which a frame
// without a table of its own shows), each frame cropped to the rectangle
// whose colours changed, and inside it the pixels whose colour did not
// change drawn in a transparent index where the frame leaves one free (the
// frame is drawn over the page before). Frames are encoded a window at a
// time on the machine's cores (at most 16 threads) and written in order.
// progress (may be empty) hears every page written, in order. ResultOk, a
// filter result from a load, ResultBadFormat for an animation of no pages,
// or ResultWriteFailed, each with a message in error. The GIF is written
// straight into path (a file, a device or a pipe); a failure leaves path as
// far as the writing came, so a caller that must not leave half a GIF
// writes it under another name and gives it its name when complete.
int32_t hostWriteGifFile(HostDocument *doc, const std::string &path, int32_t delayMs,
                         const std::function<void(int32_t page, int32_t pages)> &progress,
                         std::string *error);

#endif
