// Saving through fltSave from images held in memory: a 320 x 200 animation
// of 400 pages built page by page (a new file, then appends), and one page
// appended to a 1000-page file, to one of 1000 pages of small changes and to
// a 10-page file, timed side by side. The files go to the directory given.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "flic_builder.h"
#include "save_host.h"

namespace {

constexpr int kWidth = 320, kHeight = 200;

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Page i of the animation: a ball moving over a gradient, a band of noise
// (none for a light animation, whose changes are small).
fx::Picture pageAt(int i, fx::Rng &rng, bool light = false)
{
    fx::Picture p(kWidth, kHeight);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            p.at(x, y) = uint8_t((x / 10 + y / 10) & 63);
    const int cx = 20 + (i * 3) % (kWidth - 40), cy = 20 + (i * 2) % (kHeight - 40);
    for (int y = cy - 18; y <= cy + 18; y++)
        for (int x = cx - 18; x <= cx + 18; x++)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 18 * 18)
                p.at(x, y) = uint8_t(200 + ((x + i) & 7));
    if (light)
        return p;
    const int band = (i * 5) % (kHeight - 8);
    for (int y = band; y < band + 8; y++)
        for (int x = 0; x < kWidth; x++)
            p.at(x, y) = uint8_t(64 + rng.below(64));
    return p;
}

bool save(const std::string &path, const fx::Picture &p, const fx::Palette &pal, bool append)
{
    fx::SaveHost host(p, pal, true);
    const int32_t result = append ? host.append(path) : host.save(path);
    if (result != ResultOk)
        fprintf(stderr, "fltSave of %s failed: %d\n", path.c_str(), result);
    return result == ResultOk;
}

// Builds an animation of pages pages at path; the seconds it took.
double build(const std::string &path, int pages, const fx::Palette &pal, bool light = false)
{
    remove(path.c_str());
    fx::Rng rng(3);
    std::vector<fx::Picture> images;
    for (int i = 0; i < pages; i++)
        images.push_back(pageAt(i, rng, light));
    const double t0 = now();
    for (int i = 0; i < pages; i++)
        if (!save(path, images[size_t(i)], pal, i > 0))
            exit(1);
    return now() - t0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    const int runs = argc > 2 ? atoi(argv[2]) : 15;
    fx::Rng rng(1);
    const fx::Palette pal = fx::randomPalette(rng);

    const std::string anim = dir + "/save-320x200x400.flc";
    const double t = build(anim, 400, pal);
    const long bytes = fileSize(anim);
    printf("build 320x200x400  %.3f s, %.0f pages/s, %ld bytes (%.0f bytes/page)\n", t, 400 / t,
           bytes, double(bytes) / 400);

    const std::string small = dir + "/save-320x200x10.flc";
    const std::string large = dir + "/save-320x200x1000.flc";
    // Small changes: a replay from the last self-contained frame steps over
    // many more frames before it reaches the bound.
    const std::string light = dir + "/save-320x200x1000-light.flc";
    build(small, 10, pal);
    build(large, 1000, pal);
    build(light, 1000, pal, true);
    // One page appended to each, in turn; the files grow by a page a run.
    fx::Rng pages(9);
    std::vector<double> times[3];
    const std::string *files[3] = {&small, &large, &light};
    for (int i = 0; i < runs; i++) {
        for (int which = 0; which < 3; which++) {
            const fx::Picture p = pageAt(500 + i, pages, which == 2);
            const double t0 = now();
            if (!save(*files[which], p, pal, true))
                return 1;
            times[which].push_back(now() - t0);
        }
    }
    const double s = median(times[0]) * 1000, l = median(times[1]) * 1000;
    const double d = median(times[2]) * 1000;
    printf("append to 10 pages   %.3f ms (median of %d)\n", s, runs);
    printf("append to 1000 pages %.3f ms (median of %d), %.2f x the 10-page append\n", l, runs,
           l / s);
    printf("append to 1000 pages of small changes %.3f ms (median of %d), %.2f x the 10-page "
           "append\n",
           d, runs, d / s);
    return 0;
}
