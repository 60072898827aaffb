// Face analysis operations of the SDK as native callers see them: the order of their gates, what a refusal leaves
// in the outputs, and inputs that the Python layer cannot pass (missing or empty images).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <opencv2/calib3d.hpp>

#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "tests/common/tiny_network.h"

using namespace Qelvaris;

namespace {

const std::string REAL_MODELS = qvtest::modelsPath("sdk");
constexpr double DEGREE = CV_PI / 180.0;

// A fresh, empty folder that serves as models_path; removed with the object.
class ModelsDir : public qvtest::TempDir {
  public:
    // Makes a network file of the shared models folder visible here.
    void add(const std::string& name) const { std::filesystem::create_symlink(REAL_MODELS + "/" + name, file(name)); }
};

std::unique_ptr<SDK> makeSdk(const std::string& modelsPath) {
    ConfigurationOptions options;
    options.models_path = modelsPath;
    options.dbms = DatabaseManagementSystem::NONE;
    return std::make_unique<SDK>(options);
}

std::shared_ptr<Image> greyImage(SDK& sdk, uint16_t width, uint16_t height) {
    std::vector<uint8_t> pixels(size_t(width) * height, 128);
    std::shared_ptr<Image> image;
    EXPECT_EQ(sdk.preprocessImage(pixels.data(), width, height, ColorCode::gray, image, 0), ErrorCode::NO_ERROR);
    return image;
}

std::shared_ptr<Image> photo(SDK& sdk, const std::string& relative) {
    std::shared_ptr<Image> image;
    EXPECT_EQ(sdk.preprocessImage(qvtest::dataPath(relative), image), ErrorCode::NO_ERROR);
    return image;
}

// A face whose five landmarks are the head model of the pose solver seen by the solver's camera of a width x height
// image, turned about the vertical axis; its box is `boxHeight` tall.
FaceBoxAndLandmarks turnedFace(double yawDegrees, float boxHeight = 200.f, int width = 640, int height = 480) {
    const std::vector<cv::Point3f> model = {{0.f, 0.f, 0.f}, {66.f, 0.f, 0.f}, {33.f, 35.f, 35.f}, {33.f, 65.f, 0.f}};
    const cv::Matx33d camera(width, 0, width / 2.0, 0, width, height / 2.0, 0, 0, 1);
    std::vector<cv::Point2f> projected;
    cv::projectPoints(model, cv::Vec3d(0, yawDegrees * DEGREE, 0), cv::Vec3d(-33, -32, 400), camera, cv::noArray(),
                      projected);
    FaceBoxAndLandmarks face;
    // Both mouth corners on the mouth centre, whose position the solver takes as their mean.
    for (size_t i : {0, 1, 2, 3, 3}) face.landmarks.emplace_back(projected[i].x, projected[i].y);
    const float centreX = width / 2.f;
    const float top = height / 2.f - 100.f;
    face.top_left = {centreX - 100.f, top};
    face.bottom_right = {centreX + 100.f, top + boxHeight};
    face.score = 0.99f;
    return face;
}

// Keeps the SDK logger's lines ("<level> <text>") from debug level on.
struct LogCapture {
    explicit LogCapture(SDK& sdk) {
        sdk.getLogger()->sinks().push_back(qvtest::sinkInto(lines, "%l %v"));
        sdk.getLogger()->set_level(spdlog::level::debug);
    }
    std::ostringstream lines;
};

struct Angles {
    float yaw = 11.f, pitch = 12.f, roll = 13.f;
    bool untouched() const { return yaw == 11.f && pitch == 12.f && roll == 13.f; }
};

bool untouched(BlinkState const& s) {
    return !s.is_left_eye_closed && !s.is_right_eye_closed && s.left_eye_score == 0.f && s.right_eye_score == 0.f &&
           s.left_eye_aspect_ratio == 0.f && s.right_eye_aspect_ratio == 0.f;
}

TEST(AnalysisOps, HeadOrientationGates) {
    auto sdk = makeSdk(REAL_MODELS);
    LogCapture log(*sdk);
    const auto image = greyImage(*sdk, 640, 480);
    FaceBoxAndLandmarks fourLandmarks = turnedFace(0);
    fourLandmarks.landmarks.pop_back();
    struct Case {
        const char* name;
        FaceBoxAndLandmarks face;
        ErrorCode expected;
    } const cases[] = {
        {"99.5 pixels tall", turnedFace(10, 99.5f), ErrorCode::FACE_TOO_SMALL},
        {"100 pixels tall", turnedFace(10, 100.f), ErrorCode::NO_ERROR},
        {"turned by -30 degrees", turnedFace(-30), ErrorCode::NO_ERROR},
        {"four landmarks", fourLandmarks, ErrorCode::FAILED},
        {"four landmarks, too small",
         [&] {
             FaceBoxAndLandmarks f = fourLandmarks;
             f.bottom_right.y = f.top_left.y + 50.f;
             return f;
         }(),
         ErrorCode::FACE_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Angles angles;
        EXPECT_EQ(sdk->estimateHeadOrientation(image, c.face, angles.yaw, angles.pitch, angles.roll), c.expected);
        if (c.expected != ErrorCode::NO_ERROR) {
            EXPECT_TRUE(angles.untouched());
        }
    }
    EXPECT_NE(log.lines.str().find("warning Cannot compute head orientation for face images less than 100 pixels in "
                                   "height\n"),
              std::string::npos);
}

// Without any network file, an operation that gets past its gates stops at the landmark network: its
// missing-model error shows how far the face went.
TEST(AnalysisOps, BlinkYawGateComesBeforeTheLandmarks) {
    ModelsDir empty;
    auto sdk = makeSdk(empty.path());
    LogCapture log(*sdk);
    const auto image = greyImage(*sdk, 640, 480);
    // Turns around both ends of the gate; the solver decides which side of 45 degrees each lands on.
    int refused = 0, passed = 0;
    for (double turn = -48.0; turn <= 48.0; turn += 0.5) {
        if (std::abs(turn) < 42.0) continue;
        const FaceBoxAndLandmarks face = turnedFace(turn);
        Angles angles;
        ASSERT_EQ(sdk->estimateHeadOrientation(image, face, angles.yaw, angles.pitch, angles.roll),
                  ErrorCode::NO_ERROR);
        const float degrees = static_cast<float>(angles.yaw * 57.2958);
        SCOPED_TRACE(degrees);
        BlinkState state;
        if (degrees < -45.f || degrees > 45.f) {
            refused++;
            EXPECT_EQ(sdk->detectBlink(image, face, state), ErrorCode::EXTREME_FACE_ANGLE);
            EXPECT_TRUE(untouched(state));
            char line[96];
            std::snprintf(line, sizeof line, "debug Yaw is too extreme for blink detection: %f deg\n", degrees);
            EXPECT_NE(log.lines.str().find(line), std::string::npos) << line;
        } else {
            passed++;
            EXPECT_THROW(sdk->detectBlink(image, face, state), std::runtime_error);
        }
    }
    EXPECT_GT(refused, 4);
    EXPECT_GT(passed, 4);

    // A face under 100 pixels passes too: the head-orientation size gate is not blink's.
    BlinkState state;
    try {
        sdk->detectBlink(image, turnedFace(0, 60.f), state);
        ADD_FAILURE() << "the landmark network was not asked for";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to open model file (face_landmark_detector_v2.qelvaris.enc). Be sure to run "
                     "download_face_landmarks_v2.sh and set the modelsPath correctly");
    }
}

// The passive check's gates in order, shown by the network each one needs: with the files added one at a time,
// a face that passes every gate stops at the next missing file, and faces refused earlier never get that far.
TEST(AnalysisOps, PassiveSpoofGateOrder) {
    ModelsDir models;
    auto sdk = makeSdk(models.path());
    const auto image = photo(*sdk, "faces_single/man_glasses_591x827.jpeg");
    FaceBoxAndLandmarks face;
    bool found = false;
    ASSERT_EQ(sdk->detectLargestFace(image, face, found), ErrorCode::NO_ERROR);
    ASSERT_TRUE(found);
    FaceBoxAndLandmarks small = face;
    small.bottom_right.y = small.top_left.y + 90.f;
    const FaceBoxAndLandmarks turned = turnedFace(60, 200.f, 591, 827);
    FaceBoxAndLandmarks fourLandmarks = face;
    fourLandmarks.landmarks.resize(4);

    auto run = [&](FaceBoxAndLandmarks const& f) {
        SpoofLabel label = SpoofLabel::REAL;
        float score = -1.f;
        const ErrorCode code = sdk->detectSpoof(image, f, label, score, 0.75f);
        if (code != ErrorCode::NO_ERROR) {
            EXPECT_TRUE(label == SpoofLabel::REAL && score == -1.f);
        }
        return code;
    };
    auto stopsAt = [&](std::string const& missing) {
        try {
            run(face);
            ADD_FAILURE() << "expected the missing " << missing;
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find("(" + missing + ")"), std::string::npos) << e.what();
        }
        // Refused before any network: the same codes at every stage.
        EXPECT_EQ(run(small), ErrorCode::FACE_TOO_SMALL);
        EXPECT_EQ(run(fourLandmarks), ErrorCode::FAILED);
        EXPECT_EQ(run(turned), ErrorCode::EXTREME_FACE_ANGLE);
    };

    stopsAt("face_landmark_detector_v2.qelvaris.enc");
    models.add("face_landmark_detector_v2.qelvaris");
    stopsAt("blink_detector_v1.qelvaris.enc");
    models.add("blink_detector_v1.qelvaris");
    stopsAt("mask_detector_cpu_v3.qelvaris.enc");
    models.add("mask_detector_cpu_v3.bin");
    models.add("mask_detector_cpu_v3.params");
    stopsAt("spoof_v4.qelvaris.enc");
    models.add("spoof_v4.qelvaris");

    SpoofLabel label = SpoofLabel::FAKE;
    float score = -1.f;
    ASSERT_EQ(sdk->detectSpoof(image, face, label, score, 0.75f), ErrorCode::NO_ERROR);
    EXPECT_GT(score, 0.f);
    EXPECT_LE(score, 1.f);
    EXPECT_EQ(label, score > 0.75f ? SpoofLabel::REAL : SpoofLabel::FAKE);
}

// Images that Python cannot hand over (a missing one) or that hold no pixels are refused with FAILED, before any
// module is built: the SDK has no network file to build one from.
TEST(AnalysisOps, ImagesWithoutPixelsAreRefused) {
    ModelsDir empty;
    auto sdk = makeSdk(empty.path());
    const FaceBoxAndLandmarks face = turnedFace(0);
    for (const std::shared_ptr<Image>& image : {std::shared_ptr<Image>(), std::make_shared<Image>()}) {
        FaceLandmarks landmarks{};
        EXPECT_EQ(sdk->getFaceLandmarks(image, face, landmarks), ErrorCode::FAILED);
        Angles angles;
        EXPECT_EQ(sdk->estimateHeadOrientation(image, face, angles.yaw, angles.pitch, angles.roll), ErrorCode::FAILED);
        EXPECT_TRUE(angles.untouched());
        BlinkState state;
        EXPECT_EQ(sdk->detectBlink(image, face, state), ErrorCode::FAILED);
        EXPECT_EQ(sdk->checkFaceImageExposure(image, face), ErrorCode::FAILED);
        MaskLabel mask = MaskLabel::NO_MASK;
        EXPECT_EQ(sdk->detectMask(image, face, mask), ErrorCode::FAILED);
        GlassesLabel glasses = GlassesLabel::NO_GLASSES;
        float score = 0.f;
        EXPECT_EQ(sdk->detectGlasses(image, face, glasses, score), ErrorCode::FAILED);
        SpoofLabel spoof = SpoofLabel::REAL;
        EXPECT_EQ(sdk->detectSpoof(image, face, spoof, score, 0.75f), ErrorCode::FAILED);
        EXPECT_EQ(sdk->checkSpoofImageFaceSize(image, face, ActiveSpoofStage::NEAR), ErrorCode::FAILED);
    }
    float quality = 0.5f;
    EXPECT_EQ(sdk->estimateFaceImageQuality(nullptr, quality), ErrorCode::FAILED);
    EXPECT_EQ(quality, 0.5f);
}

}  // namespace
