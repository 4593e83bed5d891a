// Test-side builder of FLIC bytes from readable descriptions: headers,
// frames, sub-chunks and the payload encoders, plus whole animations that
// remember the picture and palette every page should show.
#ifndef TESTS_FLIC_BUILDER_H
#define TESTS_FLIC_BUILDER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "format/bytes.h"

namespace fx {

using Bytes = std::vector<uint8_t>;

// Little-endian fields of a file's bytes at an offset.
inline uint16_t u16(const Bytes &b, size_t at) { return getU16(b.data() + at); }
inline uint32_t u32(const Bytes &b, size_t at) { return getU32(b.data() + at); }
using Palette = std::array<uint8_t, 768>; // red, green, blue

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // row 0 first

    Picture() = default;
    Picture(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill) {}
    uint8_t &at(int x, int y) { return pixels[size_t(y) * width + x]; }
    uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
    bool operator==(const Picture &o) const
    {
        return width == o.width && height == o.height && pixels == o.pixels;
    }
};

void put8(Bytes &b, uint8_t v);
void put16(Bytes &b, uint16_t v);
void put32(Bytes &b, uint32_t v);
void append(Bytes &b, const Bytes &more);

struct HeaderFields {
    uint16_t magic = 0xAF12;
    uint16_t frames = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t depth = 8;
    uint16_t flags = 3;
    uint32_t speed = 0;
    uint32_t size = 0; // 0: the builder's total length
    uint32_t firstFrameOffset = 128;
    uint32_t secondFrameOffset = 0; // 0: where the second chunk begins, when there is one
};

Bytes header(const HeaderFields &f);

// A sub-chunk: 6-byte header (size = 6 + payload unless given) and payload.
Bytes subChunk(uint16_t type, const Bytes &payload, int64_t sizeOverride = -1);
// A frame chunk of FRAME_TYPE holding the sub-chunks; padding bytes are
// added inside the frame, after its last sub-chunk.
Bytes frame(const std::vector<Bytes> &subChunks, uint32_t padding = 0,
            int64_t sizeOverride = -1, int64_t countOverride = -1);
// Any top-level chunk with a raw body.
Bytes chunk(uint16_t type, const Bytes &body, int64_t sizeOverride = -1);

// Header plus chunks; header.size and secondFrameOffset filled in when 0.
Bytes file(HeaderFields f, const std::vector<Bytes> &chunks);

// Payloads (no sub-chunk header).
Bytes color256(const Palette &p);                 // one packet, all 256 colours
Bytes color64(const Palette &p);                  // p holds 0..63 components
struct ColorPacket {
    uint8_t skip;
    uint8_t count;                   // 0 means 256
    std::vector<uint8_t> rgb;        // 3 bytes a colour
};
Bytes colorPackets(const std::vector<ColorPacket> &packets);
Bytes byteRun(const Picture &p);                  // runs and literals, row by row
Bytes copy(const Picture &p);
// Word-oriented delta from prev to next, skips between changed lines; odd
// widths carry their last pixel with a last-pixel word.
Bytes deltaFlc(const Picture &prev, const Picture &next);
// Byte-oriented delta covering the rows from the first to the last change.
Bytes deltaFli(const Picture &prev, const Picture &next);

// Deterministic pseudo-random source for fixtures.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed ? seed : 1) {}
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int below(int n) { return int(next() % uint32_t(n)); }
};

Palette randomPalette(Rng &rng, bool sixBit = false);
Picture randomPicture(Rng &rng, int w, int h, int colors = 256);
// A picture that differs from base in a few rectangles.
Picture mutate(Rng &rng, const Picture &base, int colors = 256);

// An animation being built: every added frame records the page it shows.
enum class Pixels { ByteRun, Copy, DeltaFlc, DeltaFli, Black };
enum class Colors { None, Color256, Color64 };

struct Animation {
    HeaderFields fields;
    std::vector<Bytes> chunks;
    std::vector<Picture> pages;
    std::vector<Palette> palettes;  // 8-bit values as a loader reports them
    Picture current;
    Palette palette{};

    Animation(uint16_t magic, int w, int h, uint32_t speed = 0);
    // Adds one frame that shows next, coded as asked; with colors other than
    // None, a palette chunk of pal (0..63 components for Color64) first.
    void addFrame(const Picture &next, Pixels how, Colors colors = Colors::None,
                  const Palette *pal = nullptr);
    // Adds a frame whose palette change is the given COLOR_256 packets.
    void addFrame(const Picture &next, Pixels how, const std::vector<ColorPacket> &packets);
    // Adds a frame with no sub-chunks: the page repeats the previous one.
    void addEmptyFrame();
    // Adds the closing ring frame: a DELTA_FLC frame from the last page back
    // to the first, not counted as a page.
    void addRingFrame();
    // Pads the last chunk added to size bytes (zero bytes inside the frame,
    // behind its last sub-chunk); size must not be below its length.
    void padLastChunk(uint32_t size);
    Bytes bytes() const;
};

// An animation whose first frame paints part of the picture only (a
// DELTA_FLC against black: a block in the middle of some rows), and whose
// later frames change other parts of some of those rows: every page keeps
// pixels that no frame paints, which a replay leaves black.
Animation partPaintedAnimation(int w, int h, int pages);

// A PSTAMP sub-chunk holding p as raw pixels (FPS_COPY), cube indices.
Bytes stampChunk(const Picture &p);

// A small animation of every chunk type the reader knows, with a postage
// stamp (demoStamp()) in its first frame; used by the demo.
Animation demoAnimation();
Picture demoStamp();

bool writeFile(const std::string &path, const Bytes &bytes);
Bytes readFile(const std::string &path);

} // namespace fx

#endif
