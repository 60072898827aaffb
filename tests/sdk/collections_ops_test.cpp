// Identification operations of the SDK on synthetic faceprints in the memory-only store: the threshold's edge,
// scores above 1, and the batch search's loop (thread count, per-probe flags, a probe that throws).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/impl.h"
#include "sdk/qv_sdk.h"
#include "tests/common/faceprints.h"
#include "tests/common/stores.h"
#include "tests/sdk/sdk_test_support.h"

using namespace Qelvaris;

namespace {

constexpr size_t SIZE = 128;

Faceprint faceprintOf(std::vector<float> vector) { return qvtest::makeFaceprint(std::move(vector), "lite"); }

// `value` in slot `index`, 0 elsewhere.
Faceprint basis(size_t index, float value = 1.f) {
    std::vector<float> vector(SIZE, 0.f);
    vector[index] = value;
    return faceprintOf(std::move(vector));
}

Faceprint randomUnit(std::mt19937& random) { return faceprintOf(qvtest::randomUnitVector(random, SIZE)); }

class IdentificationOps : public testing::Test {
  protected:
    static void SetUpTestSuite() { sdk = qvtest::memoryOnlySdk(); }
    static void TearDownTestSuite() { sdk.reset(); }

    // Every test starts from an empty collection of its own.
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(sdk->createLoadCollection(name), ErrorCode::NO_ERROR);
    }

    std::string enrol(Faceprint const& faceprint, std::string const& identity) {
        return qvtest::enrol(*sdk, faceprint, identity);
    }

    static std::unique_ptr<SDK> sdk;
};

std::unique_ptr<SDK> IdentificationOps::sdk;

TEST_F(IdentificationOps, ScoreEqualToThresholdMatchesOnlyTheNBestSearch) {
    const std::string uuid = enrol(basis(0), "a");
    std::vector<float> half(SIZE, 0.f);
    for (size_t i = 0; i < 4; i++) half[i] = 0.5f;  // a unit vector scoring exactly 0.5 against the record
    const Faceprint probe = faceprintOf(half);

    Candidate candidate;
    candidate.identity = "left over";
    bool found = true;
    EXPECT_EQ(sdk->identifyTopCandidate(probe, candidate, found, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_FALSE(found);
    EXPECT_EQ(candidate.similarity_measure, 0.f);
    EXPECT_EQ(candidate.match_probability, 0.f);

    std::vector<Candidate> candidates(3);  // the operation replaces whatever the list held
    EXPECT_EQ(sdk->identifyTopCandidates(probe, candidates, found, 1, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_FALSE(found);
    EXPECT_TRUE(candidates.empty());

    EXPECT_EQ(sdk->identifyTopCandidates(probe, candidates, found, 2, 0.5f), ErrorCode::NO_ERROR);
    ASSERT_TRUE(found);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].UUID, uuid);
    EXPECT_EQ(candidates[0].similarity_measure, 0.5f);
    EXPECT_EQ(candidates[0].match_probability, SDK::Impl::getMatchProbability(0.5f, "lite"));
}

TEST_F(IdentificationOps, ScoresAboveOneAreReportedAsOne) {
    enrol(basis(0, 1.0005f), "a");  // long by no more than rounding explains
    const Faceprint probe = basis(0);
    const float certain = SDK::Impl::getMatchProbability(1.f, "lite");

    Candidate candidate;
    bool found = false;
    EXPECT_EQ(sdk->identifyTopCandidate(probe, candidate, found, 0.4f), ErrorCode::NO_ERROR);
    ASSERT_TRUE(found);
    EXPECT_EQ(candidate.similarity_measure, 1.f);
    EXPECT_EQ(candidate.match_probability, certain);

    std::vector<Candidate> candidates;
    EXPECT_EQ(sdk->identifyTopCandidates(probe, candidates, found, 3, 0.4f), ErrorCode::NO_ERROR);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].similarity_measure, 1.f);
    EXPECT_EQ(candidates[0].match_probability, certain);
}

TEST_F(IdentificationOps, BatchEqualsOneSearchPerProbeOnTheWorkers) {
    std::mt19937 random(11);
    std::vector<Faceprint> gallery;
    for (int i = 0; i < 40; i++) {
        gallery.push_back(randomUnit(random));
        enrol(gallery.back(), "person " + std::to_string(i % 25));
    }
    // Probes that match a record (enrolled vectors, nudged) and probes that match none, interleaved; an odd count
    // leaves threads with blocks of unequal length.
    std::vector<Faceprint> probes;
    for (int i = 0; i < 37; i++) {
        if (i % 3 == 2) {
            probes.push_back(randomUnit(random));
        } else {
            std::vector<float> nudged = gallery[(i * 7) % gallery.size()].feature_vector;
            nudged[i % SIZE] += 0.05f;
            const float norm = std::sqrt(std::inner_product(nudged.begin(), nudged.end(), nudged.begin(), 0.f));
            for (float& v : nudged) v /= norm;
            probes.push_back(faceprintOf(nudged));
        }
    }

    std::vector<Candidate> expected(probes.size());
    std::vector<uint8_t> expectedFound(probes.size());
    for (size_t i = 0; i < probes.size(); i++) {
        bool found = false;
        ASSERT_EQ(sdk->identifyTopCandidate(probes[i], expected[i], found, 0.4f), ErrorCode::NO_ERROR);
        expectedFound[i] = found;
    }
    ASSERT_GT(std::count(expectedFound.begin(), expectedFound.end(), 1), 20);
    ASSERT_GT(std::count(expectedFound.begin(), expectedFound.end(), 0), 5);

    // The probes land on the workers differently each time.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<Candidate> candidates(2);
        std::vector<uint8_t> found(5, 7);
        EXPECT_EQ(sdk->batchIdentifyTopCandidate(probes, candidates, found, 0.4f), ErrorCode::NO_ERROR);
        EXPECT_EQ(found, expectedFound);
        ASSERT_EQ(candidates.size(), probes.size());
        for (size_t i = 0; i < probes.size(); i++) {
            EXPECT_EQ(candidates[i].identity, expected[i].identity) << i;
            EXPECT_EQ(candidates[i].UUID, expected[i].UUID) << i;
            EXPECT_EQ(candidates[i].similarity_measure, expected[i].similarity_measure) << i;
            EXPECT_EQ(candidates[i].match_probability, expected[i].match_probability) << i;
        }
    }
}

// A probe that no recogniser makes is not found and gives the search's failure code; the others keep their answers.
// A probe that does not fit the collection raises, once the loop has ended, what its search alone raises, wherever
// it stands and however many threads meet one, and the batch gives no lists.
TEST_F(IdentificationOps, BatchRefusesABadProbeAloneAndRaisesWhatOneSearchRaises) {
    enrol(basis(0), "a");
    std::vector<Faceprint> probes(9, basis(0));
    probes[4] = faceprintOf(std::vector<float>(SIZE, 1.f));
    std::vector<Candidate> candidates(2);
    std::vector<uint8_t> found;
    EXPECT_EQ(sdk->batchIdentifyTopCandidate(probes, candidates, found, 0.4f), ErrorCode::FAILED);
    std::vector<uint8_t> expectedFound(probes.size(), 1);
    expectedFound[4] = 0;
    EXPECT_EQ(found, expectedFound);
    ASSERT_EQ(candidates.size(), probes.size());
    EXPECT_TRUE(candidates[4].identity.empty());
    EXPECT_EQ(candidates[3].identity, "a");

    Faceprint otherModel = basis(0);
    otherModel.model_name = "qvv5";
    std::string alone;
    try {
        Candidate candidate;
        bool one = false;
        sdk->identifyTopCandidate(otherModel, candidate, one, 0.4f);
    } catch (std::runtime_error const& error) {
        alone = error.what();
    }
    ASSERT_NE(alone.find("metadata does not match"), std::string::npos) << alone;
    for (std::vector<size_t> const& bad : {std::vector<size_t>{4}, {0}, {8}, {2, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8}}) {
        probes.assign(9, basis(0));
        for (size_t i : bad) probes[i] = otherModel;
        candidates.assign(2, Candidate());
        found.assign(3, 1);
        try {
            sdk->batchIdentifyTopCandidate(probes, candidates, found, 0.4f);
            ADD_FAILURE() << "nothing raised for " << bad.size() << " probes of another model";
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(error.what(), alone);
        }
        EXPECT_TRUE(candidates.empty());
        EXPECT_TRUE(found.empty());
    }

    probes.assign(9, basis(0));
    EXPECT_EQ(sdk->batchIdentifyTopCandidate(probes, candidates, found, 0.4f), ErrorCode::NO_ERROR);
    EXPECT_EQ(found, std::vector<uint8_t>(probes.size(), 1));
}

}  // namespace
