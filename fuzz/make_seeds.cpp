// Writes seed inputs for the fuzz targets into a folder: small animations
// built by the test fixture builder, one for each kind of chunk the reader
// knows and each layout an edit meets, and the demo animation. Every seed
// ends with a control byte, as the targets read their inputs.
#include <stdio.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#endif

#include <string>
#include <utility>
#include <vector>

#include "flic_builder.h"

namespace {

using fx::Animation;
using fx::Bytes;
using fx::Colors;
using fx::Picture;
using fx::Pixels;

// Wraps data as a stamp sub-chunk: height, width and 1 as 16-bit fields, then an inner chunk with
// its own size and type. The inner size counts its 4-byte size field and 2-byte type as well as
// the data, so a 256-byte table gives 262.
Bytes stampPayload(uint16_t type, const Picture &p, const Bytes &data)
{
    Bytes b;
    fx::put16(b, uint16_t(p.height));
    fx::put16(b, uint16_t(p.width));
    fx::put16(b, 1);
    fx::put32(b, uint32_t(data.size() + 6));
    fx::put16(b, type);
    fx::append(b, data);
    return fx::subChunk(18, b);
}

// An animation whose pages are drawn with how, with a palette first.
Animation pages(uint16_t magic, int w, int h, int count, Pixels how, uint32_t seed)
{
    // Palette, first picture and changes are all drawn from this one generator, so reordering the
    // calls changes the seed's contents.
    fx::Rng rng(seed);
    Animation a(magic, w, h, 5);
    fx::Palette pal = fx::randomPalette(rng, magic == 0xAF11);
    Picture p = fx::randomPicture(rng, w, h, 16);
    // The first page is byte-run coded whatever how says, which gives the later delta pages a full
    // picture to change. With count 1, how is never used.
    a.addFrame(p, Pixels::ByteRun, magic == 0xAF11 ? Colors::Color64 : Colors::Color256, &pal);
    for (int i = 1; i < count; i++) {
        p = fx::mutate(rng, p, 16);
        a.addFrame(p, how);
    }
    return a;
}

std::vector<std::pair<std::string, Bytes>> seeds()
{
    std::vector<std::pair<std::string, Bytes>> out;
    // Shared by the blocks below that draw their own pictures, so moving or adding a draw alters
    // the ones after it.
    fx::Rng rng(7);

    out.push_back({"demo.flc", fx::demoAnimation().bytes()});
    out.push_back({"header-only.flc", fx::file({}, {})});

    {
        Animation a = pages(0xAF12, 9, 5, 4, Pixels::DeltaFlc, 1);
        a.addRingFrame();
        out.push_back({"delta-flc-ring.flc", a.bytes()});
    }
    out.push_back({"delta-flc.flc", pages(0xAF12, 8, 6, 3, Pixels::DeltaFlc, 2).bytes()});
    out.push_back({"delta-fli.fli", pages(0xAF11, 7, 4, 3, Pixels::DeltaFli, 3).bytes()});
    out.push_back({"copy.flc", pages(0xAF12, 6, 3, 2, Pixels::Copy, 4).bytes()});
    out.push_back({"black.flc", pages(0xAF12, 5, 5, 3, Pixels::Black, 5).bytes()});
    out.push_back({"byte-run.fli", pages(0xAF11, 10, 2, 2, Pixels::ByteRun, 6).bytes()});
    {
        Animation a = pages(0xAF12, 4, 2, 1, Pixels::ByteRun, 7);
        a.addRingFrame();
        out.push_back({"one-page-ring.flc", a.bytes()});
    }
    {
        Animation a = pages(0xAF12, 6, 4, 2, Pixels::DeltaFlc, 8);
        a.addEmptyFrame();
        // The packets carry three bytes per colour: 9 bytes for 3 colours, then 3 bytes for 1.
        a.addFrame(fx::randomPicture(rng, 6, 4, 8), Pixels::DeltaFlc,
                   std::vector<fx::ColorPacket>{{2, 3, Bytes(9, 0x40)}, {10, 1, {1, 2, 3}}});
        a.padLastChunk(400);
        out.push_back({"empty-packets-padded.flc", a.bytes()});
    }
    {
        // A prefix chunk at 128 in front of the frames.
        Animation a = pages(0xAF12, 5, 3, 3, Pixels::DeltaFlc, 9);
        a.addRingFrame();
        a.chunks.insert(a.chunks.begin(), fx::chunk(0xF100, Bytes(10, 0)));
        fx::HeaderFields f = a.fields;
        // The file is put together from raw chunks here, so the frame count is set by hand. It
        // comes from the pages, because the chunk list also holds the prefix.
        f.frames = uint16_t(a.pages.size());
        out.push_back({"prefix.flc", fx::file(f, a.chunks)});
    }
    {
        // Stamps of each kind in a first frame.
        const Picture stamp = fx::randomPicture(rng, 6, 4, 216);
        Animation a = pages(0xAF12, 12, 8, 2, Pixels::DeltaFlc, 10);
        Bytes &first = a.chunks[0];
        // Returns the animation with sub placed first in its first frame. It works on copies, so a
        // stays free of stamps and each call starts from the same frame.
        const auto withStamp = [&](const Bytes &sub) {
            Animation b = a;
            Bytes frame = first;
            // The first 16 bytes are the frame's header, so its sub-chunks start at offset 16.
            frame.insert(frame.begin() + 16, sub.begin(), sub.end());
            fx::Bytes sized = frame;
            // The header must match the grown frame: its size is the little-endian 32-bit value at
            // offset 0, so 0x1234 is stored as 34 12 00 00.
            sized[0] = uint8_t(sized.size());
            sized[1] = uint8_t(sized.size() >> 8);
            sized[2] = uint8_t(sized.size() >> 16);
            sized[3] = uint8_t(sized.size() >> 24);
            // The sub-chunk count at offset 6 goes up by one for the stamp.
            const uint16_t count = uint16_t(sized[6] | (sized[7] << 8));
            sized[6] = uint8_t(count + 1);
            sized[7] = uint8_t((count + 1) >> 8);
            b.chunks[0] = sized;
            return b.bytes();
        };
        out.push_back({"stamp-copy.flc", withStamp(fx::stampChunk(stamp))});
        out.push_back({"stamp-brun.flc", withStamp(stampPayload(15, stamp, fx::byteRun(stamp)))});
        // Entries wrap at 216 to stay within the cube palette: 215 stays 215, 216 becomes 0 and
        // 255 becomes 39.
        Bytes table(256);
        for (int i = 0; i < 256; i++)
            table[size_t(i)] = uint8_t(i % 216);
        out.push_back({"stamp-xlat.flc", withStamp(stampPayload(18, stamp, table))});
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: flic-fuzz-seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
#if defined(_WIN32)
    // The result is ignored because the folder may exist already; if it could not be made, the
    // first write below fails.
    _mkdir(dir.c_str());
#else
    mkdir(dir.c_str(), 0755);
#endif
    for (auto &seed : seeds()) {
        Bytes bytes = seed.second;
        bytes.push_back(1); // the control byte
        if (!fx::writeFile(dir + "/" + seed.first, bytes)) {
            fprintf(stderr, "flic-fuzz-seeds: cannot write %s/%s\n", dir.c_str(),
                    seed.first.c_str());
            return 1;
        }
    }
    return 0;
}
