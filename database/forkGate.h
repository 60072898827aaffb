// Collection calls against fork: a child process must never start with a lock that a thread of its parent held,
// nor with a statement or a transaction of its parent half done on a connection.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace Qelvaris {

class ForkGate {
  public:
    // Who holds a pass: a thread of the program (its calls wait while a fork is about to happen), or one of the
    // SDK's own threads (the store's follower, the matcher's catch-up and block makers), which a program's call
    // may be waiting for and which therefore always get in until the fork itself.
    enum class Holder { Program, Sdk };

    // Held across a collection call, and by the SDK's own threads whenever they work on a store's connection: a
    // fork waits until no thread but the forking one holds one, and keeps new ones out until it is done, so no
    // child inherits a lock held, the client library's own included. Passes nest; the outermost one counts. Take
    // one before any lock of the matcher or of a store, never while holding one. Held across the network only for
    // as long as one attempt or one read may take (the connection timeout, the link watchdog's silence limit):
    // a fork may wait that long, never for an outage.
    class Pass {
      public:
        explicit Pass(Holder holder = Holder::Program);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };

    // What a part of the SDK does around a fork, once no pass is held by another thread: `prepare` on the
    // forking thread before the fork, `parent` and `child` after it, in the order of `stage` and then of
    // registration (`prepare` in the reverse order). Any may be null. They run as the C library's fork handlers
    // do, so the child's must keep to what a child of a threaded process may do: let locks go, forget threads,
    // set flags. Stores are stage 0; what uses a store in its handler comes later.
    static void atFork(void (*prepare)(), void (*parent)(), void (*child)(), int stage = 0);

    // Runs `write` at once when this thread holds no pass, and otherwise as soon as its outermost pass is given
    // back. For output to the process's own standard streams: whoever reads them may be waiting for what the
    // forking thread holds (a pipe read by a thread of an interpreter whose lock it holds), so a thread inside a
    // call never waits on them, and a fork never waits for such a write; past some thousands of writes held in one
    // call, the next ones run at once. `write` must not throw.
    static void outsidePasses(std::function<void()> write);
    static bool insidePass();

    // Passes held now by threads of this process, and whether a fork waits for them (for tests).
    static std::size_t heldPasses();
    static bool forkWaiting();
};

// The live objects of one kind in the process, each told in a forked child to abandon what it inherited
// (`abandonAfterFork`), at `stage` (see ForkGate::atFork), after `first`. Never destroyed: an object may outlive
// every static object.
inline void nothingFirst() {}
template <typename T, int stage = 0, void (*first)() = nothingFirst>
class ForkRegistry {
  public:
    static void add(T* object) {
        ForkRegistry& live = instance();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.objects.insert(object);
    }
    static void remove(T* object) {
        ForkRegistry& live = instance();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.objects.erase(object);
    }

  private:
    std::mutex mutex;
    std::unordered_set<T*> objects;

    static ForkRegistry& instance() {
        static ForkRegistry* const live = [] {
            auto* made = new ForkRegistry;
            ForkGate::atFork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                             [] {
                                 ForkRegistry& child = instance();
                                 first();
                                 for (T* object : child.objects) object->abandonAfterFork();
                                 child.mutex.unlock();
                             },
                             stage);
            return made;
        }();
        return *live;
    }
};

}  // namespace Qelvaris
