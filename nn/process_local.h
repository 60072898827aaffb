// The one object of a kind a process keeps for its inference, made on first use, that a forked child never shares
// with its parent.
#pragma once

#include <pthread.h>

#include <atomic>

namespace ncnn {

// ProcessLocal<T>::get(): the process's T, made on first use and never freed (it outlives static destruction).
// A forked child leaves the T it inherited as it is and makes its own on first use: another thread of the parent
// may have held the T's locks, been halfway through its lists or waited on its condition variables at the fork.
// The inherited T stays reachable through its `abandoned_before` member (T* abandoned_before = nullptr), so the
// leak checker stays quiet. No handler runs before a fork, so no fork waits for the parent's work in flight.
template <typename T>
class ProcessLocal {
  public:
    static T& get() {
        T* object = current_.load(std::memory_order_acquire);
        if (object) return *object;
        // A flag rather than a static's guard, which a child forked halfway through another thread's first call
        // would wait on for good.
        if (!registered_.exchange(true)) pthread_atfork(nullptr, nullptr, abandon_in_child);
        auto* made = new T;
        if (current_.compare_exchange_strong(object, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread made one first: `object` holds it
        return *object;
    }

  private:
    static void abandon_in_child() {
        T* inherited = current_.load(std::memory_order_relaxed);
        if (!inherited) return;
        inherited->abandoned_before = abandoned_;
        abandoned_ = inherited;
        current_.store(nullptr, std::memory_order_relaxed);
    }

    static inline std::atomic<T*> current_{nullptr};
    static inline std::atomic<bool> registered_{false};
    static inline T* abandoned_ = nullptr;
};

}  // namespace ncnn
