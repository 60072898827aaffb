// A stop flag: a background loop asks it between rounds, and another thread
// sets it to end the loop.
#pragma once

#include <atomic>

namespace Qelvaris {
namespace Util {

class TimerKiller {
  public:
    bool killed() const { return stopped_.load(); }
    void kill() { stopped_.store(true); }

  private:
    std::atomic<bool> stopped_{false};
};

}  // namespace Util
}  // namespace Qelvaris
