// Every edit against a plain model: seeded random sequences of new,
// append, insert, replace and delete on small animations, each step checked
// against the list of pages the file should hold. After every step every
// page decodes to the model's picture and palette in any load order, the
// file keeps its layout (frames back to back with true sizes and counts,
// frames, size, both frame offsets), a ring frame leads from the last page
// back to page 1 in its colours, page 1's stamp is that of the page that is
// page 1, and a sample decodes the same with ffmpeg. A failing sequence
// prints its seed and steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "page_decode.h"
#include "save_host.h"
#include "test_util.h"

namespace {

using fx::u16;
using fx::u32;

using fx::Bytes;
using fx::Palette;
using fx::Picture;

std::string describe(const Picture &p)
{
    std::ostringstream s;
    s << p.width << " x " << p.height << ":";
    for (int y = 0; y < p.height && y < 8; y++) {
        s << "\n   ";
        for (int x = 0; x < p.width && x < 16; x++)
            s << " " << int(p.at(x, y));
    }
    return s.str();
}

testing::AssertionResult samePicture(const Picture &got, const Picture &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << describe(got) << "\n  want " << describe(want);
}

testing::AssertionResult samePalette(const Palette &got, const Palette &want)
{
    for (int i = 0; i < 768; i++)
        if (got[size_t(i)] != want[size_t(i)])
            return testing::AssertionFailure()
                   << "palette byte " << i << ": got " << int(got[size_t(i)]) << ", want "
                   << int(want[size_t(i)]);
    return testing::AssertionSuccess();
}

struct ModelPage {
    Picture picture;
    Palette palette{};
    int stamp = -1; // index into Model::stamps, -1 for none
};

struct Model {
    int width = 0;
    int height = 0;
    bool exists = false; // the file holds at least a header
    bool ring = false;   // a ring frame stands behind the last page
    uint32_t firstFrameOffset = 128;
    std::vector<ModelPage> pages;
    std::vector<Picture> stamps;
};

// The cube palette a stamp is reduced to, from its literal levels: stamps
// drawn in its colours come back with their own indices.
using fx::cubePalette;

// The picture a page of the animation shows for a source image: the
// converted rows in the source bitmap's row order, resized by the kernel to
// the animation's size, read back in that row order.
Picture fitted(const Picture &source, bool lastRowFirst, int w, int h)
{
    if (source.width == w && source.height == h)
        return source;
    BitmapHandle b{};
    kernBitmapInit(&b, KERN_BITMAP_RECORD_SIZE, source.width, source.height, 8);
    kernBitmapAllocate(&b, 1);
    for (int r = 0; r < source.height; r++) {
        const int line = lastRowFirst ? source.height - 1 - r : r;
        kernBitmapPutRow(&b, source.pixels.data() + size_t(line) * source.width, r, source.width);
    }
    kernBitmapResize(&b, w, h, 2);
    Picture out(w, h);
    for (int r = 0; r < h; r++) {
        const int line = lastRowFirst ? h - 1 - r : r;
        kernBitmapGetRow(&b, out.pixels.data() + size_t(line) * w, r, w);
    }
    kernBitmapFree(&b);
    return out;
}

struct StampRead {
    int32_t result = 0;
    Picture picture;
};

StampRead readStamp(const std::string &name)
{
    StampRead out;
    BitmapHandle b{};
    b.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{name.c_str(), &b};
    out.result = fltGetStamp(&request);
    if (out.result == ResultOk) {
        out.picture = Picture(b.width, b.height);
        for (int r = 0; r < b.height; r++)
            kernBitmapGetRow(&b, out.picture.pixels.data() + size_t(r) * b.width, r, b.width);
        kernBitmapFree(&b);
    }
    return out;
}

// ffmpeg runs are slow beside the filter's: a sample of this many files.
int gFfmpegChecksLeft = 12;

using fx::haveFfmpeg;

// The pages ffmpeg decodes from the file's bytes.
bool ffmpegPages(const Bytes &bytes, int w, int h, std::vector<fx::HostPage> *pages,
                 std::string *error)
{
    fx::TempDir dir;
    const std::string path = dir.path() + "/model.flc";
    fx::writeFile(path, bytes);
    return fx::ffmpegPages(path, w, h, pages, error);
}

// The layout rules, read from the bytes: frame chunks back to back, each of
// its true length with its true sub-chunk count; frames; size at the end of
// the last chunk (the ring frame when there is one, else the last page);
// the second-frame offset at the end of page 1; the first-frame offset as
// the file began with it.
void expectLayout(const Bytes &file, const Model &model)
{
    ASSERT_GE(file.size(), 128u);
    EXPECT_EQ(u16(file, 4), 0xAF12);
    EXPECT_EQ(u16(file, 6), model.pages.size()) << "frames";
    EXPECT_EQ(u16(file, 8), model.width);
    EXPECT_EQ(u16(file, 10), model.height);
    EXPECT_EQ(u32(file, 80), model.firstFrameOffset) << "firstFrameOffset";
    const uint32_t first = model.firstFrameOffset ? model.firstFrameOffset : 128;

    std::vector<uint32_t> offsets{first};
    const size_t chunks = model.pages.size() + (model.ring ? 1 : 0);
    uint32_t at = first;
    for (size_t k = 0; k < chunks; k++) {
        SCOPED_TRACE(testing::Message() << "chunk " << k << " at " << at);
        ASSERT_LE(size_t(at) + 16, file.size());
        const uint32_t size = u32(file, at);
        ASSERT_EQ(u16(file, at + 4), 0xF1FA);
        ASSERT_GE(size, 16u);
        ASSERT_LE(size_t(at) + size, file.size());
        uint32_t sub = at + 16;
        int count = 0;
        while (sub < at + size) {
            ASSERT_LE(size_t(sub) + 6, size_t(at) + size);
            const uint32_t subSize = u32(file, sub);
            ASSERT_GE(subSize, 6u);
            ASSERT_LE(size_t(sub) + subSize, size_t(at) + size) << "sub-chunk " << count;
            sub += subSize;
            count++;
        }
        EXPECT_EQ(sub, at + size) << "the chunk's size is the sum of its sub-chunks";
        EXPECT_EQ(u16(file, at + 6), count) << "sub-chunk count";
        at += size;
        offsets.push_back(at);
    }
    EXPECT_EQ(u32(file, 0), at) << "size ends at the last chunk";
    if (model.pages.empty()) {
        EXPECT_EQ(u32(file, 84), model.firstFrameOffset);
    } else {
        EXPECT_EQ(u32(file, 84), offsets[1]) << "secondFrameOffset";
    }
}

class ModelRun {
public:
    ModelRun(uint32_t seed, const std::string &name) : rng_(seed), seed_(seed), name_(name) {}

    void run(int steps);
    struct Sizes {
        double edited = 0, fresh = 0;
    };
    Sizes sizes();
    std::string steps() const { return history(); }

private:
    fx::Rng rng_;
    uint32_t seed_;
    std::string name_;
    Model model_;
    std::vector<Palette> palettes_;
    Picture base_;
    bool stamps_ = false;
    int colors_ = 256;
    std::vector<std::string> log_;

    std::string history() const
    {
        std::ostringstream s;
        s << "seed " << seed_ << ", steps:";
        for (size_t i = 0; i < log_.size(); i++)
            s << "\n  " << i + 1 << ". " << log_[i];
        return s.str();
    }

    Picture nextPicture(int w, int h)
    {
        if (base_.width != w || base_.height != h || rng_.below(4) == 0)
            base_ = fx::randomPicture(rng_, w, h, colors_);
        else
            base_ = fx::mutate(rng_, base_, colors_);
        return base_;
    }

    int32_t pageNumber()
    {
        const int32_t frames = int32_t(model_.pages.size());
        switch (rng_.below(10)) {
        case 0: return -1 - rng_.below(3);
        case 1: return 0;
        case 2: return frames + 1 + rng_.below(3);
        case 3: return 65536 + 1 + rng_.below(frames + 1); // low 16 bits inside
        default: return 1 + rng_.below(frames > 0 ? frames : 1);
        }
    }

    void start();
    void step();
    void save(int kind);
    void erase();
    void check();
};

void ModelRun::start()
{
    static const int sizes[][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 4},
                                   {7, 6}, {12, 5}, {13, 7}, {16, 3}, {6, 9}};
    const int *s = sizes[rng_.below(int(sizeof sizes / sizeof sizes[0]))];
    model_ = Model();
    model_.width = s[0];
    model_.height = s[1];
    stamps_ = rng_.below(2) == 0;
    colors_ = rng_.below(3) == 0 ? 4 : 256;
    palettes_.clear();
    const int paletteCount = rng_.below(2) == 0 ? 1 : 3;
    for (int i = 0; i < paletteCount; i++)
        palettes_.push_back(fx::randomPalette(rng_));
    kernTestMemFileRemove(name_.c_str());

    // Most runs begin with a new animation through the filter; some with a
    // file of another writer: a delta-coded animation of one palette, with
    // or without a ring frame, whose first frame may lie behind a gap.
    if (rng_.below(4) != 0) {
        save(0);
        return;
    }
    fx::Animation a(0xAF12, model_.width, model_.height, 40);
    if (rng_.below(2) == 0)
        a.fields.firstFrameOffset = 256;
    const int pages = 1 + rng_.below(4);
    for (int i = 0; i < pages; i++) {
        const Picture p = nextPicture(model_.width, model_.height);
        if (i == 0)
            a.addFrame(p, rng_.below(2) ? fx::Pixels::ByteRun : fx::Pixels::Copy,
                       fx::Colors::Color256, &palettes_[0]);
        else
            a.addFrame(p, fx::Pixels::DeltaFlc);
    }
    const bool ring = rng_.below(3) != 0;
    if (ring)
        a.addRingFrame();
    const Bytes bytes = a.bytes();
    fx::memFile(name_.substr(4), bytes);
    model_.exists = true;
    model_.ring = ring;
    model_.firstFrameOffset = a.fields.firstFrameOffset;
    for (size_t i = 0; i < a.pages.size(); i++)
        model_.pages.push_back(ModelPage{a.pages[i], a.palettes[i], -1});
    log_.push_back("start: " + std::to_string(model_.width) + " x " +
                   std::to_string(model_.height) + " file of another writer, " +
                   std::to_string(pages) + " pages, " + (ring ? "ring frame" : "no ring frame") +
                   ", first frame at " + std::to_string(a.fields.firstFrameOffset));
    check();
}

// kind: 0 new, 1 append, 2 insert, 3 replace.
void ModelRun::save(int kind)
{
    // Mostly the animation's size; sometimes another.
    int w = model_.width, h = model_.height;
    if (rng_.below(5) == 0) {
        w = 1 + rng_.below(2 * model_.width + 3);
        h = 1 + rng_.below(2 * model_.height + 3);
    }
    const Picture picture = nextPicture(w, h);
    const Palette &palette = palettes_[size_t(rng_.below(int(palettes_.size())))];
    const bool lastRowFirst = rng_.below(3) == 0;
    fx::SaveHost host(picture, palette, lastRowFirst);
    int stamp = -1;
    if (stamps_ && rng_.below(2) == 0) {
        // One draw a statement: the order of a call's arguments is the
        // compiler's, and the same seed must give the same run everywhere.
        const int stampWidth = 1 + rng_.below(12);
        const int stampHeight = 1 + rng_.below(8);
        const Picture s = fx::randomPicture(rng_, stampWidth, stampHeight, 216);
        host.setStamp(s, cubePalette());
        model_.stamps.push_back(s);
        stamp = int(model_.stamps.size() - 1);
    }

    std::ostringstream what;
    int32_t flags = 0, optionFlags = 0, page = 0;
    switch (kind) {
    case 0:
        page = rng_.below(3) - 1; // 1, 0 or -1: a new animation
        what << "new";
        break;
    case 1:
        if (rng_.below(2) == 0) {
            flags = FLT_SAVE_FLAG_APPEND;
        } else {
            page = 2 + rng_.below(5);
        }
        what << "append" << (flags ? "" : " by page number ")
             << (flags ? "" : std::to_string(page));
        break;
    case 2:
        optionFlags = FLT_SAVE_OPTION_INSERT;
        page = pageNumber();
        what << "insert before " << page;
        break;
    default:
        optionFlags = FLT_SAVE_OPTION_REPLACE;
        page = pageNumber();
        what << "replace " << page;
        break;
    }
    what << ", " << w << " x " << h << (lastRowFirst ? " last row first" : "")
         << (stamp >= 0 ? ", stamp " + std::to_string(model_.stamps[size_t(stamp)].width) + " x " +
                              std::to_string(model_.stamps[size_t(stamp)].height)
                        : "");
    log_.push_back(what.str());

    // What the model expects.
    const int32_t frames = int32_t(model_.pages.size());
    int32_t expected = ResultOk;
    Model next = model_;
    auto pageOf = [&](int s) {
        return ModelPage{fitted(picture, lastRowFirst, next.width, next.height), palette, s};
    };
    const bool isNew = !model_.exists || kind == 0;
    if (isNew) {
        next.width = w;
        next.height = h;
        next.pages.assign(1, pageOf(stamp));
        next.ring = true;
        next.exists = true;
        next.firstFrameOffset = 128;
    } else if (kind == 1) {
        next.pages.push_back(pageOf(-1));
        next.ring = true;
    } else if (kind == 2) {
        int32_t p = int16_t(page & 0xFFFF);
        if (p > frames) {
            next.pages.push_back(pageOf(-1));
            next.ring = true;
        } else if (frames == 0) {
            expected = ResultReadFailed;
        } else {
            p = std::max(p, 1);
            next.pages.insert(next.pages.begin() + (p - 1), pageOf(p == 1 ? stamp : -1));
        }
    } else {
        int32_t p = std::min(page, frames);
        p = std::max(p, 1);
        if (frames == 0) {
            expected = ResultReadFailed;
        } else {
            next.pages[size_t(p - 1)] = pageOf(p == 1 ? stamp : -1);
            if (p == frames)
                next.ring = true;
        }
    }

    const Bytes before = fx::memFileBytes(name_);
    const int32_t result = host.save(name_, flags, optionFlags, page);
    ASSERT_EQ(result, expected) << history();
    ASSERT_EQ(host.beginCalls, host.endCalls) << history();
    if (expected != ResultOk) {
        ASSERT_EQ(fx::memFileBytes(name_), before) << "a refused edit changed the file\n"
                                                    << history();
        return;
    }
    model_ = next;
    check();
}

void ModelRun::erase()
{
    const int32_t page = pageNumber();
    log_.push_back("delete " + std::to_string(page));
    const int32_t frames = int32_t(model_.pages.size());
    int32_t expected = ResultOk;
    Model next = model_;
    if (!model_.exists) {
        expected = ResultOpenFailed;
    } else if (frames == 0) {
        expected = ResultBadFormat;
    } else if (frames == 1) {
        next.pages.clear();
        next.ring = false;
    } else if (page == frames) {
        next.pages.pop_back();
    } else {
        int32_t p = int16_t(page & 0xFFFF);
        p = std::max(std::min(p, frames), 1);
        // The last page by a number past it: the ring frame is the page
        // behind it, which the file must have.
        if (p == frames && !model_.ring)
            expected = ResultReadFailed;
        else
            next.pages.erase(next.pages.begin() + (p - 1));
        // The page behind a deleted page 1 is written again as a key frame,
        // which carries no stamp.
        if (expected == ResultOk && p == 1)
            next.pages[0].stamp = -1;
    }

    const Bytes before = fx::memFileBytes(name_);
    DeleteRequest request{name_.c_str(), page};
    const int32_t result = fltDeletePage(&request);
    ASSERT_EQ(result, expected) << history();
    if (expected != ResultOk) {
        ASSERT_EQ(fx::memFileBytes(name_), before) << "a refused delete changed the file\n"
                                                    << history();
        return;
    }
    model_ = next;
    check();
}

void ModelRun::check()
{
    SCOPED_TRACE(history());
    const Bytes file = fx::memFileBytes(name_);
    expectLayout(file, model_);
    if (testing::Test::HasFailure())
        return;
    const size_t frames = model_.pages.size();

    // Pages in ascending order as a host loads them, then page 1 again.
    std::vector<fx::HostPage> pages;
    ASSERT_EQ(fx::hostLoadAll(name_, &pages, true), ResultOk);
    ASSERT_EQ(pages.size(), frames);
    for (size_t i = 0; i < frames; i++) {
        ASSERT_TRUE(samePicture(pages[i].picture, model_.pages[i].picture)) << "page " << i + 1;
        ASSERT_TRUE(samePalette(pages[i].palette, model_.pages[i].palette))
            << "palette of page " << i + 1;
    }
    // And in a random order on one decode state.
    if (frames > 1) {
        HostFileContext context{};
        for (size_t n = 0; n < frames + 2; n++) {
            const int32_t p = 1 + rng_.below(int(frames));
            const fx::LoadedPage loaded = fx::loadPageOf(name_, &context, p);
            ASSERT_EQ(loaded.result, ResultOk);
            ASSERT_TRUE(samePicture(loaded.picture, model_.pages[size_t(p - 1)].picture))
                << "page " << p;
            ASSERT_TRUE(samePalette(loaded.palette, model_.pages[size_t(p - 1)].palette))
                << "palette of page " << p;
        }
        fx::freeContext(&context);
    }

    // Played after the last page, the ring frame gives page 1.
    if (model_.ring && frames > 0) {
        Picture picture;
        Palette palette{};
        ASSERT_EQ(fx::replayFrames(name_, int(frames + 1), &picture, &palette), ResultOk);
        ASSERT_TRUE(samePicture(picture, model_.pages[0].picture))
            << "the ring frame leads to page 1";
        ASSERT_TRUE(samePalette(palette, model_.pages[0].palette))
            << "the ring frame gives page 1's colours";
    }

    // Page 1's stamp.
    if (frames > 0) {
        const StampRead stamp = readStamp(name_);
        if (model_.pages[0].stamp >= 0) {
            ASSERT_EQ(stamp.result, ResultOk);
            ASSERT_TRUE(samePicture(stamp.picture, model_.stamps[size_t(model_.pages[0].stamp)]))
                << "stamp";
        } else {
            ASSERT_EQ(stamp.result, ResultNoStamp) << "page 1 carries no stamp";
        }
    }

    // A sample through ffmpeg, which ignores the last-pixel word and skips
    // an FLI_COPY chunk whose lines are not a multiple of 4 bytes long (such
    // widths only), and reads the first frame at 128 whatever the header
    // says.
    if (frames > 0 && model_.width % 4 == 0 && model_.firstFrameOffset == 128 &&
        gFfmpegChecksLeft > 0 && haveFfmpeg() && rng_.below(8) == 0) {
        gFfmpegChecksLeft--;
        std::vector<fx::HostPage> theirs;
        std::string error;
        ASSERT_TRUE(ffmpegPages(file, model_.width, model_.height, &theirs, &error)) << error;
        ASSERT_GE(theirs.size(), frames);
        for (size_t i = 0; i < frames; i++) {
            ASSERT_TRUE(samePicture(theirs[i].picture, model_.pages[i].picture))
                << "ffmpeg, page " << i + 1;
            ASSERT_TRUE(samePalette(theirs[i].palette, model_.pages[i].palette))
                << "ffmpeg, palette of page " << i + 1;
        }
        if (model_.ring && theirs.size() > frames) {
            ASSERT_TRUE(samePicture(theirs[frames].picture, model_.pages[0].picture))
                << "ffmpeg, ring frame";
        }
    }
}

void ModelRun::step()
{
    const size_t frames = model_.pages.size();
    int choice = rng_.below(20);
    // Keep the animations small: shrink them when they grow.
    if (frames > 7 && choice < 12)
        choice = 19;
    if (choice == 0)
        save(0);
    else if (choice < 5)
        save(1);
    else if (choice < 10)
        save(2);
    else if (choice < 15)
        save(3);
    else
        erase();
}

void ModelRun::run(int steps)
{
    start();
    for (int i = 0; i < steps && !testing::Test::HasFailure(); i++)
        step();
}

// The file's size against that of its pages built afresh: a new animation
// of page 1 (with its stamp), then every other page appended. The gap
// another writer left in front of the first frame is not counted. 0 when
// the file holds no page.
ModelRun::Sizes ModelRun::sizes()
{
    if (model_.pages.empty())
        return {};
    const std::string fresh = name_ + "-fresh";
    kernTestMemFileRemove(fresh.c_str());
    for (size_t i = 0; i < model_.pages.size(); i++) {
        const ModelPage &page = model_.pages[i];
        fx::SaveHost host(page.picture, page.palette);
        if (i == 0 && page.stamp >= 0)
            host.setStamp(model_.stamps[size_t(page.stamp)], cubePalette());
        EXPECT_EQ(i == 0 ? host.save(fresh) : host.append(fresh), ResultOk) << "page " << i + 1;
    }
    std::vector<fx::HostPage> built;
    EXPECT_EQ(fx::hostLoadAll(fresh, &built), ResultOk);
    EXPECT_EQ(built.size(), model_.pages.size());
    for (size_t i = 0; i < built.size() && i < model_.pages.size(); i++)
        EXPECT_TRUE(samePicture(built[i].picture, model_.pages[i].picture))
            << "the fresh build, page " << i + 1;
    Sizes out;
    out.fresh = double(fx::memFileBytes(fresh).size());
    kernTestMemFileRemove(fresh.c_str());
    const uint32_t first = model_.firstFrameOffset ? model_.firstFrameOffset : 128;
    out.edited = double(fx::memFileBytes(name_).size()) - double(first - 128);
    return out;
}

TEST(EditModel, RandomSequencesMatchTheModel)
{
    const KernLiveCounts before = fx::liveNow();
    kernTestMemFilesEnable(1);
    const std::string name = "mem:edit-model";
    int operations = 0;
    for (uint32_t seed = 1; seed <= 120 && !testing::Test::HasFailure(); seed++) {
        ModelRun run(seed * 2654435761u, name);
        run.run(30);
        operations += 31;
    }
    kernTestMemFileRemove(name.c_str());
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
    RecordProperty("operations", operations);
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed: the edited files were checked against the "
                        "model only, not compared with ffmpeg";
    EXPECT_LT(gFfmpegChecksLeft, 12) << "no file went through ffmpeg";
}

// Edits keep a file near the size of the same pages built afresh: after any
// run of edits at most 1.2 times. Every run is measured; the worst is
// reported with its steps.
TEST(EditModel, EditedFilesStayNearTheSizeOfAFreshBuild)
{
    // The runs of the model test, whatever ran before: its ffmpeg sample
    // draws from the same random source.
    gFfmpegChecksLeft = 12;
    kernTestMemFilesEnable(1);
    const std::string name = "mem:edit-model";
    double worst = 0, total = 0;
    int runs = 0, over = 0;
    ModelRun::Sizes worstSizes;
    std::string worstSteps;
    for (uint32_t seed = 1; seed <= 120 && !testing::Test::HasFailure(); seed++) {
        ModelRun run(seed * 2654435761u, name);
        run.run(30);
        const ModelRun::Sizes sizes = run.sizes();
        if (sizes.fresh == 0)
            continue;
        const double ratio = sizes.edited / sizes.fresh;
        runs++;
        total += ratio;
        over += ratio > 1.2 ? 1 : 0;
        if (ratio > worst) {
            worst = ratio;
            worstSizes = sizes;
            worstSteps = run.steps();
        }
    }
    kernTestMemFileRemove(name.c_str());
    std::cout << "[ size     ] " << runs << " edited files against their pages built afresh: mean "
              << total / std::max(runs, 1) << " times, worst " << worst << " (" << worstSizes.edited
              << " bytes against " << worstSizes.fresh << "), " << over << " above 1.2"
              << std::endl;
    EXPECT_LE(worst, 1.2) << "the worst run, " << worstSteps;
}

} // namespace
