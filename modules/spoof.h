// Passive spoof check: a sequence of gates on the face's size, framing, pose,
// eyes, mask and exposure, then a two-input network scoring the face as real.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "nn/net.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace Qelvaris {

// Corners of the square face crop: 0.9 of the box's longer side, centred on
// the box; it may reach outside the image.
void getScaledRect(const FaceBoxAndLandmarks& face, cv::Point_<int>& topLeft, cv::Point_<int>& bottomRight);

class Spoof {
  public:
    Spoof(const ConfigurationOptions& options, const InternalConfig& config, std::shared_ptr<spdlog::logger> logger);

    Spoof(const Spoof&) = delete;
    Spoof& operator=(const Spoof&) = delete;

    // TOO_DARK when more than 70% of the image's pixels are dark, TOO_BRIGHT
    // when more than 10% of the face box's pixels are bright, else NO_ERROR.
    // FAILED for an empty or non-3-channel image or a face box that is empty
    // or leaves the image.
    static ErrorCode checkImageExposure(const cv::Mat& image, const FaceBoxAndLandmarks& face);

    // Code of the first failing gate, or NO_ERROR with `score` set (the higher,
    // the more likely real). `image` is 8-bit RGB; yaw and roll in radians.
    ErrorCode detectSpoof(const cv::Mat& image, const FaceBoxAndLandmarks& face, const BlinkState& blink,
                          const MaskLabel& mask, float yaw, float roll, float& score);

  private:
    std::string m_modelName;
    std::string m_downloadName;
    std::shared_ptr<spdlog::logger> m_logger;
    Util::LoadedNetwork m_network;
};

}  // namespace Qelvaris
