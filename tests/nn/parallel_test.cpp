// The worker pool: every index runs once, a slot is never shared by two
// threads at a time, several callers may use the pool at once, and a forked
// child has a pool of its own; the CPUs default thread counts come from.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nn/cpus.h"
#include "nn/mat.h"
#include "nn/parallel.h"
#include "tests/common/sanitizer.h"

#if defined(QV_UNDER_TSAN)
// The fork cases start the pool's threads in children of a process with
// threads, which the thread checker refuses unless told otherwise.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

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

// A job a forked child runs: every index once, and on more than one thread
// (some item runs off the caller's slot, each waiting up to 10 s for that),
// with a blob from the block cache in every item. 0 when sound.
int child_job(int threads) {
    const int count = threads * 4;
    std::vector<std::atomic<int>> runs(count);
    std::atomic<bool> helped{false};
    ncnn::parallel_for(count, threads, size_t{1} << 30, [&](int i, int slot) {
        if (slot != 0) helped = true;
        ncnn::Mat blob(128, 128, 4);  // 256 KB: a block the cache keeps
        if (!blob.empty()) blob.fill(1.f);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!helped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        runs[i]++;
    });
    for (auto& r : runs)
        if (r.load() != 1) return 1;
    return helped ? 0 : 2;
}

// Under the address sanitizer, waits until every pool thread of the process
// sleeps (state S in /proc). Its runtime has no fork handling: a thread that
// is still starting, or allocating on its way back to sleep, can hold its
// allocator's lock across a fork, and the child then waits in it for good.
// The other builds fork at once: the C library's allocator is fork-safe.
void settle_workers_before_fork() {
#if defined(QV_UNDER_ASAN)
    const auto all_asleep = [] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (name != "nn-worker") continue;
            std::string stat;
            std::getline(std::ifstream(task.path() / "stat"), stat);
            const std::size_t end = stat.rfind(')');
            if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // twice in a row, some milliseconds apart: past a worker's spin before it sleeps
    for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        quiet = all_asleep() ? quiet + 1 : 0;
    }
#endif
}

// Forks; the child exits with `child()`'s verdict. The parent's view: the
// exit code, or -1 when the child did not end within 30 s (then killed).
template <typename Child>
int fork_and_wait(Child child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child's pool starts from nothing: its jobs end, on threads of its own,
// whatever the parent's pool had started.
TEST(Parallel, AForkedChildHasAPoolOfItsOwn) {
    check_job(64, 2, 1 << 30);  // the parent's workers exist, idle
    const struct {
        const char* name;
        int threads;
        bool grandchild;
    } cases[] = {
        {"after the pool fell idle", 4, false},
        {"more threads than the parent started", 6, false},
        {"in a child of a child", 4, true},
    };
    for (const auto& c : cases) {
        settle_workers_before_fork();
        EXPECT_EQ(0, fork_and_wait([&] {
                      if (child_job(c.threads) != 0) return 3;
                      if (!c.grandchild) return 0;
                      settle_workers_before_fork();
                      return fork_and_wait([&] { return child_job(c.threads); });
                  }))
            << c.name;
    }
}

// Forks while other threads run jobs, allocate blobs and wait in a job held
// open across the forks: every child's job ends, and so does the held one.
TEST(Parallel, AForkWhileOtherThreadsRunJobs) {
#if defined(QV_UNDER_TSAN)
    // The thread checker keeps the threads that ran at the fork registered in
    // the child, and dies when a thread the child starts reuses the stack of
    // one of them; the other builds run this case.
    GTEST_SKIP() << "the thread checker does not follow threads across such a fork";
#elif defined(QV_UNDER_ASAN)
    // The address sanitizer's runtime has no fork handling: a child forked
    // while a thread of the parent starts or ends can wait in it for good.
    GTEST_SKIP() << "the address sanitizer's runtime is not safe across such a fork";
#endif
    std::atomic<bool> stop{false}, inside{false}, release{false};
    std::atomic<int> held_job{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; t++)
        busy.emplace_back([&, t] {
            while (!stop) check_job(32 + t, 2 + t, 1 << 30);
        });
    // one job held open across the forks: its items wait for the parent
    busy.emplace_back([&] {
        ncnn::parallel_for(8, 4, size_t{1} << 30, [&](int, int) {
            inside = true;
            while (!release) std::this_thread::yield();
            held_job++;
        });
    });
    while (!inside) std::this_thread::yield();
    for (int i = 0; i < 12; i++) EXPECT_EQ(0, fork_and_wait([] { return child_job(4); })) << "fork " << i;
    release = true;
    stop = true;
    for (std::thread& t : busy) t.join();
    EXPECT_EQ(held_job.load(), 8) << "the job in flight at the forks";
}

// The CPU quota of a control group: cgroup v2's cpu.max and v1's quota over
// period, the lowest of the group's and its ancestors', rounded up.
TEST(Cpus, QuotaOfTheProcesssControlGroup) {
    char folder[] = "/tmp/cpus_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string root = folder;
    const auto put = [&](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
        std::ofstream(root + "/" + path) << text;
    };
    put("v2/app/job/cpu.max", "400000 100000\n");
    put("v2/app/cpu.max", "150000 100000\n");  // the parent's is lower
    put("v2/free/cpu.max", "max 100000\n");
    put("v2/cpu.max", "250000 100000\n");  // a group's own mount
    put("v2/odd/cpu.max", "unreadable\n");
    put("v1/cpu,cpuacct/job/cpu.cfs_quota_us", "50000\n");
    put("v1/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    put("v1/cpu,cpuacct/free/cpu.cfs_quota_us", "-1\n");
    put("v1/cpu,cpuacct/free/cpu.cfs_period_us", "100000\n");
    const struct {
        const char* root;
        const char* membership;
        int cpus;
    } cases[] = {
        {"v2", "0::/app/job\n", 2},
        {"v2", "0::/app\n", 2},
        {"v2", "0::/elsewhere\n", 3},  // not under the mount: the mount's own
        {"v2/free", "0::/\n", 0},
        {"v2/odd", "0::/\n", 0},
        {"v1", "12:pids:/job\n4:cpu,cpuacct:/job\n0::/\n", 1},
        {"v1", "4:cpu,cpuacct:/free\n", 0},
        {"v1", "4:cpuacct:/job\n", 0},  // no cpu controller named
        {"missing", "0::/\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ncnn::cpu_quota((root + "/" + c.root).c_str(), c.membership), c.cpus)
            << c.root << " " << c.membership;
    std::filesystem::remove_all(root);
}

// Under an affinity mask of 1 and of 2 CPUs, the default is that many (or the
// quota, where lower).
TEST(Cpus, DefaultThreadsFollowTheAffinityMask) {
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    std::string membership;
    std::getline(std::ifstream("/proc/self/cgroup"), membership, '\0');
    const int quota = ncnn::cpu_quota("/sys/fs/cgroup", membership.c_str());
    const int expected_all =
        quota > 0 ? std::min<int>(quota, static_cast<int>(cpus.size())) : static_cast<int>(cpus.size());
    EXPECT_EQ(ncnn::usable_cpus(), expected_all);
    for (const size_t count : {size_t{1}, size_t{2}}) {
        if (cpus.size() < count) continue;
        int seen = 0;
        std::thread masked([&] {  // a mask of its own: the test's thread keeps its own
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (size_t i = 0; i < count; i++) CPU_SET(cpus[i], &mask);
            if (sched_setaffinity(0, sizeof(mask), &mask) == 0) seen = ncnn::usable_cpus();
        });
        masked.join();
        EXPECT_EQ(seen, quota > 0 ? std::min<int>(quota, static_cast<int>(count)) : static_cast<int>(count));
    }
}

}  // namespace
