// Face road operations of the SDK as native callers see them: what a failure leaves in the caller's outputs.
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"
#include "tests/common/paths.h"
#include "tests/sdk/sdk_test_support.h"

using namespace Qelvaris;

namespace {

class DetectionOps : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        sdk = qvtest::memoryOnlySdk();
        ASSERT_EQ(sdk->preprocessImage(qvtest::dataPath("identity_pairs/mixed_person_1_and_2.jpg"), photo),
                  ErrorCode::NO_ERROR);
    }
    static void TearDownTestSuite() {
        photo.reset();
        sdk.reset();
    }

    static FaceBoxAndLandmarks largestFace() {
        FaceBoxAndLandmarks face;
        bool found = false;
        EXPECT_EQ(sdk->detectLargestFace(photo, face, found), ErrorCode::NO_ERROR);
        EXPECT_TRUE(found);
        return face;
    }

    static std::shared_ptr<Image> greyImage(uint16_t width, uint16_t height) {
        std::vector<uint8_t> pixels(size_t(width) * height, 128);
        std::shared_ptr<Image> image;
        EXPECT_EQ(sdk->preprocessImage(pixels.data(), width, height, ColorCode::gray, image, 0), ErrorCode::NO_ERROR);
        return image;
    }

    static std::unique_ptr<SDK> sdk;
    static std::shared_ptr<Image> photo;
};

std::unique_ptr<SDK> DetectionOps::sdk;
std::shared_ptr<Image> DetectionOps::photo;

FaceBoxAndLandmarks sentinelFace() {
    FaceBoxAndLandmarks face;
    face.top_left = {1.f, 2.f};
    face.bottom_right = {3.f, 4.f};
    face.score = 0.5f;
    return face;
}

bool isSentinel(FaceBoxAndLandmarks const& face) {
    return face.top_left.x == 1.f && face.bottom_right.y == 4.f && face.score == 0.5f && face.landmarks.empty();
}

TEST_F(DetectionOps, FailedDetectionLeavesOutputsAndSuccessReplacesThem) {
    for (const auto& image : {greyImage(40, 19), greyImage(19, 40), std::shared_ptr<Image>()}) {
        std::vector<FaceBoxAndLandmarks> faces{sentinelFace()};
        EXPECT_EQ(sdk->detectFaces(image, faces), ErrorCode::FAILED);
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_TRUE(isSentinel(faces[0]));

        FaceBoxAndLandmarks face = sentinelFace();
        bool found = true;
        EXPECT_EQ(sdk->detectLargestFace(image, face, found), ErrorCode::FAILED);
        EXPECT_FALSE(found);
        EXPECT_TRUE(isSentinel(face));
    }

    std::vector<FaceBoxAndLandmarks> faces{sentinelFace()};
    ASSERT_EQ(sdk->detectFaces(photo, faces), ErrorCode::NO_ERROR);
    ASSERT_GE(faces.size(), 2u);
    for (const auto& face : faces) {
        EXPECT_FALSE(isSentinel(face));
        EXPECT_EQ(face.landmarks.size(), 5u);
    }

    // No face: NO_ERROR, the face untouched.
    FaceBoxAndLandmarks face = sentinelFace();
    bool found = true;
    EXPECT_EQ(sdk->detectLargestFace(greyImage(200, 200), face, found), ErrorCode::NO_ERROR);
    EXPECT_FALSE(found);
    EXPECT_TRUE(isSentinel(face));
}

TEST_F(DetectionOps, RefusedAlignmentHandsBackAChipWithoutPixels) {
    const FaceBoxAndLandmarks face = largestFace();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int32_t most = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        size_t landmarks;    // how many of the face's landmarks are kept
        Point<float> first;  // replaces the first landmark when not zero
        int32_t left, top, right, bottom;
        float scale;
    };
    const Case cases[] = {
        {"no landmarks", 0, {}, 0, 0, 0, 0, 1.f},
        {"four landmarks", 4, {}, 0, 0, 0, 0, 1.f},
        {"landmark not a number", 5, {nan, 10.f}, 0, 0, 0, 0, 1.f},
        {"scale zero", 5, {}, 0, 0, 0, 0, 0.f},
        {"negative scale", 5, {}, 0, 0, 0, 0, -1.f},
        {"scale not a number", 5, {}, 0, 0, 0, 0, nan},
        {"margins eat the chip", 5, {}, -60, 0, -60, 0, 1.f},
        {"margins beyond 32 bits", 5, {}, most, most, most, most, 1.f},
        {"absurd scale", 5, {}, 0, 0, 0, 0, 1e6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceBoxAndLandmarks bad = face;
        bad.landmarks.resize(c.landmarks);
        if (c.first.x != 0.f || c.first.y != 0.f) bad.landmarks[0] = c.first;
        std::shared_ptr<Facechip> chip;
        EXPECT_EQ(sdk->extractAlignedFace(photo, bad, chip, c.left, c.top, c.right, c.bottom, c.scale),
                  ErrorCode::FAILED);
        ASSERT_TRUE(chip);
        EXPECT_EQ(chip->getWidth(), 0u);
        EXPECT_EQ(chip->getHeight(), 0u);
        EXPECT_EQ(chip->getData(), nullptr);

        if (c.scale == 1.f && c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0) {
            // The image-and-face form aligns the same way and leaves the faceprint alone.
            Faceprint faceprint;
            faceprint.model_name = "untouched";
            EXPECT_EQ(sdk->getFaceFeatureVector(photo, bad, faceprint), ErrorCode::FAILED);
            EXPECT_EQ(faceprint.model_name, "untouched");
        }
    }

    std::shared_ptr<Facechip> chip;
    FaceBoxAndLandmarks extra = face;
    extra.landmarks.push_back({0.f, 0.f});  // landmarks after the fifth are not used
    ASSERT_EQ(sdk->extractAlignedFace(photo, extra, chip, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(chip->getWidth(), 112u);
    EXPECT_NE(chip->getData(), nullptr);
    std::shared_ptr<Image> none;
    EXPECT_EQ(sdk->extractAlignedFace(none, face, chip, 0, 0, 0, 0, 1.f), ErrorCode::FAILED);
    EXPECT_EQ(chip->getData(), nullptr);
}

TEST_F(DetectionOps, BatchExtractionEndsAtTheFirstChipOfAnotherSize) {
    const FaceBoxAndLandmarks face = largestFace();
    std::shared_ptr<Facechip> good, small;
    ASSERT_EQ(sdk->extractAlignedFace(photo, face, good, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    ASSERT_EQ(sdk->extractAlignedFace(photo, face, small, 0, 0, 0, 0, 0.5f), ErrorCode::NO_ERROR);

    std::vector<Faceprint> faceprints(5);
    faceprints[1].model_name = "stale";
    try {
        sdk->getFaceFeatureVectors({good, small, good}, faceprints);
        FAIL() << "a 56 x 56 chip was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Error, aligned facechip must have dims 112x112 for face recognition");
    }
    ASSERT_EQ(faceprints.size(), 3u);
    EXPECT_EQ(faceprints[0].feature_vector.size(), 128u);
    EXPECT_EQ(faceprints[0].model_name, "lite");
    for (size_t i : {1, 2}) {
        EXPECT_TRUE(faceprints[i].feature_vector.empty());
        EXPECT_TRUE(faceprints[i].model_name.empty());
    }
    EXPECT_THROW(sdk->getFaceFeatureVectors({good, nullptr}, faceprints), std::invalid_argument);
}

TEST_F(DetectionOps, RefusedComparisonAndJsonLeaveDefinedOutputs) {
    Faceprint plain;
    plain.feature_vector = {0.6f, 0.8f};
    plain.model_name = "lite";
    Faceprint packed = plain;
    packed.model_options.fr_vector_compression = true;
    Faceprint longer = plain;
    longer.feature_vector.push_back(0.f);
    for (const auto& [a, b] : {std::pair{plain, packed}, std::pair{packed, plain}, std::pair{plain, longer}}) {
        float probability = -1.f, similarity = -1.f;
        EXPECT_EQ(sdk->getSimilarity(a, b, probability, similarity), ErrorCode::FAILED);
        EXPECT_EQ(probability, 0.f);
        EXPECT_EQ(similarity, 0.f);
    }

    // Text that fails halfway, after the names were read, leaves the caller's faceprint as it was.
    Faceprint faceprint = plain;
    EXPECT_ANY_THROW(SDK::jsonToFaceprint(
        R"({"feature_vector":"x","model_name":"qvv5","model_options":"none","sdk_version":"0"})", faceprint));
    EXPECT_ANY_THROW(SDK::jsonToFaceprint(
        R"({"feature_vector":[],"model_name":"qvv5","model_options":"fast","sdk_version":"0"})", faceprint));
    EXPECT_EQ(SDK::jsonToFaceprint(R"({"model_name":"qvv5"})", faceprint), ErrorCode::FAILED);
    EXPECT_EQ(faceprint.model_name, "lite");
    EXPECT_EQ(faceprint.feature_vector, plain.feature_vector);
}

}  // namespace
