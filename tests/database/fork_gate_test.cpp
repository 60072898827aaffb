// The gate between collection calls and fork: a child never starts inside another thread's call, and the waits
// around a fork never close into a circle.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "database/forkGate.h"

using Qelvaris::ForkGate;

namespace {

// Forks; the child exits at once with `child()`'s verdict (0: sound). The parent's view: the child's exit code.
template <typename Child>
int forkAndReport(Child child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

template <typename Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// A thread that goes in and out of calls without pause, each holding a lock, as the matcher's locks are held:
// every child finds no pass held and the lock free.
TEST(ForkGate, NoChildStartsInsideAnotherThreadsCall) {
    std::mutex inner;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::thread caller([&] {
        while (!stop) {
            const ForkGate::Pass pass;
            std::lock_guard<std::mutex> lock(inner);
            ++calls;
        }
    });
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    for (int i = 0; i < 20; ++i) {
        const long before = calls;
        EXPECT_EQ(0, forkAndReport([&] {
                      if (ForkGate::heldPasses() != 0) return 1;
                      if (!inner.try_lock()) return 2;
                      inner.unlock();
                      const ForkGate::Pass pass;  // the child's own calls go in
                      return 0;
                  }));
        ASSERT_TRUE(waitFor([&] { return calls > before; }));  // the parent's calls go on
    }
    stop = true;
    caller.join();
}

// A call that waits for one of the SDK's own threads (a catch-up it joins, a block it waits for) while a fork is
// waiting for that call: the SDK's thread still gets in, the call ends, and the fork goes on.
TEST(ForkGate, TheSdksOwnThreadsGetInWhileAForkWaits) {
    std::atomic<bool> inside{false}, helped{false};
    std::thread call([&] {
        const ForkGate::Pass pass;
        inside = true;
        std::thread helper([&] {
            ASSERT_TRUE(waitFor([] { return ForkGate::forkWaiting(); }));
            const ForkGate::Pass own(ForkGate::Holder::Sdk);
            helped = true;
        });
        helper.join();
    });
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    EXPECT_EQ(0, forkAndReport([] { return ForkGate::heldPasses() == 0 ? 0 : 1; }));
    call.join();
    EXPECT_TRUE(helped);
}

// A fork from within a call (a log sink that forks, say) does not wait for itself; the child keeps the forking
// thread's pass and gives it back as the call ends there.
TEST(ForkGate, AForkFromWithinACallDoesNotWaitForItself) {
    const ForkGate::Pass pass;
    EXPECT_EQ(0, forkAndReport([] {
                  if (ForkGate::heldPasses() != 1) return 1;
                  { const ForkGate::Pass nested; }
                  return ForkGate::heldPasses() == 1 ? 0 : 2;
              }));
    EXPECT_EQ(1u, ForkGate::heldPasses());
}
