// Top-1 and top-10 search over synthetic collections, next to a read-only pass
// over as many bytes on the same number of threads, measured in the same run.
//
//   matcher_bench [max collection size, default 1000000]
//
// For each collection the program prints the time of one search, templates
// scanned per second, the bytes the scan streams per second and that figure
// as a share of the read rate: how close the search comes to what the memory
// can deliver (a copy would also write, and so understate that limit).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "matcher/cppmatcher.h"
#include "matcher/matcherFactory.h"
#include "nn/parallel.h"
#include "tests/common/faceprints.h"

using namespace Qelvaris;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Mean time of `run` over enough repetitions to fill about a second.
template <typename F>
double timeOf(F&& run) {
    run();  // warm-up
    int repetitions = 0;
    const auto start = Clock::now();
    do {
        run();
        ++repetitions;
    } while (seconds(start) < 1.0 || repetitions < 3);
    return seconds(start) / repetitions;
}

// Reads `bytes` with `threads` threads of the worker pool the scan runs on, each summing the words of its own
// contiguous block; the sum is kept so that the reads cannot be left out.
double readRate(std::size_t bytes, int threads) {
    const std::size_t words = bytes / sizeof(uint64_t);
    std::vector<uint64_t> source(words, 1);
    volatile uint64_t sink = 0;
    const double t = timeOf([&] {
        std::vector<uint64_t> totals(static_cast<std::size_t>(threads), 0);
        ncnn::parallel_for(threads, threads, words, [&](int part, int) {
            const std::size_t n = static_cast<std::size_t>(threads);
            const std::size_t i = static_cast<std::size_t>(part);
            const std::size_t begin = words * i / n, end = words * (i + 1) / n;
            // Eight independent sums: the loop is bound by the loads, not by one chain of additions.
            uint64_t sums[8] = {};
            std::size_t w = begin;
            for (; w + 8 <= end; w += 8)
                for (int k = 0; k < 8; ++k) sums[k] += source[w + k];
            for (; w < end; ++w) sums[0] += source[w];
            for (uint64_t sum : sums) totals[i] += sum;
        });
        uint64_t total = 0;
        for (uint64_t part : totals) total += part;
        sink = sink + total;
    });
    return static_cast<double>(words * sizeof(uint64_t)) / t;
}

struct Config {
    std::size_t values;  // values per template
    bool quantized;      // 16-bit values, two per float slot
};

std::unique_ptr<CppMatcher> buildCollection(const Config& config, std::size_t count, int threads) {
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    InternalConfig settings;
    settings.numThreads = static_cast<uint32_t>(threads);
    auto matcher = MatcherFactory::makeMatcher(
        options, settings, std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    matcher->createCollection("bench");
    matcher->loadCollection("bench");
    std::mt19937 random(1);
    Faceprint fp;
    fp.model_name = "qvv5";
    fp.model_options.fr_vector_compression = config.quantized;
    for (std::size_t r = 0; r < count; ++r) {
        // Unit vectors, as a recogniser gives them: the matcher refuses anything else.
        const std::vector<float> unit = qvtest::randomUnitVector(random, config.values);
        fp.feature_vector = config.quantized ? qvtest::quantize(unit) : unit;
        std::string uuid;
        matcher->enrollIdentity(fp, "identity" + std::to_string(r), uuid);
    }
    return matcher;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
    const std::size_t maxCount = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int allThreads = static_cast<int>(std::min(6u, std::thread::hardware_concurrency()));
    std::printf("AVX2/FMA kernels: %s; all threads = %d\n", Kernels::usingAvx2() ? "yes" : "no", allThreads);
    std::printf("%-9s %-6s %8s %7s %6s %10s %12s %10s %10s %6s\n", "templates", "type", "values", "search", "thr",
                "ms/search", "templates/s", "scan GB/s", "read GB/s", "ratio");

    const Config configs[] = {{128, false}, {512, false}, {128, true}, {512, true}};
    for (std::size_t count : {std::size_t(100000), std::size_t(1000000)}) {
        if (count > maxCount) continue;
        for (const Config& config : configs) {
            for (int threads : {1, allThreads}) {
                // The bytes a scan streams: whole rows, padded to cache lines.
                const std::size_t slots = config.quantized ? config.values / 2 : config.values;
                const std::size_t bytes = count * ((slots + 15) / 16 * 16) * sizeof(float);
                const double readBytesRate = readRate(bytes, threads);  // before the collection: less memory at once
                auto matcher = buildCollection(config, count, threads);

                Faceprint probe;
                probe.model_name = "qvv5";
                probe.model_options.fr_vector_compression = config.quantized;
                // A unit vector that no template comes near: every search scans the whole collection.
                probe.feature_vector.assign(slots, 0.f);
                if (config.quantized) {
                    const int16_t one = 32767;
                    std::memcpy(probe.feature_vector.data(), &one, sizeof one);
                } else {
                    probe.feature_vector[0] = 1.f;
                }
                for (int top : {1, 10}) {
                    // The top-N search is sequential by design: measured once.
                    if (top == 10 && threads != 1) continue;
                    Candidate candidate;
                    std::vector<Candidate> candidates;
                    bool found = false;
                    const double t = timeOf([&] {
                        if (top == 1) {
                            matcher->identifyTopCandidate(probe, candidate, found, 0.99f);
                        } else {
                            candidates.clear();
                            matcher->identifyTopCandidates(probe, candidates, found, 10, 0.99f);
                        }
                    });
                    const double scanRate = static_cast<double>(bytes) / t;
                    std::printf("%-9zu %-6s %8zu %7s %6d %10.3f %12.3g %10.2f %10.2f %5.0f%%\n", count,
                                config.quantized ? "int16" : "float", config.values, top == 1 ? "top-1" : "top-10",
                                threads, t * 1e3, static_cast<double>(count) / t, scanRate / 1e9, readBytesRate / 1e9,
                                100.0 * scanRate / readBytesRate);
                }
            }
        }
    }
    return 0;
}
