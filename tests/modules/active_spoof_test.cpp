/*
 * Tests two checks in ActiveSpoof: a score built from the landmark ratios of a near and a far
 * shot, and whether a face box suits the image at each stage. withDistances fixes the ratio
 * exactly so thresholds and degenerate points can be traced, box builds face boxes of a chosen
 * size, and the last test runs FaceLandmark on real photos.
 */
#include "modules/active_spoof.h"

#include <gtest/gtest.h>

#include <cmath>

#include "modules/face_landmark.h"
#include "tests/modules/analyser_test_support.h"

namespace {

using namespace Qelvaris;
using namespace qvtest;

// Landmarks whose ratio |p77 - p83| / |p10 - p26| is nose / reference.
std::array<Point<float>, 106> withDistances(float nose, float reference) {
    // Every other point sits at the origin; only these four enter the ratio.
    std::array<Point<float>, 106> p = pointsAt(Point<float>(0.f, 0.f));
    // Points 10 and 26 lie reference apart horizontally and 77 and 83 lie nose apart vertically,
    // so withDistances(30, 100) gives 0.3.
    p[10] = Point<float>(20.f, 50.f);
    p[26] = Point<float>(20.f + reference, 50.f);
    p[77] = Point<float>(40.f, 80.f);
    p[83] = Point<float>(40.f, 80.f + nose);
    return p;
}

// The corner at (10, 10) makes width and height exactly the corner differences; the landmarks stay
// at their defaults.
FaceBoxAndLandmarks box(float width, float height) {
    FaceBoxAndLandmarks f;
    f.top_left = Point<float>(10.f, 10.f);
    f.bottom_right = Point<float>(10.f + width, 10.f + height);
    return f;
}

TEST(ActiveSpoof, RatioGrowingByMoreThanFivePercentIsReal) {
    ActiveSpoof module(ConfigurationOptions(), quietLogger());
    EXPECT_FLOAT_EQ(module.computeLandmarkDistanceRatio(withDistances(30.f, 100.f)), 0.3f);
    struct Case {
        float nearNose;  // against a far ratio of exactly 1
        float score;
        SpoofLabel label;
    };
    // The score is the near ratio over the far ratio; with the far ratio at 1 it equals nearNose /
    // 100, and only a score above 1.05 is REAL, so 1.05 itself is FAKE.
    const Case cases[] = {
        {100.f, 1.f, SpoofLabel::FAKE},
        {106.f, 1.06f, SpoofLabel::REAL},
        {105.f, 1.05f, SpoofLabel::FAKE},  // exactly the threshold
        {90.f, 0.9f, SpoofLabel::FAKE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nearNose);
        float score = 0.f;
        // Starting at the label that is not expected proves that the call writes it.
        SpoofLabel label = c.label == SpoofLabel::REAL ? SpoofLabel::FAKE : SpoofLabel::REAL;
        ASSERT_EQ(module.detectActiveSpoof(withDistances(c.nearNose, 100.f), withDistances(100.f, 100.f), score, label),
                  ErrorCode::NO_ERROR);
        EXPECT_FLOAT_EQ(score, c.score);
        EXPECT_EQ(label, c.label);
    }
}

TEST(ActiveSpoof, DegenerateLandmarksFailInsteadOfScoringNaN) {
    ActiveSpoof module(ConfigurationOptions(), quietLogger());
    const auto good = withDistances(30.f, 100.f);
    auto notFinite = good;
    notFinite[77].x = std::nanf("");
    struct Case {
        const char* name;
        std::array<Point<float>, 106> near, far;
    };
    // A zero reference distance would divide by zero, and a zero far nose distance makes the far
    // ratio, which is the score's divisor, zero.
    const Case cases[] = {
        {"no reference distance near", withDistances(30.f, 0.f), good},
        {"no reference distance far", good, withDistances(30.f, 0.f)},
        {"no nose distance far", good, withDistances(0.f, 100.f)},
        {"non-finite point", notFinite, good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinels show that a failed call leaves both outputs untouched.
        float score = -7.f;
        SpoofLabel label = SpoofLabel::REAL;
        EXPECT_EQ(module.detectActiveSpoof(c.near, c.far, score, label), ErrorCode::FAILED);
        EXPECT_EQ(score, -7.f);
        EXPECT_EQ(label, SpoofLabel::REAL);
    }
}

TEST(ActiveSpoof, FaceSizePerStage) {
    CapturingLogger log;
    ActiveSpoof module(ConfigurationOptions(), log.logger);
    // Pixel contents are never set; only the row counts matter, whatever the widths.
    const cv::Mat rows1000(1000, 10, CV_8UC1), rows999(999, 3000, CV_8UC3), rows60000(60000, 1, CV_8UC1);
    struct Case {
        const cv::Mat& image;
        ActiveSpoofStage stage;
        float width, height;
        ErrorCode expected;
    };
    // E is h by two thirds of h, truncated to whole numbers, where h is the row count for NEAR and
    // half of it for FAR; the box area must lie within 0.9E to 1.4E near and 0.8E to 1.1E far. For
    // 999 rows far, 400 x 331.3 = 132520 falls below 132534.4, while 400 x 331.4 = 132560 passes.
    const Case cases[] = {
        // Near, 1000 rows: E = 1000 x 666, bounds 599400 and 932400.
        {rows1000, ActiveSpoofStage::NEAR, 900, 800, ErrorCode::NO_ERROR},
        {rows1000, ActiveSpoofStage::NEAR, 500, 500, ErrorCode::FACE_TOO_FAR},
        {rows1000, ActiveSpoofStage::NEAR, 1000, 1000, ErrorCode::FACE_TOO_CLOSE},
        {rows1000, ActiveSpoofStage::NEAR, 999, 600, ErrorCode::NO_ERROR},  // the lower bound itself
        {rows1000, ActiveSpoofStage::NEAR, 999, 599.99f, ErrorCode::FACE_TOO_FAR},
        {rows1000, ActiveSpoofStage::NEAR, 932.4f, 1000, ErrorCode::NO_ERROR},
        // Far, 1000 rows: h = 500, E = 500 x 333, bounds 133200 and 183150.
        {rows1000, ActiveSpoofStage::FAR, 400, 400, ErrorCode::NO_ERROR},
        {rows1000, ActiveSpoofStage::FAR, 300, 300, ErrorCode::FACE_TOO_FAR},
        {rows1000, ActiveSpoofStage::FAR, 450, 450, ErrorCode::FACE_TOO_CLOSE},
        // Far, 999 rows (any width): h = 499, E = 499 x 332 = 165668, bounds 132534.4 and 182234.8.
        {rows999, ActiveSpoofStage::FAR, 400, 331.3f, ErrorCode::FACE_TOO_FAR},
        {rows999, ActiveSpoofStage::FAR, 400, 331.4f, ErrorCode::NO_ERROR},
        {rows999, ActiveSpoofStage::FAR, 400, 455.6f, ErrorCode::FACE_TOO_CLOSE},
        // E = 60000 x 40000 is beyond 32-bit integers.
        {rows60000, ActiveSpoofStage::NEAR, 40000, 60000, ErrorCode::NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.image.rows << " rows, stage " << static_cast<int>(c.stage) << ", "
                                          << c.width << " x " << c.height);
        EXPECT_EQ(module.checkSpoofImageFaceHeight(c.image, box(c.width, c.height), c.stage), c.expected);
    }
    // Each of the four debug messages, one per stage and direction, must appear at least once.
    const std::string lines = log.lines();
    for (const char* line :
         {"debug Face was further away from the camera than expected. For near image, face should be 8-9 inches from "
          "camera.\n",
          "debug Face was closer to the camera than expected. For near image, face should be 8-9 inches from camera.\n",
          "debug Face was further away from the camera than expected. For far image, face should be ~18 inches from "
          "camera.\n",
          "debug Face was closer to the camera than expected. For far image, face should be ~18 inches from "
          "camera.\n"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line;
    }
}

// Zero or NaN sides and an empty image fail outright; the negative box multiplies to 720000, an
// area the near check accepts for 900 by 800, so the sides must be checked and not only the area.
TEST(ActiveSpoof, FaceSizeCheckRefusesUnusableInput) {
    ActiveSpoof module(ConfigurationOptions(), quietLogger());
    const cv::Mat image(1000, 1000, CV_8UC3);
    EXPECT_EQ(module.checkSpoofImageFaceHeight(image, box(0, 0), ActiveSpoofStage::NEAR), ErrorCode::FAILED);
    EXPECT_EQ(module.checkSpoofImageFaceHeight(image, box(-900, -800), ActiveSpoofStage::NEAR), ErrorCode::FAILED);
    EXPECT_EQ(module.checkSpoofImageFaceHeight(image, box(std::nanf(""), 800), ActiveSpoofStage::FAR),
              ErrorCode::FAILED);
    EXPECT_EQ(module.checkSpoofImageFaceHeight(cv::Mat(), box(900, 800), ActiveSpoofStage::NEAR), ErrorCode::FAILED);
}

TEST(ActiveSpoofReal, RatioOfRealLandmarks) {
    // Nose wings against the face's width just below the eyes: about 0.3 on
    // frontal faces; the same image as near and far is no spoof evidence.
    FaceLandmark landmark(modelsAt(realModels()), threads(4), quietLogger());
    ActiveSpoof module(ConfigurationOptions(), quietLogger());
    for (const char* photo : {"faces_single/man_glasses_591x827.jpeg", "conditions/eyeglasses_student_413x551.jpg"}) {
        SCOPED_TRACE(photo);
        const cv::Mat rgb = loadRgb(photo);
        const FaceBoxAndLandmarks face = largestFace(rgb);
        std::array<Point<float>, 106> points;
        ASSERT_EQ(landmark.getFaceLandmarks(rgb, face, points), ErrorCode::NO_ERROR);
        const float ratio = module.computeLandmarkDistanceRatio(points);
        EXPECT_GT(ratio, 0.2f);
        EXPECT_LT(ratio, 0.4f);
        float score = 0.f;
        SpoofLabel label = SpoofLabel::REAL;
        // The same points as near and far give a score of exactly 1, which is not above 1.05,
        // hence FAKE.
        ASSERT_EQ(module.detectActiveSpoof(points, points, score, label), ErrorCode::NO_ERROR);
        EXPECT_FLOAT_EQ(score, 1.f);
        EXPECT_EQ(label, SpoofLabel::FAKE);
    }
}

}  // namespace
