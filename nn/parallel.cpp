#include "nn/parallel.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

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

// Tasks the kernel counts as runnable right now (the fourth field of
// /proc/loadavg, "runnable/total"); -1 when it cannot tell.
int runnable_tasks() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    double a, b, c;
    int runnable = -1, total;
    if (std::sscanf(text, "%lf %lf %lf %d/%d", &a, &b, &c, &runnable, &total) != 5) return -1;
    return runnable;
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
    // Whether waiting threads should poll. Polling pays while cores are idle;
    // when other work already takes every core, a polling thread only burns
    // the time slices its own helpers and caller need, and the scheduler
    // serves threads that sleep and wake sooner than ones that spin. The
    // count of runnable tasks is sampled at most every few milliseconds.
    bool polling_pays() {
        constexpr int64_t kSampleNs = 5'000'000;
        const int64_t now = Clock::now().time_since_epoch().count();
        if (now - sampled_at_.load(std::memory_order_relaxed) > kSampleNs) {
            sampled_at_.store(now, std::memory_order_relaxed);
            const int runnable = runnable_tasks();
            // this process's own runnable threads: the caller and the workers
            // that are not asleep
            const int own = 1 + workers_awake_.load(std::memory_order_relaxed);
            polling_pays_.store(runnable < 0 || runnable - own < cores_ - 1, std::memory_order_relaxed);
        }
        return polling_pays_.load(std::memory_order_relaxed);
    }

    void run(Job& job, int helpers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (workers_ < helpers) {
                std::thread(&Pool::worker, this).detach();
                workers_++;
                workers_awake_++;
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
        if (spin_until(finished, polling_pays() ? kCallerSpin : Clock::duration::zero())) return;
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
            const Clock::duration spin =
                polling_pays_.load(std::memory_order_relaxed) ? kWorkerSpin : Clock::duration::zero();
            if (!spin_until([&] { return wanted_.load(std::memory_order_relaxed) > 0; }, spin)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_workers_++;
                workers_awake_--;
                wake_.wait(lock, [&] { return !queue_.empty(); });
                workers_awake_++;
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
    std::atomic<int> workers_awake_{0};
    const int cores_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<int64_t> sampled_at_{0};
    std::atomic<bool> polling_pays_{true};
};

Pool& pool() {
    static Pool* p = new Pool;  // workers outlive static destruction
    return *p;
}

}  // namespace

int threads_worth(int threads, size_t work) {
    // Each thread a job takes must get at least this much work. The layers'
    // estimates (multiply-adds, or values touched) both go at roughly 10 per
    // nanosecond on one core, so the polling figure is some 25 us: below it,
    // handing the items out and the next layer reading the results from
    // other cores' caches cost about what the split saves, and tiny
    // networks ran slower on 4 threads than on 1. When the workers sleep
    // (other work fills the machine), a helper may first wait for a time
    // slice, and the caller then waits for the helper: a split pays only
    // for layers of some 100 us.
    if (threads <= 1) return 1;
    const size_t min_work_per_thread = pool().polling_pays() ? 256 * 1024 : 1024 * 1024;
    // far above any useful count; bounds the workers an odd request creates
    constexpr int kMaxThreads = 64;
    const size_t wanted = static_cast<size_t>(std::min(threads, kMaxThreads));
    return static_cast<int>(std::max<size_t>(1, std::min(work / min_work_per_thread, wanted)));
}

void parallel_for(int count, int threads, size_t work, const std::function<void(int, int)>& fn) {
    const int helpers = std::min(threads_worth(threads, work), count) - 1;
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
