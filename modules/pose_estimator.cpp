/*
 * Runs a heat-map pose network on an 8-bit RGB picture of one person and turns each heat map's
 * peak into a joint position and score. estimate scales the picture to 192x256 network input and
 * runs blob "data" through to "conv7_fwd". It then takes the argmax of each channel and scales it
 * back to the picture's pixel size. draw takes estimate's list in channel order and paints a
 * skeleton into the caller's pixels.
 */
#include "modules/pose_estimator.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>
#include <opencv2/imgproc.hpp>

#include "util/engine.h"

namespace Qelvaris {

// Indexed by heat-map channel in estimate; joint_pairs below uses the same indices, 0 nose through
// 16 right ankle.
const std::array<std::string, NUM_BODY_JOINTS> joints = {
    "nose",           "left eye",   "right eye",   "left ear",   "right ear",   "left shoulder",
    "right shoulder", "left elbow", "right elbow", "left wrist", "right wrist", "left hip",
    "right hip",      "left knee",  "right knee",  "left ankle", "right ankle"};

namespace {

constexpr uint32_t kMaxThreads = 8;
constexpr int kInputWidth = 192;
constexpr int kInputHeight = 256;
// Per-channel mean and scale handed to Util::networkInput; the scale is 1/255.
const float kMeanValues[3] = {122.4f, 116.535f, 103.53f};
const float kNormValues[3] = {0.003921569f, 0.003921569f, 0.003921569f};

// Joints joined by a line, in drawing order.
constexpr int32_t joint_pairs[16][2] = {{0, 1},  {1, 3},  {0, 2},  {2, 4},   {5, 6},   {5, 7},   {7, 9},   {6, 8},
                                        {8, 10}, {5, 11}, {6, 12}, {11, 12}, {11, 13}, {12, 14}, {13, 15}, {14, 16}};
// A joint whose heat-map peak is under 0.2 gets no circle, and a line is drawn only when both of
// its ends pass.
constexpr float kMinDrawScore = 0.2f;
// No image is larger than 65535 pixels a side; a joint beyond this is garbage.
constexpr float kMaxDrawCoordinate = 1 << 20;

// Nearest pixel (ties to even), or false for a position that cannot be drawn.
bool toPixel(const Point<float>& p, cv::Point& pixel) {
    // A NaN, an infinity or a huge value would put the int conversion after nearbyint out of
    // range, so such a joint is skipped rather than drawn.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > kMaxDrawCoordinate ||
        std::fabs(p.y) > kMaxDrawCoordinate) {
        return false;
    }
    pixel = cv::Point(static_cast<int>(std::nearbyint(p.x)), static_cast<int>(std::nearbyint(p.y)));
    return true;
}

}  // namespace

PoseEstimator::PoseEstimator(const ConfigurationOptions& options, const InternalConfig& config,
                             const std::shared_ptr<spdlog::logger>& logger)
    : m_logger(logger),
      m_network(Util::Engine::loadNetwork(options.models_path, BODY_POSE_MODEL, BODY_POSE_DOWNLOAD_NAME,
                                          Util::Engine::PlainPair::None, kMaxThreads, config.numThreads, m_logger)) {}

void PoseEstimator::estimate(const cv::Mat& person, std::vector<Landmark>& landmarks) {
    if (person.empty() || person.type() != CV_8UC3) {
        throw std::invalid_argument("Body pose estimation needs a non-empty 8-bit RGB picture");
    }
    const ncnn::Mat in = Util::networkInput({person.data, ncnn::Mat::PIXEL_RGB, person.cols, person.rows,
                                             static_cast<int>(person.step[0]), kInputWidth, kInputHeight},
                                            {kMeanValues, kNormValues});
    ncnn::Mat heatmaps;
    // A non-empty string means the run failed.
    const std::string problem = m_network.run({"data", in}, {"conv7_fwd"}, heatmaps);
    if (!problem.empty()) throw std::runtime_error("The body pose network failed to run: " + problem);
    // Fewer maps than joints are accepted here, but such a list is shorter than 17, so draw would
    // reject it.
    if (heatmaps.c > NUM_BODY_JOINTS) {
        throw std::runtime_error("The body pose network gives " + std::to_string(heatmaps.c) + " heat maps, but only " +
                                 std::to_string(NUM_BODY_JOINTS) + " joints are known");
    }

    const int width = heatmaps.w;
    const int height = heatmaps.h;
    landmarks.clear();
    landmarks.reserve(heatmaps.c);
    for (int c = 0; c < heatmaps.c; ++c) {
        const ncnn::Mat map = heatmaps.channel(c);
        // Starting from 0 means a map with no positive value yields cell (0,0) with score 0, which
        // draw never shows.
        float best = 0.f;
        int bestX = 0;
        int bestY = 0;
        for (int y = 0; y < height; ++y) {
            const float* row = map.row(y);
            for (int x = 0; x < width; ++x) {
                // Strict comparison keeps the first peak in row-major order when values tie.
                if (row[x] > best) {
                    best = row[x];
                    bestX = x;
                    bestY = y;
                }
            }
        }
        Landmark landmark;
        // The cell's corner is scaled with no half-cell offset. For example, cell 24 of a 48-wide
        // map on a 300-wide picture gives 24*300/48 = 150.
        landmark.point.x = static_cast<float>(bestX * person.cols) / static_cast<float>(width);
        landmark.point.y = static_cast<float>(bestY * person.rows) / static_cast<float>(height);
        landmark.score = best;
        landmark.label = joints[c];
        landmarks.push_back(std::move(landmark));
    }
}

void PoseEstimator::draw(const cv::Mat& image, const std::vector<Landmark>& landmarks) {
    // joint_pairs reads indices up to 16, so a shorter list would be read out of bounds.
    if (landmarks.size() < static_cast<size_t>(NUM_BODY_JOINTS)) {
        throw std::invalid_argument("A body pose needs " + std::to_string(NUM_BODY_JOINTS) + " joints, got " +
                                    std::to_string(landmarks.size()));
    }
    // Though `image` is const, drawing here changes its pixels and those of every header sharing
    // them.
    cv::Mat canvas = image;  // a second header over the same pixels

    for (const auto& pair : joint_pairs) {
        const Landmark& a = landmarks[pair[0]];
        const Landmark& b = landmarks[pair[1]];
        cv::Point pa;
        cv::Point pb;
        if (a.score >= kMinDrawScore && b.score >= kMinDrawScore && toPixel(a.point, pa) && toPixel(b.point, pb)) {
            cv::line(canvas, pa, pb, cv::Scalar(255, 255, 255, 0), 3, cv::LINE_8, 0);
        }
    }
    // Circles come after all lines so that they lie on top of them.
    for (const Landmark& landmark : landmarks) {
        cv::Point p;
        if (landmark.score >= kMinDrawScore && toPixel(landmark.point, p)) {
            cv::circle(canvas, p, 3, cv::Scalar(0, 0, 255, 0), 4, cv::LINE_8, 0);
        }
    }
}

}  // namespace Qelvaris
