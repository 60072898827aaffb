// The SQLite store against real database files.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "database/sqliteDbManager.h"
#include "tests/common/log_capture.h"
#include "tests/common/stores.h"

using namespace Qelvaris;
namespace fs = std::filesystem;

namespace {

// Fixture for tests that each get a new folder holding one database file. Every store opened
// through openStore works on that same file with its own connection, and the raw SQLite helpers
// open yet another one, so a test can act as several programs sharing the file. All store output
// lands in `log`, which tests search with find and reset with log.str("").
class SqliteStoreTest : public ::testing::Test {
  protected:
    // gtest calls this before each test, so no test sees another's file.
    void SetUp() override {
        dir = qvtest::freshTestDir("qv_sqlite");
        // Every store and raw helper in the test reaches the database through this path; one test
        // later points it at ":memory:".
        path = (dir / "faces.db").string();
    }
    // remove_all also deletes any side files SQLite left next to the database, so nothing is
    // carried into the next test.
    void TearDown() override { fs::remove_all(dir); }

    // The key goes into the options given to the store; tests pass "secret" or another key for
    // encrypted collections and nothing for plain ones.
    std::unique_ptr<SqliteDbManager> openStore(const std::string& key = "") {
        ConfigurationOptions options = qvtest::storeOptions(key);
        // Each store gets its own logger, but all of them write into the one `log` stream, so
        // messages from several stores in a test mix there in call order.
        auto logger = qvtest::makeLogger(log);
        auto store = std::make_unique<SqliteDbManager>(logger, options);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void; a failed connection is recorded and the store is still returned.
        EXPECT_TRUE(store->createConnection(path));
        return store;
    }

    // Raw SQL on a second connection, as another program would see the file.
    void sql(const std::string& statement) {
        // A fresh connection per call, closed at the end, so each statement commits at once and no
        // lock stays held against the store.
        sqlite3* db = nullptr;
        // An ASSERT here ends only this helper; the calling test goes on after the failure is
        // recorded.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        // sqlite3_exec runs every semicolon-separated statement in the string, which lets callers
        // create a table and insert rows in one call.
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        // The error text from sqlite3_exec is allocated by SQLite and must be released with
        // sqlite3_free, which does nothing for a null pointer.
        sqlite3_free(error);
        sqlite3_close(db);
    }
    // Lists the tables as seen from outside the store, ordered by name under SQLite's default byte
    // comparison, so capitals sort before lower case and results can be compared with a fixed
    // vector.
    std::vector<std::string> tables() {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        std::vector<std::string> names;
        // Return codes are not checked here; a failed open or query shows up as a list that does
        // not match the expected one.
        sqlite3_exec(
            db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
            [](void* out, int, char** values, char**) {
                // The vector arrives through the void pointer passed below, and column 0 holds the
                // table name.
                static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
                // Returning 0 lets sqlite3_exec go on to the next row; a non-zero value would
                // abort it.
                return 0;
            },
            &names, nullptr);
        sqlite3_close(db);
        return names;
    }

    // model_name matches the "qvv5" that metadataOf writes, so enrolments agree with the
    // collection's metadata.
    static Faceprint faceprint(std::vector<float> vector) {
        Faceprint fp;
        fp.feature_vector = std::move(vector);
        fp.sdk_version = "1.6.25368";
        fp.model_name = "qvv5";
        return fp;
    }
    // templateSize counts float slots, not bytes: 4 slots are stored as 16 bytes in a plain
    // collection.
    static DbManager::CollectionMetadataInternal metadataOf(uint64_t size, bool encrypted = false) {
        DbManager::CollectionMetadataInternal metadata;
        metadata.templateSize = size;
        metadata.modelName = "qvv5";
        metadata.encrypted = encrypted;
        return metadata;
    }

    // Creates, loads and fixes the metadata of a collection of 4-slot templates.
    void prepare(SqliteDbManager& store, const std::string& name, bool encrypted = false) {
        DbManager::CollectionMetadataInternal metadata;
        ASSERT_TRUE(store.createCollection(metadata, name));
        std::vector<DbManager::Record> records;
        ASSERT_TRUE(qvtest::loadRecords(store, records, metadata, name));
        ASSERT_TRUE(store.writeCollectionMetadata(metadataOf(4, encrypted)));
    }

    std::ostringstream log;
    fs::path dir;
    std::string path;
};

}  // namespace

// Checks that a name made of SQL text can only ever name a table: were it spliced into a statement
// unquoted, the table victim would be dropped.
TEST_F(SqliteStoreTest, HostileCollectionNameIsOnlyEverATableName) {
    sql("CREATE TABLE victim(x INTEGER)");
    const std::string name = "t(a);DROP TABLE victim;--";
    auto store = openStore();
    // Refused as a new name; one stored before the common rule is still reached, and only as a table name.
    DbManager::CollectionMetadataInternal refused;
    // The new name is refused, so `refused` is reused only as the output of the load below.
    EXPECT_FALSE(store->createCollection(refused, name));
    // Quoting the whole string makes it a single identifier, standing in for a collection stored
    // before the naming rule.
    sql("CREATE TABLE \"t(a);DROP TABLE victim;--\" (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, identity TEXT NOT "
        "NULL, sdk_version TEXT NOT NULL, template BLOB NOT NULL)");
    sql("CREATE TABLE \"t(a);DROP TABLE victim;--_metadata\" (id INTEGER PRIMARY KEY, template_size INTEGER NOT "
        "NULL, model_name TEXT NOT NULL, model_options TEXT NOT NULL, encryption INTEGER NOT NULL, update_timestamp "
        "TEXT NOT NULL)");
    std::vector<DbManager::Record> loaded;
    ASSERT_TRUE(qvtest::loadRecords(*store, loaded, refused, name));
    ASSERT_TRUE(store->writeCollectionMetadata(metadataOf(4)));
    std::string uuid;
    // Quotes of both kinds in an identity must reach the row unchanged.
    ASSERT_TRUE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "it's \"quoted\"", uuid));
    ASSERT_TRUE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "", uuid));  // empty text is still text
    // Exactly three tables: the hostile name created nothing extra and dropped nothing.
    EXPECT_EQ(tables(), (std::vector<std::string>{name, name + "_metadata", "victim"}));

    std::vector<std::string> names;
    ASSERT_TRUE(store->getCollectionNames(names));
    // Only the collection is listed; neither its _metadata table nor victim counts as a
    // collection.
    EXPECT_EQ(names, std::vector<std::string>{name});
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, name));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].identity, "it's \"quoted\"");
    EXPECT_EQ(records[1].identity, "");
    // A multimap because one identity can have several enrolments.
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_TRUE(store->getCollectionIdentities(name, identities));
    EXPECT_EQ(identities.count("it's \"quoted\""), 1u);
    CollectionMetadata summary;
    ASSERT_TRUE(store->getCollectionMetadata(name, summary));
    // The row with the empty identity is counted as a faceprint like any other.
    EXPECT_EQ(summary.num_faceprints, 2u);

    ASSERT_TRUE(store->deleteCollection(name));
    // Deletion drops both of the collection's tables and leaves victim in place.
    EXPECT_EQ(tables(), std::vector<std::string>{"victim"});

    // Names SQLite cannot hold safely are refused.
    for (const std::string& bad : {std::string(), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_FALSE(store->createCollection(metadata, bad));
    // None of the refused names made a table.
    EXPECT_EQ(tables(), std::vector<std::string>{"victim"});
}

// Enrols through one store, then reads, removes and reloads through a second connection to see
// that changes cross between them.
TEST_F(SqliteStoreTest, EnrolLoadRemoveAndTimestamps) {
    auto store = openStore();
    prepare(*store, "faces");
    std::string a, b;
    ASSERT_TRUE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "alice", a));
    ASSERT_TRUE(store->enrollIdentity(faceprint({5, 6, 7, 8}), "bob", b));
    std::string uuid;
    // An empty template is refused.
    EXPECT_FALSE(store->enrollIdentity(faceprint({}), "empty", uuid));
    // 36 characters is the length of a UUID in text form; the output is filled even though the
    // enrolment failed.
    EXPECT_EQ(uuid.size(), 36u);  // drawn before anything can fail

    // A second store on the same file, as another process would open it.
    auto fresh = openStore();
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(*fresh, records, metadata, "faces"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].uuid, a);
    EXPECT_EQ(records[0].featureVector, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(records[1].identity, "bob");
    EXPECT_EQ(metadata.templateSize, 4u);
    // The message carries the count of rows read, 2 here.
    EXPECT_NE(log.str().find("Loading 2 templates from database into memory."), std::string::npos);

    uint32_t removed = 0;
    std::vector<std::string> unsettled;
    ASSERT_TRUE(fresh->removeByIdentity("alice", removed, unsettled));
    EXPECT_EQ(removed, 1u);
    // Preset to 1 so the next check proves removeByUUID writes 0 for an unknown UUID rather than
    // leaving the count alone.
    removed = 1;
    ASSERT_TRUE(fresh->removeByUUID("no-such-uuid", removed, unsettled));
    EXPECT_EQ(removed, 0u);
    records.clear();
    // Loads through the first store, which has to notice the removal made through `fresh`.
    ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "faces"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].uuid, b);
    // The other process's changes show as a timestamp different from ours.
    EXPECT_NE(log.str().find("Updating local collection..."), std::string::npos);
}

// Builds collections in two older table layouts by hand and checks that the store reads them and
// still accepts enrolments and metadata.
TEST_F(SqliteStoreTest, OlderLayoutsLoadAndAcceptEnrolments) {
    // Four floats, 16 bytes in host byte order, later written as the row's template.
    const float t[4] = {0.5f, -0.5f, 0.25f, 1.f};
    std::string blob;
    // Walking the bytes as unsigned char keeps every value in 0..255, so %02x always gives exactly
    // two hex digits.
    for (unsigned char c : std::string(reinterpret_cast<const char*>(t), sizeof(t))) {
        char hex[3];
        // Three bytes hold two hex digits and the terminating NUL.
        std::snprintf(hex, sizeof(hex), "%02x", c);
        blob += hex;
    }
    // printf templates taking the collection name twice, for the CREATE and the INSERT.
    const char* layouts[] = {
        // Neither encryption nor update_timestamp.
        "CREATE TABLE %s_metadata( id INTEGER PRIMARY KEY, template_size INTEGER NOT NULL, model_name TEXT NOT "
        "NULL, model_options TEXT NOT NULL); INSERT INTO %s_metadata (template_size, model_name, model_options) "
        "VALUES (4, 'qvv5', 'none');",
        // Encryption but no update_timestamp.
        "CREATE TABLE %s_metadata( id INTEGER PRIMARY KEY, template_size INTEGER NOT NULL, model_name TEXT NOT "
        "NULL, model_options TEXT NOT NULL, encryption INTEGER NOT NULL); INSERT INTO %s_metadata (template_size, "
        "model_name, model_options, encryption) VALUES (4, 'qvv5', 'none', 0);",
    };
    for (int i = 0; i < 2; ++i) {
        const std::string name = "old" + std::to_string(i);
        char meta[512];
        // Both %s get the same name, giving old0_metadata or old1_metadata.
        std::snprintf(meta, sizeof(meta), layouts[i], name.c_str(), name.c_str());
        // The data table has the same columns in both layouts; only the metadata table differs.
        // The x'...' literal turns the 32 hex digits back into the 16 template bytes.
        sql("CREATE TABLE " + name +
            "( id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, identity TEXT NOT NULL, sdk_version TEXT NOT NULL, "
            "template BLOB NOT NULL); INSERT INTO " +
            name +
            " (uuid, identity, sdk_version, template) VALUES "
            "('u1', 'carol', '1.5', x'" +
            blob + "');" + meta);

        auto store = openStore();
        std::vector<DbManager::Record> records;
        DbManager::CollectionMetadataInternal metadata;
        ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, name)) << name;
        ASSERT_EQ(records.size(), 1u);
        // The bytes read back must give the same four floats.
        EXPECT_EQ(records[0].featureVector, std::vector<float>(t, t + 4));
        // A layout without an encryption column, or with 0 in it, loads as a plain collection.
        EXPECT_FALSE(metadata.encrypted);
        std::string uuid;
        EXPECT_TRUE(store->enrollIdentity(faceprint({1, 1, 1, 1}), "dave", uuid)) << name;
        EXPECT_TRUE(store->writeCollectionMetadata(metadataOf(4))) << name;
        records.clear();
        ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, name));
        // The row from the older layout plus the new enrolment.
        EXPECT_EQ(records.size(), 2u);
    }
    std::vector<std::string> names;
    // The temporary store lives only until the end of this statement.
    ASSERT_TRUE(openStore()->getCollectionNames(names));
    // Only the two hand-made collections exist in this file.
    EXPECT_EQ(names, (std::vector<std::string>{"old0", "old1"}));
}

// Checks that encrypted rows really hold ciphertext, that the right key reads them back, and that
// a store whose key setting does not match the collection refuses it.
TEST_F(SqliteStoreTest, EncryptedAndPlainCollectionsRefuseEachOther) {
    {
        auto encrypted = openStore("secret");
        prepare(*encrypted, "enc", true);
        std::string u1, u2;
        ASSERT_TRUE(encrypted->enrollIdentity(faceprint({1, 2, 3, 4}), "erin", u1));
        // The same identity and template enrolled twice, so the two stored rows can be compared.
        ASSERT_TRUE(encrypted->enrollIdentity(faceprint({1, 2, 3, 4}), "erin", u2));
        // A plain collection in the same file, used for the refusal checks below.
        auto plain = openStore();
        prepare(*plain, "plain");
    }
    // Stored enciphered: two enrolments of the same values differ, and neither holds the plain identity.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT identity, template FROM enc", -1, &select, nullptr);
    std::vector<std::string> stored;
    while (sqlite3_step(select) == SQLITE_ROW) {
        // Read as a blob with an explicit length, so bytes after a NUL are kept.
        stored.emplace_back(static_cast<const char*>(sqlite3_column_blob(select, 0)), sqlite3_column_bytes(select, 0));
        // 32 bytes for a 4-slot template, twice the 16 bytes the plain floats take.
        EXPECT_EQ(sqlite3_column_bytes(select, 1), 4 * (4 + 4));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0], stored[1]);
    // 20 stored bytes for the 4-character identity "erin".
    EXPECT_EQ(stored[0].size(), 4u + 16u);
    EXPECT_EQ(stored[0].find("erin"), std::string::npos);

    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    auto sameKey = openStore("secret");
    // The same key reads both rows back as the plain values.
    ASSERT_TRUE(qvtest::loadRecords(*sameKey, records, metadata, "enc"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].identity, "erin");
    EXPECT_EQ(records[1].featureVector, (std::vector<float>{1, 2, 3, 4}));
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_TRUE(sameKey->getCollectionIdentities("enc", identities));
    // Both enrolments carry the identity once deciphered.
    EXPECT_EQ(identities.count("erin"), 2u);
    // Enciphered identities are read and compared one by one: both rows go.
    uint32_t removed = 0;
    std::vector<std::string> unsettled;
    ASSERT_TRUE(sameKey->removeByIdentity("erin", removed, unsettled));
    EXPECT_EQ(removed, 2u);

    // Each collection paired with the exact message thrown when it is opened with the wrong key
    // setting.
    const std::pair<std::string, const char*> refusals[] = {
        {"enc", "Error, trying to load encrypted database. Must enable encryption in SDK."},
        {"plain", "Error, trying to load un-encrypted database. Must disable encryption in SDK."},
    };
    for (const auto& [collection, message] : refusals) {
        // The key is chosen opposite to the collection: none for "enc", a key for "plain".
        auto store = openStore(collection == "enc" ? "" : "secret");
        try {
            // The result is not checked; only a thrown error counts.
            qvtest::loadRecords(*store, records, metadata, collection);
            // Reached only if the load did not throw; FAIL ends the test.
            FAIL() << collection;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), message);
        }
        // Listing the identities is refused alike: they would be ciphertext, or plain text deciphered into noise.
        identities.clear();
        try {
            store->getCollectionIdentities(collection, identities);
            // ADD_FAILURE records the failure and lets the loop go on to the next collection.
            ADD_FAILURE() << collection << ": listed " << identities.size();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }

    // A database that a second connection cannot read (one in memory) has its identities read on the store's own.
    path = ":memory:";
    auto inMemory = openStore("secret");
    prepare(*inMemory, "enc", true);
    std::string uuid;
    // Two rows for erin and one for fay, so removal has a row to keep.
    for (const char* identity : {"erin", "fay", "erin"})
        ASSERT_TRUE(inMemory->enrollIdentity(faceprint({1, 2, 3, 4}), identity, uuid));
    ASSERT_TRUE(inMemory->removeByIdentity("erin", removed, unsettled));
    EXPECT_EQ(removed, 2u);
    CollectionMetadata described;
    ASSERT_TRUE(inMemory->getCollectionMetadata("enc", described));
    EXPECT_EQ(described.num_faceprints, 1u);
    // Only fay remains: one faceprint, one identity.
    EXPECT_EQ(described.num_identities, 1u);
}

// Another connection holds an exclusive lock, so the store's write waits and then fails; the
// bounds expect a wait of about two seconds with some slack.
TEST_F(SqliteStoreTest, BusyDatabaseFailsEnrolmentAfterTheTimeout) {
    auto store = openStore();
    prepare(*store, "faces");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN EXCLUSIVE takes the write lock at once and holds it until ROLLBACK.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    std::string uuid;
    EXPECT_FALSE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "late", uuid));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 4.0);
    // Releasing the lock lets the next enrolment go through.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Nothing half-written, and the store works again once the lock is gone.
    ASSERT_TRUE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "later", uuid));
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "faces"));
    // One row only: the failed enrolment left nothing behind.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identity, "later");
}

// A row whose template has the wrong byte count is dropped from the load and logged while the rest
// still load.
TEST_F(SqliteStoreTest, TemplatesOfUnexpectedSizeAreSkippedAtLoad) {
    auto store = openStore();
    prepare(*store, "faces");
    std::string uuid;
    ASSERT_TRUE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "kept", uuid));
    // Ten bytes, where a 4-slot template takes 16.
    sql("INSERT INTO faces (uuid, identity, sdk_version, template) VALUES ('u', 'i', 'v', x'00000000000000000000')");
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    // The load still succeeds with the one good row.
    ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "faces"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identity, "kept");
    // The message names the row's uuid, the collection and the byte count found.
    EXPECT_NE(log.str().find("Skipping record u of collection \"faces\": its template is of unexpected size 10 bytes"),
              std::string::npos);
}

// New names must follow the rule, while stored tables are matched by name the way SQLite compares
// identifiers, ignoring ASCII case.
TEST_F(SqliteStoreTest, CollectionNamesFollowTheCommonRuleAndReachTablesAsSqliteDoes) {
    auto store = openStore();
    prepare(*store, "staff");
    std::string uuid;
    ASSERT_TRUE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "in staff", uuid));
    // Stored before the common rule: still reachable under its exact name.
    sql("CREATE TABLE \"Guests\" (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, identity TEXT NOT NULL, sdk_version "
        "TEXT NOT NULL, template BLOB NOT NULL)");
    sql("CREATE TABLE \"Guests_metadata\" (id INTEGER PRIMARY KEY, template_size INTEGER NOT NULL, model_name TEXT "
        "NOT NULL, model_options TEXT NOT NULL, encryption INTEGER NOT NULL, update_timestamp TEXT NOT NULL)");
    // Another collection's metadata table left on its own.
    sql("CREATE TABLE orphan_metadata (id INTEGER PRIMARY KEY, template_size INTEGER NOT NULL)");
    // Snapshot for proving below that case variants create nothing.
    const auto before = tables();
    DbManager::CollectionMetadataInternal metadata;
    std::vector<DbManager::Record> records;
    // Each refused name with a fragment the log must contain. "Orphan" would need the metadata
    // table Orphan_metadata, which SQLite takes for orphan_metadata since it ignores case in
    // names.
    const struct {
        std::string name;
        const char* reason;
    } refused[] = {
        {"Orphan", "SQLite would take it for table \"orphan_metadata\""},
        {"staff_metadata", "must not end with \"_metadata\""},
        {"Staff_Metadata", "must not end with \"_metadata\""},
        {"new collection", "characters from a-z, 0-9"},
        {std::string(55, 'a'), "characters from a-z, 0-9"},
        {"SQLite_x", "not beginning with \"sqlite_\""},
    };
    for (const auto& c : refused) {
        // Reset so the search below sees only this attempt's messages.
        log.str("");
        EXPECT_FALSE(store->createCollection(metadata, c.name)) << c.name;
        EXPECT_NE(log.str().find(c.reason), std::string::npos) << c.name << ": " << log.str();
        // A name refused on creation is refused on deletion as well.
        EXPECT_FALSE(store->deleteCollection(c.name)) << c.name;
    }
    // A case variant of a stored collection is that collection, for creation (nothing new), load and deletion.
    EXPECT_TRUE(store->createCollection(metadata, "Staff"));
    EXPECT_TRUE(store->createCollection(metadata, "guests"));
    EXPECT_EQ(tables(), before);
    ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "STAFF"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identity, "in staff");
    CollectionMetadata described;
    ASSERT_TRUE(store->getCollectionMetadata("sTaFf", described));
    EXPECT_EQ(described.num_faceprints, 1u);
    // Removes the table stored as "Guests".
    EXPECT_TRUE(store->deleteCollection("GUESTS"));

    // Upper case is a plain SQL identifier again.
    EXPECT_TRUE(store->createCollection(metadata, "Visitors"));
    // 54 characters are accepted where 55 were refused above.
    EXPECT_TRUE(store->createCollection(metadata, std::string(54, 'a')));
    EXPECT_TRUE(store->createCollection(metadata, "front-door_2"));
    std::vector<std::string> names;
    ASSERT_TRUE(store->getCollectionNames(names));
    std::sort(names.begin(), names.end());
    // Sorted in byte order, so "Visitors" comes before the lower-case names; "Guests" is gone and
    // "staff" keeps its stored spelling.
    EXPECT_EQ(names, (std::vector<std::string>{"Visitors", std::string(54, 'a'), "front-door_2", "staff"}));
}

// A string that reads like a PostgreSQL one makes no file and is refused; a file of that name, where one exists,
// is opened as any other.
TEST_F(SqliteStoreTest, ConnectionStringOfTheOtherStoreIsRefusedWithoutAFile) {
    // Fragment of the refusal message the log must show for each refused string.
    const std::string refusal = "set `dbms` to POSTGRESQL";
    // Names that look like key=value settings but exist as files here.
    const std::vector<std::string> existing = {"user=alice.db", "faces port=2.db", "dbname = faces"};
    // The temporary stream creates the file empty and closes it at once.
    for (const std::string& name : existing) std::ofstream(dir / name);  // an empty file is an empty database
    // Key=value strings and a URL are refused; a name matching an existing file opens that file.
    // "faces port =2.db" is refused while "faces port=2.db" opens, because only the latter exists.
    const struct {
        std::string connection;
        bool refused;
    } cases[] = {{"host=db dbname=faces password=hidden", true},
                 {"dbname=faces password=hidden", true},
                 {"host = db password= hidden", true},
                 {"service=faces", true},
                 {"faces port =2.db", true},
                 {"postgresql://user:hidden@db/faces", true},
                 {(dir / "host=db dbname=faces password=hidden").string(), true},
                 {"user=alice.db", false},
                 {"faces port=2.db", false},
                 {(dir / "dbname = faces").string(), false},
                 {"faces.db.users=2", false},
                 {path, false}};
    // Saved so the test's working folder can be restored.
    const fs::path workingFolder = fs::current_path();
    fs::current_path(dir);  // where a relative name would be made
    // Only EXPECT checks run inside the loop, so the folder change below is always undone.
    for (const auto& c : cases) {
        log.str("");
        // A fresh store for each case, so no earlier connection carries over.
        auto store = std::make_unique<SqliteDbManager>(qvtest::makeLogger(log), qvtest::storeOptions());
        EXPECT_EQ(store->createConnection(c.connection), !c.refused) << c.connection;
        EXPECT_EQ(store->isInitialized(), !c.refused) << c.connection;
        EXPECT_EQ(log.str().find(refusal) != std::string::npos, c.refused) << c.connection << ": " << log.str();
        // The password text must never be logged, whether the string was refused or not.
        EXPECT_EQ(log.str().find("hidden"), std::string::npos) << log.str();
    }
    fs::current_path(workingFolder);
    // Only the database files named so were made.
    std::vector<std::string> made;
    // Skips the database file, anything beginning with "faces.db" such as the file made for
    // "faces.db.users=2", and the prepared files; anything else was made by a refused string.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find("faces.db") != 0 &&
            std::none_of(existing.begin(), existing.end(), [&](const std::string& e) { return name.find(e) == 0; }))
            made.push_back(name);
    }
    // gtest evaluates the streamed message only when the check fails, so front() is only read when
    // `made` has an entry.
    EXPECT_TRUE(made.empty()) << made.front();
}

// A text file fails at connection; a copy cut to a third of its size fails at connection or, at
// the latest, when its rows are loaded.
TEST_F(SqliteStoreTest, FileThatIsNoDatabaseFailsAtConnect) {
    // One info-level logger writing into `log`, shared by both stores made in the loop.
    auto logger = qvtest::makeLogger(log, spdlog::level::info);
    {
        auto store = openStore();
        prepare(*store, "faces");
        std::string uuid;
        // Sixty rows make the file large enough for a copy cut to a third to stop partway through
        // the data.
        for (int i = 0; i < 60; ++i) ASSERT_TRUE(store->enrollIdentity(faceprint({1, 2, 3, 4}), "x", uuid));
    }
    // Size of the whole file, used to pick the cut point.
    const auto size = fs::file_size(path);
    for (const std::string& damage : {std::string("text"), std::string("truncated")}) {
        if (damage == "text") {
            std::ofstream(path + ".txt") << std::string(8192, 'x');
        } else {
            fs::copy_file(path, path + ".cut");
            fs::resize_file(path + ".cut", size / 3);
        }
        // Default options, so no key is involved in either case.
        SqliteDbManager store(logger, ConfigurationOptions());
        log.str("");
        const std::string file = damage == "text" ? path + ".txt" : path + ".cut";
        const bool connected = store.createConnection(file);
        if (damage == "text") {
            EXPECT_FALSE(connected);
            // "file is not a database" is SQLite's own message for a file without a database
            // header.
            EXPECT_NE(log.str().find("file is not a database"), std::string::npos) << log.str();
            EXPECT_FALSE(store.isInitialized());
        } else if (connected) {
            // Cut below its first page SQLite notices at once; cut later, at the latest when reading the rows.
            std::vector<DbManager::Record> records;
            DbManager::CollectionMetadataInternal metadata;
            EXPECT_FALSE(qvtest::loadRecords(store, records, metadata, "faces"));
            // The load fails with a message beginning "SQLite could not".
            EXPECT_NE(log.str().find("SQLite could not"), std::string::npos) << log.str();
        }
    }
}

// A store before any connection, then one collection's life from creation to deletion.
TEST_F(SqliteStoreTest, ConnectionAndCollectionLifecycle) {
    ConfigurationOptions options;
    auto logger = qvtest::makeLogger(log, spdlog::level::info);
    SqliteDbManager store(logger, options);
    // SQLite cannot make a file inside a folder that does not exist.
    EXPECT_FALSE(store.createConnection((dir / "missing" / "x.db").string()));
    EXPECT_FALSE(store.isInitialized());
    std::vector<std::string> names;
    // Asking for collections before a connection throws rather than returning false.
    EXPECT_THROW(store.getCollectionNames(names), std::runtime_error);
    std::string connection;
    // No connection string is reported until a connection exists.
    EXPECT_FALSE(store.getDatabaseConnectionString(connection));

    ASSERT_TRUE(store.createConnection(path));
    ASSERT_TRUE(store.getDatabaseConnectionString(connection));
    // The string given back is the path that was opened.
    EXPECT_EQ(connection, path);
    DbManager::CollectionMetadataInternal metadata = metadataOf(9, true);
    ASSERT_TRUE(store.createCollection(metadata, "a"));
    // A new collection's metadata comes back with templateSize 0, while encrypted stays as it was
    // passed in.
    EXPECT_EQ(metadata.templateSize, 0u);
    EXPECT_TRUE(metadata.encrypted);
    metadata = metadataOf(9);
    ASSERT_TRUE(store.createCollection(metadata, "a"));
    // A second create on an existing name leaves the passed metadata alone, so templateSize stays
    // 9.
    EXPECT_EQ(metadata.templateSize, 9u);  // existing collection: untouched

    std::vector<DbManager::Record> records;
    ASSERT_TRUE(qvtest::loadRecords(store, records, metadata, "a"));
    // Loading the collection makes it the store's current collection.
    EXPECT_TRUE(store.isCollectionInitialized());
    CollectionMetadata summary;
    summary.model_name = "caller";
    ASSERT_TRUE(store.getCollectionMetadata("a", summary));
    // With no templates enrolled the summary keeps the caller's values and only a message is
    // logged.
    EXPECT_EQ(summary.model_name, "caller");
    EXPECT_NE(log.str().find("No templates have been enrolled into collection, therefore collection has no metadata"),
              std::string::npos);
    ASSERT_TRUE(store.deleteCollection("a"));
    // Deleting the current collection leaves the store with no collection.
    EXPECT_FALSE(store.isCollectionInitialized());
    EXPECT_FALSE(store.deleteCollection("a"));
    EXPECT_NE(log.str().find("Cannot delete collection. Collection \"a\" does not exist!"), std::string::npos);
    // A deleted collection fails to load with false rather than a throw.
    EXPECT_FALSE(qvtest::loadRecords(store, records, metadata, "a"));
}

// An encrypted file in the older layout is read wherever the file or folder is read-only, where
// writes are refused, and is upgraded once a process can write.
TEST_F(SqliteStoreTest, AnEarlierVersionsEncryptedFileLoadsWhereItCannotBeWritten) {
    const std::string key = "the key";
    {
        auto store = openStore(key);
        DbManager::CollectionMetadataInternal metadata;
        ASSERT_TRUE(store->createCollection(metadata, "faces"));
        std::vector<DbManager::Record> records;
        ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "faces"));
        // The fixed metadata and each print share the model name "custom".
        DbManager::CollectionMetadataInternal fixed = metadataOf(4, true);
        fixed.modelName = "custom";
        ASSERT_TRUE(store->writeCollectionMetadata(fixed));
        std::string uuid;
        for (const auto& vector : {std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}, std::vector<float>{1, 0, 0, 0}}) {
            Faceprint print = faceprint(vector);
            print.model_name = "custom";
            ASSERT_TRUE(store->enrollIdentity(print, "person", uuid));
        }
    }
    // As the version before rows were authenticated left it.
    sql("ALTER TABLE faces DROP COLUMN mac");
    sql("ALTER TABLE faces_metadata DROP COLUMN key_check");
    // Each case makes either the file or its folder read-only; folder 0555 keeps SQLite from
    // creating files beside the database.
    const struct {
        const char* what;
        fs::perms file, folder;
    } cases[] = {{"read-only file", fs::perms(0444), fs::perms(0777)},
                 {"read-only folder", fs::perms(0644), fs::perms(0555)}};
    for (const auto& c : cases) {
        fs::permissions(path, c.file);
        fs::permissions(dir, c.folder);
        // In a process that the permissions bind (the superuser's are not).
        const pid_t child = fork();
        if (child == 0) {
            // setgid must come before setuid, since a process that has given up root can no longer
            // change its group; exit code 2 marks a failed switch.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            std::ostringstream lines;
            SqliteDbManager store(qvtest::makeLogger(lines), qvtest::storeOptions(key));
            std::vector<DbManager::Record> records;
            DbManager::CollectionMetadataInternal metadata;
            // The load is attempted only if the connection succeeded.
            const bool loaded = store.createConnection(path) && qvtest::loadRecords(store, records, metadata, "faces");
            const bool warned = lines.str().find("is read in the layout of an earlier version") != std::string::npos;
            std::string uuid;
            const bool refused = !store.enrollIdentity(faceprint({1, 0, 0, 0}), "x", uuid);
            // Success needs both rows loaded, the layout warning logged and the write refused.
            if (loaded && records.size() == 2 && warned && refused) _exit(0);
            // stderr is unbuffered, so the log reaches the output before _exit.
            std::fprintf(stderr, "%s", lines.str().c_str());  // the test's output tells why
            // _exit leaves without running the parent's gtest cleanup or exit handlers in the
            // child.
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Permissions are put back before checking, so the next case and TearDown's remove_all can
        // work in the folder.
        fs::permissions(dir, fs::perms(0755));
        fs::permissions(path, fs::perms(0644));
        // Only a normal exit with status 0 counts; a status of 2 means the child could not drop
        // its privileges.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    }
    // A process that can write upgrades it at its load.
    auto store = openStore(key);
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "faces"));
    // The message counts the 2 rows whose tags were filled in.
    EXPECT_NE(log.str().find("took its id and key check and the tags of 2 records"), std::string::npos) << log.str();
}
