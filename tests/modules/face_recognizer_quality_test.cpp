/*
 * Tests the static face image quality score and the head orientation estimate of the recogniser.
 * Quality is checked on sharp aligned chips, on their blurred copies, on flat chips and on chips
 * of the wrong size. Orientation is checked through symmetries of a hand-placed frontal face:
 * mirroring it and turning it within the image plane. Both functions must leave their outputs
 * untouched when they fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "face_recognizer_test_support.h"
#include "modules/face_recognizer.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

float qualityOf(cv::Mat chip) {
    // The value -1 cannot pass the later checks, so a call that never writes the score shows up.
    float quality = -1.f;
    EXPECT_EQ(FaceRecognizer::estimateFaceImageQuality(chip, quality), ErrorCode::NO_ERROR);
    return quality;
}

// A frontal face of 640 x 480 pixels: eyes, nose tip and mouth corners.
FaceBoxAndLandmarks frontalFace() {
    FaceBoxAndLandmarks face;
    // Indices 0 and 1 are the eyes and 3 and 4 the mouth corners, in left and right pairs that the
    // mirror test swaps.
    face.landmarks = {{290.f, 210.f}, {350.f, 211.f}, {321.f, 245.f}, {296.f, 275.f}, {345.f, 276.f}};
    return face;
}

struct Angles {
    float yaw = 0.f, pitch = 0.f, roll = 0.f;
};

Angles orientationOf(FaceBoxAndLandmarks const& face, int width = 640, int height = 480) {
    Angles a;
    EXPECT_EQ(FaceRecognizer::estimateHeadOrientation(face, width, height, a.yaw, a.pitch, a.roll),
              ErrorCode::NO_ERROR);
    return a;
}

}  // namespace

TEST(FaceImageQuality, SharpChipScoresHighAndAboveItsBlurredCopies) {
    for (const char* file : {"aligned_112/qeng_Tom_Hanks.jpg", "aligned_112/lfw_Aaron_Peirsol_0003.jpg",
                             "aligned_112/qeng_Helen_Mirren.jpg"}) {
        SCOPED_TRACE(file);
        const cv::Mat sharp = loadRgb(file);
        float previous = qualityOf(sharp);
        EXPECT_GT(previous, 0.99f);
        // Each stronger blur must score strictly below the one before it, not just below the sharp
        // chip.
        for (double sigma : {1.0, 2.0, 4.0}) {
            cv::Mat blurred;
            cv::GaussianBlur(sharp, blurred, cv::Size(), sigma);
            const float q = qualityOf(blurred);
            EXPECT_LT(q, previous) << "sigma " << sigma;
            previous = q;
        }
    }
}

TEST(FaceImageQuality, FlatChipsScoreZero) {
    // Uniform grey: only the constant term, ln(S / d) = 0 and the curve is practically 0.
    const float grey = qualityOf(cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(128)));
    EXPECT_GE(grey, 0.f);
    EXPECT_LT(grey, 1e-6f);
    // All black: no constant term to compare with; 0 rather than NaN.
    EXPECT_EQ(qualityOf(cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(0))), 0.f);
}

TEST(FaceImageQuality, RefusesChipsThatAreNot112By112) {
    // 112 x 113 and 224 x 112 differ from 112 x 112 in one dimension only; the empty size is
    // refused too.
    for (cv::Size size : {cv::Size(56, 56), cv::Size(112, 113), cv::Size(224, 112), cv::Size(0, 0)}) {
        cv::Mat chip(size, CV_8UC3, cv::Scalar::all(100));
        float quality = 0.25f;
        try {
            FaceRecognizer::estimateFaceImageQuality(chip, quality);
            // Reaching this line means nothing was thrown, which is itself a failure.
            ADD_FAILURE() << size;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Error, aligned facechip must have dims 112x112 for face recognition");
        }
        // The thrown error leaves the score as it was set.
        EXPECT_EQ(quality, 0.25f);
    }
}

TEST(HeadOrientation, FrontalFaceLooksAhead) {
    const Angles a = orientationOf(frontalFace());
    // The nose sits 1 pixel right of the eye midpoint at 320, and the eyes differ by 1 pixel in
    // height.
    EXPECT_LT(std::abs(a.yaw), 0.35f);
    EXPECT_LT(std::abs(a.roll), 0.1f);
}

TEST(HeadOrientation, MirroredFaceFlipsYawAndRollButNotPitch) {
    FaceBoxAndLandmarks face = frontalFace();
    face.landmarks[2].x += 8.f;  // head turned: nose off the eye centre
    face.landmarks[1].y += 4.f;  // and tilted
    FaceBoxAndLandmarks mirrored;
    // x -> w - x, and the subject's right and left features swap places.
    for (int i : {1, 0, 2, 4, 3}) mirrored.landmarks.emplace_back(640.f - face.landmarks[i].x, face.landmarks[i].y);
    const Angles a = orientationOf(face);
    const Angles m = orientationOf(mirrored);
    // These thresholds keep the sign checks below from passing on angles near zero.
    EXPECT_GT(std::abs(a.yaw), 0.1f);
    EXPECT_GT(std::abs(a.roll), 0.05f);
    EXPECT_NEAR(m.yaw, -a.yaw, 2e-3);
    EXPECT_NEAR(m.roll, -a.roll, 2e-3);
    EXPECT_NEAR(m.pitch, a.pitch, 2e-3);
}

TEST(HeadOrientation, TurningThePointsInTheImageChangesMainlyRoll) {
    const FaceBoxAndLandmarks face = frontalFace();
    const Angles before = orientationOf(face);
    FaceBoxAndLandmarks turned;
    const double angle = 0.1;  // radians, about the image centre
    for (auto const& p : face.landmarks) {
        // Each point is turned by the angle about the image centre (320, 240) with the standard
        // rotation formula in image coordinates.
        const double x = p.x - 320, y = p.y - 240;
        turned.landmarks.emplace_back(static_cast<float>(320 + x * std::cos(angle) - y * std::sin(angle)),
                                      static_cast<float>(240 + x * std::sin(angle) + y * std::cos(angle)));
    }
    const Angles after = orientationOf(turned);
    // Roll must follow the 0.1 turn to within 0.03, while yaw and pitch move by less than 0.03.
    EXPECT_NEAR(after.roll - before.roll, angle, 0.03);
    EXPECT_LT(std::abs(after.yaw - before.yaw), 0.03);
    EXPECT_LT(std::abs(after.pitch - before.pitch), 0.03);
}

TEST(HeadOrientation, FailureLeavesTheOutputsAlone) {
    FaceBoxAndLandmarks tooFew = frontalFace();
    // Five points are needed; four points fail, and so does a single NaN coordinate.
    tooFew.landmarks.resize(4);
    FaceBoxAndLandmarks notFinite = frontalFace();
    notFinite.landmarks[2].y = std::numeric_limits<float>::quiet_NaN();
    for (auto const& face : {tooFew, notFinite}) {
        float yaw = 7.f, pitch = 8.f, roll = 9.f;
        EXPECT_EQ(FaceRecognizer::estimateHeadOrientation(face, 640, 480, yaw, pitch, roll), ErrorCode::FAILED);
        EXPECT_EQ(yaw, 7.f);
        EXPECT_EQ(pitch, 8.f);
        EXPECT_EQ(roll, 9.f);
    }
}
