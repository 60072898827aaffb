#include "nn/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ncnn {

namespace {

struct Job {
    const std::function<void(int, int)>* fn;
    int count;
    std::atomic<int> next{0};
    std::atomic<int> next_slot{1};  // slot 0 is the caller's
    int helpers_wanted = 0;         // guarded by the pool mutex
    int helpers_running = 0;        // guarded by the pool mutex
    std::condition_variable done;

    void work(int slot) {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) (*fn)(i, slot);
    }
};

// Worker threads shared by every caller; several jobs may be open at once
// (one per calling thread).
class Pool {
  public:
    void run(Job& job, int helpers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(workers_) < helpers) {
                std::thread(&Pool::worker, this).detach();
                workers_++;
            }
            job.helpers_wanted = helpers;
            queue_.push_back(&job);
        }
        wake_.notify_all();
        job.work(0);
        std::unique_lock<std::mutex> lock(mutex_);
        // helpers that have not started are no longer needed
        if (job.helpers_wanted > 0) {
            job.helpers_wanted = 0;
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
                if (*it == &job) {
                    queue_.erase(it);
                    break;
                }
        }
        job.done.wait(lock, [&] { return job.helpers_running == 0; });
    }

  private:
    void worker() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            if (--job->helpers_wanted == 0) queue_.pop_front();
            job->helpers_running++;
            lock.unlock();
            job->work(job->next_slot.fetch_add(1));
            lock.lock();
            if (--job->helpers_running == 0) job->done.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    unsigned workers_ = 0;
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
