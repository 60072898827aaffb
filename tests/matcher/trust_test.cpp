// What the matcher refuses to trust: vectors no recogniser makes, rows that do not read, a wrong key, a failed
// load, another SDK's store settings.
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "matcher_test_support.h"
#include "sdk/impl.h"
#include "tests/common/stores.h"
#include "tests/common/thrown.h"

using namespace Qelvaris;
using namespace qvtest;
namespace fs = std::filesystem;

namespace {

// Every faceprint built here has this many elements; the "wrong length" case below has one fewer.
constexpr std::size_t SLOTS = 128;

// Each test gets a fresh directory, removed in TearDown, a generator seeded with 5 so the vectors
// repeat from run to run, and a stream the matcher's logger writes into for message checks.
class MatcherTrust : public ::testing::Test {
  protected:
    void SetUp() override { dir = qvtest::freshTestDir("qv_trust"); }
    void TearDown() override { fs::remove_all(dir); }

    // Opens faces.db in the test directory, so two calls in one test reach the same file; it uses
    // EXPECT because ASSERT only works in a function returning void.
    std::unique_ptr<CppMatcher> sqliteMatcher(const std::string& key = "") {
        ConfigurationOptions options = qvtest::storeOptions(key);
        auto matcher = MatcherFactory::makeMatcher(options, InternalConfig(), makeLogger(log));
        EXPECT_EQ(matcher->createDatabaseConnection((dir / "faces.db").string()), ErrorCode::NO_ERROR);
        return matcher;
    }
    // Each call draws new values, giving a different unit vector of SLOTS floats labelled "lite".
    Faceprint lite() { return makeFaceprint(randomUnitVector(random, SLOTS), "lite"); }
    std::string enrol(Matcher& matcher, const std::string& identity) {
        return qvtest::enrol(matcher, lite(), identity);
    }
    std::mt19937 random{5};
    std::ostringstream log;
    fs::path dir;
};

}  // namespace

// Malformed faceprints must be refused by enrolment, by both identification calls and by the 1:1
// comparison, and the same vectors written into the table directly must be skipped at load.
TEST_F(MatcherTrust, HostileVectorsAreRefusedAtEveryBoundary) {
    auto matcher = sqliteMatcher();
    ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    enrol(*matcher, "real");
    // This faceprint is never enrolled: the forged cases derive from it, and it is the other side
    // of each comparison.
    const Faceprint real = lite();
    std::vector<float> scaled = real.feature_vector, withNan = real.feature_vector, withInf = real.feature_vector;
    // Scaling keeps the direction but gives a length of 1e4 instead of 1, so a finite vector of
    // the wrong norm must be refused too.
    for (float& v : scaled) v *= 1e4f;
    withNan[3] = std::numeric_limits<float>::quiet_NaN();
    withInf[3] = std::numeric_limits<float>::infinity();
    Faceprint modelLess = real;
    modelLess.model_name.clear();
    const std::pair<const char*, Faceprint> cases[] = {
        {"ones", makeFaceprint(std::vector<float>(SLOTS, 1.f), "lite")},
        {"scaled by 1e4", makeFaceprint(scaled, "lite")},
        {"1e30", makeFaceprint(std::vector<float>(SLOTS, 1e30f), "lite")},
        {"NaN", makeFaceprint(withNan, "lite")},
        {"inf", makeFaceprint(withInf, "lite")},
        {"empty", makeFaceprint({}, "lite")},
        {"wrong length", makeFaceprint(randomUnitVector(random, SLOTS - 1), "lite")},
        {"no model", modelLess},
    };
    for (const auto& [what, fp] : cases) {
        SCOPED_TRACE(what);
        // Clearing the log for each case ties the message found below to this case alone.
        log.str("");
        std::string uuid;
        EXPECT_EQ(matcher->enrollIdentity(fp, "forged", uuid), ErrorCode::ENROLLMENT_ERROR);
        EXPECT_NE(log.str().find("Cannot enrol the faceprint: "), std::string::npos);
        Candidate candidate;
        bool found = true;
        // found starts true to show that the failure resets it; a threshold of 0 would accept any
        // candidate, so the failure comes from the probe.
        EXPECT_EQ(matcher->identifyTopCandidate(fp, candidate, found, 0.f), ErrorCode::FAILED);
        EXPECT_FALSE(found);
        std::vector<Candidate> candidates;
        EXPECT_EQ(matcher->identifyTopCandidates(fp, candidates, found, 3, 0.f), ErrorCode::FAILED);
        EXPECT_TRUE(candidates.empty());
        if (fp.model_name.empty()) continue;  // a 1:1 comparison takes faceprints without a model
        // Starting at -1 shows that a failed comparison writes a similarity of 0.
        float probability = -1.f, similarity = -1.f;
        EXPECT_EQ(SDK::Impl::compareFaceprints(fp, real, probability, similarity, *makeLogger(log)), ErrorCode::FAILED);
        EXPECT_EQ(similarity, 0.f);
    }
    // Only the last case, "no model", is still in the log, so this checks its own message.
    EXPECT_NE(log.str().find("the faceprint names no model"), std::string::npos);

    // The same vectors written straight into the file are skipped at load, each with a log line.
    sqlite3* db = nullptr;
    // Rows written straight through sqlite never pass the matcher's checks; the table bears the
    // collection's name.
    ASSERT_EQ(sqlite3_open((dir / "faces.db").c_str(), &db), SQLITE_OK);
    for (const auto& [what, fp] : cases) {
        // The insert has no model field and an empty vector has nothing to bind, so these two
        // cases are not written.
        if (fp.feature_vector.empty() || fp.model_name.empty()) continue;
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO c (uuid, identity, sdk_version, template) VALUES (?, ?, '', ?)",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        // The label serves as the uuid so each skip message can be matched to its case.
        sqlite3_bind_text(insert, 1, what, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "forged", -1, SQLITE_STATIC);
        // The blob holds four bytes per element: 128 elements give 512 bytes, and the "wrong
        // length" case gives 508.
        sqlite3_bind_blob(insert, 3, fp.feature_vector.data(), static_cast<int>(fp.feature_vector.size() * 4),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
    }
    // An identity that is not text is skipped the same way.
    const std::vector<float> good = lite().feature_vector;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO c (uuid, identity, sdk_version, template) VALUES ('bytes', ?, '', ?)", -1,
                       &insert, nullptr);
    sqlite3_bind_text(insert, 1, "\xff\xfe", 2, SQLITE_STATIC);
    // The template is valid, so the identity is the row's only defect.
    sqlite3_bind_blob(insert, 2, good.data(), static_cast<int>(good.size() * 4), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);

    log.str("");
    // Bad rows are skipped one by one, and the load itself still succeeds.
    ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    // Only "real" remains, because every forged enrolment failed and every written row was
    // skipped.
    EXPECT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities.count("real"), 1u);
    for (const char* uuid : {"ones", "scaled by 1e4", "1e30", "NaN", "inf", "wrong length"})
        EXPECT_NE(log.str().find(std::string("Skipping record ") + uuid), std::string::npos) << uuid;
    EXPECT_NE(log.str().find("Skipping record bytes of collection \"c\": its identity is not UTF-8 text"),
              std::string::npos);
}

// Identities that are not valid UTF-8 make enrolment throw, while bad faceprints return an error
// code; valid multibyte text is accepted.
TEST_F(MatcherTrust, IdentityMustBeText) {
    auto matcher = sqliteMatcher();
    ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    for (const char* bad : {"\xff\xfe", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {  // stray, cut, overlong, surrogate
        std::string uuid;
        EXPECT_THROW(matcher->enrollIdentity(lite(), bad, uuid), std::invalid_argument) << bad;
    }
    enrol(*matcher, "Zoë 🙂");
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 1u);
}

TEST_F(MatcherTrust, WrongKeyIsRecognisedAndLeavesNothingLoaded) {
    {
        // The owner lives only in this block, so its connection closes before a matcher with
        // another key opens the file.
        auto owner = sqliteMatcher("the right key");
        ASSERT_EQ(owner->createCollection("c"), ErrorCode::NO_ERROR);
        ASSERT_EQ(owner->loadCollection("c"), ErrorCode::NO_ERROR);
        for (int i = 0; i < 5; ++i) enrol(*owner, "person " + std::to_string(i));
    }
    auto other = sqliteMatcher("a wrong key");
    const std::string loadError = thrown([&] { other->loadCollection("c"); });
    EXPECT_NE(loadError.find("the database key is likely wrong"), std::string::npos) << loadError;
    // The failed load leaves nothing loaded, so enrolment throws instead of writing with the wrong
    // key.
    std::string uuid;
    EXPECT_EQ(thrown([&] { other->enrollIdentity(lite(), "intruder", uuid); }),
              "Error: createLoadCollection must be called before enrolling identity into collection");
    std::unordered_multimap<std::string, std::string> identities;
    EXPECT_NE(thrown([&] { other->getCollectionIdentities("c", identities); }).find("likely wrong"), std::string::npos);

    // The right key still reads all five rows, so the failed attempt left the file intact.
    auto owner = sqliteMatcher("the right key");
    ASSERT_EQ(owner->loadCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(owner->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 5u);
}

// Each failure must unload "a", so identification and enrolment throw until it is loaded again.
TEST_F(MatcherTrust, FailedLoadLeavesNoCollectionLoaded) {
    auto matcher = sqliteMatcher();
    ASSERT_EQ(matcher->createCollection("a"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("a"), ErrorCode::NO_ERROR);
    const Faceprint probe = lite();
    std::string uuid;
    ASSERT_EQ(matcher->enrollIdentity(probe, "in a", uuid), ErrorCode::NO_ERROR);

    // A name built from "a" with a suffix is reported missing like any other unknown name.
    const std::function<void()> failures[] = {
        [&] { EXPECT_EQ(matcher->loadCollection("missing"), ErrorCode::NO_COLLECTION_FOUND); },
        [&] { EXPECT_EQ(matcher->loadCollection("a_metadata"), ErrorCode::NO_COLLECTION_FOUND); },
        [&] { matcher->unloadCollection(); },  // what a failed create-load does
    };
    for (const auto& fail : failures) {
        fail();
        Candidate candidate;
        bool found = false;
        EXPECT_EQ(thrown([&] { matcher->identifyTopCandidate(probe, candidate, found, 0.5f); }),
                  "Error: createLoadCollection must be called before running identification function");
        EXPECT_EQ(thrown([&] { matcher->enrollIdentity(probe, "lost", uuid); }),
                  "Error: createLoadCollection must be called before enrolling identity into collection");
        // Reloading "a" on each pass lets the next failure start from a loaded collection; the
        // probe is the enrolled faceprint, so it finds "in a".
        ASSERT_EQ(matcher->loadCollection("a"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->identifyTopCandidate(probe, candidate, found, 0.5f), ErrorCode::NO_ERROR);
        EXPECT_EQ(candidate.identity, "in a");
    }
}

// storeSettingsMismatch is empty when the options describe the matcher's own store and otherwise
// names the setting that differs, never either key.
TEST(MatcherStoreSettings, AnotherStoreOrKeyIsRefusedWithoutNamingTheKey) {
    std::ostringstream log;
    ConfigurationOptions built;
    built.encrypt_database = {true, "key A"};
    const auto matcher = MatcherFactory::makeMatcher(built, InternalConfig(), makeLogger(log));
    // Default options have encryption off, hence the "encryption setting" difference.
    ConfigurationOptions plain;
    ConfigurationOptions otherKey = built;
    otherKey.encrypt_database.key = "key B";
    ConfigurationOptions otherStore = built;
    otherStore.dbms = DatabaseManagementSystem::NONE;
    const std::pair<const ConfigurationOptions*, const char*> cases[] = {
        {&built, ""}, {&otherKey, "encryption key"}, {&plain, "encryption setting"}, {&otherStore, "store kind"}};
    for (const auto& [options, difference] : cases) {
        const std::string mismatch = matcher->storeSettingsMismatch(*options);
        if (*difference == '\0') {
            EXPECT_EQ(mismatch, "");
            continue;
        }
        EXPECT_NE(mismatch.find(difference), std::string::npos) << mismatch;
        // Neither key may appear, so the message can be logged without exposing a key.
        EXPECT_EQ(mismatch.find("key B"), std::string::npos);
        EXPECT_EQ(mismatch.find("key A"), std::string::npos);
    }
    // Without encryption the key plays no part.
    ConfigurationOptions unencrypted, leftover;
    // Both sets of options have encryption off, so a leftover key changes nothing.
    leftover.encrypt_database.key = "unused";
    EXPECT_EQ(
        MatcherFactory::makeMatcher(unencrypted, InternalConfig(), makeLogger(log))->storeSettingsMismatch(leftover),
        "");
}
