#include "host/png_pool.h"
#include "host/files.h"

#include <stdio.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <system_error>

#include <utility>

int hostCoreCount()
{
    // hardware_concurrency may return 0 when the number is not known.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void hostReturnLargeBlocks()
{
#if defined(__GLIBC__)
    // A fixed threshold also turns the raising off.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

HostPngPool::HostPngPool(int jobs, HostPngWriter writer)
    : jobs_(jobs < 1 ? hostCoreCount() : jobs), writer_(std::move(writer))
{
    if (jobs_ <= 1)
        return;
    // As many threads as the system gives, up to jobs; none: the files are
    // written at submit.
    for (int i = 0; i < jobs_; i++) {
        try {
            threads_.emplace_back(&HostPngPool::work, this);
        } catch (const std::system_error &) {
            break;
        }
    }
    // A lone thread is stopped and joined, so threads_ holds none or at least two: asked for 8 and
    // given 1, the pool ends with jobs_ at 1 and submit writing.
    if (threads_.size() < 2) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        stopping_ = false;
    }
    jobs_ = threads_.empty() ? 1 : static_cast<int>(threads_.size());
}

// Workers leave only once the queue is empty, so jobs still queued are taken before the joins
// return, and written unless a file has failed.
HostPngPool::~HostPngPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

bool HostPngPool::write(const std::string &path, const HostPage &page, int paletteEntries,
                        std::string *error) const
{
    return writer_ ? writer_(path, page, paletteEntries, error)
                   : hostWritePng(path, page, paletteEntries, error);
}

bool HostPngPool::submit(const std::string &path, HostPage &&page, int paletteEntries)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (failed_ || cancelled_)
        return false;
    const size_t index = outcomes_.size();
    outcomes_.push_back(Outcome());
    outcomes_[index].path = path;
    if (threads_.empty()) {
        lock.unlock();
        std::string error;
        const bool ok = write(path, page, paletteEntries, &error);
        lock.lock();
        Outcome &o = outcomes_[index];
        o.done = true;
        o.ok = ok;
        o.error = error;
        completed_ += ok;
        failed_ = failed_ || !ok;
        return ok;
    }
    // With 4 threads, up to 8 jobs wait in the queue besides those being written. A failure or
    // cancel also ends the wait, and the outcome added above is then taken back.
    room_.wait(lock,
               [&] { return queue_.size() < 2 * threads_.size() || failed_ || cancelled_; });
    if (failed_ || cancelled_) {
        outcomes_.pop_back();
        return false;
    }
    queue_.push_back(Job{index, path, std::move(page), paletteEntries});
    wake_.notify_one();
    return true;
}

void HostPngPool::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (const Job &job : queue_) {
        outcomes_[job.index].done = true;
        outcomes_[job.index].dropped = true;
    }
    queue_.clear();
    room_.notify_all();
}

int HostPngPool::completed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

void HostPngPool::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        running_++;
        room_.notify_all();
        // Once a file has failed, the pages queued behind it are dropped:
        // they come after it, and nothing after a failure is kept.
        const bool skip = failed_;
        lock.unlock();
        std::string error;
        const bool ok = !skip && write(job.path, job.page, job.paletteEntries, &error);
        // Frees the page before the lock is taken again, not at the end of the loop body.
        job.page = HostPage();
        lock.lock();
        running_--;
        // Looked up only now: submit may have grown outcomes_ during the write and moved its
        // elements.
        Outcome &o = outcomes_[job.index];
        o.done = true;
        o.ok = ok;
        o.error = error;
        completed_ += ok;
        failed_ = failed_ || !ok;
        room_.notify_all();
    }
}

bool HostPngPool::finish(int *written, std::string *error)
{
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    size_t firstFailure = outcomes_.size();
    int ok = 0;
    for (size_t i = 0; i < outcomes_.size(); i++) {
        if (outcomes_[i].dropped)
            continue;
        if (!outcomes_[i].ok) {
            firstFailure = i;
            break;
        }
        ok++;
    }
    *written = ok;
    if (firstFailure == outcomes_.size())
        return true;
    *error = outcomes_[firstFailure].error;
    for (size_t i = firstFailure + 1; i < outcomes_.size(); i++)
        if (outcomes_[i].ok)
            hostRemoveFile(outcomes_[i].path);
    return false;
}
