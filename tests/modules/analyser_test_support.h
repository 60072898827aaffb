// Helpers of the face analyser tests: loggers, settings and real photographs
// with their detected faces and aligned chips.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <array>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/face_detector.h"
#include "modules/face_recognizer.h"
#include "sdk/facechip.h"
#include "sdk/qv_types.h"

namespace analysertest {

using namespace Qelvaris;

inline std::shared_ptr<spdlog::logger> quietLogger() {
    return std::make_shared<spdlog::logger>("analyser-test", std::make_shared<spdlog::sinks::null_sink_mt>());
}

// A logger that keeps its lines ("<level> <text>", one per line).
struct CapturingLogger {
    std::shared_ptr<std::ostringstream> stream = std::make_shared<std::ostringstream>();
    std::shared_ptr<spdlog::logger> logger;

    CapturingLogger() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
        sink->set_pattern("%l %v");
        logger = std::make_shared<spdlog::logger>("analyser-test", sink);
        logger->set_level(spdlog::level::trace);
    }
    std::string lines() const { return stream->str(); }
};

inline InternalConfig threads(uint32_t n) {
    InternalConfig config;
    config.numThreads = n;
    return config;
}

inline ConfigurationOptions modelsAt(const std::string& path) {
    ConfigurationOptions options;
    options.models_path = path;
    return options;
}

inline std::string realModels() { return std::string(QV_MODELS_DIR) + "/sdk"; }

// A photograph as the SDK hands it to the modules: packed 8-bit RGB.
inline cv::Mat loadRgb(const std::string& relative) {
    const cv::Mat bgr = cv::imread(std::string(QV_DATA_DIR) + "/" + relative, cv::IMREAD_COLOR);
    if (bgr.empty()) throw std::runtime_error("cannot read " + relative);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// Every face the compiled-in detector finds, best score first.
inline std::vector<FaceBoxAndLandmarks> detectFaces(const cv::Mat& rgb) {
    FaceDetector detector(ConfigurationOptions(), threads(4), quietLogger());
    std::vector<FaceBoxAndLandmarks> faces;
    if (detector.detectFaces(rgb, faces) != ErrorCode::NO_ERROR || faces.empty()) {
        throw std::runtime_error("no face found");
    }
    return faces;
}

inline float boxArea(const FaceBoxAndLandmarks& f) {
    return (f.bottom_right.x - f.top_left.x) * (f.bottom_right.y - f.top_left.y);
}

inline FaceBoxAndLandmarks largestFace(const cv::Mat& rgb) {
    const std::vector<FaceBoxAndLandmarks> faces = detectFaces(rgb);
    return *std::max_element(faces.begin(), faces.end(),
                             [](const auto& a, const auto& b) { return boxArea(a) < boxArea(b); });
}

// The 112 x 112 chip of a face, aligned with no margins.
inline cv::Mat alignedChip(const cv::Mat& rgb, const FaceBoxAndLandmarks& face) {
    cv::Mat chip;
    if (FaceRecognizer::alignFace(rgb, face, chip, 0, 0, 0, 0, 1.0f) != ErrorCode::NO_ERROR) {
        throw std::runtime_error("alignment failed");
    }
    return chip;
}

inline std::shared_ptr<Facechip> toFacechip(const cv::Mat& rgb) {
    auto chip = std::make_shared<Facechip>();
    chip->allocate(static_cast<uint32_t>(rgb.cols), static_cast<uint32_t>(rgb.rows));
    rgb.copyTo(cv::Mat(rgb.rows, rgb.cols, CV_8UC3, chip->getData()));
    return chip;
}

// 106 points, all at `rest`, for tests that place only the points a module reads.
inline std::array<Point<float>, 106> pointsAt(Point<float> rest) {
    std::array<Point<float>, 106> points;
    points.fill(rest);
    return points;
}

}  // namespace analysertest
