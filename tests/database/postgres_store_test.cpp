// The PostgreSQL store against a real server: connection strings, creating
// the database, collections and their names, awkward identities, encryption
// and damaged rows.
#include <cstring>

#include <sstream>

#include <gtest/gtest.h>

#include "postgres_test_support.h"
#include "tests/common/thrown.h"
#include "util/encoding.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

// The two tables of a collection as an older version made them: no index beside the primary key, and a
// metadata table whose name the server cut to 63 bytes.
void createOlderCollection(PlainConnection& plain, const std::string& name) {
    plain.query("CREATE TABLE \"" + name +
                "\" (id BIGSERIAL PRIMARY KEY NOT NULL, uuid TEXT NOT NULL, identity bytea NOT NULL, sdk_version "
                "TEXT, template bytea NOT NULL)");
    plain.query("CREATE TABLE \"" + name +
                "_metadata\" (id BIGSERIAL PRIMARY KEY NOT NULL, template_size INT NOT NULL, model_name TEXT NOT "
                "NULL, model_options TEXT NOT NULL, encryption BOOLEAN NOT NULL)");
}

class PostgresStoreTest : public ::testing::Test {
  protected:
    std::unique_ptr<TestMatcher> makeMatcher(const std::string& key = "", InternalConfig config = listenerConfig()) {
        return std::make_unique<TestMatcher>(postgresOptions(key), makeLineLogger(sink), config);
    }

    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
};

TEST(PostgresConnectionString, DatabaseNameByLibpqRules) {
    const std::pair<const char*, const char*> named[] = {
        {"host=db dbname=faces user=app", "faces"},
        {"host=db dbname = faces", "faces"},
        {"dbname='my faces' host=db", "my faces"},
        {"dbname='it\\'s' host=db", "it's"},
        {"dbname=a=b", "a=b"},
        {"postgresql://app@db:5432/faces?connect_timeout=3", "faces"},
        {"postgresql://db/?dbname=other", "other"},
    };
    for (const auto& [text, name] : named) EXPECT_EQ(PostgresDbManager::parseConnectionString(text), name) << text;

    for (const char* text : {"host=db user=app", "host=db dbname=", "postgresql://db:5432", ""})
        EXPECT_EQ(thrown([&] { PostgresDbManager::parseConnectionString(text); }), "Error, must specify database name")
            << text;
}

TEST(PostgresConnectionString, ErrorsNeverEchoTheString) {
    // A value mistaken for a key, an unterminated quote, an unknown key: the
    // message must not carry the password.
    for (const char* text : {"password=hunter2 dbname", "password='hunter2 dbname=faces", "hunter2 dbname=faces",
                             "postgresql://app:hunter2@db/faces?colour=blue"}) {
        const std::string message = thrown([&] { PostgresDbManager::parseConnectionString(text); });
        EXPECT_EQ(message.rfind("Error, poorly formed database connection string", 0), 0u) << text << ": " << message;
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    }
    EXPECT_EQ(thrown([] { PostgresDbManager::parseConnectionString("dbname=faces colour=blue"); }),
              "Error, poorly formed database connection string: unknown key colour");
}

TEST_F(PostgresStoreTest, ConnectCreatesTheDatabaseAndAFailureLeavesNoConnection) {
    QV_REQUIRE_POSTGRES(server);
    auto matcher = makeMatcher();
    PostgresDbManager& store = storeOf(*matcher);
    std::string held;
    EXPECT_FALSE(store.getDatabaseConnectionString(held));

    EXPECT_EQ(matcher->createDatabaseConnection(server + " dbname=Faces"), ErrorCode::DATABASE_CONNECTION_ERROR);
    EXPECT_TRUE(sink->contains("Database name must be all lowercase"));
    EXPECT_FALSE(store.isInitialized());

    // Missing database: made through template1, then connected to.
    const std::string conninfo = databaseFor(server);
    ASSERT_EQ(matcher->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    EXPECT_TRUE(store.isInitialized());
    ASSERT_TRUE(store.getDatabaseConnectionString(held));
    EXPECT_EQ(held, conninfo);
    // Connecting again to the existing database works the same.
    ASSERT_EQ(matcher->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);

    // A server that cannot be reached: the error reaches the caller, the
    // earlier connection is gone and no template1 connection is kept.
    EXPECT_THROW(store.createConnection(server + " port=1 dbname=faces"), Qelvaris::DatabaseUnreachable);
    EXPECT_TRUE(sink->contains("please be sure to set the environment variable HOSTED_DATABASE=true"));
    EXPECT_FALSE(store.isInitialized());
    EXPECT_FALSE(store.getDatabaseConnectionString(held));

    // A hosted database is never created.
    InternalConfig hosted = listenerConfig();
    hosted.hostedDatabase = true;
    auto hostedMatcher = makeMatcher("", hosted);
    EXPECT_THROW(storeOf(*hostedMatcher).createConnection(databaseFor(server, "_missing")),
                 Qelvaris::DatabaseUnreachable);
    EXPECT_FALSE(storeOf(*hostedMatcher).isInitialized());
}

TEST_F(PostgresStoreTest, CollectionNamesCreationListingAndDeletion) {
    QV_REQUIRE_POSTGRES(server);
    auto matcher = makeMatcher();
    ASSERT_EQ(matcher->createDatabaseConnection(databaseFor(server)), ErrorCode::NO_ERROR);
    PostgresDbManager& store = storeOf(*matcher);

    const std::string longest(54, 'n');  // "_metadata" brings it to PostgreSQL's 63 bytes
    EXPECT_EQ(matcher->createCollection(longest), ErrorCode::NO_ERROR);
    EXPECT_EQ(matcher->createCollection(longest + "x"), ErrorCode::COLLECTION_CREATION_ERROR);
    EXPECT_TRUE(sink->contains("Collection name must be between 1 and 54 bytes long"));
    EXPECT_EQ(matcher->createCollection(""), ErrorCode::COLLECTION_CREATION_ERROR);
    EXPECT_EQ(matcher->createCollection("Faces"), ErrorCode::COLLECTION_CREATION_ERROR);
    EXPECT_TRUE(sink->contains("Collection name must be all lowercase"));
    EXPECT_EQ(matcher->loadCollection(longest + "x"), ErrorCode::NO_COLLECTION_FOUND);

    // Hostile names are refused; one that the rule takes still needs quoting.
    DbManager::CollectionMetadataInternal metadata;
    EXPECT_FALSE(store.createCollection(metadata, "we\"ird name;drop"));
    EXPECT_TRUE(sink->contains("characters from a-z, 0-9"));
    const std::string odd = "we-ird-name";
    metadata.templateSize = 7;
    metadata.encrypted = true;
    ASSERT_TRUE(store.createCollection(metadata, odd));
    EXPECT_EQ(metadata.templateSize, 0u);
    EXPECT_TRUE(metadata.encrypted);
    metadata.templateSize = 7;
    ASSERT_TRUE(store.createCollection(metadata, odd));  // exists: record untouched
    EXPECT_EQ(metadata.templateSize, 7u);

    // A table without its metadata companion is no collection.
    PlainConnection plain(databaseFor(server));
    plain.query("CREATE TABLE lonely (id INT)");
    std::vector<std::string> names{"kept"};
    ASSERT_EQ(matcher->getCollectionNames(names), ErrorCode::NO_ERROR);
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", longest, odd}));

    ASSERT_EQ(matcher->loadCollection(odd), ErrorCode::NO_ERROR);
    EXPECT_TRUE(store.isCollectionInitialized());
    ASSERT_EQ(matcher->deleteCollection(odd), ErrorCode::NO_ERROR);
    EXPECT_FALSE(store.isCollectionInitialized());
    EXPECT_EQ(matcher->deleteCollection(odd), ErrorCode::COLLECTION_DELETION_ERROR);
    EXPECT_TRUE(sink->contains("Cannot delete collection. Collection \"we-ird-name\" does not exist!"));
    EXPECT_EQ(plain.query("SELECT 1 FROM pg_tables WHERE tablename LIKE 'we%'").size(), 0u);
}

TEST_F(PostgresStoreTest, CollectionsNamedBeforeThe54ByteRuleStillWork) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = makeMatcher();
    ASSERT_EQ(matcher->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    PlainConnection plain(conninfo);
    plain.query("SET client_min_messages = warning");
    std::vector<std::string> names;
    for (std::size_t length : {55u, 60u, 62u}) {
        const std::string name(length, 'o');
        names.push_back(name);
        createOlderCollection(plain, name);
    }
    std::vector<std::string> listed;
    ASSERT_EQ(matcher->getCollectionNames(listed), ErrorCode::NO_ERROR);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);

    for (const std::string& name : names) {
        ASSERT_EQ(matcher->loadCollection(name), ErrorCode::NO_ERROR) << name.size();
        std::string uuid;
        ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "kept", uuid), ErrorCode::NO_ERROR) << name.size();
        CollectionMetadata described;
        ASSERT_EQ(matcher->getCollectionMetadata(name, described), ErrorCode::NO_ERROR);
        EXPECT_EQ(described.num_faceprints, 1u);
        EXPECT_EQ(described.feature_vector_size_bytes, SLOTS);
        ASSERT_EQ(matcher->deleteCollection(name), ErrorCode::NO_ERROR) << name.size();
    }
    EXPECT_EQ(plain.query("SELECT tablename FROM pg_tables WHERE tablename LIKE 'ooo%'").size(), 0u);
    // A new collection still leaves room for its metadata table's whole name.
    EXPECT_EQ(matcher->createCollection(names[1]), ErrorCode::COLLECTION_CREATION_ERROR);
    EXPECT_EQ(matcher->loadCollection(std::string(64, 'o')), ErrorCode::NO_COLLECTION_FOUND);
    EXPECT_TRUE(sink->contains("Collection name must be between 1 and 63 bytes long"));
}

TEST_F(PostgresStoreTest, UuidAndIdentityAreIndexedAndUuidsUnique) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = makeMatcher();
    ASSERT_EQ(matcher->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    PlainConnection plain(conninfo);
    // A new collection, and tables of an older version without indexes, one of them holding a UUID twice.
    ASSERT_EQ(matcher->createCollection("fresh"), ErrorCode::NO_ERROR);
    for (const char* name : {"older", "doubled"}) createOlderCollection(plain, name);
    const std::vector<float> vector = seededFaceprint(1).feature_vector;
    for (int copy = 0; copy < 2; ++copy)
        plain.query(
            "INSERT INTO doubled (uuid, identity, template) VALUES ('aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', "
            "'twice', decode('" +
            hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex'))");

    const struct {
        const char* name;
        const char* uuidIndex;
    } cases[] = {{"fresh", "CREATE UNIQUE INDEX"}, {"older", "CREATE UNIQUE INDEX"}, {"doubled", "CREATE INDEX"}};
    for (const auto& c : cases) {
        ASSERT_EQ(matcher->loadCollection(c.name), ErrorCode::NO_ERROR) << c.name;
        ASSERT_EQ(matcher->loadCollection(c.name), ErrorCode::NO_ERROR) << c.name;  // nothing made twice
        const auto indexes = plain.query(std::string("SELECT indexdef FROM pg_indexes WHERE tablename = '") + c.name +
                                         "' AND indexname NOT LIKE '%pkey' ORDER BY indexdef");
        ASSERT_EQ(indexes.size(), 2u) << c.name;
        EXPECT_EQ(indexes[0][0].rfind("CREATE INDEX", 0), 0u) << indexes[0][0];
        EXPECT_NE(indexes[0][0].find("(identity)"), std::string::npos) << indexes[0][0];
        const std::string& uuid = indexes[indexes[1][0].find("(uuid)") != std::string::npos ? 1 : 0][0];
        EXPECT_NE(uuid.find("(uuid)"), std::string::npos) << c.name;
        EXPECT_EQ(uuid.rfind(c.uuidIndex, 0), 0u) << uuid;
    }
    EXPECT_TRUE(sink->contains("Unable to index the uuid column of collection \"doubled\""));
}

// A role that may read and write the tables of `public` but owns none of them, with (or without) a schema of its
// own first on its search path. Dropped again when the test's database goes.
class TableRole {
  public:
    TableRole(PlainConnection& plain, const std::string& conninfo, bool ownSchema)
        : plain(plain), name("qv_role_" + std::to_string(getpid())), conninfo(conninfo) {
        plain.query("SET client_min_messages = warning");
        plain.query("CREATE ROLE " + name + " LOGIN PASSWORD 'app'");
        if (ownSchema) plain.query("CREATE SCHEMA AUTHORIZATION " + name);
        plain.query("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + name);
        plain.query("GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO " + name);
    }
    ~TableRole() {
        plain.query("DROP OWNED BY " + name);
        plain.query("DROP ROLE " + name);
    }
    std::string connection() const { return conninfo + " user=" + name + " password=app"; }

    PlainConnection& plain;
    const std::string name;
    const std::string conninfo;
};

TEST_F(PostgresStoreTest, ARoleWithASchemaOfItsOwnReachesCollectionsThroughItsSearchPath) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto admin = makeMatcher();
    ASSERT_TRUE(openCollection(*admin, conninfo, "staff"));
    std::string uuid;
    ASSERT_EQ(admin->enrollIdentity(seededFaceprint(1), "public person", uuid), ErrorCode::NO_ERROR);
    PlainConnection plain(conninfo);
    const TableRole role(plain, conninfo, true);
    {
        // The role's processes find public.staff as SQL finds it (their own schema has none): creating it makes
        // nothing, and they read and write the one collection.
        auto first = makeMatcher(), second = makeMatcher();
        for (TestMatcher* matcher : {first.get(), second.get()}) {
            ASSERT_TRUE(openCollection(*matcher, role.connection(), "staff"));
            EXPECT_EQ(identitiesHeld(*matcher, "staff"), std::vector<std::string>{"public person"});
        }
        EXPECT_EQ(plain.query("SELECT to_regclass('" + role.name + ".staff') IS NULL"),
                  std::vector<std::vector<std::string>>{{"t"}});
        ASSERT_EQ(first->enrollIdentity(seededFaceprint(3), "role person", uuid), ErrorCode::NO_ERROR);
        const std::vector<std::string> both = {"public person", "role person"};
        EXPECT_TRUE(waitFor([&] { return identitiesHeld(*second, "staff") == both; }, std::chrono::milliseconds(4000)));
        EXPECT_TRUE(waitFor([&] { return identitiesHeld(*admin, "staff") == both; }, std::chrono::milliseconds(4000)));
        // A new collection goes where SQL creates an unqualified table: the role's schema, which lists beside
        // public's.
        ASSERT_EQ(second->createCollection("own"), ErrorCode::NO_ERROR);
        EXPECT_EQ(plain.query("SELECT to_regclass('" + role.name + ".own') IS NOT NULL"),
                  std::vector<std::vector<std::string>>{{"t"}});
        std::vector<std::string> names;
        ASSERT_EQ(second->getCollectionNames(names), ErrorCode::NO_ERROR);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"own", "staff"}));
        // The administrator, whose path has no such schema, lists only public's.
        names.clear();
        ASSERT_EQ(admin->getCollectionNames(names), ErrorCode::NO_ERROR);
        EXPECT_EQ(names, std::vector<std::string>{"staff"});
    }
}

TEST_F(PostgresStoreTest, ARoleThatOwnsNoTableLoadsAndWritesEncryptedCollections) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    const std::string key = "the key";
    auto admin = makeMatcher(key);
    ASSERT_EQ(admin->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    std::string uuid;
    for (const char* name : {"current", "older"}) {
        ASSERT_EQ(admin->createCollection(name), ErrorCode::NO_ERROR);
        ASSERT_EQ(admin->loadCollection(name), ErrorCode::NO_ERROR);
        ASSERT_EQ(admin->enrollIdentity(seededFaceprint(1), "first", uuid), ErrorCode::NO_ERROR);
    }
    // No process of this version holds "older" while it is put back as the version before left it: one that held
    // it would read it again at once, as the owner, and give it its columns back.
    admin.reset();
    PlainConnection plain(conninfo);
    // "older" as the version before rows were authenticated left it.
    plain.query("ALTER TABLE older DROP COLUMN mac");
    plain.query("ALTER TABLE older_metadata DROP COLUMN key_check");
    const TableRole role(plain, conninfo, false);

    // A collection of this version: loads and enrolments at once, none of them changing the tables' layout.
    {
        constexpr int LOADS = 8, ENROLMENTS = 40;
        auto loader = makeMatcher(key), writer = makeMatcher(key);
        for (TestMatcher* matcher : {loader.get(), writer.get()}) {
            ASSERT_EQ(matcher->createDatabaseConnection(role.connection()), ErrorCode::NO_ERROR);
            ASSERT_EQ(matcher->loadCollection("current"), ErrorCode::NO_ERROR);
        }
        std::atomic<int> failed{0};
        std::thread loads([&] {
            for (int i = 0; i < LOADS; ++i)
                if (loader->loadCollection("current") != ErrorCode::NO_ERROR) ++failed;
        });
        for (int i = 0; i < ENROLMENTS; ++i)
            if (writer->enrollIdentity(seededFaceprint(10 + i), "person " + std::to_string(i), uuid) !=
                ErrorCode::NO_ERROR)
                ++failed;
        loads.join();
        EXPECT_EQ(failed, 0);
        EXPECT_FALSE(sink->contains("deadlock"));
        EXPECT_FALSE(sink->contains("must be owner"));
        EXPECT_EQ(plain.query("SELECT count(*) FROM current"),
                  std::vector<std::vector<std::string>>{{std::to_string(ENROLMENTS + 1)}});
    }
    // An older collection: read in its own layout with one warning; a write needs the columns the role may not add.
    {
        auto reader = makeMatcher(key);
        ASSERT_EQ(reader->createDatabaseConnection(role.connection()), ErrorCode::NO_ERROR);
        ASSERT_EQ(reader->loadCollection("older"), ErrorCode::NO_ERROR);
        EXPECT_EQ(identitiesHeld(*reader, "older"), std::vector<std::string>{"first"});
        EXPECT_EQ(sink->count("is read in the layout of an earlier version"), 1u);
        bool written = false;
        try {
            written = reader->enrollIdentity(seededFaceprint(2), "second", uuid) == ErrorCode::NO_ERROR;
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(written);
    }
    // The owner (a process that never held it) takes the new layout, the id and the tags.
    auto owner = makeMatcher(key);
    ASSERT_EQ(owner->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    ASSERT_EQ(owner->loadCollection("older"), ErrorCode::NO_ERROR);
    ASSERT_EQ(owner->enrollIdentity(seededFaceprint(2), "second", uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(plain.query("SELECT count(*) FROM older WHERE mac IS NOT NULL"),
              std::vector<std::vector<std::string>>{{"2"}});
}

// The role's password changed and its sessions ended: every call that needs the server fails saying what the
// server said (the refused password), not only that no connection could be made; the password itself is never
// shown.
TEST_F(PostgresStoreTest, AChangedPasswordIsNamedInTheError) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto admin = makeMatcher();
    ASSERT_EQ(admin->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    ASSERT_EQ(admin->createCollection("guarded"), ErrorCode::NO_ERROR);
    PlainConnection plain(conninfo);
    const TableRole role(plain, conninfo, false);
    InternalConfig config = listenerConfig();
    config.numDbRetries = 1;  // one attempt
    auto matcher = makeMatcher("", config);
    ASSERT_EQ(matcher->createDatabaseConnection(role.connection()), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("guarded"), ErrorCode::NO_ERROR);
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(1), "before", uuid), ErrorCode::NO_ERROR);

    plain.query("ALTER ROLE " + role.name + " PASSWORD 'changed'");
    plain.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role.name + "'");
    // The write that meets the ended session, then a later one that first tries to connect again.
    for (unsigned seed : {2u, 3u}) {
        const std::string message = thrown([&] { matcher->enrollIdentity(seededFaceprint(seed), "after", uuid); });
        EXPECT_EQ(message.rfind("Error: the database is unreachable (", 0), 0u) << message;
        EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
        EXPECT_EQ(message.find("changed"), std::string::npos) << message;
        EXPECT_EQ(message.find("password=app"), std::string::npos) << message;
    }
}

TEST_F(PostgresStoreTest, AwkwardIdentitiesRoundTripAndAreRemovedExactly) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto writer = makeMatcher();
    ASSERT_TRUE(openCollection(*writer, conninfo, "people"));

    const std::vector<std::string> identities = {
        "two  spaces", "o'brien", "back\\slash", "\\x41", " lead and trail ", "\"quoted\"", "tab\there", "ünïcødé", "",
    };
    std::vector<std::string> uuids;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        std::string uuid;
        ASSERT_EQ(writer->enrollIdentity(seededFaceprint(static_cast<unsigned>(i)), identities[i], uuid),
                  ErrorCode::NO_ERROR)
            << identities[i];
        uuids.push_back(uuid);
    }

    // A notice payload must stay below 8000 bytes: such an enrolment fails as a whole.
    std::string refused;
    EXPECT_EQ(writer->enrollIdentity(seededFaceprint(99), std::string(8000, 'x'), refused),
              ErrorCode::ENROLLMENT_ERROR);
    EXPECT_EQ(refused.size(), 36u);

    // Another store reads them back byte for byte, templates included.
    auto reader = makeMatcher();
    ASSERT_EQ(reader->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(storeOf(*reader), records, metadata, "people"));
    ASSERT_EQ(records.size(), identities.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].identity, identities[i]);
        EXPECT_EQ(records[i].uuid, uuids[i]);
        EXPECT_EQ(records[i].featureVector, seededFaceprint(static_cast<unsigned>(i)).feature_vector);
    }
    EXPECT_EQ(metadata.templateSize, SLOTS);
    EXPECT_EQ(metadata.modelName, "qvv5");

    CollectionMetadata described;
    ASSERT_EQ(reader->getCollectionMetadata("people", described), ErrorCode::NO_ERROR);
    EXPECT_EQ(described.num_faceprints, identities.size());
    EXPECT_EQ(described.num_identities, identities.size());
    EXPECT_EQ(described.feature_vector_size_bytes, SLOTS);

    // Removal compares the stored bytes: the backslash identities go, nothing else.
    PlainConnection plain(conninfo);
    for (const char* identity : {"back\\slash", "\\x41"}) {
        uint32_t removed = 0;
        ASSERT_EQ(writer->removeByIdentity(identity, removed), ErrorCode::NO_ERROR);
        EXPECT_EQ(removed, 1u);
    }
    EXPECT_EQ(plain.query("SELECT 1 FROM people").size(), identities.size() - 2);
    EXPECT_EQ(plain.query("SELECT 1 FROM people WHERE identity = " + plain.literal("o'brien") + "::bytea").size(), 1u);
}

TEST_F(PostgresStoreTest, MetadataIsTheFirstRowWritten) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = makeMatcher();
    ASSERT_EQ(matcher->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->createCollection("meta"), ErrorCode::NO_ERROR);
    PlainConnection plain(conninfo);
    plain.query(
        "INSERT INTO meta_metadata (template_size, model_name, model_options, encryption) VALUES "
        "(16, 'qvv5', 'none', false)");
    // Later rows, also ones the server may return first after an update, never win.
    for (int i = 0; i < 20; ++i)
        plain.query(
            "INSERT INTO meta_metadata (template_size, model_name, model_options, encryption) VALUES "
            "(256, 'qvv6', 'matchSpeedOpt', false)");
    plain.query("UPDATE meta_metadata SET model_name = 'qvv5' WHERE id = 1");
    plain.query("INSERT INTO meta (uuid, identity, template) VALUES ('u', 'x', " +
                plain.literal(std::string(SLOTS * 4, 'a')) + "::bytea)");
    ASSERT_EQ(matcher->loadCollection("meta"), ErrorCode::NO_ERROR);
    CollectionMetadata described;
    ASSERT_EQ(matcher->getCollectionMetadata("meta", described), ErrorCode::NO_ERROR);
    EXPECT_EQ(described.feature_vector_size_bytes, SLOTS);
    EXPECT_EQ(described.model_name, "qvv5");
    EXPECT_FALSE(described.model_options.fr_vector_compression);
}

TEST_F(PostgresStoreTest, OldSchemaCollectionsAreReadAndWritten) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = makeMatcher();
    ASSERT_EQ(matcher->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    // Identities as text, metadata without the encryption column.
    PlainConnection plain(conninfo);
    plain.query(
        "CREATE TABLE legacy (id BIGSERIAL PRIMARY KEY NOT NULL, uuid TEXT NOT NULL, identity TEXT NOT NULL, "
        "sdk_version TEXT, template bytea NOT NULL)");
    plain.query(
        "CREATE TABLE legacy_metadata (id BIGSERIAL PRIMARY KEY NOT NULL, template_size INT NOT NULL, "
        "model_name TEXT NOT NULL, model_options TEXT NOT NULL)");
    const std::vector<float> vector = seededFaceprint(1).feature_vector;
    plain.query(
        "INSERT INTO legacy (uuid, identity, template) VALUES ('aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', "
        "'old\\timer', decode('" +
        hexOf(vector.data(), vector.size() * sizeof(float)) + "', 'hex'))");

    ASSERT_EQ(matcher->loadCollection("legacy"), ErrorCode::NO_ERROR);
    EXPECT_EQ(identitiesHeld(*matcher, "legacy"), std::vector<std::string>{"old\\timer"});
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(seededFaceprint(2), "new one", uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(plain.query("SELECT template_size, model_name, model_options FROM legacy_metadata"),
              (std::vector<std::vector<std::string>>{{"16", "qvv5", "none"}}));
    uint32_t removed = 0;
    ASSERT_EQ(matcher->removeByIdentity("old\\timer", removed), ErrorCode::NO_ERROR);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(plain.query("SELECT identity FROM legacy"), std::vector<std::vector<std::string>>{{"new one"}});

    auto keyed = makeMatcher("k");
    ASSERT_EQ(keyed->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> listed;
    EXPECT_EQ(thrown([&] { keyed->getCollectionIdentities("legacy", listed); }),
              "Error, encryption is enabled in SDK but trying to access database which uses old schema");
}

TEST_F(PostgresStoreTest, EncryptedCollectionsHoldNothingInTheClear) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = makeMatcher("collection key");
    ASSERT_TRUE(openCollection(*matcher, conninfo, "sealed"));
    const std::string identity = "Jane Q. Public";
    const Faceprint faceprint = seededFaceprint(7);
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(faceprint, identity, uuid), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->enrollIdentity(faceprint, identity, uuid), ErrorCode::NO_ERROR);

    PlainConnection plain(conninfo);
    const auto rows = plain.query("SELECT encode(identity, 'hex'), encode(template, 'hex') FROM sealed");
    ASSERT_EQ(rows.size(), 2u);
    const std::string plainIdentity = hexOf(identity.data(), identity.size());
    for (const auto& row : rows) {
        EXPECT_EQ(row[0].size(), 2 * (identity.size() + 16));
        EXPECT_EQ(row[1].size(), 2 * (SLOTS * 4 + 16));
        EXPECT_EQ(row[0].find(plainIdentity), std::string::npos);
        for (std::size_t slot = 0; slot < SLOTS; ++slot)  // not even one float slot shows
            EXPECT_EQ(row[1].find(hexOf(&faceprint.feature_vector[slot], 4)), std::string::npos);
    }
    EXPECT_NE(rows[0][0], rows[1][0]);  // a fresh IV for every value

    CollectionMetadata described;
    ASSERT_EQ(matcher->getCollectionMetadata("sealed", described), ErrorCode::NO_ERROR);
    EXPECT_TRUE(described.encrypted);
    EXPECT_EQ(described.num_identities, 1u);  // counted deciphered: the enciphered values all differ
    EXPECT_EQ(described.num_faceprints, 2u);

    // Same key: read back in the clear. No encryption: refused.
    auto reader = makeMatcher("collection key");
    ASSERT_EQ(reader->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> listed;
    ASSERT_EQ(reader->getCollectionIdentities("sealed", listed), ErrorCode::NO_ERROR);
    EXPECT_EQ(listed.count(identity), 2u);
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(storeOf(*reader), records, metadata, "sealed"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].featureVector, faceprint.feature_vector);
    EXPECT_EQ(records[0].identity, identity);

    auto unkeyed = makeMatcher();
    ASSERT_EQ(unkeyed->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    EXPECT_EQ(thrown([&] { unkeyed->loadCollection("sealed"); }),
              "Error, trying to load encrypted database. Must enable encryption in SDK.");
    // Its identities would be ciphertext: listing them is refused as the load is.
    listed.clear();
    EXPECT_EQ(thrown([&] { unkeyed->getCollectionIdentities("sealed", listed); }),
              "Error, trying to load encrypted database. Must enable encryption in SDK.");
    EXPECT_TRUE(listed.empty());
}

TEST_F(PostgresStoreTest, DamagedRowsAreRefused) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = makeMatcher();
    ASSERT_EQ(matcher->createDatabaseConnection(conninfo), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->createCollection("damaged"), ErrorCode::NO_ERROR);
    PlainConnection plain(conninfo);
    plain.query("INSERT INTO damaged (uuid, identity, template) VALUES ('u', 'x', " +
                plain.literal(std::string(510, 'a')) + "::bytea)");
    // Left out with a log line; the collection loads.
    EXPECT_EQ(matcher->loadCollection("damaged"), ErrorCode::NO_ERROR);
    EXPECT_TRUE(
        sink->contains("Skipping record u of collection \"damaged\": its template is of unexpected size 510 bytes"));
}

}  // namespace

TEST_F(PostgresStoreTest, AnotherSdkMayConnectToTheSameDatabaseHoweverSpelled) {
    QV_REQUIRE_POSTGRES(server);
    const std::string conninfo = databaseFor(server);
    auto matcher = makeMatcher();
    const uint64_t first = 1, second = 2;
    const auto loadByFirst = [&] {
        ASSERT_EQ(matcher->connectFor(first, conninfo), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->createCollection("staff"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->loadFor(first, [&] { return matcher->loadCollection("staff"); }), ErrorCode::NO_ERROR);
    };
    // The same parameters in the address form.
    std::string query;
    std::istringstream pairs(conninfo);
    for (std::string pair; pairs >> pair;) query += (query.empty() ? "" : "&") + pair;
    const struct {
        std::string connection;
        bool same;
        bool clone;  // the string reaches a cluster made from a base backup of the server
    } cases[] = {{conninfo + " application_name=second", true, false},
                 {"postgresql:///?" + query, true, false},
                 {databaseFor(server, "_other"), false, false},
                 {conninfo, false, true}};
    for (const auto& c : cases) {
        loadByFirst();
        if (c.same) {
            EXPECT_EQ(matcher->connectFor(second, c.connection), ErrorCode::NO_ERROR) << c.connection;
        } else if (!c.clone) {
            PlainConnection(server).query("CREATE DATABASE " + c.connection.substr(c.connection.rfind("dbname=") + 7));
            EXPECT_THROW(matcher->connectFor(second, c.connection), std::runtime_error) << c.connection;
        } else {
            // The same system identifier and database name, with the collection loaded: still another server,
            // whose rows the first SDK's caller never named.
            const ClonedServer clone(server);
            if (!clone.problem().empty()) {
                if (postgresRequired()) ADD_FAILURE() << clone.problem();
                std::cerr << "No cloned cluster (" << clone.problem() << "): that case is left out\n";
                continue;
            }
            EXPECT_THROW(matcher->connectFor(second, clone.reach(c.connection)), std::runtime_error);
            EXPECT_EQ(PlainConnection(clone.reach(c.connection)).query("SELECT count(*) FROM staff"),
                      std::vector<std::vector<std::string>>{{"0"}});
            // The first SDK goes on with its own server.
            std::string uuid;
            EXPECT_EQ(matcher->enrollIdentity(seededFaceprint(1), "kept", uuid), ErrorCode::NO_ERROR);
            EXPECT_EQ(PlainConnection(conninfo).query("SELECT count(*) FROM staff"),
                      std::vector<std::vector<std::string>>{{"1"}});
        }
    }
}
