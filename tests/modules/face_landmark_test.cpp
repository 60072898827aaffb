/*
 * Tests FaceLandmark's 106-point detector using a small network written to a temporary folder,
 * whose output can be worked out by hand. The network averages each channel of its 192 x 192
 * input. fc1 then puts those means, divided by 256, in values 0 to 2 and a fixed pattern in the
 * rest, so expectedValues predicts every point. The tests check the mapping of network values back
 * to image coordinates through the centre and scale taken from the face box, and black fill
 * outside the image. They also cover refusals, a short output, the missing-model message and a
 * real-model test of open and closed eyes.
 */
#include "modules/face_landmark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/common/tiny_network.h"
#include "tests/modules/analyser_test_support.h"

namespace {

using namespace Qelvaris;
using namespace qvtest;

// 106 points times two coordinates.
constexpr int kValues = 212;

// fc1 value k: channel means (R, G, B) of the crop / 256 for k = 0, 1, 2, a
// fixed pattern in [-1, 1] after them, and -1, -1 for the last point.
std::vector<float> expectedValues(float r, float g, float b) {
    std::vector<float> v(kValues);
    // (k * 37) % 17 lies in 0..16, so the value lies in [-1, 1]. For example, k = 1 gives 37 % 17
    // = 3 and 3 / 8 - 1 = -0.625.
    for (int k = 0; k < kValues; ++k) v[k] = static_cast<float>((k * 37) % 17) / 8.f - 1.f;
    v[0] = r / 256.f;
    v[1] = g / 256.f;
    v[2] = b / 256.f;
    v[kValues - 2] = v[kValues - 1] = -1.f;
    return v;
}

// "data" -> per-channel average -> fc1 (values of expectedValues, `outputs` of them).
void writeLandmarkNetwork(const std::string& dir, int outputs = kValues) {
    // Only the diagonal of the first three weight rows is nonzero. Output c is therefore mean_c /
    // 256 plus a bias of 0 for c < 3, and the pattern value elsewhere. A smaller `outputs` cuts
    // both the weights and the bias.
    std::vector<float> weights(static_cast<size_t>(outputs) * 3, 0.f);
    std::vector<float> bias = expectedValues(0, 0, 0);
    bias.resize(outputs);
    for (int c = 0; c < 3 && c < outputs; ++c) weights[c * 3 + c] = 1.f / 256.f;
    // In ncnn param keys: input 192 x 192 x 3; pooling type 1 (average) with global pooling; fully
    // connected with `outputs` outputs, a bias and outputs * 3 weights.
    const std::string param = qvtest::paramText({
        "Input data 0 1 data 0=192 1=192 2=3",
        "Pooling means 1 1 data means 0=1 4=1",
        "InnerProduct fc1 1 1 means fc1 0=" + std::to_string(outputs) + " 1=1 2=" + std::to_string(outputs * 3),
    });
    qvtest::writeModuleArchive(dir, FACE_LANDMARKS_V2_MODEL_NAME, param, qvtest::Weights().tagged(weights).raw(bias));
}

FaceBoxAndLandmarks box(float x0, float y0, float x1, float y1) {
    FaceBoxAndLandmarks face;
    face.top_left = Point<float>(x0, y0);
    face.bottom_right = Point<float>(x1, y1);
    return face;
}

class FaceLandmarkTest : public ::testing::Test {
  protected:
    // Each test gets a fresh temporary folder with the network already written in it.
    void SetUp() override { writeLandmarkNetwork(dir.path()); }
    FaceLandmark module() { return FaceLandmark(modelsAt(dir.path()), threads(2), logger); }

    qvtest::TempDir dir;
    std::shared_ptr<spdlog::logger> logger = quietLogger();
};

// Expected image point of network value pair (vx, vy) for a box of centre (cx, cy) and scale s.
Point<float> mapped(float vx, float vy, double cx, double cy, double s) {
    return Point<float>(static_cast<float>(((vx + 1.0) * 96 - 96) / s + cx),
                        static_cast<float>(((vy + 1.0) * 96 - 96) / s + cy));
}

TEST_F(FaceLandmarkTest, MapsEveryPointBackThroughTheInverseWarp) {
    struct Case {
        const char* name;
        cv::Size image;
        FaceBoxAndLandmarks face;
        double cx, cy, scale;
    };
    const Case cases[] = {
        // 256 x 128: s = 0.5, the crop covers 384 x 384 image pixels around the centre.
        {"wide box", {500, 500}, box(100, 136, 356, 264), 228, 200, 0.5},
        // Side 128 at (32, 32): s = 1 and no shift, the crop is the top-left 192 x 192.
        {"identity", {192, 192}, box(32, 32, 160, 160), 96, 96, 1.0},
        {"tall box", {600, 900}, box(250, 200, 350, 600), 300, 400, 128.0 / 400},
    };
    FaceLandmark landmark = module();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat image(c.image, CV_8UC3, cv::Scalar(64, 128, 192));
        std::array<Point<float>, 106> points;
        ASSERT_EQ(landmark.getFaceLandmarks(image, c.face, points), ErrorCode::NO_ERROR);
        const std::vector<float> v = expectedValues(64, 128, 192);
        for (int i = 0; i < 106; ++i) {
            const Point<float> want = mapped(v[2 * i], v[2 * i + 1], c.cx, c.cy, c.scale);
            EXPECT_NEAR(points[i].x, want.x, 2e-3) << "point " << i;
            EXPECT_NEAR(points[i].y, want.y, 2e-3) << "point " << i;
        }
        // A point emitted at (-1, -1) lands half the crop's image extent above and left of the centre.
        EXPECT_NEAR(points[105].x, c.cx - 96 / c.scale, 2e-3);
        EXPECT_NEAR(points[105].y, c.cy - 96 / c.scale, 2e-3);
    }
}

// The box (-48, 32)-(80, 160) gives side 128, s = 1 and centre (16, 96). The crop covers x from
// -80 to 112, so 112 of its 192 columns come from the image and the rest are black. Each channel
// mean shrinks by 112 / 192.
TEST_F(FaceLandmarkTest, CropOutsideTheImageIsBlackAndPointsMayLeaveIt) {
    // s = 1, centre (16, 96): the crop's 80 leftmost columns lie left of the image.
    const cv::Mat image(300, 300, CV_8UC3, cv::Scalar(200, 100, 40));
    std::array<Point<float>, 106> points;
    ASSERT_EQ(module().getFaceLandmarks(image, box(-48, 32, 80, 160), points), ErrorCode::NO_ERROR);
    const double inside = 112.0 / 192;
    const Point<float> first =
        mapped(static_cast<float>(200 * inside / 256), static_cast<float>(100 * inside / 256), 16, 96, 1.0);
    EXPECT_NEAR(points[0].x, first.x, 1e-3);
    EXPECT_NEAR(points[0].y, first.y, 1e-3);
    // Point 105 is emitted at (-1, -1), giving (16 - 96, 96 - 96) = (-80, 0), outside the image.
    EXPECT_FLOAT_EQ(points[105].x, -80.f);
    EXPECT_FLOAT_EQ(points[105].y, 0.f);
}

TEST_F(FaceLandmarkTest, RejectsUnusableInputWithoutTouchingThePoints) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Mat rgb(200, 200, CV_8UC3, cv::Scalar::all(90));
    struct Case {
        const char* name;
        cv::Mat image;
        FaceBoxAndLandmarks face;
    };
    const Case cases[] = {
        {"zero-size box", rgb, box(50, 50, 50, 50)},
        {"reversed box", rgb, box(120, 120, 50, 50)},
        {"non-finite corner", rgb, box(nan, 50, 120, 120)},
        {"empty image", cv::Mat(), box(50, 50, 120, 120)},
        {"grey image", cv::Mat(200, 200, CV_8UC1, cv::Scalar(90)), box(50, 50, 120, 120)},
    };
    FaceLandmark landmark = module();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The points start at -7, so any write before the failure would show.
        std::array<Point<float>, 106> points = pointsAt(Point<float>(-7.f, -7.f));
        EXPECT_EQ(landmark.getFaceLandmarks(c.image, c.face, points), ErrorCode::FAILED);
        EXPECT_EQ(points[0].x, -7.f);
        EXPECT_EQ(points[105].y, -7.f);
    }
}

TEST(FaceLandmark, ShortNetworkOutputFails) {
    qvtest::TempDir dir;
    // 211 outputs, one short of the 212 the module reads.
    writeLandmarkNetwork(dir.path(), kValues - 1);
    FaceLandmark landmark(modelsAt(dir.path()), threads(1), quietLogger());
    std::array<Point<float>, 106> points;
    EXPECT_EQ(landmark.getFaceLandmarks(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(9)), box(40, 40, 160, 160), points),
              ErrorCode::FAILED);
}

TEST(FaceLandmark, MissingModelNamesItsFileAndDownloadScript) {
    qvtest::TempDir dir;
    EXPECT_EQ(constructionError<FaceLandmark>(dir.path()),
              "Unable to open model file (face_landmark_detector_v2.qelvaris.enc). Be sure to run "
              "download_face_landmarks_v2.sh and set the modelsPath correctly");
}

// Ratio of the distance between points `upper` and `lower` to the distance between points `a` and
// `b`. The test passes eye-corner indices as a and b.
float eyeAspectRatio(const std::array<Point<float>, 106>& p, int a, int b, int upper, int lower) {
    return std::hypot(p[lower].x - p[upper].x, p[lower].y - p[upper].y) / std::hypot(p[a].x - p[b].x, p[a].y - p[b].y);
}

TEST(FaceLandmarkReal, EyesOfRealFacesOpenAndClosed) {
    FaceLandmark landmark(modelsAt(realModels()), threads(4), quietLogger());
    struct Case {
        const char* photo;
        bool closed;
    };
    for (const Case& c :
         {Case{"conditions/closed_eyes_359x479.jpg", true}, Case{"conditions/closed_eyes_phone_exif6.jpg", true},
          Case{"conditions/open_eyes_phone_exif6.jpg", false}}) {
        SCOPED_TRACE(c.photo);
        const cv::Mat rgb = loadRgb(c.photo);
        const FaceBoxAndLandmarks face = largestFace(rgb);
        std::array<Point<float>, 106> points;
        ASSERT_EQ(landmark.getFaceLandmarks(rgb, face, points), ErrorCode::NO_ERROR);
        // The eye corners lie in the upper half of the face box.
        for (int i : {35, 39, 89, 93}) {
            EXPECT_GT(points[i].x, face.top_left.x);
            EXPECT_LT(points[i].x, face.bottom_right.x);
            EXPECT_GT(points[i].y, face.top_left.y);
            EXPECT_LT(points[i].y, (face.top_left.y + face.bottom_right.y) / 2);
        }
        // Closed eyes must fall below 0.2 and open eyes above 0.25. A ratio between the two fails
        // either way.
        for (float ratio : {eyeAspectRatio(points, 35, 39, 40, 33), eyeAspectRatio(points, 89, 93, 94, 87)}) {
            if (c.closed) {
                EXPECT_LT(ratio, 0.2f);
            } else {
                EXPECT_GT(ratio, 0.25f);
            }
        }
    }
}

}  // namespace
