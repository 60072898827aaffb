#include "modules/spoof.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "util/engine.h"

namespace Qelvaris {

namespace {

constexpr uint32_t kMaxThreads = 4;
constexpr int kInputSide = 224;

// The network was trained on selfies: a face near the camera, upright, centred in a portrait frame that it fills
// about a third of. The gates below turn away what is unlike that before the network runs, and the framing cuts
// an image down to that shape. Shares of a height are of the whole image's rows unless said otherwise.

// Face height in pixels below which too little of the face is left to judge.
constexpr int MIN_FACE_HEIGHT = 100;
// A face taller than this share of the image is so close that no frame around it can be cut.
constexpr double MAX_FACE_HEIGHT_SHARE = 0.55;
// The share of the frame's height the face fills after the vertical framing; a face that fills less loses rows
// above and below it until it fills this much.
constexpr double FRAMED_FACE_HEIGHT_SHARE = 0.325;
// The frame's width per height (portrait, 3:4); a wider working image loses columns on both sides of the face.
constexpr double FRAME_WIDTH_PER_HEIGHT = 0.75;
constexpr double FRAME_HEIGHT_PER_WIDTH = 1.0 / FRAME_WIDTH_PER_HEIGHT;
// How far from the frame's centre the face box may reach, as shares of the image's height: vertically 11/30, and
// horizontally three quarters of that (the frame's own proportion). A box that reaches further is off centre.
constexpr double CENTRE_REACH_Y_SHARE = 0.3666666666666667;
constexpr double CENTRE_REACH_X_SHARE = 0.275;
constexpr double DEGREES_PER_RADIAN = 57.2957795;
// Head turned or tilted further than this is not a frontal selfie (the network saw none).
constexpr float MAX_YAW_DEGREES = 20.f;
constexpr float MAX_ROLL_DEGREES = 12.f;
// The nose sits between these shares of the face height from the box's top; outside them the head is tilted up
// or down (the pitch the pose gate does not measure).
constexpr double NOSE_TOP_SHARE = 0.48;
constexpr double NOSE_BOTTOM_SHARE = 0.65;
// Half the side of the square face crop, as a share of the box's longer side: a little tighter than the box.
constexpr double FACE_CROP_HALF_SIDE_SHARE = 0.45;

// Exposure, on a pixel's channel sum (brightness is the integer mean of the three channels): dark is a brightness
// of at most 49, bright one above 250. An image more than MAX_DARK_SHARE dark, or a face more than
// MAX_BRIGHT_SHARE bright (washed out, as a screen or a print under a lamp often is), cannot be judged.
constexpr int DARK_CHANNEL_SUM_BELOW = 150;
constexpr int BRIGHT_CHANNEL_SUM_ABOVE = 752;
constexpr double MAX_DARK_SHARE = 0.7;
constexpr double MAX_BRIGHT_SHARE = 0.1;

// Toward zero, kept inside int range.
int truncate(double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); }

bool finite(const Point<float>& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A box with extent that lies within the image.
bool boxInside(const FaceBoxAndLandmarks& face, const cv::Mat& image) {
    const Point<float>& tl = face.top_left;
    const Point<float>& br = face.bottom_right;
    return finite(tl) && finite(br) && tl.x >= 0.f && tl.y >= 0.f && br.x > tl.x && br.y > tl.y &&
           br.x <= static_cast<float>(image.cols) && br.y <= static_cast<float>(image.rows);
}

// Pixels of an 8-bit, 3-channel matrix whose channel sum satisfies `test`.
template <typename Test>
size_t countPixels(const cv::Mat& m, Test test) {
    size_t count = 0;
    for (int y = 0; y < m.rows; ++y) {
        const uint8_t* p = m.ptr<uint8_t>(y);
        for (int x = 0; x < m.cols; ++x, p += 3) count += test(p[0] + p[1] + p[2]) ? 1 : 0;
    }
    return count;
}

// Share of `count` in `total`, formed in single precision.
double share(size_t count, size_t total) {
    return static_cast<double>(static_cast<float>(count) / static_cast<float>(total));
}

ncnn::Mat networkInput(const cv::Mat& rgb) {
    static const float kMean[3] = {127.5f, 127.5f, 127.5f};
    static const float kNorm[3] = {0.007843138f, 0.007843138f, 0.007843138f};
    return Util::networkInput({rgb.data, ncnn::Mat::PIXEL_RGB, rgb.cols, rgb.rows, static_cast<int>(rgb.step[0])},
                              {kMean, kNorm});
}

}  // namespace

void getScaledRect(const FaceBoxAndLandmarks& face, cv::Point_<int>& topLeft, cv::Point_<int>& bottomRight) {
    const Point<float>& tl = face.top_left;
    const Point<float>& br = face.bottom_right;
    const float cx = (tl.x + br.x) * 0.5f;
    const float cy = (tl.y + br.y) * 0.5f;
    const int half = truncate(std::max(br.y - tl.y, br.x - tl.x) * FACE_CROP_HALF_SIDE_SHARE);
    topLeft = cv::Point_<int>(truncate(cx - half), truncate(cy - half));
    bottomRight = cv::Point_<int>(truncate(cx + half), truncate(cy + half));
}

Spoof::Spoof(const ConfigurationOptions& options, const InternalConfig& config, std::shared_ptr<spdlog::logger> logger)
    : m_modelName("spoof_v4.qelvaris.enc"),
      m_downloadName("download_spoof_v4.sh"),
      m_logger(std::move(logger)),
      m_network(Util::Engine::loadNetwork(options.models_path, m_modelName, m_downloadName,
                                          Util::Engine::PlainPair::None, kMaxThreads, config.numThreads, m_logger)) {}

ErrorCode Spoof::checkImageExposure(const cv::Mat& image, const FaceBoxAndLandmarks& face) {
    if (image.empty() || image.depth() != CV_8U || image.channels() != 3 || !boxInside(face, image)) {
        return ErrorCode::FAILED;
    }
    const Point<float>& tl = face.top_left;
    const Point<float>& br = face.bottom_right;
    const cv::Rect region(truncate(tl.x), truncate(tl.y), truncate(br.x - tl.x), truncate(br.y - tl.y));
    if (region.empty()) return ErrorCode::FAILED;

    const size_t dark = countPixels(image, [](int sum) { return sum < DARK_CHANNEL_SUM_BELOW; });
    if (share(dark, image.total()) > MAX_DARK_SHARE) return ErrorCode::TOO_DARK;
    const size_t bright = countPixels(image(region), [](int sum) { return sum > BRIGHT_CHANNEL_SUM_ABOVE; });
    if (share(bright, static_cast<size_t>(region.area())) > MAX_BRIGHT_SHARE) return ErrorCode::TOO_BRIGHT;
    return ErrorCode::NO_ERROR;
}

ErrorCode Spoof::detectSpoof(const cv::Mat& image, const FaceBoxAndLandmarks& face, const BlinkState& blink,
                             const MaskLabel& mask, float yaw, float roll, float& score) {
    if (image.empty() || image.type() != CV_8UC3 || !boxInside(face, image) || face.landmarks.size() < 3 ||
        !finite(face.landmarks[2]) || !std::isfinite(yaw) || !std::isfinite(roll)) {
        return ErrorCode::FAILED;
    }
    const Point<float>& tl = face.top_left;
    const Point<float>& br = face.bottom_right;
    const int rows = image.rows;
    const int height = truncate(br.y - tl.y);

    if (height < MIN_FACE_HEIGHT) return ErrorCode::FACE_TOO_SMALL;
    if (height > MAX_FACE_HEIGHT_SHARE * rows) return ErrorCode::FACE_TOO_CLOSE;

    // Framing: a window of the image in which the face fills FRAMED_FACE_HEIGHT_SHARE of the height, in the
    // frame's proportion. Views only: `image` is never written.
    cv::Mat work = image;
    int top = 0;
    if (height < FRAMED_FACE_HEIGHT_SHARE * rows) {
        const float framedShare = static_cast<float>(FRAMED_FACE_HEIGHT_SHARE);
        const float cut =
            (1.f - static_cast<float>(height) / (framedShare * static_cast<float>(rows))) * static_cast<float>(rows);
        top = truncate(0.5f * cut);
        if (top >= tl.y) top = truncate(tl.y);
        const int bottom = truncate(cut - static_cast<float>(top));
        work = work.rowRange(top, rows - bottom);
    }
    int left = 0;
    if (work.cols * FRAME_HEIGHT_PER_WIDTH > work.rows) {
        const int target = truncate(FRAME_WIDTH_PER_HEIGHT * work.rows);
        const int grow = target / 2 - truncate((br.x - tl.x) * 0.5);
        left = truncate(tl.x - static_cast<float>(grow));
        int right = truncate(br.x + static_cast<float>(grow));
        if (left < 0) {
            right -= left;
            left = 0;
        }
        if (right > work.cols) {
            left = std::max(0, left - (right - work.cols));
            right = work.cols;
        }
        work = work.colRange(left, right);
    }

    const int reachY = truncate(CENTRE_REACH_Y_SHARE * rows);
    const int reachX = truncate(CENTRE_REACH_X_SHARE * rows);
    const int cy = work.rows / 2;
    const int cx = work.cols / 2;
    if (static_cast<float>(cy - reachY) > tl.y - static_cast<float>(top) ||
        static_cast<float>(cx - reachX) > tl.x - static_cast<float>(left) ||
        br.y - static_cast<float>(top) > static_cast<float>(cy + reachY) ||
        br.x - static_cast<float>(left) > static_cast<float>(cx + reachX)) {
        return ErrorCode::FACE_NOT_CENTERED;
    }

    const float yawDegrees = static_cast<float>(yaw * DEGREES_PER_RADIAN);
    const float rollDegrees = static_cast<float>(roll * DEGREES_PER_RADIAN);
    if (std::fabs(yawDegrees) > MAX_YAW_DEGREES || std::fabs(rollDegrees) > MAX_ROLL_DEGREES)
        return ErrorCode::EXTREME_FACE_ANGLE;

    const int nose = truncate(face.landmarks[2].y);
    if (nose < truncate(NOSE_TOP_SHARE * height + tl.y) || nose > truncate(NOSE_BOTTOM_SHARE * height + tl.y)) {
        return ErrorCode::EXTREME_FACE_ANGLE;
    }
    if (blink.is_left_eye_closed || blink.is_right_eye_closed) return ErrorCode::EYES_CLOSED;
    if (mask == MaskLabel::MASK) return ErrorCode::MASK_DETECTED;
    const ErrorCode exposure = checkImageExposure(image, face);
    if (exposure != ErrorCode::NO_ERROR) return exposure;

    cv::Mat full;
    cv::resize(work, full, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_LINEAR);

    // The face square shrinks from a side that crosses the image and loses
    // half as much at the top and at the bottom; rows outside are dropped.
    cv::Point_<int> p0, p1;
    getScaledRect(face, p0, p1);
    if (p0.x < 0) {
        const int d = -p0.x + (-p0.x) % 2;
        p0.x += d;
        p0.y += d / 2;
        p1.y -= d / 2;
    }
    if (p1.x > image.cols) {
        const int d = (p1.x - image.cols) + (p1.x - image.cols) % 2;
        p1.x -= d;
        p0.y += d / 2;
        p1.y -= d / 2;
    }
    p0.y = std::max(p0.y, 0);
    p1.y = std::min(p1.y, rows);
    cv::Mat faceCrop;
    cv::resize(image(cv::Rect(p0, p1)), faceCrop, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_LINEAR);

    std::vector<ncnn::Mat> out;
    const std::string problem =
        m_network.run({{"input_1_full_blob", networkInput(full)}, {"input_2_face_blob", networkInput(faceCrop)}},
                      {{"dense_Softmax_blob"}}, out);
    if (!problem.empty()) {
        m_logger->error("The spoof network gave no score: {}", problem);
        return ErrorCode::FAILED;
    }
    score = out[0][0];
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
