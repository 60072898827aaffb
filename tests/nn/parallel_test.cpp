// The worker pool: every index runs once, a slot is never shared by two
// threads at a time, and several callers may use the pool at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nn/parallel.h"

namespace {

// Runs one parallel_for and checks it: each index exactly once, each slot
// within [0, threads) and held by one thread at a time (layers keep
// per-slot scratch).
void check_job(int count, int threads, size_t work) {
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::atomic<int>> busy(threads);
    std::atomic<int> bad_slot{0}, shared_slot{0};
    ncnn::parallel_for(count, threads, work, [&](int i, int slot) {
        if (slot < 0 || slot >= threads) {
            bad_slot++;
            return;
        }
        if (busy[slot].fetch_add(1) != 0) shared_slot++;
        runs[i]++;
        for (volatile int spin = 0; spin < 200; spin = spin + 1) {
        }
        busy[slot]--;
    });
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0) << count << " items on " << threads << " threads";
    EXPECT_EQ(bad_slot.load(), 0);
    EXPECT_EQ(shared_slot.load(), 0);
}

TEST(Parallel, EveryIndexOnceAndSlotsNeverShared) {
    const struct {
        int count, threads;
        size_t work;
    } cases[] = {
        {0, 4, 1 << 30},      // nothing to do
        {1, 4, 1 << 30},      // one item: the caller alone
        {3, 8, 1 << 30},      // fewer items than threads
        {1000, 4, 1 << 30},   // many items, all helpers
        {1001, 3, 1 << 30},   // runs of unequal length
        {1000, 4, 10},        // too little work to share
        {64, 64, 1 << 30},    // the most threads a job may ask for
        {100, 200, 1 << 30},  // more threads than the pool grants
    };
    for (const auto& c : cases) check_job(c.count, c.threads, c.work);
}

// Counts the items of one job that ran off the calling thread.
int items_elsewhere(size_t work) {
    std::atomic<int> elsewhere{0};
    ncnn::parallel_for(256, 4, work, [&](int, int slot) {
        if (slot != 0) elsewhere++;
    });
    return elsewhere.load();
}

// A layer of a tiny network (some 10 us of work) stays on its caller: split
// over threads, it ran slower than on one. Once the workers sleep, waking
// one costs more than a layer of some 100 us saves, so such a layer stays on
// the caller too, while polling workers would have taken it.
TEST(Parallel, SmallJobsStayOnTheCaller) {
    for (const size_t work : {size_t{1}, size_t{64 * 1024}, size_t{120 * 1024}})
        EXPECT_EQ(items_elsewhere(work), 0) << "work " << work;
    items_elsewhere(size_t{1} << 30);  // the workers exist and poll
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(items_elsewhere(size_t{1536} * 1024), 0) << "a worker was woken for a share of some 50 us";
}

TEST(Parallel, ConcurrentCallersAndNestedJobs) {
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; t++)
        callers.emplace_back([t] {
            for (int run = 0; run < 300; run++) check_job(1 + (run * 7 + t) % 40, 1 + (run + t) % 5, 1 << 30);
        });
    for (std::thread& t : callers) t.join();

    // a job started from inside another job's item completes
    std::atomic<int> inner{0};
    ncnn::parallel_for(8, 4, 1 << 30, [&](int, int) { ncnn::parallel_for(8, 4, 1 << 30, [&](int, int) { inner++; }); });
    EXPECT_EQ(inner.load(), 64);
}

}  // namespace
