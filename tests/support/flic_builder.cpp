#include "flic_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fx {

void put8(Bytes &b, uint8_t v) { b.push_back(v); }
void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// Overwrites bytes that are already there, unlike put16, so at + 1 must lie inside b.
static void set16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
static void set32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Writes the fields as given, zeros included; file() works out the missing ones before it calls
// this. Bytes with no field here stay 0.
Bytes header(const HeaderFields &f)
{
    Bytes b(128, 0);
    set32(b, 0, f.size);
    set16(b, 4, f.magic);
    set16(b, 6, f.frames);
    set16(b, 8, f.width);
    set16(b, 10, f.height);
    set16(b, 12, f.depth);
    set16(b, 14, f.flags);
    set32(b, 16, f.speed);
    set32(b, 80, f.firstFrameOffset);
    set32(b, 84, f.secondFrameOffset);
    return b;
}

// A negative override means the real size; 0 and above is written as given, so a test can make the
// size field disagree with the payload, which is still appended whole.
Bytes subChunk(uint16_t type, const Bytes &payload, int64_t sizeOverride)
{
    Bytes b;
    put32(b, sizeOverride >= 0 ? uint32_t(sizeOverride) : uint32_t(6 + payload.size()));
    put16(b, type);
    append(b, payload);
    return b;
}

// Size and count can each be forced apart from the real contents. The computed size takes in the
// 16-byte header and the padding: one sub-chunk without payload (6 bytes) and no padding gives 22.
Bytes frame(const std::vector<Bytes> &subChunks, uint32_t padding, int64_t sizeOverride,
            int64_t countOverride)
{
    Bytes body;
    for (const Bytes &s : subChunks)
        append(body, s);
    body.resize(body.size() + padding, 0);
    Bytes b;
    put32(b, sizeOverride >= 0 ? uint32_t(sizeOverride) : uint32_t(16 + body.size()));
    put16(b, 0xF1FA);
    put16(b, countOverride >= 0 ? uint16_t(countOverride) : uint16_t(subChunks.size()));
    // Size, type and count fill 8 bytes; the other 8 of the frame header are zero.
    b.resize(16, 0);
    append(b, body);
    return b;
}

Bytes chunk(uint16_t type, const Bytes &body, int64_t sizeOverride)
{
    Bytes b;
    put32(b, sizeOverride >= 0 ? uint32_t(sizeOverride) : uint32_t(16 + body.size()));
    put16(b, type);
    put16(b, 0);
    b.resize(16, 0);
    append(b, body);
    return b;
}

Bytes file(HeaderFields f, const std::vector<Bytes> &chunks)
{
    // The chunks start at the first-frame offset (zero bytes fill the room
    // between the header and a first frame behind 128).
    const size_t first = f.firstFrameOffset > 128 ? f.firstFrameOffset : 128;
    // The lengths must be known before the header is written, because the header stores them.
    size_t total = first;
    for (const Bytes &c : chunks)
        total += c.size();
    if (f.size == 0)
        f.size = uint32_t(total);
    // With the first frame at 128 and a first chunk of 22 bytes, this gives 150. Other magics keep
    // the 0.
    if (f.secondFrameOffset == 0 && f.magic == 0xAF12 && !chunks.empty())
        f.secondFrameOffset = uint32_t(first + chunks[0].size());
    Bytes b = header(f);
    if (b.size() < first)
        b.resize(first, 0);
    for (const Bytes &c : chunks)
        append(b, c);
    return b;
}

// The payload is 772 bytes: the packet count, a skip of 0, a count byte of 0 that stands for 256,
// and 768 components.
Bytes color256(const Palette &p)
{
    Bytes b;
    put16(b, 1);
    put8(b, 0);
    put8(b, 0);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes color64(const Palette &p)
{
    return color256(p); // the same layout; the components are 0..63
}

// The rgb bytes go out as they are, without a check against count, so a packet may hold fewer or
// more colours than it announces.
Bytes colorPackets(const std::vector<ColorPacket> &packets)
{
    Bytes b;
    put16(b, uint16_t(packets.size()));
    for (const ColorPacket &k : packets) {
        put8(b, k.skip);
        put8(b, k.count);
        append(b, k.rgb);
    }
    return b;
}

// Codes one row on its own; no packet crosses into the next row. A positive count repeats one
// byte, a negative one announces literals: 5 5 5 7 8 becomes 02, 03 05, FE 07 08, where 02 is the
// packet count.
static void byteRunLine(Bytes &out, const uint8_t *line, int w)
{
    Bytes packets;
    int count = 0;
    int x = 0;
    while (x < w) {
        int run = 1;
        while (x + run < w && run < 127 && line[x + run] == line[x])
            run++;
        if (run >= 2) {
            put8(packets, uint8_t(run));
            put8(packets, line[x]);
            x += run;
        } else {
            int lit = 1;
            // A literal stops in front of two equal pixels, so that they start a run of their own.
            // The x + lit + 1 < w test keeps the look-ahead inside the row.
            while (x + lit < w && lit < 127 &&
                   !(x + lit + 1 < w && line[x + lit] == line[x + lit + 1]))
                lit++;
            put8(packets, uint8_t(-lit));
            packets.insert(packets.end(), line + x, line + x + lit);
            x += lit;
        }
        count++;
    }
    put8(out, uint8_t(count));
    append(out, packets);
}

Bytes byteRun(const Picture &p)
{
    Bytes b;
    for (int y = 0; y < p.height; y++)
        byteRunLine(b, p.pixels.data() + size_t(y) * p.width, p.width);
    return b;
}

Bytes copy(const Picture &p) { return Bytes(p.pixels.begin(), p.pixels.end()); }

// Both pictures must have the same size. Rows are compared whole, and only changed ones count in
// lineCount. Unchanged rows at the bottom leave no trace, so equal pictures give just a line count
// of 0.
Bytes deltaFlc(const Picture &prev, const Picture &next)
{
    const int w = next.width, words = w / 2;
    Bytes lines;
    uint16_t lineCount = 0;
    int skipped = 0;
    for (int y = 0; y < next.height; y++) {
        const uint8_t *o = prev.pixels.data() + size_t(y) * w;
        const uint8_t *n = next.pixels.data() + size_t(y) * w;
        if (std::memcmp(o, n, size_t(w)) == 0) {
            skipped++;
            continue;
        }
        // The top two bits tell the words before a line apart: 11 for a skip, 10 for a last pixel,
        // 00 for a packet count. A skip of at most 16384 (-16384 is 0xC000) keeps both bits set;
        // 20000 rows are split into 16384 and 3616.
        while (skipped > 0) {
            int s = std::min(skipped, 16384);
            put16(lines, uint16_t(-s));
            skipped -= s;
        }
        // The word loop covers w / 2 pairs and misses the last pixel of an odd row. If only that
        // pixel changed, a packet count of 0 follows.
        if ((w & 1) && o[w - 1] != n[w - 1])
            put16(lines, uint16_t(0x8000 | n[w - 1]));
        Bytes packets;
        uint16_t packetCount = 0;
        int i = 0, gap = 0;
        auto word = [&](const uint8_t *line, int k) { return line[2 * k] | (line[2 * k + 1] << 8); };
        while (i < words) {
            if (word(o, i) == word(n, i)) {
                gap++;
                i++;
                continue;
            }
            // gap counts words, but the skip byte counts pixels and must stay even, hence 254 at
            // most. A gap of 200 words becomes an empty packet skipping 254 pixels, then a skip of
            // 146.
            while (gap * 2 > 254) {
                put8(packets, 254);
                put8(packets, 0);
                packetCount++;
                gap -= 127;
            }
            int rep = 1;
            while (i + rep < words && rep < 127 && word(n, i + rep) == word(n, i))
                rep++;
            put8(packets, uint8_t(gap * 2));
            // The signs are the reverse of byteRun: negative repeats a word, positive announces
            // literals. A repeat may cover words that did not change, which is harmless as it
            // writes the values they have.
            if (rep >= 3) {
                put8(packets, uint8_t(-rep));
                put16(packets, uint16_t(word(n, i)));
                i += rep;
            } else {
                // Literals run on until a word is unchanged, even across equal neighbours.
                int k = 1;
                while (i + k < words && k < 127 && word(o, i + k) != word(n, i + k))
                    k++;
                put8(packets, uint8_t(k));
                for (int j = 0; j < k; j++)
                    put16(packets, uint16_t(word(n, i + j)));
                i += k;
            }
            gap = 0;
            packetCount++;
        }
        put16(lines, packetCount);
        append(lines, packets);
        lineCount++;
    }
    Bytes b;
    put16(b, lineCount);
    append(b, lines);
    return b;
}

// Codes one band of rows: changes in rows 3 and 7 alone give a start of 3 and a count of 5.
// Unchanged rows inside the band are written with a packet count of 0.
Bytes deltaFli(const Picture &prev, const Picture &next)
{
    const int w = next.width;
    int first = -1, last = -1;
    for (int y = 0; y < next.height; y++) {
        if (std::memcmp(prev.pixels.data() + size_t(y) * w, next.pixels.data() + size_t(y) * w,
                        size_t(w)) != 0) {
            if (first < 0)
                first = y;
            last = y;
        }
    }
    Bytes b;
    if (first < 0) {
        put16(b, 0);
        put16(b, 0);
        return b;
    }
    put16(b, uint16_t(first));
    put16(b, uint16_t(last - first + 1));
    for (int y = first; y <= last; y++) {
        const uint8_t *o = prev.pixels.data() + size_t(y) * w;
        const uint8_t *n = next.pixels.data() + size_t(y) * w;
        Bytes packets;
        int count = 0, x = 0, gap = 0;
        while (x < w) {
            if (o[x] == n[x]) {
                gap++;
                x++;
                continue;
            }
            // Skips are in pixels here and need not be even: a gap of 300 becomes an empty packet
            // skipping 255, then a skip of 45.
            while (gap > 255) {
                put8(packets, 255);
                put8(packets, 0);
                count++;
                gap -= 255;
            }
            int rep = 1;
            while (x + rep < w && rep < 127 && n[x + rep] == n[x])
                rep++;
            put8(packets, uint8_t(gap));
            if (rep >= 3) {
                put8(packets, uint8_t(-rep));
                put8(packets, n[x]);
                x += rep;
            } else {
                int k = 1;
                while (x + k < w && k < 127 && o[x + k] != n[x + k])
                    k++;
                put8(packets, uint8_t(k));
                packets.insert(packets.end(), n + x, n + x + k);
                x += k;
            }
            gap = 0;
            count++;
        }
        put8(b, uint8_t(count));
        append(b, packets);
    }
    return b;
}

Palette randomPalette(Rng &rng, bool sixBit)
{
    Palette p{};
    for (uint8_t &c : p)
        c = uint8_t(sixBit ? rng.below(64) : rng.below(256));
    return p;
}

// About a quarter of the pixels are noise, the rest stripes 7 wide that shift every 5 rows. The
// result depends on the draws already made from rng, so the order of calls matters to a fixture.
// colors must be 1 to 256.
Picture randomPicture(Rng &rng, int w, int h, int colors)
{
    Picture p(w, h);
    // Stripes and noise, so that both runs and literals occur.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p.at(x, y) = rng.below(4) == 0 ? uint8_t(rng.below(colors))
                                           : uint8_t(((x / 7) + (y / 5) * 3) % colors);
    return p;
}

Picture mutate(Rng &rng, const Picture &base, int colors)
{
    Picture p = base;
    // An empty picture must leave here, as below(0) would divide by zero; the max(1, ...) below
    // guards one-pixel sides likewise.
    if (p.width == 0 || p.height == 0)
        return p;
    int rects = 1 + rng.below(3);
    for (int r = 0; r < rects; r++) {
        int x0 = rng.below(p.width), y0 = rng.below(p.height);
        int x1 = std::min(p.width, x0 + 1 + rng.below(std::max(1, p.width / 2)));
        int y1 = std::min(p.height, y0 + 1 + rng.below(std::max(1, p.height / 2)));
        uint8_t v = uint8_t(rng.below(colors));
        bool noisy = rng.below(2) == 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                p.at(x, y) = noisy ? uint8_t(rng.below(colors)) : v;
    }
    return p;
}

// current starts as all index 0 and palette as zeros, so a delta in the first frame is coded
// against a black page.
Animation::Animation(uint16_t magic, int w, int h, uint32_t speed) : current(w, h)
{
    fields.magic = magic;
    fields.width = uint16_t(w);
    fields.height = uint16_t(h);
    fields.speed = speed;
    if (magic == 0xAF11) {
        fields.firstFrameOffset = 0;
        fields.flags = 0;
    }
}

// The palette chunk goes before the pixels, and is left out when pal is null. For Color64 the file
// keeps the 0..63 values while palette records them times 4, so 63 is expected as 252.
void Animation::addFrame(const Picture &next, Pixels how, Colors colors, const Palette *pal)
{
    std::vector<Bytes> subs;
    if (colors != Colors::None && pal) {
        if (colors == Colors::Color256) {
            subs.push_back(subChunk(4, color256(*pal)));
            palette = *pal;
        } else {
            subs.push_back(subChunk(11, color64(*pal)));
            for (int i = 0; i < 768; i++)
                palette[i] = uint8_t((*pal)[i] * 4);
        }
    }
    Picture shown = next;
    switch (how) {
    case Pixels::ByteRun: subs.push_back(subChunk(15, byteRun(next))); break;
    case Pixels::Copy: subs.push_back(subChunk(16, copy(next))); break;
    case Pixels::DeltaFlc: subs.push_back(subChunk(7, deltaFlc(current, next))); break;
    case Pixels::DeltaFli: subs.push_back(subChunk(12, deltaFli(current, next))); break;
    // Black ignores next: the page recorded is all index 0.
    case Pixels::Black:
        subs.push_back(subChunk(13, {}));
        shown = Picture(current.width, current.height, 0);
        break;
    }
    chunks.push_back(frame(subs));
    // Only now may current change, since the deltas above needed the previous page.
    current = shown;
    pages.push_back(current);
    palettes.push_back(palette);
}

// The index carries on from packet to packet: skip 2, count 3, then skip 1 puts the next colour at
// 6. palette is updated before the inner addFrame, which records it with the page.
void Animation::addFrame(const Picture &next, Pixels how, const std::vector<ColorPacket> &packets)
{
    int index = 0;
    for (const ColorPacket &k : packets) {
        index += k.skip;
        const int count = k.count == 0 ? 256 : k.count;
        for (int i = 0; i < count && index < 256; i++, index++)
            for (int c = 0; c < 3; c++)
                palette[size_t(3 * index + c)] = k.rgb[size_t(3 * i + c)];
    }
    const Palette changed = palette;
    addFrame(next, how);
    Bytes &last = chunks.back();
    const Bytes colors = subChunk(4, colorPackets(packets));
    // The colours go in right behind the 16-byte frame header, ahead of the pixels; size and
    // sub-chunk count are then patched to match.
    last.insert(last.begin() + 16, colors.begin(), colors.end());
    set32(last, 0, uint32_t(last.size()));
    set16(last, 6, uint16_t((last[6] | (last[7] << 8)) + 1));
    palettes.back() = changed;
}

void Animation::addRingFrame()
{
    if (pages.empty())
        return;
    // Only chunks grows, and bytes() takes the frame count from pages, so the header does not
    // count this frame.
    chunks.push_back(frame({subChunk(7, deltaFlc(current, pages.front()))}));
}

// Needs a chunk to have been added. The size field must follow the new length, or the next chunk
// would be looked for in the wrong place.
void Animation::padLastChunk(uint32_t size)
{
    Bytes &last = chunks.back();
    if (size > last.size())
        last.resize(size, 0);
    set32(last, 0, uint32_t(last.size()));
}

void Animation::addEmptyFrame()
{
    chunks.push_back(frame({}));
    pages.push_back(current);
    palettes.push_back(palette);
}

// Works on a copy of the fields, so more frames can be added afterwards and the sizes are worked
// out afresh.
Bytes Animation::bytes() const
{
    HeaderFields f = fields;
    f.frames = uint16_t(pages.size());
    return file(f, chunks);
}

// Height comes before width. The pixels have an inner 6-byte header of their own, so 97 x 61 gives
// an inner size of 5923 and an outer one of 5935.
Bytes stampChunk(const Picture &p)
{
    Bytes b;
    put16(b, uint16_t(p.height));
    put16(b, uint16_t(p.width));
    put16(b, 1);
    put32(b, uint32_t(p.pixels.size() + 6));
    put16(b, 16);
    append(b, copy(p));
    return subChunk(18, b);
}

Picture demoStamp()
{
    Rng rng(1202);
    return randomPicture(rng, 97, 61, 216);
}

Animation partPaintedAnimation(int w, int h, int pages)
{
    Rng rng(uint32_t(w * 131 + h));
    Animation a(0xAF12, w, h, 50);
    const Palette pal = randomPalette(rng);
    Picture p(w, h, 0);
    for (int y = h / 4; y < h / 2; y++)
        for (int x = w / 3; x < w / 2; x++)
            p.at(x, y) = uint8_t(1 + rng.below(255));
    a.addFrame(p, Pixels::DeltaFlc, Colors::Color256, &pal);
    for (int n = 1; n < pages; n++) {
        const int y = h / 4 + rng.below(h / 4);
        for (int x = w / 2; x < w / 2 + w / 6; x++)
            p.at(x, y) = uint8_t(1 + rng.below(255));
        a.addFrame(p, Pixels::DeltaFlc);
    }
    return a;
}

Animation demoAnimation()
{
    Rng rng(2026);
    const int w = 97, h = 61; // odd width: the last-pixel word is used
    Animation a(0xAF12, w, h, 66);
    Palette pal = randomPalette(rng);
    Picture p = randomPicture(rng, w, h);
    a.addFrame(p, Pixels::ByteRun, Colors::Color256, &pal);
    // Replaces the chunk and leaves the recorded page alone: the stamp is extra, palette and
    // pixels are the same. demoStamp has its own generator, so the draws that follow do not shift.
    a.chunks[0] = frame({stampChunk(demoStamp()), subChunk(4, color256(pal)), subChunk(15, byteRun(p))});
    for (int i = 0; i < 6; i++) {
        p = mutate(rng, p);
        a.addFrame(p, Pixels::DeltaFlc);
    }
    Palette six = randomPalette(rng, true);
    p = mutate(rng, p);
    a.addFrame(p, Pixels::DeltaFlc, Colors::Color64, &six);
    a.addEmptyFrame();
    p = randomPicture(rng, w, h);
    a.addFrame(p, Pixels::Copy);
    a.addFrame(p, Pixels::Black);
    // The page before is black, so the change starts from an empty picture too.
    p = mutate(rng, Picture(w, h, 0));
    a.addFrame(p, Pixels::DeltaFli, Colors::Color256, &pal);
    return a;
}

bool writeFile(const std::string &path, const Bytes &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing comes first so that it happens after a failed write as well; it also flushes, and
    // can fail itself.
    return std::fclose(f) == 0 && ok;
}

// A file that cannot be opened and an empty one both give an empty result.
Bytes readFile(const std::string &path)
{
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

} // namespace fx
