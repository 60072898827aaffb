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
#include <pthread.h>
#include <unistd.h>

#include "nn/process_local.h"

namespace ncnn {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker keeps polling for the next job before it sleeps.
// A network's layers follow each other within microseconds, and the SDK's
// steps on one photograph (detect, align, extract) within a millisecond or
// so: a worker that polls this long is there for the next layer or network
// without a wake-up, which costs far more than a layer's share (see
// threads_worth). Between photographs it gives the core back soon.
constexpr auto kWorkerSpin = std::chrono::microseconds(1000);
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

// Far above any useful thread count; bounds the workers an odd request
// creates and the slots of a job.
constexpr int kMaxThreads = 64;

struct Job {
    const std::function<void(int, int)>* fn = nullptr;
    int count = 0;
    int slots = 1;  // the caller (slot 0) and the helpers the job was cut for
    // The items are cut into one run of consecutive items per slot. A thread
    // runs its own run first, then takes what is left of the others', so a
    // helper that starts late or stalls holds nobody up. Workers keep the
    // same slot from job to job (see take_slot), so layers cut alike leave
    // each thread the values it wrote last, still in its own core's cache:
    // on a virtual machine, reading a plane another core wrote costs about
    // as much as the arithmetic of a small layer.
    struct alignas(64) Run {
        std::atomic<int> next{0};
        int end = 0;
    };
    Run runs[kMaxThreads];
    std::atomic<uint64_t> taken{1};  // slots held; the caller's from the start
    int unclaimed = 0;               // helpers still wanted; guarded by the pool mutex
    std::atomic<int> running{0};     // helpers that claimed the job and have not finished

    void cut(int items, int threads) {
        count = items;
        slots = threads;
        for (int s = 0; s < slots; s++) {
            runs[s].next.store(static_cast<int>(static_cast<int64_t>(items) * s / slots), std::memory_order_relaxed);
            runs[s].end = static_cast<int>(static_cast<int64_t>(items) * (s + 1) / slots);
        }
    }

    // A free slot for a helper, `preferred` when it is free. The pool hands
    // out no more helpers than slots, so one is always left.
    int take_slot(int preferred) {
        uint64_t held = taken.load();
        while (true) {
            int s = preferred;
            if (s <= 0 || s >= slots || (held >> s & 1)) {
                s = 1;
                while (held >> s & 1) s++;
            }
            if (taken.compare_exchange_weak(held, held | uint64_t{1} << s)) return s;
        }
    }

    void work(int slot) {
        for (int k = 0; k < slots; k++) {
            Run& run = runs[(slot + k) % slots];
            for (int i = run.next.fetch_add(1, std::memory_order_relaxed); i < run.end;
                 i = run.next.fetch_add(1, std::memory_order_relaxed))
                (*fn)(i, slot);
        }
    }
};

// Worker threads shared by every caller; several jobs may be open at once
// (one per calling thread). Hand-off costs one short lock per helper; idle
// workers poll `wanted_` for a bounded time, then sleep on `wake_`.
class Pool {
  public:
    // The pool a forked child inherited, kept reachable and never used again
    // (see ProcessLocal).
    Pool* abandoned_before = nullptr;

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

    // Idle workers that would take a job at once, without a wake-up.
    int polling() const { return polling_.load(std::memory_order_relaxed); }

    // Has `helpers` workers polling soon, without a job for them yet; none
    // while polling does not pay, since they would sleep again at once.
    void warm(int helpers) {
        if (polling() >= helpers || !polling_pays()) return;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            start_workers(helpers);
            wake = sleeping_workers_ > 0 && polling_.load() < helpers;
            if (wake) {
                warm_wanted_ = helpers;
                warm_round_++;
            }
        }
        if (wake) wake_.notify_one();
    }

    void run(Job& job, int helpers) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            start_workers(helpers);
            job.unclaimed = helpers;
            queue_.push_back(&job);
            wanted_.fetch_add(helpers);
            wake = short_of_helpers();
        }
        if (wake) wake_.notify_one();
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
    // Starts workers until there are `count`, each asking first for the slot
    // of its number. Called with the mutex held.
    void start_workers(int count) {
        while (workers_ < count) {
            workers_++;
            std::thread started(&Pool::worker, this, workers_);
            // named, so that the pool's threads can be told apart (in a
            // debugger, in /proc/PID/task/*/comm)
            pthread_setname_np(started.native_handle(), "nn-worker");
            started.detach();
            workers_awake_++;
        }
    }

    // Whether a sleeping worker should be woken: the polling ones cannot
    // cover the helpers still wanted. Each worker that claims a job asks
    // again, so wake-ups spread as a chain: the caller pays for one system
    // call, not one per helper, and none is made with the mutex held. Called
    // with the mutex held.
    bool short_of_helpers() const { return sleeping_workers_ > 0 && wanted_.load() > polling_.load(); }

    // The next job that still wants a helper, claimed; null when none.
    Job* claim() {
        bool wake;
        Job* job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) return nullptr;
            job = queue_.front();
            if (--job->unclaimed == 0) queue_.pop_front();
            wanted_.fetch_sub(1);
            job->running.fetch_add(1);
            wake = short_of_helpers();
        }
        if (wake) wake_.notify_one();
        return job;
    }

    // `index` (from 1) is the slot this worker asks for first.
    void worker(int index) {
        while (true) {
            const Clock::duration spin =
                polling_pays_.load(std::memory_order_relaxed) ? kWorkerSpin : Clock::duration::zero();
            polling_.fetch_add(1);
            const bool found = spin_until([&] { return wanted_.load(std::memory_order_relaxed) > 0; }, spin);
            polling_.fetch_sub(1);
            if (!found) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_workers_++;
                workers_awake_--;
                const uint64_t round = warm_round_;
                wake_.wait(lock, [&] { return !queue_.empty() || warm_round_ != round; });
                workers_awake_++;
                sleeping_workers_--;
                if (queue_.empty()) {
                    // woken ahead of the jobs: wake the next one the warm-up
                    // still wants, then poll
                    const bool more = sleeping_workers_ > 0 && polling_.load() + 1 < warm_wanted_;
                    lock.unlock();
                    if (more) wake_.notify_one();
                    continue;
                }
            }
            Job* job = claim();
            if (!job) continue;
            job->work(job->take_slot(index));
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
    std::atomic<int> polling_{0};   // idle workers polling for a job
    uint64_t warm_round_ = 0;       // counts warm-ups; guarded by the mutex
    int warm_wanted_ = 0;           // workers the last warm-up wants polling; guarded by the mutex
    std::atomic<int> sleeping_callers_{0};
    int sleeping_workers_ = 0;
    int workers_ = 0;
    std::atomic<int> workers_awake_{0};
    const int cores_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<int64_t> sampled_at_{0};
    std::atomic<bool> polling_pays_{true};
};

// A forked child has none of the workers, and the pool's state is the
// parent's: its counts name the parent's workers, its condition variables may
// have waiters that exist only in the parent (signalling one then waits for
// them), its mutex may be held and its queue may hold the parent's jobs. The
// child leaves it as it is and makes a pool of its own on first use, which
// starts its own workers; the parent's jobs in flight go on untouched.
Pool& pool() { return ProcessLocal<Pool>::get(); }

}  // namespace

void warm_workers(int threads) {
    if (threads > 1) pool().warm(std::min(threads, kMaxThreads) - 1);
}

int threads_worth(int threads, size_t work) {
    // Each thread a job takes must get enough work to pay for handing it
    // out. The layers' estimates are values touched (some 10 per nanosecond
    // on one core) or multiply-adds (several times as many in the vector
    // kernels). A polling worker takes a job within a microsecond or two, so
    // a small share pays; and since a worker keeps its slot, a layer split
    // like the one before it finds its input in the cache of the core that
    // wrote it, while a layer left to the caller would pull the whole plane
    // over from the others. A sleeping worker first has to be woken: some
    // 50 us on a virtual machine, during which the caller works alone, so a
    // layer wakes one only for a large share. Networks large enough to pay
    // for it wake their workers as they start (warm_workers); tiny ones stay
    // on the caller and never pay a wake-up.
    if (threads <= 1) return 1;
    constexpr size_t kPollingShare = 64 * 1024;
    constexpr size_t kWakingShare = 4096 * 1024;
    const size_t wanted = static_cast<size_t>(std::min(threads, kMaxThreads));
    const size_t at_hand = 1 + static_cast<size_t>(pool().polling());
    const size_t worth = std::max(std::min(work / kPollingShare, at_hand), work / kWakingShare);
    return static_cast<int>(std::max<size_t>(1, std::min(worth, wanted)));
}

void parallel_for(int count, int threads, size_t work, const std::function<void(int, int)>& fn) {
    const int helpers = std::min(threads_worth(threads, work), count) - 1;
    if (helpers <= 0) {
        for (int i = 0; i < count; i++) fn(i, 0);
        return;
    }
    Job job;
    job.fn = &fn;
    job.cut(count, helpers + 1);
    pool().run(job, helpers);
}

}  // namespace ncnn
