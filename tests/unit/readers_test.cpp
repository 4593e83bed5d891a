// What other readers make of the animations flic builds and edits. Each
// scenario builds an animation from indexed PNG pages with `flic build`,
// then edits it step by step with the CLI; after the build and after every
// step the file is read with the filter, with ffmpeg, Pillow, GStreamer's
// flxdec and Allegro 4's FLI player, and every page, its last column at odd
// widths included, must show the same colours in every reader. Each reader
// runs once a state of the file and gives all its pages at once.
//
// The pages are words of a small alphabet: a, b, c, ... are one picture
// changed a little at a time (delta frames pay), upper-case letters are
// noise (no change pays, so key frames are written), "=" is a picture of
// pixel pairs (every two pixels of a line alike, each pair another colour:
// the most packets a line a run coder can make), and a digit after the
// letter picks another palette. A page equal to the one before it is held;
// a last page equal to page 1 makes the ring frame change nothing.
//
// The readers differ in what they show:
// - ffmpeg and GStreamer show the ring frame as one more page, which must
//   be page 1;
// - Pillow reads the pages the header counts and shows them all in page
//   1's colours (it takes no colour chunk after the first frame's), so its
//   indices are compared;
// - GStreamer gives colours only (BGRx pages), one a frame chunk that
//   holds sub-chunks;
// - Allegro gives indices and palettes of 6 bits a component, which are
//   compared with the top 6 bits of the filter's; it reads the pages the
//   header counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "reader_pages.h"
#include "test_util.h"

namespace {

using fx::Bytes;
using fx::HostPage;
using fx::Palette;
using fx::Picture;

// A page as a reader shows it: colours (at the reader's precision), and
// palette indices when the reader gives them.
struct Shown {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;   // red, green, blue, row by row
    std::vector<uint8_t> index; // empty when the reader gives colours only
};

Shown shownOf(const HostPage &p)
{
    Shown s;
    s.width = p.picture.width;
    s.height = p.picture.height;
    s.index = p.picture.pixels;
    s.rgb.reserve(3 * s.index.size());
    for (uint8_t i : s.index)
        for (int c = 0; c < 3; c++)
            s.rgb.push_back(p.palette[size_t(3 * i + c)]);
    return s;
}

// The pages of an indexed reader as Shown pages.
template <typename Read>
bool indexedPages(Read read, std::vector<Shown> *pages, std::string *error)
{
    std::vector<HostPage> got;
    const bool ok = read(&got, error);
    for (const HostPage &p : got)
        pages->push_back(shownOf(p));
    return ok;
}

bool ffmpegShown(const std::string &path, int w, int h, std::vector<Shown> *pages,
                 std::string *error)
{
    return indexedPages(
        [&](std::vector<HostPage> *got, std::string *e) { return fx::ffmpegPages(path, w, h, got, e); },
        pages, error);
}

bool pillowShown(const std::string &path, int, int, std::vector<Shown> *pages, std::string *error)
{
    return indexedPages(
        [&](std::vector<HostPage> *got, std::string *e) { return fx::pillowPages(path, got, e); },
        pages, error);
}

bool allegroShown(const std::string &path, int, int, std::vector<Shown> *pages,
                  std::string *error)
{
    return indexedPages(
        [&](std::vector<HostPage> *got, std::string *e) { return fx::allegroPages(path, got, e); },
        pages, error);
}

bool gstreamerShown(const std::string &path, int w, int h, std::vector<Shown> *pages,
                    std::string *error)
{
    std::vector<fx::ColourPage> got;
    const bool ok = fx::gstreamerPages(path, w, h, &got, error);
    for (const fx::ColourPage &p : got)
        pages->push_back(Shown{p.width, p.height, p.rgb, {}});
    return ok;
}

struct Reader {
    const char *name;
    bool (*available)();
    bool (*pages)(const std::string &path, int w, int h, std::vector<Shown> *, std::string *);
    bool showsRingFrame; // the ring frame as one more page
    bool firstPalette;   // every page in page 1's colours
    int bits;            // a colour component's: 8, or the top 6 of ours
};

const Reader kReaders[] = {
    {"ffmpeg", fx::haveFfmpeg, ffmpegShown, true, false, 8},
    {"Pillow", fx::havePillow, pillowShown, false, true, 8},
    {"GStreamer", fx::haveGstreamer, gstreamerShown, true, false, 8},
    {"Allegro", fx::haveAllegro, allegroShown, false, false, 6},
};

// Where got shows another colour than want at the reader's precision, or
// another index when it gives indices: the first such pixel and how many
// there are; "" when none.
std::string difference(const Shown &got, const HostPage &want, const Palette &palette, int bits)
{
    if (got.width != want.picture.width || got.height != want.picture.height)
        return std::to_string(got.width) + " x " + std::to_string(got.height) + " pixels";
    const int shift = 8 - bits;
    std::ostringstream first;
    int count = 0;
    for (int y = 0; y < got.height; y++)
        for (int x = 0; x < got.width; x++) {
            const size_t at = size_t(y) * size_t(got.width) + size_t(x);
            const int i = want.picture.at(x, y);
            bool same = got.index.empty() || got.index[at] == i;
            for (int c = 0; c < 3; c++)
                same = same && got.rgb[3 * at + size_t(c)] == palette[size_t(3 * i + c)] >> shift;
            if (same || count++ > 0)
                continue;
            first << "first differing pixel (" << x << ", " << y << "): " << int(got.rgb[3 * at])
                  << " " << int(got.rgb[3 * at + 1]) << " " << int(got.rgb[3 * at + 2]);
            if (!got.index.empty())
                first << " (index " << int(got.index[at]) << ")";
            first << ", want " << (palette[size_t(3 * i)] >> shift) << " "
                  << (palette[size_t(3 * i + 1)] >> shift) << " "
                  << (palette[size_t(3 * i + 2)] >> shift) << " (index " << i << ")";
        }
    if (count == 0)
        return "";
    return first.str() + "; " + std::to_string(count) + " pixels differ";
}

// A file on disk and the pages it should show, read by the filter and by
// every reader.
class ReaderCheck : public testing::Test {
protected:
    void SetUp() override
    {
        for (const Reader &r : kReaders)
            if (!r.available())
                missing_ += std::string(missing_.empty() ? "" : ", ") + r.name;
        ASSERT_FALSE(dir_.path().empty());
        file_ = dir_.path() + "/anim.flc";
    }

    // At the end of a test: a skip that names the readers left out.
    void skipMissing()
    {
        if (!missing_.empty() && !HasFailure())
            GTEST_SKIP() << missing_ << " not installed: the pages were read with the others only";
    }

    // The filter against pages_, then every reader against the filter; a
    // reader named by refuses is to fail on the file instead.
    void check(const std::string &where, const char *refuses = nullptr);
    void compare(const std::string &where, const Reader &reader, const std::vector<HostPage> &ours);

    fx::TempDir dir_;
    std::string file_, missing_;
    int width_ = 0, height_ = 0;
    std::vector<HostPage> pages_; // what the file should show
};

void ReaderCheck::check(const std::string &where, const char *refuses)
{
    std::vector<HostPage> ours;
    ASSERT_EQ(fx::hostLoadAll(file_, &ours), ResultOk)
        << where << ": the filter cannot load the pages";
    ASSERT_EQ(ours.size(), pages_.size()) << where;
    for (size_t n = 0; n < ours.size(); n++) {
        EXPECT_EQ(difference(shownOf(ours[n]), pages_[n], pages_[n].palette, 8), "")
            << where << ", page " << n + 1 << ", the filter against the page as built";
        EXPECT_EQ(ours[n].palette, pages_[n].palette) << where << ", palette of page " << n + 1;
    }
    for (const Reader &r : kReaders) {
        if (!r.available())
            continue;
        if (refuses && std::string(refuses) == r.name) {
            std::vector<Shown> theirs;
            std::string said;
            EXPECT_FALSE(r.pages(file_, width_, height_, &theirs, &said))
                << where << ": " << r.name << " now reads the file";
            continue;
        }
        compare(where, r, ours);
    }
}

void ReaderCheck::compare(const std::string &where, const Reader &reader,
                          const std::vector<HostPage> &ours)
{
    std::vector<Shown> theirs;
    std::string said;
    const bool ok = reader.pages(file_, width_, height_, &theirs, &said);
    const std::string who = where + ", " + reader.name;
    if (!ok)
        ADD_FAILURE() << who << " fails after " << theirs.size() << " of " << ours.size()
                      << " pages: " << said;
    // The pages it shows, and the ring frame as page 1 when it shows one.
    std::vector<HostPage> want = ours;
    if (reader.showsRingFrame)
        want.push_back(ours[0]);
    if (ok && theirs.size() != want.size())
        ADD_FAILURE() << who << " shows " << theirs.size() << " pages, want " << want.size()
                      << (reader.showsRingFrame ? " (the ring frame as the last)" : "");
    std::string differing, first;
    for (size_t n = 0; n < want.size() && n < theirs.size(); n++) {
        const Palette &palette = reader.firstPalette ? ours[0].palette : want[n].palette;
        const std::string d = difference(theirs[n], want[n], palette, reader.bits);
        if (d.empty())
            continue;
        differing += (differing.empty() ? "" : ", ") + std::to_string(n + 1);
        if (first.empty())
            first = "page " + std::to_string(n + 1) +
                    (n == ours.size() ? " (the ring frame)" : "") + ": " + d;
    }
    if (!differing.empty())
        ADD_FAILURE() << who << ": pages " << differing << " of " << theirs.size() << " differ; "
                      << first << (said.empty() || !ok ? "" : "; it says: " + said);
}

struct Scenario {
    const char *name;
    int width, height;
    const char *pages;              // the pages of the build
    std::vector<const char *> steps; // edits: append X, insert P X, replace P X, delete P, delay MS
};

const Scenario kScenarios[] = {
    {"Held320", 320, 24, "a a b",
     {"append b", "insert 2 N", "replace 2 a", "insert 4 b", "delete 3", "append c2", "replace 6 a",
      "delay 70"}},
    {"Odd317", 317, 30, "a b N c a",
     {"append c", "insert 1 d", "replace 3 a2", "delete 2", "append M", "delete 6", "delay 40"}},
    {"Wide642", 642, 24, "a N N b b",
     {"append M", "insert 3 c", "replace 2 b", "delete 4", "append a", "delay 10"}},
    {"Tiny1x1", 1, 1, "a", {"append a", "append b", "insert 1 b", "replace 2 a", "delete 1"}},
    {"Small3x5", 3, 5, "a b a", {"append N", "insert 2 a", "replace 1 c", "delete 3", "delay 5"}},
    {"Screen320x200", 320, 200, "a b b N c",
     {"append =", "insert 2 a2", "replace 4 M", "delete 1", "insert 1 b", "append b", "replace 7 a",
      "delay 20"}},
    {"Odd317x200", 317, 200, "a N b b",
     {"append c2", "insert 3 =", "replace 1 M", "delete 2", "append a", "replace 5 d", "delay 30"}},
    {"Wide642x200", 642, 200, "a = b N",
     {"append c", "insert 2 =2", "replace 3 a", "delete 4", "append c", "insert 1 M", "delay 15"}},
    {"Line3x1", 3, 1, "a b b",
     {"append N", "insert 1 c2", "replace 2 a", "delete 3", "append a", "append a"}},
    {"Narrow4x200", 4, 200, "a N a",
     {"append b", "insert 2 a", "replace 1 c2", "delete 3", "append =", "append M", "delay 25"}},
};

void PrintTo(const Scenario &s, std::ostream *out) { *out << s.name; }

// Every pixel of its own colour: no change from any page pays.
Picture noise(char letter, int w, int h)
{
    fx::Rng rng(uint32_t(letter) * 2654435761u);
    Picture p(w, h);
    for (uint8_t &v : p.pixels)
        v = uint8_t(rng.below(256));
    return p;
}

// Pixel pairs: every two pixels of a line alike, each pair unlike the one
// before.
Picture pairs(int w, int h)
{
    fx::Rng rng(99);
    Picture p(w, h);
    for (int y = 0; y < h; y++) {
        uint8_t v = 0;
        for (int x = 0; x < w; x += 2) {
            v = uint8_t(v + 1 + rng.below(255));
            p.at(x, y) = v;
            if (x + 1 < w)
                p.at(x + 1, y) = v;
        }
    }
    return p;
}

// a, then b a few rectangles away from a, c from b, and so on.
Picture changing(char letter, int w, int h)
{
    fx::Rng rng(7);
    Picture p = fx::randomPicture(rng, w, h);
    for (char c = 'a'; c < letter; c++) {
        Picture next = fx::mutate(rng, p);
        while (next == p)
            next = fx::mutate(rng, p);
        p = next;
    }
    return p;
}

HostPage pageOf(const std::string &word, int w, int h)
{
    const char letter = word[0];
    HostPage page;
    page.picture = letter == '=' ? pairs(w, h)
                   : std::isupper(static_cast<unsigned char>(letter)) ? noise(letter, w, h)
                                                                      : changing(letter, w, h);
    fx::Rng rng(word.size() > 1 ? uint32_t(word[1]) : 1u);
    page.palette = fx::randomPalette(rng);
    return page;
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class Readers : public ReaderCheck, public testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override
    {
        ReaderCheck::SetUp();
        width_ = GetParam().width;
        height_ = GetParam().height;
    }

    // flic with the arguments; false, with a failure, when it fails.
    bool run(const std::string &what, const std::string &args)
    {
        const fx::FlicRun r = fx::runFlic(args);
        if (r.status == 0)
            return true;
        ADD_FAILURE() << "scenario " << GetParam().name << ", " << what << ": flic " << args
                      << " exits " << r.status << ": " << r.err;
        return false;
    }

    HostPage page(const std::string &word) const { return pageOf(word, width_, height_); }

    // The page as an indexed PNG, for flic's command line.
    std::string png(const std::string &word)
    {
        const std::string path = dir_.path() + "/" + word + ".png";
        const HostPage p = page(word);
        EXPECT_TRUE(fx::writeIndexedPng(path, p.picture, p.palette)) << path;
        return fx::quoted(path);
    }

    bool build();
    bool edit(const std::string &step);
};

bool Readers::build()
{
    std::string args = "build " + fx::quoted(file_);
    for (const std::string &w : words(GetParam().pages)) {
        args += " " + png(w);
        pages_.push_back(page(w));
    }
    return run("build", args);
}

// One edit by the CLI, and the pages it leaves.
bool Readers::edit(const std::string &step)
{
    const std::vector<std::string> w = words(step);
    const std::string &verb = w[0];
    std::string args = verb + " " + fx::quoted(file_);
    if (verb == "append") {
        pages_.push_back(page(w[1]));
        return run("step " + step, args + " " + png(w[1]));
    }
    args += " " + w[1];
    const long at = std::stol(w[1]) - 1;
    if (verb == "insert" || verb == "replace")
        args += " " + png(w[2]);
    if (verb == "insert")
        pages_.insert(pages_.begin() + at, page(w[2]));
    else if (verb == "replace")
        pages_[size_t(at)] = page(w[2]);
    else if (verb == "delete")
        pages_.erase(pages_.begin() + at);
    return run("step " + step, args);
}

TEST_P(Readers, ReadEveryPageAsTheFilterDoes)
{
    const Scenario &s = GetParam();
    const std::string name = "scenario " + std::string(s.name) + ", ";
    if (!build())
        return;
    check(name + "the build of " + std::string(s.pages));
    for (size_t k = 0; k < s.steps.size() && !HasFatalFailure(); k++) {
        if (!edit(s.steps[k]))
            return;
        check(name + "step " + std::to_string(k + 1) + " (" + s.steps[k] + ")");
    }
    skipMissing();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Readers, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

// DELTA_FLC from prev to next with no last-pixel word: a packet starts at
// any pixel, and one whose last word would pass the last column starts a
// pixel earlier, writing again a pixel that did not change. Changed pixels
// with one unchanged pixel between them go in one packet. Empty when a line
// cannot be coded so: when its changes, so joined, cover an odd number of
// pixels from the first column to the last.
Bytes deltaFlcAnyOffset(const Picture &prev, const Picture &next)
{
    const int w = next.width;
    Bytes lines;
    uint16_t lineCount = 0;
    int skipped = 0;
    for (int y = 0; y < next.height; y++) {
        auto changed = [&](int x) { return prev.at(x, y) != next.at(x, y); };
        // The changed stretches, [start, end) each.
        std::vector<std::pair<int, int>> stretches;
        for (int x = 0; x < w; x++)
            if (changed(x)) {
                if (!stretches.empty() && x - stretches.back().second <= 1)
                    stretches.back().second = x + 1;
                else
                    stretches.push_back({x, x + 1});
            }
        if (stretches.empty()) {
            skipped++;
            continue;
        }
        for (; skipped > 0; skipped -= std::min(skipped, 16384))
            fx::put16(lines, uint16_t(-std::min(skipped, 16384)));
        Bytes packets;
        uint16_t packetCount = 0;
        int at = 0;
        for (auto [start, end] : stretches) {
            if ((end - start) % 2) {
                if (end < w)
                    end++;
                else if (start > at)
                    start--;
                else
                    return {};
            }
            for (; start - at > 255; at += 255, packetCount++) {
                fx::put8(packets, 255);
                fx::put8(packets, 0);
            }
            while (start < end) {
                const int words = std::min(127, (end - start) / 2);
                fx::put8(packets, uint8_t(start - at));
                fx::put8(packets, uint8_t(words));
                for (int k = 0; k < 2 * words; k++)
                    fx::put8(packets, next.at(start + k, y));
                start += 2 * words;
                at = start;
                packetCount++;
            }
        }
        fx::put16(lines, packetCount);
        fx::append(lines, packets);
        lineCount++;
    }
    Bytes b;
    fx::put16(b, lineCount);
    fx::append(b, lines);
    return b;
}

// Deltas inside an FLC file in the forms that every reader is to read right:
// sub-chunks of even size and of 10 bytes at least, one colour packet from
// the first to the last changed entry, and either DELTA_FLI (type 12)
// frames or DELTA_FLC frames with no last-pixel word (a frame whose lines
// cannot be coded so is a DELTA_FLI). Every reader must show them as the
// filter does. The pages: a key frame; a few rectangles changed; the last
// column changed alone on some lines; one pixel changed far into a line (a
// skip of more than 255 pixels, which takes a packet of no pixels); runs of
// one colour; a palette change over a frame that changes no line; and the
// ring frame back to page 1, coded as the other deltas.
// Split frames carry both kinds: a DELTA_FLI of some rows (bands of three
// rows, every other band) and then a DELTA_FLC of the others. ffmpeg,
// Pillow and Allegro read them right; GStreamer refuses any frame of two
// delta sub-chunks ("Could not decode chunk"), whatever their kinds and
// order, so the filter never writes one.
enum class Coding { DeltaFli, DeltaFlcAnyOffset, Split };

struct Crafted {
    Coding coding;
    int width, height;
};

void PrintTo(const Crafted &c, std::ostream *out)
{
    *out << (c.coding == Coding::DeltaFli   ? "DELTA_FLI "
             : c.coding == Coding::Split ? "DELTA_FLI and DELTA_FLC "
                                         : "DELTA_FLC ")
         << c.width << "x"
         << c.height;
}

class DeltasInFlc : public ReaderCheck, public testing::WithParamInterface<Crafted> {
protected:
    void SetUp() override
    {
        ReaderCheck::SetUp();
        width_ = GetParam().width;
        height_ = GetParam().height;
    }

    // A frame of the sub-chunks, each padded to an even size of 10 bytes
    // at least.
    static Bytes frame(const std::vector<std::pair<uint16_t, Bytes>> &subs)
    {
        std::vector<Bytes> chunks;
        for (const auto &s : subs) {
            Bytes payload = s.second;
            payload.resize(std::max<size_t>(4, payload.size() + payload.size() % 2), 0);
            chunks.push_back(fx::subChunk(s.first, payload));
        }
        return fx::frame(chunks);
    }

    // The delta from one picture to the next, as the parameter codes it.
    std::vector<std::pair<uint16_t, Bytes>> delta(const Picture &from, const Picture &to)
    {
        if (GetParam().coding == Coding::DeltaFlcAnyOffset) {
            Bytes flc = deltaFlcAnyOffset(from, to);
            if (!flc.empty()) {
                deltaFlcFrames_++;
                return {{7, flc}};
            }
        }
        if (GetParam().coding == Coding::Split) {
            // The DELTA_FLI takes the changes of its bands, the DELTA_FLC
            // the rest from there.
            Picture between = from;
            for (int y = 0; y < height_; y += 6)
                for (int r = y; r < std::min(height_, y + 3); r++)
                    for (int x = 0; x < width_; x++)
                        between.at(x, r) = to.at(x, r);
            Bytes flc = deltaFlcAnyOffset(between, to);
            if (!(between == to) && !(between == from) && !flc.empty()) {
                splitFrames_++;
                return {{12, fx::deltaFli(from, between)}, {7, flc}};
            }
        }
        return {{12, fx::deltaFli(from, to)}};
    }

    // The page pixels, after the page before (or black), with a palette
    // change when palette differs from the last page's.
    void addPage(const Picture &pixels, const Palette &palette)
    {
        std::vector<std::pair<uint16_t, Bytes>> subs;
        const bool first = pages_.empty();
        const Palette before = first ? Palette{} : pages_.back().palette;
        if (first || before != palette)
            subs.push_back({4, colourChange(before, palette, first)});
        if (first)
            subs.push_back({15, fx::byteRun(pixels)});
        else
            for (auto &d : delta(pages_.back().picture, pixels))
                subs.push_back(d);
        chunks_.push_back(frame(subs));
        pages_.push_back(HostPage{pixels, palette});
    }

    // One COLOR_256 packet from the first to the last changed entry, or of
    // all 256.
    static Bytes colourChange(const Palette &from, const Palette &to, bool whole = false)
    {
        int lo = whole ? 0 : 256, hi = whole ? 255 : -1;
        for (int i = 0; i < 256; i++)
            if (from[size_t(3 * i)] != to[size_t(3 * i)] ||
                from[size_t(3 * i + 1)] != to[size_t(3 * i + 1)] ||
                from[size_t(3 * i + 2)] != to[size_t(3 * i + 2)]) {
                lo = std::min(lo, i);
                hi = std::max(hi, i);
            }
        fx::ColorPacket k{uint8_t(lo), uint8_t(hi - lo + 1), {}}; // a count of 0 is 256
        k.rgb.assign(to.begin() + 3 * lo, to.begin() + 3 * (hi + 1));
        return fx::colorPackets({k});
    }

    void write()
    {
        const HostPage &last = pages_.back(), &first = pages_.front();
        std::vector<std::pair<uint16_t, Bytes>> ring;
        if (last.palette != first.palette)
            ring.push_back({4, colourChange(last.palette, first.palette)});
        for (auto &d : delta(last.picture, first.picture))
            ring.push_back(d);
        std::vector<Bytes> chunks = chunks_;
        chunks.push_back(frame(ring));
        fx::HeaderFields f;
        f.frames = uint16_t(pages_.size());
        f.width = uint16_t(width_);
        f.height = uint16_t(height_);
        f.speed = 50;
        ASSERT_TRUE(fx::writeFile(file_, fx::file(f, chunks)));
    }

    std::vector<Bytes> chunks_;
    int deltaFlcFrames_ = 0;
    int splitFrames_ = 0;
};

TEST_P(DeltasInFlc, EveryReaderShowsThePagesAsTheFilterDoes)
{
    const int w = width_, h = height_;
    fx::Rng rng(uint32_t(w * 1009 + h));
    const Palette one = fx::randomPalette(rng);
    Palette two = one;
    for (int i = 40; i < 48; i++)
        two[size_t(3 * i)] = uint8_t(two[size_t(3 * i)] ^ 0x84);

    Picture p = fx::randomPicture(rng, w, h);
    addPage(p, one);
    p = fx::mutate(rng, p);
    addPage(p, one);
    for (int y = 0; y < h; y += 3)
        p.at(w - 1, y) = uint8_t(p.at(w - 1, y) + 1);
    addPage(p, one);
    p.at(w - 1, h - 1) = uint8_t(p.at(w - 1, h - 1) + 7);
    p.at(w / 2 + w / 4, h / 2) = uint8_t(p.at(w / 2 + w / 4, h / 2) + 3);
    addPage(p, one);
    for (int y = h / 3; y < h / 3 + 1 + h / 4; y++)
        for (int x = w / 5; x < w / 5 + 1 + w / 2; x++)
            p.at(x, y) = 45;
    addPage(p, one);
    addPage(p, two);
    write();
    if (HasFatalFailure())
        return;
    // The frame that changes the last column alone, at least, is a DELTA_FLC.
    if (GetParam().coding == Coding::DeltaFlcAnyOffset) {
        EXPECT_GE(deltaFlcFrames_, 2);
    }
    if (GetParam().coding == Coding::Split && height_ > 3) {
        EXPECT_GE(splitFrames_, 2);
    }
    std::ostringstream where;
    PrintTo(GetParam(), &where);
    check(where.str() + " frames in an FLC file",
          GetParam().coding == Coding::Split && splitFrames_ > 0 ? "GStreamer" : nullptr);
    skipMissing();
}

std::vector<Crafted> craftedCases()
{
    std::vector<Crafted> out;
    for (Coding c : {Coding::DeltaFli, Coding::DeltaFlcAnyOffset, Coding::Split})
        for (auto [w, h] : {std::pair{320, 200}, {317, 200}, {642, 200}, {3, 1}, {4, 200}, {1, 1}})
            if (c == Coding::DeltaFli || w >= 2) // a line of 1 pixel takes no word
                out.push_back({c, w, h});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Codings, DeltasInFlc, testing::ValuesIn(craftedCases()),
                         [](const testing::TestParamInfo<Crafted> &info) {
                             return std::string(info.param.coding == Coding::DeltaFli
                                                    ? "DeltaFli"
                                                : info.param.coding == Coding::Split
                                                    ? "Split"
                                                    : "DeltaFlcAnyOffset") +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

} // namespace
