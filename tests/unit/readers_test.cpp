// What other readers make of the animations flic builds and edits. Each
// scenario builds an animation from indexed PNG pages with `flic build`,
// then edits it step by step with the CLI; after the build and after every
// step the file is read with the filter, with ffmpeg and with Pillow, and
// every page must show the same colours in every reader.
//
// The pages are words of a small alphabet: a, b, c, ... are one picture
// changed a little at a time (delta frames pay), upper-case letters are
// noise (no change pays, so key frames are written), and a digit after the
// letter picks another palette. A page equal to the one before it is held;
// a last page equal to page 1 makes the ring frame change nothing.
//
// Every column is compared, the last one at odd widths too: the deltas
// reach it with a word that starts at an odd pixel, or as DELTA_FLI. ffmpeg
// shows the ring frame as one more page, which must be page 1. Pillow reads the pages the header counts, and shows
// them all in page 1's colours: it takes no colour chunk after the first
// frame's.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "test_util.h"

namespace {

using fx::HostPage;
using fx::Palette;
using fx::Picture;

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
    page.picture = std::isupper(static_cast<unsigned char>(letter)) ? noise(letter, w, h)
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

std::string colourAt(const HostPage &p, int x, int y)
{
    const int i = p.picture.at(x, y);
    std::ostringstream s;
    s << int(p.palette[size_t(3 * i)]) << " " << int(p.palette[size_t(3 * i + 1)]) << " "
      << int(p.palette[size_t(3 * i + 2)]) << " (index " << i << ")";
    return s.str();
}

bool sameColour(const HostPage &a, const HostPage &b, int x, int y)
{
    const size_t i = size_t(3 * a.picture.at(x, y)), j = size_t(3 * b.picture.at(x, y));
    return a.palette[i] == b.palette[j] && a.palette[i + 1] == b.palette[j + 1] &&
           a.palette[i + 2] == b.palette[j + 2];
}

// Where got shows another colour than want in the first columns (or, when
// exact, another index): the first such pixel and how many there are; ""
// when none.
std::string difference(const HostPage &got, const HostPage &want, int columns, bool exact)
{
    if (got.picture.width != want.picture.width || got.picture.height != want.picture.height)
        return std::to_string(got.picture.width) + " x " + std::to_string(got.picture.height) +
               " pixels";
    std::ostringstream first;
    int count = 0;
    for (int y = 0; y < want.picture.height; y++)
        for (int x = 0; x < columns; x++) {
            const bool sameIndex = got.picture.at(x, y) == want.picture.at(x, y);
            if (sameColour(got, want, x, y) && (sameIndex || !exact))
                continue;
            if (count++ == 0)
                first << "first differing pixel (" << x << ", " << y << "): " << colourAt(got, x, y)
                      << ", want " << colourAt(want, x, y);
        }
    if (count == 0)
        return "";
    return first.str() + "; " + std::to_string(count) + " pixels differ";
}

bool pillowPages(const std::string &path, int, int, std::vector<HostPage> *pages,
                 std::string *error)
{
    return fx::pillowPages(path, pages, error);
}

struct Reader {
    const char *name;
    bool (*available)();
    bool (*pages)(const std::string &path, int w, int h, std::vector<HostPage> *, std::string *);
    bool showsRingFrame; // the ring frame as one more page
    bool lastOddColumn;  // its last column at odd widths is that of the pages
    bool firstPalette;   // every page in page 1's colours
};

const Reader kReaders[] = {
    {"ffmpeg", fx::haveFfmpeg, fx::ffmpegPages, true, true, false},
    {"Pillow", fx::havePillow, pillowPages, false, true, true},
};

class Readers : public testing::TestWithParam<Scenario> {
protected:
    void SetUp() override
    {
        for (const Reader &r : kReaders)
            if (!r.available())
                missing_ += std::string(missing_.empty() ? "" : ", ") + r.name;
        if (missing_ == "ffmpeg, Pillow")
            GTEST_SKIP() << "neither ffmpeg nor Pillow is installed";
        ASSERT_FALSE(dir_.path().empty());
        file_ = dir_.path() + "/anim.flc";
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

    HostPage page(const std::string &word) const
    {
        return pageOf(word, GetParam().width, GetParam().height);
    }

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
    void check(const std::string &step);
    void compare(const std::string &step, const Reader &reader, const std::vector<HostPage> &ours);

    fx::TempDir dir_;
    std::string file_, missing_;
    std::vector<HostPage> pages_; // what the file should show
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

// The filter against the pages as built, then every reader against the
// filter.
void Readers::check(const std::string &step)
{
    const Scenario &s = GetParam();
    std::vector<HostPage> ours;
    ASSERT_EQ(fx::hostLoadAll(file_, &ours), ResultOk)
        << "scenario " << s.name << ", " << step << ": the filter cannot load the pages";
    ASSERT_EQ(ours.size(), pages_.size()) << "scenario " << s.name << ", " << step;
    for (size_t n = 0; n < ours.size(); n++) {
        const std::string d = difference(ours[n], pages_[n], s.width, true);
        EXPECT_EQ(d, "") << "scenario " << s.name << ", " << step << ", page " << n + 1
                         << ", the filter against the page as built";
        EXPECT_EQ(ours[n].palette, pages_[n].palette)
            << "scenario " << s.name << ", " << step << ", palette of page " << n + 1;
    }
    for (const Reader &r : kReaders)
        if (r.available())
            compare(step, r, ours);
}

void Readers::compare(const std::string &step, const Reader &reader,
                      const std::vector<HostPage> &ours)
{
    const Scenario &s = GetParam();
    std::vector<HostPage> theirs;
    std::string said;
    const bool ok = reader.pages(file_, s.width, s.height, &theirs, &said);
    std::ostringstream where;
    where << "scenario " << s.name << ", " << step << ", " << reader.name;
    if (!ok)
        ADD_FAILURE() << where.str() << " fails after " << theirs.size() << " of " << ours.size()
                      << " pages: " << said;
    // The pages it shows, and the ring frame as page 1 when it shows one.
    std::vector<HostPage> want = ours;
    for (HostPage &p : want)
        if (reader.firstPalette)
            p.palette = ours[0].palette;
    if (reader.showsRingFrame)
        want.push_back(ours[0]);
    if (ok && theirs.size() != want.size())
        ADD_FAILURE() << where.str() << " shows " << theirs.size() << " pages, want "
                      << want.size()
                      << (reader.showsRingFrame ? " (the ring frame as the last)" : "");
    const int columns = s.width % 2 && !reader.lastOddColumn ? s.width - 1 : s.width;
    std::string differing, first;
    for (size_t n = 0; n < want.size() && n < theirs.size(); n++) {
        const std::string d = difference(theirs[n], want[n], columns, false);
        if (d.empty())
            continue;
        differing += (differing.empty() ? "" : ", ") + std::to_string(n + 1);
        if (first.empty())
            first = "page " + std::to_string(n + 1) +
                    (n == ours.size() ? " (the ring frame)" : "") + ": " + d;
    }
    if (!differing.empty())
        ADD_FAILURE() << where.str() << ": pages " << differing << " of " << theirs.size()
                      << " differ; " << first << (said.empty() || !ok ? "" : "; it says: " + said);
}

TEST_P(Readers, ReadEveryPageAsTheFilterDoes)
{
    const Scenario &s = GetParam();
    if (!build())
        return;
    check("the build of " + std::string(s.pages));
    for (size_t k = 0; k < s.steps.size(); k++) {
        if (!edit(s.steps[k]))
            return;
        check("step " + std::to_string(k + 1) + " (" + s.steps[k] + ")");
        if (HasFatalFailure())
            return;
    }
    if (!missing_.empty())
        GTEST_SKIP() << missing_ << " is not installed: the pages were read with the others only";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Readers, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
