// Every recognition model on its real network: photographs of six people through detection, alignment and
// extraction, compared pair by pair; the models that share a network agree; FULL's compressed search (projection,
// 16-bit values, early stopping) finds what its uncompressed search finds. Each test extracts each photograph once
// per model it uses (FULL and QVV6 take tens of milliseconds a chip).
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qv_sdk.h"
#include "tests/common/paths.h"
#include "tests/modules/module_test_support.h"
#include "tests/sdk/sdk_test_support.h"

using namespace Qelvaris;

namespace {

struct Model {
    FacialRecognitionModel model;
    const char* name;  // in the faceprint
    size_t values;     // of an uncompressed faceprint
};

// Test names and messages show the model by its name.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

const Model MODELS[] = {
    {FacialRecognitionModel::LITE, "lite", 128}, {FacialRecognitionModel::QVV5, "qvv5", 128},
    {FacialRecognitionModel::FULL, "qvv4", 512}, {FacialRecognitionModel::LITE_V2, "lite_v2", 256},
    {FacialRecognitionModel::QVV6, "qvv6", 512},
};

struct Photo {
    std::string person;
    std::string file;  // under identity_pairs/
};

const std::vector<Photo> PHOTOS = {
    {"person_1", "person_1_1.jpg"}, {"person_1", "person_1_2.jpg"},  {"person_1", "person_1_3.jpg"},
    {"person_2", "person_2_1.jpg"}, {"person_2", "person_2_2.jpg"},  {"person_3", "person_3_1.jpeg"},
    {"person_3", "person_3_2.jpg"}, {"person_3", "person_3_3.jpeg"}, {"person_4", "person_4_1.jpg"},
    {"person_4", "person_4_2.jpg"}, {"person_5", "person_5_1.jpg"},  {"person_5", "person_5_2.png"},
    {"person_6", "person_6_1.jpg"}, {"person_6", "person_6_2.jpg"},
};

// Aligned chips of people who are none of the six.
const char* const OTHER_PEOPLE[] = {
    "qeng_Alicia_Vikander.jpg", "qeng_Clint_Eastwood.jpg", "qeng_Emily_Blunt.jpg",      "qeng_Emma_Thompson.jpg",
    "qeng_Felicity_Jones.jpg",  "qeng_George_Clooney.jpg", "qeng_Helen_Mirren.jpg",     "qeng_Jamie_Dornan.jpg",
    "qeng_Jodie_Foster.jpg",    "qeng_John_Cleese.jpg",    "qeng_Mila_Kunis.jpg",       "qeng_Rebel_Wilson.jpg",
    "qeng_Stephen_Fry.jpg",     "qeng_Tom_Hanks.jpg",      "lfw_Aaron_Tippin_0001.jpg", "honghu_1.jpg",
};

std::unique_ptr<SDK> makeSdk(FacialRecognitionModel model, bool compression = false) {
    ConfigurationOptions options;
    options.fr_model = model;
    options.fr_vector_compression = compression;
    options.models_path = qvtest::modelsPath("sdk");
    options.dbms = DatabaseManagementSystem::NONE;
    std::unique_ptr<SDK> sdk;
    qvtest::captureOutput([&] { sdk = std::make_unique<SDK>(options); });
    return sdk;
}

// The 1:1 road: file, largest face, aligned chip, faceprint.
Faceprint faceprintOfPhoto(SDK& sdk, const std::string& file) {
    SCOPED_TRACE(file);
    std::shared_ptr<Image> image;
    EXPECT_EQ(sdk.preprocessImage(qvtest::dataPath("identity_pairs/" + file), image), ErrorCode::NO_ERROR);
    FaceBoxAndLandmarks face;
    bool found = false;
    EXPECT_EQ(sdk.detectLargestFace(image, face, found), ErrorCode::NO_ERROR);
    EXPECT_TRUE(found);
    std::shared_ptr<Facechip> chip;
    EXPECT_EQ(sdk.extractAlignedFace(image, face, chip, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    Faceprint faceprint;
    EXPECT_EQ(sdk.getFaceFeatureVector(chip, faceprint), ErrorCode::NO_ERROR);
    return faceprint;
}

Faceprint faceprintOfChip(SDK& sdk, const std::string& file) {
    Faceprint faceprint;
    EXPECT_EQ(sdk.getFaceFeatureVector(qvtest::makeChip(qvtest::loadRgb("aligned_112/" + file)), faceprint),
              ErrorCode::NO_ERROR)
        << file;
    return faceprint;
}

double dot(const Faceprint& a, const Faceprint& b) {
    double sum = 0;
    for (size_t i = 0; i < std::min(a.feature_vector.size(), b.feature_vector.size()); i++)
        sum += double(a.feature_vector[i]) * b.feature_vector[i];
    return sum;
}

class RecognitionNetworks : public testing::TestWithParam<Model> {};

TEST_P(RecognitionNetworks, SamePersonScoresAboveOtherPeopleAndProbabilityRisesWithSimilarity) {
    const Model& m = GetParam();
    const auto sdk = makeSdk(m.model);
    std::vector<Faceprint> faceprints;
    for (const Photo& photo : PHOTOS) {
        faceprints.push_back(faceprintOfPhoto(*sdk, photo.file));
        const Faceprint& f = faceprints.back();
        ASSERT_EQ(f.feature_vector.size(), m.values) << photo.file;
        EXPECT_EQ(f.model_name, m.name);
        EXPECT_NEAR(dot(f, f), 1.0, 1e-5) << photo.file;
    }

    struct Score {
        float similarity, probability;
        bool same;
    };
    std::vector<Score> scores;
    for (size_t i = 0; i < PHOTOS.size(); i++) {
        for (size_t j = i + 1; j < PHOTOS.size(); j++) {
            Score s{};
            ASSERT_EQ(sdk->getSimilarity(faceprints[i], faceprints[j], s.probability, s.similarity),
                      ErrorCode::NO_ERROR);
            s.same = PHOTOS[i].person == PHOTOS[j].person;
            scores.push_back(s);
        }
    }
    std::sort(scores.begin(), scores.end(), [](const Score& a, const Score& b) { return a.similarity < b.similarity; });
    float lowestSame = 2.f, highestDifferent = -2.f;
    for (size_t k = 0; k < scores.size(); k++) {
        const Score& s = scores[k];
        if (s.same) {
            lowestSame = std::min(lowestSame, s.similarity);
        } else {
            highestDifferent = std::max(highestDifferent, s.similarity);
        }
        EXPECT_GT(s.probability, 0.f);
        EXPECT_LT(s.probability, 1.f);
        if (k > 0) {
            EXPECT_GE(s.probability, scores[k - 1].probability)
                << "similarity " << scores[k - 1].similarity << " then " << s.similarity;
        }
    }
    EXPECT_GT(lowestSame, highestDifferent);
    EXPECT_GT(scores.back().probability, scores.front().probability);
}

INSTANTIATE_TEST_SUITE_P(EveryModel, RecognitionNetworks, testing::ValuesIn(MODELS),
                         [](const testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });

// LITE and QVV5 read the same network; FULL and QVV6 the same network behind inputs of another range.
TEST(RecognitionNetworksShared, ModelsOfOneNetworkGiveTheSameFaceprints) {
    const std::pair<FacialRecognitionModel, FacialRecognitionModel> twins[] = {
        {FacialRecognitionModel::LITE, FacialRecognitionModel::QVV5},
        {FacialRecognitionModel::FULL, FacialRecognitionModel::QVV6}};
    for (const auto& [first, second] : twins) {
        const auto a = makeSdk(first);
        const auto b = makeSdk(second);
        for (const char* file : {"qeng_Tom_Hanks.jpg", "lfw_Aaron_Peirsol_0003.jpg", "honghu_1.jpg"}) {
            SCOPED_TRACE(file);
            const Faceprint fa = faceprintOfChip(*a, file);
            const Faceprint fb = faceprintOfChip(*b, file);
            ASSERT_EQ(fa.feature_vector.size(), fb.feature_vector.size());
            EXPECT_GT(dot(fa, fb), 0.9999);
        }
    }
}

// What a probe finds: the identity of the one-candidate search and that of the first of the N-best search, empty
// when nothing scores above the threshold.
struct Found {
    std::string top, firstOfBest;
};

// The first photograph of each person and the chips of the other people enrolled in a memory-only collection, the
// other photographs searched at each threshold.
std::map<std::pair<std::string, float>, Found> searchGallery(bool compression, const std::vector<float>& thresholds) {
    const auto sdk = makeSdk(FacialRecognitionModel::FULL, compression);
    const std::string collection = compression ? "full_compressed" : "full";
    qvtest::captureOutput([&] { EXPECT_EQ(sdk->createLoadCollection(collection), ErrorCode::NO_ERROR); });
    std::vector<const Photo*> probes;
    std::string uuid;
    for (const Photo& photo : PHOTOS) {
        if (photo.file.find("_1.") == std::string::npos) {
            probes.push_back(&photo);
            continue;
        }
        qvtest::captureOutput([&] {
            EXPECT_EQ(sdk->enrollFaceprint(faceprintOfPhoto(*sdk, photo.file), photo.person, uuid),
                      ErrorCode::NO_ERROR);
        });
    }
    for (const char* other : OTHER_PEOPLE) {
        qvtest::captureOutput(
            [&] { EXPECT_EQ(sdk->enrollFaceprint(faceprintOfChip(*sdk, other), other, uuid), ErrorCode::NO_ERROR); });
    }
    CollectionMetadata metadata;
    EXPECT_EQ(sdk->getCollectionMetadata(collection, metadata), ErrorCode::NO_ERROR);
    EXPECT_EQ(metadata.model_name, "qvv4");
    EXPECT_EQ(metadata.model_options.fr_vector_compression, compression);
    EXPECT_EQ(metadata.feature_vector_size_bytes, compression ? 125 : 512) << "slots of one template";
    EXPECT_EQ(metadata.num_faceprints, 6 + std::size(OTHER_PEOPLE));

    std::map<std::pair<std::string, float>, Found> results;
    for (const Photo* probe : probes) {
        const Faceprint faceprint = faceprintOfPhoto(*sdk, probe->file);
        for (float threshold : thresholds) {
            Found& r = results[{probe->file, threshold}];
            Candidate candidate;
            std::vector<Candidate> best;
            bool found = false, foundBest = false;
            qvtest::captureOutput([&] {
                EXPECT_EQ(sdk->identifyTopCandidate(faceprint, candidate, found, threshold), ErrorCode::NO_ERROR);
                EXPECT_EQ(sdk->identifyTopCandidates(faceprint, best, foundBest, 3, threshold), ErrorCode::NO_ERROR);
            });
            if (found) r.top = candidate.identity;
            if (foundBest && !best.empty()) r.firstOfBest = best.front().identity;
        }
    }
    return results;
}

// The one-candidate search of compressed FULL faceprints stops early: a record is dropped when its running score
// falls below a floor after 25, 50, 100 or 125 of the 250 values, the floors being the threshold capped at -0.049,
// 0.0249, 0.1 and 0.2. The projection puts a face's strongest directions first, so the running score of the same
// person stays above those floors, and the compressed search finds what the uncompressed one finds.
TEST(RecognitionNetworksCompression, FullCompressedSearchFindsTheUncompressedTopCandidate) {
    const std::vector<float> thresholds = {0.f, 0.1f, 0.2f, 0.3f, 0.4f};
    const auto plain = searchGallery(false, thresholds);
    const auto compressed = searchGallery(true, thresholds);
    ASSERT_EQ(plain.size(), compressed.size());
    for (const auto& [key, expected] : plain) {
        const auto& [probe, threshold] = key;
        SCOPED_TRACE(probe + " at threshold " + std::to_string(threshold));
        const Found& found = compressed.at(key);
        EXPECT_EQ(expected.top, probe.substr(0, 8)) << "the probe's own person";
        EXPECT_EQ(expected.firstOfBest, expected.top);
        EXPECT_EQ(found.firstOfBest, expected.top) << "the N-best search never stops early";
        EXPECT_EQ(found.top, expected.top) << "the early stops keep the match";
    }
}

}  // namespace
