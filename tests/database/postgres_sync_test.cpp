// Keeping processes in step through a shared PostgreSQL collection: another
// process's changes arriving through the listener, hostile notices, backends
// ended by the server, strict synchronisation and stopping the listener.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "postgres_test_support.h"
#include "tests/common/thrown.h"
#include "util/encoding.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

constexpr auto NOTICE_LIMIT = std::chrono::milliseconds(4000);  // four listener intervals
const std::string FOREIGN = "11111111-2222-4333-8444-555555555555-1";

std::string letters(const std::vector<float>& vector) {
    return Util::apEncodeToString(reinterpret_cast<const uint8_t*>(vector.data()), vector.size() * sizeof(float));
}

bool finds(TestMatcher& matcher, const Faceprint& probe, const std::string& identity) {
    Candidate candidate;
    bool found = false;
    return matcher.identifyTopCandidate(probe, candidate, found, 0.99f) == ErrorCode::NO_ERROR && found &&
           candidate.identity == identity;
}

// Another process with the same collection loaded, driven line by line over
// two pipes: "enrol <seed> <identity>" answers the UUID, "remove <uuid>" the
// error code, "holds <identity>" how many records of it its memory holds.
class Peer {
  public:
    Peer(const std::string& conninfo, const std::string& collection) {
        int toPeer[2], fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(toPeer[1]);
            close(fromPeer[0]);
            int status = 1;
            try {
                serve(fdopen(toPeer[0], "r"), fdopen(fromPeer[1], "w"), conninfo, collection);
                status = 0;
            } catch (...) {
            }
            _exit(status);  // nothing of the test process's own state runs down here
        }
        close(toPeer[0]);
        close(fromPeer[1]);
        to_ = fdopen(toPeer[1], "w");
        from_ = fdopen(fromPeer[0], "r");
    }
    ~Peer() {
        ask("quit");
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    std::string ask(const std::string& command) {
        std::fprintf(to_, "%s\n", command.c_str());
        std::fflush(to_);
        return readLine(from_);
    }

  private:
    static std::string readLine(FILE* in) {
        char buffer[4096];
        if (!std::fgets(buffer, sizeof buffer, in)) return "(closed)";
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    static void serve(FILE* in, FILE* out, const std::string& conninfo, const std::string& collection) {
        auto sink = std::make_shared<LineSink>();
        TestMatcher matcher(postgresOptions(), makeLineLogger(sink), listenerConfig());
        const auto reply = [out](const std::string& text) {
            std::fprintf(out, "%s\n", text.c_str());
            std::fflush(out);
        };
        for (std::string line = readLine(in); line != "quit" && line != "(closed)"; line = readLine(in)) {
            std::istringstream words(line);
            std::string verb, argument;
            words >> verb;
            if (verb == "start") {
                const bool ready = openCollection(matcher, conninfo, collection);
                reply(ready ? "ready" : "failed");
            } else if (verb == "enrol") {
                unsigned seed = 0;
                words >> seed;
                std::getline(words, argument);
                std::string uuid;
                const ErrorCode code = matcher.enrollIdentity(seededFaceprint(seed), argument.substr(1), uuid);
                reply(code == ErrorCode::NO_ERROR ? uuid : "error");
            } else if (verb == "remove") {
                words >> argument;
                reply(std::to_string(static_cast<int>(matcher.removeByUUID(argument))));
            } else if (verb == "holds") {
                std::getline(words, argument);
                const auto held = identitiesHeld(matcher, collection);
                reply(std::to_string(std::count(held.begin(), held.end(), argument.substr(1))));
            }
        }
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

class PostgresSyncTest : public ::testing::Test {
  protected:
    // Connected to a database of its own, with `collection` created and loaded.
    std::unique_ptr<TestMatcher> loaded(const std::string& conninfo, const std::string& collection,
                                        InternalConfig config = listenerConfig()) {
        auto matcher = std::make_unique<TestMatcher>(postgresOptions(), makeLineLogger(sink), config);
        EXPECT_TRUE(openCollection(*matcher, conninfo, collection));
        return matcher;
    }

    // Connected to `direct`'s database through `relay`: a statement unanswered for 2 s counts as a lost link, and
    // a lost link has one reconnection attempt, which waits at most 2 s for a frozen relay.
    // `options` ends the connection string; `key` encrypts the store.
    std::unique_ptr<TestMatcher> throughFreezingRelay(const TcpRelay& relay, const std::string& direct,
                                                      const std::string& options = "", int retries = 1,
                                                      const std::string& key = "") {
        InternalConfig config = listenerConfig();
        config.numDbRetries = retries;
        const std::shared_ptr<spdlog::logger> logger = makeLineLogger(sink);
        auto matcher = std::make_unique<TestMatcher>(postgresOptions(key), logger, config);
        // In place of the matcher's own store, before it connects: the same store with a shorter silence limit.
        auto store =
            std::make_unique<PostgresDbManager>(logger, postgresOptions(key), config, std::chrono::milliseconds(2000));
        store->registerMatcher(matcher.get());
        matcher->dbManager = std::move(store);
        EXPECT_EQ(matcher->createDatabaseConnection(direct + " host=127.0.0.1 port=" + std::to_string(relay.port()) +
                                                    " connect_timeout=2" + options),
                  ErrorCode::NO_ERROR);
        return matcher;
    }

    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
};

TEST_F(PostgresSyncTest, TwoProcessesFollowEachOtherWithinTheInterval) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    Peer peer(conninfo, "shared");  // forked before this process starts any thread
    ASSERT_EQ(peer.ask("start"), "ready");
    auto matcher = loaded(conninfo, "shared");

    // The peer's enrolment is found here within about one interval (1 s).
    const auto sent = std::chrono::steady_clock::now();
    const std::string uuid = peer.ask("enrol 1 peer one");
    ASSERT_EQ(uuid.size(), 36u);
    ASSERT_TRUE(waitFor([&] { return finds(*matcher, seededFaceprint(1), "peer one"); }, NOTICE_LIMIT));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(3000));

    std::string own;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(2), "this  one", own), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitFor([&] { return peer.ask("holds this  one") == "1"; }, NOTICE_LIMIT));
    // Every record once: own notices are skipped, the peer's applied once.
    EXPECT_EQ(identitiesHeld(*matcher, "shared"), (std::vector<std::string>{"peer one", "this  one"}));

    // Removals travel the same way.
    ASSERT_EQ(peer.ask("remove " + uuid), "0");
    ASSERT_TRUE(waitFor([&] { return !finds(*matcher, seededFaceprint(1), "peer one"); }, NOTICE_LIMIT));
    uint32_t removed = 0;
    ASSERT_EQ(matcher->removeByIdentity("this  one", removed), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitFor([&] { return peer.ask("holds this  one") == "0"; }, NOTICE_LIMIT));
    EXPECT_TRUE(identitiesHeld(*matcher, "shared").empty());
}

TEST_F(PostgresSyncTest, NoticesAreHintsCheckedAgainstTheTable) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto setup = loaded(conninfo, "guarded");
    std::string residentUuid, doomedUuid;
    ASSERT_EQ(setup->enrollIdentity(seededFaceprint(1), "resident", residentUuid), ErrorCode::NO_ERROR);
    ASSERT_EQ(setup->enrollIdentity(seededFaceprint(2), "gone  soon", doomedUuid), ErrorCode::NO_ERROR);
    setup.reset();

    auto matcher = loaded(conninfo, "guarded");
    PostgresDbManager& store = storeOf(*matcher);
    const std::string good = letters(seededFaceprint(3).feature_vector);
    const std::string hostile = letters(std::vector<float>(SLOTS, 3e38f));
    const std::string absent = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    const std::string insert = FOREIGN + " insert_template ";
    const std::string longNotice = FOREIGN + " delete_by_uuid " + std::string(7000, 'x');
    const std::vector<std::string> dropped = {
        "lonely",
        FOREIGN + " insert_template",
        insert + absent + " " + good,  // no identity field
        insert + "NOT-A-UUID " + good + " bad uuid",
        FOREIGN + " insert_uuid " + absent + " extra",
        FOREIGN + " delete_by_uuid " + residentUuid + " extra",
        FOREIGN + " delete_by_uuid",
        longNotice,
        store.getFingerprint() + " delete_by_uuid",  // too short, even when it is our own
    };
    PlainConnection plain(conninfo);
    for (const std::string& payload : dropped) plain.notify("guarded", payload);
    // Well formed, but the table does not bear them out: nothing changes.
    const std::vector<std::string> ignored = {
        FOREIGN + " truncate_everything " + residentUuid,
        store.getFingerprint() + " delete_by_uuid " + residentUuid,  // our own notice
        insert + absent + " " + hostile + " injected",               // no such row
        FOREIGN + " insert_uuid " + absent,
        FOREIGN + " delete_by_uuid " + residentUuid,  // the row is still there
        FOREIGN + " delete_by_identity resident",
        insert + residentUuid + " " + good + " resident",  // read by the load already
    };
    for (const std::string& payload : ignored) plain.notify("guarded", payload);

    // Rows written behind the store's back, announced by hints whose own
    // content is false: what counts is the table, and a stored row that is
    // no faceprint is not taken either.
    const auto insertRow = [&](const std::string& uuid, const std::vector<float>& vector, const std::string& identity) {
        plain.query("INSERT INTO guarded (uuid, identity, sdk_version, template) VALUES (" + plain.literal(uuid) +
                    ", " + plain.literal(identity) + "::bytea, '1.6.25368', decode('" +
                    hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex'))");
    };
    const std::string stored = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", forged = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002",
                      sentinel = "aaaaaaaa-bbbb-4ccc-8ddd-000000000003";
    insertRow(stored, seededFaceprint(3).feature_vector, "as stored");
    plain.notify("guarded", insert + stored + " " + hostile + " as announced");
    insertRow(forged, std::vector<float>(SLOTS, 1.f), "all ones");
    plain.notify("guarded", FOREIGN + " insert_uuid " + forged);
    plain.query("DELETE FROM guarded WHERE uuid = " + plain.literal(doomedUuid));
    plain.notify("guarded", FOREIGN + " delete_by_identity gone  soon");
    insertRow(sentinel, seededFaceprint(4).feature_vector, "sentinel");
    plain.notify("guarded", FOREIGN + " insert_uuid " + sentinel);

    // The sentinel's row may be read in the round before the one that takes up the removal's notice.
    const std::vector<std::string> expected = {"as stored", "resident", "sentinel"};
    ASSERT_TRUE(waitFor([&] { return finds(*matcher, seededFaceprint(4), "sentinel"); }, NOTICE_LIMIT));
    waitFor([&] { return identitiesHeld(*matcher, "guarded") == expected; }, NOTICE_LIMIT);
    EXPECT_EQ(identitiesHeld(*matcher, "guarded"), expected);
    EXPECT_TRUE(finds(*matcher, seededFaceprint(3), "as stored"));
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "resident"));
    EXPECT_EQ(sink->count("Error: Postgres notification"), dropped.size());
    EXPECT_TRUE(sink->contains("Error: Postgres notification payload of incorrect size, contains: lonely"));
    EXPECT_TRUE(sink->contains("Ignoring stored row " + forged +
                               " written by another process: the feature vector is not of unit length"));
    // A long notice appears in the log only as its start.
    EXPECT_TRUE(sink->contains("... (" + std::to_string(longNotice.size()) + " bytes)"));
    EXPECT_FALSE(sink->contains(std::string(100, 'x')));
}

TEST_F(PostgresSyncTest, AFloodOfForgedNoticesHidesNoRealChange) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = loaded(conninfo, "flooded");
    auto writer = loaded(conninfo, "flooded");
    std::string uuid;
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(1), "before", uuid), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitFor([&] { return finds(*matcher, seededFaceprint(1), "before"); }, NOTICE_LIMIT));

    // Tens of thousands of notices of rows that do not exist, more than one poll reads back, with a real
    // enrolment among them.
    PlainConnection flooder(conninfo);
    const auto flood = [&] {
        flooder.query("SELECT count(pg_notify('flooded', " + flooder.literal(FOREIGN + " insert_uuid ") +
                      " || gen_random_uuid())) FROM generate_series(1, 15000)");
    };
    flood();
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(2), "amid the flood", uuid), ErrorCode::NO_ERROR);
    flood();
    EXPECT_TRUE(waitFor([&] { return finds(*matcher, seededFaceprint(2), "amid the flood"); },
                        std::chrono::milliseconds(20000)));
    EXPECT_EQ(identitiesHeld(*matcher, "flooded"), (std::vector<std::string>{"amid the flood", "before"}));
}

TEST_F(PostgresSyncTest, ARoleWithoutTableRightsCanNeitherInjectNorDeleteNorRead) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    const std::string key = "vault key 0123456789";
    const auto encrypted = [&] {
        auto matcher = std::make_unique<TestMatcher>(postgresOptions(key), makeLineLogger(sink), listenerConfig());
        EXPECT_TRUE(openCollection(*matcher, conninfo, "vault"));
        return matcher;
    };
    auto writer = encrypted();
    std::string residentUuid;
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(1), "resident", residentUuid), ErrorCode::NO_ERROR);
    auto watcher = encrypted();

    const std::string role = "qv_forger_" + std::to_string(getpid());
    PlainConnection admin(conninfo);
    admin.query("SET client_min_messages = warning");
    admin.query("DROP ROLE IF EXISTS " + role);
    admin.query("CREATE ROLE " + role + " LOGIN PASSWORD 'forger'");
    {
        PlainConnection forger(conninfo + " user=" + role + " password=forger");
        EXPECT_THROW(forger.query("SELECT uuid FROM vault"), std::runtime_error);
        forger.listen("vault");
        const std::string hostile = letters(std::vector<float>(SLOTS, 3e38f));
        for (const std::string& payload : {
                 FOREIGN + " insert_template aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee " + hostile + " injected",
                 FOREIGN + " insert_uuid aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeef",
                 FOREIGN + " delete_by_uuid " + residentUuid,
                 FOREIGN + " delete_by_identity resident",
             })
            forger.notify("vault", payload);

        // A real enrolment after the forged notices reaches the watcher.
        std::string uuid;
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(5), "secret person", uuid), ErrorCode::NO_ERROR);
        ASSERT_TRUE(waitFor([&] { return finds(*watcher, seededFaceprint(5), "secret person"); }, NOTICE_LIMIT));
        EXPECT_EQ(identitiesHeld(*watcher, "vault"), (std::vector<std::string>{"resident", "secret person"}));
        EXPECT_TRUE(finds(*watcher, seededFaceprint(1), "resident"));

        // What the role heard of it: who wrote which row, nothing of the record.
        const std::vector<std::string> heard = forger.notices();
        ASSERT_EQ(heard.size(), 5u);
        EXPECT_EQ(heard.back(), storeOf(*writer).getFingerprint() + " insert_uuid " + uuid);
    }
    admin.query("DROP ROLE " + role);
}

TEST_F(PostgresSyncTest, EndedBackendsLoseNoConfirmedEnrolment) {
    QV_REQUIRE_POSTGRES(server);
    const std::string application = "qv_stream_" + std::to_string(getpid());
    const std::string conninfo = databaseFor(server) + " application_name=" + application;
    auto matcher = loaded(conninfo, "stream");

    // Enrolments run while the store's backend is ended three times, each
    // time once the store has reconnected from the previous one (the matcher
    // when a write met the break, or the listener when it met it first).
    std::atomic<bool> stop{false};
    std::vector<std::string> confirmed;
    unsigned attempted = 0;
    std::thread writer([&] {
        for (; !stop || attempted < 30; ++attempted) {
            std::string uuid;
            try {
                if (matcher->enrollIdentity(seededFaceprint(attempted), "person " + std::to_string(attempted), uuid) ==
                    ErrorCode::NO_ERROR)
                    confirmed.push_back(uuid);
            } catch (const std::exception&) {
                // Reported as failed: allowed, as long as nothing confirmed goes missing.
            }
        }
    });
    PlainConnection killer(server);
    const auto reconnections = [&] {
        return sink->count("Database connection re-established.") +
               sink->count("Was successfully able to reconnect to database");
    };
    for (std::size_t k = 1; k <= 3; ++k) {
        // Both may be reconnecting from the last break: it is over by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(k == 1 ? 50 : 300));
        const std::size_t before = reconnections();
        // While the store replaces a connection it may have none for a moment.
        EXPECT_TRUE(waitFor([&] { return killer.terminate(application) >= 1; }));
        // An attempt that a break cuts short is tried again after a pause of seconds.
        EXPECT_TRUE(waitFor([&] { return reconnections() > before; }, std::chrono::milliseconds(15000)));
    }
    stop = true;
    writer.join();
    EXPECT_EQ(confirmed.size(), attempted);

    std::set<std::string> stored;
    for (const auto& row : PlainConnection(conninfo).query("SELECT uuid FROM stream")) stored.insert(row[0]);
    std::unordered_multimap<std::string, std::string> held;
    ASSERT_EQ(matcher->getCollectionIdentities("stream", held), ErrorCode::NO_ERROR);
    std::set<std::string> inMemory;
    for (const auto& entry : held) inMemory.insert(entry.second);
    EXPECT_EQ(inMemory.size(), held.size());  // nothing twice
    for (const std::string& uuid : confirmed) {
        EXPECT_TRUE(stored.count(uuid)) << uuid;
        EXPECT_TRUE(inMemory.count(uuid)) << uuid;
    }
    for (const std::string& uuid : inMemory) EXPECT_TRUE(stored.count(uuid)) << uuid;
}

TEST_F(PostgresSyncTest, AnEnrolmentCutOffWhileCommittingIsSettled) {
    QV_REQUIRE_POSTGRES(server);
    const std::string application = "qv_commit_" + std::to_string(getpid());
    const std::string conninfo = databaseFor(server) + " application_name=" + application;
    auto matcher = loaded(conninfo, "settled");
    // The first commit of a new row waits half a second, long enough to end
    // its backend while the client waits for the commit's answer.
    PlainConnection plain(databaseFor(server));
    plain.query("CREATE TABLE commits (n INT)");
    plain.query(
        "CREATE FUNCTION slow_commit() RETURNS trigger AS $$ BEGIN IF (SELECT count(*) FROM commits) = 0 THEN "
        "INSERT INTO commits VALUES (1); PERFORM pg_sleep(0.5); END IF; RETURN NULL; END $$ LANGUAGE plpgsql");
    plain.query(
        "CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON settled DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
        "EXECUTE FUNCTION slow_commit()");

    std::string uuid;
    auto enrolment = std::async(std::launch::async,
                                [&] { return matcher->enrollIdentity(seededFaceprint(1), "committed once", uuid); });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_GE(PlainConnection(server).terminate(application), 1);
    // The cut-off commit did not go through: retried once on a new connection.
    EXPECT_EQ(enrolment.get(), ErrorCode::NO_ERROR);
    EXPECT_EQ(plain.query("SELECT uuid FROM settled"), std::vector<std::vector<std::string>>{{uuid}});
    EXPECT_EQ(identitiesHeld(*matcher, "settled"), std::vector<std::string>{"committed once"});
}

TEST_F(PostgresSyncTest, AnEnrolmentWhoseCommitReplyIsLostIsStoredOnce) {
    QV_REQUIRE_POSTGRES(server);
    TcpRelay relay(portOf(server));
    const std::string direct = databaseFor(server);
    auto matcher = loaded(direct + " host=127.0.0.1 port=" + std::to_string(relay.port()), "lost");
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "first", uuid), ErrorCode::NO_ERROR);  // fixes the metadata

    // The commit goes through, its answer is lost, and the server stays out of reach for longer than the
    // store's immediate reconnection: the matcher's retry comes after a reconnection seconds later.
    relay.loseReplyTo("COMMIT", std::chrono::milliseconds(2000));
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(2), "once", uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(relay.replyLost());
    PlainConnection plain(direct);
    EXPECT_EQ(plain.query("SELECT uuid FROM lost WHERE identity = 'once'::bytea"),
              std::vector<std::vector<std::string>>{{uuid}});
    EXPECT_EQ(identitiesHeld(*matcher, "lost"), (std::vector<std::string>{"first", "once"}));
    // Removing the UUID the caller got leaves nothing of it behind.
    ASSERT_EQ(matcher->removeByUUID(uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(plain.query("SELECT count(*) FROM lost"), std::vector<std::vector<std::string>>{{"1"}});
    EXPECT_FALSE(finds(*matcher, seededFaceprint(2), "once"));
    // The table itself refuses a second row of a UUID.
    EXPECT_THROW(plain.query("INSERT INTO lost (uuid, identity, template) SELECT uuid, identity, template FROM lost"),
                 std::runtime_error);
}

TEST_F(PostgresSyncTest, ARemovalWhoseCommitReplyIsLostTellsWhatItRemoved) {
    QV_REQUIRE_POSTGRES(server);
    // The commit goes through, its answer is lost, and the server stays out of reach past the store's immediate
    // reconnection: the matcher's retry finds the rows gone and reports them as removed.
    const struct {
        const char* what;
        const char* key;
        bool byUuid;
    } cases[] = {{"identity", "", false}, {"identity, encrypted", "the key", false}, {"UUID", "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpRelay relay(portOf(server));
        const std::string direct = databaseFor(server);
        auto matcher = std::make_unique<TestMatcher>(postgresOptions(c.key), makeLineLogger(sink), listenerConfig());
        ASSERT_TRUE(
            openCollection(*matcher, direct + " host=127.0.0.1 port=" + std::to_string(relay.port()), "removed"));
        std::string kept, uuid;
        ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "kept", kept), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(2), "twice", uuid), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(3), "twice", uuid), ErrorCode::NO_ERROR);
        // The follower has read the enrolments' notices before the next COMMIT is the removal's.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));

        relay.loseReplyTo("COMMIT", std::chrono::milliseconds(2000));
        uint32_t removed = 0;
        if (c.byUuid) {
            EXPECT_EQ(matcher->removeByUUID(uuid), ErrorCode::NO_ERROR);
            removed = 1;
        } else {
            EXPECT_EQ(matcher->removeByIdentity("twice", removed), ErrorCode::NO_ERROR);
        }
        EXPECT_TRUE(relay.replyLost());
        EXPECT_EQ(removed, c.byUuid ? 1u : 2u);
        EXPECT_TRUE(sink->contains("Database connection re-established."));
        PlainConnection plain(direct);
        EXPECT_EQ(plain.query("SELECT count(*) FROM removed"),
                  (std::vector<std::vector<std::string>>{{c.byUuid ? "2" : "1"}}));
        EXPECT_EQ(identitiesHeld(*matcher, "removed"),
                  c.byUuid ? (std::vector<std::string>{"kept", "twice"}) : std::vector<std::string>{"kept"});
        ASSERT_EQ(matcher->deleteCollection("removed"), ErrorCode::NO_ERROR);
    }
}

TEST_F(PostgresSyncTest, StrictModeSurfacesABreakOnce) {
    QV_REQUIRE_POSTGRES(server);
    const std::string application = "qv_strict_" + std::to_string(getpid());
    const std::string conninfo = databaseFor(server) + " application_name=" + application;
    auto matcher = loaded(conninfo, "strict", listenerConfig(true));
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "before", uuid), ErrorCode::NO_ERROR);

    ASSERT_GE(PlainConnection(server).terminate(application), 1);
    // Wait until the listener handed the break over (put back after a look).
    ASSERT_TRUE(waitFor(
        [&] {
            try {
                matcher->pendingException.rethrowIfSet();
            } catch (...) {
                matcher->pendingException.set(std::current_exception());
                return true;
            }
            return false;
        },
        NOTICE_LIMIT));
    EXPECT_FALSE(sink->contains("Trying to reconnect to PostgreSQL database"));

    EXPECT_THROW(matcher->enrollIdentity(seededFaceprint(2), "after", uuid), Qelvaris::DatabaseUnreachable);
    // The calls after it run normally: the matcher reconnects and reloads.
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(2), "after", uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "before"));
    EXPECT_TRUE(finds(*matcher, seededFaceprint(2), "after"));
}

TEST_F(PostgresSyncTest, ChangesMissedWhileTheListenerReconnectsAreReadAfterIt) {
    QV_REQUIRE_POSTGRES(server);
    const std::string application = "qv_missed_" + std::to_string(getpid());
    const std::string conninfo = databaseFor(server) + " application_name=" + application;
    auto matcher = loaded(conninfo, "missed");
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "before", uuid), ErrorCode::NO_ERROR);

    ASSERT_GE(PlainConnection(server).terminate(application), 1);
    // Written while this process's connection is down: its notice never arrives.
    PlainConnection plain(databaseFor(server));
    const std::vector<float> vector = seededFaceprint(2).feature_vector;
    plain.query(
        "INSERT INTO missed (uuid, identity, sdk_version, template) VALUES "
        "('aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 'meanwhile'::bytea, '1.6.25368', decode('" +
        hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex'))");
    ASSERT_TRUE(
        waitFor([&] { return sink->contains("Was successfully able to reconnect to database"); }, NOTICE_LIMIT));
    EXPECT_TRUE(sink->contains("Unable to check for PostgreSQL notifications, PostgreSQL connection broken"));
    EXPECT_TRUE(sink->contains("Trying to reconnect to PostgreSQL database"));

    // The listener reads on from where it stood: a search answers from memory, and the row arrives without a
    // load.
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "before"));
    EXPECT_TRUE(waitFor([&] { return finds(*matcher, seededFaceprint(2), "meanwhile"); }, NOTICE_LIMIT));
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "before"));
    EXPECT_EQ(sink->count("templates from database into memory."), 1u);
}

TEST_F(PostgresSyncTest, StoppingNeverWaitsForAListenerWaitingForTheWriterLock) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = loaded(conninfo, "locked");
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "held", uuid), ErrorCode::NO_ERROR);

    const std::string processed = "Postgres notifications processed: ";
    ASSERT_TRUE(waitFor([&] { return sink->count(processed) == 1; }, NOTICE_LIMIT));  // our own notice

    std::unique_lock<decltype(matcher->mutex)> writer(matcher->mutex);  // as a load or connect holds it
    // Another process's row, which the listener reads and then has to wait to splice in.
    PlainConnection plain(conninfo);
    const std::vector<float> vector = seededFaceprint(2).feature_vector;
    plain.query(
        "INSERT INTO locked (uuid, identity, sdk_version, template) VALUES "
        "('aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 'waiting'::bytea, '1.6.25368', decode('" +
        hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex'))");
    plain.notify("locked", FOREIGN + " insert_uuid aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    ASSERT_TRUE(waitFor([&] { return sink->count(processed) == 2; }, NOTICE_LIMIT));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The listener now waits for the writer lock; a load stops it regardless.
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    auto load = std::async(std::launch::async,
                           [&] { return qvtest::loadRecords(storeOf(*matcher), records, metadata, "locked"); });
    const bool finished = load.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    writer.unlock();  // lets a deadlocked listener go, so that the test ends either way
    EXPECT_TRUE(finished);
    EXPECT_TRUE(load.get());
    EXPECT_EQ(records.size(), 2u);
}

TEST_F(PostgresSyncTest, AWriteAfterAnOutageTheListenerSawHasTheWholeRetryWindow) {
    QV_REQUIRE_POSTGRES(server);
    TcpRelay relay(portOf(server));
    const std::string conninfo = databaseFor(server) + " host=127.0.0.1 port=" + std::to_string(relay.port());
    InternalConfig config = listenerConfig();
    config.numDbRetries = 2;  // an attempt, five seconds' pause, an attempt
    auto matcher = loaded(conninfo, "restart", config);
    relay.down();
    ASSERT_TRUE(waitFor([&] { return sink->contains("Database reconnect unsuccessful"); }));
    // The server comes back some seconds into the write's retry window, as after a restart.
    std::thread back([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        relay.up();
    });
    std::string uuid;
    try {
        EXPECT_EQ(matcher->enrollIdentity(seededFaceprint(1), "after the restart", uuid), ErrorCode::NO_ERROR);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    back.join();
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "after the restart"));
}

TEST_F(PostgresSyncTest, AnOutageLongerThanTheRetryWindowEndsWithTheNextCall) {
    QV_REQUIRE_POSTGRES(server);
    TcpRelay relay(portOf(server));
    const std::string direct = databaseFor(server);
    const std::string conninfo = direct + " host=127.0.0.1 port=" + std::to_string(relay.port());
    InternalConfig config = listenerConfig();
    config.numDbRetries = 1;  // one attempt, then five seconds' pause
    auto matcher = loaded(conninfo, "outage", config);
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "before", uuid), ErrorCode::NO_ERROR);

    relay.down();
    // The listener says so once, however many of its polls fail. Its attempts are told before they start and again
    // when they fail: the counts are compared between two attempts (a third of them at least), never across one in
    // flight. The failures are counted first, so that equal counts are never two sides of one attempt.
    const auto betweenAttempts = [&](std::size_t failed) {
        const std::size_t failures = sink->count("Database reconnect unsuccessful, will try again in ");
        return failures >= failed && sink->count("Trying to reconnect to PostgreSQL database") == failures;
    };
    EXPECT_TRUE(waitFor([&] { return betweenAttempts(3); }, std::chrono::seconds(20))) << sink->text();
    EXPECT_EQ(sink->count("Unable to check for PostgreSQL notifications, PostgreSQL connection broken"), 1u);
    // The first attempt is told as the change it is; the repeats only at debug level.
    EXPECT_GE(sink->count("Database reconnect unsuccessful", spdlog::level::debug), 1u);
    EXPECT_EQ(sink->count("Trying to reconnect to PostgreSQL database", spdlog::level::info), 1u);
    EXPECT_EQ(sink->count("Database reconnect unsuccessful", spdlog::level::warn), 1u);
    // Writes during the outage fail at once, saying why; none of them leaves the collection unloaded for good,
    // and searches go on answering from memory.
    const auto failure = [&](unsigned seed) {
        const auto start = std::chrono::steady_clock::now();
        const std::string message = thrown([&] { matcher->enrollIdentity(seededFaceprint(seed), "during", uuid); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
        return message;
    };
    for (unsigned seed : {2u, 3u}) {
        EXPECT_EQ(failure(seed).rfind("Error: the database is unreachable (", 0), 0u);
        EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "before"));
    }

    relay.up();
    EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "before"));  // the first call connects and reloads
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(4), "after", uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(finds(*matcher, seededFaceprint(4), "after"));
    EXPECT_EQ(PlainConnection(direct).query("SELECT count(*) FROM outage"),
              std::vector<std::vector<std::string>>{{"2"}});
    // The listener runs again: another writer's enrolment arrives.
    auto other = loaded(direct, "outage");
    ASSERT_EQ(other->enrollIdentity(seededFaceprint(5), "other", uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitFor([&] { return finds(*matcher, seededFaceprint(5), "other"); }, NOTICE_LIMIT));
}

TEST_F(PostgresSyncTest, AFrozenLinkFailsWritesWithinTheRetryWindow) {
    QV_REQUIRE_POSTGRES(server);
    TcpRelay relay(portOf(server));
    const std::string direct = databaseFor(server);
    auto matcher = throughFreezingRelay(relay, direct);
    ASSERT_EQ(matcher->createCollection("frozen"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("frozen"), ErrorCode::NO_ERROR);
    std::string kept;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "before", kept), ErrorCode::NO_ERROR);
    // A connection that waits for nothing is never taken for a silent one, however long it idles.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(sink->contains("has not answered"));

    relay.freeze();
    const struct {
        const char* write;
        std::function<ErrorCode()> call;
    } writes[] = {
        {"an enrolment",
         [&] {
             std::string uuid;
             return matcher->enrollIdentity(seededFaceprint(2), "during", uuid);
         }},
        {"a removal", [&] { return matcher->removeByUUID(kept); }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.write);
        // The silence limit, one connection attempt and some slack; the freeze lasts until both calls are over.
        const auto start = std::chrono::steady_clock::now();
        const std::string message = thrown(write.call);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(message.rfind("Error: the database is unreachable (", 0), 0u) << message;
        EXPECT_TRUE(finds(*matcher, seededFaceprint(1), "before"));
    }
    EXPECT_TRUE(sink->contains("has not answered"));

    relay.thaw();
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(3), "after", uuid), ErrorCode::NO_ERROR);
    EXPECT_TRUE(finds(*matcher, seededFaceprint(3), "after"));
    EXPECT_EQ(PlainConnection(direct).query("SELECT count(*) FROM frozen"),
              std::vector<std::vector<std::string>>{{"2"}});
}

TEST_F(PostgresSyncTest, ALinkThatFreezesInTheMiddleOfALoadEndsIt) {
    QV_REQUIRE_POSTGRES(server);
    const std::string direct = databaseFor(server);
    auto writer = loaded(direct, "midstream");
    std::string uuid;
    ASSERT_EQ(writer->enrollIdentity(seededFaceprint(1), "first", uuid), ErrorCode::NO_ERROR);
    const std::vector<float> vector = seededFaceprint(2).feature_vector;
    PlainConnection(direct).query(
        "INSERT INTO midstream (uuid, identity, sdk_version, template) SELECT gen_random_uuid()::text, "
        "convert_to('row ' || i, 'UTF8'), '1.6.25368', decode('" +
        hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex') FROM generate_series(1, 20000) AS i");

    TcpRelay relay(portOf(server));
    auto matcher = throughFreezingRelay(relay, direct);
    // The copy of the table is some 3 MB: the link freezes a third of the way through it.
    relay.freezeAfter(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    ErrorCode code = ErrorCode::NO_ERROR;
    const std::string message = thrown([&] { code = matcher->loadCollection("midstream"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(!message.empty() || code != ErrorCode::NO_ERROR) << "the load went through a frozen link";
    EXPECT_TRUE(sink->contains("has not answered"));
    relay.thaw();
}

TEST_F(PostgresSyncTest, ASilentLinkIsCutWhileAServerWorkingOnTheStatementIsLeftToFinish) {
    QV_REQUIRE_POSTGRES(server);
    const std::string direct = databaseFor(server);
    loaded(direct, "silent");
    enum class Outcome { Removed, Unreachable, Cancelled };
    // When another session lets go of the row the removal wants: never (no lock), once the watchdog has asked the
    // server and left the statement working, or once the removal is back (ended by the caller's own limit).
    enum class Release { None, LeftToFinish, Returned };
    const struct {
        const char* name;
        std::string options;    // the caller's own settings
        bool freezeAfterBegin;  // the link freezes once the server has answered BEGIN, between two statements
        Release release;
        Outcome outcome;
    } cases[] = {
        {"a freeze right after the answer to BEGIN", "", true, Release::None, Outcome::Unreachable},
        {"a lock wait past the silence limit", "", false, Release::LeftToFinish, Outcome::Removed},
        {"a lock wait with the caller's statement_timeout=0", " options='-c statement_timeout=0'", false,
         Release::LeftToFinish, Outcome::Removed},
        {"a lock wait past the caller's statement_timeout", " options='-c statement_timeout=1000'", false,
         Release::Returned, Outcome::Cancelled},
    };
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<LineSink>();
        TcpRelay relay(portOf(server));
        auto matcher = throughFreezingRelay(relay, direct, c.options);
        ASSERT_EQ(matcher->loadCollection("silent"), ErrorCode::NO_ERROR);
        std::string uuid;
        ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(++seed), "held", uuid), ErrorCode::NO_ERROR);

        PlainConnection locker(direct);
        std::atomic<bool> returned{false};
        std::atomic<bool> released{false};
        std::thread release;
        if (c.release != Release::None) {
            locker.query("BEGIN");
            locker.query("SELECT 1 FROM silent WHERE uuid = " + locker.literal(uuid) + " FOR UPDATE");
            release = std::thread([&] {
                waitFor(
                    [&] {
                        return returned.load() ||
                               (c.release == Release::LeftToFinish && sink->contains("left to finish"));
                    },
                    std::chrono::seconds(60));
                released = true;
                locker.query("COMMIT");
            });
        }
        if (c.freezeAfterBegin) relay.freezeAfterReplyTo("BEGIN");
        const auto start = std::chrono::steady_clock::now();
        ErrorCode code = ErrorCode::NO_ERROR;
        const std::string message = thrown([&] { code = matcher->removeByUUID(uuid); });
        const auto took = std::chrono::steady_clock::now() - start;
        const bool afterRelease = released.load();
        returned = true;
        if (release.joinable()) release.join();
        const std::string stored =
            PlainConnection(direct).query("SELECT count(*) FROM silent WHERE uuid = '" + uuid + "'")[0][0];
        switch (c.outcome) {
            case Outcome::Removed:
                // Asked about and left alone for as long as the lock was held: no cut, no retry.
                EXPECT_EQ(message, "");
                EXPECT_EQ(code, ErrorCode::NO_ERROR);
                EXPECT_TRUE(afterRelease);
                EXPECT_EQ(stored, "0");
                EXPECT_TRUE(sink->contains("left to finish"));
                EXPECT_FALSE(sink->contains("has not answered"));
                EXPECT_FALSE(sink->contains("Database connection lost"));
                break;
            case Outcome::Unreachable:
                // The silence limit, the question that finds the server out of reach, one connection attempt
                // and some slack: not the length of the freeze.
                EXPECT_LT(took, std::chrono::seconds(20));
                EXPECT_EQ(message.rfind("Error: the database is unreachable (", 0), 0u) << message;
                EXPECT_TRUE(sink->contains("has not answered"));
                EXPECT_EQ(stored, "1");
                relay.thaw();
                break;
            case Outcome::Cancelled:
                // The caller's own limit ended the statement while the row was still held: a refused write,
                // neither a lost connection nor retried.
                EXPECT_EQ(message, "");
                EXPECT_EQ(code, ErrorCode::FAILED);
                EXPECT_FALSE(afterRelease);
                EXPECT_EQ(stored, "1");
                EXPECT_TRUE(sink->contains("canceling statement due to statement timeout"));
                EXPECT_FALSE(sink->contains("Database connection lost"));
                break;
        }
    }
}

// A server that cannot carry a write out (a full disk, here as a trigger reports it) fails the write with its error
// code and the server's message in the log, whether the statement meets it or the commit does (the queue of
// notices, written at the commit, meets a full disk even when the statements fit): never as an exception, and
// nothing of it stays, in the table or in memory.
TEST_F(PostgresSyncTest, AWriteTheServerCannotCarryOutFailsWithItsCode) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    loaded(conninfo, "full");  // makes the database
    PlainConnection plain(conninfo);
    plain.query(
        "CREATE FUNCTION no_space() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'could not extend file: No space "
        "left on device' USING ERRCODE = 'disk_full'; END $$ LANGUAGE plpgsql");
    const struct {
        const char* when;
        const char* trigger;
    } moments[] = {
        {"at the statement",
         "CREATE TRIGGER disk_full BEFORE INSERT OR DELETE ON {} FOR EACH ROW EXECUTE FUNCTION no_space()"},
        {"at the commit",
         "CREATE CONSTRAINT TRIGGER disk_full AFTER INSERT OR DELETE ON {} DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
         "EXECUTE FUNCTION no_space()"},
    };
    unsigned seed = 0;
    for (const std::string key : {"", "key"}) {
        for (const auto& moment : moments) {
            SCOPED_TRACE(std::string(moment.when) + (key.empty() ? "" : ", encrypted"));
            const std::string collection = "full_" + std::to_string(seed);
            sink = std::make_shared<LineSink>();
            TestMatcher matcher(postgresOptions(key), makeLineLogger(sink), listenerConfig());
            ASSERT_TRUE(openCollection(matcher, conninfo, collection));
            const std::string kept = enrol(matcher, seededFaceprint(++seed), "kept");
            std::string trigger = moment.trigger;
            trigger.replace(trigger.find("{}"), 2, collection);
            plain.query(trigger);

            std::string uuid;
            uint32_t removed = 0;
            const struct {
                const char* write;
                std::function<ErrorCode()> call;
                ErrorCode code;
            } writes[] = {
                {"enrolment", [&] { return matcher.enrollIdentity(seededFaceprint(++seed), "lost", uuid); },
                 ErrorCode::ENROLLMENT_ERROR},
                {"removal by UUID", [&] { return matcher.removeByUUID(kept); }, ErrorCode::FAILED},
                {"removal by identity", [&] { return matcher.removeByIdentity("kept", removed); }, ErrorCode::FAILED},
            };
            std::size_t logged = 0;
            for (const auto& write : writes) {
                SCOPED_TRACE(write.write);
                ErrorCode code = ErrorCode::NO_ERROR;
                EXPECT_EQ(thrown([&] { code = write.call(); }), "");
                EXPECT_EQ(code, write.code);
                EXPECT_EQ(sink->count("No space left on device", spdlog::level::warn), ++logged) << sink->text();
            }
            EXPECT_FALSE(sink->contains("Database connection lost"));
            EXPECT_EQ(plain.query("SELECT uuid FROM " + collection), std::vector<std::vector<std::string>>{{kept}});
            EXPECT_EQ(identitiesHeld(matcher, collection), std::vector<std::string>{"kept"});

            // Space again: the same writes go through.
            plain.query("DROP TRIGGER disk_full ON " + collection);
            EXPECT_EQ(matcher.enrollIdentity(seededFaceprint(++seed), "later", uuid), ErrorCode::NO_ERROR);
            EXPECT_EQ(matcher.removeByIdentity("kept", removed), ErrorCode::NO_ERROR);
            EXPECT_EQ(identitiesHeld(matcher, collection), std::vector<std::string>{"later"});
        }
    }
}

TEST_F(PostgresSyncTest, ACopyCutByTheLinkIsRetriedInsideTheWindow) {
    QV_REQUIRE_POSTGRES(server);
    const std::string direct = databaseFor(server);
    const std::string key = "copy cut key";
    // A plain and an encrypted collection of 20,001 rows each, the copy of either some megabytes long: the rows
    // added by hand in the encrypted one carry another row's tag and are refused, but read all the same.
    const std::vector<float> vector = seededFaceprint(2).feature_vector;
    std::string uuid;
    ASSERT_EQ(loaded(direct, "plaincut")->enrollIdentity(seededFaceprint(1), "target", uuid), ErrorCode::NO_ERROR);
    PlainConnection(direct).query(
        "INSERT INTO plaincut (uuid, identity, sdk_version, template) SELECT gen_random_uuid()::text, "
        "convert_to('row ' || i, 'UTF8'), '1.6.25368', decode('" +
        hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex') FROM generate_series(1, 20000) AS i");
    {
        auto writer = std::make_unique<TestMatcher>(postgresOptions(key), makeLineLogger(sink), listenerConfig());
        ASSERT_TRUE(openCollection(*writer, direct, "sealedcut"));
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(1), "target", uuid), ErrorCode::NO_ERROR);
    }
    PlainConnection(direct).query(
        "INSERT INTO sealedcut (uuid, identity, sdk_version, template, mac) SELECT gen_random_uuid()::text, "
        "identity, sdk_version, template, mac FROM sealedcut, generate_series(1, 20000)");

    const struct {
        const char* name;
        std::string key;
        std::function<void(TestMatcher&)> call;
    } cases[] = {
        {"a load", "",
         [&](TestMatcher& matcher) {
             ASSERT_EQ(matcher.loadCollection("plaincut"), ErrorCode::NO_ERROR);
             EXPECT_EQ(identitiesHeld(matcher, "plaincut").size(), 20001u);
         }},
        {"a removal by identity in an encrypted collection", key,
         [&](TestMatcher& matcher) {
             uint32_t removed = 0;
             ASSERT_EQ(matcher.removeByIdentity("target", removed), ErrorCode::NO_ERROR);
             EXPECT_EQ(removed, 1u);
             EXPECT_EQ(PlainConnection(direct).query("SELECT count(*) FROM sealedcut"),
                       std::vector<std::vector<std::string>>{{"20000"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<LineSink>();
        TcpRelay relay(portOf(server));
        auto matcher = throughFreezingRelay(relay, direct, "", 2, c.key);
        if (!c.key.empty()) {
            ASSERT_EQ(matcher->loadCollection("sealedcut"), ErrorCode::NO_ERROR);
        }
        // The link breaks a few hundred kilobytes into the copy; the connections made after it work.
        relay.cutAfter(300000);
        c.call(*matcher);
        EXPECT_TRUE(sink->contains("Database connection lost"));
    }
}

}  // namespace
