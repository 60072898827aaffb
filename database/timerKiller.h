// A stop flag (the name is the one the store's design gives it): a background
// loop asks it between rounds, and another thread sets it to end the loop.
#pragma once

#include <mutex>

namespace Qelvaris {
namespace Util {

class TimerKiller {
  public:
    bool killed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

    void kill() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }

  private:
    std::mutex mutex_;
    bool stopped_ = false;
};

}  // namespace Util
}  // namespace Qelvaris
