/*
 * Decides per eye whether it is closed from 106 facial landmarks and a blink network. detectBlink
 * validates the image and the eight eye landmarks it uses. measureEye computes each eye's aspect
 * ratio, the rotation about corner A that levels the corner line, and a box in that rotated frame.
 * cutEye warps just that box and resizes it for getBlinkScore. An eye counts as closed only when
 * both its ratio and its score are below their thresholds.
 */
#include "modules/liveness.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "util/engine.h"

namespace Qelvaris {

namespace {

constexpr uint32_t kMaxThreads = 4;
const cv::Size kEyeInput(34, 26);

// Landmark numbers of one eye: the corners A (rotation centre) and B, and the
// points that bound its opening above (U) and below (L).
struct EyePoints {
    int a, b, upper, lower;
};
constexpr EyePoints kLeftEye{35, 39, 40, 33};
constexpr EyePoints kRightEye{89, 93, 94, 87};

float distance(const Point<float>& p, const Point<float>& q) {
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Toward zero, kept inside int range so that far-off points stay far off.
int truncate(float v) { return static_cast<int>(std::clamp(v, -1e9f, 1e9f)); }

// One eye measured from the landmarks: the aspect ratio, the rotation that
// makes its corner line horizontal, and its region in the rotated frame.
struct Eye {
    float aspectRatio;
    cv::Matx23d rotation;
    cv::Rect region;
};

// After rotating about A, B lies about width to the right of A, so the box runs from A minus the
// margin to B plus the margin. Vertically it spans the upper and lower points' distances from the
// midpoint, plus the margin. Example: A = (100, 50), B = (130, 50), U 5 above and L 4 below,
// margin 10 give x 90..140 and y 35..64.
Eye measureEye(const std::array<Point<float>, 106>& lm, const EyePoints& points, int margin) {
    const Point<float>& a = lm[points.a];
    const Point<float>& b = lm[points.b];
    const Point<float>& u = lm[points.upper];
    const Point<float>& l = lm[points.lower];
    const float width = distance(a, b);
    const Point<float> mid(a.x + (b.x - a.x) * 0.5f, a.y + (b.y - a.y) * 0.5f);
    // atan of the slope yields -90 .. 90 degrees; corners with equal x and different y give ±90.
    const float angle = std::atan((b.y - a.y) / (b.x - a.x));
    // The rotation centre is A truncated to whole pixels, as is every box edge below.
    const cv::Point2f centre(static_cast<float>(truncate(a.x)), static_cast<float>(truncate(a.y)));

    Eye eye;
    eye.aspectRatio = distance(l, u) / width;
    eye.rotation = cv::getRotationMatrix2D(centre, angle * 180.0 / CV_PI, 1.0);
    const float m = static_cast<float>(margin);
    const int x0 = truncate(a.x - m);
    const int x1 = truncate(a.x + m + width);
    const int y0 = truncate(a.y - distance(u, mid) - m);
    const int y1 = truncate(distance(l, mid) + a.y + m);
    eye.region.x = std::min(x0, x1);
    eye.region.y = std::min(y0, y1);
    eye.region.width = std::max(x0, x1) - eye.region.x;
    eye.region.height = std::max(y0, y1) - eye.region.y;
    return eye;
}

bool insideFrame(const cv::Rect& r, const cv::Size& frame) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= frame.width && r.y + r.height <= frame.height;
}

// The eye region of the rotated frame, resized to the network's input. Only
// the region is warped: the same pixels as cutting it from the whole frame.
cv::Mat cutEye(const cv::Mat& image, const Eye& eye) {
    cv::Matx23d toRegion = eye.rotation;
    // Subtracting the box origin makes output pixel (0, 0) the box's top-left corner in the
    // rotated frame.
    toRegion(0, 2) -= eye.region.x;
    toRegion(1, 2) -= eye.region.y;
    cv::Mat region;
    cv::warpAffine(image, region, toRegion, eye.region.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    cv::Mat resized;
    cv::resize(region, resized, kEyeInput, 0, 0, cv::INTER_LINEAR);
    return resized;
}

}  // namespace

Liveness::Liveness(const ConfigurationOptions& options, const InternalConfig& config,
                   std::shared_ptr<spdlog::logger> logger)
    : m_logger(std::move(logger)),
      m_network(Util::Engine::loadNetwork(options.models_path, BLINK_DETECTOR_V1_MODEL_NAME,
                                          BLINK_DETECTOR_V1_DOWNLOAD_NAME, Util::Engine::PlainPair::None, kMaxThreads,
                                          config.numThreads, m_logger)) {}

float Liveness::getBlinkScore(const cv::Mat& eye) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    // NaN is the failure value that detectBlink tests for.
    if (eye.empty() || eye.type() != CV_8UC3) return kNan;
    const float norm[1] = {1.f / 255.f};
    const ncnn::Mat in = Util::networkInput(
        {eye.data, ncnn::Mat::PIXEL_RGB2GRAY, eye.cols, eye.rows, static_cast<int>(eye.step[0])}, {nullptr, norm});
    ncnn::Mat out;
    const std::string problem = m_network.run({"/input_31", in}, {"activation1"}, out);
    if (!problem.empty()) {
        m_logger->error("The blink network gave no score: {}", problem);
        return kNan;
    }
    return out[0];
}

ErrorCode Liveness::detectBlink(const cv::Mat& image, const std::array<Point<float>, 106>& landmarks,
                                BlinkState& state) {
    if (image.empty() || image.type() != CV_8UC3) {
        m_logger->debug("Blink detection needs an 8-bit, 3-channel image");
        return ErrorCode::FAILED;
    }
    for (const EyePoints& points : {kLeftEye, kRightEye}) {
        for (int i : {points.a, points.b, points.upper, points.lower}) {
            if (!std::isfinite(landmarks[i].x) || !std::isfinite(landmarks[i].y)) {
                m_logger->debug("Eye landmarks are not finite");
                return ErrorCode::FAILED;
            }
        }
    }
    const Eye left = measureEye(landmarks, kLeftEye, m_eyeMargin);
    const Eye right = measureEye(landmarks, kRightEye, m_eyeMargin);

    // Each eye is cut from a copy of the image rotated about corner A, at the image's size.
    const cv::Size frame = image.size();
    // The rotated copy keeps the image's size, so both boxes are tested against the image's
    // bounds.
    if (!insideFrame(left.region, frame) || !insideFrame(right.region, frame)) {
        m_logger->debug("Eye ROI is not within rotated frame, out of bounds!");
        m_logger->debug("Rotated frame dimensions - cols: {}, rows: {}", frame.width, frame.height);
        for (const auto& [name, r] : {std::pair<const char*, cv::Rect>{"Right", right.region}, {"Left", left.region}}) {
            m_logger->debug("{} ROI - tl:({}, {}), br: ({}, {})", name, r.x, r.y, r.x + r.width, r.y + r.height);
        }
        return ErrorCode::FAILED;
    }
    // A box can fit yet be empty, for instance when the eye corners coincide and the margin is 0.
    if (left.region.empty() || right.region.empty()) {
        m_logger->debug("Eye ROI region has zero width or height");
        return ErrorCode::FAILED;
    }

    cv::Mat leftEye;
    // The left eye is mirrored horizontally before scoring; the right eye is scored as cut.
    cv::flip(cutEye(image, left), leftEye, 1);
    const float leftScore = getBlinkScore(leftEye);
    const float rightScore = getBlinkScore(cutEye(image, right));
    // Both scores are computed before state is written, so a failure leaves state unchanged.
    if (std::isnan(leftScore) || std::isnan(rightScore)) return ErrorCode::FAILED;

    state.left_eye_score = leftScore;
    state.right_eye_score = rightScore;
    state.left_eye_aspect_ratio = left.aspectRatio;
    state.right_eye_aspect_ratio = right.aspectRatio;
    // Closed needs both tests: a low aspect ratio with a score at or above the threshold still
    // counts as open.
    state.is_left_eye_closed = left.aspectRatio < m_aspectRatioThreshold && leftScore < m_scoreThreshold;
    state.is_right_eye_closed = right.aspectRatio < m_aspectRatioThreshold && rightScore < m_scoreThreshold;
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
