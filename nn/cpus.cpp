#include "nn/cpus.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Plain C calls only, and no template of the standard library: this file is
// built without AVX, while an inline function it shared with the runtime's
// other files could be linked in from one of theirs, built with it.

namespace ncnn {

namespace {

constexpr size_t kPathMax = 4096;

// The first `size - 1` bytes of a small file, terminated; false when it
// cannot be read.
bool read_text(const char* path, char* text, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t length = 0;
    while (length + 1 < size) {
        const ssize_t n = ::read(fd, text + length, size - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    text[length] = '\0';
    return length > 0;
}

bool is_directory(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// quota / period in whole CPUs rounded up; 0 for no quota.
int whole_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long cpus = (quota + period - 1) / period;
    return cpus > 1 << 20 ? 1 << 20 : static_cast<int>(cpus);
}

// cgroup v2: "max 100000" (none) or "QUOTA PERIOD" in `folder`/cpu.max.
int v2_quota(const char* folder) {
    char path[kPathMax], text[128];
    if (std::snprintf(path, sizeof(path), "%s/cpu.max", folder) >= static_cast<int>(sizeof(path))) return 0;
    if (!read_text(path, text, sizeof(text))) return 0;
    long long quota = 0, period = 0;
    if (std::sscanf(text, "%lld %lld", &quota, &period) != 2) return 0;  // "max ..." reads no number
    return whole_cpus(quota, period);
}

// cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us in `folder`.
int v1_quota(const char* folder) {
    char path[kPathMax], text[64];
    long long quota = 0, period = 0;
    if (std::snprintf(path, sizeof(path), "%s/cpu.cfs_quota_us", folder) >= static_cast<int>(sizeof(path)) ||
        !read_text(path, text, sizeof(text)) || std::sscanf(text, "%lld", &quota) != 1)
        return 0;
    if (std::snprintf(path, sizeof(path), "%s/cpu.cfs_period_us", folder) >= static_cast<int>(sizeof(path)) ||
        !read_text(path, text, sizeof(text)) || std::sscanf(text, "%lld", &period) != 1)
        return 0;
    return whole_cpus(quota, period);
}

// The lowest quota from `mount` + `group` up to `mount` (from `mount` alone
// when the group is not there); 0 for none.
int lowest_quota(const char* mount, const char* group, int (*quota_of)(const char*)) {
    char folder[kPathMax];
    const size_t top = std::strlen(mount);
    if (top >= sizeof(folder) || !is_directory(mount)) return 0;
    if (std::snprintf(folder, sizeof(folder), "%s%s", mount, group) >= static_cast<int>(sizeof(folder)) ||
        !is_directory(folder))
        std::snprintf(folder, sizeof(folder), "%s", mount);
    int lowest = 0;
    while (true) {
        const int cpus = quota_of(folder);
        if (cpus > 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
        size_t end = std::strlen(folder);
        while (end > top && folder[end - 1] == '/') end--;
        if (end <= top) break;
        while (end > top && folder[end - 1] != '/') end--;  // up one level
        folder[end > top ? end - 1 : top] = '\0';
    }
    return lowest;
}

// Whether the comma-separated `list` (of length `length`) names `item`.
bool names(const char* list, size_t length, const char* item) {
    const size_t item_length = std::strlen(item);
    for (size_t start = 0; start <= length;) {
        size_t end = start;
        while (end < length && list[end] != ',') end++;
        if (end - start == item_length && std::strncmp(list + start, item, item_length) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The CPUs of the calling thread's affinity mask; 0 when it cannot be read.
int affinity_cpus() {
    for (int cpus = 1024; cpus <= 1 << 18; cpus *= 8) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = ::sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return count;
        if (errno != EINVAL) return 0;  // EINVAL: the kernel's mask is larger
    }
    return 0;
}

}  // namespace

int cpu_quota(const char* root, const char* membership) {
    int lowest = 0;
    const auto lower = [&lowest](int cpus) {
        if (cpus > 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
    };
    char group[kPathMax];
    // Lines "ID:CONTROLLERS:PATH": cgroup v2's is "0::PATH", v1's cpu
    // controller is named in the list of its hierarchy.
    for (const char* line = membership; line && *line;) {
        const char* end = std::strchr(line, '\n');
        const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        const char* first = static_cast<const char*>(std::memchr(line, ':', length));
        const char* second =
            first ? static_cast<const char*>(std::memchr(first + 1, ':', length - (first + 1 - line))) : nullptr;
        if (second) {
            const size_t path_length = length - (second + 1 - line);
            if (path_length < sizeof(group)) {
                std::memcpy(group, second + 1, path_length);
                group[path_length] = '\0';
                char mount[kPathMax];
                if (second == first + 1 && first - line == 1 && line[0] == '0') {
                    lower(lowest_quota(root, group, v2_quota));
                } else if (names(first + 1, static_cast<size_t>(second - first - 1), "cpu")) {
                    static const char* const kMounts[] = {"cpu", "cpu,cpuacct", "cpuacct,cpu"};
                    for (const char* name : kMounts) {
                        std::snprintf(mount, sizeof(mount), "%s/%s", root, name);
                        if (is_directory(mount)) {
                            lower(lowest_quota(mount, group, v1_quota));
                            break;
                        }
                    }
                }
            }
        }
        line = end ? end + 1 : nullptr;
    }
    return lowest;
}

int usable_cpus() {
    int cpus = affinity_cpus();
    if (cpus <= 0) cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    char membership[8192];
    if (read_text("/proc/self/cgroup", membership, sizeof(membership))) {
        const int quota = cpu_quota("/sys/fs/cgroup", membership);
        if (quota > 0 && quota < cpus) cpus = quota;
    }
    return cpus > 0 ? cpus : 1;
}

}  // namespace ncnn
