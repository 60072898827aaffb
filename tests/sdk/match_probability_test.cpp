/*
 * Tests how SDK::Impl maps a similarity score to a match probability for each named model. The
 * probability cases pin exact values and the score at which each curve gives one half; names not
 * in the table pass the score through unchanged. Other cases check how populateFaceprintMeta
 * stamps a Faceprint with the SDK version, the configured model name and the compression option.
 * Those cases build an Impl from options in a clean environment, and the recogniser it needs is
 * created on the first call.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/impl.h"
#include "tests/sdk/sdk_test_support.h"

using namespace Qelvaris;

TEST(MatchProbabilityTest, PerModelCurves) {
    struct Case {
        const char* model;
        float similarity;
        float expected;
        float tolerance;
    };
    const Case cases[] = {
        {"qvv5", 0.5f, 0.815193f, 1e-6f},
        {"qvv5", 1.0f, 0.998644f, 1e-6f},
        {"qvv5", 0.0f, 0.025742f, 1e-6f},
        {"lite", 0.3f, 0.453258f, 1e-6f},
        {"lite_v2", 0.5f, 0.849307f, 1e-6f},
        // Each curve crosses one half where its table says (the crossings are given to four decimals).
        {"lite", 0.3184f, 0.5f, 3e-4f},
        {"lite_v2", 0.3418f, 0.5f, 3e-4f},
        {"qvv4", 0.3494f, 0.5f, 3e-4f},
        {"qvv5", 0.3550f, 0.5f, 3e-4f},
        {"qvv6", 0.3626f, 0.5f, 3e-4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " at " + std::to_string(c.similarity));
        EXPECT_NEAR(SDK::Impl::getMatchProbability(c.similarity, c.model), c.expected, c.tolerance);
    }
    // Far below the table's crossing the curve approaches zero without reaching it.
    const float low = SDK::Impl::getMatchProbability(-1.0f, "qvv6");
    EXPECT_GT(low, 0.0f);
    EXPECT_LT(low, 0.00001f);
}

TEST(MatchProbabilityTest, UnknownModelReturnsTheSimilarity) {
    for (const char* name : {"unknown", "", "QVV5", "qvv5 "}) {
        SCOPED_TRACE(name);
        // The lookup is by exact string: a change of case or a trailing space both miss, and 0.42
        // comes back unchanged.
        EXPECT_EQ(SDK::Impl::getMatchProbability(0.42f, name), 0.42f);
    }
}

TEST(FaceprintMetaTest, StampsVersionModelAndOptions) {
    qvtest::CleanEnvironment environment;
    struct Case {
        FacialRecognitionModel model;
        bool compression;
        const char* name;
    };
    for (const Case c :
         {Case{FacialRecognitionModel::LITE, false, "lite"}, Case{FacialRecognitionModel::QVV5, false, "qvv5"},
          Case{FacialRecognitionModel::QVV5, true, "qvv5"}}) {
        SCOPED_TRACE(c.name + std::string(c.compression ? " compressed" : ""));
        ConfigurationOptions options;
        options.models_path = qvtest::modelsPath("sdk");
        options.fr_model = c.model;
        options.fr_vector_compression = c.compression;
        SDK::Impl impl(nullptr, options);
        Faceprint faceprint;
        faceprint.sdk_version = "0.0.1";
        faceprint.model_name = "old";
        // Each field starts out different from what the options imply, so each expectation proves
        // an overwrite; the feature vector alone must survive.
        faceprint.model_options.fr_vector_compression = !c.compression;
        faceprint.feature_vector = {0.25f, 0.5f};
        EXPECT_EQ(impl.populateFaceprintMeta(faceprint), ErrorCode::NO_ERROR);
        EXPECT_EQ(faceprint.sdk_version, "1.6.25368");
        EXPECT_EQ(faceprint.model_name, c.name);
        EXPECT_EQ(faceprint.model_options.fr_vector_compression, c.compression);
        EXPECT_EQ(faceprint.feature_vector, (std::vector<float>{0.25f, 0.5f}));
        EXPECT_NE(impl.faceRecognizer.peek(), nullptr) << "the recogniser is built on demand and kept";
    }
}

TEST(FaceprintMetaTest, MissingRecognizerPropagates) {
    qvtest::CleanEnvironment environment;
    ConfigurationOptions options;
    options.models_path = "/nonexistent";
    options.fr_model = FacialRecognitionModel::QVV6;
    std::unique_ptr<SDK::Impl> impl;
    qvtest::captureOutput([&] { impl = std::make_unique<SDK::Impl>(nullptr, options); });
    Faceprint faceprint;
    // The constructor accepts the bad models path; the failure surfaces only when
    // populateFaceprintMeta needs the recogniser, as a runtime_error.
    EXPECT_THROW(impl->populateFaceprintMeta(faceprint), std::runtime_error);
    // The version is written before the throw and the model name is not, so a failure leaves the
    // faceprint partly stamped.
    EXPECT_EQ(faceprint.sdk_version, "1.6.25368");
    EXPECT_EQ(faceprint.model_name, "");
}
