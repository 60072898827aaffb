// A stoppable timer: a background loop waits on it between rounds, and
// another thread ends the wait at once by killing it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Qelvaris {
namespace Util {

class TimerKiller {
  public:
    // Waits until `deadline` or until kill(), whichever comes first; true
    // when the timer was killed (also before the call).
    bool waitUntil(std::chrono::system_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_until(lock, deadline, [this] { return stopped_; });
    }

    bool killed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

    void kill() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        condition_.notify_all();
    }

  private:
    std::condition_variable condition_;
    std::mutex mutex_;
    bool stopped_ = false;
};

}  // namespace Util
}  // namespace Qelvaris
