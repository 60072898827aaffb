// What authenticating the rows of an encrypted collection costs, measured in one run:
//
//   row_tag_bench [rows, default 100000] [work directory, default /tmp]
//
// 1. Per enrolment: the tag of one row next to the ciphering of its identity and template (the work an
//    enrolment did before rows had tags), and a whole enrolment into an encrypted SQLite collection.
// 2. Per load: checking `rows` stored rows with their tags against checking the same rows without them (both
//    decipher every row), and the whole load of the encrypted SQLite collection for scale.
// Templates have 128 values, as those of the default recogniser.
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "database/rowCheck.h"
#include "database/sqliteDbManager.h"
#include "tests/common/faceprints.h"
#include "util/crypto.h"

using namespace Qelvaris;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t SLOTS = 128;
// The id of the collection the rows belong to, which every tag binds.
const std::string COLLECTION_ID = "3f0c1e52-8d1b-4c55-9a57-2a4d0c6b9e11";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct SealedRow {
    std::string uuid;
    std::vector<uint8_t> identity;
    std::vector<float> featureVector;
    Util::Cryptography::Digest tag;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::string directory = argc > 2 ? argv[2] : "/tmp";
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());

    // The keys as the stores draw them from the database key, so that rows written here read in the store.
    const std::string databaseKey = "bench key";
    Util::Cryptography::Digest digest;
    Util::Cryptography::sha256(databaseKey, digest);
    Util::Cryptography::Key cipherKey;
    std::copy(digest.begin(), digest.begin() + cipherKey.size(), cipherKey.begin());
    static const char label[] = "stored row authentication key";
    const Util::Cryptography::TemplateCrypto crypto(cipherKey);
    const Util::Cryptography::RowAuthenticator authenticator(
        Util::Cryptography::RowAuthenticator(digest).tag({{label, sizeof(label) - 1}}));
    std::mt19937 random(3);

    // The stored rows, sealed and tagged as an enrolment makes them; the cost of each step is timed over all.
    std::vector<SealedRow> sealed(rows);
    double cipherSeconds = 0, tagSeconds = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        SealedRow& row = sealed[i];
        row.uuid = DbManager::generateUUID();
        const std::vector<float> vector = qvtest::randomUnitVector(random, SLOTS);
        auto start = Clock::now();
        crypto.encryptBuffer("person " + std::to_string(i), row.identity);
        crypto.encryptBuffer(vector, row.featureVector);
        cipherSeconds += seconds(start);
        start = Clock::now();
        row.tag = RowCheck::rowTag(
            authenticator, "staff", COLLECTION_ID, row.uuid, {row.identity.data(), row.identity.size()},
            {reinterpret_cast<const uint8_t*>(row.featureVector.data()), row.featureVector.size() * sizeof(float)});
        tagSeconds += seconds(start);
    }
    std::printf("per enrolment: ciphering %.2f us, tag %.2f us (%.2f x the ciphering)\n", 1e6 * cipherSeconds / rows,
                1e6 * tagSeconds / rows, tagSeconds / cipherSeconds);

    // The row check of a load, with and without the tags.
    DbManager::CollectionMetadataInternal metadata;
    metadata.templateSize = SLOTS;
    metadata.modelName = "qvv5";
    metadata.encrypted = true;
    // The row check of a load with the tags, and the tag work alone (computing and comparing each row's tag):
    // without it the check does what it did before rows had tags. Alternating, three times each; the quickest
    // run of each counts (the first pays for warming up).
    double checkSeconds = 1e30, tagCheckSeconds = 1e30;
    for (int round = 0; round < 6; ++round) {
        const auto start = Clock::now();
        if (round % 2 == 0) {
            RowCheck check(*logger, &crypto, &authenticator, "staff", COLLECTION_ID, metadata, true);
            std::vector<DbManager::Record> records;
            records.reserve(rows);
            DbManager::RecordVisitor list([&records](const DbManager::Record& record) { records.push_back(record); });
            for (const SealedRow& row : sealed) {
                RowCheck::StoredRow stored;
                stored.uuid = row.uuid;
                stored.identity = {row.identity.data(), row.identity.size()};
                stored.featureVector = {reinterpret_cast<const uint8_t*>(row.featureVector.data()),
                                        row.featureVector.size() * sizeof(float)};
                stored.tag = {row.tag.data(), row.tag.size()};
                check.load(stored, list);
            }
            checkSeconds = std::min(checkSeconds, seconds(start));
            if (check.loaded() != rows) std::printf("only %zu of %zu rows passed\n", check.loaded(), rows);
        } else {
            std::size_t matched = 0;
            for (const SealedRow& row : sealed) {
                const Util::Cryptography::Digest tag = RowCheck::rowTag(
                    authenticator, "staff", COLLECTION_ID, row.uuid, {row.identity.data(), row.identity.size()},
                    {reinterpret_cast<const uint8_t*>(row.featureVector.data()),
                     row.featureVector.size() * sizeof(float)});
                matched += Util::Cryptography::RowAuthenticator::matches(tag, row.tag.data(), row.tag.size());
            }
            tagCheckSeconds = std::min(tagCheckSeconds, seconds(start));
            if (matched != rows) std::printf("only %zu of %zu tags matched\n", matched, rows);
        }
    }
    std::printf("row check of %zu rows: %.3f s with tags, of which the tags %.3f s (%.2f x the check without them)\n",
                rows, checkSeconds, tagCheckSeconds, checkSeconds / (checkSeconds - tagCheckSeconds));

    // Whole enrolments and a whole load of an encrypted SQLite collection.
    const std::string path = directory + "/row_tag_bench_" + std::to_string(getpid()) + ".db";
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::SQLITE;
    options.encrypt_database = {true, databaseKey};
    {
        SqliteDbManager store(logger, options);
        DbManager::CollectionMetadataInternal created;
        DbManager::RecordVisitor none([](const DbManager::Record&) {});
        if (!store.createConnection(path) || !store.createCollection(created, "staff") ||
            !store.loadCollection(none, created, "staff") || !store.writeCollectionMetadata(metadata)) {
            std::printf("cannot prepare %s\n", path.c_str());
            return 1;
        }
        Faceprint faceprint;
        faceprint.model_name = "qvv5";
        const std::size_t enrolments = std::min<std::size_t>(rows, 2000);
        auto start = Clock::now();
        std::string uuid;
        for (std::size_t i = 0; i < enrolments; ++i) {
            faceprint.feature_vector = qvtest::randomUnitVector(random, SLOTS);
            store.enrollIdentity(faceprint, "person " + std::to_string(i), uuid);
        }
        std::printf("whole enrolment (SQLite, one transaction each): %.1f us\n",
                    1e6 * seconds(start) / static_cast<double>(enrolments));
        // The rest of the collection in one transaction.
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO staff (uuid, identity, sdk_version, template, mac) VALUES (?, ?, '', ?, ?)",
                           -1, &insert, nullptr);
        for (std::size_t i = enrolments; i < rows; ++i) {
            const SealedRow& row = sealed[i];
            sqlite3_bind_text(insert, 1, row.uuid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, reinterpret_cast<const char*>(row.identity.data()),
                              static_cast<int>(row.identity.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 3, row.featureVector.data(),
                              static_cast<int>(row.featureVector.size() * sizeof(float)), SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 4, row.tag.data(), static_cast<int>(row.tag.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        SqliteDbManager store(logger, options);
        std::vector<DbManager::Record> loaded;
        DbManager::CollectionMetadataInternal read;
        store.createConnection(path);
        const auto start = Clock::now();
        DbManager::RecordVisitor copy([&loaded](const DbManager::Record& record) { loaded.push_back(record); });
        store.loadCollection(copy, read, "staff");
        std::printf("whole load of %zu rows (SQLite): %.3f s, %zu records\n", rows, seconds(start), loaded.size());
    }
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    return 0;
}
