// Work on a pool of threads whose results come back in order: item i of n
// is made by a task on any thread, and the caller takes the items one by
// one, 0 first, each as soon as it and those before it are done. At most
// twice the number of threads are begun and not yet taken, so memory stays
// bounded whatever n is. With one job no thread is started: each item is
// made on the caller's thread when it is taken.
//
// Items whose making needs much memory (large pictures) can be given a
// cost in bytes and the pool a budget: an item then begins only when the
// costs of the items begun and not yet dropped, its own included, stay
// within the budget, or within twice its own cost (so that one item is
// made while the caller works on the one before, however large), and in
// page order. The item the caller took last counts until it asks for the
// next one: by then it has dropped it.
#ifndef PLATFORM_HOST_ORDERED_POOL_H
#define PLATFORM_HOST_ORDERED_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/png_pool.h" // hostCoreCount

template <class T> class HostOrderedPool {
public:
    // Makes item index into *out (a default T); worker is the thread's
    // number, from 0 to jobs() - 1, for state a task keeps per thread. A
    // task must not throw but for std::bad_alloc, which makes the item a
    // default T with lost() true.
    using Task = std::function<void(int worker, size_t index, T *out)>;
    // The bytes that making item index holds at most; called on a pool
    // thread before the item begins, in no particular order.
    using Cost = std::function<uint64_t(size_t index)>;
    // The bytes a made item holds until the caller drops it (at most its
    // cost).
    using Kept = std::function<uint64_t(const T &item)>;

    // jobs threads (the machine's cores when jobs < 1) for count items;
    // with cost, items in flight within budget bytes (see above), and with
    // kept, a made item counted by what it keeps.
    HostOrderedPool(int jobs, size_t count, Task task, Cost cost = nullptr, uint64_t budget = 0,
                    Kept kept = nullptr)
        : count_(count), task_(std::move(task)), cost_(std::move(cost)), kept_(std::move(kept)),
          budget_(budget)
    {
        const int cores = jobs < 1 ? hostCoreCount() : jobs;
        const int want = count < static_cast<size_t>(cores) ? static_cast<int>(count) : cores;
        for (int i = 0; want > 1 && i < want; i++) {
            try {
                threads_.emplace_back(&HostOrderedPool::work, this, i);
            } catch (const std::system_error &) {
                break;
            }
        }
        jobs_ = threads_.empty() ? 1 : static_cast<int>(threads_.size());
        // The threads started wait for limit_, set once their number is known.
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = 2 * static_cast<size_t>(jobs_);
        wake_.notify_all();
    }

    // Stops: the items being made are finished and dropped, no more begin.
    ~HostOrderedPool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        admit_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }
    HostOrderedPool(const HostOrderedPool &) = delete;
    HostOrderedPool &operator=(const HostOrderedPool &) = delete;

    int jobs() const { return jobs_; }

    // The next item, waited for. False once all count items were taken.
    bool next(T *out)
    {
        if (taken_ == count_)
            return false;
        lost_ = false;
        if (threads_.empty()) {
            *out = T();
            run(0, taken_++, out, &lost_);
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The item taken before this one is dropped now.
        if (heldByCaller_) {
            held_ -= heldByCaller_;
            heldByCaller_ = 0;
            admit_.notify_all();
        }
        done_.wait(lock, [&] { return !window_.empty() && window_.front().done; });
        *out = std::move(window_.front().value);
        lost_ = window_.front().lost;
        heldByCaller_ = window_.front().cost;
        window_.pop_front();
        taken_++;
        // Room for one more item: one thread is enough (waking them all
        // made each taking cost a broadcast and a scramble for the lock).
        wake_.notify_one();
        return true;
    }

    // The item last taken could not be made for want of memory.
    bool lost() const { return lost_; }

private:
    struct Slot {
        bool done = false, lost = false;
        uint64_t cost = 0; // counted in held_ until the caller drops it
        T value;
    };

    void run(int worker, size_t index, T *out, bool *lost)
    {
        try {
            task_(worker, index, out);
        } catch (const std::bad_alloc &) {
            *out = T();
            *lost = true;
        }
    }

    void work(int worker)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                return stopping_ || (begun_ < count_ && begun_ < taken_ + limit_);
            });
            if (stopping_)
                return;
            const size_t index = begun_++;
            window_.emplace_back();
            // window_ holds the items from taken_ on; a slot keeps its
            // place while the items before it are taken.
            uint64_t cost = 0;
            if (cost_ && !admit(index, &lock, &cost))
                return;
            lock.unlock();
            T value;
            bool lost = false;
            run(worker, index, &value, &lost);
            const uint64_t kept = kept_ && !lost ? kept_(value) : cost;
            lock.lock();
            Slot &slot = window_[index - taken_];
            slot.value = std::move(value);
            slot.lost = lost;
            slot.done = true;
            if (kept < cost) {
                held_ -= cost - kept;
                cost = kept;
                admit_.notify_all();
            }
            slot.cost = cost;
            if (index == taken_)
                done_.notify_one();
        }
    }

    // Waits, the lock held, until item index may begin within the budget,
    // the items before it begun; its cost is then counted. False when the
    // pool stops meanwhile.
    bool admit(size_t index, std::unique_lock<std::mutex> *lock, uint64_t *cost)
    {
        lock->unlock();
        uint64_t bytes = 0;
        try {
            bytes = cost_(index);
        } catch (const std::bad_alloc &) {
            bytes = budget_; // the task will meet the shortage itself
        }
        lock->lock();
        const uint64_t room = budget_ > 2 * bytes ? budget_ : 2 * bytes;
        admit_.wait(*lock, [&] {
            return stopping_ || (admitted_ == index && (held_ == 0 || held_ + bytes <= room));
        });
        if (stopping_)
            return false;
        admitted_++;
        held_ += bytes;
        *cost = bytes;
        admit_.notify_all();
        return true;
    }

    const size_t count_;
    Task task_;
    Cost cost_;
    Kept kept_;
    const uint64_t budget_;
    std::vector<std::thread> threads_;
    int jobs_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_; // workers: room for an item, or the end
    std::condition_variable done_; // next: the next item is done
    std::condition_variable admit_; // workers: the budget has room
    std::deque<Slot> window_;      // items taken_ .. begun_ - 1
    size_t limit_ = 0;             // items begun and not taken, at most
    size_t begun_ = 0, taken_ = 0;
    size_t admitted_ = 0;         // items counted in held_ so far
    uint64_t held_ = 0;           // costs of items admitted and not dropped
    uint64_t heldByCaller_ = 0;   // the part of held_ the caller holds
    bool stopping_ = false;
    bool lost_ = false;
};

#endif
