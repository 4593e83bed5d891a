// Pages written as PNG files on a pool of threads. Pages are handed over in
// page order, as they are decoded; each file depends on its page alone, so
// the files are the same, byte for byte, whatever the number of threads.
#ifndef PLATFORM_HOST_PNG_POOL_H
#define PLATFORM_HOST_PNG_POOL_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/flic_host.h"

// The machine's cores (at least 1).
int hostCoreCount();

// Makes every large block (1 MiB or more) that is freed, on any thread, go
// back to the system at once, for work that holds large pictures on
// several threads. glibc's malloc otherwise raises its threshold for such
// blocks to the largest one freed (up to 32 MiB), and each thread's arena
// then keeps the memory of the pictures it once held: 15 threads kept
// 750 MB for pictures of 50 MB that were never more than two at a time.
// Nothing elsewhere.
void hostReturnLargeBlocks();

// Writes one page as a PNG file: hostWritePng, or a caller's way of giving
// the file its name. False with a message. Called on the pool's threads.
using HostPngWriter = std::function<bool(const std::string &path, const HostPage &page,
                                         int paletteEntries, std::string *error)>;

class HostPngPool {
public:
    // jobs threads (the machine's cores when jobs < 1). With one job the
    // files are written on the calling thread, at submit. Each file is
    // written by writer, or by hostWritePng when it is empty.
    explicit HostPngPool(int jobs, HostPngWriter writer = HostPngWriter());
    ~HostPngPool();
    HostPngPool(const HostPngPool &) = delete;
    HostPngPool &operator=(const HostPngPool &) = delete;

    int jobs() const { return jobs_; }

    // Queues page (taken over) to be written to path. Waits while twice the
    // number of threads are waiting, so that memory stays bounded. False
    // once any file has failed: submit nothing more, then call finish.
    bool submit(const std::string &path, HostPage &&page, int paletteEntries);

    // Files written so far, in any order.
    int completed();

    // Drops the files queued and not yet begun, and refuses any more; the
    // files being written are finished. Not a failure: finish then tells
    // of the files written.
    void cancel();

    // Waits for every queued file. True when all were written. Otherwise
    // error names the first failing file in submission order, the files
    // submitted after it that were written are removed again (so that, as
    // with one thread, the files on disk are those before the failure), and
    // written is the number of files before it. After cancel, written is
    // the number of files written.
    bool finish(int *written, std::string *error);

private:
    struct Job {
        size_t index;
        std::string path;
        HostPage page;
        int paletteEntries;
    };
    struct Outcome {
        std::string path;
        bool done = false;
        bool ok = false;
        bool dropped = false; // cancelled before it was begun
        std::string error;
    };

    void work();
    bool write(const std::string &path, const HostPage &page, int paletteEntries,
               std::string *error) const;

    int jobs_;
    HostPngWriter writer_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;    // workers: a job or the end
    std::condition_variable room_;    // submit: room in the queue; finish: a job done
    std::deque<Job> queue_;
    std::vector<Outcome> outcomes_;   // by submission index
    size_t running_ = 0;
    int completed_ = 0;
    bool failed_ = false;
    bool cancelled_ = false;
    bool stopping_ = false;
};

#endif
