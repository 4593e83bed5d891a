// flic new, build, append and delay: animations made from images, pages
// added at the end, and the header's frame delay.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/files.h"
#include "host/ordered_pool.h"
#include "tools/flic/commands.h"
#include "tools/flic/common.h"
#include "tools/flic/safe_edit.h"

namespace cli {
namespace {

// Options of new and build, filled in by the command line parser. The texts stay as typed until
// runMake checks them, and an empty text counts as an option that was not given.
struct MakeOptions {
    bool many = false; // build: any number of images
    std::string file;
    std::vector<std::string> images;
    std::string delay, stamp, jobs;
    bool noStamp = false, dither = false, force = false, noWait = false;
    uint64_t maxPixels = kDefaultMaxPixels;
};

// Options of append. The jobs text goes through parseJobs in runAppend, as in runMake, so both
// commands accept the same range.
struct AppendOptions {
    std::string file, jobs;
    std::vector<std::string> images;
    bool dither = false, noWait = false;
    uint64_t maxPixels = kDefaultMaxPixels;
};

// Options of delay. Here an empty delay text is an error, because parseNumber refuses it, while an
// empty MakeOptions::delay means that none was asked for.
struct DelayOptions {
    std::string file, delay;
    bool noWait = false;
};

// Worded for the messages of both runMake and runDelay; it has to agree with the bounds that
// parseDelay passes to parseNumber.
const char *kDelayRange = "a whole number of milliseconds from 0 to 2147483647";

const char *kNoWait = "fail at once when another edit of FILE is running";

// Low enough that the parsed value fits an int, which parseJobs relies on when it casts.
constexpr int64_t kMaxJobs = 1024;

// --jobs as given (0 when not: one thread a core); false after the usage
// message.
bool parseJobs(const std::string &text, int *jobs)
{
    // Stays 0 when the text is empty, which the pools and startPreparers take as one thread a
    // core. So "" gives 0 and "8" gives 8, while "0" and "1025" are usage errors.
    int64_t v = 0;
    if (!text.empty() && !parseNumber(text, 1, kMaxJobs, &v)) {
        usageError("--jobs needs a number of threads from 1 to " + std::to_string(kMaxJobs) +
                   ", not '" + text + "'");
        return false;
    }
    *jobs = static_cast<int>(v);
    return true;
}

// Takes the edit's lock on file; false with the message printed.
bool lockForEdit(EditLock *lock, const std::string &file, bool noWait)
{
    std::string busy;
    if (lock->take(file, !noWait, tellUser, &busy))
        return true;
    failed(file + ": " + busy + "; " + file + " is untouched");
    return false;
}

// The output FILE named again as an input image, which it would replace.
const std::string *outputAmongInputs(const MakeOptions &o)
{
    // Returns a pointer into o, so it is good only as long as o is, and null when nothing clashes.
    // Files are compared with sameFile rather than by their text, since two spellings can name one
    // file.
    for (const std::string &image : o.images)
        if (sameFile(o.file, image))
            return &image;
    // An empty stamp means that the option was not given, so it is not compared with FILE.
    return !o.stamp.empty() && sameFile(o.file, o.stamp) ? &o.stamp : nullptr;
}

// A delay in milliseconds as the header holds it.
bool parseDelay(const std::string &text, uint32_t *ms)
{
    // On failure ms is left as it was. The upper bound is INT32_MAX although the field is
    // unsigned, so the cast cannot change the value.
    int64_t v = 0;
    if (!parseNumber(text, 0, INT32_MAX, &v))
        return false;
    *ms = static_cast<uint32_t>(v);
    return true;
}

// What tells an image file apart from its replacement between two readings.
struct FileIdentity {
    // False also for a path that cannot be examined. Two such identities compare equal, so the
    // flag has to be tested before equality means that a file is unchanged.
    bool regular = false;
    uint64_t device = 0, inode = 0, size = 0;
    // Both times are compared because a program can set the modification time back after writing,
    // which on POSIX systems still moves the change time.
    int64_t modified = 0, changed = 0;
    bool operator==(const FileIdentity &b) const
    {
        return regular == b.regular && device == b.device && inode == b.inode &&
               size == b.size && modified == b.modified && changed == b.changed;
    }
};

FileIdentity identify(const std::string &path)
{
    FileIdentity id;
    HostFileStatus st;
    if (!hostFileStatus(path, &st) || !S_ISREG(st.st_mode))
        return id;
    id.regular = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
#if defined(_WIN32)
    id.modified = static_cast<int64_t>(st.st_mtime);
    id.changed = static_cast<int64_t>(st.st_ctime);
#else
    // In nanoseconds, so that a rewrite within the same second shows.
    id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
    return id;
}

// The pictures being read, made ready and mapped on the pool hold at most
// this many bytes at once, by hostPngWorkingBytes's reckoning, or twice
// one picture's when a picture needs more: a truecolour 1080p frame takes
// about 50 MB while the quantiser works on it, so three of them are in
// hand at a time (while this thread counts or saves the one before), and
// more of smaller ones. Making a frame ready takes a worker several times
// as long as the steps that take one frame at a time (counting it into
// the histogram, mapping it to the palette), so the threads go about as
// fast as the frames in hand allow: with two, a build of 1080p frames was
// barely faster than with one thread. The threads then hold
// at most about three times what one thread does (one 1080p frame, 55 MB
// in all), whatever the machine's cores, and twice for pictures too
// large to be in hand three at a time.
const uint64_t kImagesInFlightBytes = uint64_t(150) << 20;

// Tests cannot time a change of an image to the moment between the two
// readings, so the environment can: FLIC_TEST_PAUSE_BETWEEN_READINGS=PATH
// makes flic create PATH once the first reading is done and wait (at most
// a minute) until PATH is removed before the second one begins.
void pauseBetweenReadings()
{
    const char *flag = getenv("FLIC_TEST_PAUSE_BETWEEN_READINGS");
    if (!flag || !*flag)
        return;
    FILE *f = fopen(flag, "wb");
    if (!f)
        return;
    fclose(f);
    struct stat st;
    for (int waited = 0; waited < 6000 && stat(flag, &st) == 0; waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The images of an animation, read twice so that few decoded pictures are
// held at a time: once to count their colours, once to map and save each.
// An image that cannot be read again (a pipe, a FIFO, a device), and the
// one image of a one-image run, is kept from the first reading.
//
// Both readings run on a pool of jobs threads: the images are read,
// decoded and made ready (then mapped) there, a few pages ahead, while
// this thread counts them (then saves them) in page order, the pictures
// in flight within kImagesInFlightBytes. An image that is not a regular
// file is read here, in its turn, as with one thread: a pipe is opened
// only when the pages before it were read. The counts, the palette and the
// pages are those of one thread.
class TwoReadings {
public:
    TwoReadings(const std::vector<std::string> &images, bool dither, uint64_t maxPixels, int jobs)
        : images_(images), maxPixels_(maxPixels), jobs_(jobs), reducer_(dither, jobs),
          kept_(images.size()), files_(images.size())
    {
        if (jobs != 1 && images.size() > 1)
            hostReturnLargeBlocks();
    }

    // The first reading; false after printing why.
    bool count();
    // Page i's picture from the second reading, the image dropped after;
    // the pages are asked for in order, from 0.
    bool page(size_t i, HostImage *out, std::string *error);
    // Ends the second reading early (after a failure).
    void stop() { pages_.reset(); }

    // Set by count() when it takes image 0, so they mean nothing before that call. runMake checks
    // them against the header's limits and prints them at the end.
    int32_t width = 0, height = 0; // the first image's

private:
    struct Counted {
        FileIdentity file;
        bool read = false, inTurn = false; // inTurn: to be read here
        int32_t width = 0, height = 0;
        HostPreparedSource source; // kept when it is not read again
        std::string message;
    };
    // What readAgain hands to page() for one page: the mapped picture when ok is set, otherwise
    // the reason in error.
    struct Mapped {
        bool ok = false;
        HostImage page;
        std::string error;
    };

    void startPreparers();
    void readAgain(int worker, size_t i, Mapped *out);
    uint64_t firstCost(size_t i) const;
    uint64_t secondCost(size_t i) const;

    const std::vector<std::string> &images_;
    const uint64_t maxPixels_;
    int jobs_;
    // Goes through three stages that must not be mixed: count for each image, then choose once,
    // then map. The first two run on the calling thread, map on the pool's threads.
    HostPaletteReducer reducer_;
    // Entry i is filled by count() only when image i will not be read again, and is emptied by
    // readAgain once that page is mapped.
    std::vector<HostSourceImage> kept_;
    std::vector<FileIdentity> files_; // regular when read again
    // Indexed by the pool's worker number, so that no two threads share a Preparer. Built in
    // count() and used again by the second reading.
    std::vector<std::unique_ptr<HostPaletteReducer::Preparer>> preparers_;
    // Declared last and therefore destroyed first, while the members that its callback uses still
    // exist.
    std::unique_ptr<HostOrderedPool<Mapped>> pages_;
};

// One Preparer a thread when there are threads; none with one job, where
// the reducer does all its work itself.
void TwoReadings::startPreparers()
{
    const size_t n = images_.size();
    const size_t threads = std::min(n, static_cast<size_t>(jobs_ < 1 ? hostCoreCount() : jobs_));
    if (threads > 1 && preparers_.empty())
        for (size_t i = 0; i < threads; i++)
            preparers_.emplace_back(new HostPaletteReducer::Preparer(reducer_));
}

// What reading image i holds on a thread of the pool: nothing for an image
// read here in its turn (which is not opened before its turn).
uint64_t TwoReadings::firstCost(size_t i) const
{
    struct stat st;
    if (stat(images_[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return hostPngWorkingBytes(images_[i]);
}

uint64_t TwoReadings::secondCost(size_t i) const
{
    if (files_[i].regular)
        return hostPngWorkingBytes(images_[i]);
    const HostSourceImage &k = kept_[i];
    return k.indexed ? hostReductionWorkingBytes(k.image.width, k.image.height, true, false)
                     : hostReductionWorkingBytes(k.width, k.height, false, true);
}

// The images' turns to be counted, in page order, on whichever thread
// holds the image: a thread that has read and made ready image i waits for
// its turn, counts it and drops it, so that a counted picture is not held
// while it waits for this thread.
class CountTurns {
public:
    // False when the counting stopped meanwhile.
    bool wait(size_t i)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return stopped_ || next_ == i; });
        return !stopped_;
    }
    void done(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ = i + 1;
        turn_.notify_all();
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    size_t next_ = 0;
    bool stopped_ = false;
};

bool TwoReadings::count()
{
    const size_t n = images_.size();
    startPreparers();
    CountTurns turns;
    // Read, made ready and counted on the pool's threads (the one image of
    // a one-image run, and any image that cannot be read again, kept).
    const auto readAndCount = [&](int worker, size_t i, Counted *out) {
        const std::string &path = images_[i];
        if (n > 1)
            out->file = identify(path);
        out->inTurn = n > 1 && !out->file.regular;
        if (out->inTurn)
            return;
        out->read = readSourceImage(path, maxPixels_, &out->source.source, &out->message);
        if (out->read && !preparers_.empty())
            preparers_[static_cast<size_t>(worker)]->prepare(&out->source);
        if (!turns.wait(i))
            return;
        if (out->read) {
            const HostSourceImage &source = out->source.source;
            out->width = source.indexed ? source.image.width : source.width;
            out->height = source.indexed ? source.image.height : source.height;
            reducer_.count(out->source);
        }
        turns.done(i);
        out->source.prepared.reset();
        if (out->file.regular)
            out->source.source = HostSourceImage();
    };
    std::unique_ptr<HostOrderedPool<Counted>> pool(new HostOrderedPool<Counted>(
        jobs_, n, readAndCount, [this](size_t i) { return firstCost(i); }, kImagesInFlightBytes,
        [](const Counted &c) {
            const HostSourceImage &s = c.source.source;
            return uint64_t(s.rgba.size() + s.image.pixels.size());
        }));
    const auto stop = [&] {
        turns.stop();
        pool.reset();
        return false;
    };
    Counted image;
    for (size_t i = 0; pool->next(&image); i++) {
        const std::string &path = images_[i];
        if (pool->lost()) {
            cli::print(stderr, "flic: %s: out of memory\n", path.c_str());
            return stop();
        }
        files_[i] = image.file;
        if (image.inTurn) {
            image.read = readSourceImage(path, maxPixels_, &image.source.source, &image.message);
            if (image.read) {
                const HostSourceImage &source = image.source.source;
                image.width = source.indexed ? source.image.width : source.width;
                image.height = source.indexed ? source.image.height : source.height;
                reducer_.count(image.source);
            }
            turns.done(i);
        }
        if (!image.read) {
            cli::print(stderr, "flic: %s\n", image.message.c_str());
            return stop();
        }
        if (i == 0) {
            width = image.width;
            height = image.height;
        }
        if (!files_[i].regular)
            kept_[i] = std::move(image.source.source);
        image = Counted();
    }
    pool.reset();
    std::string error;
    if (reducer_.choose(&error))
        return true;
    cli::print(stderr, "flic: %s\n", error.c_str());
    return false;
}

void TwoReadings::readAgain(int worker, size_t i, Mapped *out)
{
    const std::string &path = images_[i];
    HostPreparedSource again;
    if (files_[i].regular) {
        const std::string changed = path + " changed while the animation was being made";
        bool tooLarge = false;
        if (!(identify(path) == files_[i])) {
            out->error = changed;
            return;
        }
        if (!hostReadPng(path, maxPixels_, &again.source, &out->error, &tooLarge)) {
            if (tooLarge)
                out->error = changed;
            return;
        }
        if (!preparers_.empty())
            preparers_[static_cast<size_t>(worker)]->prepare(
                &again, HostPaletteReducer::Preparer::Use::Mapping);
        out->ok = reducer_.map(again, &out->page, &out->error);
        return;
    }
    out->ok = reducer_.map(kept_[i], &out->page, &out->error);
    kept_[i] = HostSourceImage();
}

bool TwoReadings::page(size_t i, HostImage *out, std::string *error)
{
    if (!pages_) {
        pauseBetweenReadings();
        pages_.reset(new HostOrderedPool<Mapped>(
            jobs_, images_.size(),
            [this](int worker, size_t index, Mapped *m) { readAgain(worker, index, m); },
            [this](size_t index) { return secondCost(index); }, kImagesInFlightBytes,
            [](const Mapped &m) { return uint64_t(m.page.pixels.size() + m.page.palette.size()); }));
    }
    Mapped mapped;
    if (!pages_->next(&mapped) || pages_->lost()) {
        *error = images_[i] + ": out of memory";
        return false;
    }
    *out = std::move(mapped.page);
    *error = std::move(mapped.error);
    return mapped.ok;
}

int runMake(const MakeOptions &o)
{
    uint32_t delay = 0;
    if (!o.delay.empty() && !parseDelay(o.delay, &delay))
        return usageError(std::string("--delay needs ") + kDelayRange + ", not '" + o.delay + "'");
    if (!o.stamp.empty() && o.noStamp)
        return usageError("--stamp and --no-stamp exclude each other");
    int jobs = 0;
    if (!parseJobs(o.jobs, &jobs))
        return kExitUsage;
    if (!o.many && o.images.size() != 1)
        return usageError("new takes FILE and one IMAGE");
    if (o.file.empty())
        return usageError("FILE must name a file, not ''");
    if (isDirectory(o.file))
        return failed(o.file + " is a directory");
    if (!o.force && nameTaken(o.file))
        return failed(o.file + " exists (give --force to replace it)");
    if (const std::string *input = outputAmongInputs(o))
        return failed(o.file + ": FILE and the image " + *input +
                      " are the same file; the animation would overwrite its own input");
    if (refuseIfTooManyPages(o.file, static_cast<int64_t>(o.images.size()),
                             plural(static_cast<int64_t>(o.images.size()), "image", "images") +
                                 " make as many pages"))
        return kExitRefused;

    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    if (!canSave(filter.library))
        return kExitRefused;
    TwoReadings images(o.images, o.dither, o.maxPixels, jobs);
    if (!images.count())
        return kExitRefused;
    // The first image sets the animation's size, which the header holds in
    // 16 bits a side; later ones are resized to it.
    if (images.width > 65535 || images.height > 65535)
        return failed(o.images[0] + " is " + std::to_string(images.width) + " x " +
                      std::to_string(images.height) +
                      " pixels; a FLIC picture is at most 65535 pixels a side");
    // The stamp is made from the first page's picture, as a host passes
    // its page, unless another picture is named or none is wanted.
    std::vector<HostImage> stampImage;
    if (!o.stamp.empty() && !readImages({o.stamp}, o.dither, o.maxPixels, &stampImage))
        return kExitRefused;
    const bool stamped = !o.noStamp;

    EditLock lock;
    if (o.force && pathExists(o.file) && !lockForEdit(&lock, o.file, o.noWait))
        return kExitRefused;
    const size_t count = o.images.size();
    Progress progress(static_cast<int64_t>(count), "pages");
    size_t saved = 0;
    std::string delayError, pageError;
    SafeEditResult r = safeCreate(o.file, o.force, [&](const std::string &temp) {
        for (size_t i = 0; i < count; i++) {
            HostImage page;
            if (!images.page(i, &page, &pageError)) {
                images.stop();
                progress.abandon();
                return static_cast<int32_t>(ResultWriteFailed);
            }
            HostSaveOptions save;
            save.mode = i == 0 ? HostSaveMode::New : HostSaveMode::Append;
            save.stamp = i > 0 || !stamped ? nullptr : !o.stamp.empty() ? &stampImage[0] : &page;
            // The working file gets its ring frame from the last page's save
            // alone: the pages before it would each write one that the next
            // page writes over at once.
            save.morePages = i + 1 < count;
            int32_t result = hostSavePage(&filter.library, temp, page, save);
            if (result != ResultOk) {
                images.stop();
                progress.abandon();
                return result;
            }
            saved = i + 1;
            progress.update(static_cast<int64_t>(saved));
        }
        images.stop();
        if (delay && !hostWriteDelay(temp, delay, &delayError))
            return static_cast<int32_t>(ResultWriteFailed);
        return static_cast<int32_t>(ResultOk);
    }, tellUser, &lock);
    if (!r.done) {
        if (!pageError.empty())
            cli::print(stderr, "flic: %s\n", pageError.c_str());
        else if (!delayError.empty())
            cli::print(stderr, "flic: %s: %s\n", o.file.c_str(), delayError.c_str());
        else if (!r.error.empty())
            cli::print(stderr, "flic: %s: %s\n", o.file.c_str(), r.error.c_str());
        else
            refused(o.file, r.filterResult,
                    o.images.size() > 1
                        ? "page " + std::to_string(saved + 1) + " (" + o.images[saved] +
                              ") not saved: "
                        : std::string("not saved: "));
        cli::print(stderr, "flic: %s was not %s\n", o.file.c_str(),
                   pathExists(o.file) ? "changed" : "created");
        return kExitRefused;
    }
    cli::print(stdout, "%s: %s of %d x %d pixels%s%s\n", o.file.c_str(),
               plural(static_cast<int64_t>(count), "page", "pages").c_str(), images.width,
               images.height, stamped ? ", with a postage stamp" : "",
               delay ? (", " + std::to_string(delay) + " ms a page").c_str() : "");
    return kExitOk;
}

// Before page appended + 1 of an append, and after its last: exit 1 with a
// message when the name no longer leads to the file locked (what is
// appended from then on would not be at the name), else kExitOk.
int movedDuringAppend(const AppendOptions &o, const EditLock &lock, size_t appended,
                      Progress *progress)
{
    const std::string moved = lock.moved();
    if (moved.empty())
        return kExitOk;
    progress->abandon();
    if (appended == 0)
        return failed(o.file + ": " + moved + "; nothing was appended");
    const std::string rest =
        appended < o.images.size() ? o.images[appended] + " and the images after it not appended; "
                                   : std::string();
    return failed(o.file + ": " + moved + "; " + rest + "the " +
                  plural(static_cast<int64_t>(appended), "page", "pages") +
                  " appended went to the file that had the name when the append began");
}

int runAppend(const AppendOptions &o)
{
    int jobs = 0;
    if (!parseJobs(o.jobs, &jobs))
        return kExitUsage;
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    EditLock lock;
    if (!lockForEdit(&lock, o.file, o.noWait))
        return kExitRefused;
    // Every read and every page goes to the file locked, by a name that
    // stays on it; before each page, and after the last, its name must
    // still lead to it.
    const std::string &locked = lock.name();
    int32_t pages = 0;
    {
        OpenDocument open;
        if (int status = openAnimation(&open.doc, &filter.library, o.file, o.maxPixels, 1, locked))
            return status;
        if (int status = refuseIfNotFlc(o.file, open.doc.info))
            return status;
        if (int status = checkPixelLimit(o.file, open.doc.info, o.maxPixels))
            return status;
        pages = open.doc.info.pageCount;
    }
    const int64_t adding = static_cast<int64_t>(o.images.size());
    if (refuseIfTooManyPages(o.file, pages + adding,
                             "it holds " + plural(pages, "page", "pages") + " and " +
                                 plural(adding, "image", "images") + " would add as many"))
        return kExitRefused;
    if (!canSave(filter.library))
        return kExitRefused;
    // Read, made ready, appended and dropped one at a time, as build does:
    // the images are read once to count their colours before any page is
    // appended, then again, each as it is appended.
    TwoReadings images(o.images, o.dither, o.maxPixels, jobs);
    if (!images.count())
        return kExitRefused;

    const size_t count = o.images.size();
    Progress progress(static_cast<int64_t>(count), "pages");
    for (size_t i = 0; i < count; i++) {
        if (int status = movedDuringAppend(o, lock, i, &progress))
            return status;
        const auto keeps = [&] {
            cli::print(stderr, "flic: %s keeps its %s%s\n", o.file.c_str(),
                    plural(pages + static_cast<int32_t>(i), "page", "pages").c_str(),
                    i ? (", " + std::to_string(i) + " of them appended now").c_str() : "");
        };
        HostImage page;
        std::string pageError;
        if (!images.page(i, &page, &pageError)) {
            images.stop();
            progress.abandon();
            cli::print(stderr, "flic: %s\n", pageError.c_str());
            keeps();
            return kExitRefused;
        }
        HostSaveOptions save;
        save.mode = HostSaveMode::Append;
        int32_t result = hostSavePage(&filter.library, locked, page, save);
        if (result != ResultOk) {
            images.stop();
            progress.abandon();
            refusedWithReason(o.file, result, o.images[i] + " not appended: ", o.maxPixels, true,
                              locked);
            keeps();
            return kExitRefused;
        }
        progress.update(static_cast<int64_t>(i + 1));
    }
    images.stop();
    if (int status = movedDuringAppend(o, lock, count, &progress))
        return status;
    cli::print(stdout, "%s: appended %s; %s now\n", o.file.c_str(),
           plural(static_cast<int64_t>(count), "page", "pages").c_str(),
           plural(pages + static_cast<int32_t>(count), "page", "pages").c_str());
    return kExitOk;
}

int runDelay(const DelayOptions &o)
{
    uint32_t delay = 0;
    if (!parseDelay(o.delay, &delay))
        return usageError(std::string("MS must be ") + kDelayRange + ", not '" + o.delay + "'");
    FilterSession filter;
    if (!filter.load())
        return kExitRefused;
    EditLock lock;
    if (!lockForEdit(&lock, o.file, o.noWait))
        return kExitRefused;
    {
        // The delay decodes nothing: no pixel limit stands in its way.
        OpenDocument open;
        if (int status = openAnimation(&open.doc, &filter.library, o.file, 0, 1, lock.name()))
            return status;
        if (int status = refuseIfNotFlc(o.file, open.doc.info))
            return status;
    }
    std::string error;
    std::string moved = lock.moved();
    if (!moved.empty())
        return failed(o.file + ": " + moved + "; the delay was not written");
    if (!hostWriteDelay(lock.name(), delay, &error))
        return failed(o.file + ": " + nameInMessage(error, lock.name(), o.file));
    moved = lock.moved();
    if (!moved.empty())
        return failed(o.file + ": " + moved +
                      "; the delay went to the file that had the name when the edit began");
    cli::print(stdout, "%s: %u ms a page\n", o.file.c_str(), delay);
    return kExitOk;
}

// The parser stores straight into *o while parsing, so *o must outlive the setup, and o->many must
// be set before this call.
void addMakeOptions(CLI::App *app, MakeOptions *o)
{
    app->add_option("--delay", o->delay, "the delay between pages in milliseconds")
        ->type_name("MS");
    app->add_option("--stamp", o->stamp, "make the postage stamp from this PNG image")
        ->type_name("IMAGE");
    app->add_flag("--no-stamp", o->noStamp, "no postage stamp");
    app->add_flag("--dither", o->dither, "dither truecolour images to their 256 colours");
    app->add_flag("-f,--force", o->force, "replace FILE when it exists");
    app->add_flag("--no-wait", o->noWait, kNoWait);
    addMaxPixelsOption(app, &o->maxPixels);
    // Not offered for new, whose jobs text therefore stays empty and reads as the default in
    // parseJobs.
    if (o->many)
        app->add_option("--jobs", o->jobs,
                        "threads that read, decode and map the images (default: one per core)")
            ->type_name("N");
}

const char *kMakeText =
    "PNG images that have a palette keep it and their colour indices exactly;\n"
    "truecolour images are reduced together to one palette of at most 256\n"
    "colours, without dithering unless --dither is given (dither noise changes\n"
    "from page to page, flickers and makes every page differ everywhere).\n"
    "The postage stamp is made from the first image unless --stamp names\n"
    "another or --no-stamp asks for none. Without --delay the header says 0\n"
    "and players choose their own rate.\n"
    "\n"
    "FILE is written under a hidden name beside it and gets its name only when\n"
    "it is complete: a failure never leaves half a file under FILE's name. An\n"
    "existing FILE is refused unless -f/--force is given; FILE may not be one of\n"
    "the images. An existing FILE keeps its owner and permissions (an edit\n"
    "that could not keep them is refused), and its replacement waits while\n"
    "another edit of it runs (--no-wait: fails at once).\n";

} // namespace

void registerSave(CLI::App &app)
{
    static MakeOptions one, many;
    static AppendOptions append;
    static DelayOptions delay;
    many.many = true;

    Command &n = addCommand(app, "new", "a one-page animation from an image",
                            "flic new FILE IMAGE [--delay MS] [--stamp IMAGE | --no-stamp]",
                            std::string("Makes FILE a new FLC animation of one page, the PNG "
                                        "image IMAGE.\n\n") +
                                kMakeText,
                            "new takes FILE and one IMAGE");
    n.app->add_option("FILE", one.file)->required();
    n.app->add_option("IMAGE", one.images)->required()->expected(1);
    addMakeOptions(n.app, &one);
    n.run = [] { return runMake(one); };

    Command &b = addCommand(app, "build", "an animation from many images",
                            "flic build FILE IMAGE... [--delay MS] [--stamp IMAGE | --no-stamp] [--jobs N]",
                            std::string("Makes FILE a new FLC animation whose pages are the PNG "
                                        "images, in order.\nA bar shows the progress on a "
                                        "terminal. The images are read, decoded and mapped\n"
                                        "to the palette on --jobs threads (default: one per "
                                        "core), the pages saved\nin order on one; the file is "
                                        "the same, byte for byte, whatever their number.\n\n") +
                                kMakeText,
                            "build takes FILE and one IMAGE or more");
    b.app->add_option("FILE", many.file)->required();
    b.app->add_option("IMAGE", many.images)->required();
    addMakeOptions(b.app, &many);
    b.run = [] { return runMake(many); };

    Command &a = addCommand(
        app, "append", "images as new last pages", "flic append FILE IMAGE... [--jobs N]",
        "Adds each PNG image as a new last page of an FLC file, in place: the cost\n"
        "of an append does not grow with the page count. An image of another size\n"
        "is resized to the animation's. Truecolour images are reduced together to\n"
        "one palette (--dither as for build). Every image is read once before any\n"
        "page is appended, then again as its page is appended: an image that\n"
        "changes meanwhile is refused. The images are read, decoded and mapped on\n"
        "--jobs threads (default: one per core).\n"
        "\n"
        "What is safe: the new page is written where the file's closing frame was\n"
        "and counted in the header only once it is complete, so a crash, a full\n"
        "disk or a killed process loses at most the page being appended; the pages\n"
        "that were there stay readable. The file may then lack its closing frame\n"
        "(players loop back to page 1 without it) until the next append.\n",
        "append takes FILE and one IMAGE or more");
    a.app->add_option("FILE", append.file)->required();
    a.app->add_option("IMAGE", append.images)->required();
    a.app->add_flag("--dither", append.dither, "dither truecolour images to their 256 colours");
    a.app->add_flag("--no-wait", append.noWait, kNoWait);
    addMaxPixelsOption(a.app, &append.maxPixels);
    a.app->add_option("--jobs", append.jobs,
                      "threads that read, decode and map the images (default: one per core)")
        ->type_name("N");
    a.run = [] { return runAppend(append); };

    Command &d = addCommand(
        app, "delay", "sets the delay between pages", "flic delay FILE MS",
        "Sets the delay between pages of an FLC file to MS milliseconds. Only the\n"
        "header's 4-byte speed field is written. 0 leaves the rate to the player.\n",
        "delay takes FILE and MS");
    d.app->add_option("FILE", delay.file)->required();
    d.app->add_option("MS", delay.delay)->required();
    d.app->add_flag("--no-wait", delay.noWait, kNoWait);
    d.run = [] { return runDelay(delay); };
}

} // namespace cli
