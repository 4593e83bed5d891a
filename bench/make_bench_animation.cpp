// Writes the benchmark animation: 640 x 480, 1000 pages, a key frame and
// then DELTA_FLC frames in which a few shapes move over a busy background.
#include <stdio.h>
#include <stdlib.h>

#include "flic_builder.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: flic-make-bench-animation OUT.flc [PAGES]\n");
        return 2;
    }
    const int pages = argc > 2 ? atoi(argv[2]) : 1000;
    const int w = 640, h = 480;
    fx::Rng rng(7);
    fx::Animation a(0xAF12, w, h, 40);
    fx::Palette pal = fx::randomPalette(rng);
    fx::Picture background = fx::randomPicture(rng, w, h);
    a.addFrame(background, fx::Pixels::ByteRun, fx::Colors::Color256, &pal);
    fx::Picture p = background;
    for (int i = 1; i < pages; i++) {
        fx::Picture next = background;
        // Three boxes of about 120 x 90 pixels moving across the picture,
        // and a band of noise: about a sixth of the picture changes a frame.
        for (int b = 0; b < 3; b++) {
            int x0 = (i * (3 + b) + b * 200) % (w - 120), y0 = (i * (2 + b) + b * 130) % (h - 90);
            for (int y = y0; y < y0 + 90; y++)
                for (int x = x0; x < x0 + 120; x++)
                    next.at(x, y) = uint8_t(16 + b * 8 + ((x + y + i) & 7));
        }
        int band = (i * 5) % (h - 20);
        for (int y = band; y < band + 20; y++)
            for (int x = 0; x < w; x++)
                next.at(x, y) = uint8_t(rng.below(256));
        a.addFrame(next, fx::Pixels::DeltaFlc);
        p = next;
    }
    if (!fx::writeFile(argv[1], a.bytes())) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
