// Internal: the worker threads that run the layers' loops.
#pragma once

#include <cstddef>
#include <functional>

namespace ncnn {

// Runs fn(i, slot) for every i in [0, count) on up to `threads` threads, the
// calling thread included, and returns when all calls are done. `slot` in
// [0, threads) names the thread running the call, for per-thread scratch.
// `work` estimates the values touched: small jobs run on the caller alone,
// where waking other threads would cost more than it saves.
// Idle workers sleep instead of spinning: the machines this runs on are
// often shared, and spinning threads there delay the ones doing the work.
void parallel_for(int count, int threads, size_t work, const std::function<void(int, int)>& fn);

}  // namespace ncnn
