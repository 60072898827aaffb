/*
 * Tests blink detection. Liveness cuts a region around each eye from the 106 landmarks,
 * straightens it along the eye's corner line, scores it with the blink network, and marks the eye
 * closed from that score together with the eye's aspect ratio. Hand-written networks make the
 * score a constant, the crop's mean or its top-left pixel. This lets the tests check the
 * thresholds, which crop is mirrored, how tilted eyes are cut, and that failures leave the
 * BlinkState untouched. placeEye and eyes set each eye's corners and opening points so that the
 * aspect ratio is simply opening over width.
 */
#include "modules/liveness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "modules/face_landmark.h"
#include "tests/common/tiny_network.h"
#include "tests/modules/analyser_test_support.h"

namespace {

using namespace Qelvaris;
using namespace qvtest;

// The blink network's input is a 34 x 26 one-channel eye crop, under the blob name the module
// feeds.
const char* kInput = "Input /input_31 0 1 /input_31 0=34 1=26 2=1";

// Score = a constant, whatever the eye looks like.
void writeConstantScoreNetwork(const std::string& dir, float score) {
    // Mean pooling reduces the crop to one value, which the InnerProduct multiplies by 0 before
    // adding `score`. The pooling only gives that layer a one-element input.
    const std::string param = qvtest::paramText({kInput, "Pooling mean 1 1 /input_31 mean 0=1 4=1",
                                                 "InnerProduct activation1 1 1 mean activation1 0=1 1=1 2=1"});
    qvtest::writeModuleArchive(dir, BLINK_DETECTOR_V1_MODEL_NAME, param, qvtest::Weights().tagged({0.f}).raw({score}));
}

// Score = `reading` (a layer from "/input_31" to "value"), passed on unchanged.
void writeReadingNetwork(const std::string& dir, const std::string& reading) {
    const std::string param =
        qvtest::paramText({kInput, reading, "InnerProduct activation1 1 1 value activation1 0=1 1=1 2=1"});
    // Weight 1 and bias 0 pass the reading layer's single value through unchanged as the score.
    qvtest::writeModuleArchive(dir, BLINK_DETECTOR_V1_MODEL_NAME, param, qvtest::Weights().tagged({1.f}).raw({0.f}));
}

// Score = the mean of the eye crop's normalised grey values.
void writeMeanScoreNetwork(const std::string& dir) {
    writeReadingNetwork(dir, "Pooling mean 1 1 /input_31 value 0=1 4=1");
}

// Score = the normalised grey value of the eye crop's top-left pixel.
void writeCornerScoreNetwork(const std::string& dir) {
    writeReadingNetwork(dir, "Crop corner 1 1 /input_31 value 0=0 1=0 3=1 4=1 5=1");
}

// Each test builds the module over its own models folder, with two threads, and with a quiet
// logger unless a capturing one is passed.
Liveness liveness(const std::string& dir, std::shared_ptr<spdlog::logger> logger = quietLogger()) {
    return Liveness(modelsAt(dir), threads(2), std::move(logger));
}

// One eye: corner A, the line A -> B of `width` pixels at `degrees` below the
// horizontal, and the opening U (above the midpoint) to L (below it).
struct EyeShape {
    Point<float> a;
    float width;
    float opening;
    float degrees = 0.f;
};

// a, b, upper and lower are landmark indices. At 0 degrees, ux = 1 and uy = 0, so B = A + (width,
// 0), upper = mid - (0, opening / 2) and lower = mid + (0, opening / 2). At any angle the
// upper-lower distance is the opening, so the aspect ratio is opening / width.
void placeEye(std::array<Point<float>, 106>& p, int a, int b, int upper, int lower, const EyeShape& eye) {
    const float t = eye.degrees * static_cast<float>(CV_PI) / 180.f;
    const float ux = std::cos(t), uy = std::sin(t);
    p[a] = eye.a;
    p[b] = Point<float>(eye.a.x + eye.width * ux, eye.a.y + eye.width * uy);
    const Point<float> mid(eye.a.x + eye.width * ux / 2, eye.a.y + eye.width * uy / 2);
    // Across the eye: perpendicular to the corner line, pointing down in the image.
    p[upper] = Point<float>(mid.x + eye.opening / 2 * uy, mid.y - eye.opening / 2 * ux);
    p[lower] = Point<float>(mid.x - eye.opening / 2 * uy, mid.y + eye.opening / 2 * ux);
}

std::array<Point<float>, 106> eyes(const EyeShape& left, const EyeShape& right) {
    // Starts from pointsAt(200, 200) and moves only the eye points: 35, 39, 40, 33 for the left
    // eye and 89, 93, 94, 87 for the right.
    std::array<Point<float>, 106> p = pointsAt(Point<float>(200.f, 200.f));
    placeEye(p, 35, 39, 40, 33, left);
    placeEye(p, 89, 93, 94, 87, right);
    return p;
}

// A uniform frame, so in the threshold tests only the network's constant and the landmarks decide
// the result.
const cv::Mat kGrey(400, 400, CV_8UC3, cv::Scalar::all(120));

// An eye counts as closed only when its aspect ratio is below 0.22 and its score below 0.3. The
// boundary cases show that both comparisons are strict.
TEST(Liveness, ClosedOnlyWhenAspectRatioAndScoreAreBothLow) {
    struct Case {
        float opening;  // of a 50-pixel eye: aspect ratio = opening / 50
        float score;
        bool closed;
    };
    const Case cases[] = {
        {10.5f, 0.5f, false},  // 0.21, high score
        {12.5f, 0.1f, false},  // 0.25, low score
        {10.5f, 0.1f, true},   // both low
        {11.f, 0.1f, false},   // 0.22 exactly is not low
        {10.5f, 0.3f, false},  // 0.3 exactly is not low
        {10.5f, 0.2999f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "aspect ratio " << c.opening / 50 << ", score " << c.score);
        qvtest::TempDir dir;
        writeConstantScoreNetwork(dir.path(), c.score);
        Liveness module = liveness(dir.path());
        // Flags already set must be cleared when the eyes are open.
        BlinkState state;
        state.is_left_eye_closed = state.is_right_eye_closed = true;
        // Both eyes are 50 pixels wide and level, with corner A at x 100 and 250 on row 150, and
        // the case's opening.
        const auto points = eyes({{100, 150}, 50, c.opening}, {{250, 150}, 50, c.opening});
        ASSERT_EQ(module.detectBlink(kGrey, points, state), ErrorCode::NO_ERROR);
        EXPECT_EQ(state.is_left_eye_closed, c.closed);
        EXPECT_EQ(state.is_right_eye_closed, c.closed);
        EXPECT_FLOAT_EQ(state.left_eye_aspect_ratio, c.opening / 50);
        EXPECT_FLOAT_EQ(state.right_eye_aspect_ratio, c.opening / 50);
        EXPECT_FLOAT_EQ(state.left_eye_score, c.score);
        EXPECT_FLOAT_EQ(state.right_eye_score, c.score);
    }
}

// Score 0.1 is low for both eyes, so the aspect ratios decide: 5 / 50 = 0.1 is closed and 20 / 50
// = 0.4 is open.
TEST(Liveness, EachEyeIsJudgedOnItsOwn) {
    qvtest::TempDir dir;
    writeConstantScoreNetwork(dir.path(), 0.1f);
    Liveness module = liveness(dir.path());
    BlinkState state;
    ASSERT_EQ(module.detectBlink(kGrey, eyes({{100, 150}, 50, 5}, {{250, 150}, 50, 20}), state), ErrorCode::NO_ERROR);
    EXPECT_TRUE(state.is_left_eye_closed);
    EXPECT_FALSE(state.is_right_eye_closed);
    EXPECT_FLOAT_EQ(state.left_eye_aspect_ratio, 0.1f);
    EXPECT_FLOAT_EQ(state.right_eye_aspect_ratio, 0.4f);
}

TEST(Liveness, LeftCropIsScoredMirroredAndRightCropAsCut) {
    // Each eye region (50 x 10 pixels from corner A) is dark in its left half
    // and bright in its right half; the network reads the crop's top-left pixel.
    qvtest::TempDir dir;
    writeCornerScoreNetwork(dir.path());
    Liveness module = liveness(dir.path());
    cv::Mat image(400, 400, CV_8UC3, cv::Scalar::all(20));
    // Bright (200) from 25 pixels right of each corner A up to corner B, on rows 140 to 159. This
    // covers the region's right half, and all else stays 20.
    for (int ax : {100, 250}) image(cv::Rect(ax + 25, 140, 25, 20)).setTo(cv::Scalar::all(200));
    BlinkState state;
    ASSERT_EQ(module.detectBlink(image, eyes({{100, 150}, 50, 10}, {{250, 150}, 50, 10}), state), ErrorCode::NO_ERROR);
    // The left crop's top-left pixel comes from the bright right end, so that crop was flipped;
    // the right crop's comes from the dark left end. Scores are grey / 255 here.
    EXPECT_FLOAT_EQ(state.left_eye_score, 200 * (1.f / 255));
    EXPECT_FLOAT_EQ(state.right_eye_score, 20 * (1.f / 255));
}

TEST(Liveness, TiltedEyesAreCutAlongTheirCornerLine) {
    // Bright bands along the tilted eyes on a dark image: straightened, each
    // eye region lies inside its band and scores (mean grey) as bright.
    qvtest::TempDir dir;
    writeMeanScoreNetwork(dir.path());
    Liveness module = liveness(dir.path());
    for (float degrees : {30.f, -25.f}) {
        SCOPED_TRACE(degrees);
        const EyeShape left{{100, 200}, 60, 16, degrees}, right{{250, 200}, 60, 16, degrees};
        cv::Mat image(400, 400, CV_8UC3, cv::Scalar::all(0));
        const float t = degrees * static_cast<float>(CV_PI) / 180.f;
        for (const EyeShape& eye : {left, right}) {
            const cv::Point2f along(std::cos(t), std::sin(t)), across(-std::sin(t), std::cos(t));
            const cv::Point2f a(eye.a.x, eye.a.y);
            // Each band runs from 4 pixels before A to 64 past it along the eye, and 14 either
            // side across it. That exceeds the 60 x 16 region, so the straightened region sees
            // almost only 255s.
            const cv::Point2f c0 = a - 4 * along - 14 * across, c1 = a + 64 * along - 14 * across;
            const cv::Point corners[] = {c0, c1, c1 + 28 * across, c0 + 28 * across};
            cv::fillConvexPoly(image, corners, 4, cv::Scalar::all(255));
        }
        BlinkState state;
        ASSERT_EQ(module.detectBlink(image, eyes(left, right), state), ErrorCode::NO_ERROR);
        EXPECT_GT(state.left_eye_score, 0.97f);
        EXPECT_GT(state.right_eye_score, 0.97f);
        // The aspect ratio stays opening / width whatever the tilt.
        EXPECT_NEAR(state.left_eye_aspect_ratio, 16.f / 60, 1e-5);
    }
}

TEST(Liveness, RegionOutsideTheFrameFailsWithDebugLinesAndUnchangedState) {
    qvtest::TempDir dir;
    writeConstantScoreNetwork(dir.path(), 0.1f);
    CapturingLogger log;
    Liveness module = liveness(dir.path(), log.logger);
    BlinkState state;
    state.left_eye_score = -3.f;
    state.is_right_eye_closed = true;
    // Left eye 4 pixels from the top edge with an opening of 20: its region starts above row 0.
    const auto points = eyes({{100, 4}, 50, 20}, {{250, 150}, 50, 10});
    EXPECT_EQ(module.detectBlink(kGrey, points, state), ErrorCode::FAILED);
    // Compares everything from the first debug line on. The right ROI is logged before the left,
    // and the left's top of -6 is corner row 4 minus half the opening of 20.
    EXPECT_EQ(log.lines().substr(log.lines().find("debug")),
              "debug Eye ROI is not within rotated frame, out of bounds!\n"
              "debug Rotated frame dimensions - cols: 400, rows: 400\n"
              "debug Right ROI - tl:(250, 145), br: (300, 155)\n"
              "debug Left ROI - tl:(100, -6), br: (150, 14)\n");
    // A failure leaves every field untouched, even those of the right eye, whose region lies
    // inside the frame.
    EXPECT_EQ(state.left_eye_score, -3.f);
    EXPECT_TRUE(state.is_right_eye_closed);
}

TEST(Liveness, DegenerateOrUnusableInputFails) {
    qvtest::TempDir dir;
    writeConstantScoreNetwork(dir.path(), 0.1f);
    CapturingLogger log;
    Liveness module = liveness(dir.path(), log.logger);
    // Width and opening 0 put the left eye's corners and opening points on one spot, giving a
    // zero-size region.
    std::array<Point<float>, 106> onePoint = eyes({{100, 150}, 0, 0}, {{250, 150}, 50, 10});
    std::array<Point<float>, 106> notFinite = eyes({{100, 150}, 50, 10}, {{250, 150}, 50, 10});
    // Index 93 is the right eye's corner B.
    notFinite[93].x = std::nanf("");
    struct Case {
        const char* name;
        cv::Mat image;
        const std::array<Point<float>, 106>& points;
    };
    const Case cases[] = {
        {"eye corners on one point", kGrey, onePoint},
        {"non-finite landmark", kGrey, notFinite},
        {"empty image", cv::Mat(), notFinite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlinkState state;
        state.left_eye_score = -3.f;
        EXPECT_EQ(module.detectBlink(c.image, c.points, state), ErrorCode::FAILED);
        EXPECT_EQ(state.left_eye_score, -3.f);
    }
    // At least one case logs the zero-size region at debug level, and none of the failures is
    // logged as an error.
    EXPECT_NE(log.lines().find("debug Eye ROI region has zero width or height\n"), std::string::npos);
    EXPECT_EQ(log.lines().find("error"), std::string::npos);
}

TEST(Liveness, MissingModelNamesItsFileAndDownloadScript) {
    qvtest::TempDir dir;
    // An empty models folder makes construction throw, with a message naming the missing model
    // file and its download script.
    EXPECT_EQ(constructionError<Liveness>(dir.path()),
              "Unable to open model file (blink_detector_v1.qelvaris.enc). Be sure to run "
              "download_blink_detector_v1.sh and set the modelsPath correctly");
}

// Landmarks from the real landmark model feed the real blink model. Closed-eye photos must flag
// both eyes with scores under 0.3, and the open-eye photo neither.
TEST(LivenessReal, ClosedAndOpenEyesOfRealFaces) {
    FaceLandmark landmark(modelsAt(realModels()), threads(4), quietLogger());
    Liveness module(modelsAt(realModels()), threads(4), quietLogger());
    struct Case {
        const char* photo;
        bool closed;
    };
    for (const Case& c :
         {Case{"conditions/closed_eyes_359x479.jpg", true}, Case{"conditions/closed_eyes_phone_exif6.jpg", true},
          Case{"conditions/open_eyes_phone_exif6.jpg", false}}) {
        SCOPED_TRACE(c.photo);
        const cv::Mat rgb = loadRgb(c.photo);
        std::array<Point<float>, 106> points;
        ASSERT_EQ(landmark.getFaceLandmarks(rgb, largestFace(rgb), points), ErrorCode::NO_ERROR);
        BlinkState state;
        ASSERT_EQ(module.detectBlink(rgb, points, state), ErrorCode::NO_ERROR);
        EXPECT_EQ(state.is_left_eye_closed, c.closed);
        EXPECT_EQ(state.is_right_eye_closed, c.closed);
        if (c.closed) {
            EXPECT_LT(state.left_eye_score, 0.3f);
            EXPECT_LT(state.right_eye_score, 0.3f);
        }
    }
}

}  // namespace
