// Rows that someone with rights on the tables but without the key writes into a collection, in both database
// stores: none of them becomes a record, at a load or through a change notice, and each is named in a log line.
// Also: a wrong key on an empty encrypted collection, older encrypted rows gaining their tags, and removal of an
// identity's rows that another process enrolled. Faces are real photographs through the LITE recogniser.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "database/rowCheck.h"
#include "database/sqliteDbManager.h"
#include "postgres_test_support.h"
#include "sdk/qv_sdk.h"
#include "tests/modules/module_test_support.h"
#include "tests/sdk/sdk_test_support.h"

using namespace Qelvaris;
using namespace qvtest;
namespace fs = std::filesystem;

namespace {

const std::string KEY = "the collection key";
// A search threshold that person_3's two photographs pass and no two different people here do.
constexpr float SAME_PERSON = 0.45f;

// The LITE faceprints of photographs, extracted once for the whole file.
const std::map<std::string, Faceprint>& photos() {
    static const std::map<std::string, Faceprint> prints = [] {
        ConfigurationOptions options;
        options.fr_model = FacialRecognitionModel::LITE;
        options.models_path = qvtest::modelsPath("sdk");
        options.dbms = DatabaseManagementSystem::NONE;
        std::unique_ptr<SDK> sdk;
        qvtest::captureOutput([&] { sdk = std::make_unique<SDK>(options); });
        std::map<std::string, Faceprint> result;
        for (const char* file : {"person_1_1.jpg", "person_2_1.jpg", "person_3_1.jpeg", "person_3_2.jpg"}) {
            std::shared_ptr<Image> image;
            EXPECT_EQ(sdk->preprocessImage(qvtest::dataPath(std::string("identity_pairs/") + file), image),
                      ErrorCode::NO_ERROR);
            Faceprint faceprint;
            bool found = false;
            EXPECT_EQ(sdk->getLargestFaceFeatureVector(image, faceprint, found), ErrorCode::NO_ERROR);
            EXPECT_TRUE(found) << file;
            result[std::string(file).substr(0, 10)] = faceprint;
        }
        return result;
    }();
    return prints;
}

// A row as the tables hold it, every value as its bytes; no tag is an SQL NULL.
struct RawRow {
    std::string uuid, identity, featureVector;
    std::optional<std::string> tag;
};

std::string bytesOf(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

std::string xorred(std::string text, std::size_t from, const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i < a.size(); ++i) text[from + i] = static_cast<char>(text[from + i] ^ a[i] ^ b[i]);
    return text;
}

// Direct access to a store's tables, as an operator with table rights has it.
class Tables {
  public:
    virtual ~Tables() = default;
    virtual std::vector<RawRow> rows(const std::string& table) = 0;
    virtual void insert(const std::string& table, const RawRow& row) = 0;
    virtual void execute(const std::string& sql) = 0;
    // `count` rows "bulk-1".. of one template, written in one statement.
    virtual void insertMany(const std::string& table, int count, const std::string& featureVector) = 0;
    // Bytes as an SQL value.
    virtual std::string bytes(const std::string& value) = 0;
};

class SqliteTables : public Tables {
  public:
    explicit SqliteTables(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~SqliteTables() override { sqlite3_close(db); }
    void execute(const std::string& sql) override {
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    std::vector<RawRow> rows(const std::string& table) override {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, ("SELECT uuid, identity, template, mac FROM " + table + " ORDER BY rowid").c_str(), -1,
                           &select, nullptr);
        std::vector<RawRow> result;
        const auto text = [&](int column) {
            return std::string(static_cast<const char*>(sqlite3_column_blob(select, column)),
                               static_cast<std::size_t>(sqlite3_column_bytes(select, column)));
        };
        while (sqlite3_step(select) == SQLITE_ROW) {
            RawRow row{text(0), text(1), text(2), std::nullopt};
            if (sqlite3_column_type(select, 3) != SQLITE_NULL) row.tag = text(3);
            result.push_back(row);
        }
        sqlite3_finalize(select);
        return result;
    }
    void insertMany(const std::string& table, int count, const std::string& featureVector) override {
        execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                ") INSERT INTO " + table +
                " (uuid, identity, sdk_version, template) SELECT 'bulk-' || i, CAST('bulk-' "
                "|| i AS BLOB), '', X'" +
                hexOf(featureVector.data(), featureVector.size()) + "' FROM n");
    }
    std::string bytes(const std::string& value) override { return "X'" + hexOf(value.data(), value.size()) + "'"; }
    void insert(const std::string& table, const RawRow& row) override {
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(
            db,
            ("INSERT INTO " + table + " (uuid, identity, sdk_version, template, mac) VALUES (?, ?, '', ?, ?)").c_str(),
            -1, &insert, nullptr);
        sqlite3_bind_text(insert, 1, row.uuid.data(), static_cast<int>(row.uuid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, row.identity.data(), static_cast<int>(row.identity.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 3, row.featureVector.data(), static_cast<int>(row.featureVector.size()),
                          SQLITE_TRANSIENT);
        if (row.tag)
            sqlite3_bind_blob(insert, 4, row.tag->data(), static_cast<int>(row.tag->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(insert, 4);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(insert);
    }

  private:
    sqlite3* db = nullptr;
};

std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), 0, 16));
    return bytes;
}

class PostgresTables : public Tables {
  public:
    explicit PostgresTables(const std::string& conninfo) : plain(conninfo) {}
    void execute(const std::string& sql) override { plain.query(sql); }
    std::vector<RawRow> rows(const std::string& table) override {
        std::vector<RawRow> result;
        for (const auto& row : plain.query("SELECT uuid, encode(identity, 'hex'), encode(template, 'hex'), "
                                           "coalesce(encode(mac, 'hex'), 'null') FROM " +
                                           table + " ORDER BY id"))
            result.push_back({row[0], unhex(row[1]), unhex(row[2]),
                              row[3] == "null" ? std::nullopt : std::optional<std::string>(unhex(row[3]))});
        return result;
    }
    void insertMany(const std::string& table, int count, const std::string& featureVector) override {
        plain.query("INSERT INTO " + table +
                    " (uuid, identity, template) SELECT 'bulk-' || i, convert_to('bulk-' || "
                    "i, 'UTF8'), decode('" +
                    hexOf(featureVector.data(), featureVector.size()) + "', 'hex') FROM generate_series(1, " +
                    std::to_string(count) + ") AS i");
    }
    std::string bytes(const std::string& value) override {
        return "decode('" + hexOf(value.data(), value.size()) + "', 'hex')";
    }
    void insert(const std::string& table, const RawRow& row) override {
        // As in a table of an older version, which had no unique index on uuid: a replayed row goes in, and the
        // loads must leave it out themselves.
        plain.query("DROP INDEX IF EXISTS " + table + "_uuid_idx");
        plain.query("INSERT INTO " + table + " (uuid, identity, template, mac) VALUES (" + plain.literal(row.uuid) +
                    ", " + bytes(row.identity) + ", " + bytes(row.featureVector) + ", " +
                    (row.tag ? bytes(*row.tag) : std::string("NULL")) + ")");
    }
    PlainConnection plain;
};

enum class Store { SQLITE, POSTGRESQL };

class StoredRows : public ::testing::TestWithParam<Store> {
  protected:
    void SetUp() override {
        if (GetParam() == Store::POSTGRESQL) {
            QV_REQUIRE_POSTGRES(server);
            connection = databaseFor(server);
        } else {
            dir = fs::temp_directory_path() / ("qv_rows_" + std::to_string(getpid()));
            fs::remove_all(dir);
            fs::create_directories(dir);
            connection = (dir / "faces.db").string();
        }
        photos();
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // A process with its own store, not connected yet.
    std::unique_ptr<TestMatcher> unconnected(const std::string& key) {
        ConfigurationOptions options = postgresOptions(key);
        if (GetParam() == Store::SQLITE) options.dbms = DatabaseManagementSystem::SQLITE;
        return std::make_unique<TestMatcher>(options, makeLineLogger(sink), listenerConfig());
    }
    // The same, connected to the test's database or to `elsewhere`.
    std::unique_ptr<TestMatcher> matcher(const std::string& key, const std::string& elsewhere = "") {
        auto made = unconnected(key);
        EXPECT_EQ(made->createDatabaseConnection(elsewhere.empty() ? connection : elsewhere), ErrorCode::NO_ERROR);
        return made;
    }
    std::unique_ptr<Tables> tables(const std::string& elsewhere = "") {
        const std::string& target = elsewhere.empty() ? connection : elsewhere;
        if (GetParam() == Store::SQLITE) return std::make_unique<SqliteTables>(target);
        return std::make_unique<PostgresTables>(target);
    }
    // Another database: another SQLite file, or another PostgreSQL database of the server.
    std::string otherDatabase() {
        if (GetParam() == Store::SQLITE) return (dir / "other.db").string();
        return databaseFor(qvtest::testServer(), "_b");
    }
    // A process that has created and loaded `collection` and enrolled the (photograph, identity) pairs into it.
    std::unique_ptr<TestMatcher> holding(const std::string& key, const std::string& collection,
                                         const std::vector<std::pair<std::string, std::string>>& enrolments,
                                         const std::string& elsewhere = "") {
        auto made = unconnected(key);
        EXPECT_TRUE(openCollection(*made, elsewhere.empty() ? connection : elsewhere, collection));
        for (const auto& [photo, identity] : enrolments) enrol(*made, photo, identity);
        return made;
    }
    static std::string enrol(Matcher& matcher, const std::string& photo, const std::string& identity) {
        return qvtest::enrol(matcher, photos().at(photo), identity);
    }
    // Who person_3's second photograph is taken for, if anyone.
    static std::string strangerTakenFor(Matcher& matcher) {
        Candidate candidate;
        bool found = false;
        EXPECT_EQ(matcher.identifyTopCandidate(photos().at("person_3_2"), candidate, found, SAME_PERSON),
                  ErrorCode::NO_ERROR);
        return found ? candidate.identity : "";
    }

    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    fs::path dir;
    std::string connection;
};

struct Hostile {
    const char* what;
    RawRow row;
    const char* reason;
};

// What the rows of an identity enrolled under the key let an attacker make: the identity ciphertext of person_1
// pasted onto the attacker's face, the attacker's own row XOR-ed into person_3's face under person_1's name (with
// its tag and without one), person_3's row of another collection copied in, person_1's row once more, and a
// damaged row.
std::vector<Hostile> hostileEncryptedRows(const RawRow& victim, const RawRow& attacker, const RawRow& elsewhere) {
    RawRow pasted{DbManager::generateUUID(), victim.identity, attacker.featureVector, attacker.tag};
    RawRow forged{DbManager::generateUUID(), xorred(attacker.identity, 16, "intruder", "person_1"),
                  xorred(attacker.featureVector, 16, bytesOf(photos().at("person_2_1").feature_vector),
                         bytesOf(photos().at("person_3_1").feature_vector)),
                  attacker.tag};
    RawRow untagged = forged;
    untagged.uuid = DbManager::generateUUID();
    untagged.tag.reset();
    RawRow damaged{DbManager::generateUUID(), attacker.identity, attacker.featureVector.substr(0, 10), attacker.tag};
    const char* mismatch = "its authentication tag does not match its fields";
    return {{"pasted", pasted, mismatch},
            {"XOR-forged", forged, mismatch},
            {"untagged", untagged, "it carries no authentication tag"},
            {"moved from another collection", elsewhere, mismatch},
            {"replayed", victim, "its UUID is held by another row of the collection"},
            {"damaged", damaged, "its template is of unexpected size 10 bytes"}};
}

TEST_P(StoredRows, HostileRowsNeverBecomeRecords) {
    float similarity = 0.f;
    Matcher::getSimilarity(photos().at("person_3_1").feature_vector, photos().at("person_3_2").feature_vector,
                           similarity);
    ASSERT_GT(similarity, SAME_PERSON);  // so a forged row with person_3's face would be found
    auto owner = unconnected(KEY);
    ASSERT_TRUE(openCollection(*owner, connection, "other"));
    enrol(*owner, "person_3_1", "person_1");
    ASSERT_EQ(owner->createCollection("staff"), ErrorCode::NO_ERROR);
    ASSERT_EQ(owner->loadCollection("staff"), ErrorCode::NO_ERROR);
    enrol(*owner, "person_1_1", "person_1");
    enrol(*owner, "person_2_1", "intruder");
    ASSERT_EQ(strangerTakenFor(*owner), "");

    auto raw = tables();
    const std::vector<RawRow> stored = raw->rows("staff");
    ASSERT_EQ(stored.size(), 2u);
    const std::vector<Hostile> hostile = hostileEncryptedRows(stored[0], stored[1], raw->rows("other").at(0));
    // The plain collection: an identity that is not text, a damaged row, a replayed row.
    auto plainOwner = unconnected("");
    ASSERT_TRUE(openCollection(*plainOwner, connection, "plain"));
    enrol(*plainOwner, "person_1_1", "person_1");
    const RawRow plainVictim = raw->rows("plain").at(0);
    const std::vector<Hostile> hostilePlain = {
        {"not UTF-8",
         {DbManager::generateUUID(), "\xff\xfe", plainVictim.featureVector, {}},
         "its identity is not UTF-8 text"},
        {"damaged",
         {DbManager::generateUUID(), "x", std::string(10, 'a'), {}},
         "its template is of unexpected size 10 bytes"},
        {"replayed", plainVictim, "its UUID is held by another row of the collection"}};

    // Followed: a reader that has the collections loaded reads each new row (announced by a change notice).
    std::unique_ptr<TestMatcher> reader, plainReader;
    if (GetParam() == Store::POSTGRESQL) {
        reader = matcher(KEY);
        ASSERT_EQ(reader->loadCollection("staff"), ErrorCode::NO_ERROR);
        plainReader = matcher("");
        ASSERT_EQ(plainReader->loadCollection("plain"), ErrorCode::NO_ERROR);
    }
    for (const auto& [table, rows] : {std::make_pair("staff", &hostile), std::make_pair("plain", &hostilePlain)})
        for (const Hostile& c : *rows) raw->insert(table, c.row);
    if (reader) {
        PostgresTables notices(connection);
        for (const auto& [table, rows] : {std::make_pair("staff", &hostile), std::make_pair("plain", &hostilePlain)})
            for (const Hostile& c : *rows)
                if (std::string(c.what) != "replayed")  // the UUID's first row is the genuine one, held already
                    notices.plain.notify(table, "elsewhere-1 insert_uuid " + c.row.uuid);
        for (const auto& [table, rows] : {std::make_pair("staff", &hostile), std::make_pair("plain", &hostilePlain)})
            for (const Hostile& c : *rows) {
                if (std::string(c.what) == "replayed") continue;
                EXPECT_TRUE(waitFor([&] {
                    return sink->contains("Ignoring stored row " + c.row.uuid +
                                          " written by another process: " + c.reason);
                })) << table
                    << ": " << c.what;
            }
        EXPECT_EQ(identitiesHeld(*reader, "staff"), (std::vector<std::string>{"intruder", "person_1"}));
        EXPECT_EQ(strangerTakenFor(*reader), "");
        EXPECT_EQ(identitiesHeld(*plainReader, "plain"), (std::vector<std::string>{"person_1"}));
    }

    // Loaded: each row is left out with a log line.
    plainReader.reset();
    plainOwner.reset();
    reader.reset();
    auto plainLoader = matcher("");
    ASSERT_EQ(plainLoader->loadCollection("plain"), ErrorCode::NO_ERROR);
    EXPECT_EQ(identitiesHeld(*plainLoader, "plain"), (std::vector<std::string>{"person_1"}));
    plainLoader.reset();
    const std::size_t followed = sink->count("written by another process");
    auto loader = matcher(KEY);
    ASSERT_EQ(loader->loadCollection("staff"), ErrorCode::NO_ERROR);
    EXPECT_EQ(identitiesHeld(*loader, "staff"), (std::vector<std::string>{"intruder", "person_1"}));
    EXPECT_EQ(strangerTakenFor(*loader), "");
    // The load names each refused row once: its follower, reading on after a round, does not read them again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(sink->count("written by another process"), followed);
    for (const auto& [table, rows] : {std::make_pair("staff", &hostile), std::make_pair("plain", &hostilePlain)})
        for (const Hostile& c : *rows)
            EXPECT_TRUE(
                sink->contains("Skipping record " + c.row.uuid + " of collection \"" + table + "\": " + c.reason))
                << table << ": " << c.what;
}

TEST_P(StoredRows, WrongKeyOnAnEmptyEncryptedCollectionIsRefused) {
    auto first = unconnected(KEY);
    ASSERT_TRUE(openCollection(*first, connection, "empty"));
    auto second = matcher("another key");
    try {
        second->loadCollection("empty");
        ADD_FAILURE() << "the load under another key went through";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Error: encrypted collection \"empty\" was written under another key; the database key is likely "
                  "wrong");
    }
    std::string uuid;
    EXPECT_THROW(second->enrollIdentity(photos().at("person_1_1"), "person_1", uuid), std::runtime_error);
    second.reset();
    // The right key still loads it, and nothing of the other key was written.
    auto again = matcher(KEY);
    ASSERT_EQ(again->loadCollection("empty"), ErrorCode::NO_ERROR);
    enrol(*again, "person_1_1", "person_1");
    EXPECT_EQ(identitiesHeld(*again, "empty"), (std::vector<std::string>{"person_1"}));
    // Listing the identities of a collection not loaded deciphers nothing under another key: short identities
    // deciphered under a wrong key pass for text now and then.
    std::unordered_multimap<std::string, std::string> listed;
    try {
        matcher("another key")->getCollectionIdentities("empty", listed);
        ADD_FAILURE() << "the listing under another key went through";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("was written under another key"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(listed.empty());
}

// The key checks and tags of earlier versions, made under a store's keys: without an id (bound to the collection's
// name alone), or with an id of the earlier form, a bare UUID (bound to the id and the name).
class OlderForms : public SqliteDbManager {
  public:
    explicit OlderForms(const std::string& key) : SqliteDbManager(qvtest::quietLogger(), qvtest::storeOptions(key)) {}
    std::string keyCheck(const std::string& id = "") const {
        const std::vector<uint8_t> value = RowCheck::keyCheck(*rowAuthenticator, id);
        return std::string(value.begin(), value.end());
    }
    std::string tag(const std::string& collection, const RawRow& row, const std::string& id = "") const {
        const auto bytes = [](const std::string& text) {
            return RowCheck::Bytes{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
        };
        const Util::Cryptography::Digest digest = RowCheck::rowTag(*rowAuthenticator, collection, id, row.uuid,
                                                                   bytes(row.identity), bytes(row.featureVector));
        return std::string(digest.begin(), digest.end());
    }
    // Rewrites collection `collection` of `raw` as an earlier version left it: a key check and tags with id `id`
    // (empty: none), or (`keyCheck` false) neither column at all.
    void rewrite(Tables& raw, const std::string& collection, bool keyCheck, const std::string& id) const {
        if (!keyCheck) {
            raw.execute("ALTER TABLE " + collection + " DROP COLUMN mac");
            raw.execute("ALTER TABLE " + collection + "_metadata DROP COLUMN key_check");
            return;
        }
        raw.execute("UPDATE " + collection + "_metadata SET key_check = " + raw.bytes(this->keyCheck(id)));
        for (const RawRow& row : raw.rows(collection))
            raw.execute("UPDATE " + collection + " SET mac = " + raw.bytes(tag(collection, row, id)) +
                        " WHERE uuid = '" + row.uuid + "'");
    }
};

TEST_P(StoredRows, OlderEncryptedCollectionsTakeTheirIdOnce) {
    const OlderForms older(KEY);
    const std::string earlierId = DbManager::generateUUID();
    const struct {
        const char* what;
        bool keyCheck;   // an earlier version's key check and tags; otherwise neither (three versions back)
        std::string id;  // the key check's id: none, or one of the earlier form
        const char* wrongKey;
    } cases[] = {
        {"without key check", false, "", "Error: no record of encrypted collection \"old\" can be read"},
        {"key check without id", true, "", "Error: encrypted collection \"old\" was written under another key"},
        {"key check with an earlier id", true, earlierId,
         "Error: encrypted collection \"old\" was written under another key"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        holding(KEY, "old", {{"person_1_1", "person_1"}, {"person_2_1", "person_2"}});
        auto raw = tables();
        const RawRow first = raw->rows("old").at(0);
        older.rewrite(*raw, "old", c.keyCheck, c.id);

        auto wrong = matcher("another key");
        EXPECT_THROW(wrong->loadCollection("old"), std::runtime_error);
        EXPECT_TRUE(sink->contains(c.wrongKey));
        wrong.reset();
        auto upgrading = matcher(KEY);
        ASSERT_EQ(upgrading->loadCollection("old"), ErrorCode::NO_ERROR);
        EXPECT_EQ(identitiesHeld(*upgrading, "old"), (std::vector<std::string>{"person_1", "person_2"}));
        EXPECT_TRUE(sink->contains("Collection \"old\" took its id and key check and the tags of 2 records"));
        for (const RawRow& row : raw->rows("old")) EXPECT_TRUE(row.tag.has_value());
        upgrading.reset();

        // From now on neither a row without a tag nor one with a tag of the older form is a row of the collection.
        RawRow untagged = first, olderTag = first;
        untagged.uuid = DbManager::generateUUID();
        untagged.tag.reset();
        olderTag.uuid = DbManager::generateUUID();
        olderTag.tag = older.tag("old", olderTag, c.id);
        raw->insert("old", untagged);
        raw->insert("old", olderTag);
        auto later = matcher(KEY);
        ASSERT_EQ(later->loadCollection("old"), ErrorCode::NO_ERROR);
        EXPECT_EQ(identitiesHeld(*later, "old"), (std::vector<std::string>{"person_1", "person_2"}));
        EXPECT_TRUE(sink->contains("Skipping record " + untagged.uuid +
                                   " of collection \"old\": it carries no authentication tag"));
        EXPECT_TRUE(sink->contains("Skipping record " + olderTag.uuid +
                                   " of collection \"old\": its authentication tag does not match"));
        EXPECT_FALSE(sink->contains("took its id and key check and the tags of 4"));
        ASSERT_EQ(later->deleteCollection("old"), ErrorCode::NO_ERROR);
    }
}

TEST_P(StoredRows, AnOlderCollectionRenamedBeforeItsFirstLoadIsRefusedUntilRenamedBack) {
    const OlderForms older(KEY);
    const struct {
        const char* what;
        bool keyCheck;
        std::string id;
    } cases[] = {{"without key check", false, ""},
                 {"key check without id", true, ""},
                 {"key check with an earlier id", true, DbManager::generateUUID()}};
    const auto rename = [](Tables& raw, const std::string& from, const std::string& to) {
        raw.execute("ALTER TABLE " + from + " RENAME TO " + to);
        raw.execute("ALTER TABLE " + from + "_metadata RENAME TO " + to + "_metadata");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        holding(KEY, "old", {{"person_1_1", "person_1"}, {"person_2_1", "person_2"}, {"person_3_1", "person_3"}});
        auto raw = tables();
        older.rewrite(*raw, "old", c.keyCheck, c.id);
        // Renamed (or a backup restored under another name) before this version first opened it.
        rename(*raw, "old", "team");
        auto loader = matcher(KEY);
        if (!c.keyCheck) {
            // Rows without tags bind no name: they read under any, and take their tags under the new one.
            ASSERT_EQ(loader->loadCollection("team"), ErrorCode::NO_ERROR);
            EXPECT_EQ(identitiesHeld(*loader, "team").size(), 3u);
            EXPECT_TRUE(sink->contains("Collection \"team\" took its id and key check and the tags of 3 records"));
            ASSERT_EQ(loader->deleteCollection("team"), ErrorCode::NO_ERROR);
            continue;
        }
        const std::vector<RawRow> before = raw->rows("team");
        try {
            loader->loadCollection("team");
            ADD_FAILURE() << "the renamed collection loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what())
                          .find("no record of encrypted collection \"team\" reads under this "
                                "name, though its key check is this key's"),
                      std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("load it under its former name"), std::string::npos);
        }
        // Nothing was written: the key check and every tag are the earlier version's, and an enrolment is refused
        // as well.
        std::string uuid;
        EXPECT_THROW(loader->enrollIdentity(photos().at("person_1_1"), "person_1", uuid), std::runtime_error);
        const std::vector<RawRow> after = raw->rows("team");
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].tag, before[i].tag) << i;
        loader.reset();
        // Renamed back, it loads and upgrades every record (so its key check is still the earlier one); renamed
        // again afterwards, it keeps them.
        rename(*raw, "team", "old");
        auto upgrading = matcher(KEY);
        ASSERT_EQ(upgrading->loadCollection("old"), ErrorCode::NO_ERROR);
        EXPECT_TRUE(sink->contains("Collection \"old\" took its id and key check and the tags of 3 records"));
        upgrading.reset();
        rename(*raw, "old", "team");
        auto later = matcher(KEY);
        ASSERT_EQ(later->loadCollection("team"), ErrorCode::NO_ERROR);
        EXPECT_EQ(identitiesHeld(*later, "team"), (std::vector<std::string>{"person_1", "person_2", "person_3"}));
        ASSERT_EQ(later->deleteCollection("team"), ErrorCode::NO_ERROR);
    }
}

TEST_P(StoredRows, AWrongKeysMetadataIsRefusedAsItsLoadIs) {
    const struct {
        const char* what;
        bool keyCheck;  // otherwise an earlier version's collection without key check and tags
    } cases[] = {{"with key check", true}, {"without key check", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's store proves such a collection's key by its rows at the load only.
        if (!c.keyCheck && GetParam() == Store::POSTGRESQL) continue;
        holding(KEY, "staff", {{"person_1_1", "person_1"}, {"person_3_1", "person_1"}, {"person_2_1", "person_2"}});
        if (!c.keyCheck) {
            auto raw = tables();
            raw->execute("ALTER TABLE staff DROP COLUMN mac");
            raw->execute("ALTER TABLE staff_metadata DROP COLUMN key_check");
        }
        const auto refusal = [](const std::function<void()>& call) {
            try {
                call();
            } catch (const std::runtime_error& error) {
                return std::string(error.what());
            }
            return std::string("nothing refused");
        };
        auto wrong = matcher("another key");
        CollectionMetadata described;
        const std::string metadataRefusal = refusal([&] { wrong->getCollectionMetadata("staff", described); });
        EXPECT_NE(metadataRefusal.find("the database key is likely wrong"), std::string::npos) << metadataRefusal;
        EXPECT_EQ(metadataRefusal, refusal([&] { wrong->loadCollection("staff"); }));
        EXPECT_EQ(described.num_faceprints, 0u);
        wrong.reset();
        ASSERT_EQ(matcher(KEY)->getCollectionMetadata("staff", described), ErrorCode::NO_ERROR);
        EXPECT_EQ(described.num_faceprints, 3u);
        EXPECT_EQ(described.num_identities, 2u);
        ASSERT_EQ(matcher(KEY)->deleteCollection("staff"), ErrorCode::NO_ERROR);
    }
}

TEST_P(StoredRows, ARowOfTheSameNamedCollectionElsewhereFailsItsTag) {
    // Two collections "staff" under one key: in another SQLite file, or another PostgreSQL database.
    const std::string elsewhere = otherDatabase();
    auto there = holding(KEY, "staff", {{"person_3_1", "person_1"}}, elsewhere);
    auto here = holding(KEY, "staff", {{"person_1_1", "person_1"}});
    const RawRow copied = tables(elsewhere)->rows("staff").at(0);
    tables()->insert("staff", copied);
    auto loader = matcher(KEY);
    ASSERT_EQ(loader->loadCollection("staff"), ErrorCode::NO_ERROR);
    EXPECT_EQ(identitiesHeld(*loader, "staff"), (std::vector<std::string>{"person_1"}));
    EXPECT_EQ(strangerTakenFor(*loader), "");
    EXPECT_TRUE(sink->contains("Skipping record " + copied.uuid +
                               " of collection \"staff\": its authentication tag does not match"));
}

TEST_P(StoredRows, ARenamedCollectionKeepsItsRecords) {
    // A collection under the same key elsewhere in the database, whose row is copied in: another id.
    holding(KEY, "other", {{"person_3_1", "person_1"}});
    holding(KEY, "staff", {{"person_1_1", "person_1"}, {"person_3_1", "person_1"}, {"person_2_1", "person_2"}});
    auto raw = tables();
    const RawRow copied = raw->rows("other").at(0);
    raw->insert("staff", copied);
    // Renamed by hand, as an operator renames a table or restores a collection under another name.
    raw->execute("ALTER TABLE staff RENAME TO crew");
    raw->execute("ALTER TABLE staff_metadata RENAME TO crew_metadata");

    auto loader = matcher(KEY);
    ASSERT_EQ(loader->loadCollection("crew"), ErrorCode::NO_ERROR);
    EXPECT_EQ(identitiesHeld(*loader, "crew"), (std::vector<std::string>{"person_1", "person_1", "person_2"}));
    EXPECT_EQ(strangerTakenFor(*loader), "person_1");
    EXPECT_TRUE(sink->contains("Skipping record " + copied.uuid +
                               " of collection \"crew\": its authentication tag does not match"));
    // Identities are counted deciphered: three faceprints of one identity, one of another, and the copied row.
    CollectionMetadata described;
    ASSERT_EQ(loader->getCollectionMetadata("crew", described), ErrorCode::NO_ERROR);
    EXPECT_EQ(described.num_faceprints, 4u);
    EXPECT_EQ(described.num_identities, 2u);
    // Removal takes the collection's own rows of the identity and leaves the copied one.
    uint32_t removed = 0;
    ASSERT_EQ(loader->removeByIdentity("person_1", removed), ErrorCode::NO_ERROR);
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(strangerTakenFor(*loader), "");
    std::vector<std::string> left;
    for (const RawRow& row : raw->rows("crew")) left.push_back(row.uuid);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.back(), copied.uuid);
    // An enrolment under the new name reads back with the others.
    enrol(*loader, "person_3_2", "person_3");
    auto later = matcher(KEY);
    ASSERT_EQ(later->loadCollection("crew"), ErrorCode::NO_ERROR);
    EXPECT_EQ(identitiesHeld(*later, "crew"), (std::vector<std::string>{"person_2", "person_3"}));
}

TEST_P(StoredRows, ACollectionHeldWithItsKeyCheckIsNeverTakenBackWithout) {
    auto holder = holding(KEY, "staff", {{"person_1_1", "person_1"}, {"person_2_1", "intruder"}});
    auto raw = tables();
    const std::vector<RawRow> stored = raw->rows("staff");
    // The intruder's row XOR-ed into person_3's face under person_1's name, without a tag.
    RawRow forged = hostileEncryptedRows(stored[0], stored[1], stored[0]).at(2).row;
    const std::string refusal = "Error: encrypted collection \"staff\" was held with its key check";
    if (GetParam() == Store::POSTGRESQL) {
        // The table swapped in one transaction for a copy without key check and tags: the running process reads
        // the collection again, and refuses it.
        raw->execute("CREATE TABLE copied (LIKE staff INCLUDING ALL)");
        raw->execute("INSERT INTO copied SELECT * FROM staff");
        raw->execute("UPDATE copied SET mac = NULL");
        raw->insert("copied", forged);
        raw->execute(
            "BEGIN; ALTER TABLE staff RENAME TO replaced; ALTER TABLE copied RENAME TO staff; UPDATE staff_metadata "
            "SET "
            "key_check = NULL; COMMIT");
        EXPECT_TRUE(waitFor([&] {
            strangerTakenFor(*holder);
            return sink->contains(refusal);
        }));
        EXPECT_EQ(strangerTakenFor(*holder), "");
    } else {
        raw->execute("UPDATE staff SET mac = NULL");
        raw->execute("UPDATE staff_metadata SET key_check = NULL");
        raw->insert("staff", forged);
    }
    EXPECT_THROW(holder->loadCollection("staff"), std::runtime_error);
    EXPECT_TRUE(sink->contains(refusal));
    // A process that never held it takes it as a collection of an earlier version.
    auto fresh = matcher(KEY);
    EXPECT_EQ(fresh->loadCollection("staff"), ErrorCode::NO_ERROR);
}

TEST_P(StoredRows, AWriteAfterTheMetadataRecordWentRestoresItAsHeld) {
    auto holder = holding(KEY, "staff", {{"person_1_1", "person_1"}});
    auto raw = tables();
    raw->execute("DELETE FROM staff_metadata");
    enrol(*holder, "person_2_1", "person_2");
    CollectionMetadata described;
    ASSERT_EQ(matcher(KEY)->getCollectionMetadata("staff", described), ErrorCode::NO_ERROR);
    EXPECT_EQ(described.feature_vector_size_bytes, photos().at("person_1_1").feature_vector.size());
    EXPECT_EQ(described.model_name, photos().at("person_1_1").model_name);
    EXPECT_TRUE(described.encrypted);
    auto later = matcher(KEY);
    ASSERT_EQ(later->loadCollection("staff"), ErrorCode::NO_ERROR);
    EXPECT_EQ(identitiesHeld(*later, "staff"), (std::vector<std::string>{"person_1", "person_2"}));
}

TEST_P(StoredRows, AWriteIntoACollectionOfTheOtherEncryptionSettingIsRefusedAsItsLoadIs) {
    // A process holds "staff"; a process of the other setting puts a collection of its own in its place: deletes and
    // makes it again, or restores a copy over it (both tables replaced). Nobody could read what the holder wrote
    // there: every write is refused with the load's refusal, and nothing is written.
    for (const std::string& heldKey : {KEY, std::string()}) {
        const std::string otherKey = heldKey.empty() ? KEY : "";
        const std::string refusal =
            heldKey.empty() ? "Error, trying to load encrypted database. Must enable encryption in SDK."
                            : "Error, trying to load un-encrypted database. Must disable encryption in SDK.";
        for (const bool restored : {false, true}) {
            SCOPED_TRACE(std::string(heldKey.empty() ? "plain" : "encrypted") + " holder, " +
                         (restored ? "restored" : "made again"));
            auto holder = holding(heldKey, "staff", {{"person_1_1", "person_1"}});
            auto raw = tables();
            if (restored) {
                holding(otherKey, "copied", {{"person_2_1", "person_2"}});
                // In one transaction, as a restore replaces the tables: no listener sees the collection gone.
                raw->execute(
                    "BEGIN; DROP TABLE staff; DROP TABLE staff_metadata; ALTER TABLE copied RENAME TO staff; "
                    "ALTER TABLE copied_metadata RENAME TO staff_metadata; COMMIT");
            } else {
                auto other = matcher(otherKey);
                ASSERT_EQ(other->deleteCollection("staff"), ErrorCode::NO_ERROR);
                ASSERT_TRUE(openCollection(*other, connection, "staff"));
                enrol(*other, "person_2_1", "person_2");
            }
            const std::vector<RawRow> before = raw->rows("staff");
            ASSERT_EQ(before.size(), 1u);
            std::string uuid;
            uint32_t removed = 0;
            const std::pair<const char*, std::function<void()>> writes[] = {
                {"enrolment", [&] { holder->enrollIdentity(photos().at("person_3_1"), "person_3", uuid); }},
                {"removal by UUID", [&] { holder->removeByUUID(before[0].uuid); }},
                {"removal by identity", [&] { holder->removeByIdentity("person_2", removed); }},
                {"load", [&] { holder->loadCollection("staff"); }},
            };
            for (const auto& [what, write] : writes) {
                try {
                    write();
                    ADD_FAILURE() << what << " went through";
                } catch (const std::runtime_error& error) {
                    // A listener (PostgreSQL's) that read the collection again between its deletion and its making
                    // again found it gone and let go of it: then the write is refused as one into no collection.
                    const std::string said = error.what();
                    const bool letGo = !restored && std::string(what) != "load" &&
                                       said.rfind("Error: createLoadCollection must be called before", 0) == 0;
                    if (!letGo) {
                        EXPECT_EQ(said, refusal) << what;
                    }
                }
            }
            const std::vector<RawRow> after = raw->rows("staff");
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].uuid, before[0].uuid);
            EXPECT_EQ(after[0].identity, before[0].identity);
            // The collection reads whole with its own setting.
            auto reader = matcher(otherKey);
            ASSERT_EQ(reader->loadCollection("staff"), ErrorCode::NO_ERROR);
            EXPECT_EQ(identitiesHeld(*reader, "staff"), (std::vector<std::string>{"person_2"}));
            ASSERT_EQ(reader->deleteCollection("staff"), ErrorCode::NO_ERROR);
        }
    }
}

TEST_P(StoredRows, RemovalByIdentityTakesEveryStoredRowOfIt) {
    for (const std::string& key : {KEY, std::string()}) {
        SCOPED_TRACE(key.empty() ? "plain" : "encrypted");
        const std::string collection = key.empty() ? "plain" : "sealed";
        // Two processes, each with its own connection: one enrols, the other removes what it never held.
        auto first = unconnected(key);
        ASSERT_TRUE(openCollection(*first, connection, collection));
        auto second = matcher(key);
        ASSERT_EQ(second->loadCollection(collection), ErrorCode::NO_ERROR);
        enrol(*first, "person_1_1", "person_1");
        enrol(*first, "person_3_1", "person_1");
        enrol(*first, "person_2_1", "person_2");
        uint32_t removed = 0;
        ASSERT_EQ(second->removeByIdentity("person_1", removed), ErrorCode::NO_ERROR);
        EXPECT_EQ(removed, 2u);
        auto later = matcher(key);
        ASSERT_EQ(later->loadCollection(collection), ErrorCode::NO_ERROR);
        EXPECT_EQ(identitiesHeld(*later, collection), (std::vector<std::string>{"person_2"}));
        EXPECT_EQ(strangerTakenFor(*later), "");
        ASSERT_EQ(later->removeByIdentity("person_1", removed), ErrorCode::NO_RECORD_FOUND);
        EXPECT_EQ(removed, 0u);
    }
}

TEST_P(StoredRows, ALoadStreamsEveryRowInOrder) {
    // More rows than the store fetches at a time, with a damaged row and a replayed one among them.
    constexpr int BULK = 20000;
    auto owner = unconnected("");
    ASSERT_TRUE(openCollection(*owner, connection, "many"));
    enrol(*owner, "person_1_1", "first");
    auto raw = tables();
    const RawRow first = raw->rows("many").at(0);
    raw->insertMany("many", BULK / 2, bytesOf(photos().at("person_2_1").feature_vector));
    const RawRow damaged{"damaged", "x", first.featureVector.substr(0, 12), {}};
    raw->insert("many", damaged);
    raw->insert("many", first);
    raw->execute("UPDATE many SET uuid = 'more-' || uuid WHERE uuid LIKE 'bulk-%'");
    raw->insertMany("many", BULK / 2, bytesOf(photos().at("person_3_1").feature_vector));
    owner.reset();

    auto loader = matcher("");
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(*loader->dbManager, records, metadata, "many"));
    ASSERT_EQ(records.size(), 1u + BULK);
    EXPECT_EQ(records.front().identity, "first");
    EXPECT_EQ(records[1].uuid, "more-bulk-1");
    EXPECT_EQ(records[BULK / 2].uuid, "more-bulk-" + std::to_string(BULK / 2));
    EXPECT_EQ(records[BULK / 2 + 1].uuid, "bulk-1");
    EXPECT_EQ(records.back().identity, "bulk-" + std::to_string(BULK / 2));
    EXPECT_EQ(records.back().featureVector, photos().at("person_3_1").feature_vector);
    for (const auto& [uuid, reason] : {std::make_pair(damaged.uuid, "its template is of unexpected size 12 bytes"),
                                       std::make_pair(first.uuid, "its UUID is held by another row of the collection")})
        EXPECT_TRUE(sink->contains("Skipping record " + uuid + " of collection \"many\": " + reason)) << uuid;

    // The matcher holds the same records and finds the last of them.
    ASSERT_EQ(loader->loadCollection("many"), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(loader->getCollectionIdentities("many", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 1u + BULK);
    EXPECT_EQ(strangerTakenFor(*loader).substr(0, 5), "bulk-");
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoredRows, ::testing::Values(Store::SQLITE, Store::POSTGRESQL),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             return info.param == Store::SQLITE ? std::string("Sqlite") : std::string("Postgres");
                         });

}  // namespace
