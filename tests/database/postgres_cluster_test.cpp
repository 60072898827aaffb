// The PostgreSQL store against servers of its own, for what the shared test server must not undergo: restarts,
// a second cluster on a port the store knew, server settings and a full connection table.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "database/databaseUnreachable.h"
#include "tests/database/postgres_test_support.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

#define QV_OWN_CLUSTER(cluster, ...)                                                  \
    QV_REQUIRE_POSTGRES(server);                                                      \
    OwnCluster cluster{__VA_ARGS__};                                                  \
    if (!cluster.problem().empty()) {                                                 \
        if (postgresRequired()) FAIL() << cluster.problem();                          \
        GTEST_SKIP() << "No cluster of the test's own (" << cluster.problem() << ")"; \
    }

bool finds(TestMatcher& matcher, const Faceprint& probe, const std::string& identity) {
    Candidate candidate;
    bool found = false;
    return matcher.identifyTopCandidate(probe, candidate, found, 0.99f) == ErrorCode::NO_ERROR && found &&
           candidate.identity == identity;
}

std::string count(const std::string& conninfo, const std::string& sql) {
    return PlainConnection(conninfo).query(sql).at(0).at(0);
}

class PostgresClusterTest : public ::testing::Test {
  protected:
    std::unique_ptr<TestMatcher> loaded(const std::string& conninfo, const std::string& collection,
                                        InternalConfig config = listenerConfig(), const std::string& key = "",
                                        std::chrono::milliseconds silenceLimit = std::chrono::milliseconds(15000)) {
        const std::shared_ptr<spdlog::logger> logger = makeLineLogger(sink);
        auto matcher = std::make_unique<TestMatcher>(postgresOptions(key), logger, config);
        auto store = std::make_unique<PostgresDbManager>(logger, postgresOptions(key), config, silenceLimit);
        store->registerMatcher(matcher.get());
        matcher->dbManager = std::move(store);
        EXPECT_TRUE(openCollection(*matcher, conninfo, collection));
        return matcher;
    }

    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
};

// A server that ends the sessions itself (an administrator's termination, a fast restart) while an encrypted
// removal by identity reads the identities on its own connection is a lost connection: retried inside the window
// like any other, on the same cluster. After the restart, a second SDK reaching the server by another spelling is
// compared on a live connection, and the follower of another process reads a removal made meanwhile within its
// reconnection pause, not its check period.
TEST_F(PostgresClusterTest, ServerEndedSessionsDuringTheScanAreRetried) {
    QV_OWN_CLUSTER(cluster);
    InternalConfig config = listenerConfig();
    config.dbNotificationCheckFrequency = 30;  // the follower reads on notices only
    for (const std::string how : {"terminated", "fast restart"}) {
        SCOPED_TRACE(how);
        const std::string conninfo = cluster.conninfo(how == "terminated" ? "ended" : "restarted");
        auto matcher = loaded(conninfo, "staff", config, "key");
        ASSERT_EQ(matcher->loadFor(1, [&] { return matcher->loadCollection("staff"); }), ErrorCode::NO_ERROR);
        auto watcher = loaded(conninfo, "staff", config, "key");
        std::string uuid, kept;
        for (unsigned seed : {1u, 2u, 3u})
            ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(seed), "gone", uuid), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(4), "kept", kept), ErrorCode::NO_ERROR);
        ASSERT_TRUE(waitFor([&] { return finds(*watcher, seededFaceprint(1), "gone"); })) << sink->text();

        // The scan waits for the table behind another session's lock, and the server ends it there.
        PlainConnection locker(conninfo);
        locker.query("BEGIN");
        locker.query("LOCK TABLE staff IN ACCESS EXCLUSIVE MODE");
        ErrorCode code = ErrorCode::FAILED;
        uint32_t removed = 0;
        std::string failure;
        std::thread removal([&] {
            try {
                code = matcher->removeByIdentity("gone", removed);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
        PlainConnection admin(cluster.conninfo());
        ASSERT_TRUE(waitFor([&] {
            return !admin.query("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'COPY%'")
                        .empty();
        }));
        if (how == "terminated") {
            admin.query(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                "'COPY%'");
            locker.query("ROLLBACK");
        } else {
            ASSERT_TRUE(cluster.restart("fast"));
        }
        removal.join();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(code, ErrorCode::NO_ERROR);
        EXPECT_EQ(removed, 3u);
        EXPECT_EQ(count(conninfo, "SELECT count(*) FROM staff"), "1");
        EXPECT_FALSE(finds(*matcher, seededFaceprint(1), "gone"));
        EXPECT_TRUE(finds(*matcher, seededFaceprint(4), "kept"));
        // The other process's listener came back within its pause and read the removals it never heard of.
        const auto since = std::chrono::steady_clock::now();
        // (Well inside the check period of 30 s, with room for a loaded sanitizer build.)
        EXPECT_TRUE(
            waitFor([&] { return !finds(*watcher, seededFaceprint(2), "gone"); }, std::chrono::milliseconds(20000)));
        EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(20));
        // A second SDK reaching the same database by another spelling is no other database, also while the held
        // connection is broken by a restart.
        if (how != "terminated") {
            ASSERT_TRUE(cluster.restart("fast"));
        }
        EXPECT_EQ(matcher->connectFor(2, conninfo + " application_name=second"), ErrorCode::NO_ERROR);
    }
}

// With two hosts in the connection string and the first one down, the store works on the second cluster. When its
// sessions end and the first port now answers as another cluster holding a collection of that name, a reconnection
// must not land there: the records stay and searches go on, writes fail as unreachable, one log line names both,
// nothing is written to the other cluster. Once the first port is down again, the store is back on its own.
TEST_F(PostgresClusterTest, AReconnectionNeverLandsOnAnotherCluster) {
    QV_OWN_CLUSTER(own);
    const int first = OwnCluster::freePort();
    const std::string conninfo = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first) + "," +
                                 std::to_string(own.port()) + " user=postgres dbname=placed";
    InternalConfig config = listenerConfig();
    config.numDbRetries = 1;
    auto matcher = loaded(conninfo, "staff", config);
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "one", uuid), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(2), "two", uuid), ErrorCode::NO_ERROR);

    OwnCluster other("", first);
    ASSERT_EQ(other.problem(), "");
    PlainConnection(other.conninfo()).query("CREATE DATABASE placed");
    {
        auto elsewhere = loaded(other.conninfo("placed"), "staff", config);
        ASSERT_EQ(elsewhere->enrollIdentity(seededFaceprint(9), "elsewhere", uuid), ErrorCode::NO_ERROR);
    }
    PlainConnection(own.conninfo())
        .query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'placed'");

    EXPECT_THROW(matcher->enrollIdentity(seededFaceprint(3), "three", uuid), DatabaseUnreachable);
    EXPECT_THROW(matcher->enrollIdentity(seededFaceprint(4), "four", uuid), DatabaseUnreachable);
    std::vector<std::string> names;
    EXPECT_ANY_THROW(matcher->getCollectionNames(names));
    EXPECT_EQ(names, std::vector<std::string>());
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "one"));
    EXPECT_TRUE(finds(*matcher, seededFaceprint(2), "two"));
    EXPECT_EQ(count(other.conninfo("placed"), "SELECT count(*) FROM staff"), "1");
    EXPECT_EQ(sink->count("than the one this process holds records of"), 1u) << sink->text();
    EXPECT_FALSE(sink->contains("Dropping"));

    ASSERT_TRUE(other.stop("immediate"));
    EXPECT_EQ(matcher->enrollIdentity(seededFaceprint(3), "three", uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(count(own.conninfo("placed"), "SELECT count(*) FROM staff"), "3");
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "one"));
}

// The watchdog cuts a silent session only on evidence. A write waiting on a lock longer than the silence limit is
// left to finish when the server's answer about it tells nothing (a full connection table, the activity view's
// rights taken away, activity tracking off), which is logged once. A scan connection the server refuses fails the
// call with the server's message and leaves the working connection alone.
TEST_F(PostgresClusterTest, TheWatchdogCutsOnlyOnEvidence) {
    QV_OWN_CLUSTER(cluster, "-c max_connections=12 -c superuser_reserved_connections=0");
    PlainConnection admin(cluster.conninfo());
    admin.query("CREATE DATABASE watched");
    admin.query("CREATE ROLE clerk LOGIN");
    admin.query("ALTER DATABASE watched OWNER TO clerk");
    const std::string conninfo = cluster.conninfo("watched") + " user=clerk";
    // The session on the second of two hosts, the first of which is down: the server it is on is asked.
    const std::string twoHosts = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(OwnCluster::freePort()) + "," +
                                 std::to_string(cluster.port()) + " user=clerk dbname=watched";
    const struct {
        const char* name;
        const char* setUp;
        const char* tearDown;
    } cases[] = {
        {"hosts", "", ""},
        {"rights", "REVOKE SELECT ON pg_catalog.pg_stat_activity FROM PUBLIC",
         "GRANT SELECT ON pg_catalog.pg_stat_activity TO PUBLIC"},
        {"tracking", "ALTER ROLE clerk SET track_activities = off", "ALTER ROLE clerk RESET track_activities"},
        {"full", "", ""},
    };
    InternalConfig config = listenerConfig();
    config.dbNotificationCheckFrequency = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<LineSink>();
        // (the activity view is one of each database)
        if (*c.setUp) PlainConnection(cluster.conninfo("watched")).query(c.setUp);
        const std::string collection = std::string("held_") + c.name;
        const bool hosts = std::string(c.name) == "hosts";
        auto matcher = loaded(hosts ? twoHosts : conninfo, collection, config, "", std::chrono::milliseconds(1000));
        PlainConnection locker(conninfo);
        std::vector<std::unique_ptr<PlainConnection>> filling;
        if (std::string(c.name) == "full") {
            // Every slot taken: the watchdog's question is turned away with "too many clients".
            try {
                for (int i = 0; i < 12; ++i) filling.push_back(std::make_unique<PlainConnection>(cluster.conninfo()));
            } catch (const std::exception&) {
            }
            ASSERT_GT(filling.size(), 0u);
        }
        locker.query("BEGIN");
        locker.query("LOCK TABLE " + collection + " IN ACCESS EXCLUSIVE MODE");
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            locker.query("ROLLBACK");
        });
        std::string uuid;
        EXPECT_EQ(matcher->enrollIdentity(seededFaceprint(1), "waited", uuid), ErrorCode::NO_ERROR);
        release.join();
        EXPECT_FALSE(sink->contains("the connection is taken as lost")) << sink->text();
        EXPECT_FALSE(sink->contains("Database connection lost"));
        EXPECT_EQ(sink->count("the connection is left working"), hosts ? 0u : 1u) << sink->text();
        if (hosts) {
            EXPECT_TRUE(sink->contains("still works on a statement")) << sink->text();
        }
        if (*c.tearDown) PlainConnection(cluster.conninfo("watched")).query(c.tearDown);
        if (filling.empty()) continue;

        // The encrypted removal's scan turned away the same way.
        filling.clear();
        auto sealed = loaded(conninfo, collection + "_sealed", config, "key");
        try {
            for (int i = 0; i < 12; ++i) filling.push_back(std::make_unique<PlainConnection>(cluster.conninfo()));
        } catch (const std::exception&) {
        }
        uint32_t removed = 0;
        std::string message;
        try {
            sealed->removeByIdentity("anyone", removed);
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_NE(message.find("too many clients"), std::string::npos) << message;
        EXPECT_FALSE(sink->contains("Database connection lost"));
        filling.clear();
        EXPECT_EQ(sealed->enrollIdentity(seededFaceprint(2), "after", uuid), ErrorCode::NO_ERROR);
    }
}

// A hot standby is refused with a message that says it is read-only, not with the refusal of its first write.
TEST_F(PostgresClusterTest, AHotStandbyIsRefusedAsReadOnly) {
    QV_OWN_CLUSTER(primary);
    PlainConnection(primary.conninfo()).query("CREATE DATABASE mirrored");
    OwnCluster standby(OwnCluster::Standby{}, primary);
    ASSERT_EQ(standby.problem(), "");
    for (const std::string database : {"mirrored", "missing"}) {
        TestMatcher matcher(postgresOptions(), makeLineLogger(sink), listenerConfig());
        std::string message;
        try {
            matcher.createDatabaseConnection(standby.conninfo(database));
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_NE(message.find("the database server is read-only"), std::string::npos) << database << ": " << message;
    }
}

}  // namespace
