// Face detector module: finds faces with five landmarks each.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "sdk/qv_types.h"

namespace Qelvaris {

class FaceDetectorCPU;

class FaceDetector {
  public:
    FaceDetector(ConfigurationOptions const& options, InternalConfig const& config,
                 std::shared_ptr<spdlog::logger> logger);

    // image: 8-bit RGB, rows packed. NO_ERROR with `faces` replaced (best score first, boxes clamped to the
    // image), or FAILED when the shorter side is below 20 pixels (`faces` untouched).
    ErrorCode detectFaces(cv::Mat const& image, std::vector<FaceBoxAndLandmarks>& faces);

  private:
    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions const& options;
    std::shared_ptr<FaceDetectorCPU> cpu;
};

}  // namespace Qelvaris
