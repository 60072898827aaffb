// Searches of a shared PostgreSQL collection while its channel is flooded with change notices by a role that may
// only connect: each notice names a random row that does not exist, so the listener reads every one back and
// applies none. Prints the search latency (median, p99, worst) idle and during each flood, how long the listener
// took to drain it, and the process's resident memory before and after.
//   flood_bench "<libpq connection string of a superuser>" [records] [notices ...]
// (defaults: 10000 records, floods of 100000 and 1000000 notices). With OMP_NUM_THREADS=1 each search scans on
// its own thread, so that on a busy machine the figures show waiting rather than a scan team's scheduling.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <spdlog/sinks/null_sink.h>

#include "matcher/cppmatcher.h"
#include "matcher/matcherFactory.h"
#include "plain_sql.h"
#include "random_faceprint.h"

using namespace Qelvaris;
using Clock = std::chrono::steady_clock;

namespace {

// Values in each random faceprint; the same count sizes the enrolled probe, the inserted rows and
// the searches' probes, and is printed with the collection.
constexpr std::size_t SLOTS = 128;
// Each flood is sent as statements of at most this many notices, each its own transaction. For
// example, 250000 notices go as 100000, 100000 and 50000.
constexpr std::size_t NOTICES_PER_TRANSACTION = 100000;
// The INSERT below names the table "flood" and the notices use the channel 'flood' as literals, so
// both must change with this name.
const char* const COLLECTION = "flood";

// Owns one libpq connection for the bench's own SQL; copying is deleted so the connection is
// finished exactly once.
class Connection {
  public:
    explicit Connection(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(connection_) != CONNECTION_OK)
            throw std::runtime_error(std::string("connection failed: ") + PQerrorMessage(connection_));
    }
    ~Connection() { PQfinish(connection_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Throws with the statement and the server's message on failure; returns the first value of a
    // result set, or an empty string.
    std::string run(const std::string& sql) { return bench::runSql(connection_, sql); }

  private:
    PGconn* connection_;
};

Faceprint randomFaceprint(std::mt19937& random) { return bench::randomFaceprint(random, SLOTS); }

// Each byte of the floats, in memory order, becomes two lowercase hex digits; byte 171 gives
// digits[10] and digits[11], "ab". With 128 floats that is 1024 characters, which decode(...,
// 'hex') turns back into the same bytes.
std::string hexOf(const std::vector<float>& vector) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    const auto* bytes = reinterpret_cast<const uint8_t*>(vector.data());
    for (std::size_t i = 0; i < vector.size() * sizeof(float); ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// The second field of /proc/self/statm is resident pages; 25600 pages of 4096 bytes give 100 MB.
// An unreadable file leaves 0.
double residentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Search latencies in milliseconds, taken by one thread until told to stop.
class Searcher {
  public:
    explicit Searcher(CppMatcher& matcher) : matcher_(matcher) {}

    // Runs searches on a new thread for as long as `work` runs on the calling thread. The join
    // comes before the return, so the vector is complete and no longer written when the caller
    // gets it.
    std::vector<double> during(const std::function<void()>& work) {
        std::atomic<bool> stop{false};
        std::vector<double> latencies;
        std::thread searching([&] {
            // A fixed seed, so the idle run and every flood search with the same sequence of
            // probes.
            std::mt19937 random(7);
            while (!stop) {
                const Faceprint probe = randomFaceprint(random);
                Candidate candidate;
                bool found = false;
                const auto start = Clock::now();
                // The candidate and whether one was found are ignored; only the call's time is
                // kept. The one-millisecond pause after it falls outside the timing.
                matcher_.identifyTopCandidate(probe, candidate, found, 0.5f);
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        work();
        stop = true;
        searching.join();
        return latencies;
    }

  private:
    CppMatcher& matcher_;
};

// Takes the latencies by value, so sorting leaves the caller's copy alone. at(q) picks index q·n,
// capped at n−1: with 1000 searches the median is index 500 and p99 index 990. With one search all
// three figures are that search.
void report(const char* label, std::vector<double> latencies, double seconds) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
    };
    std::printf("%-18s %8zu searches  median %7.3f ms  p99 %8.3f ms  worst %9.3f ms  (%.1f s)\n", label,
                latencies.size(), at(0.5), at(0.99), latencies.back(), seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s \"<libpq connection string>\" [records] [notices ...]\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    // A non-numeric argument throws here, before the database and role exist, so there is nothing
    // to drop.
    const std::size_t records = argc > 2 ? std::stoul(argv[2]) : 10000;
    std::vector<std::size_t> floods;
    for (int i = 3; i < argc; ++i) floods.push_back(std::stoul(argv[i]));
    if (floods.empty()) floods = {100000, 1000000};

    // The process id in both names keeps concurrent runs on one server apart.
    const std::string database = "qv_flood_bench_" + std::to_string(getpid());
    const std::string role = "qv_flooder_" + std::to_string(getpid());
    const std::string conninfo = server + " dbname=" + database;
    {
        // The admin connection closes at the end of this block, before the matcher connects to the
        // new database. The role gets LOGIN and a password, which the flooder uses below.
        Connection admin(server);
        admin.run("CREATE DATABASE " + database);
        admin.run("CREATE ROLE " + role + " LOGIN PASSWORD 'flood'");
    }
    int status = 0;
    // Failures inside this block are caught, so the database and role are still dropped at the
    // end.
    try {
        ConfigurationOptions options;
        options.dbms = DatabaseManagementSystem::POSTGRESQL;
        InternalConfig config;
        config.numDbRetries = 6;
        config.dbNotificationCheckFrequency = 1;
        // The matcher's log goes to a null sink, so nothing it logs mixes with the printed
        // figures.
        auto logger = std::make_shared<spdlog::logger>("flood_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        const auto built = MatcherFactory::makeMatcher(options, config, logger);
        CppMatcher& matcher = *built;
        if (matcher.createDatabaseConnection(conninfo) != ErrorCode::NO_ERROR ||
            matcher.createCollection(COLLECTION) != ErrorCode::NO_ERROR ||
            matcher.loadCollection(COLLECTION) != ErrorCode::NO_ERROR)
            throw std::runtime_error("cannot load the collection");
        std::mt19937 random(1);
        std::string uuid;
        if (matcher.enrollIdentity(randomFaceprint(random), "first", uuid) != ErrorCode::NO_ERROR)
            throw std::runtime_error("cannot enrol");
        {
            // The rest straight into the table, then read by a load.
            Connection writer(conninfo);
            // The enrolment above is record 0, so this starts at 1, and the total, enrolled row
            // included, is `records`. Rows go in batches of up to 1000 per INSERT: 10000 records
            // give 9999 rows in ten statements, the last of 999.
            for (std::size_t done = 1; done < records;) {
                std::string sql = "INSERT INTO flood (uuid, identity, template) VALUES ";
                for (std::size_t n = 0; n < 1000 && done < records; ++n, ++done)
                    sql += std::string(n ? "," : "") + "('" + DbManager::generateUUID() + "', 'person " +
                           std::to_string(done) + "'::bytea, decode('" + hexOf(randomFaceprint(random).feature_vector) +
                           "', 'hex'))";
                writer.run(sql);
            }
        }
        // The rows inserted behind the matcher's back are only held after this reload.
        if (matcher.loadCollection(COLLECTION) != ErrorCode::NO_ERROR) throw std::runtime_error("cannot reload");
        std::printf("collection of %zu records of %zu values; resident %.0f MB\n", records, SLOTS, residentMb());

        Searcher searcher(matcher);
        auto start = Clock::now();
        const auto idle = searcher.during([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
        report("idle", idle, std::chrono::duration<double>(Clock::now() - start).count());

        // The flooder signs in as the role that may only connect; the watcher uses the creator's
        // credentials to read the queue's usage.
        Connection flooder(conninfo + " user=" + role + " password=flood");
        Connection watcher(conninfo);
        for (std::size_t notices : floods) {
            double drained = 0;
            start = Clock::now();
            const auto latencies = searcher.during([&] {
                // The final statement sends only what remains, notices − sent. count() makes each
                // SELECT return one row rather than one row per notice.
                for (std::size_t sent = 0; sent < notices; sent += NOTICES_PER_TRANSACTION)
                    flooder.run(
                        "SELECT count(pg_notify('flood', '11111111-2222-4333-8444-555555555555-1 insert_uuid ' "
                        "|| gen_random_uuid())) FROM generate_series(1, " +
                        std::to_string(std::min(NOTICES_PER_TRANSACTION, notices - sent)) + ")");
                // The server's queue is empty once every listener has read what was sent.
                const auto deadline = Clock::now() + std::chrono::minutes(10);
                // pg_notification_queue_usage() is the fraction of the server's notification queue
                // in use. The wait is capped at ten minutes.
                while (std::stod(watcher.run("SELECT pg_notification_queue_usage()")) > 0 && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Counted from the flood's start, so this time covers sending as well as draining.
                drained = std::chrono::duration<double>(Clock::now() - start).count();
                std::this_thread::sleep_for(std::chrono::seconds(2));  // the listener's last poll
            });
            const std::string label = std::to_string(notices) + " notices";
            // This time includes the two seconds spent waiting after the drain.
            report(label.c_str(), latencies, std::chrono::duration<double>(Clock::now() - start).count());
            std::printf("%-18s sent and drained in %.1f s; resident %.0f MB\n", "", drained, residentMb());
        }
        start = Clock::now();
        const auto after = searcher.during([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
        report("idle again", after, std::chrono::duration<double>(Clock::now() - start).count());
        // The number of identities held at the end shows whether the flood added or lost any
        // records.
        std::unordered_multimap<std::string, std::string> identities;
        matcher.getCollectionIdentities(COLLECTION, identities);
        std::printf("records held at the end: %zu (of %zu); resident %.0f MB\n", identities.size(), records,
                    residentMb());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "flood_bench: %s\n", error.what());
        status = 1;
    }
    // Runs after success and after a caught error alike. WITH (FORCE) ends any session still on
    // the database before dropping it. The role is dropped after its database.
    Connection admin(server);
    admin.run("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    admin.run("DROP ROLE IF EXISTS " + role);
    return status;
}
