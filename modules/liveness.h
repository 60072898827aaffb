// Blink detection: eye aspect ratios from the 106 face landmarks and an eye
// network scoring each eye, cut out of the image straightened along its corners.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "nn/net.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace Qelvaris {

const std::string BLINK_DETECTOR_V1_MODEL_NAME = "blink_detector_v1.qelvaris.enc";
const std::string BLINK_DETECTOR_V1_DOWNLOAD_NAME = "download_blink_detector_v1.sh";

class Liveness {
  public:
    Liveness(const ConfigurationOptions& options, const InternalConfig& config, std::shared_ptr<spdlog::logger> logger);

    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // Score of one 8-bit RGB eye crop (34 x 26); low speaks for a closed eye.
    // NaN when the network yields no value.
    float getBlinkScore(const cv::Mat& eye);

    // Fills `state` (both flags assigned) and returns NO_ERROR; FAILED, with
    // `state` unchanged, when an eye region is empty or leaves the image, the
    // landmarks are not finite or the network gives no score.
    ErrorCode detectBlink(const cv::Mat& image, const std::array<Point<float>, 106>& landmarks, BlinkState& state);

  private:
    std::shared_ptr<spdlog::logger> m_logger;
    Util::LoadedNetwork m_network;
    float m_aspectRatioThreshold = 0.22f;
    float m_scoreThreshold = 0.3f;
    int32_t m_eyeMargin = 0;
};

}  // namespace Qelvaris
