// Work on a pool of threads taken back in order: every item, in order,
// with few begun ahead of the one taken, and a pool left early or an item
// short of memory leaves no thread behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// With a cost an item and a budget, an item begins only while the items
// begun and not yet dropped by the caller (the one it took last counts
// until it asks for the next), its own cost included, stay within the
// budget, or within twice its own cost when that is more: an item larger
// than the budget is still made, beside one other. So no more is held
// than the budget or twice the largest item in flight. What a made item
// keeps (less than its cost) is what counts once it is made. The items
// still come in order, every one of them.
TEST(OrderedPool, ItemsInFlightStayWithinTheBudget)
{
    const uint64_t budget = 100;
    struct Case {
        const char *what;
        uint64_t (*cost)(size_t);
        bool keepLess;
    } cases[] = {
        {"even items of a third of the budget", [](size_t) { return uint64_t(33); }, false},
        {"mixed, some larger than the budget",
         [](size_t i) { return uint64_t(i % 7 == 3 ? 180 : i % 3 == 0 ? 60 : 10); }, false},
        {"made items keep a tenth", [](size_t i) { return uint64_t(i % 2 ? 50 : 20); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex m;
        uint64_t worst = 0;
        bool over = false;
        std::multiset<uint64_t> held; // the costs in flight, as they count
        const auto total = [&] {
            uint64_t sum = 0;
            for (uint64_t v : held)
                sum += v;
            return sum;
        };
        std::vector<uint64_t> keeps(200, 0);
        HostOrderedPool<size_t> pool(
            8, 200,
            [&](int, size_t i, size_t *out) {
                const uint64_t cost = c.cost(i);
                {
                    std::lock_guard<std::mutex> lock(m);
                    held.insert(cost);
                    worst = std::max(worst, total());
                    over = over || total() > std::max(budget, 2 * *held.rbegin());
                }
                fx::Rng rng(uint32_t(i) + 7);
                std::this_thread::sleep_for(std::chrono::microseconds(rng.below(300)));
                std::lock_guard<std::mutex> lock(m);
                keeps[i] = c.keepLess ? cost / 10 : cost;
                held.erase(held.find(cost));
                held.insert(keeps[i]);
                *out = i;
            },
            [&](size_t i) { return c.cost(i); }, budget,
            [&](const size_t &i) {
                std::lock_guard<std::mutex> lock(m);
                return keeps[i];
            });
        size_t item = 0, n = 0;
        for (; pool.next(&item); n++) {
            EXPECT_EQ(item, n);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            // Dropped before the next is asked for.
            std::lock_guard<std::mutex> lock(m);
            held.erase(held.find(keeps[item]));
        }
        EXPECT_EQ(n, size_t(200));
        EXPECT_FALSE(over) << "at most " << worst << " in flight";
        EXPECT_GT(worst, uint64_t(33)) << "items never overlapped";
    }
}

} // namespace
