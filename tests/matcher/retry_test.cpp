// Store failures as the matcher sees them: broken connections and their
// retries, failed metadata writes, and the hand-over from the change listener.
#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "matcher_test_support.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

// A store whose enrolment breaks the connection a given number of times.
class FakeStore : public DbManager {
  public:
    FakeStore(std::shared_ptr<spdlog::logger> logger) : DbManager(std::move(logger), ConfigurationOptions()) {}

    // An empty connection string makes this return false, which is how one variant of
    // NoReconnectionPassesTheBrokenConnectionOn leaves the matcher nothing to reconnect with.
    bool getDatabaseConnectionString(std::string& out) override {
        if (connectionString.empty()) return false;
        out = connectionString;
        return true;
    }
    bool getCollectionIdentities(const std::string&, std::unordered_multimap<std::string, std::string>&) override {
        return true;
    }
    bool getCollectionMetadata(const std::string&, CollectionMetadata&) override { return true; }
    bool getCollectionNames(std::vector<std::string>&) override { return true; }
    // Counts every reconnection attempt, so tests can tell whether the matcher tried to reconnect
    // and how often.
    bool createConnection(const std::string&) override {
        ++connects;
        return connectSucceeds;
    }
    bool createCollection(CollectionMetadataInternal&, const std::string&) override { return true; }
    // Replays the records kept for `name` into the sink and makes `name` the table that later
    // enrolments append to; `onLoad` fires once, after the first record, so a test can stall a
    // load halfway.
    bool loadCollection(RecordSink& sink, CollectionMetadataInternal&, const std::string& name) override {
        ++loads;
        current = name;
        for (const Record& record : tables[name]) {
            sink.take(record);
            if (onLoad) std::exchange(onLoad, nullptr)();  // runs once, after the first record
        }
        return true;
    }
    bool deleteCollection(const std::string&) override { return true; }
    // Every call is counted, including those that throw. `onEnrol` runs before the break check, so
    // a test can hold an enrolment inside its store write; each call while `breaksLeft` is
    // positive uses up one break by throwing.
    bool enrollIdentity(const Faceprint& fp, const std::string& identity, std::string& uuid) override {
        ++enrolCalls;
        if (onEnrol) std::exchange(onEnrol, nullptr)();  // runs once
        if (breaksLeft > 0) {
            --breaksLeft;
            throw DatabaseUnreachable("server closed the connection unexpectedly");
        }
        uuid = generateUUID();
        tables[current].emplace_back(fp.feature_vector, identity, uuid);
        return true;
    }
    bool removeByUUID(const std::string&, uint32_t& numRemoved, std::vector<std::string>&) override {
        numRemoved = 0;
        return true;
    }
    bool removeByIdentity(const std::string&, uint32_t& numRemoved, std::vector<std::string>&) override {
        numRemoved = 0;
        return true;
    }
    // The post-increment makes the first call see 0 and fail, and every later call succeed; build
    // relies on this.
    bool writeCollectionMetadata(const CollectionMetadataInternal&) override { return metadataWrites++ > 0; }
    bool isInitialized() override { return true; }
    bool isCollectionInitialized() override { return true; }

    std::string connectionString = "host=db dbname=faces";
    bool connectSucceeds = true;
    // How many of the coming enrolments throw DatabaseUnreachable before one is stored.
    int breaksLeft = 0;
    int enrolCalls = 0, connects = 0, loads = 0, metadataWrites = 0;
    // Keyed by collection name and kept across loads, so a reload sees every record enrolled or
    // placed before it.
    std::map<std::string, std::vector<Record>> tables;
    std::string current;
    std::function<void()> onEnrol;
    std::function<void()> onLoad;
};

class RetryTest : public ::testing::Test {
  protected:
    // The matcher starts memory-only and gets the fake store before its first load, so every store
    // call from then on reaches the fake. `numDbRetries` goes straight into the matcher's
    // InternalConfig.
    void build(int numDbRetries = 6) {
        ConfigurationOptions options;
        options.dbms = DatabaseManagementSystem::NONE;
        InternalConfig settings;
        settings.numDbRetries = numDbRetries;
        matcher = std::make_unique<TestMatcher>(options, makeLogger(log), settings);
        auto fake = std::make_unique<FakeStore>(makeLogger(log));
        store = fake.get();
        matcher->dbManager = std::move(fake);
        ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        // The first metadata write fails (see FakeStore); fix the metadata now.
        std::string uuid;
        // The failing metadata write stops this enrolment before the store is asked. After the
        // retry below, every test starts with one record, "first", with enrolCalls at 1, loads at
        // 1 and connects at 0.
        EXPECT_EQ(matcher->enrollIdentity(fp, "first", uuid), ErrorCode::ENROLLMENT_ERROR);
        EXPECT_EQ(store->enrolCalls, 0);
        ASSERT_EQ(matcher->enrollIdentity(fp, "first", uuid), ErrorCode::NO_ERROR);
    }
    // Counts the identities the matcher holds in memory for "c"; the return code is not checked.
    std::size_t recordsHeld() {
        std::unordered_multimap<std::string, std::string> identities;
        matcher->getCollectionIdentities("c", identities);
        return identities.size();
    }

    Faceprint fp = makeFaceprint({1.f, 0.f, 0.f, 0.f});
    std::ostringstream log;
    std::unique_ptr<TestMatcher> matcher;
    FakeStore* store = nullptr;
};

}  // namespace

TEST_F(RetryTest, OneBreakIsReconnectedReloadedAndRetried) {
    // enrolCalls 3 is build's enrolment, the one that breaks, and the retry. loads 2 is build's
    // load plus the reload after reconnecting.
    build();
    store->breaksLeft = 1;
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(fp, "second", uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(store->enrolCalls, 3);
    EXPECT_EQ(store->connects, 1);
    EXPECT_EQ(store->loads, 2);
    EXPECT_EQ(recordsHeld(), 2u);  // reloaded "first", then appended "second"
    const std::string text = log.str();
    // Each search starts where the last match was found, so the four lines must appear in this
    // order.
    std::size_t at = 0;
    for (const char* line : {"Database connection lost. Attempting to reconnect to database.",
                             "Trying to reconnect to database.", "Attempt: 0", "Database connection re-established."}) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
    }
}

// With numDbRetries at 6 and every write breaking, enrolCalls ends at 6: build's one plus five
// tries by this call. The failure leaves memory holding only "first".
TEST_F(RetryTest, BreakingEveryTimeGivesUpAfterFiveTries) {
    build();
    store->breaksLeft = 100;
    std::string uuid;
    try {
        matcher->enrollIdentity(fp, "second", uuid);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Database connection is intermittent.");
    }
    EXPECT_EQ(store->enrolCalls, 1 + 5);
    EXPECT_EQ(recordsHeld(), 1u);
}

TEST_F(RetryTest, NoReconnectionPassesTheBrokenConnectionOn) {
    // build() makes a fresh matcher and store on each pass, so the counters start again. Variant 0
    // allows no retries; variant 1 allows them but has no connection string. Either way the break
    // reaches the caller as is: two enrolments and no connect.
    for (int variant = 0; variant < 2; ++variant) {
        build(variant == 0 ? 0 : 6);
        if (variant == 1) store->connectionString.clear();  // nothing to reconnect with
        store->breaksLeft = 1;
        std::string uuid;
        EXPECT_THROW(matcher->enrollIdentity(fp, "second", uuid), DatabaseUnreachable);
        EXPECT_EQ(store->enrolCalls, 2);
        EXPECT_EQ(store->connects, 0);
    }
}

TEST_F(RetryTest, ListenerFailureIsRethrownOnceByTheNextCall) {
    build();
    // Stands in for a failure caught on the listener's side; the next public call rethrows it
    // once, and the call after that runs normally and finds "first" with the identical probe.
    matcher->pendingException.set(std::make_exception_ptr(DatabaseUnreachable("listener lost it")));
    Candidate candidate;
    bool found = false;
    EXPECT_THROW(matcher->identifyTopCandidate(fp, candidate, found, 0.5f), DatabaseUnreachable);
    ASSERT_EQ(matcher->identifyTopCandidate(fp, candidate, found, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_TRUE(found);
}

TEST_F(RetryTest, ListenerChangesApplyToMemoryAndGiveWayWhenStopped) {
    build();
    const std::string uuid = DbManager::generateUUID();
    CollectionChanges added;
    // The second record holds 2 values against the table's 4, so only "remote" joins "first",
    // giving 2.
    added.added = {{{0.f, 1.f, 0.f, 0.f}, "remote", uuid}, {{0.f, 1.f}, "wrong size", DbManager::generateUUID()}};
    ASSERT_TRUE(matcher->applyChangesTakingLock(added));
    EXPECT_EQ(recordsHeld(), 2u);  // the vector of another size is left out
    CollectionChanges removed;
    removed.removedUuids = {uuid};
    ASSERT_TRUE(matcher->applyChangesTakingLock(removed));
    EXPECT_EQ(recordsHeld(), 1u);
    EXPECT_EQ(store->enrolCalls, 1);  // memory only: the store was never asked

    // A listener waiting for the writer lock gives up when told to stop.
    std::shared_lock<Matcher::SharedMutex> reader(matcher->mutex);
    std::atomic<int> asked{0};
    CollectionChanges identityRemoval;
    identityRemoval.removedIdentities = {{"first", {}}};
    EXPECT_FALSE(matcher->applyChangesTakingLock(identityRemoval, [&] { return ++asked >= 3; }));
    EXPECT_GE(asked.load(), 3);
    reader.unlock();
    EXPECT_EQ(recordsHeld(), 1u);
}

TEST_F(RetryTest, EnrolmentAndLoadDoNotInterleave) {
    build();
    // The enrolment's store write is held up while another thread loads
    // collection "b": the record must not end up in "b"'s memory.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // The enrolment blocks here, inside the store write; `entered` tells the main thread it has
    // arrived.
    store->onEnrol = [&] {
        entered.set_value();
        released.wait();
    };
    std::thread enrolment([&] {
        std::string uuid;
        EXPECT_EQ(matcher->enrollIdentity(fp, "late", uuid), ErrorCode::NO_ERROR);
    });
    entered.get_future().wait();
    std::thread load([&] { EXPECT_EQ(matcher->loadCollection("b"), ErrorCode::NO_ERROR); });
    // Gives the load time to run now, were it able to; it must instead wait for the enrolment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    enrolment.join();
    load.join();
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher->getCollectionIdentities("b", identities), ErrorCode::NO_ERROR);
    EXPECT_TRUE(identities.empty());
    // The fake appends to the table named by the last load, so had the load of "b" run during the
    // write, "late" would have gone to "b"; two rows in "c" mean the two did not interleave.
    EXPECT_EQ(store->tables["c"].size(), 2u);
}

TEST_F(RetryTest, AReloadIsBuiltBesideWhileSearchesAndListenerChangesWait) {
    build();
    // Another process enrolled "remote"; the listener lost its notice and asks for a reload, which a search sets
    // going in the background. The store hands the reload its first record and then stalls.
    const Faceprint remote = makeFaceprint({0.f, 1.f, 0.f, 0.f});
    // Placed only in the store, so the matcher's memory cannot see "remote" until a reload.
    store->tables["c"].emplace_back(remote.feature_vector, "remote", DbManager::generateUUID());
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    store->onLoad = [&] {
        entered.set_value();
        released.wait();
    };
    const auto search = [&](const Faceprint& probe) {
        Candidate candidate;
        bool found = false;
        EXPECT_EQ(matcher->identifyTopCandidate(probe, candidate, found, 0.5f), ErrorCode::NO_ERROR);
        return found ? candidate.identity : std::string();
    };
    matcher->requestReload();
    // The search starts the requested reload and answers from the records already held.
    EXPECT_EQ(search(fp), "first");
    auto started = entered.get_future();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Searches answer from the records held, without waiting for the reload.
    auto during = std::async(std::launch::async, [&] { return search(fp) + "," + search(remote); });
    const bool answered = during.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A change from the listener waits for the new records: made to the old ones, it would be lost in the swap.
    const std::string listened = DbManager::generateUUID();
    auto change = std::async(std::launch::async, [&] {
        CollectionChanges changes;
        changes.added = {{{0.f, 0.f, 1.f, 0.f}, "listened", listened}};
        // The stop callback never says stop, so this waits until it can take the lock.
        return matcher->applyChangesTakingLock(changes, [] { return false; });
    });
    // Read before the release: a timeout shows the change was still waiting for the reload.
    const bool changeWaited = change.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    release.set_value();
    ASSERT_TRUE(answered);
    EXPECT_EQ(during.get(), "first,");
    EXPECT_TRUE(changeWaited);
    EXPECT_TRUE(change.get());
    // After the swap, the new records include "remote" and the listened change, applied after
    // them: 3 records.
    EXPECT_EQ(search(remote), "remote");
    EXPECT_EQ(search(makeFaceprint({0.f, 0.f, 1.f, 0.f})), "listened");
    EXPECT_EQ(recordsHeld(), 3u);
}
