// A collection at scale shared by several processes. Builds a PostgreSQL collection of a given size by COPY (and, with
// --sqlite, an SQLite collection of the same size), then runs processes on it, each a new execution of this program:
// writers that enrol a steady stream between them, and one follower that identifies 20 times a second. Prints load time
// and resident memory per template (steady after the load, and the peak during it), search latency idle and under the
// stream, staleness (from a writer's acknowledged enrolment until the follower finds it; over the whole stream and per
// minute), and, for one ended server session of the follower, the worst search then and the memory after; the longest
// enrolment, the longest search in the first seconds after the load, memory as the stream began and at most until its
// session was ended, and a removal by identity at the end. Half-way through the stream a third process joins: it loads,
// then follows; it reports its load time, when it held every enrolment acknowledged before it started, and its
// staleness. Every acknowledged enrolment must be held once by the follower and by the joining process at the end.
//   scale_bench "<libpq connection string of a superuser>" [--records N] [--rate R] [--seconds S] [--writers W]
//               [--key K] [--sqlite DIR] [--keep]
// Defaults: 100000 records, 150 enrolments per second, 180 s, one writer, no encryption; --seconds 0 measures the
// loads only. The bench's database is dropped at the end. Not for CI.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <libpq-fe.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <sqlite3.h>

#include "database/postgresDbManager.h"
#include "database/rowCheck.h"
#include "matcher/cppmatcher.h"
#include "matcher/matcherFactory.h"
#include "plain_sql.h"
#include "random_faceprint.h"
#include "row_sealer.h"
#include "util/crypto.h"

using namespace Qelvaris;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t SLOTS = 128;
constexpr const char* COLLECTION = "scale";
constexpr const char* FOLLOWER_APPLICATION = "qv_scale_follower";
constexpr const char* JOINER_APPLICATION = "qv_scale_joiner";
constexpr double SEARCH_INTERVAL_MS = 50;           // 20 searches a second
constexpr double JOINER_LISTING_INTERVAL_MS = 500;  // between the joiner's checks that it holds everything
constexpr double SLOW_SEARCH_MS = 50;               // searches logged (with SCALE_BENCH_LOG_DIR) when longer
constexpr double IDLE_SECONDS = 10;
constexpr double DROP_WINDOW_SECONDS = 20;
// Streamed faceprints: one seed each, far from those of the bulk rows.
constexpr uint32_t STREAM_SEED = 1u << 30;
constexpr float SAME_FACEPRINT = 0.9f;
// Staleness per minute of the stream, for runs of up to this many minutes.
constexpr std::size_t MINUTES = 60;
// The joining process's first staleness samples, from which the conductor reads when it was as current as the
// follower.
constexpr std::size_t JOINER_SAMPLES = 64;
constexpr int MAX_WRITERS = 16;
// Templates of one identity that the follower enrols and then removes by identity, timed, at the end.
constexpr int REMOVED_TEMPLATES = 3;

double nowMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// Resident and peak resident memory of this process, in bytes.
void memory(double& resident, double& peak) {
    std::ifstream status("/proc/self/status");
    resident = peak = 0;
    for (std::string key; status >> key;) {
        double kb = 0;
        if (key == "VmRSS:" && status >> kb) resident = kb * 1024;
        if (key == "VmHWM:" && status >> kb) peak = kb * 1024;
    }
}

double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

struct Options {
    std::string conninfo;  // the bench's own database
    std::size_t records = 100000;
    double rate = 150;
    double seconds = 180;
    int writers = 1;
    std::string key;
    std::string sqliteDir;
    bool keep = false;  // the bench's database stays, for loads of its collection by hand
};

// What the processes share, in one mapped file: each writer's acknowledgements and the follower's findings.
struct Shared {
    std::atomic<int64_t> acknowledged;  // highest index acknowledged so far (-1: none)
    std::atomic<double> streamMs;       // when the writers were started (0: not yet)
    std::atomic<double> dropMs;         // when the follower's session was ended (0: not yet)
    std::atomic<int> stop;
    std::atomic<double> longestEnrolmentMs[MAX_WRITERS];  // each writer's
    // Followed by one std::atomic<double> per streamed index: when its enrolment was acknowledged (0: not yet).
};

std::atomic<double>* acknowledgements(Shared* shared) { return reinterpret_cast<std::atomic<double>*>(shared + 1); }

std::size_t streamCapacity(const Options& options) {
    return static_cast<std::size_t>(options.rate * options.seconds * 1.5) + 1000;
}

Shared* mapShared(const std::string& path, std::size_t capacity, bool create) {
    const std::size_t bytes = sizeof(Shared) + capacity * sizeof(std::atomic<double>);
    const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
    if (fd < 0 || (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0))
        throw std::runtime_error("cannot make " + path);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    auto* shared = static_cast<Shared*>(memory);
    if (create) shared->acknowledged = -1;
    return shared;
}

Faceprint streamedFaceprint(std::size_t index) {
    std::mt19937 random(STREAM_SEED + static_cast<uint32_t>(index));
    return bench::randomFaceprint(random, SLOTS);
}

InternalConfig benchConfig() {
    InternalConfig config;
    config.numDbRetries = 6;
    config.dbNotificationCheckFrequency = 1;
    return config;
}

ConfigurationOptions storeOptions(DatabaseManagementSystem dbms, const std::string& key) {
    ConfigurationOptions options;
    options.dbms = dbms;
    options.encrypt_database.enable_encryption = !key.empty();
    options.encrypt_database.key = key;
    return options;
}

// Silent, unless SCALE_BENCH_LOG_DIR names a folder: then every process writes the store's and the matcher's lines
// down to debug level, each with its time to the millisecond, to DIR/scale_bench-<pid>.log.
std::shared_ptr<spdlog::logger> quietLogger() {
    const char* folder = std::getenv("SCALE_BENCH_LOG_DIR");
    if (!folder || !*folder)
        return std::make_shared<spdlog::logger>("scale_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    // One file a process (a process may open several matchers).
    static const std::shared_ptr<spdlog::logger> logger = [folder] {
        auto made = std::make_shared<spdlog::logger>(
            "scale_bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(std::string(folder) + "/scale_bench-" +
                                                                               std::to_string(getpid()) + ".log"));
        made->set_level(spdlog::level::debug);
        made->flush_on(spdlog::level::info);
        return made;
    }();
    return logger;
}

// What the process's threads met while something ran: page faults, context switches, and the calling thread's
// processor time.
struct ProcessEvents {
    long minorFaults = 0, majorFaults = 0, preempted = 0, waited = 0;
    double threadCpuMs = 0;
    static ProcessEvents now() {
        rusage usage{}, thread{};
        getrusage(RUSAGE_SELF, &usage);
        getrusage(RUSAGE_THREAD, &thread);
        const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + t.tv_usec / 1000.0; };
        return {usage.ru_minflt, usage.ru_majflt, usage.ru_nivcsw, usage.ru_nvcsw,
                ms(thread.ru_utime) + ms(thread.ru_stime)};
    }
};

std::unique_ptr<CppMatcher> openMatcher(DatabaseManagementSystem dbms, const std::string& connection,
                                        const std::string& key) {
    auto matcher = MatcherFactory::makeMatcher(storeOptions(dbms, key), benchConfig(), quietLogger());
    if (matcher->createDatabaseConnection(connection) != ErrorCode::NO_ERROR)
        throw std::runtime_error("cannot connect to " + connection);
    return matcher;
}

// Creates the collection through the store (one enrolment fixes its metadata), then adds the other rows of random
// faceprints: by COPY in PostgreSQL, in one transaction in SQLite.
void buildCollection(DatabaseManagementSystem dbms, const std::string& connection, const Options& options) {
    {
        auto matcher = openMatcher(dbms, connection, options.key);
        std::string uuid;
        if (matcher->createCollection(COLLECTION) != ErrorCode::NO_ERROR ||
            matcher->loadCollection(COLLECTION) != ErrorCode::NO_ERROR ||
            matcher->enrollIdentity(streamedFaceprint(streamCapacity(options) + 1), "first", uuid) !=
                ErrorCode::NO_ERROR)
            throw std::runtime_error("cannot create the collection");
    }
    const bench::RowSealer sealer(quietLogger(), storeOptions(DatabaseManagementSystem::POSTGRESQL, options.key),
                                  benchConfig());
    std::string collectionId;  // the id the key check holds (all of it but its 32-byte tag), which every tag binds
    const std::string idQuery = std::string("SELECT substr(key_check, 1, length(key_check) - 32) FROM ") + COLLECTION +
                                "_metadata WHERE key_check IS NOT NULL LIMIT 1";
    std::mt19937 random(11);
    std::string identity, vector, tag;
    const auto sealed = [&](std::size_t i, std::string& uuid) {
        uuid = DbManager::generateUUID();
        sealer.seal(COLLECTION, collectionId, uuid, "person-" + std::to_string(i),
                    bench::randomFaceprint(random, SLOTS).feature_vector, identity, vector, tag);
    };
    if (dbms == DatabaseManagementSystem::POSTGRESQL) {
        PGconn* db = PQconnectdb(connection.c_str());
        if (PQstatus(db) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(db));
        if (sealer.sealing())
            collectionId =
                bench::runSql(db, "SELECT convert_from(substr(key_check, 1, length(key_check) - 32), 'UTF8') FROM " +
                                      std::string(COLLECTION) + "_metadata WHERE key_check IS NOT NULL LIMIT 1");
        bench::runSql(db,
                      std::string("COPY ") + COLLECTION + " (uuid, identity, sdk_version, template, mac) FROM STDIN",
                      PGRES_COPY_IN);
        std::string chunk, uuid;
        for (std::size_t i = 1; i < options.records; ++i) {
            sealed(i, uuid);
            chunk += uuid + "\t";
            bench::appendHex(chunk, identity);
            chunk += "\t1.6.25368\t";
            bench::appendHex(chunk, vector);
            chunk += "\t";
            if (tag.empty())
                chunk += "\\N";
            else
                bench::appendHex(chunk, tag);
            chunk += "\n";
            bench::sendCopyChunk(db, chunk, i + 1 == options.records);
        }
        bench::endCopy(db);
        // As a collection that has been in use for a while: its rows' visibility settled, as vacuuming leaves it,
        // so that the first load does not pay for what the bulk copy deferred.
        bench::runSql(db, std::string("VACUUM (FREEZE, ANALYZE) ") + COLLECTION);
        PQfinish(db);
        return;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_open(connection.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           (std::string("INSERT INTO ") + COLLECTION +
                            " (uuid, identity, sdk_version, template, mac) VALUES (?, ?, '1.6.25368', ?, ?)")
                               .c_str(),
                           -1, &insert, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    if (sealer.sealing()) {
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(db, idQuery.c_str(), -1, &select, nullptr) != SQLITE_OK ||
            sqlite3_step(select) != SQLITE_ROW)
            throw std::runtime_error("cannot read the collection's id");
        collectionId.assign(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
        sqlite3_finalize(select);
    }
    std::string uuid;
    for (std::size_t i = 1; i < options.records; ++i) {
        sealed(i, uuid);
        sqlite3_bind_text(insert, 1, uuid.data(), static_cast<int>(uuid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, identity.data(), static_cast<int>(identity.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 3, vector.data(), static_cast<int>(vector.size()), SQLITE_TRANSIENT);
        if (tag.empty())
            sqlite3_bind_null(insert, 4);
        else
            sqlite3_bind_blob(insert, 4, tag.data(), static_cast<int>(tag.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_close(db);
}

// ---- the processes --------------------------------------------------------------------

struct LoadFigures {
    double seconds = 0, steadyBytes = 0, peakBytes = 0;
    std::size_t held = 0;
};

LoadFigures loadInto(CppMatcher& matcher) {
    LoadFigures figures;
    double before = 0, peak = 0, after = 0;
    memory(before, peak);
    const double start = nowMs();
    if (matcher.loadCollection(COLLECTION) != ErrorCode::NO_ERROR) throw std::runtime_error("cannot load");
    figures.seconds = (nowMs() - start) / 1000;
    memory(after, peak);
    // Counted in place: a listing of a million identities would leave the allocator two million freed blocks to
    // sort out at some later allocation, which would then show as a slow search.
    if (!matcher.recordsHeld(figures.held)) throw std::runtime_error("cannot count the records held");
    figures.steadyBytes = (after - before) / static_cast<double>(figures.held);
    figures.peakBytes = (peak - before) / static_cast<double>(figures.held);
    return figures;
}

// Loads the collection and reports what that took.
int loadProcess(DatabaseManagementSystem dbms, const std::string& connection, const std::string& key, int resultFd) {
    auto matcher = openMatcher(dbms, connection, key);
    const LoadFigures figures = loadInto(*matcher);
    return write(resultFd, &figures, sizeof figures) == sizeof figures ? 0 : 1;
}

// Enrols streamed faceprints `first`, `first + step`, ... at `rate` per second until told to stop.
int writerProcess(const Options& options, const std::string& sharedPath, std::size_t first, std::size_t step) {
    const std::size_t capacity = streamCapacity(options);
    Shared* shared = mapShared(sharedPath, capacity, false);
    auto matcher = openMatcher(DatabaseManagementSystem::POSTGRESQL, options.conninfo, options.key);
    if (matcher->loadCollection(COLLECTION) != ErrorCode::NO_ERROR) return 1;
    const double interval = 1000.0 / options.rate * static_cast<double>(step);
    double next = nowMs();
    for (std::size_t index = first; index < capacity && !shared->stop; index += step) {
        const double wait = next - nowMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
        next += interval;
        std::string uuid;
        const Faceprint faceprint = streamedFaceprint(index);
        const double before = nowMs();
        if (matcher->enrollIdentity(faceprint, "w" + std::to_string(index), uuid) != ErrorCode::NO_ERROR) return 1;
        const double after = nowMs();
        acknowledgements(shared)[index] = after;
        std::atomic<double>& longest = shared->longestEnrolmentMs[first];
        longest = std::max(longest.load(), after - before);
        for (int64_t seen = shared->acknowledged;
             seen < static_cast<int64_t>(index) && !shared->acknowledged.compare_exchange_weak(seen, index);) {
        }
    }
    return 0;
}

struct StaleFigures {
    double median = -1, p95 = -1, max = -1;
    std::size_t samples = 0;
};

// Whether the acknowledged enrolments are held, each once.
struct HeldFigures {
    std::size_t acknowledged = 0, held = 0, missing = 0, duplicated = 0;
};

struct FollowerFigures {
    LoadFigures load;
    double idleMedian, idleP99, idleMax, streamMedian, streamP99, streamMax, dropWorst;
    StaleFigures stale;
    StaleFigures minutes[MINUTES];  // per minute of the stream, by when the sample was found
    double residentAtDrop, residentPeakAfterDrop, residentAtEnd;
    double residentAtStream, residentPeakStream;  // as the stream began, and the most before the ended session
    double removalMs;                             // removal by identity of REMOVED_TEMPLATES templates
    uint32_t removed;
    HeldFigures held;
};

struct JoinerFigures {
    double startMs;  // when the process started
    LoadFigures load;
    double caughtUpMs;   // from the start until every enrolment acknowledged before it was held (-1: never)
    std::size_t before;  // enrolments acknowledged before the start
    StaleFigures stale;  // after it caught up
    std::size_t firstSamples;
    double sampleFoundMs[JOINER_SAMPLES], sampleStaleMs[JOINER_SAMPLES];  // the first ones after it caught up
    HeldFigures held;
};

double at(std::vector<double> values, double q) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

StaleFigures staleFigures(const std::vector<double>& values) {
    StaleFigures figures;
    figures.median = at(values, 0.5);
    figures.p95 = at(values, 0.95);
    figures.max = at(values, 1.0);
    figures.samples = values.size();
    return figures;
}

bool holds(CppMatcher& matcher, std::size_t index) {
    Candidate candidate;
    bool found = false;
    matcher.identifyTopCandidate(streamedFaceprint(index), candidate, found, SAME_FACEPRINT);
    return found && candidate.identity == "w" + std::to_string(index);
}

// Staleness, sampled one enrolment at a time: the latest acknowledged one is looked for at every search until it
// is found, and then the latest acknowledged at that moment. (Keeping a queue of samples and looking for the
// oldest would, with one search per turn and a new sample per turn, never shorten the queue: every delay met
// once would be added to every sample after it.)
class StaleSampler {
  public:
    StaleSampler(Shared* shared, std::size_t capacity) : shared_(shared), nobody_(capacity + 2) {}
    // One search, for the sample (before the stream, for a faceprint nobody enrolled); true when the sample was
    // found, with its staleness.
    bool search(CppMatcher& matcher, double& searchMs, double& staleMs) {
        if (pending_ < 0) pending_ = shared_->acknowledged;
        const std::size_t index = pending_ >= 0 ? static_cast<std::size_t>(pending_) : nobody_;
        const double before = nowMs();
        const bool found = holds(matcher, index);
        const double after = nowMs();
        searchMs = after - before;
        if (!found) return false;
        staleMs = after - acknowledgements(shared_)[index];
        pending_ = -1;
        return true;
    }

  private:
    Shared* shared_;
    std::size_t nobody_;
    int64_t pending_ = -1;
};

HeldFigures countHeld(CppMatcher& matcher, Shared* shared, std::size_t capacity) {
    // The writers have stopped: every acknowledged enrolment must arrive, once.
    HeldFigures figures;
    std::map<std::string, int> streamed;
    for (const double deadline = nowMs() + 60000; nowMs() < deadline;) {
        std::unordered_multimap<std::string, std::string> identities;
        matcher.getCollectionIdentities(COLLECTION, identities);
        streamed.clear();
        for (const auto& entry : identities)
            if (entry.first[0] == 'w') ++streamed[entry.first];
        figures.held = streamed.size();
        figures.acknowledged = 0;
        figures.missing = 0;
        for (std::size_t i = 0; i < capacity; ++i)
            if (acknowledgements(shared)[i] > 0) {
                ++figures.acknowledged;
                if (!streamed.count("w" + std::to_string(i))) ++figures.missing;
            }
        if (figures.missing == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (const auto& entry : streamed) figures.duplicated += static_cast<std::size_t>(entry.second - 1);
    // The listings' freed blocks go back now, not in the timed calls that follow.
    streamed.clear();
    malloc_trim(0);
    return figures;
}

// Loads the collection, then identifies every 50 ms: idle first, then while the writers enrol, sampling staleness.
int followerProcess(const Options& options, const std::string& sharedPath, int readyFd, int resultFd) {
    const std::size_t capacity = streamCapacity(options);
    Shared* shared = mapShared(sharedPath, capacity, false);
    auto matcher = openMatcher(DatabaseManagementSystem::POSTGRESQL,
                               options.conninfo + " application_name=" + FOLLOWER_APPLICATION, options.key);
    FollowerFigures figures{};
    figures.load = loadInto(*matcher);
    const char ready = 1;
    if (write(readyFd, &ready, 1) != 1) return 1;

    std::vector<double> idle, streaming, stale, perMinute[MINUTES];
    StaleSampler sampler(shared, capacity);
    double next = nowMs(), residentAfter = 0, peak = 0;
    while (!shared->stop) {
        const double wait = next - nowMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
        next += SEARCH_INTERVAL_MS;
        const bool streamed = shared->acknowledged >= 0;
        const double before = nowMs();
        double searchMs = 0, staleMs = 0;
        const ProcessEvents eventsBefore = ProcessEvents::now();
        const bool found = sampler.search(*matcher, searchMs, staleMs);
        if (searchMs > SLOW_SEARCH_MS) {
            const ProcessEvents eventsAfter = ProcessEvents::now();
            quietLogger()->info(
                "search of {:.1f} ms ({:.1f} ms of it on the processor); the process met {} minor and {} major page "
                "faults, {} involuntary and {} voluntary context switches meanwhile",
                searchMs, eventsAfter.threadCpuMs - eventsBefore.threadCpuMs,
                eventsAfter.minorFaults - eventsBefore.minorFaults, eventsAfter.majorFaults - eventsBefore.majorFaults,
                eventsAfter.preempted - eventsBefore.preempted, eventsAfter.waited - eventsBefore.waited);
        }
        const double dropMs = shared->dropMs;
        if (dropMs > 0 && before >= dropMs && before < dropMs + DROP_WINDOW_SECONDS * 1000)
            figures.dropWorst = std::max(figures.dropWorst, searchMs);
        else
            (streamed ? streaming : idle).push_back(searchMs);
        if (found) {
            stale.push_back(staleMs);
            // A sample found as the writers stop counts with the last minute.
            const double intoStream = std::min(nowMs() - shared->streamMs, options.seconds * 1000 - 1);
            const auto minute = static_cast<std::size_t>(std::max(0.0, intoStream) / 60000);
            if (minute < MINUTES) perMinute[minute].push_back(staleMs);
        }
        if (streamed && dropMs == 0) {
            memory(residentAfter, peak);
            if (figures.residentAtStream == 0) figures.residentAtStream = residentAfter;
            figures.residentPeakStream = std::max(figures.residentPeakStream, residentAfter);
        }
        if (dropMs > 0) {
            if (figures.residentAtDrop == 0) figures.residentAtDrop = residentAfter;
            figures.residentPeakAfterDrop = std::max(figures.residentPeakAfterDrop, residentAfter);
        }
    }
    figures.held = countHeld(*matcher, shared, capacity);
    memory(figures.residentAtEnd, peak);
    for (int k = 0; k < REMOVED_TEMPLATES; ++k) {
        std::string uuid;
        matcher->enrollIdentity(streamedFaceprint(capacity + 3 + static_cast<std::size_t>(k)), "removed", uuid);
    }
    const double removal = nowMs();
    matcher->removeByIdentity("removed", figures.removed);
    figures.removalMs = nowMs() - removal;
    figures.idleMedian = at(idle, 0.5);
    figures.idleP99 = at(idle, 0.99);
    figures.idleMax = at(idle, 1.0);
    figures.streamMedian = at(streaming, 0.5);
    figures.streamP99 = at(streaming, 0.99);
    figures.streamMax = at(streaming, 1.0);
    figures.stale = staleFigures(stale);
    for (std::size_t m = 0; m < MINUTES; ++m) figures.minutes[m] = staleFigures(perMinute[m]);
    return write(resultFd, &figures, sizeof figures) == sizeof figures ? 0 : 1;
}

// Started while the writers enrol: loads the collection, looks for the latest enrolment acknowledged before it
// started until it finds it and then checks that it holds all of those, then follows as the follower does.
int joinerProcess(const Options& options, const std::string& sharedPath, int resultFd) {
    JoinerFigures figures{};
    figures.startMs = nowMs();
    const std::size_t capacity = streamCapacity(options);
    Shared* shared = mapShared(sharedPath, capacity, false);
    std::vector<std::size_t> before;
    for (std::size_t i = 0; i < capacity; ++i)
        if (acknowledgements(shared)[i] > 0) before.push_back(i);
    figures.before = before.size();
    auto matcher = openMatcher(DatabaseManagementSystem::POSTGRESQL,
                               options.conninfo + " application_name=" + JOINER_APPLICATION, options.key);
    figures.load = loadInto(*matcher);
    figures.caughtUpMs = -1;
    // Each writer's latest enrolment acknowledged before the start is looked for by search; once all are found,
    // one listing shows whether everything before them is held too (and is taken again now and then until it is).
    // A listing of a million records takes a second and leaves the allocator a mass of freed blocks, so it is not
    // made at every turn, and those blocks go back at once rather than in some later search. It shows the records
    // as they were when it began.
    // Writer w enrols w, w + writers, ...; `before` is in ascending order.
    std::vector<std::size_t> latest(static_cast<std::size_t>(options.writers), SIZE_MAX);
    for (std::size_t i : before) latest[i % latest.size()] = i;
    latest.erase(std::remove(latest.begin(), latest.end(), SIZE_MAX), latest.end());
    double nextListing = 0;
    for (double next = nowMs(); !shared->stop; next += SEARCH_INTERVAL_MS) {
        const double wait = next - nowMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
        while (!latest.empty() && holds(*matcher, latest.back())) latest.pop_back();
        if (!latest.empty() || nowMs() < nextListing) continue;
        const double listed = nowMs();
        bool all = false;
        {
            std::unordered_multimap<std::string, std::string> identities;
            matcher->getCollectionIdentities(COLLECTION, identities);
            std::unordered_set<std::string> held;
            for (const auto& entry : identities)
                if (entry.first[0] == 'w') held.insert(entry.first);
            all = std::all_of(before.begin(), before.end(),
                              [&](std::size_t i) { return held.count("w" + std::to_string(i)) > 0; });
        }
        malloc_trim(0);
        if (all) {
            figures.caughtUpMs = listed - figures.startMs;
            break;
        }
        nextListing = nowMs() + JOINER_LISTING_INTERVAL_MS;
    }
    std::vector<double> stale;
    StaleSampler sampler(shared, capacity);
    for (double next = nowMs(); !shared->stop; next += SEARCH_INTERVAL_MS) {
        const double wait = next - nowMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
        double searchMs = 0, staleMs = 0;
        if (!sampler.search(*matcher, searchMs, staleMs)) continue;
        if (stale.size() < JOINER_SAMPLES) {
            figures.sampleFoundMs[stale.size()] = nowMs() - figures.startMs;
            figures.sampleStaleMs[stale.size()] = staleMs;
        }
        stale.push_back(staleMs);
    }
    figures.firstSamples = std::min(stale.size(), JOINER_SAMPLES);
    figures.stale = staleFigures(stale);
    figures.held = countHeld(*matcher, shared, capacity);
    return write(resultFd, &figures, sizeof figures) == sizeof figures ? 0 : 1;
}

// ---- the conductor --------------------------------------------------------------------

// This program once more, in a process of its own. The child only calls exec: nothing it would need is set up
// after the fork.
pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child != 0) return child;
    execv("/proc/self/exe", argv.data());
    _exit(127);
}

template <typename T>
bool readAll(int fd, T& value) {
    auto* out = reinterpret_cast<char*>(&value);
    std::size_t got = 0;
    for (ssize_t n; got < sizeof value && (n = read(fd, out + got, sizeof value - got)) > 0;)
        got += static_cast<std::size_t>(n);
    return got == sizeof value;
}

std::vector<std::string> common(const char* self, const Options& options) {
    return {self,        options.conninfo,
            "--records", std::to_string(options.records),
            "--rate",    std::to_string(options.rate),
            "--seconds", std::to_string(options.seconds),
            "--key",     options.key};
}

int dropDatabase(const std::string& server, const std::string& database, bool keep) {
    if (keep) {
        std::printf("kept database %s\n", database.c_str());
        return 0;
    }
    PGconn* db = PQconnectdb((server + " dbname=template1").c_str());
    try {
        bench::runSql(db, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scale_bench: %s\n", error.what());
        PQfinish(db);
        return 1;
    }
    PQfinish(db);
    return 0;
}

void printLoad(const char* store, const LoadFigures& load) {
    const double raw = SLOTS * sizeof(float);
    std::printf("%-22s %8zu %8.2f %9.0f (%.2fx raw) %9.0f (%.2fx steady)\n", store, load.held, load.seconds,
                load.steadyBytes, load.steadyBytes / raw, load.peakBytes, load.peakBytes / load.steadyBytes);
}

int conduct(const char* self, Options options) {
    std::printf(
        "scale_bench: %zu templates of %zu bytes; %.0f enrolments/s from %d writer(s) for %.0f s%s; load "
        "average %.1f on %u cores\n",
        options.records, SLOTS * sizeof(float), options.rate, options.writers, options.seconds,
        options.key.empty() ? "" : "; encrypted", loadAverage(), std::thread::hardware_concurrency());
    std::fflush(stdout);
    const std::string server = options.conninfo;
    const std::string database = "qv_scale_bench_" + std::to_string(getpid());
    options.conninfo = server + " dbname=" + database;
    double built = nowMs();
    buildCollection(DatabaseManagementSystem::POSTGRESQL, options.conninfo, options);
    std::printf("built the PostgreSQL collection in %.1f s\n", (nowMs() - built) / 1000);

    // A load in a process of its own: the figures of a process that only loads.
    const auto measureLoad = [&](std::vector<std::string> roleArguments, LoadFigures& figures) {
        int result[2];
        if (pipe(result) != 0) return false;
        std::vector<std::string> arguments = common(self, options);
        roleArguments.push_back(std::to_string(result[1]));
        arguments.insert(arguments.end(), roleArguments.begin(), roleArguments.end());
        const pid_t loader = spawn(arguments);
        close(result[1]);
        const bool got = readAll(result[0], figures);
        close(result[0]);
        waitpid(loader, nullptr, 0);
        return got;
    };
    // The first load after the bulk copy reads the table into the server's buffers; the second is what a process
    // that joins a collection in use meets.
    LoadFigures firstLoad, postgresLoad, sqliteLoad;
    if (!measureLoad({"--role", "load-postgres"}, firstLoad) || !measureLoad({"--role", "load-postgres"}, postgresLoad))
        return 1;
    if (!options.sqliteDir.empty()) {
        const std::string path = options.sqliteDir + "/" + database + ".db";
        built = nowMs();
        buildCollection(DatabaseManagementSystem::SQLITE, path, options);
        std::printf("built the SQLite collection in %.1f s\n", (nowMs() - built) / 1000);
        const bool got = measureLoad({"--role", "load-sqlite", path}, sqliteLoad);
        std::remove(path.c_str());
        if (!got) return 1;
    }
    std::printf("\n%-22s %8s %8s %26s %26s\n", "store", "records", "load s", "steady bytes/template",
                "peak bytes/template");
    printLoad("PostgreSQL, first load", firstLoad);
    printLoad("PostgreSQL", postgresLoad);
    if (!options.sqliteDir.empty()) printLoad("SQLite", sqliteLoad);
    std::fflush(stdout);
    if (options.seconds <= 0) return dropDatabase(server, database, options.keep);

    const std::string sharedPath = "/tmp/" + database + ".shared";
    Shared* shared = mapShared(sharedPath, streamCapacity(options), true);
    int ready[2], result[2];
    if (pipe(ready) != 0 || pipe(result) != 0) return 1;
    std::vector<std::string> arguments = common(self, options);
    arguments.insert(arguments.end(),
                     {"--role", "follower", sharedPath, std::to_string(ready[1]), std::to_string(result[1])});
    const pid_t follower = spawn(arguments);
    close(ready[1]);
    close(result[1]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));

    std::vector<pid_t> writers;
    shared->streamMs = nowMs();
    for (int w = 0; w < options.writers; ++w) {
        arguments = common(self, options);
        arguments.insert(arguments.end(),
                         {"--role", "writer", sharedPath, std::to_string(w), std::to_string(options.writers)});
        writers.push_back(spawn(arguments));
    }
    const double streamStart = nowMs();
    const auto untilStreamAt = [&](double fraction) {
        std::this_thread::sleep_until(Clock::now() + std::chrono::duration<double, std::milli>(
                                                         options.seconds * 1000 * fraction - (nowMs() - streamStart)));
    };
    // Half-way, a process joins.
    untilStreamAt(0.5);
    int joined[2];
    if (pipe(joined) != 0) return 1;
    arguments = common(self, options);
    arguments.insert(arguments.end(), {"--role", "joiner", sharedPath, std::to_string(joined[1])});
    const pid_t joiner = spawn(arguments);
    close(joined[1]);
    // Two thirds into the stream, the follower's server session ends.
    untilStreamAt(2.0 / 3);
    PGconn* db = PQconnectdb(options.conninfo.c_str());
    const std::string ended = bench::runSql(
        db, std::string("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '") +
                FOLLOWER_APPLICATION + "'");
    shared->dropMs = nowMs();
    PQfinish(db);
    untilStreamAt(1);
    shared->stop = 1;
    int failures = 0;
    for (pid_t writer : writers) {
        int status = 0;
        waitpid(writer, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    FollowerFigures figures{};
    JoinerFigures joinerFigures{};
    const bool got = readAll(result[0], figures);
    waitpid(follower, nullptr, 0);
    const bool gotJoiner = readAll(joined[0], joinerFigures);
    waitpid(joiner, nullptr, 0);
    if (!got || !gotJoiner) return 1;

    std::printf("\nfollower (PostgreSQL): load %.2f s, %.0f bytes/template steady, %.0f at the peak\n",
                figures.load.seconds, figures.load.steadyBytes, figures.load.peakBytes);
    double longestEnrolment = 0;
    for (int w = 0; w < std::min(options.writers, MAX_WRITERS); ++w)
        longestEnrolment = std::max(longestEnrolment, shared->longestEnrolmentMs[w].load());
    std::printf(
        "longest enrolment %.1f ms; longest search in the first %.0f s after the load %.1f ms (%.2fx the "
        "p99 under the stream)\n",
        longestEnrolment, IDLE_SECONDS, figures.idleMax, figures.idleMax / figures.streamP99);
    std::printf("resident MB under the stream: at its start %.0f, most before the ended session %.0f (%.2fx)\n",
                figures.residentAtStream / 1e6, figures.residentPeakStream / 1e6,
                figures.residentPeakStream / figures.residentAtStream);
    std::printf("removal by identity of %u templates: %.1f ms\n", figures.removed, figures.removalMs);
    std::printf("                                 median      p95      p99      max\n");
    std::printf("search ms, idle                %8.2f %8s %8.2f %8.2f\n", figures.idleMedian, "", figures.idleP99,
                figures.idleMax);
    std::printf("search ms, under the stream    %8.2f %8s %8.2f %8.2f\n", figures.streamMedian, "", figures.streamP99,
                figures.streamMax);
    const auto printStale = [](const char* label, const StaleFigures& stale) {
        std::printf("%-21s (%5zu)  %8.0f %8.0f %8s %8.0f\n", label, stale.samples, stale.median, stale.p95, "",
                    stale.max);
    };
    printStale("staleness ms", figures.stale);
    for (std::size_t m = 0; m < MINUTES; ++m)
        if (figures.minutes[m].samples > 0) {
            const std::string label = "  minute " + std::to_string(m + 1);
            printStale(label.c_str(), figures.minutes[m]);
        }
    std::printf("\nended server sessions: %s; worst search within %.0f s after: %.1f ms\n", ended.c_str(),
                DROP_WINDOW_SECONDS, figures.dropWorst);
    std::printf("resident MB: at the drop %.0f, highest after %.0f, at the end %.0f\n", figures.residentAtDrop / 1e6,
                figures.residentPeakAfterDrop / 1e6, figures.residentAtEnd / 1e6);

    // The joining process: when it was as current as the follower (at or below the follower's staleness p95).
    double currentMs = -1;
    for (std::size_t i = 0; i < joinerFigures.firstSamples && currentMs < 0; ++i)
        if (joinerFigures.sampleStaleMs[i] <= figures.stale.p95) currentMs = joinerFigures.sampleFoundMs[i];
    std::printf(
        "\njoining process, started %.0f s into the stream: load %.2f s (%zu records); held all %zu "
        "enrolments acknowledged before its start %.2f s after it started (%.2f s after its load); staleness "
        "at or below the follower's p95 %.2f s after it started\n",
        (joinerFigures.startMs - streamStart) / 1000, joinerFigures.load.seconds, joinerFigures.load.held,
        joinerFigures.before, joinerFigures.caughtUpMs / 1000,
        (joinerFigures.caughtUpMs - joinerFigures.load.seconds * 1000) / 1000, currentMs / 1000);
    std::printf("                                 median      p95      p99      max\n");
    printStale("staleness ms after", joinerFigures.stale);

    bool complete = failures == 0;
    for (const auto& [who, held] :
         {std::make_pair("follower", figures.held), std::make_pair("joiner", joinerFigures.held)}) {
        std::printf("acknowledged %zu enrolments; the %s holds %zu of them, misses %zu, holds %zu twice%s\n",
                    held.acknowledged, who, held.held, held.missing, held.duplicated,
                    failures ? "; A WRITER FAILED" : "");
        complete = complete && held.missing == 0 && held.duplicated == 0;
    }
    std::printf("load average at the end %.1f\n", loadAverage());
    std::remove(sharedPath.c_str());
    const int dropped = dropDatabase(server, database, options.keep);
    return complete ? dropped : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: scale_bench \"<libpq connection string>\" [--records N] [--rate R] [--seconds S] "
                     "[--writers W] [--key K] [--sqlite DIR] [--keep]\n");
        return 2;
    }
    try {
        Options options;
        options.conninfo = argv[1];
        std::string role;
        std::vector<std::string> rest;
        for (int i = 2; i < argc; ++i) {
            const std::string flag = argv[i];
            const auto value = [&] {
                if (i + 1 >= argc) throw std::runtime_error(flag + " needs a value");
                return std::string(argv[++i]);
            };
            if (flag == "--records")
                options.records = std::stoul(value());
            else if (flag == "--rate")
                options.rate = std::stod(value());
            else if (flag == "--seconds")
                options.seconds = std::stod(value());
            else if (flag == "--writers")
                options.writers = std::min(MAX_WRITERS, std::max(1, std::stoi(value())));
            else if (flag == "--key")
                options.key = value();
            else if (flag == "--sqlite")
                options.sqliteDir = value();
            else if (flag == "--keep")
                options.keep = true;
            else if (flag == "--role")
                role = value();
            else
                rest.push_back(flag);
        }
        if (role.empty()) return conduct(argv[0], options);
        if (role == "load-sqlite")
            return loadProcess(DatabaseManagementSystem::SQLITE, rest.at(0), options.key, std::stoi(rest.at(1)));
        if (role == "load-postgres")
            return loadProcess(DatabaseManagementSystem::POSTGRESQL, options.conninfo, options.key,
                               std::stoi(rest.at(0)));
        if (role == "writer") return writerProcess(options, rest.at(0), std::stoul(rest.at(1)), std::stoul(rest.at(2)));
        if (role == "joiner") return joinerProcess(options, rest.at(0), std::stoi(rest.at(1)));
        if (role == "follower")
            return followerProcess(options, rest.at(0), std::stoi(rest.at(1)), std::stoi(rest.at(2)));
        throw std::runtime_error("unknown role " + role);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scale_bench: %s\n", error.what());
        return 1;
    }
}
