/*
 * Tests the two checks on faceprints: featureVectorProblem, which returns an empty string for a
 * vector it accepts and a reason otherwise, and faceprintStateProblem, which checks a faceprint's
 * name fields. The first test makes faceprints from three aligned face images with every model in
 * RECOGNITION_MODELS, packed and plain, and expects each to pass. The second runs a table of
 * hand-made vectors through featureVectorProblem: unit, packed, non-finite, scaled, zero and
 * wrong-length vectors. The third compares faceprintStateProblem's exact message for names holding
 * NUL or bytes that are not UTF-8, while the vector may hold anything.
 */
#include "util/feature_vector_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../modules/face_recognizer_test_support.h"
#include "modules/face_recognizer.h"
#include "modules/recognition_models.h"
#include "tests/common/paths.h"

using namespace Qelvaris;
using namespace qvtest;
using Qelvaris::Util::featureVectorProblem;

namespace {

// The sine values are varied and mostly non-zero. Dividing by the square root of the vector's dot
// product with itself gives it a length of one, which the plain cases need in order to pass.
std::vector<float> unitVector(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(0.7f * static_cast<float>(i) + 0.3f);
    const float norm = std::sqrt(FaceRecognizer::dotProduct(v, v));
    for (float& x : v) x /= norm;
    return v;
}

// Copies the 16-bit values bit for bit, two to each float slot. For example, 128 values fill 64
// slots, and an odd last value is not copied.
std::vector<float> packed(std::vector<int16_t> const& values) {
    std::vector<float> slots(values.size() / 2);
    std::memcpy(slots.data(), values.data(), slots.size() * sizeof(float));
    return slots;
}

// Takes the vector by value and packs that copy in place. EXPECT_EQ only records a failure, so the
// table is still built if packing returns an error.
std::vector<float> quantized(std::vector<float> v) {
    EXPECT_EQ(FaceRecognizer::quantizeAndPack(v), ErrorCode::NO_ERROR);
    return v;
}

}  // namespace

// Every recogniser, with and without compression, on real faces: what the SDK makes must pass.
TEST(FeatureVectorCheck, FaceprintsOfEveryModelPass) {
    std::vector<std::shared_ptr<Facechip>> chips;
    for (const char* file : {"aligned_112/qeng_Tom_Hanks.jpg", "aligned_112/lfw_Aaron_Peirsol_0003.jpg",
                             "aligned_112/qeng_Helen_Mirren.jpg"})
        chips.push_back(makeChip(loadRgb(file)));
    for (RecognitionModel const& m : RECOGNITION_MODELS) {
        for (bool compress : {false, true}) {
            // Labels any failure below with the model and mode, since each model runs twice.
            SCOPED_TRACE(std::string(m.name) + (compress ? " compressed" : " plain"));
            ConfigurationOptions options;
            options.fr_model = m.model;
            options.models_path = qvtest::modelsPath("sdk");
            options.fr_vector_compression = compress;
            CapturingLogger log;
            FaceRecognizer recognizer(options, threads(1), log.logger);
            // Stops this mode if the recogniser reports another model name. The check's expected
            // length comes from the name passed to it.
            ASSERT_EQ(recognizer.getModelName(), m.name);
            for (auto const& chip : chips) {
                Faceprint faceprint;
                ASSERT_EQ(recognizer.getFaceFeatureVector(chip, faceprint), ErrorCode::NO_ERROR);
                // An empty string means the SDK's own output is accepted for this model and mode.
                EXPECT_EQ(featureVectorProblem(faceprint.feature_vector, m.name, compress), "");
            }
        }
    }
}

TEST(FeatureVectorCheck, RefusesVectorsNoRecogniserMakes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each vector below starts as a unit vector and is changed one way: scaled to a length of 1e4,
    // NaN at index 5, or infinity at index 0.
    std::vector<float> scaled = unitVector(128);
    for (float& v : scaled) v *= 1e4f;
    std::vector<float> withNan = unitVector(128);
    withNan[5] = nan;
    std::vector<float> withInf = unitVector(128);
    withInf[0] = inf;
    const struct {
        const char* what;
        std::vector<float> values;
        const char* model;
        bool compressed;
        const char* reason;  // part of the refusal; empty when the vector passes
    } cases[] = {
        {"unit, lite", unitVector(128), "lite", false, ""},
        {"unit, no model", unitVector(300), "", false, ""},
        {"unit, model of the network's length", unitVector(256), "lite_v2", false, ""},
        {"packed, lite", quantized(unitVector(128)), "lite", true, ""},
        {"packed, qvv4", quantized(unitVector(250)), "qvv4", true, ""},
        {"packed, odd length", quantized(unitVector(7)), "", true, ""},
        {"a single value of one, packed", quantized({1.f}), "", true, ""},
        {"empty", {}, "lite", false, "no feature vector"},
        {"empty, packed", {}, "qvv4", true, "no feature vector"},
        {"ones", std::vector<float>(128, 1.f), "lite", false, "not of unit length"},
        {"scaled by 1e4", scaled, "lite", false, "not of unit length"},
        {"1e30", std::vector<float>(128, 1e30f), "lite", false, "not of unit length"},
        {"1e30, no model", std::vector<float>(4, 1e30f), "", false, "not of unit length"},
        {"NaN", withNan, "lite", false, "not finite"},
        {"inf", withInf, "lite", false, "not finite"},
        {"zeros", std::vector<float>(128, 0.f), "lite", false, "not of unit length"},
        {"wrong length", unitVector(127), "lite", false, "127 values where model \"lite\" gives 128"},
        {"wrong length, packed qvv4", quantized(unitVector(256)), "qvv4", true, "256 values where model \"qvv4\""},
        {"plain vector sent as packed", unitVector(128), "", true, "not of unit length"},
        {"packed vector sent as plain", quantized(unitVector(256)), "", false, "the feature vector"},
        {"packed maxima", packed(std::vector<int16_t>(128, 32767)), "lite", true, "not of unit length"},
        {"packed zeros", packed(std::vector<int16_t>(128, 0)), "lite", true, "not of unit length"},
    };
    // Runs every case, both the accepted ones and the refused ones.
    for (auto const& c : cases) {
        const std::string problem = featureVectorProblem(c.values, c.model, c.compressed);
        // A refusal only has to contain the reason, so the message may say more. For example, the
        // packed qvv4 case names only the start of its length message.
        if (std::string(c.reason).empty())
            EXPECT_EQ(problem, "") << c.what;
        else
            EXPECT_NE(problem.find(c.reason), std::string::npos) << c.what << ": " << problem;
    }
}

// What a faceprint may hold at all: names of UTF-8 text without NUL, and any vector (its use is checked apart).
TEST(FaceprintState, NamesAreUtf8WithoutNulAndVectorsAnything) {
    // Names are std::string so the cases can hold embedded NUL bytes.
    struct Case {
        const char* what;
        std::string modelName, sdkVersion;
        std::vector<float> values;
        const char* reason;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NUL cases build their strings with an explicit length, because a bare literal would end
    // at the NUL.
    const std::vector<Case> cases = {
        {"empty", "", "", {}, ""},
        {"NaN, 500 values under qvv4", "qvv4", "1.6.25368", std::vector<float>(500, nan), ""},
        {"text names", "model \xc3\xa9\xf0\x9f\x98\x80", "v\xe4\xb8\xad", {1.f}, ""},
        {"NUL in the model name", std::string("qvv5\0", 5), "v", {}, "the model name holds a NUL character"},
        {"NUL in the version", "qvv5", std::string("1\0", 2), {}, "the SDK version holds a NUL character"},
        {"cut sequence", "qvv5\xc3", "v", {}, "the model name is not UTF-8 text"},
        {"overlong NUL", "v\xc0\x80", "v", {}, "the model name is not UTF-8 text"},
        {"surrogate", "qvv5", "\xed\xa0\x80", {}, "the SDK version is not UTF-8 text"},
    };
    for (auto const& c : cases) {
        Faceprint faceprint;
        faceprint.model_name = c.modelName;
        faceprint.sdk_version = c.sdkVersion;
        faceprint.feature_vector = c.values;
        // The message is compared exactly. An empty reason means the faceprint's state is
        // accepted, even with 500 NaN values under a named model.
        EXPECT_EQ(Util::faceprintStateProblem(faceprint), c.reason) << c.what;
    }
}
