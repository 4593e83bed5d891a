// Writes the benchmark animations.
//
//   flic-make-bench-animation OUT.flc [PAGES]
//       640 x 480, PAGES pages (1000) of the moving-shapes scene as DELTA_FLC.
//   flic-make-bench-animation OUT KIND WIDTH HEIGHT PAGES
//       KIND delta-flc: a BYTE_RUN key frame, then DELTA_FLC frames in which
//                  three boxes move over a busy background and a band of
//                  noise runs down the picture (about a sixth of it changes
//                  a frame); an FLC file with a ring frame.
//            byte-run: the same scene, every frame a whole BYTE_RUN picture
//                  whose lines have runs, as drawn pictures do.
//            delta-fli: an FLI file of the scene: COLOR_64 palette, a BYTE_RUN
//                  key frame, then DELTA_FLI frames.
//
// Prints the file's size in bytes. For delta-flc that is the size of the
// plain encoding of the pages: the first as BYTE_RUN, every later one as
// one DELTA_FLC of its change (plus the ring frame back to the first).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "flic_builder.h"

namespace {

// The background: busy where the scene asks for it, in runs of 1 to 16
// pixels where the picture is to compress as drawn pictures do.
fx::Picture background(fx::Rng &rng, int w, int h, bool runs)
{
    if (!runs)
        return fx::randomPicture(rng, w, h);
    fx::Picture p(w, h);
    for (int y = 0; y < h; y++) {
        int x = 0;
        while (x < w) {
            const int n = 1 + rng.below(16);
            const uint8_t v = uint8_t(rng.below(256));
            for (int k = 0; k < n && x < w; k++, x++)
                p.at(x, y) = v;
        }
    }
    return p;
}

// Page i of the scene (i from 1): the background with three boxes of about
// a fifth of the picture's sides and a band of noise a twenty-fourth of its
// height.
fx::Picture scene(fx::Rng &rng, const fx::Picture &bg, int i)
{
    const int w = bg.width, h = bg.height;
    const int bw = w * 3 / 16 > 0 ? w * 3 / 16 : 1, bh = h * 3 / 16 > 0 ? h * 3 / 16 : 1;
    fx::Picture next = bg;
    for (int b = 0; b < 3; b++) {
        const int x0 = (i * (3 + b) + b * w * 5 / 16) % (w - bw > 0 ? w - bw : 1);
        const int y0 = (i * (2 + b) + b * h * 4 / 15) % (h - bh > 0 ? h - bh : 1);
        for (int y = y0; y < y0 + bh && y < h; y++)
            for (int x = x0; x < x0 + bw && x < w; x++)
                next.at(x, y) = uint8_t(16 + b * 8 + ((x + y + i) & 7));
    }
    const int bandHeight = h / 24 > 0 ? h / 24 : 1;
    const int band = (i * 5) % (h - bandHeight > 0 ? h - bandHeight : 1);
    for (int y = band; y < band + bandHeight && y < h; y++)
        for (int x = 0; x < w; x++)
            next.at(x, y) = uint8_t(rng.below(256));
    return next;
}

int usage()
{
    fprintf(stderr, "usage: flic-make-bench-animation OUT.flc [PAGES]\n"
                    "       flic-make-bench-animation OUT delta-flc|byte-run|delta-fli WIDTH HEIGHT "
                    "PAGES\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string kind = "delta-flc";
    int w = 640, h = 480, pages = 1000;
    if (argc == 2 || argc == 3) {
        if (argc == 3)
            pages = atoi(argv[2]);
    } else if (argc == 6) {
        kind = argv[2];
        w = atoi(argv[3]);
        h = atoi(argv[4]);
        pages = atoi(argv[5]);
    } else {
        return usage();
    }
    if (w < 2 || h < 2 || w > 65535 || h > 65535 || pages < 1 || pages > 65535)
        return usage();
    const bool fli = kind == "delta-fli";
    const bool byteRun = kind == "byte-run";
    if (!fli && !byteRun && kind != "delta-flc")
        return usage();

    fx::Rng rng(7);
    fx::Animation a(fli ? 0xAF11 : 0xAF12, w, h, fli ? 3 : 40);
    fx::Palette pal = fx::randomPalette(rng, fli);
    const fx::Picture bg = background(rng, w, h, byteRun);
    a.addFrame(bg, fx::Pixels::ByteRun, fli ? fx::Colors::Color64 : fx::Colors::Color256, &pal);
    for (int i = 1; i < pages; i++) {
        const fx::Picture next = scene(rng, bg, i);
        a.addFrame(next, byteRun ? fx::Pixels::ByteRun : fli ? fx::Pixels::DeltaFli
                                                              : fx::Pixels::DeltaFlc);
    }
    if (!fli)
        a.addRingFrame();
    const fx::Bytes bytes = a.bytes();
    if (!fx::writeFile(argv[1], bytes)) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    printf("%zu\n", bytes.size());
    return 0;
}
