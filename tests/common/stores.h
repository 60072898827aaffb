// Store set-up shared by the store and matcher tests: the PostgreSQL test
// server, the options of an (encrypted) store, fresh folders for SQLite
// files, and enrolment that fails the test when it is refused.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/dbManager.h"
#include "matcher/matcher.h"
#include "sdk/qv_sdk.h"
#include "sdk/qv_types.h"

namespace qvtest {

// The test server's connection string, or empty when there is none.
inline std::string testServer() {
    const char* server = std::getenv("QV_TEST_PG");
    return server ? server : "";
}

// True when a missing test server is a failure (CI) rather than a reason to skip.
inline bool postgresRequired() {
    const char* required = std::getenv("QV_REQUIRE_PG");
    return required && std::string(required) == "1";
}

// Declares `server`, the test server's connection string; without one the test fails when QV_REQUIRE_PG=1 and is
// skipped elsewhere.
#define QV_REQUIRE_POSTGRES(server)                                                    \
    const std::string server = ::qvtest::testServer();                                 \
    if (server.empty()) {                                                              \
        if (::qvtest::postgresRequired()) FAIL() << "QV_TEST_PG is not set";           \
        GTEST_SKIP() << "QV_TEST_PG is not set: no PostgreSQL server to test against"; \
    }

// Loads collection `name` of `store`, appending a copy of every record to `records`.
inline bool loadRecords(Qelvaris::DbManager& store, std::vector<Qelvaris::DbManager::Record>& records,
                        Qelvaris::DbManager::CollectionMetadataInternal& metadata, const std::string& name) {
    Qelvaris::DbManager::RecordVisitor copy(
        [&records](const Qelvaris::DbManager::Record& record) { records.push_back(record); });
    return store.loadCollection(copy, metadata, name);
}

// Options of a store of `dbms`, encrypted with `key` unless it is empty.
inline Qelvaris::ConfigurationOptions storeOptions(
    const std::string& key = "", Qelvaris::DatabaseManagementSystem dbms = Qelvaris::DatabaseManagementSystem::SQLITE) {
    Qelvaris::ConfigurationOptions options;
    options.dbms = dbms;
    options.encrypt_database.enable_encryption = !key.empty();
    options.encrypt_database.key = key;
    return options;
}

// Options of a PostgreSQL store, encrypted with `key` unless it is empty.
inline Qelvaris::ConfigurationOptions postgresOptions(const std::string& key = "") {
    return storeOptions(key, Qelvaris::DatabaseManagementSystem::POSTGRESQL);
}

// An empty folder "<prefix>_<process>_<running test>" under the system's temporary directory, for the test's
// database files; whatever an earlier run left there is removed first. The test removes it when done.
inline std::filesystem::path freshTestDir(const std::string& prefix) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Enrols `faceprint` under `identity` into the loaded collection and returns the new record's UUID; a refusal
// fails the test.
inline std::string enrol(Qelvaris::Matcher& matcher, const Qelvaris::Faceprint& faceprint,
                         const std::string& identity) {
    std::string uuid;
    EXPECT_EQ(matcher.enrollIdentity(faceprint, identity, uuid), Qelvaris::ErrorCode::NO_ERROR);
    return uuid;
}

inline std::string enrol(Qelvaris::SDK& sdk, const Qelvaris::Faceprint& faceprint, const std::string& identity) {
    std::string uuid;
    EXPECT_EQ(sdk.enrollFaceprint(faceprint, identity, uuid), Qelvaris::ErrorCode::NO_ERROR);
    return uuid;
}

}  // namespace qvtest
