#include "nn/parallel.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ncnn {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker keeps polling for the next job before it sleeps.
// A network's layers follow each other within microseconds, so a worker that
// polls this long is there for the next layer without a wake-up; between
// inferences it gives the core back soon.
constexpr auto kWorkerSpin = std::chrono::microseconds(200);
// How long a caller polls for its helpers' last items before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(500);

// Polls ready() with a pause between loads until it holds or `limit` passes.
template <typename Ready>
bool spin_until(Ready ready, Clock::duration limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (true) {
        for (int i = 0; i < 64; i++) {
            if (ready()) return true;
            _mm_pause();
        }
        if (Clock::now() >= end) return ready();
    }
}

struct Job {
    const std::function<void(int, int)>* fn = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    std::atomic<int> next_slot{1};  // slot 0 is the caller's
    int unclaimed = 0;              // helpers still wanted; guarded by the pool mutex
    std::atomic<int> running{0};    // helpers that claimed the job and have not finished

    void work(int slot) {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            (*fn)(i, slot);
    }
};

// Worker threads shared by every caller; several jobs may be open at once
// (one per calling thread). Hand-off costs one short lock per helper; idle
// workers poll `wanted_` for a bounded time, then sleep on `wake_`.
class Pool {
  public:
    void run(Job& job, int helpers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (workers_ < helpers) {
                std::thread(&Pool::worker, this).detach();
                workers_++;
            }
            job.unclaimed = helpers;
            queue_.push_back(&job);
            wanted_.fetch_add(helpers);
            if (sleeping_workers_ > 0) {
                if (helpers >= sleeping_workers_)
                    wake_.notify_all();
                else
                    for (int i = 0; i < helpers; i++) wake_.notify_one();
            }
        }
        job.work(0);
        {
            // helpers that have not started are no longer needed
            std::lock_guard<std::mutex> lock(mutex_);
            if (job.unclaimed > 0) {
                wanted_.fetch_sub(job.unclaimed);
                job.unclaimed = 0;
                queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
            }
        }
        auto finished = [&] { return job.running.load() == 0; };
        if (spin_until(finished, kCallerSpin)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_callers_.fetch_add(1);
        done_.wait(lock, finished);
        sleeping_callers_.fetch_sub(1);
    }

  private:
    // The next job that still wants a helper, claimed; null when none.
    Job* claim() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return nullptr;
        Job* job = queue_.front();
        if (--job->unclaimed == 0) queue_.pop_front();
        wanted_.fetch_sub(1);
        job->running.fetch_add(1);
        return job;
    }

    void worker() {
        while (true) {
            if (!spin_until([&] { return wanted_.load(std::memory_order_relaxed) > 0; }, kWorkerSpin)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_workers_++;
                wake_.wait(lock, [&] { return !queue_.empty(); });
                sleeping_workers_--;
            }
            Job* job = claim();
            if (!job) continue;
            job->work(job->next_slot.fetch_add(1));
            // After this decrement the job may be gone (its caller returns);
            // only pool state is touched from here on. Both sides use
            // sequentially consistent operations, so either this load sees
            // the caller asleep or the caller's check sees the job finished.
            job->running.fetch_sub(1);
            if (sleeping_callers_.load() > 0) {
                { std::lock_guard<std::mutex> lock(mutex_); }
                done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // workers: a job was queued
    std::condition_variable done_;  // callers: a helper finished
    std::deque<Job*> queue_;        // jobs with unclaimed helpers
    std::atomic<int> wanted_{0};    // sum of the queued jobs' unclaimed helpers
    std::atomic<int> sleeping_callers_{0};
    int sleeping_workers_ = 0;
    int workers_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // workers outlive static destruction
    return *p;
}

}  // namespace

void parallel_for(int count, int threads, size_t work, const std::function<void(int, int)>& fn) {
    constexpr size_t kMinWorkPerThread = 32 * 1024;
    // far above any useful count; bounds the workers an odd request creates
    constexpr int kMaxThreads = 64;
    const int wanted = std::min(std::max(threads, 1), kMaxThreads);
    const int worth = static_cast<int>(std::min<size_t>(work / kMinWorkPerThread + 1, static_cast<size_t>(wanted)));
    const int helpers = std::min(worth, count) - 1;
    if (helpers <= 0) {
        for (int i = 0; i < count; i++) fn(i, 0);
        return;
    }
    Job job;
    job.fn = &fn;
    job.count = count;
    pool().run(job, helpers);
}

}  // namespace ncnn
