// Store interface helpers, the scan of enciphered identities, faceprint JSON form and the memory-only store.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/memory_only.h"
#include "tests/common/log_capture.h"
#include "tests/common/stores.h"
#include "util/crypto.h"

using namespace Qelvaris;

namespace {

using qvtest::makeLogger;

// Builds a faceprint with a fixed SDK version and model name, so the JSON tests below can match
// the written text exactly rather than following the build's own version.
Faceprint faceprint(std::vector<float> vector, bool compressed) {
    Faceprint fp;
    fp.feature_vector = std::move(vector);
    fp.sdk_version = "1.6.25368";
    fp.model_name = "qvv5";
    fp.model_options.fr_vector_compression = compressed;
    return fp;
}

// A store's scans of enciphered identities, reached from outside.
class Scanning : public MemoryOnly {
  public:
    // A non-empty key turns encryption on in the store's options, so `templateCrypto` is in use
    // and `seal` and the scans encipher and decipher with the same key.
    Scanning() : MemoryOnly(qvtest::quietLogger(), qvtest::storeOptions("scan key")) {}
    std::vector<uint8_t> seal(const std::string& identity) const {
        std::vector<uint8_t> sealed;
        // The sealed bytes are the form the scans below decipher, so the tests feed identities
        // exactly as a store would hold them.
        templateCrypto->encryptBuffer(identity, sealed);
        return sealed;
    }
    // Each value's position in `values` becomes its row id, so the rows `finish` returns can be
    // checked against the indices the test planted.
    std::vector<int64_t> rowsOf(const std::string& identity, const std::vector<std::vector<uint8_t>>& values) const {
        IdentityScan scan(*this, identity);
        for (std::size_t i = 0; i < values.size(); ++i)
            scan.add(static_cast<int64_t>(i), values[i].data(), values[i].size());
        return scan.finish();
    }
    // Counts distinct identities among the sealed values, using the same row-id numbering as
    // `rowsOf`.
    std::size_t distinct(const std::vector<std::vector<uint8_t>>& values) const {
        SealedIdentities sealed;
        for (std::size_t i = 0; i < values.size(); ++i)
            sealed.add(static_cast<int64_t>(i), values[i].data(), values[i].size());
        return distinctIdentities(sealed);
    }
};

}  // namespace

TEST(EncipheredIdentityScan, FindsAndCountsIdentitiesAcrossBatches) {
    // Enough values of the identity's length for several batches, more of them than are deciphered at once; the
    // identity at batch edges, beside one of another length and a value too short to be enciphered.
    const Scanning store;
    constexpr std::size_t ROWS = 100000;
    // Indices at or beside the edges of 16384-value batches, plus the first and last row, so a
    // match lost at a batch boundary shows up as a missing row.
    const std::vector<std::size_t> wanted = {0, 16383, 16384, 65536, ROWS - 1};
    std::vector<std::vector<uint8_t>> values;
    for (std::size_t i = 0; i < ROWS; ++i) {
        char bulk[16];
        // "p-%04zu" gives six characters, as "wanted" has, so every bulk value must be deciphered
        // before it can be ruled out. i % 1000 repeats 1000 names; the five planted rows displace
        // p-0000, p-0383, p-0384, p-0536 and p-0999 only once each, so all 1000 still occur.
        std::snprintf(bulk, sizeof bulk, "p-%04zu", i % 1000);
        values.push_back(store.seal(std::find(wanted.begin(), wanted.end(), i) != wanted.end() ? "wanted" : bulk));
    }
    // Its row is 100000 (ROWS), the first value after the bulk.
    values.push_back(store.seal("wanted!"));
    // Three bytes are too short to be an enciphered value; the scans skip it, so it adds no
    // identity to the count.
    values.push_back({1, 2, 3});
    EXPECT_EQ(store.rowsOf("wanted", values), std::vector<int64_t>(wanted.begin(), wanted.end()));
    EXPECT_EQ(store.rowsOf("wanted!", values), std::vector<int64_t>{static_cast<int64_t>(ROWS)});
    EXPECT_TRUE(store.rowsOf("nobody", values).empty());
    // 1000 bulk names plus "wanted" and "wanted!"; the three-byte value is not counted.
    EXPECT_EQ(store.distinct(values), 1000u + 2u);
}

TEST(DbManagerHelpers, MetadataTableNames) {
    // Only names ending in exactly "_metadata" qualify, even with nothing before it; a bare
    // "metadata" or extra characters after the suffix do not.
    const std::pair<const char*, bool> cases[] = {
        {"faces_metadata", true}, {"_metadata", true},        {"faces", false},
        {"metadata", false},      {"faces_metadataX", false}, {"", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(DbManager::isMetadataTable(name), expected) << name;
}

TEST(DbManagerHelpers, ModelOptionWords) {
    for (bool flag : {false, true}) {
        ModelOptions options;
        options.fr_vector_compression = flag;
        EXPECT_EQ(DbManager::destringifyModelOptions(DbManager::stringifyModelOptions(options)).fr_vector_compression,
                  flag);
    }
    // Words are case-sensitive: "NONE" and "matchspeedopt" are refused like the empty word, and
    // the message carries the word as given.
    EXPECT_EQ(DbManager::stringifyModelOptions(ModelOptions{true}), "matchSpeedOpt");
    for (const char* word : {"NONE", "matchspeedopt", ""}) {
        try {
            DbManager::destringifyModelOptions(word);
            FAIL() << word;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Unexpected model option: ") + word);
        }
    }
}

TEST(DbManagerHelpers, UuidText) {
    const std::string a = DbManager::generateUUID(), b = DbManager::generateUUID();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Hyphens sit at 8, 13, 18 and 23, the 8-4-4-4-12 layout; every other character must be a
        // lowercase hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) &&
                        !std::isupper(static_cast<unsigned char>(a[i])));
    }
}

TEST(DbManagerHelpers, EncryptionKeyIsRequiredOnlyWhenEnabled) {
    std::ostringstream out;
    ConfigurationOptions options;
    options.encrypt_database.enable_encryption = true;
    // Encryption without a key fails in the constructor; a key with encryption on, or neither, is
    // accepted.
    try {
        MemoryOnly store(makeLogger(out), options);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Must provide encryption key if encryption is enabled");
    }
    options.encrypt_database.key = "k";
    EXPECT_NO_THROW(MemoryOnly(makeLogger(out), options));
    options.encrypt_database.enable_encryption = false;
    options.encrypt_database.key.clear();
    EXPECT_NO_THROW(MemoryOnly(makeLogger(out), options));
}

TEST(FaceprintJson, PlainRoundTripIsBitExact) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    std::vector<float> vector(512);
    for (float& v : vector) v = uniform(random);
    // Edge values replace the first four random ones: a float that is not exact in decimal, a
    // whole number, the smallest subnormal and the most negative finite float.
    vector[0] = 0.1f;
    vector[1] = 1.0f;
    vector[2] = std::numeric_limits<float>::denorm_min();
    vector[3] = -std::numeric_limits<float>::max();
    const std::string json = DbManager::faceprintToJson(faceprint(vector, false));
    // 0.1f is written as the exact double it widens to (0.10000000149011612), and 1.0f as "1.0",
    // which is why the read-back below is bit-exact.
    EXPECT_EQ(json.rfind("{\"feature_vector\":[0.10000000149011612,1.0,", 0), 0u) << json.substr(0, 60);
    // Members follow in name order, and no compression is written as "none".
    EXPECT_NE(json.find("],\"model_name\":\"qvv5\",\"model_options\":\"none\",\"sdk_version\":\"1.6.25368\"}"),
              std::string::npos);

    Faceprint back;
    ASSERT_EQ(DbManager::jsonToFaceprint(json, back), ErrorCode::NO_ERROR);
    ASSERT_EQ(back.feature_vector.size(), vector.size());
    EXPECT_EQ(std::memcmp(back.feature_vector.data(), vector.data(), vector.size() * sizeof(float)), 0);
    EXPECT_EQ(back.model_name, "qvv5");
    EXPECT_EQ(back.sdk_version, "1.6.25368");
    EXPECT_FALSE(back.model_options.fr_vector_compression);
}

TEST(FaceprintJson, CompressedRoundTripIsBytes) {
    const int16_t values[] = {-32768, 32767, 1, -2};
    std::vector<float> vector(2);
    std::memcpy(vector.data(), values, sizeof(values));
    const std::string json = DbManager::faceprintToJson(faceprint(vector, true));
    // Each int16 becomes its two bytes, low byte first, on a little-endian host: -32768 = 0x8000 →
    // 0,128; 32767 = 0x7FFF → 255,127; 1 → 1,0; -2 = 0xFFFE → 254,255.
    EXPECT_EQ(json.substr(0, json.find(']') + 1), "{\"feature_vector\":[0,128,255,127,1,0,254,255]");
    Faceprint back;
    ASSERT_EQ(DbManager::jsonToFaceprint(json, back), ErrorCode::NO_ERROR);
    ASSERT_EQ(back.feature_vector.size(), 2u);
    EXPECT_EQ(std::memcmp(back.feature_vector.data(), values, sizeof(values)), 0);
    EXPECT_TRUE(back.model_options.fr_vector_compression);

    // A byte count that is not a multiple of four keeps the whole slots only.
    ASSERT_EQ(
        DbManager::jsonToFaceprint(
            R"({"feature_vector":[1,0,0,0,9],"model_name":"qvv4","model_options":"matchSpeedOpt","sdk_version":"x"})",
            back),
        ErrorCode::NO_ERROR);
    // Five bytes fill one four-byte slot; the fifth byte (9) is dropped.
    EXPECT_EQ(back.feature_vector.size(), 1u);
}

// JSON has no number for them: refused when written, never turned into null (which would not read back).
TEST(FaceprintJson, NonFiniteValuesAreRefusedOnWriting) {
    for (float value :
         {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        try {
            // The bad value sits at index 1, so the message must name that index.
            DbManager::faceprintToJson(faceprint({0.5f, value}, false));
            ADD_FAILURE() << value;
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find("at index 1, which JSON cannot carry"), std::string::npos) << e.what();
        }
    }
    // packed 16-bit values whose float slots read as NaN travel as bytes
    EXPECT_NO_THROW(DbManager::faceprintToJson(faceprint({std::nanf("")}, true)));
}

TEST(FaceprintJson, ReaderFailures) {
    Faceprint untouched = faceprint({1.f, 2.f}, false);
    untouched.model_name = "keep";
    // Each text lacks one required member, or is not an object at all; every one is refused with
    // FAILED.
    const std::string missing[] = {
        R"({"feature_vector":[],"model_name":"a","model_options":"none"})",
        R"({"feature_vector":[],"sdk_version":"v","model_options":"none"})",
        R"({"feature_vector":[],"sdk_version":"v","model_name":"a"})",
        R"({"sdk_version":"v","model_name":"a","model_options":"none"})",
        R"([1,2])",
        R"(3)",
    };
    for (const std::string& text : missing) {
        Faceprint fp = untouched;
        EXPECT_EQ(DbManager::jsonToFaceprint(text, fp), ErrorCode::FAILED) << text;
        EXPECT_EQ(fp.model_name, "keep");
        // A refused text leaves the faceprint as it was.
        EXPECT_EQ(fp.feature_vector, untouched.feature_vector);
    }

    // Packed bytes must be whole numbers 0..255 (converting anything else would be undefined).
    for (const char* bytes : {"[7.7e22,0,0,0]", "[256,0,0,0]", "[-1,0,0,0]", "[1.5,0,0,0]", "\"abcd\""}) {
        Faceprint packed;
        const std::string text = std::string(R"({"feature_vector":)") + bytes +
                                 R"(,"model_name":"qvv4","model_options":"matchSpeedOpt","sdk_version":"x"})";
        // Out-of-range, negative, fractional or string byte values fail without filling the
        // vector.
        EXPECT_EQ(DbManager::jsonToFaceprint(text, packed), ErrorCode::FAILED) << text;
        EXPECT_TRUE(packed.feature_vector.empty());
    }

    Faceprint fp;
    // Malformed JSON and wrongly typed members escape as nlohmann exceptions rather than FAILED.
    EXPECT_THROW(DbManager::jsonToFaceprint("{\"feature_vector\":[]", fp), nlohmann::json::parse_error);
    EXPECT_THROW(DbManager::jsonToFaceprint("{} trailing", fp), nlohmann::json::parse_error);
    EXPECT_THROW(DbManager::jsonToFaceprint(
                     R"({"feature_vector":"x","model_name":"a","model_options":"none","sdk_version":"v"})", fp),
                 nlohmann::json::type_error);
    try {
        DbManager::jsonToFaceprint(R"({"feature_vector":[],"model_name":"m","model_options":"fast","sdk_version":"v"})",
                                   fp);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unexpected model option: fast");
        // The names are already written by the time the option word is refused, so this path
        // changes the faceprint in part.
        EXPECT_EQ(fp.model_name, "m");
        EXPECT_EQ(fp.sdk_version, "v");
    }

    // Member order, extra members and whitespace do not matter.
    ASSERT_EQ(DbManager::jsonToFaceprint(
                  " { \"sdk_version\" : \"v\", \"extra\": 1, \"model_options\":\"none\", \"model_name\":\"n\","
                  " \"feature_vector\": [0.5, 2] } ",
                  fp),
              ErrorCode::NO_ERROR);
    // The plain reading keeps the values as floats: 2 reads back as 2.f.
    EXPECT_EQ(fp.feature_vector, (std::vector<float>{0.5f, 2.f}));

    // An escaped NUL in a name is refused before the faceprint is touched: names hold none.
    for (const char* names :
         {R"("model_name":"q\u0000","sdk_version":"v")", R"("model_name":"q","sdk_version":"\u0000")"}) {
        Faceprint kept = untouched;
        const std::string text = std::string(R"({"feature_vector":[],"model_options":"none",)") + names + "}";
        // Throws rather than returning FAILED, and the faceprint keeps its earlier name and
        // vector.
        EXPECT_THROW(DbManager::jsonToFaceprint(text, kept), std::runtime_error) << text;
        EXPECT_EQ(kept.model_name, "keep");
        EXPECT_EQ(kept.feature_vector, untouched.feature_vector);
    }
}

TEST(MemoryOnlyStore, RemembersOnlyTheCurrentCollection) {
    std::ostringstream out;
    MemoryOnly store(makeLogger(out), ConfigurationOptions());
    std::vector<std::string> names{"stale"};
    // A vector that already holds names is emptied, not appended to.
    EXPECT_TRUE(store.getCollectionNames(names));
    EXPECT_TRUE(names.empty());
    CollectionMetadata metadata;
    metadata.collection_name = "caller";
    // With no collection created yet, metadata cannot be found for any name, and the refusal is
    // logged.
    EXPECT_FALSE(store.getCollectionMetadata("a", metadata));
    EXPECT_NE(out.str().find("Can only get metadata for current collection when using DatabaseManagementSystem::NONE"),
              std::string::npos);

    DbManager::CollectionMetadataInternal internal;
    internal.templateSize = 7;
    EXPECT_TRUE(store.createCollection(internal, "a"));
    // Creating "b" replaces "a" as the only collection, and `templateSize` on the caller's
    // metadata is left as given.
    EXPECT_TRUE(store.createCollection(internal, "b"));
    EXPECT_EQ(internal.templateSize, 7u);
    EXPECT_TRUE(store.getCollectionNames(names));
    EXPECT_EQ(names, std::vector<std::string>{"b"});
    EXPECT_TRUE(store.getCollectionMetadata("b", metadata));
    // The call succeeds but leaves the caller's `collection_name` in place.
    EXPECT_EQ(metadata.collection_name, "caller");
    // Deleting a collection that is no longer current reports success and leaves "b" current.
    EXPECT_TRUE(store.deleteCollection("a"));
    EXPECT_TRUE(store.getCollectionNames(names));
    EXPECT_EQ(names, std::vector<std::string>{"b"});

    std::string uuid1, uuid2;
    EXPECT_TRUE(store.enrollIdentity(faceprint({1.f}, false), "x", uuid1));
    EXPECT_TRUE(store.enrollIdentity(faceprint({1.f}, false), "x", uuid2));
    // The same identity enrolled twice gets two records with different UUIDs.
    EXPECT_NE(uuid1, uuid2);
    std::vector<DbManager::Record> records;
    // Loading any name succeeds yet yields no records, even after the enrolments above: the store
    // gives nothing back to load.
    EXPECT_TRUE(qvtest::loadRecords(store, records, internal, "never"));
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(store.deleteCollection("b"));
    EXPECT_TRUE(store.getCollectionNames(names));
    EXPECT_TRUE(names.empty());
}
