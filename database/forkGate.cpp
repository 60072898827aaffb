#include "database/forkGate.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace Qelvaris {

namespace {

struct Hooks {
    void (*prepare)();
    void (*parent)();
    void (*child)();
    int stage;
};

// Never destroyed: a call may run during the process's exit. The one fork handler of the SDK's parts is registered
// with it, so that every part's handler runs after the calls have left (a handler taking a lock first could
// otherwise wait for a call that waits for that lock).
struct Gate {
    std::mutex mutex;
    std::condition_variable left;    // a pass was given back
    std::condition_variable reopen;  // a fork is done
    std::size_t held = 0;            // outermost passes held
    bool forking = false;            // a fork waits for the passes to be given back
    std::vector<Hooks> hooks;        // under `mutex`
};

thread_local std::size_t depth = 0;
// What this thread writes once its outermost pass is given back (see ForkGate::outsidePasses).
thread_local std::vector<std::function<void()>> deferred;
// The depth of the forking thread at the fork: its own passes, which it keeps in the child.
std::size_t forkerDepth = 0;

void prepareFork();
void parentAfterFork();
void childAfterFork();

Gate& gate() {
    static Gate* const made = [] {
        auto* gate = new Gate;
        pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
        return gate;
    }();
    return *made;
}

// Holds `mutex` from here until the fork is done (on this thread): no pass is given or given back meanwhile.
void prepareFork() {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    forkerDepth = depth;
    // A fork from within a call (a log sink that forks, say) cannot wait: the calls of other threads may wait for
    // what this one holds. The child then gets what it gets, as before the gate.
    if (depth == 0) {
        g.forking = true;
        g.left.wait(lock, [&g] { return g.held == 0; });
    }
    for (auto hook = g.hooks.rbegin(); hook != g.hooks.rend(); ++hook)
        if (hook->prepare) hook->prepare();
    lock.release();
}

void parentAfterFork() {
    Gate& g = gate();
    for (const Hooks& hook : g.hooks)
        if (hook.parent) hook.parent();
    g.forking = false;
    g.mutex.unlock();
    g.reopen.notify_all();
}

// The child has the forking thread alone: the passes of the parent's other threads and their waits are gone.
void childAfterFork() {
    Gate& g = gate();
    for (const Hooks& hook : g.hooks)
        if (hook.child) hook.child();
    g.held = forkerDepth > 0 ? 1 : 0;
    g.forking = false;
    new (&g.left) std::condition_variable;
    new (&g.reopen) std::condition_variable;
    new (&g.mutex) std::mutex;
}

}  // namespace

ForkGate::Pass::Pass(Holder holder) {
    if (depth++ > 0) return;
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (holder == Holder::Program) g.reopen.wait(lock, [&g] { return !g.forking; });
    ++g.held;
}

ForkGate::Pass::~Pass() {
    if (--depth > 0) return;
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (--g.held == 0 && g.forking) g.left.notify_all();
    }
    if (deferred.empty()) return;
    std::vector<std::function<void()>> writes;
    writes.swap(deferred);
    for (const std::function<void()>& write : writes) write();
}

void ForkGate::outsidePasses(std::function<void()> write) {
    // A flood of lines within one call (a record skipped per line in a damaged collection) is written as it comes
    // once this many wait, rather than held in memory.
    constexpr std::size_t MOST_DEFERRED = 4096;
    if (depth == 0 || deferred.size() >= MOST_DEFERRED)
        write();
    else
        deferred.push_back(std::move(write));
}

bool ForkGate::insidePass() { return depth > 0; }

void ForkGate::atFork(void (*prepare)(), void (*parent)(), void (*child)(), int stage) {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    const auto after = std::upper_bound(g.hooks.begin(), g.hooks.end(), stage,
                                        [](int value, const Hooks& hook) { return value < hook.stage; });
    g.hooks.insert(after, {prepare, parent, child, stage});
}

std::size_t ForkGate::heldPasses() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.held;
}

bool ForkGate::forkWaiting() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.forking;
}

}  // namespace Qelvaris
