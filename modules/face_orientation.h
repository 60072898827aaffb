// Face orientation detector: which quarter turn makes the faces of an image upright.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "sdk/image.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class FaceOrientationDetectorCPU;

class FaceOrientationDetector {
  public:
    FaceOrientationDetector(const ConfigurationOptions& options, const InternalConfig& config,
                            const std::shared_ptr<spdlog::logger>& logger);
    ~FaceOrientationDetector();

    // The rotation that, given to Image::rotate, turns the image upright.
    ErrorCode getFaceImageRotation(const std::shared_ptr<Image>& image, RotateFlags& rotation);

  private:
    std::shared_ptr<FaceOrientationDetectorCPU> m_cpu;
};

}  // namespace Qelvaris
