// Internal: the CPUs this process may use, from which every default thread
// count is taken.
#pragma once

namespace ncnn {

// The CPUs this process may run on: those of the calling thread's affinity
// mask, or fewer when the process's control group grants less CPU time than
// that (its quota, rounded up to whole CPUs); at least 1. Read anew on every
// call. Built without AVX: the SDK reads it before its processor check.
int usable_cpus();

// The CPU quota, in whole CPUs rounded up, of the control group that
// `membership` (the text of /proc/self/cgroup) names, under the control group
// file systems mounted at `root` (/sys/fs/cgroup): the lowest of the group's
// and its ancestors' quotas, read from cgroup v2's cpu.max or v1's
// cpu.cfs_quota_us over cpu.cfs_period_us. 0 when none is set. A group the
// mount does not show (a container's own namespace) is read at the mount's
// top.
int cpu_quota(const char* root, const char* membership);

}  // namespace ncnn
