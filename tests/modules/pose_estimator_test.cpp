// Body pose estimator: heat-map decoding on a network that emits hand-built
// heat maps, skeleton drawing, model loading, and the real network on photos.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "modules/pose_estimator.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "tests/common/tiny_network.h"

using namespace Qelvaris;

namespace {

// The heat-map grid is 48 cells wide and 64 tall. The test pictures are sized against it, so a 96
// x 128 picture scales each cell coordinate by exactly 2 and a 48 x 64 picture by 1.
constexpr int kMapW = 48;
constexpr int kMapH = 64;

// A pose "network" whose output "conv7_fwd" is the given heat maps, whatever the input.
void writeHeatmapModel(const std::string& dir, const std::vector<float>& heatmaps, int channels) {
    // The input layer is declared but never read. The MemoryData layer's constant blob is the
    // conv7_fwd output: channels maps of kMapW x kMapH filled from the weights. heatmaps must
    // therefore hold channels * kMapW * kMapH values, laid out as HeatmapSet lays them.
    const std::string param =
        qvtest::paramText({"Input data 0 1 data", "MemoryData heat 0 1 conv7_fwd 0=" + std::to_string(kMapW) + " 1=" +
                                                      std::to_string(kMapH) + " 2=" + std::to_string(channels)});
    qvtest::writeModuleArchive(dir, BODY_POSE_MODEL, param, qvtest::Weights().raw(heatmaps));
}

// Flat heat maps in channel, row, column order, matching the MemoryData blob. set does no bounds
// check, so x must stay below kMapW and y below kMapH; set(1, 5, 3, v) writes index (1 * 64 + 3) *
// 48 + 5 = 3221.
struct HeatmapSet {
    std::vector<float> values;
    explicit HeatmapSet(int channels, float fill) : values(static_cast<size_t>(channels) * kMapW * kMapH, fill) {}
    void set(int c, int x, int y, float v) { values[(static_cast<size_t>(c) * kMapH + y) * kMapW + x] = v; }
};

class PoseEstimatorMaps : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every cell starts at -1, so only the cells set below can win a channel, and a channel
        // left alone has no positive value.
        HeatmapSet maps(NUM_BODY_JOINTS, -1.f);
        maps.set(0, 10, 20, 0.9f);  // single maximum
        // A smaller neighbour right of the peak; the expected positions show it does not pull the
        // result off column 10.
        maps.set(0, 11, 20, 0.5f);
        maps.set(1, 7, 3, 0.7f);  // ties: first in row-major order wins
        maps.set(1, 5, 3, 0.7f);
        // In row-major order (5, 3) is cell 3 * 48 + 5 = 149, ahead of (7, 3) at 151 and (2, 7) at
        // 338. (0, 0) is scanned first of all but holds a lower value, so it loses.
        maps.set(1, 2, 7, 0.7f);
        maps.set(1, 0, 0, 0.69f);
        // channel 2 stays all negative
        for (int c = 3; c < NUM_BODY_JOINTS; ++c) maps.set(c, c, c + 1, 0.05f * c);
        writeHeatmapModel(dir.path(), maps.values, NUM_BODY_JOINTS);
        options.models_path = dir.path();
        config.numThreads = 2;
    }

    qvtest::TempDir dir;
    ConfigurationOptions options;
    InternalConfig config;
    std::shared_ptr<spdlog::logger> logger = qvtest::quietLogger();
};

}  // namespace

TEST_F(PoseEstimatorMaps, ArgMaxCellScaledToThePicture) {
    PoseEstimator estimator(options, config, logger);
    struct Case {
        int cols, rows;
        float x, y;
    };
    // Column 10, row 20 of a 48 x 64 map: the top-left corner of the cell, no half-cell offset.
    for (const Case& c : {Case{96, 128, 20.f, 40.f}, Case{100, 130, 20.833334f, 40.625f}}) {
        // The expected point is the cell scaled by picture size over map size: 10 * 96 / 48 = 20
        // and 20 * 128 / 64 = 40; for 100 x 130 it is 10 * 100 / 48 = 20.8333 and 20 * 130 / 64 =
        // 40.625.
        cv::Mat person(c.rows, c.cols, CV_8UC3, cv::Scalar(90, 120, 150));
        std::vector<Landmark> landmarks(3);  // stale entries are replaced
        estimator.estimate(person, landmarks);
        // The output vector ends with one entry per joint, whatever its size on entry.
        ASSERT_EQ(landmarks.size(), static_cast<size_t>(NUM_BODY_JOINTS));
        EXPECT_FLOAT_EQ(landmarks[0].point.x, c.x) << c.cols << "x" << c.rows;
        EXPECT_FLOAT_EQ(landmarks[0].point.y, c.y) << c.cols << "x" << c.rows;
        EXPECT_FLOAT_EQ(landmarks[0].score, 0.9f);
    }
}

TEST_F(PoseEstimatorMaps, TiesNegativeMapsAndLabels) {
    PoseEstimator estimator(options, config, logger);
    cv::Mat person(kMapH, kMapW, CV_8UC3, cv::Scalar(0, 0, 0));  // one pixel per cell
    std::vector<Landmark> landmarks;
    estimator.estimate(person, landmarks);
    ASSERT_EQ(landmarks.size(), static_cast<size_t>(NUM_BODY_JOINTS));

    EXPECT_EQ(landmarks[1].point.x, 5.f);  // (5, 3) comes before (7, 3) and (2, 7)
    EXPECT_EQ(landmarks[1].point.y, 3.f);
    EXPECT_FLOAT_EQ(landmarks[1].score, 0.7f);

    EXPECT_EQ(landmarks[2].score, 0.f);  // no positive value at all
    EXPECT_EQ(landmarks[2].point.x, 0.f);
    EXPECT_EQ(landmarks[2].point.y, 0.f);

    for (int c = 3; c < NUM_BODY_JOINTS; ++c) {
        EXPECT_EQ(landmarks[c].point.x, static_cast<float>(c));
        EXPECT_EQ(landmarks[c].point.y, static_cast<float>(c + 1));
    }
    for (int c = 0; c < NUM_BODY_JOINTS; ++c) EXPECT_EQ(landmarks[c].label, joints[c]);
    EXPECT_EQ(landmarks[0].label, "nose");
    EXPECT_EQ(landmarks[16].label, "right ankle");
}

TEST_F(PoseEstimatorMaps, RefusesPicturesItCannotRead) {
    PoseEstimator estimator(options, config, logger);
    std::vector<Landmark> landmarks(2);
    // An empty matrix and an 8-bit single-channel one are both refused with invalid_argument; the
    // size check below shows the vector is not touched before the refusal.
    EXPECT_THROW(estimator.estimate(cv::Mat(), landmarks), std::invalid_argument);
    EXPECT_THROW(estimator.estimate(cv::Mat(10, 10, CV_8UC1), landmarks), std::invalid_argument);
    EXPECT_EQ(landmarks.size(), 2u);
}

TEST(PoseEstimator, MoreHeatMapsThanJointNamesIsRefused) {
    const qvtest::TempDir dir;
    // One heat map more than there are joint names. Construction still succeeds; estimate throws
    // runtime_error when it reads the output, leaving the vector at its single entry.
    writeHeatmapModel(dir.path(), HeatmapSet(NUM_BODY_JOINTS + 1, 0.f).values, NUM_BODY_JOINTS + 1);
    ConfigurationOptions options;
    options.models_path = dir.path();
    InternalConfig config;
    config.numThreads = 1;
    PoseEstimator estimator(options, config, qvtest::quietLogger());
    std::vector<Landmark> landmarks(1);
    EXPECT_THROW(estimator.estimate(cv::Mat(64, 48, CV_8UC3), landmarks), std::runtime_error);
    EXPECT_EQ(landmarks.size(), 1u);
}

TEST(PoseEstimator, MissingModelNamesTheDownloadScript) {
    const qvtest::TempDir dir;
    ConfigurationOptions options;
    options.models_path = dir.path();
    try {
        // The directory is empty, so loading fails inside the constructor and the message names
        // both the model file and its download script.
        PoseEstimator estimator(options, InternalConfig{}, qvtest::quietLogger());
        FAIL() << "constructed without a model";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to open model file (body_pose_estimator_v1.qelvaris.enc). Be sure to run "
                     "download_body_pose_estimator.sh and set the modelsPath correctly");
    }
}

// --- drawing ---------------------------------------------------------------

namespace {

const cv::Vec3b kBlack(0, 0, 0);
const cv::Vec3b kWhite(255, 255, 255);
const cv::Vec3b kBlue(0, 0, 255);  // R, G, B order

// Every joint is labelled and placed at (1, 1) with score 0, below the drawing floor, so a test
// draws only the joints it overrides.
std::vector<Landmark> quietPose() {
    std::vector<Landmark> pose(NUM_BODY_JOINTS);
    for (int c = 0; c < NUM_BODY_JOINTS; ++c) {
        pose[c].label = joints[c];
        pose[c].point = Point<float>(1.f, 1.f);
        pose[c].score = 0.f;
    }
    return pose;
}

}  // namespace

class PoseEstimatorDraw : public PoseEstimatorMaps {};

TEST_F(PoseEstimatorDraw, LinesThenCirclesAboveTheScoreFloor) {
    PoseEstimator estimator(options, config, logger);
    cv::Mat image(60, 60, CV_8UC3, cv::Scalar(0, 0, 0));
    auto pose = quietPose();
    pose[5] = {Point<float>(10.f, 20.f), 0.2f, joints[5]};  // exactly at the floor: drawn
    pose[6] = {Point<float>(50.f, 20.f), 0.5f, joints[6]};
    pose[7] = {Point<float>(10.f, 45.f), 0.19f, joints[7]};  // below: no line, no circle
    pose[9] = {Point<float>(50.f, 45.f), 0.25f, joints[9]};
    estimator.draw(image, pose);

    // at<Vec3b> takes the row, then the column: (20, 30) is the middle of the line from (10, 20)
    // to (50, 20).
    EXPECT_EQ(image.at<cv::Vec3b>(20, 30), kWhite);  // shoulder line (pair 5-6)
    EXPECT_EQ(image.at<cv::Vec3b>(20, 13), kBlue);   // circle drawn over the line end
    // Row 23, column 50 is three pixels below joint 6, on its circle's ring.
    EXPECT_EQ(image.at<cv::Vec3b>(23, 50), kBlue);
    EXPECT_EQ(image.at<cv::Vec3b>(45, 30), kBlack);  // pair 7-9 skipped
    EXPECT_EQ(image.at<cv::Vec3b>(45, 53), kBlue);   // wrist circle still drawn
    EXPECT_EQ(image.at<cv::Vec3b>(45, 13), kBlack);  // elbow has no circle
    EXPECT_EQ(image.at<cv::Vec3b>(1, 1), kBlack);    // silent joints draw nothing
}

TEST_F(PoseEstimatorDraw, RoundsHalfToEvenAndSkipsUnusablePoints) {
    PoseEstimator estimator(options, config, logger);
    cv::Mat image(40, 40, CV_8UC3, cv::Scalar(0, 0, 0));
    auto pose = quietPose();
    // 10.5 rounds to 10 and 11.5 to 12, half to even as cvRound rounds, matching the expected
    // circle at (10, 12).
    pose[0] = {Point<float>(10.5f, 11.5f), 0.9f, joints[0]};
    // A NaN, an out-of-range and an infinite coordinate, each with a high score: none of these
    // joints gets a circle, and no line touches them.
    pose[8] = {Point<float>(std::numeric_limits<float>::quiet_NaN(), 5.f), 0.9f, joints[8]};
    pose[10] = {Point<float>(1e30f, 5.f), 0.9f, joints[10]};
    pose[13] = {Point<float>(30.f, -std::numeric_limits<float>::infinity()), 0.9f, joints[13]};
    pose[15] = {Point<float>(30.f, 30.f), 0.9f, joints[15]};  // pair 13-15 has an unusable end
    estimator.draw(image, pose);

    // The expected picture holds only the two circles, drawn with the same radius, thickness,
    // colour and line type. A zero infinity norm means no other pixel changed.
    cv::Mat expected(40, 40, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::circle(expected, cv::Point(10, 12), 3, cv::Scalar(0, 0, 255), 4, cv::LINE_8);
    cv::circle(expected, cv::Point(30, 30), 3, cv::Scalar(0, 0, 255), 4, cv::LINE_8);
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
}

TEST_F(PoseEstimatorDraw, ShortPoseIsRefusedUntouched) {
    PoseEstimator estimator(options, config, logger);
    cv::Mat image(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
    auto pose = quietPose();
    for (auto& joint : pose) joint.score = 1.f;
    // All scores are 1, so a full pose would draw. One joint short makes draw throw
    // invalid_argument, and countNonZero over every channel shows nothing was written first.
    pose.pop_back();
    EXPECT_THROW(estimator.draw(image, pose), std::invalid_argument);
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
}

// --- the real network on photographs -----------------------------------------

namespace {

// The crop the pose operation cuts around a person box: 30 % of the width on
// every side, white where it leaves the image. Returns the crop's origin.
cv::Point2f cropPerson(const cv::Mat& image, cv::Rect2f box, cv::Mat& crop) {
    // The width is clipped to what the image holds right of box.x and the height to what lies
    // below box.y. The padding p comes from the clipped width alone and goes on all four sides.
    // For box (558, 117, 146, 402) in an image large enough not to clip it: p = 43.8, origin
    // (514.2, 73.2), and r = (514, 73, 233, 489) after truncation.
    const float w = std::min(box.width, image.cols - box.x);
    const float h = std::min(box.height, image.rows - box.y);
    const float p = static_cast<float>(0.3 * w);
    const cv::Point2f origin(box.x - p, box.y - p);
    const cv::Rect r(static_cast<int>(origin.x), static_cast<int>(origin.y), static_cast<int>(w + 2 * p),
                     static_cast<int>(h + 2 * p));
    // Only the part of r inside the image is copied, and subtracting r.tl() puts it at the same
    // offset within the crop; the rest of the crop stays white.
    const cv::Rect inside = r & cv::Rect(0, 0, image.cols, image.rows);
    crop.create(r.height, r.width, CV_8UC3);
    crop.setTo(cv::Scalar(255, 255, 255));
    image(inside).copyTo(crop(inside - r.tl()));
    return origin;
}

}  // namespace

TEST(PoseEstimatorRealModel, JointsSitOnTheBodiesOfTwoWalkers) {
    ConfigurationOptions options;
    options.models_path = qvtest::modelsPath("sdk");
    InternalConfig config;
    config.numThreads = 1;
    PoseEstimator estimator(options, config, qvtest::quietLogger());

    cv::Mat bgr = cv::imread(qvtest::dataPath("body_and_scenes/fullbody_two_walking_900x600.jpg"));
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

    // Person boxes (x, y, width, height) the object detector finds on this photo.
    for (const cv::Rect2f box : {cv::Rect2f(558, 117, 146, 402), cv::Rect2f(354, 131, 115, 382)}) {
        cv::Mat crop;
        const cv::Point2f origin = cropPerson(rgb, box, crop);
        const cv::Rect2f grown(box.x - 0.1f * box.width, box.y - 0.1f * box.height, 1.2f * box.width,
                               1.2f * box.height);
        std::vector<Landmark> pose;
        estimator.estimate(crop, pose);
        ASSERT_EQ(pose.size(), static_cast<size_t>(NUM_BODY_JOINTS));
        for (Landmark& joint : pose) {
            // Landmarks come back in crop coordinates; adding the crop origin moves them onto the
            // photograph.
            joint.point.x += origin.x;
            joint.point.y += origin.y;
            EXPECT_GE(joint.score, 0.2f) << joint.label;
            EXPECT_TRUE(grown.contains(cv::Point2f(joint.point.x, joint.point.y))) << joint.label;
        }
        const auto y = [&](int joint) { return pose[joint].point.y; };
        // Head above shoulders above hips above knees above ankles, on both sides.
        for (int side = 0; side < 2; ++side) {
            // Image rows grow downward, so above means a smaller y. side picks one or the other
            // joint of each pair.
            EXPECT_LT(y(0), y(5 + side));
            EXPECT_LT(y(5 + side), y(11 + side));
            EXPECT_LT(y(11 + side), y(13 + side));
            EXPECT_LT(y(13 + side), y(15 + side));
        }
        // For the first box, 0.8 of its height is row 117 + 321.6 = 438.6.
        EXPECT_GT(y(15), box.y + 0.8f * box.height);  // ankles near the bottom of the box
        EXPECT_LT(y(0), box.y + 0.2f * box.height);   // nose near the top

        cv::Mat drawn = rgb.clone();
        estimator.draw(drawn, pose);
        // Three rows below the nose lies the ring of its circle, which must be blue.
        EXPECT_EQ(drawn.at<cv::Vec3b>(cvRound(pose[0].point.y) + 3, cvRound(pose[0].point.x)), kBlue);
    }
}
