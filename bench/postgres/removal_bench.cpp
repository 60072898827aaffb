// Removal by identity in an encrypted PostgreSQL collection at scale. Builds a collection of N records by COPY whose
// identities all have the length of the removed one (so that a removal deciphers every identity), loads it in this
// process, then R times enrols three templates of one identity and removes them by identity while another thread of
// the same process enrols without pause. Prints the removal's time beside the load's (its baseline in the same run),
// and the longest enrolment that overlapped a removal beside the median enrolment before the removals.
//   removal_bench "<libpq connection string of a superuser>" [--records N] [--rounds R] [--key K]
// Defaults: 1000000 records, 5 rounds, key "removal bench key". The bench's database is dropped at the end. Not for
// CI.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <spdlog/sinks/null_sink.h>

#include "database/postgresDbManager.h"
#include "database/rowCheck.h"
#include "matcher/cppmatcher.h"
#include "matcher/matcherFactory.h"
#include "plain_sql.h"
#include "random_faceprint.h"
#include "row_sealer.h"
#include "util/crypto.h"

using namespace Qelvaris;

namespace {

constexpr std::size_t SLOTS = 128;
constexpr const char* COLLECTION = "removal";
constexpr int REMOVED_TEMPLATES = 3;
constexpr int IDLE_ENROLMENTS = 50;

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Every identity of the bench, bulk or removed, has this length.
std::string identityOf(const char* prefix, std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s-%08zu", prefix, i);
    return text;
}

ConfigurationOptions encrypted(const std::string& key) {
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::POSTGRESQL;
    options.encrypt_database.enable_encryption = true;
    options.encrypt_database.key = key;
    return options;
}

InternalConfig benchConfig() {
    InternalConfig config;
    config.numDbRetries = 6;
    config.dbNotificationCheckFrequency = 1;
    return config;
}

std::shared_ptr<spdlog::logger> quietLogger() {
    return std::make_shared<spdlog::logger>("removal_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
}

std::unique_ptr<CppMatcher> openMatcher(const std::string& conninfo, const std::string& key) {
    auto matcher = MatcherFactory::makeMatcher(encrypted(key), benchConfig(), quietLogger());
    if (matcher->createDatabaseConnection(conninfo) != ErrorCode::NO_ERROR)
        throw std::runtime_error("cannot connect to the bench's database");
    return matcher;
}

// Creates the collection through the store (one enrolment fixes its metadata and key check), then copies in the
// other rows, sealed as the store seals them.
void build(const std::string& conninfo, const std::string& key, std::size_t records) {
    {
        auto matcher = openMatcher(conninfo, key);
        std::mt19937 random(1);
        std::string uuid;
        if (matcher->createCollection(COLLECTION) != ErrorCode::NO_ERROR ||
            matcher->loadCollection(COLLECTION) != ErrorCode::NO_ERROR ||
            matcher->enrollIdentity(bench::randomFaceprint(random, SLOTS), identityOf("person", 0), uuid) !=
                ErrorCode::NO_ERROR)
            throw std::runtime_error("cannot create the collection");
    }
    PGconn* db = PQconnectdb(conninfo.c_str());
    if (PQstatus(db) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(db));
    const std::string id = bench::runSql(db, std::string("SELECT convert_from(substr(key_check, 1, length(key_check) "
                                                         "- 32), 'UTF8') FROM ") +
                                                 COLLECTION + "_metadata WHERE key_check IS NOT NULL LIMIT 1");
    bench::runSql(db, std::string("COPY ") + COLLECTION + " (uuid, identity, sdk_version, template, mac) FROM STDIN",
                  PGRES_COPY_IN);
    const bench::RowSealer sealer(quietLogger(), encrypted(key), benchConfig());
    std::mt19937 random(11);
    std::string chunk, identity, vector, tag;
    for (std::size_t i = 1; i < records; ++i) {
        const std::string uuid = DbManager::generateUUID();
        sealer.seal(COLLECTION, id, uuid, identityOf("person", i), bench::randomFaceprint(random, SLOTS).feature_vector,
                    identity, vector, tag);
        chunk += uuid + "\t";
        bench::appendHex(chunk, identity);
        chunk += "\t1.6.25368\t";
        bench::appendHex(chunk, vector);
        chunk += "\t";
        bench::appendHex(chunk, tag);
        chunk += "\n";
        bench::sendCopyChunk(db, chunk, i + 1 == records);
    }
    bench::endCopy(db);
    bench::runSql(db, std::string("VACUUM (FREEZE, ANALYZE) ") + COLLECTION);
    PQfinish(db);
}

int run(const std::string& conninfo, const std::string& key, std::size_t records, int rounds) {
    build(conninfo, key, records);
    auto matcher = openMatcher(conninfo, key);
    const double loadStart = nowMs();
    if (matcher->loadCollection(COLLECTION) != ErrorCode::NO_ERROR) throw std::runtime_error("cannot load");
    const double loadMs = nowMs() - loadStart;

    std::mt19937 random(7);
    const auto enrolTimed = [&](std::mt19937& source, const std::string& identity) {
        std::string uuid;
        const double start = nowMs();
        if (matcher->enrollIdentity(bench::randomFaceprint(source, SLOTS), identity, uuid) != ErrorCode::NO_ERROR)
            throw std::runtime_error("an enrolment failed");
        return nowMs() - start;
    };
    std::vector<double> idle;
    for (int i = 0; i < IDLE_ENROLMENTS; ++i) idle.push_back(enrolTimed(random, identityOf("stream", i)));

    // Another thread of the process enrols without pause; what overlapped a removal is its figure.
    std::atomic<bool> stop{false}, removing{false};
    double longestDuringRemoval = 0;
    std::size_t enrolledDuringRemoval = 0;
    std::thread enroller([&] {
        std::mt19937 own(9);
        for (std::size_t i = IDLE_ENROLMENTS; !stop; ++i) {
            const bool during = removing;
            const double ms = enrolTimed(own, identityOf("stream", i));
            if (during || removing) {
                longestDuringRemoval = std::max(longestDuringRemoval, ms);
                ++enrolledDuringRemoval;
            }
        }
    });
    std::vector<double> removals;
    bool sound = true;
    for (int round = 0; round < rounds; ++round) {
        const std::string identity = identityOf("remove", static_cast<std::size_t>(round));
        for (int k = 0; k < REMOVED_TEMPLATES; ++k) enrolTimed(random, identity);
        removing = true;
        const double start = nowMs();
        uint32_t removed = 0;
        const ErrorCode code = matcher->removeByIdentity(identity, removed);
        removals.push_back(nowMs() - start);
        removing = false;
        sound = sound && code == ErrorCode::NO_ERROR && removed == REMOVED_TEMPLATES;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    enroller.join();

    std::printf("records: %zu (encrypted; every identity of the removed one's length); load average %.1f, %u cpus\n",
                records, loadAverage(), std::thread::hardware_concurrency());
    std::printf("load: %.0f ms\n", loadMs);
    std::printf("removal by identity of %d templates: median %.0f ms, max %.0f ms over %d rounds (%.3f of the load)\n",
                REMOVED_TEMPLATES, median(removals), *std::max_element(removals.begin(), removals.end()), rounds,
                median(removals) / loadMs);
    std::printf(
        "enrolment on another thread: median %.1f ms before the removals; %zu overlapped them, longest %.1f ms\n",
        median(idle), enrolledDuringRemoval, longestDuringRemoval);
    if (!sound) std::printf("a removal did not remove its %d templates\n", REMOVED_TEMPLATES);
    return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s \"<connection>\" [--records N] [--rounds R] [--key K]\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    std::size_t records = 1000000;
    int rounds = 5;
    std::string key = "removal bench key";
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--records")
            records = std::stoul(value);
        else if (flag == "--rounds")
            rounds = std::max(1, std::stoi(value));
        else if (flag == "--key")
            key = value;
    }
    const std::string database = "qv_removal_bench_" + std::to_string(getpid());
    int result = 1;
    try {
        result = run(server + " dbname=" + database, key, std::max<std::size_t>(records, 1), rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "removal_bench: %s\n", error.what());
    }
    PGconn* db = PQconnectdb(server.c_str());
    if (PQstatus(db) == CONNECTION_OK) {
        try {
            bench::runSql(db, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "removal_bench: %s\n", error.what());
        }
    }
    PQfinish(db);
    return result;
}
