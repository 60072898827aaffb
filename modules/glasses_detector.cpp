/*
 * Classifies eyeglasses by cropping the eye band of an RGB chip, converting it to grey and running
 * the compiled-in or supplied network, then comparing its two outputs.
 */
#include "modules/glasses_detector.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "models/embedded_models.h"
#include "util/engine.h"

namespace Qelvaris {

namespace {
constexpr uint32_t kMaxThreads = 4;
// The eye band of an aligned chip: rows 25 to 74, columns 0 to 111.
const cv::Rect kEyeBand(0, 25, 112, 50);
}  // namespace

GlassesDetector::GlassesDetector(const InternalConfig& config)
    : GlassesDetector(config, glasses_param, glasses_bin, glasses_bin_len) {}

GlassesDetector::GlassesDetector(const InternalConfig& config, const char* paramText, const unsigned char* weights,
                                 size_t weightsLen)
    : m_network(Util::Engine::loadEmbeddedNetwork(paramText, weights, weightsLen, kMaxThreads, config.numThreads)) {}

ErrorCode GlassesDetector::detectGlasses(const cv::Mat& chip, GlassesLabel& label, float& score) {
    // kEyeBand.br() is (112, 75), so the chip needs at least 112 columns and 75 rows.
    if (chip.type() != CV_8UC3 || chip.cols < kEyeBand.br().x || chip.rows < kEyeBand.br().y) {
        return ErrorCode::FAILED;
    }
    cv::Mat gray;
    cv::cvtColor(chip(kEyeBand), gray, cv::COLOR_RGB2GRAY);

    const float mean[1] = {110.1f};
    const float norm[1] = {0.017605634f};
    // The grey band is 112 x 50 and gets a single-channel mean and normaliser.
    const ncnn::Mat in = Util::networkInput({gray.data, ncnn::Mat::PIXEL_GRAY, gray.cols, gray.rows}, {mean, norm});
    ncnn::Mat values;
    if (!m_network.run({"data", in}, {"hybridsequential0_dense1_fwd", Util::NetworkOutput::Form::Flat, 2}, values)
             .empty())
        return ErrorCode::FAILED;

    // Example: outputs 0.2 and 0.9 give score 0.7 and GLASSES; equal outputs give score 0 and
    // NO_GLASSES.
    label = values[1] > values[0] ? GlassesLabel::GLASSES : GlassesLabel::NO_GLASSES;
    score = values[1] - values[0];
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
