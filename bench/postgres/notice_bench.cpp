// A stream of enrolments into a shared PostgreSQL collection while a second
// process follows it through its change listener: enrolments per second in
// the writer, and per record the delay from the writer's confirmation until
// the follower holds it. With the listener's one-second interval the delay is
// mostly waiting for the next poll; what a poll then costs shows in the
// spread above that.
//   notice_bench "<libpq connection string>" [records] [encryption key]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "matcher/cppmatcher.h"
#include "matcher/matcherFactory.h"
#include "random_faceprint.h"

using namespace Qelvaris;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t SLOTS = 128;

// The follower's times are subtracted from the writer's across a fork. steady_clock reads the
// system-wide monotonic clock, so the two processes' values compare.
double nowMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// An empty key turns encryption off. Both processes use the same options and settings, so the
// follower reads what the writer stores.
std::unique_ptr<CppMatcher> connect(const std::string& conninfo, const std::string& key) {
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::POSTGRESQL;
    options.encrypt_database.enable_encryption = !key.empty();
    options.encrypt_database.key = key;
    InternalConfig config;
    config.numDbRetries = 6;
    config.dbNotificationCheckFrequency = 1;
    auto logger = std::make_shared<spdlog::logger>("notice_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto matcher = MatcherFactory::makeMatcher(options, config, logger);
    if (matcher->createDatabaseConnection(conninfo) != ErrorCode::NO_ERROR ||
        matcher->createCollection("stream") != ErrorCode::NO_ERROR ||
        matcher->loadCollection("stream") != ErrorCode::NO_ERROR)
        throw std::runtime_error("cannot load the collection");
    return matcher;
}

Faceprint randomFaceprint(std::mt19937& random) { return bench::randomFaceprint(random, SLOTS); }

// Watches the collection until it holds `records` entries; writes for each
// identity the time it first appeared.
void follow(const std::string& conninfo, const std::string& key, std::size_t records, int readyFd, int resultFd) {
    auto matcher = connect(conninfo, key);
    char ready = 1;
    // The writer waits for this byte, so every enrolment comes after the follower has loaded the
    // collection and can only reach it through the listener.
    if (write(readyFd, &ready, 1) != 1) return;
    std::unordered_map<std::string, double> seen;
    const double deadline = nowMs() + 600000;
    while (seen.size() < records && nowMs() < deadline) {
        std::unordered_multimap<std::string, std::string> identities;
        matcher->getCollectionIdentities("stream", identities);
        const double now = nowMs();
        // emplace keeps the first time an identity was seen; later polls do not move it.
        for (const auto& entry : identities) seen.emplace(entry.first, now);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // −1 marks a record never seen by the deadline; the writer leaves these out of the delays.
    std::vector<double> times(records, -1);
    // The writer names record i by the decimal text of i, so each identity read back indexes its
    // own slot.
    for (const auto& entry : seen) times[std::stoul(entry.first)] = entry.second;
    const auto bytes = static_cast<ssize_t>(times.size() * sizeof(double));
    // Raw doubles over the pipe; parent and child are the same binary after fork, so the layout
    // matches.
    if (write(resultFd, times.data(), times.size() * sizeof(double)) != bytes) return;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: notice_bench \"<libpq connection string>\" [records] [encryption key]\n");
        return 2;
    }
    const std::string conninfo = std::string(argv[1]) + " dbname=qv_notice_bench_" + std::to_string(getpid());
    const std::size_t records = argc > 2 ? std::stoul(argv[2]) : 2000;
    const std::string key = argc > 3 ? argv[3] : "";

    int ready[2], result[2];
    // Both pipes exist before the fork, so the child inherits the write ends.
    if (pipe(ready) != 0 || pipe(result) != 0) return 1;
    // Done before the fork, so the two processes never both try to create the database and
    // collection.
    connect(conninfo, key).reset();  // creates the database and the collection once
    const pid_t follower = fork();
    if (follower == 0) {
        follow(conninfo, key, records, ready[1], result[1]);
        // _exit ends the child without running atexit handlers or flushing the stdio buffers it
        // inherited.
        _exit(0);
    }
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) return 1;

    auto writer = connect(conninfo, key);
    std::mt19937 random(7);
    std::vector<Faceprint> faceprints;
    // The faceprints are made before the clock starts, so the rate counts enrolments only.
    for (std::size_t i = 0; i < records; ++i) faceprints.push_back(randomFaceprint(random));
    std::vector<double> confirmed(records);
    const double start = nowMs();
    for (std::size_t i = 0; i < records; ++i) {
        std::string uuid;
        if (writer->enrollIdentity(faceprints[i], std::to_string(i), uuid) != ErrorCode::NO_ERROR) return 1;
        confirmed[i] = nowMs();
    }
    const double elapsed = nowMs() - start;

    std::vector<double> seen(records);
    std::size_t got = 0;
    auto* out = reinterpret_cast<char*>(seen.data());
    // A pipe read may return fewer bytes than asked for, so this loops until all records·8 bytes
    // have come (16000 for 2000 records), or until end of file or an error.
    for (ssize_t n;
         got < records * sizeof(double) && (n = read(result[0], out + got, records * sizeof(double) - got)) > 0;)
        got += static_cast<std::size_t>(n);
    waitpid(follower, nullptr, 0);

    std::vector<double> delays;
    for (std::size_t i = 0; i < records; ++i)
        if (seen[i] >= 0) delays.push_back(seen[i] - confirmed[i]);
    std::sort(delays.begin(), delays.end());
    // Index q·(n−1), truncated: for 2000 delays the median is index 999, p95 index 1899 and max
    // 1999. With no delays every figure is −1.
    const auto at = [&](double q) {
        return delays.empty() ? -1 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
    };
    // The rate is records·1000/elapsed: 2000 enrolments in 4000 ms give 500 per second.
    std::printf("%zu enrolments%s: %.0f per second; follower holds %zu; delay ms median %.0f, p95 %.0f, max %.0f\n",
                records, key.empty() ? "" : " (enciphered)", records * 1000.0 / elapsed, delays.size(), at(0.5),
                at(0.95), at(1.0));
    // Succeeds only if the follower saw every record before its deadline.
    return delays.size() == records ? 0 : 1;
}
