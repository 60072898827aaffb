// The first searches over a freshly filled template table against steady ones, in one process: each round fills a
// new table of the collection's size row by row, as a load does, drops the one before, and searches at once.
//
//   cold_start_bench [collection size, default 1000000] [rounds, default 3]
//
// For each round it prints the fill time, the first five searches one by one with the page faults each took, and
// the median and longest of the next 40: a cold start shows as first searches far above that median. A round ends
// as a load does: the old table freed, the allocator trimmed, and a pause before the first search.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "matcher/kernels.h"
#include "matcher/templateTable.h"
#include "nn/parallel.h"
#include "tests/common/faceprints.h"

using namespace Qelvaris;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The process's anonymous memory held in huge pages, in MiB.
long hugePagesMiB() {
    std::FILE* file = std::fopen("/proc/self/smaps_rollup", "r");
    if (!file) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, file))
        if (std::sscanf(line, "AnonHugePages: %ld kB", &kib) == 1) break;
    std::fclose(file);
    return kib < 0 ? -1 : kib / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int threads = static_cast<int>(std::min(3u, std::thread::hardware_concurrency()));
    constexpr std::size_t VALUES = 256;  // 16-bit values, two per slot: 512-byte rows

    // A few thousand distinct templates, repeated: drawing a million takes longer than the rest.
    std::mt19937 random(1);
    std::vector<std::vector<float>> templates;
    for (int i = 0; i < 4096; ++i) templates.push_back(qvtest::quantize(qvtest::randomUnitVector(random, VALUES)));
    const std::vector<float> probe = qvtest::quantize(qvtest::randomUnitVector(random, VALUES));
    std::printf("%zu templates, %d threads\n", count, threads);

    std::unique_ptr<TemplateTable> table;
    for (int round = 0; round < rounds; ++round) {
        const auto fillStart = Clock::now();
        auto filled = std::make_unique<TemplateTable>();
        for (std::size_t r = 0; r < count; ++r)
            filled->append(templates[r % templates.size()], "identity" + std::to_string(r), std::to_string(r));
        // As a load ends: the new table in place, the old one freed and its pages handed back.
        std::swap(table, filled);
        filled.reset();
        malloc_trim(0);
        const double fillMs = millisecondsSince(fillStart);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the workers fall asleep, as between calls

        std::vector<float, Kernels::CacheAlignedAllocator<float>> padded(table->stride(), 0.f);
        std::copy(probe.begin(), probe.end(), padded.begin());
        const float floors[4] = {0.99f, 0.99f, 0.99f, 0.99f};
        const auto search = [&] {
            std::vector<Kernels::Best> bests(threads, Kernels::Best{0.99f, -1});
            const std::size_t n = table->size(), parts = static_cast<std::size_t>(threads);
            ncnn::parallel_for(threads, threads, parts * (std::size_t(4) << 20), [&](int part, int) {
                const auto t = static_cast<std::size_t>(part);
                Kernels::scanTop1(Kernels::Kind::Int16, padded.data(), *table, n * t / parts, n * (t + 1) / parts,
                                  floors, bests[t]);
            });
        };
        std::printf("round %d: filled in %.0f ms, %ld MiB in huge pages; first searches (ms, page faults):", round,
                    fillMs, hugePagesMiB());
        for (int i = 0; i < 5; ++i) {
            const long faults = minorFaults();
            const auto start = Clock::now();
            search();
            std::printf(" %.1f (%ld)", millisecondsSince(start), minorFaults() - faults);
        }
        std::vector<double> steady;
        for (int i = 0; i < 40; ++i) {
            const auto start = Clock::now();
            search();
            steady.push_back(millisecondsSince(start));
        }
        std::sort(steady.begin(), steady.end());
        std::printf("; next 40: median %.1f, max %.1f\n", steady[steady.size() / 2], steady.back());
    }

    // Growth: an append that finds the table full makes its block itself (under the writer lock, in the matcher);
    // one made ahead leaves the append and the hand-over under the lock.
    const auto fillTo = [&](TemplateTable& grown) {
        while (grown.size() % (std::size_t(1) << TemplateTable::BLOCK_SHIFT) != 0 || grown.empty())
            grown.append(templates[grown.size() % templates.size()], "g", "g" + std::to_string(grown.size()));
    };
    TemplateTable grown;
    fillTo(grown);
    auto start = Clock::now();
    grown.append(templates[0], "g", "first past a block");
    const double inside = millisecondsSince(start);
    fillTo(grown);
    start = Clock::now();
    TemplateTable::Block block = TemplateTable::makeBlock(grown.blockWanted(templates[0].size()), true);
    const double ahead = millisecondsSince(start);
    start = Clock::now();
    grown.adopt(block);
    grown.append(templates[0], "g", "first past a block made ahead");
    std::printf(
        "growth: append making its block %.2f ms; block made ahead %.2f ms, then hand-over and append %.3f ms\n",
        inside, ahead, millisecondsSince(start));
    return 0;
}
