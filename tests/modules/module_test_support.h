// Helpers of every module test: real photographs as packed RGB, facechips
// and box areas, beside the shared logger and paths.
#pragma once

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "sdk/facechip.h"
#include "sdk/qv_types.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"

namespace qvtest {

// A photograph as the SDK hands it to the modules: packed 8-bit RGB.
inline cv::Mat loadRgb(const std::string& relative) {
    const cv::Mat bgr = cv::imread(dataPath(relative), cv::IMREAD_COLOR);
    if (bgr.empty()) throw std::runtime_error("cannot read " + relative);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// A facechip holding a copy of the RGB pixels.
inline std::shared_ptr<Qelvaris::Facechip> makeChip(const cv::Mat& rgb) {
    auto chip = std::make_shared<Qelvaris::Facechip>();
    chip->allocate(static_cast<uint32_t>(rgb.cols), static_cast<uint32_t>(rgb.rows));
    rgb.copyTo(cv::Mat(rgb.rows, rgb.cols, CV_8UC3, chip->getData()));
    return chip;
}

inline float area(const Qelvaris::FaceBoxAndLandmarks& f) {
    return (f.bottom_right.x - f.top_left.x) * (f.bottom_right.y - f.top_left.y);
}

}  // namespace qvtest
