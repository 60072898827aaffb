// Helpers of the face analyser tests: loggers, settings and real photographs
// with their detected faces and aligned chips.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_test_support.h"
#include "modules/face_detector.h"
#include "modules/face_recognizer.h"
#include "sdk/facechip.h"
#include "sdk/qv_types.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "tests/common/settings.h"

namespace qvtest {

using namespace Qelvaris;

inline ConfigurationOptions modelsAt(const std::string& path) {
    ConfigurationOptions options;
    options.models_path = path;
    return options;
}

inline std::string realModels() { return qvtest::modelsPath("sdk"); }

// Every face the compiled-in detector finds, best score first.
inline std::vector<FaceBoxAndLandmarks> detectFaces(const cv::Mat& rgb) {
    FaceDetector detector(ConfigurationOptions(), threads(4), quietLogger());
    std::vector<FaceBoxAndLandmarks> faces;
    if (detector.detectFaces(rgb, faces) != ErrorCode::NO_ERROR || faces.empty()) {
        throw std::runtime_error("no face found");
    }
    return faces;
}

inline FaceBoxAndLandmarks largestFace(const cv::Mat& rgb) {
    const std::vector<FaceBoxAndLandmarks> faces = detectFaces(rgb);
    return *std::max_element(faces.begin(), faces.end(),
                             [](const auto& a, const auto& b) { return area(a) < area(b); });
}

// The 112 x 112 chip of a face, aligned with no margins.
inline cv::Mat alignedChip(const cv::Mat& rgb, const FaceBoxAndLandmarks& face) {
    cv::Mat chip;
    if (FaceRecognizer::alignFace(rgb, face, chip, 0, 0, 0, 0, 1.0f) != ErrorCode::NO_ERROR) {
        throw std::runtime_error("alignment failed");
    }
    return chip;
}

// The message of the std::runtime_error thrown when a `Module` is made over the models in `modelsPath`; "" when it
// is made.
template <class Module>
std::string constructionError(const std::string& modelsPath) {
    try {
        Module module(modelsAt(modelsPath), threads(1), quietLogger());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// 106 points, all at `rest`, for tests that place only the points a module reads.
inline std::array<Point<float>, 106> pointsAt(Point<float> rest) {
    std::array<Point<float>, 106> points;
    points.fill(rest);
    return points;
}

// Photographs of real eyes, closed and open.
struct EyesPhoto {
    const char* photo;
    bool closed;
};
inline const std::vector<EyesPhoto> EYES_PHOTOS = {{"conditions/closed_eyes_359x479.jpg", true},
                                                   {"conditions/closed_eyes_phone_exif6.jpg", true},
                                                   {"conditions/open_eyes_phone_exif6.jpg", false}};

}  // namespace qvtest
