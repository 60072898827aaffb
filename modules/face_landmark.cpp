/*
 * Finds 106 face points by warping a square around the face box into the network's 192-pixel
 * input, running the landmark network on that crop, and mapping its output back through the
 * inverse warp. The network is loaded once by the constructor, and each call builds its own warp.
 */
#include "modules/face_landmark.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "util/engine.h"

namespace Qelvaris {

namespace {
// Two values per point, read as x then y.
constexpr int kNumValues = 2 * 106;
constexpr uint32_t kMaxThreads = 4;
}  // namespace

FaceLandmark::FaceLandmark(const ConfigurationOptions& options, const InternalConfig& config,
                           const std::shared_ptr<spdlog::logger>& logger)
    : m_logger(logger),
      m_network(Util::Engine::loadNetwork(options.models_path, FACE_LANDMARKS_V2_MODEL_NAME,
                                          FACE_LANDMARKS_V2_DOWNLOAD_NAME, Util::Engine::PlainPair::None, kMaxThreads,
                                          config.numThreads, m_logger)) {}

ErrorCode FaceLandmark::getFaceLandmarks(const cv::Mat& image, const FaceBoxAndLandmarks& face,
                                         std::array<Point<float>, 106>& landmarks) {
    if (image.empty() || image.type() != CV_8UC3) {
        m_logger->error("Face landmarks need an 8-bit, 3-channel image");
        return ErrorCode::FAILED;
    }
    const Point<float>& tl = face.top_left;
    const Point<float>& br = face.bottom_right;
    const float w = br.x - tl.x;
    const float h = br.y - tl.y;
    const float cx = (tl.x + br.x) * 0.5f;
    const float cy = (tl.y + br.y) * 0.5f;
    const float side = std::max(w, h);
    // The negated comparison rejects NaN as well as zero, because a box without extent cannot
    // define the scale s.
    if (!(side > 0.f) || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(side)) {
        m_logger->error("Face landmarks need a face box with extent");
        return ErrorCode::FAILED;
    }

    // The box centre goes to the centre of the square, its longer side to two thirds of it.
    const int half = m_inputSize / 2;
    // Example: a box side of 120 pixels gives s = 128 / 120 ≈ 1.067, so the box spans 128 of the
    // 192 crop pixels around the centre 96.
    const float s = (static_cast<float>(m_inputSize) * 0.6666667f) / side;
    const float fhalf = static_cast<float>(half);
    const cv::Matx23f warp(s, 0.f, fhalf - s * cx, 0.f, s, fhalf - s * cy);
    cv::Mat crop;
    // Parts of the square outside the image are filled with black.
    cv::warpAffine(image, crop, warp, cv::Size(m_inputSize, m_inputSize), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));

    ncnn::Mat values;
    const std::string problem =
        m_network.run({"data", Util::networkInput({crop.data, ncnn::Mat::PIXEL_RGB, m_inputSize, m_inputSize})},
                      {"fc1", Util::NetworkOutput::Form::Flat, kNumValues}, values);
    if (!problem.empty()) {
        m_logger->error("The landmark network failed: {}", problem);
        return ErrorCode::FAILED;
    }

    cv::Matx23f inverse;
    cv::invertAffineTransform(warp, inverse);
    const float* v = values;
    for (int i = 0; i < 106; ++i) {
        // An output of -1 maps to crop pixel 0, 0 maps to 96 and 1 maps to 192; the inverse warp
        // then returns the point to image pixels.
        const float u = (v[2 * i] + 1.f) * fhalf;
        const float t = (v[2 * i + 1] + 1.f) * fhalf;
        landmarks[i].x = inverse(0, 0) * u + inverse(0, 1) * t + inverse(0, 2);
        landmarks[i].y = inverse(1, 0) * u + inverse(1, 1) * t + inverse(1, 2);
    }
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
