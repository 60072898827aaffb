// Four-class orientation network run on a 640 x 640 letterbox of the whole image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "nn/net.h"
#include "sdk/image.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace Qelvaris {

const std::string FACE_ORIENTATION_V1_CPU_MODEL_NAME = "face_orientation_detector_cpu_v1.qelvaris.enc";
const std::string FACE_ORIENTATION_V1_CPU_DOWNLOAD_NAME = "download_face_orientation_detector_v1_cpu.sh";

namespace Util {
// A new size.width x size.height matrix holding `src` scaled to fit (bilinear)
// and centred on a border of `padColor`; an odd remainder goes to the bottom
// or right. Empty when `src` is empty or its scaled side would be 0 pixels.
cv::Mat resizeKeepAspectRatio(const cv::Mat& src, const cv::Size& size, const cv::Scalar& padColor);
}  // namespace Util

class FaceOrientationDetectorCPU {
  public:
    FaceOrientationDetectorCPU(const ConfigurationOptions& options, const InternalConfig& config,
                               const std::shared_ptr<spdlog::logger>& logger);

    FaceOrientationDetectorCPU(const FaceOrientationDetectorCPU&) = delete;
    FaceOrientationDetectorCPU& operator=(const FaceOrientationDetectorCPU&) = delete;

    // NO_ERROR with `rotation` set; FAILED for a missing or empty image, an
    // image too narrow to letterbox, or a network output of fewer than four values.
    ErrorCode getFaceImageRotation(const std::shared_ptr<Image>& image, RotateFlags& rotation);

  private:
    int32_t m_inputSize = 640;
    std::shared_ptr<spdlog::logger> m_logger;
    Util::LoadedNetwork m_network;
};

}  // namespace Qelvaris
