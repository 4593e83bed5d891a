// Draws the frames of the demo animation as truecolour PNG files through
// libspng: a shaded ball bouncing over a checkered floor under an evening
// sky, with its shadow. The sky and the floor do not move, so one palette
// for all frames keeps their colours from frame to frame.
//
//   flic-drawframes OUTDIR [FRAMES [WIDTH HEIGHT]]
//
// writes OUTDIR/frame-001.png, frame-002.png ...
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <spng.h>

namespace {

struct Rgb {
    double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double clamp01(double v)
{
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

// One frame at phase t in [0, 1): the ball's height follows a bounce, its
// position a slow sweep from left to right and back.
std::vector<unsigned char> drawFrame(int w, int h, double t)
{
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    const double horizon = h * 0.62;
    const double pi = 3.14159265358979323846;
    const double radius = h * 0.13;
    const double cx = w * (0.5 + 0.32 * sin(2 * pi * t));
    const double bounce = fabs(sin(2 * pi * t * 2)); // two bounces a loop
    const double floorY = h * 0.86;
    const double cy = floorY - radius - bounce * h * 0.42;
    const Rgb skyTop{0.10, 0.12, 0.35}, skyLow{0.98, 0.55, 0.30};
    const Rgb tileA{0.85, 0.82, 0.74}, tileB{0.25, 0.30, 0.36};
    const Rgb ballBase{0.85, 0.12, 0.18}, light{1.0, 0.95, 0.85};

    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            Rgb c;
            if (y < horizon) {
                c = mix(skyTop, skyLow, pow(y / horizon, 1.6));
                // A setting sun on the horizon.
                const double dx = x - w * 0.78, dy = y - horizon;
                const double d = sqrt(dx * dx + dy * dy);
                if (d < h * 0.12)
                    c = mix(c, Rgb{1.0, 0.85, 0.45}, clamp01((h * 0.12 - d) / 3.0));
            } else {
                // Floor tiles in perspective.
                const double depth = (y - horizon + 1) / (h - horizon);
                const double u = (x - w / 2.0) / (depth * w) * 4.0;
                const double v = 1.0 / depth * 2.0;
                const bool odd = (static_cast<int>(floor(u)) + static_cast<int>(floor(v))) & 1;
                c = mix(odd ? tileA : tileB, skyLow, 0.35 * (1 - depth));
                // The ball's shadow, smaller and fainter as the ball rises.
                const double sx = (x - cx) / (radius * (1.2 - 0.4 * bounce));
                const double sy = (y - floorY) / (radius * 0.28 * (1.2 - 0.4 * bounce));
                const double s = sx * sx + sy * sy;
                if (s < 1)
                    c = mix(c, Rgb{0.05, 0.05, 0.08}, (1 - s) * (0.65 - 0.35 * bounce));
            }
            // The ball, lit from the upper left.
            const double bx = (x - cx) / radius, by = (y - cy) / radius;
            const double r2 = bx * bx + by * by;
            if (r2 <= 1) {
                const double bz = sqrt(1 - r2);
                const double lambert = clamp01(-0.45 * bx - 0.55 * by + 0.70 * bz);
                const double shine = pow(clamp01(-0.3 * bx - 0.4 * by + 0.87 * bz), 24);
                Rgb ball = mix(Rgb{0.12, 0.02, 0.04}, ballBase, lambert);
                ball = mix(ball, light, shine);
                c = mix(c, ball, clamp01((1 - r2) * radius)); // smooth edge
            }
            unsigned char *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(lround(clamp01(c.r) * 255));
            p[1] = static_cast<unsigned char>(lround(clamp01(c.g) * 255));
            p[2] = static_cast<unsigned char>(lround(clamp01(c.b) * 255));
        }
    }
    return rgb;
}

bool writePng(const std::string &path, int w, int h, const std::vector<unsigned char> &rgb)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(w);
    ihdr.height = static_cast<uint32_t>(h);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    int rc = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    return fclose(f) == 0 && rc == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3 && argc != 5) {
        fprintf(stderr, "usage: flic-drawframes OUTDIR [FRAMES [WIDTH HEIGHT]]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int frames = argc > 2 ? atoi(argv[2]) : 36;
    const int w = argc > 4 ? atoi(argv[3]) : 320;
    const int h = argc > 4 ? atoi(argv[4]) : 200;
    if (frames < 1 || frames > 9999 || w < 1 || h < 1 || w > 4096 || h > 4096) {
        fprintf(stderr, "flic-drawframes: FRAMES 1 to 9999, sizes 1 to 4096\n");
        return 2;
    }
    for (int i = 0; i < frames; i++) {
        char name[32];
        snprintf(name, sizeof name, "/frame-%03d.png", i + 1);
        if (!writePng(dir + name, w, h, drawFrame(w, h, static_cast<double>(i) / frames))) {
            fprintf(stderr, "flic-drawframes: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
