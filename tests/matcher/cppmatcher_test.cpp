// Enrolment, removal, listings and 1:N search of the matcher.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "matcher_test_support.h"
#include "sdk/impl_environment.h"
#include "tests/common/stores.h"

using namespace Qelvaris;
using namespace qvtest;
namespace fs = std::filesystem;

namespace {

class MatcherTest : public ::testing::Test {
  protected:
    // A memory-only matcher with collection "c" loaded.
    std::unique_ptr<CppMatcher> memoryMatcher(const ConfigurationOptions& base = ConfigurationOptions()) {
        ConfigurationOptions options = base;
        options.dbms = DatabaseManagementSystem::NONE;
        auto matcher = MatcherFactory::makeMatcher(options, InternalConfig(), makeLogger(log));
        EXPECT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
        EXPECT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        return matcher;
    }
    // A matcher on a fresh SQLite file.
    std::unique_ptr<CppMatcher> sqliteMatcher(const std::string& key = "") {
        dir = qvtest::freshTestDir("qv_matcher");
        ConfigurationOptions options = qvtest::storeOptions(key);
        auto matcher = MatcherFactory::makeMatcher(options, InternalConfig(), makeLogger(log));
        EXPECT_EQ(matcher->createDatabaseConnection((dir / "faces.db").string()), ErrorCode::NO_ERROR);
        return matcher;
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // A unit template whose score against the probe e0 is exactly `score`.
    static Faceprint scored(float score, std::size_t slots = 8) {
        std::vector<float> v(slots, 0.f);
        v[0] = score;
        v[1] = std::sqrt(1.f - score * score);
        return makeFaceprint(v);
    }
    static Faceprint probe(std::size_t slots = 8) { return scored(1.f, slots); }

    std::ostringstream log;
    fs::path dir;
};

}  // namespace

TEST_F(MatcherTest, OperationsNeedAConnectionOrALoadedCollection) {
    auto matcher = sqliteMatcher();
    const auto built = MatcherFactory::makeMatcher(ConfigurationOptions(), InternalConfig(), makeLogger(log));
    CppMatcher& unconnected = *built;
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { unconnected.createCollection("c"); },
         "Database has not been initialized. Be sure to call createDatabaseConnection before creating a collection."},
        {[&] { unconnected.loadCollection("c"); },
         "Database has not been initialized. Be sure to call createDatabaseConnection before calling loadCollection."},
        {[&] { unconnected.deleteCollection("c"); },
         "Database has not been initialized. Be sure to call createDatabaseConnection before calling "
         "deleteCollection."},
        {[&] {
             std::string u;
             matcher->enrollIdentity(probe(), "x", u);
         },
         "Error: createLoadCollection must be called before enrolling identity into collection"},
        {[&] { matcher->removeByUUID("u"); },
         "Error: createLoadCollection must be called before removing faceprint from collection"},
        {[&] {
             Candidate c;
             bool f;
             matcher->identifyTopCandidate(probe(), c, f, 0.5f);
         },
         "Error: createLoadCollection must be called before running identification function"},
    };
    for (const auto& [call, message] : cases) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), message);
            EXPECT_NE(log.str().find(message), std::string::npos);
        }
    }
    EXPECT_EQ(matcher->loadCollection("missing"), ErrorCode::NO_COLLECTION_FOUND);
    EXPECT_EQ(matcher->deleteCollection("missing"), ErrorCode::COLLECTION_DELETION_ERROR);
    EXPECT_EQ(matcher->createDatabaseConnection((dir / "no" / "x.db").string()), ErrorCode::DATABASE_CONNECTION_ERROR);
}

TEST_F(MatcherTest, HomogeneityMismatchNamesBothSides) {
    auto matcher = memoryMatcher();
    enrol(*matcher, scored(1.f, 512), "a");
    std::vector<int16_t> packedUnit(512, 0);
    packedUnit[0] = 32767;
    std::string uuid;
    try {
        matcher->enrollIdentity(makeFaceprint(packInt16(packedUnit), "qvv6", true), "b", uuid);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "[Error] Faceprint metadata does not match metadata in collection\n"
                     "[Got]      Size: 256, Model Name: qvv6, Model Options: matchSpeedOpt, Database encryption: "
                     "false\n"
                     "[Expected] Size: 512, Model Name: qvv5, Model Options: none, Database encryption: false");
    }
    // A search with another model is refused the same way, and nothing was stored.
    Candidate candidate;
    bool found;
    EXPECT_THROW(
        matcher->identifyTopCandidate(makeFaceprint(scored(1.f, 512).feature_vector, "qvv6"), candidate, found, 0.f),
        std::runtime_error);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 1u);
}

// The top-1 and the top-N search check a probe alike before they search.
TEST_F(MatcherTest, BothSearchesRefuseTheSameProbes) {
    auto matcher = memoryMatcher();
    enrol(*matcher, scored(1.f, 512), "a");
    auto unloaded = sqliteMatcher();
    using Search = std::function<ErrorCode(CppMatcher&, const Faceprint&, bool&)>;
    const std::pair<const char*, Search> searches[] = {
        {"top-1",
         [](CppMatcher& searched, const Faceprint& probe, bool& found) {
             Candidate candidate;
             return searched.identifyTopCandidate(probe, candidate, found, 0.5f);
         }},
        {"top-N",
         [](CppMatcher& searched, const Faceprint& probe, bool& found) {
             std::vector<Candidate> candidates;
             return searched.identifyTopCandidates(probe, candidates, found, 3, 0.5f);
         }},
    };
    for (const auto& [name, search] : searches) {
        SCOPED_TRACE(name);
        bool found = true;
        // No model of the SDK made it: refused, with nothing found.
        EXPECT_EQ(search(*matcher, makeFaceprint(probe(512).feature_vector, "nobody"), found), ErrorCode::FAILED);
        EXPECT_FALSE(found);
        // Another model than the collection's, or no collection loaded: thrown.
        EXPECT_THROW(search(*matcher, makeFaceprint(probe(512).feature_vector, "qvv6"), found), std::runtime_error);
        try {
            search(*unloaded, probe(512), found);
            ADD_FAILURE() << "searched without a collection";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "Error: createLoadCollection must be called before running identification function");
        }
        EXPECT_EQ(search(*matcher, probe(512), found), ErrorCode::NO_ERROR);
        EXPECT_TRUE(found);
    }
}

TEST_F(MatcherTest, TopOneIsStrictlyAboveTheThresholdTopNIsAtIt) {
    auto matcher = memoryMatcher();
    const std::string uuid = enrol(*matcher, scored(0.5f), "half");
    Candidate candidate;
    candidate.identity = "before";
    bool found = true;
    ASSERT_EQ(matcher->identifyTopCandidate(probe(), candidate, found, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_FALSE(found);
    EXPECT_EQ(candidate.similarity_measure, 0.5f);
    EXPECT_EQ(candidate.identity, "before");
    ASSERT_EQ(matcher->identifyTopCandidate(probe(), candidate, found, 0.49f), ErrorCode::NO_ERROR);
    EXPECT_TRUE(found);
    EXPECT_EQ(candidate.UUID, uuid);

    std::vector<Candidate> candidates;
    ASSERT_EQ(matcher->identifyTopCandidates(probe(), candidates, found, 3, 0.5f), ErrorCode::NO_ERROR);
    ASSERT_TRUE(found);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].similarity_measure, 0.5f);

    // Above 1: a warning, and nothing can match.
    ASSERT_EQ(matcher->identifyTopCandidate(probe(), candidate, found, 1.5f), ErrorCode::NO_ERROR);
    EXPECT_FALSE(found);
    EXPECT_EQ(candidate.similarity_measure, 1.5f);
    EXPECT_NE(log.str().find("Identification threshold has been set to more than 1 which means there will never be "
                             "a match."),
              std::string::npos);
}

TEST_F(MatcherTest, TopNKeepsTheBestTemplatePerIdentityInOrder) {
    auto matcher = memoryMatcher();
    enrol(*matcher, scored(0.9f), "A");
    const std::string bestA = enrol(*matcher, scored(0.95f), "A");
    enrol(*matcher, scored(0.8f), "B");
    enrol(*matcher, scored(0.7f), "C");
    enrol(*matcher, scored(0.85f), "D");
    const std::string firstE = enrol(*matcher, scored(0.75f), "E");
    enrol(*matcher, scored(0.75f), "E");
    std::string refused;
    EXPECT_EQ(matcher->enrollIdentity(scored(std::nanf("")), "N", refused), ErrorCode::ENROLLMENT_ERROR);

    std::vector<Candidate> candidates(2);
    candidates[0].identity = "kept0";
    candidates[1].identity = "kept1";
    bool found = false;
    ASSERT_EQ(matcher->identifyTopCandidates(probe(), candidates, found, 3, 0.5f), ErrorCode::NO_ERROR);
    ASSERT_TRUE(found);
    std::vector<std::pair<std::string, float>> got;
    for (const auto& c : candidates) got.emplace_back(c.identity, c.similarity_measure);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{
                       {"kept0", 0.f}, {"kept1", 0.f}, {"A", 0.95f}, {"D", 0.85f}, {"B", 0.8f}}));
    EXPECT_EQ(candidates[2].UUID, bestA);

    // Equal best scores within one identity: the first in record order.
    candidates.clear();
    ASSERT_EQ(matcher->identifyTopCandidates(probe(), candidates, found, 10, 0.72f), ErrorCode::NO_ERROR);
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[3].identity, "E");
    EXPECT_EQ(candidates[3].UUID, firstE);

    // The NaN template never becomes a candidate, whatever the threshold.
    Candidate candidate;
    ASSERT_EQ(matcher->identifyTopCandidate(probe(), candidate, found, -10.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(candidate.identity, "A");
    candidates.clear();
    ASSERT_EQ(matcher->identifyTopCandidates(probe(), candidates, found, 100, -10.f), ErrorCode::NO_ERROR);
    for (const auto& c : candidates) EXPECT_NE(c.identity, "N");
}

TEST_F(MatcherTest, QuantizedSelfMatchIsClampedToOne) {
    auto matcher = memoryMatcher();
    // 2 x 23175^2 is above 2^30: a score slightly above 1, as rounding can give a unit vector.
    std::vector<int16_t> values(16, 0);
    values[0] = values[1] = 23175;
    const Faceprint fp = makeFaceprint(packInt16(values), "qvv5", true);
    enrol(*matcher, fp, "self");
    Candidate candidate;
    bool found = false;
    ASSERT_EQ(matcher->identifyTopCandidate(fp, candidate, found, 0.5f), ErrorCode::NO_ERROR);
    ASSERT_TRUE(found);
    EXPECT_EQ(candidate.similarity_measure, 1.f);
    std::vector<Candidate> candidates;
    ASSERT_EQ(matcher->identifyTopCandidates(fp, candidates, found, 1, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_EQ(candidates.at(0).similarity_measure, 1.f);
}

TEST_F(MatcherTest, EarlyStoppingFollowsTheCollectionNotTheOptions) {
    // The matcher's own options say QVV5 without compression; the collection
    // holds quantised FULL-model templates, so early stopping applies.
    // Both of unit length; the record's value at 200 only fills its length up.
    std::vector<int16_t> probeValues(250, 0), recordValues(250, 0);
    probeValues[0] = 16384;
    recordValues[0] = -3277;  // first segment: about -0.05
    for (int i = 125; i < 131; ++i) {
        probeValues[i] = 11585;
        recordValues[i] = 10040;  // last segment: about 0.65
    }
    recordValues[200] = 21404;
    const float full =
        Kernels::score(Kernels::Kind::Int16, packInt16(probeValues).data(), packInt16(recordValues).data(), 125);
    ASSERT_NEAR(full, 0.6f, 0.01f);
    for (const char* model : {"qvv4", "qvv5"}) {
        auto matcher = memoryMatcher();
        enrol(*matcher, makeFaceprint(packInt16(recordValues), model, true), "far");
        Candidate candidate;
        bool found = false;
        ASSERT_EQ(
            matcher->identifyTopCandidate(makeFaceprint(packInt16(probeValues), model, true), candidate, found, 0.05f),
            ErrorCode::NO_ERROR);
        EXPECT_EQ(found, std::string(model) != "qvv4") << model;
        // The top-N search never stops early.
        std::vector<Candidate> candidates;
        ASSERT_EQ(matcher->identifyTopCandidates(makeFaceprint(packInt16(probeValues), model, true), candidates, found,
                                                 1, 0.05f),
                  ErrorCode::NO_ERROR);
        EXPECT_TRUE(found) << model;
    }
}

TEST_F(MatcherTest, SearchesAgreeWithBruteForce) {
    std::mt19937 random(11);
    for (bool compressed : {false, true}) {
        auto matcher = memoryMatcher();
        std::vector<Faceprint> enrolled;
        std::vector<std::string> identities, uuids;
        for (int i = 0; i < 5000; ++i) {  // enough for the scan to run on a team
            auto unit = randomUnitVector(random, 256);
            enrolled.push_back(makeFaceprint(compressed ? quantize(unit) : unit, "qvv5", compressed));
            identities.push_back("id" + std::to_string(i % 700));
            uuids.push_back(enrol(*matcher, enrolled.back(), identities.back()));
        }
        for (int q = 0; q < 10; ++q) {
            auto unit = randomUnitVector(random, 256);
            // Near one enrolled template, so that some scores pass the threshold.
            for (std::size_t k = 0; k < unit.size(); ++k) unit[k] = 0.3f * unit[k];
            const auto& near = enrolled[q * 97];
            Faceprint fp = makeFaceprint(compressed ? quantize(unit) : unit, "qvv5", compressed);
            if (!compressed) {
                for (std::size_t k = 0; k < unit.size(); ++k) fp.feature_vector[k] += near.feature_vector[k];
                const float norm = std::sqrt(std::inner_product(fp.feature_vector.begin(), fp.feature_vector.end(),
                                                                fp.feature_vector.begin(), 0.f));
                for (float& v : fp.feature_vector) v /= norm;
            } else
                fp = near;
            const float threshold = 0.05f;
            float best = threshold;
            int bestIndex = -1;
            std::map<std::string, std::pair<float, int>> perIdentity;
            for (std::size_t i = 0; i < enrolled.size(); ++i) {
                float s = 0.f;
                Matcher::getSimilarity(fp.feature_vector, enrolled[i].feature_vector, s, compressed);
                if (s > best) {
                    best = s;
                    bestIndex = static_cast<int>(i);
                }
                if (s >= threshold) {
                    auto it = perIdentity.find(identities[i]);
                    if (it == perIdentity.end() || s > it->second.first) perIdentity[identities[i]] = {s, int(i)};
                }
            }
            Candidate candidate;
            bool found = false;
            ASSERT_EQ(matcher->identifyTopCandidate(fp, candidate, found, threshold), ErrorCode::NO_ERROR);
            ASSERT_EQ(found, bestIndex >= 0);
            if (found) {
                EXPECT_EQ(candidate.UUID, uuids[bestIndex]);
                EXPECT_EQ(candidate.similarity_measure, std::min(best, 1.f));
            }
            std::vector<std::pair<float, int>> ranked;
            for (const auto& entry : perIdentity) ranked.push_back(entry.second);
            std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
            std::vector<Candidate> candidates;
            ASSERT_EQ(matcher->identifyTopCandidates(fp, candidates, found, 5, threshold), ErrorCode::NO_ERROR);
            ASSERT_EQ(candidates.size(), std::min<std::size_t>(5, ranked.size()));
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                EXPECT_EQ(candidates[k].similarity_measure, std::min(ranked[k].first, 1.f));
                EXPECT_EQ(candidates[k].identity, identities[ranked[k].second]);
            }
        }
    }
}

TEST_F(MatcherTest, RemovalAndListings) {
    auto matcher = memoryMatcher();
    const std::string a1 = enrol(*matcher, scored(0.1f), "Ann");
    enrol(*matcher, scored(0.2f), "Ann");
    enrol(*matcher, scored(0.3f), "ann");
    CollectionMetadata metadata;
    ASSERT_EQ(matcher->getCollectionMetadata("c", metadata), ErrorCode::NO_ERROR);
    EXPECT_EQ(metadata.num_faceprints, 3u);
    EXPECT_EQ(metadata.num_identities, 2u);
    EXPECT_EQ(metadata.feature_vector_size_bytes, 8u);
    EXPECT_EQ(metadata.collection_name, "c");
    std::unordered_multimap<std::string, std::string> identities{{"stale", "x"}};
    ASSERT_EQ(matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.count("Ann"), 2u);
    EXPECT_EQ(identities.count("stale"), 0u);
    EXPECT_EQ(matcher->getCollectionIdentities("other", identities), ErrorCode::NO_COLLECTION_FOUND);

    uint32_t removed = 99;
    ASSERT_EQ(matcher->removeByIdentity("Ann", removed), ErrorCode::NO_ERROR);
    EXPECT_EQ(removed, 2u);
    ASSERT_EQ(matcher->removeByIdentity("Ann", removed), ErrorCode::NO_RECORD_FOUND);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(matcher->removeByUUID(a1), ErrorCode::NO_RECORD_FOUND);
    EXPECT_NE(log.str().find("Unable to remove Faceprint by UUID, no Faceprint found for UUID: " + a1),
              std::string::npos);
    ASSERT_EQ(matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 1u);
}

TEST_F(MatcherTest, EncryptedCollectionRemovesAnIdentityByItsUuids) {
    auto matcher = sqliteMatcher("key");
    ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    enrol(*matcher, scored(0.1f), "Eve");
    enrol(*matcher, scored(0.2f), "Eve");
    enrol(*matcher, scored(0.3f), "Bob");
    ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);  // back from the enciphered file
    uint32_t removed = 0;
    ASSERT_EQ(matcher->removeByIdentity("Eve", removed), ErrorCode::NO_ERROR);
    EXPECT_EQ(removed, 2u);
    ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities.count("Bob"), 1u);
}

namespace {

// A store's file, an older copy of it, and what may happen to the file's name while the store holds the file.
class FileUnderTheStore {
  public:
    struct Move {
        const char* what;
        std::function<std::string()> connectTo;  // the name the store connects with
        std::function<void()> meanwhile;
        bool nameReachesTheFile;  // whether the store's name still reaches the file it opened afterwards
    };

    explicit FileUnderTheStore(const std::string& name)
        : base(qvtest::freshTestDir(name)),
          live(base / "live" / "faces.db"),
          older(base / "older" / "faces.db"),
          link(base / "faces-link.db"),
          cwd(fs::current_path()) {}
    FileUnderTheStore(const FileUnderTheStore&) = delete;  // the moves refer to this object
    FileUnderTheStore& operator=(const FileUnderTheStore&) = delete;
    ~FileUnderTheStore() {
        fs::current_path(cwd);
        fs::remove_all(base);
    }

    // Empty folders for the file and its copy, before each move.
    void clear() const {
        fs::current_path(cwd);
        fs::remove_all(base);
        fs::create_directories(live.parent_path());
        fs::create_directories(older.parent_path());
    }
    // The copy as the file holds it now, the file's log emptied into the file: whatever the file at the path shows
    // later beside the copy was written after this.
    void copy() const {
        sqlite3* copier = nullptr;
        ASSERT_EQ(sqlite3_open(live.c_str(), &copier), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(copier, ("VACUUM INTO '" + older.string() + "'").c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(copier, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(copier);
    }

    const fs::path base, live, older, link, cwd;
    const std::vector<Move> moves{
        {"folder removed", [this] { return live.string(); }, [this] { fs::remove_all(live.parent_path()); }, false},
        {"copy moved over the file", [this] { return live.string(); }, [this] { fs::rename(older, live); }, false},
        {"relative path, working folder changed to the copy's",
         [this] {
             fs::current_path(live.parent_path());
             return std::string("faces.db");
         },
         [this] { fs::current_path(older.parent_path()); }, true},
        {"link re-pointed to the copy",
         [this] {
             fs::create_symlink(live, link);
             return link.string();
         },
         [this] {
             fs::remove(link);
             fs::create_symlink(older, link);
         },
         true},
    };
};

}  // namespace

TEST_F(MatcherTest, EncryptedRemovalReadsTheFileTheStoreHolds) {
    // An encrypted removal by identity reads the identities from the file. The copy holds one record of "id3" where
    // the file holds four: the removal reads the file the store opened, whatever its name reaches by then.
    const FileUnderTheStore file("qv_matcher_file");
    for (const auto& move : file.moves) {
        SCOPED_TRACE(move.what);
        file.clear();
        log.str("");
        auto matcher = MatcherFactory::makeMatcher(qvtest::storeOptions("key"), InternalConfig(), makeLogger(log));
        ASSERT_EQ(matcher->createDatabaseConnection(move.connectTo()), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        enrol(*matcher, scored(0.1f), "id3");
        enrol(*matcher, scored(0.2f), "Bob");
        file.copy();
        for (float score : {0.3f, 0.4f, 0.5f}) enrol(*matcher, scored(score), "id3");
        move.meanwhile();
        // Where no name reaches the file the store holds, nothing is removed, in the file or in memory.
        const uint32_t expected = move.nameReachesTheFile ? 4 : 0;
        uint32_t removed = 99;
        EXPECT_EQ(matcher->removeByIdentity("id3", removed),
                  move.nameReachesTheFile ? ErrorCode::NO_ERROR : ErrorCode::FAILED);
        EXPECT_EQ(removed, expected);
        fs::current_path(file.cwd);
        // Memory and the file agree: what the table lost, memory lost.
        std::unordered_multimap<std::string, std::string> held;
        ASSERT_EQ(matcher->getCollectionIdentities("c", held), ErrorCode::NO_ERROR);
        EXPECT_EQ(held.count("id3"), 4u - expected);
        matcher.reset();
        if (!move.nameReachesTheFile) {
            EXPECT_NE(log.str().find("is no longer the file this store opened"), std::string::npos);
            continue;
        }
        auto reader = MatcherFactory::makeMatcher(qvtest::storeOptions("key"), InternalConfig(), makeLogger(log));
        ASSERT_EQ(reader->createDatabaseConnection(file.live.string()), ErrorCode::NO_ERROR);
        ASSERT_EQ(reader->loadCollection("c"), ErrorCode::NO_ERROR);
        ASSERT_EQ(reader->getCollectionIdentities("c", held), ErrorCode::NO_ERROR);
        EXPECT_EQ(held.count("id3"), 0u);
        EXPECT_EQ(held.count("Bob"), 1u);
    }
}

namespace {

// What SQLite's own check says of the file at `path` ("ok" when it reads whole).
std::string integrityOf(const fs::path& path) {
    sqlite3* checker = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &checker), SQLITE_OK);
    std::string verdict;
    sqlite3_exec(
        checker, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        },
        &verdict, nullptr);
    sqlite3_close(checker);
    return verdict;
}

}  // namespace

TEST_F(MatcherTest, AWriteLandsInTheFileAtThePathOrFails) {
    // The store keeps the file it opened open: once its folder is removed, or a copy is moved over it, a write would
    // go into a file no name reaches. Every write is refused then, memory keeps what it held and no file gains
    // anything; a name that still reaches the file opened (the working folder changed under a relative path, a link
    // re-pointed) writes on.
    const FileUnderTheStore file("qv_matcher_gone");
    const fs::path& live = file.live;
    const auto identities = [](Matcher& matcher) {
        std::unordered_multimap<std::string, std::string> held;
        EXPECT_EQ(matcher.getCollectionIdentities("c", held), ErrorCode::NO_ERROR);
        std::multiset<std::string> names;
        for (const auto& entry : held) names.insert(entry.first);
        return names;
    };
    const auto occurrences = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    for (const std::string key : {"", "key"}) {
        for (const auto& move : file.moves) {
            SCOPED_TRACE(std::string(move.what) + (key.empty() ? "" : ", encrypted"));
            file.clear();
            log.str("");
            auto matcher = MatcherFactory::makeMatcher(qvtest::storeOptions(key), InternalConfig(), makeLogger(log));
            ASSERT_EQ(matcher->createDatabaseConnection(move.connectTo()), ErrorCode::NO_ERROR);
            ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
            ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
            const std::string kept = enrol(*matcher, scored(0.1f), "kept");
            enrol(*matcher, scored(0.2f), "other");
            file.copy();  // holds both records
            move.meanwhile();

            std::string uuid;
            uint32_t removed = 0;
            const struct {
                const char* write;
                std::function<ErrorCode()> call;
                ErrorCode refusal;
            } writes[] = {
                {"enrolment", [&] { return matcher->enrollIdentity(scored(0.3f), "new", uuid); },
                 ErrorCode::ENROLLMENT_ERROR},
                {"removal by UUID", [&] { return matcher->removeByUUID(kept); }, ErrorCode::FAILED},
                {"removal by identity", [&] { return matcher->removeByIdentity("other", removed); }, ErrorCode::FAILED},
                {"new collection", [&] { return matcher->createCollection("d"); },
                 ErrorCode::COLLECTION_CREATION_ERROR},
                {"deletion", [&] { return matcher->deleteCollection("c"); }, ErrorCode::COLLECTION_DELETION_ERROR},
            };
            if (move.nameReachesTheFile) {
                for (const auto& write : writes) {
                    SCOPED_TRACE(write.write);
                    if (write.refusal != ErrorCode::COLLECTION_DELETION_ERROR) {
                        EXPECT_EQ(write.call(), ErrorCode::NO_ERROR);
                    }
                }
                fs::current_path(file.cwd);
                auto reader = MatcherFactory::makeMatcher(qvtest::storeOptions(key), InternalConfig(), makeLogger(log));
                ASSERT_EQ(reader->createDatabaseConnection(live.string()), ErrorCode::NO_ERROR);
                ASSERT_EQ(reader->loadCollection("d"), ErrorCode::NO_ERROR);
                ASSERT_EQ(reader->loadCollection("c"), ErrorCode::NO_ERROR);
                EXPECT_EQ(identities(*reader), std::multiset<std::string>{"new"});
                continue;
            }
            for (const auto& write : writes) {
                SCOPED_TRACE(write.write);
                EXPECT_EQ(write.call(), write.refusal);
            }
            EXPECT_EQ(occurrences(log.str(),
                                  "is no longer the file this store opened (it was replaced or moved): nothing "
                                  "was written; connect again to work on the file now there"),
                      std::size(writes))
                << log.str();
            // Memory holds what it held, and the collection is still loaded.
            EXPECT_EQ(identities(*matcher), (std::multiset<std::string>{"kept", "other"}));
            Candidate candidate;
            bool found = false;
            EXPECT_EQ(matcher->identifyTopCandidate(scored(0.1f), candidate, found, 0.9f), ErrorCode::NO_ERROR);
            EXPECT_TRUE(found && candidate.identity == "kept");
            if (!fs::exists(live)) {
                EXPECT_FALSE(fs::exists(live.parent_path()));
                continue;
            }
            // The file now at the path is the copy as it was, and reads whole; connecting again works on it.
            EXPECT_EQ(integrityOf(live), "ok");
            ASSERT_EQ(matcher->createDatabaseConnection(live.string()), ErrorCode::NO_ERROR);
            std::vector<std::string> names;
            ASSERT_EQ(matcher->getCollectionNames(names), ErrorCode::NO_ERROR);
            EXPECT_EQ(names, std::vector<std::string>{"c"});
            ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
            EXPECT_EQ(identities(*matcher), (std::multiset<std::string>{"kept", "other"}));
            EXPECT_EQ(matcher->enrollIdentity(scored(0.3f), "new", uuid), ErrorCode::NO_ERROR);
        }
    }
}

TEST_F(MatcherTest, DeletingTheLoadedCollectionUnderAnotherCaseUnloadsIt) {
    // SQLite takes names without regard to the case of ASCII letters: the loaded collection's table is gone.
    for (const auto& [loaded, deleted] : {std::pair<std::string, std::string>{"Staff", "staff"}, {"crew", "CREW"}}) {
        SCOPED_TRACE(loaded + " / " + deleted);
        auto matcher = sqliteMatcher();
        ASSERT_EQ(matcher->createCollection(loaded), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->loadCollection(loaded), ErrorCode::NO_ERROR);
        enrol(*matcher, scored(1.f), "person_1");
        ASSERT_EQ(matcher->deleteCollection(deleted), ErrorCode::NO_ERROR);
        Candidate candidate;
        bool found = false;
        try {
            matcher->identifyTopCandidate(probe(), candidate, found, 0.5f);
            ADD_FAILURE() << "the deleted collection still answered";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("createLoadCollection must be called"), std::string::npos)
                << error.what();
        }
        std::string uuid;
        EXPECT_THROW(matcher->enrollIdentity(scored(1.f), "person_1", uuid), std::runtime_error);
        std::unordered_multimap<std::string, std::string> held;
        EXPECT_EQ(matcher->getCollectionIdentities(loaded, held), ErrorCode::NO_COLLECTION_FOUND);
    }
}

TEST_F(MatcherTest, CreatingAnotherCollectionKeepsTheLoadedOnesMetadata) {
    auto matcher = sqliteMatcher();
    ASSERT_EQ(matcher->createCollection("a"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("a"), ErrorCode::NO_ERROR);
    enrol(*matcher, scored(0.1f, 4), "x");
    ASSERT_EQ(matcher->createCollection("b"), ErrorCode::NO_ERROR);
    // Still fixed at 4 slots: an 8-slot template must not slip into "a".
    std::string uuid;
    EXPECT_THROW(matcher->enrollIdentity(scored(0.1f, 8), "y", uuid), std::runtime_error);
    ASSERT_EQ(matcher->loadCollection("a"), ErrorCode::NO_ERROR);
    Candidate candidate;
    bool found = false;
    ASSERT_EQ(matcher->identifyTopCandidate(probe(4), candidate, found, 0.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(candidate.identity, "x");
}

// The scan's team follows the SDK's one thread rule (read from the environment), capped at 6.
TEST_F(MatcherTest, TeamSizeFromTheEnvironment) {
    const uint64_t hardware = static_cast<uint64_t>(ncnn::usable_cpus());  // the CPUs the process may use
    const std::pair<const char*, uint64_t> cases[] = {
        {"3", 3}, {" 2x", 2}, {"8", 6}, {"0", 6}, {"abc", 6}, {"-3", 6}, {nullptr, 6},
    };
    for (const auto& [value, expected] : cases) {
        if (value)
            setenv("OMP_NUM_THREADS", value, 1);
        else
            unsetenv("OMP_NUM_THREADS");
        const InternalConfig settings = readInternalConfig(*makeLogger(log));
        EXPECT_EQ(CppMatcher::scanThreadsFor(settings), std::min(expected, hardware)) << (value ? value : "unset");
    }
    unsetenv("OMP_NUM_THREADS");
    InternalConfig handMade;
    handMade.numThreads = 0;  // stands for the default
    EXPECT_EQ(CppMatcher::scanThreadsFor(handMade), std::min<uint64_t>(6, hardware));
}

TEST_F(MatcherTest, SearchDoesNotWaitForAnEnrolmentHeldUpByAnotherProcess) {
    auto matcher = sqliteMatcher();
    ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    enrol(*matcher, scored(0.9f), "x");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "faces.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread blocked([&] {
        std::string uuid;
        EXPECT_EQ(matcher->enrollIdentity(scored(0.5f), "y", uuid), ErrorCode::ENROLLMENT_ERROR);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the enrolment now waits for the file lock
    const auto start = std::chrono::steady_clock::now();
    Candidate candidate;
    bool found = false;
    ASSERT_EQ(matcher->identifyTopCandidate(probe(), candidate, found, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
    EXPECT_EQ(candidate.identity, "x");
    blocked.join();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

namespace {

// The device and inode at a path, or empty when nothing is there.
std::string identityAt(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {};
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace

TEST_F(MatcherTest, ABackupMovedOverTheFileIsNeverLaidUnderTheOldLog) {
    // A backup moved over the file leaves the old file's log files at the path, and every process still using the
    // old file writes on into them: SQLite would lay them over the backup. Connecting again is refused while such a
    // process is left, and changes nothing; the way back is each of them connecting again (the last one empties
    // and removes the old log) or, for another program that held the old file to its end, the log files moved
    // aside. Alone, the store lets go of the old file and its log at once. The same for a file deleted.
    const FileUnderTheStore file("qv_matcher_restore");
    const fs::path& live = file.live;
    const fs::path wal = live.string() + "-wal", shm = live.string() + "-shm";
    enum class Other { NONE, SDK_IDLE, CONNECTION_WITH_COMMITS };
    const struct {
        const char* what;
        Other other;   // who else holds the old file
        bool deleted;  // the file is deleted instead of replaced
    } cases[] = {
        {"alone", Other::NONE, false},
        {"beside an idle process", Other::SDK_IDLE, false},
        {"beside a connection with commits in the log", Other::CONNECTION_WITH_COMMITS, false},
        {"file deleted beside an idle process", Other::SDK_IDLE, true},
    };
    const auto names = [](Matcher& matcher) {
        std::unordered_multimap<std::string, std::string> held;
        EXPECT_EQ(matcher.getCollectionIdentities("c", held), ErrorCode::NO_ERROR);
        std::multiset<std::string> result;
        for (const auto& entry : held) result.insert(entry.first);
        return result;
    };
    const auto connectedTo = [&](const fs::path& path) {
        auto matcher = MatcherFactory::makeMatcher(qvtest::storeOptions(""), InternalConfig(), makeLogger(log));
        EXPECT_EQ(matcher->createDatabaseConnection(path.string()), ErrorCode::NO_ERROR);
        return matcher;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file.clear();
        log.str("");
        auto matcher = connectedTo(live);
        ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        enrol(*matcher, scored(0.1f), "before");
        enrol(*matcher, scored(0.2f), "before");
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(live.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, ("VACUUM INTO '" + file.older.string() + "'").c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        if (c.other != Other::CONNECTION_WITH_COMMITS) {
            sqlite3_close(other);
            other = nullptr;
        }
        std::unique_ptr<CppMatcher> idle;
        if (c.other == Other::SDK_IDLE) {
            idle = connectedTo(live);
            ASSERT_EQ(idle->loadCollection("c"), ErrorCode::NO_ERROR);
        }
        for (float score : {0.3f, 0.4f, 0.5f}) enrol(*matcher, scored(score), "after");
        if (other) {
            ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_autocheckpoint = 0; CREATE TABLE scratch (x)", nullptr, nullptr,
                                   nullptr),
                      SQLITE_OK);
        }
        const std::string oldLog = identityAt(wal);
        ASSERT_FALSE(oldLog.empty());
        if (c.deleted)
            fs::remove(live);
        else
            fs::rename(file.older, live);
        const std::string placed = identityAt(live);
        std::string uuid;
        EXPECT_EQ(matcher->enrollIdentity(scored(0.6f), "refused", uuid), ErrorCode::ENROLLMENT_ERROR);
        if (c.other != Other::NONE) {
            // Refused as often as asked, with nothing changed: the file at the path (or none) and the old log.
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_EQ(matcher->createDatabaseConnection(live.string()), ErrorCode::DATABASE_CONNECTION_ERROR);
                EXPECT_EQ(identityAt(live), placed);
                EXPECT_EQ(identityAt(wal), oldLog);
            }
            EXPECT_NE(log.str().find("is not the file whose log files (\"-wal\", \"-shm\") lie beside it"),
                      std::string::npos)
                << log.str();
            if (idle) {
                // The other process connects again: the last user of the old file, it empties and removes the log.
                EXPECT_EQ(idle->createDatabaseConnection(live.string()), ErrorCode::NO_ERROR) << log.str();
            } else {
                // Another program held the old file to its end: SQLite leaves the log of a moved file as it is.
                sqlite3_close(other);
                EXPECT_EQ(matcher->createDatabaseConnection(live.string()), ErrorCode::DATABASE_CONNECTION_ERROR);
                fs::rename(wal, file.base / "old-wal");
                fs::rename(shm, file.base / "old-shm");
            }
        }
        ASSERT_EQ(matcher->createDatabaseConnection(live.string()), ErrorCode::NO_ERROR) << log.str();
        if (c.deleted) {
            EXPECT_EQ(matcher->loadCollection("c"), ErrorCode::NO_COLLECTION_FOUND);
            continue;
        }
        ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        EXPECT_EQ(names(*matcher), (std::multiset<std::string>{"before", "before"}));
        enrol(*matcher, scored(0.7f), "new");
        EXPECT_EQ(integrityOf(live), "ok");
        auto reader = connectedTo(live);
        ASSERT_EQ(reader->loadCollection("c"), ErrorCode::NO_ERROR);
        EXPECT_EQ(names(*reader), (std::multiset<std::string>{"before", "before", "new"}));
    }
}

TEST_F(MatcherTest, SqliteFailuresNameTheirCause) {
    dir = qvtest::freshTestDir("qv_matcher_causes");
    const fs::path path = dir / "faces.db";
    const auto connected = [&] {
        auto matcher = MatcherFactory::makeMatcher(qvtest::storeOptions(""), InternalConfig(), makeLogger(log));
        EXPECT_EQ(matcher->createDatabaseConnection(path.string()), ErrorCode::NO_ERROR);
        return matcher;
    };
    const auto logged = [&](const std::string& part) {
        const bool found = log.str().find(part) != std::string::npos;
        log.str("");
        return found;
    };
    {
        // A folder given as the file.
        auto matcher = MatcherFactory::makeMatcher(qvtest::storeOptions(""), InternalConfig(), makeLogger(log));
        EXPECT_EQ(matcher->createDatabaseConnection(dir.string()), ErrorCode::DATABASE_CONNECTION_ERROR);
        EXPECT_TRUE(logged("SQLite file \"" + dir.string() + "\" is a folder")) << log.str();
    }
    {
        // The log files deleted under a live store: no write goes into a log nobody else reads; alone, connecting
        // again folds what the deleted log held into the file.
        auto matcher = connected();
        ASSERT_EQ(matcher->createCollection("c"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        enrol(*matcher, scored(0.1f), "kept");
        fs::remove(path.string() + "-wal");
        fs::remove(path.string() + "-shm");
        std::string uuid;
        EXPECT_EQ(matcher->enrollIdentity(scored(0.2f), "refused", uuid), ErrorCode::ENROLLMENT_ERROR);
        EXPECT_TRUE(logged("(\"-wal\", \"-shm\") were deleted or replaced while this store used them")) << log.str();
        ASSERT_EQ(matcher->createDatabaseConnection(path.string()), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        enrol(*matcher, scored(0.3f), "new");
        std::unordered_multimap<std::string, std::string> held;
        ASSERT_EQ(connected()->getCollectionIdentities("c", held), ErrorCode::NO_ERROR);
        EXPECT_EQ(held.size(), 2u);
    }
    {
        // A damaged file: the load fails with its code, and the line says what is wrong.
        auto matcher = connected();
        ASSERT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        matcher.reset();
        std::FILE* damaged = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(damaged, nullptr);
        const std::vector<char> noise(4096, '\x5a');
        std::fseek(damaged, 4096, SEEK_SET);
        std::fwrite(noise.data(), 1, noise.size(), damaged);
        std::fclose(damaged);
        matcher = connected();
        EXPECT_EQ(matcher->loadCollection("c"), ErrorCode::NO_COLLECTION_FOUND);
        EXPECT_TRUE(logged("is damaged (database disk image is malformed); restore it from a backup")) << log.str();
    }
}
