// 106-point face landmarks: warps the face box onto the landmark network's
// square input and maps the network's points back into image pixels.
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

const std::string FACE_LANDMARKS_V2_MODEL_NAME = "face_landmark_detector_v2.qelvaris.enc";
const std::string FACE_LANDMARKS_V2_DOWNLOAD_NAME = "download_face_landmarks_v2.sh";

class FaceLandmark {
  public:
    FaceLandmark(const ConfigurationOptions& options, const InternalConfig& config,
                 const std::shared_ptr<spdlog::logger>& logger);

    FaceLandmark(const FaceLandmark&) = delete;
    FaceLandmark& operator=(const FaceLandmark&) = delete;

    // Fills all 106 points (pixels of `image`, not clamped to it). `image` is
    // 8-bit RGB. FAILED for an empty or non-RGB image, a face box without
    // extent or with non-finite corners, or a network output too short.
    ErrorCode getFaceLandmarks(const cv::Mat& image, const FaceBoxAndLandmarks& face,
                               std::array<Point<float>, 106>& landmarks);

  private:
    std::shared_ptr<spdlog::logger> m_logger;
    Util::LoadedNetwork m_network;
    int32_t m_inputSize = 192;
};

}  // namespace Qelvaris
