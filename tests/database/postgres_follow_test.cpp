// A process that follows another's changes to a shared PostgreSQL collection: it reads new rows by the table's
// ordered id, whatever the notices say, in bounded rounds; rows of lower ids that commit late still arrive; a lost
// connection is taken up again from where the follower stood, and only a replaced collection is read again.
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <pqxx/nontransaction>

#include "postgres_test_support.h"
#include "tests/common/thrown.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

constexpr auto CONVERGENCE_LIMIT = std::chrono::milliseconds(8000);
const char* const LOAD_LINE = "templates from database into memory.";

class PostgresFollowTest : public ::testing::Test {
  protected:
    // Connected to `conninfo`, with `collection` created and loaded; its log lines go to `lines`.
    std::unique_ptr<TestMatcher> loaded(const std::string& conninfo, const std::string& collection,
                                        const std::shared_ptr<LineSink>& lines, const std::string& key = "") {
        auto matcher = std::make_unique<TestMatcher>(postgresOptions(key), makeLineLogger(lines), listenerConfig());
        EXPECT_TRUE(openCollection(*matcher, conninfo, collection));
        return matcher;
    }

    // UUID -> how many records of it memory holds.
    static std::map<std::string, int> held(TestMatcher& matcher, const std::string& collection) {
        std::unordered_multimap<std::string, std::string> identities;
        EXPECT_EQ(matcher.getCollectionIdentities(collection, identities), ErrorCode::NO_ERROR);
        std::map<std::string, int> uuids;
        for (const auto& entry : identities) ++uuids[entry.second];
        return uuids;
    }
    static std::map<std::string, int> stored(PlainConnection& plain, const std::string& collection) {
        std::map<std::string, int> uuids;
        for (const auto& row : plain.query("SELECT uuid FROM " + collection)) ++uuids[row[0]];
        return uuids;
    }
    // Memory holds every stored row once and nothing else.
    static bool converged(TestMatcher& matcher, PlainConnection& plain, const std::string& collection) {
        return held(matcher, collection) == stored(plain, collection);
    }

    // A row as the SDK writes it into a plain collection, with its notice; `plain` may be inside a transaction.
    static void insertRow(PlainConnection& plain, const std::string& collection, const std::string& uuid, unsigned seed,
                          const std::string& identity, bool announce = true, int64_t id = 0) {
        const std::vector<float> vector = seededFaceprint(seed).feature_vector;
        // id 0: the next of the table's sequence.
        plain.query("INSERT INTO " + collection + " (" + (id ? "id, " : "") +
                    "uuid, identity, sdk_version, template) VALUES (" + (id ? std::to_string(id) + ", " : "") +
                    plain.literal(uuid) + ", " + plain.literal(identity) + "::bytea, '1.6.25368', decode('" +
                    hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex'))");
        if (announce) plain.notify(collection, "elsewhere-1 insert_uuid " + uuid);
    }

    static bool finds(TestMatcher& matcher, unsigned seed, const std::string& identity) {
        Candidate candidate;
        bool found = false;
        return matcher.identifyTopCandidate(seededFaceprint(seed), candidate, found, 0.99f) == ErrorCode::NO_ERROR &&
               found && candidate.identity == identity;
    }

    // A writer that enrolled "first" (which fixes the collection's metadata), and a follower loaded after it.
    void writerAndFollower(const std::string& conninfo, const std::string& collection, const std::string& key = "") {
        writer = loaded(conninfo, collection, writerLines, key);
        std::string uuid;
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(1), "first", uuid), ErrorCode::NO_ERROR);
        follower = loaded(conninfo, collection, followerLines, key);
    }

    std::shared_ptr<LineSink> writerLines = std::make_shared<LineSink>();
    std::shared_ptr<LineSink> followerLines = std::make_shared<LineSink>();
    std::unique_ptr<TestMatcher> writer, follower;
};

TEST_F(PostgresFollowTest, AFollowerConvergesOnABurstOfEnrolmentsAndRemovals) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    writerAndFollower(conninfo, "burst");
    PlainConnection plain(conninfo);
    std::string uuid;

    // Enrolments and removals through the SDK, of single records and of identities, some of which this very
    // burst enrolled; then more rows in one transaction than the follower reads in one round.
    std::vector<std::string> uuids;
    for (unsigned seed = 2; seed < 122; ++seed) {
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(seed), "person " + std::to_string(seed % 40), uuid),
                  ErrorCode::NO_ERROR);
        uuids.push_back(uuid);
        if (seed % 7 == 0) {
            ASSERT_EQ(writer->removeByUUID(uuids[seed / 2]), ErrorCode::NO_ERROR);
        }
    }
    uint32_t removed = 0;
    for (const char* identity : {"person 3", "person 17", "first"}) {
        ASSERT_EQ(writer->removeByIdentity(identity, removed), ErrorCode::NO_ERROR);
    }
    plain.query(
        "INSERT INTO burst (uuid, identity, sdk_version, template) SELECT gen_random_uuid()::text, ('bulk ' || "
        "g)::bytea, '1.6.25368', (SELECT template FROM burst WHERE uuid = " +
        plain.literal(uuids[0]) + ") FROM generate_series(1, 4500) g");
    plain.notify("burst", "elsewhere-1 insert_uuid 00000000-0000-4000-8000-000000000000");

    EXPECT_TRUE(waitFor([&] { return converged(*follower, plain, "burst"); }, CONVERGENCE_LIMIT));
    EXPECT_GT(held(*follower, "burst").size(), 4500u);
    EXPECT_FALSE(finds(*follower, 1, "first"));
    EXPECT_TRUE(finds(*follower, 121, "person 1"));
    // The writer holds the same, its own rows once although its listener read them too.
    EXPECT_TRUE(waitFor([&] { return converged(*writer, plain, "burst"); }, CONVERGENCE_LIMIT));
    // Nothing was loaded again: the follower read the tail.
    EXPECT_EQ(followerLines->count(LOAD_LINE), 1u);
    // A process that joins now loads what is there and misses nothing after.
    auto joiner = loaded(conninfo, "burst", std::make_shared<LineSink>());
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(200), "late joiner's first", uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitFor([&] { return converged(*joiner, plain, "burst"); }, CONVERGENCE_LIMIT));
}

TEST_F(PostgresFollowTest, RowsOfLowerIdsThatCommitLateAreNotLost) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    writerAndFollower(conninfo, "late");
    PlainConnection slow(conninfo), fast(conninfo);

    // Two writers: the slow one takes the lower id, the fast one a higher id and commits first; the follower
    // reads past the open transaction's id. The slow commit sends no notice at all.
    const auto overtaken = [&](const std::string& slowUuid, unsigned slowSeed, const std::string& fastUuid,
                               unsigned fastSeed, TestMatcher& reader, const std::function<void()>& between) {
        slow.query("BEGIN");
        insertRow(slow, "late", slowUuid, slowSeed, "slow " + std::to_string(slowSeed), false);
        insertRow(fast, "late", fastUuid, fastSeed, "fast " + std::to_string(fastSeed));
        EXPECT_TRUE(waitFor([&] { return finds(reader, fastSeed, "fast " + std::to_string(fastSeed)); }));
        between();
        slow.query("COMMIT");
        EXPECT_TRUE(
            waitFor([&] { return finds(reader, slowSeed, "slow " + std::to_string(slowSeed)); }, CONVERGENCE_LIMIT));
    };
    overtaken("aaaaaaaa-bbbb-4ccc-8ddd-000000000001", 2, "aaaaaaaa-bbbb-4ccc-8ddd-000000000002", 3, *follower,
              [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    // A process that loads while the slow transaction is open holds the fast row from its load alone, and reads
    // on from there for a while before the slow one commits.
    std::unique_ptr<TestMatcher> joiner;
    overtaken("aaaaaaaa-bbbb-4ccc-8ddd-000000000003", 4, "aaaaaaaa-bbbb-4ccc-8ddd-000000000004", 5, *follower, [&] {
        joiner = loaded(conninfo, "late", std::make_shared<LineSink>());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    EXPECT_TRUE(waitFor([&] { return finds(*joiner, 4, "slow 4"); }, CONVERGENCE_LIMIT));

    PlainConnection plain(conninfo);
    for (TestMatcher* reader : {follower.get(), joiner.get(), writer.get()})
        EXPECT_TRUE(waitFor([&] { return converged(*reader, plain, "late"); }));
}

TEST_F(PostgresFollowTest, AnOpenTransactionIsWaitedForHoweverManyIdsPassIt) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    writerAndFollower(conninfo, "open");
    PlainConnection slow(conninfo), plain(conninfo);
    const auto slowRow = [&](unsigned seed) {
        slow.query("BEGIN");
        insertRow(slow, "open", "aaaaaaaa-bbbb-4ccc-8ddd-00000000000" + std::to_string(seed), seed,
                  "slow " + std::to_string(seed), false);
    };
    // Rows of one template above the open transaction's id; with `spaced`, each id leaves the one before it unused,
    // so that the followers see more missing ids than they wait for one by one.
    const auto rowsAbove = [&](int count, bool spaced) {
        plain.query(
            "INSERT INTO open (id, uuid, identity, sdk_version, template) SELECT (SELECT last_value FROM "
            "open_id_seq) + " +
            std::string(spaced ? "2 * g" : "g") +
            ", gen_random_uuid()::text, ('bulk ' || g)::bytea, '1.6.25368', (SELECT template FROM open "
            "LIMIT 1) FROM generate_series(1, " +
            std::to_string(count) + ") g");
        plain.query("SELECT setval('open_id_seq', (SELECT max(id) FROM open))");
        plain.notify("open", "elsewhere-1 insert_uuid 00000000-0000-4000-8000-000000000000");
    };

    // A process that loads while the open transaction lies far below the highest id reads its row once it
    // commits, unannounced.
    slowRow(2);
    rowsAbove(1500, false);
    auto joiner = loaded(conninfo, "open", std::make_shared<LineSink>());
    slow.query("COMMIT");
    EXPECT_TRUE(waitFor([&] { return finds(*joiner, 2, "slow 2"); }, CONVERGENCE_LIMIT));

    // More missing ids above an open transaction than a follower waits for one by one: it reads the collection
    // again beside its records, says so, and still takes the row when it commits.
    slowRow(3);
    rowsAbove(1100, true);
    EXPECT_TRUE(
        waitFor([&] { return followerLines->contains("has ids that stayed missing too long"); }, CONVERGENCE_LIMIT));
    // (A search sets the reload going.)
    EXPECT_TRUE(waitFor([&] { return !finds(*follower, 3, "slow 3") && followerLines->count(LOAD_LINE) == 2; },
                        CONVERGENCE_LIMIT));
    slow.query("COMMIT");
    for (TestMatcher* reader : {follower.get(), joiner.get(), writer.get()})
        EXPECT_TRUE(waitFor([&] { return finds(*reader, 3, "slow 3") && converged(*reader, plain, "open"); },
                            CONVERGENCE_LIMIT));
}

TEST_F(PostgresFollowTest, ATruncatedTableOrARestartedSequenceIsReadAgain) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    // Each way of handing out ids the followers have passed, done by an operator without notices.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", "TRUNCATE truncated"},
        {"restarted", "TRUNCATE restarted RESTART IDENTITY"},
        {"resequenced", "DELETE FROM resequenced; ALTER SEQUENCE resequenced_id_seq RESTART"},
    };
    unsigned seed = 10;
    for (const auto& [collection, statement] : cases) {
        SCOPED_TRACE(collection);
        const std::string& table = collection;  // (a lambda may not name a structured binding before C++20)
        const unsigned before = ++seed, after = ++seed;
        writerAndFollower(conninfo, collection);
        PlainConnection plain(conninfo);
        std::string uuid;
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(before), "before", uuid), ErrorCode::NO_ERROR);
        ASSERT_TRUE(waitFor([&] { return converged(*follower, plain, table); }));
        plain.query(statement);
        // A row the operator adds afterwards takes an id the followers have read past. (A search sets the
        // reload going.)
        insertRow(plain, collection, "aaaaaaaa-bbbb-4ccc-8ddd-0000000000" + std::to_string(after), after, "after",
                  false);
        for (TestMatcher* reader : {follower.get(), writer.get()}) {
            SCOPED_TRACE(reader == writer.get() ? "writer" : "follower");
            EXPECT_TRUE(waitFor([&] { return finds(*reader, after, "after") && converged(*reader, plain, table); },
                                CONVERGENCE_LIMIT));
            EXPECT_FALSE(finds(*reader, before, "before"));
        }
    }
}

TEST_F(PostgresFollowTest, RowsAddedOrRemovedBehindTheFollowersAreFoundByTheCount) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    // What an operator does by hand, without notices, that reading on from the highest id never sees: a row
    // inserted below it, a row deleted. Only the periodic count against the records held finds them.
    struct Case {
        std::string collection;
        std::function<void(PlainConnection&, const std::string& kept)> change;  // kept: a row both processes hold
        bool keptRemains;
        bool belowFound;  // the row "added below" is held
    };
    const std::vector<Case> cases = {
        {"below",
         [](PlainConnection& plain, const std::string&) {
             insertRow(plain, "below", "aaaaaaaa-bbbb-4ccc-8ddd-000000000031", 31, "added below", false, -7);
         },
         true, true},
        {"deleted",
         [](PlainConnection& plain, const std::string& kept) {
             plain.query("DELETE FROM deleted WHERE uuid = " + plain.literal(kept));
         },
         false, false},
        // Ids spread over several slices of the count: the row below lies in the second one.
        {"spread",
         [this](PlainConnection& plain, const std::string&) {
             plain.query("SELECT setval(pg_get_serial_sequence('spread', 'id'), 200000)");
             std::string high;
             ASSERT_EQ(writer->enrollIdentity(seededFaceprint(32), "high", high), ErrorCode::NO_ERROR);
             ASSERT_TRUE(waitFor([&] { return finds(*follower, 32, "high"); }));
             // The ids skipped below it are read again until every transaction that ran a moment after they were
             // found has ended, in case one of them took an id there; a row added before that is found by reading
             // them, not by the count. Other tests may keep transactions open on the server meanwhile: wait for
             // those that run now, then for the follower to give the ids up.
             std::this_thread::sleep_for(std::chrono::seconds(2));
             const std::string xmax = plain.query("SELECT txid_snapshot_xmax(txid_current_snapshot())")[0][0];
             EXPECT_TRUE(waitFor(
                 [&] {
                     return std::stoll(plain.query("SELECT txid_snapshot_xmin(txid_current_snapshot())")[0][0]) >=
                            std::stoll(xmax);
                 },
                 std::chrono::seconds(60)));
             std::this_thread::sleep_for(std::chrono::seconds(3));
             insertRow(plain, "spread", "aaaaaaaa-bbbb-4ccc-8ddd-000000000031", 31, "added below", false, 100000);
         },
         true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.collection);
        writerAndFollower(conninfo, test.collection);
        PlainConnection plain(conninfo);
        std::string kept;
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(30), "kept", kept), ErrorCode::NO_ERROR);
        ASSERT_TRUE(waitFor([&] { return converged(*follower, plain, test.collection); }));
        const std::size_t warned = followerLines->count("records are held");
        test.change(plain, kept);
        for (TestMatcher* reader : {follower.get(), writer.get()}) {
            SCOPED_TRACE(reader == writer.get() ? "writer" : "follower");
            // The records held are compared with the table once two counts find the difference: a count of four
            // slices, a slice a second, takes some 4 s.
            EXPECT_TRUE(waitFor(
                [&] {
                    return finds(*reader, 30, "kept") == test.keptRemains &&
                           finds(*reader, 31, "added below") == test.belowFound &&
                           converged(*reader, plain, test.collection);
                },
                2 * CONVERGENCE_LIMIT));
        }
        EXPECT_GT(followerLines->count("records are held"), warned);
    }
}

TEST_F(PostgresFollowTest, RowsDeletedAndRestoredByHandWhileAnotherProcessWritesReachEveryProcess) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    // An operator's changes without notices while a writer keeps enrolling: a copy of the table is taken, rows go,
    // then the copy's rows come back with their ids, below every id read (as a data-only restore puts them). The
    // follower only lists, which sets nothing going by itself.
    struct Case {
        std::string collection;
        std::string removal;  // run with the copy made, in one transaction
        std::string removed;  // which of the copy's rows went
        std::string key;
    };
    const std::vector<Case> cases = {
        {"handdeleted", "DELETE FROM handdeleted WHERE id % 2 = 0", "id % 2 = 0", ""},
        {"handtruncated", "TRUNCATE handtruncated", "true", ""},
        {"handencrypted", "DELETE FROM handencrypted WHERE id % 2 = 0", "id % 2 = 0", "the key"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.collection);
        writerAndFollower(conninfo, test.collection, test.key);
        PlainConnection plain(conninfo);
        std::string uuid;
        for (unsigned seed = 100; seed < 140; ++seed)
            ASSERT_EQ(writer->enrollIdentity(seededFaceprint(seed), "before " + std::to_string(seed), uuid),
                      ErrorCode::NO_ERROR);
        ASSERT_TRUE(waitFor([&] { return converged(*follower, plain, test.collection); }, CONVERGENCE_LIMIT));

        std::atomic<bool> writing{true};
        std::atomic<int> written{0}, failed{0};
        std::thread enrolments([&] {
            for (unsigned seed = 1000; writing; ++seed) {
                std::string id;
                if (writer->enrollIdentity(seededFaceprint(seed), "during " + std::to_string(seed), id) ==
                    ErrorCode::NO_ERROR)
                    ++written;
                else
                    ++failed;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const std::string copy = test.collection + "_copy";
        plain.query("BEGIN; CREATE TABLE " + copy + " AS SELECT * FROM " + test.collection + "; " + test.removal +
                    "; COMMIT");
        std::set<std::string> removed;
        for (const auto& row : plain.query("SELECT uuid FROM " + copy + " WHERE " + test.removed))
            removed.insert(row[0]);
        ASSERT_GE(removed.size(), 20u);
        const auto holdsAny = [&](TestMatcher& reader, bool all) {
            const std::map<std::string, int> uuids = held(reader, test.collection);
            std::size_t count = 0;
            for (const std::string& uuid : removed) count += uuids.count(uuid);
            return all ? count == removed.size() : count > 0;
        };
        // Each phase is timed from the change until every process answers it.
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(
            waitFor([&] { return !holdsAny(*follower, false) && !holdsAny(*writer, false); }, 2 * CONVERGENCE_LIMIT));
        const auto gone = std::chrono::steady_clock::now() - started;
        plain.query("INSERT INTO " + test.collection + " SELECT * FROM " + copy + " WHERE " + test.removed);
        started = std::chrono::steady_clock::now();
        EXPECT_TRUE(
            waitFor([&] { return holdsAny(*follower, true) && holdsAny(*writer, true); }, 2 * CONVERGENCE_LIMIT));
        const auto back = std::chrono::steady_clock::now() - started;
        writing = false;
        enrolments.join();
        EXPECT_GT(written.load(), 0);
        EXPECT_EQ(failed.load(), 0);
        for (TestMatcher* reader : {follower.get(), writer.get()}) {
            SCOPED_TRACE(reader == writer.get() ? "writer" : "follower");
            EXPECT_TRUE(waitFor([&] { return converged(*reader, plain, test.collection); }, CONVERGENCE_LIMIT));
        }
        std::cout << test.collection << ": removed rows gone from every process after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()
                  << " ms, restored rows back after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms (" << written.load()
                  << " enrolments meanwhile)" << std::endl;
    }
}

TEST_F(PostgresFollowTest, ARemovalReportsWhatTheTableDid) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    writerAndFollower(conninfo, "removals");
    PlainConnection plain(conninfo), listener(conninfo);
    listener.listen("removals");
    // A row the writer does not hold yet (its follower has not read it): the removal took it, which is a success.
    const std::string unread = "aaaaaaaa-bbbb-4ccc-8ddd-000000000077";
    insertRow(plain, "removals", unread, 77, "unread", false);
    EXPECT_EQ(writer->removeByUUID(unread), ErrorCode::NO_ERROR);
    // A malformed UUID names no row, and nothing is announced.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.notices();
    EXPECT_EQ(writer->removeByUUID("not a uuid"), ErrorCode::NO_RECORD_FOUND);
    EXPECT_EQ(writer->removeByUUID(unread), ErrorCode::NO_RECORD_FOUND);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(listener.notices().empty());
    EXPECT_FALSE(followerLines->contains("invalid UUID"));
    EXPECT_TRUE(waitFor([&] { return converged(*follower, plain, "removals"); }));
}

TEST_F(PostgresFollowTest, ALostConnectionIsTakenUpWhereItStoodWithoutALoad) {
    QV_REQUIRE_POSTGRES(server);
    TcpRelay relay(portOf(server));
    const std::string direct = databaseFor(server);
    auto writer = loaded(direct, "resumed", writerLines);
    std::vector<std::string> uuids(4);
    for (unsigned seed = 1; seed <= 4; ++seed)
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(seed), "before " + std::to_string(seed), uuids[seed - 1]),
                  ErrorCode::NO_ERROR);
    auto follower = loaded(direct + " host=127.0.0.1 port=" + std::to_string(relay.port()), "resumed", followerLines);
    PlainConnection plain(direct);
    ASSERT_TRUE(converged(*follower, plain, "resumed"));

    // While the follower is cut off, the writer enrols and removes; the follower hears none of it.
    relay.down();
    std::string uuid;
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(5), "during", uuid), ErrorCode::NO_ERROR);
    ASSERT_EQ(writer->removeByUUID(uuids[0]), ErrorCode::NO_ERROR);
    uint32_t removed = 0;
    ASSERT_EQ(writer->removeByIdentity("before 2", removed), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitFor([&] { return followerLines->contains("Database reconnect unsuccessful"); }));
    // Searches answer from memory meanwhile.
    EXPECT_TRUE(finds(*follower, 1, "before 1"));

    relay.up();
    EXPECT_TRUE(waitFor([&] { return converged(*follower, plain, "resumed"); }, CONVERGENCE_LIMIT));
    EXPECT_TRUE(finds(*follower, 5, "during"));
    EXPECT_FALSE(finds(*follower, 1, "before 1"));
    EXPECT_TRUE(followerLines->contains("Dropping 2 records whose rows were removed while the connection was lost"));
    EXPECT_EQ(followerLines->count(LOAD_LINE), 1u);

    // The same after a short cut, whether the listener or a write meets it first: the store takes the
    // collection up again.
    relay.down();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    relay.up();
    ASSERT_EQ(follower->enrollIdentity(seededFaceprint(6), "after", uuid), ErrorCode::NO_ERROR);
    ASSERT_EQ(writer->removeByIdentity("before 3", removed), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitFor([&] { return converged(*follower, plain, "resumed"); }, CONVERGENCE_LIMIT));
    EXPECT_TRUE(waitFor([&] { return converged(*writer, plain, "resumed"); }, CONVERGENCE_LIMIT));
    EXPECT_EQ(followerLines->count(LOAD_LINE), 1u);
}

TEST_F(PostgresFollowTest, ChangesWhileAComparisonRunsOverSeveralBatchesComeOutRight) {
    QV_REQUIRE_POSTGRES(server);
    TcpRelay relay(portOf(server));
    const std::string direct = databaseFor(server);
    auto writer = loaded(direct, "compared", writerLines);
    std::string uuid;
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(1), "first", uuid), ErrorCode::NO_ERROR);
    // More rows than the follower compares with the table in one batch after a lost connection.
    PlainConnection plain(direct);
    plain.query(
        "INSERT INTO compared (uuid, identity, sdk_version, template) SELECT gen_random_uuid()::text, ('bulk ' || "
        "g)::bytea, '1.6.25368', (SELECT template FROM compared) FROM generate_series(1, 45000) g");
    auto follower = loaded(direct + " host=127.0.0.1 port=" + std::to_string(relay.port()), "compared", followerLines);
    ASSERT_TRUE(converged(*follower, plain, "compared"));
    // The writer removes bulk rows below, which it must hold by then: its own listener reads them in rounds.
    ASSERT_TRUE(waitFor([&] { return converged(*writer, plain, "compared"); }, CONVERGENCE_LIMIT));

    // Rows removed unannounced while the follower is cut off, at both ends of the table.
    relay.down();
    plain.query("DELETE FROM compared WHERE id IN ((SELECT min(id) FROM compared), (SELECT max(id) FROM compared))");
    ASSERT_TRUE(waitFor([&] { return followerLines->contains("Database reconnect unsuccessful"); }));

    // While the follower compares, the writer enrols and removes, held rows among them: what was enrolled meanwhile
    // must not be taken for removed, and what was removed meanwhile must go.
    relay.up();
    const auto bulkUuid = [&](const char* order) {
        return plain.query("SELECT uuid FROM compared WHERE identity LIKE 'bulk%' ORDER BY id " + std::string(order) +
                           " LIMIT 1")[0][0];
    };
    for (unsigned seed = 2; seed < 40; ++seed) {
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(seed), "during " + std::to_string(seed), uuid),
                  ErrorCode::NO_ERROR);
        if (seed % 10 == 0) {
            ASSERT_EQ(writer->removeByUUID(bulkUuid(seed % 20 ? "ASC" : "DESC")), ErrorCode::NO_ERROR);
        }
    }
    ASSERT_EQ(writer->removeByUUID(uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitFor([&] { return converged(*follower, plain, "compared"); }, CONVERGENCE_LIMIT));
    EXPECT_TRUE(followerLines->contains("records whose rows were removed while the connection was lost"));
    EXPECT_TRUE(finds(*follower, 2, "during 2"));
    EXPECT_EQ(followerLines->count(LOAD_LINE), 1u);
}

TEST_F(PostgresFollowTest, AReplacedCollectionIsReadAgain) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto writer = loaded(conninfo, "replaced", writerLines);
    std::string uuid;
    for (unsigned seed = 1; seed <= 3; ++seed)
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(seed), "old " + std::to_string(seed), uuid),
                  ErrorCode::NO_ERROR);
    auto follower = loaded(conninfo, "replaced", followerLines);

    // Dropped and made again under the same name: its ids start again, so reading on from the old position
    // would miss the new rows.
    ASSERT_EQ(writer->deleteCollection("replaced"), ErrorCode::NO_ERROR);
    ASSERT_EQ(writer->createCollection("replaced"), ErrorCode::NO_ERROR);
    ASSERT_EQ(writer->loadCollection("replaced"), ErrorCode::NO_ERROR);
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(4), "new", uuid), ErrorCode::NO_ERROR);

    // The next search has the collection read again beside it.
    EXPECT_TRUE(waitFor([&] { return finds(*follower, 4, "new"); }, CONVERGENCE_LIMIT));
    PlainConnection plain(conninfo);
    EXPECT_TRUE(converged(*follower, plain, "replaced"));
    EXPECT_FALSE(finds(*follower, 1, "old 1"));
    EXPECT_EQ(followerLines->count(LOAD_LINE), 2u) << followerLines->text();

    // Replaced by a collection of another key (a dump of another database restored): the reading again is
    // refused, and the follower's next write says why. Nothing is taken up from the refused table, nor dropped as
    // if a connection had been lost; the records held stay searchable.
    const auto sealedLines = std::make_shared<LineSink>();
    auto sealed = loaded(conninfo, "sealed", sealedLines, "one");
    ASSERT_EQ(sealed->enrollIdentity(seededFaceprint(5), "sealed", uuid), ErrorCode::NO_ERROR);
    auto other = std::make_unique<TestMatcher>(postgresOptions("two"), makeLineLogger(writerLines), listenerConfig());
    ASSERT_EQ(other->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    ASSERT_EQ(other->deleteCollection("sealed"), ErrorCode::NO_ERROR);
    ASSERT_EQ(other->createCollection("sealed"), ErrorCode::NO_ERROR);
    ASSERT_EQ(other->loadCollection("sealed"), ErrorCode::NO_ERROR);
    ASSERT_EQ(other->enrollIdentity(seededFaceprint(6), "other key", uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitFor([&] { return sealedLines->contains("was removed or replaced"); }, CONVERGENCE_LIMIT))
        << sealedLines->text();
    std::string message;
    EXPECT_TRUE(waitFor(
        [&] {
            message = thrown([&] { sealed->enrollIdentity(seededFaceprint(7), "after", uuid); });
            return message.find("was written under another key") != std::string::npos;
        },
        CONVERGENCE_LIMIT))
        << message;
    // Every later call reads it again, and is refused the same way.
    message = thrown([&] { sealed->enrollIdentity(seededFaceprint(7), "after", uuid); });
    EXPECT_NE(message.find("was written under another key"), std::string::npos) << message;
    EXPECT_FALSE(sealedLines->contains("while the connection was lost"));
    EXPECT_FALSE(sealedLines->contains("taken up again"));
    EXPECT_TRUE(finds(*sealed, 5, "sealed"));
    EXPECT_EQ(PlainConnection(conninfo).query("SELECT count(*) FROM sealed"),
              std::vector<std::vector<std::string>>{{"1"}});
}

// A notice that reaches the follower's session while a statement of this process has the connection comes in with
// that statement's answer, and the socket shows nothing of it afterwards: the follower still reads the row at
// once, not at its periodic read.
TEST_F(PostgresFollowTest, ANoticeReadAlongWithAnotherStatementIsNotLeftForThePeriodicRead) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto writer = loaded(conninfo, "absorbed", writerLines);
    InternalConfig config = listenerConfig();
    config.dbNotificationCheckFrequency = 30;  // no periodic read within the test
    TestMatcher follower(postgresOptions(), makeLineLogger(followerLines), config);
    ASSERT_TRUE(openCollection(follower, conninfo, "absorbed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the follower's first round is done
    {
        // As a write of the follower's process holds the connection; the follower waits for it.
        FollowedStore::Lock held(storeOf(follower));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string uuid;
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(1), "noticed", uuid), ErrorCode::NO_ERROR);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the notice reaches the session
        pqxx::nontransaction(held.connection()).exec("SELECT 1");
    }
    EXPECT_TRUE(waitFor([&] { return finds(follower, 1, "noticed"); }, std::chrono::seconds(5)));
}

}  // namespace
