// Internal: the worker threads that run the layers' loops.
#pragma once

#include <cstddef>
#include <functional>

namespace ncnn {

// Runs fn(i, slot) for every i in [0, count) on up to `threads` threads, the
// calling thread included, and returns when all calls are done. `slot` in
// [0, threads) names the thread running the call, for per-thread scratch;
// each slot starts on its own run of consecutive indices, and a worker keeps
// its slot from job to job, so jobs cut alike find their data where they
// left it.
// `work` estimates the job's cost in values touched or multiply-adds: a job
// takes only as many threads as get a share worth handing out, and wakes a
// sleeping worker only for a much larger share, so small jobs run on the
// caller alone.
// Idle workers poll for the next job for a short bounded time (a network's
// layers follow each other within microseconds), then sleep; while other
// work takes every core of the machine they sleep at once.
void parallel_for(int count, int threads, size_t work, const std::function<void(int, int)>& fn);

// Wakes the workers a run of jobs on `threads` threads would use, so that
// they are polling by the time the jobs come. For the start of a network
// large enough to pay for it: a layer on its own wakes sleeping workers only
// for a large share of work.
void warm_workers(int threads);

// The threads parallel_for would use for a job of this work (before
// capping by its count), for layers that cut their work to fit.
int threads_worth(int threads, size_t work);

}  // namespace ncnn
