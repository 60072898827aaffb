// The gate between collection calls and fork: a child never starts inside another thread's call, and the waits
// around a fork never close into a circle.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <spdlog/details/console_globals.h>

#include "database/forkGate.h"
#include "sdk/impl_logger.h"

using Qelvaris::ForkGate;

namespace {

// Forks; the child exits at once with `child()`'s verdict (0: sound), or is ended after 30 s. The parent's view: the
// child's exit code.
template <typename Child>
int forkAndReport(Child child) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a child that waits for good ends, and fails its case
        _exit(child());
    }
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

// Output inside a call waits for the call's end (its outermost pass), so a call never waits on the process's own
// output, and a fork never waits for a thread blocked writing it (a full pipe whose reader needs what the forking
// thread holds).
TEST(ForkGate, OutputInsideACallIsWrittenAfterIt) {
    std::vector<std::string> written;
    ForkGate::outsidePasses([&] { written.push_back("outside"); });
    {
        const ForkGate::Pass pass;
        ForkGate::outsidePasses([&] { written.push_back("first"); });
        {
            const ForkGate::Pass nested;
            ForkGate::outsidePasses([&] { written.push_back("second"); });
        }
        EXPECT_EQ(written, std::vector<std::string>{"outside"});
    }
    EXPECT_EQ(written, (std::vector<std::string>{"outside", "first", "second"}));

    std::atomic<bool> writing{false}, drained{false};
    std::thread call([&] {
        const ForkGate::Pass pass;
        ForkGate::outsidePasses([&] {
            writing = true;
            while (!drained) std::this_thread::yield();  // a write blocked on a full pipe
        });
    });
    ASSERT_TRUE(waitFor([&] { return writing.load(); }));
    EXPECT_EQ(0, forkAndReport([] { return ForkGate::heldPasses() == 0 ? 0 : 1; }));
    drained = true;
    call.join();
}

// A child forked while another thread of the parent was writing a line (holding the console's lock) writes its own.
TEST(ForkGate, AChildLogsWhileAThreadOfTheParentWasWritingALine) {
    const auto logger = Qelvaris::makeSdkLogger();  // its fork handling is in place once a logger is made
    std::mutex& console = spdlog::details::console_mutex::mutex();
    std::atomic<bool> holding{false}, done{false};
    std::thread writer([&] {
        std::lock_guard<std::mutex> lock(console);
        holding = true;
        while (!done) std::this_thread::yield();
    });
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));
    EXPECT_EQ(0, forkAndReport([&] {
                  logger->set_level(spdlog::level::off);  // the mutex is taken at any level
                  logger->flush();
                  return 0;
              }));
    done = true;
    writer.join();
}
