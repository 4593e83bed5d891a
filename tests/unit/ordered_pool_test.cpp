// Work on a pool of threads taken back in order: every item, in order,
// with few begun ahead of the one taken, and a pool left early or an item
// short of memory leaves no thread behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "host/ordered_pool.h"
#include "test_util.h"

namespace {

TEST(OrderedPool, ItemsComeInOrderWithFewBegunAhead)
{
    for (int jobs : {1, 3, 8}) {
        SCOPED_TRACE(jobs);
        const size_t count = 300;
        std::atomic<size_t> taken{0}, ahead{0}, ran{0};
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> onCaller{false};
        HostOrderedPool<std::string> pool(jobs, count, [&](int, size_t i, std::string *out) {
            // Uneven work, so that items finish out of order.
            fx::Rng rng(uint32_t(i) + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(rng.below(200)));
            const size_t before = i - std::min(i, taken.load());
            for (size_t seen = ahead; before > seen && !ahead.compare_exchange_weak(seen, before);)
                ;
            onCaller = onCaller || std::this_thread::get_id() == caller;
            ran++;
            *out = "item " + std::to_string(i);
        });
        EXPECT_EQ(pool.jobs(), jobs);
        std::string item;
        size_t n = 0;
        for (; pool.next(&item); n++) {
            EXPECT_EQ(item, "item " + std::to_string(n));
            EXPECT_FALSE(pool.lost());
            taken = n + 1;
        }
        EXPECT_EQ(n, count);
        EXPECT_EQ(ran, count);
        // Begun while the items before it were not all taken: at most
        // twice the threads (one more for the count kept here lagging).
        EXPECT_LE(ahead, size_t(2 * jobs + 1));
        EXPECT_EQ(onCaller, jobs == 1) << "one job runs on the caller's thread, more on others";
    }
}

TEST(OrderedPool, LeftEarlyOrShortOfMemory)
{
    std::atomic<size_t> ran{0};
    {
        HostOrderedPool<int> pool(4, 100000, [&](int worker, size_t i, int *out) {
            EXPECT_GE(worker, 0);
            EXPECT_LT(worker, 4);
            if (i == 2)
                throw std::bad_alloc();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ran++;
            *out = int(i) + 1;
        });
        int item = 0;
        ASSERT_TRUE(pool.next(&item));
        EXPECT_EQ(item, 1);
        ASSERT_TRUE(pool.next(&item));
        EXPECT_EQ(item, 2);
        ASSERT_TRUE(pool.next(&item));
        EXPECT_TRUE(pool.lost());
        EXPECT_EQ(item, 0);
        ASSERT_TRUE(pool.next(&item));
        EXPECT_FALSE(pool.lost());
        EXPECT_EQ(item, 4);
        // Left here: the threads stop after the items they are making.
    }
    EXPECT_LE(ran.load(), size_t(4 + 2 * 4));
}

} // namespace
