// CPU back end of the face detector: owns the detection engine.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <vector>

#include "modules/face_detector_cpu_inference_engine.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class FaceDetectorCPU {
  public:
    FaceDetectorCPU(ConfigurationOptions const& options, InternalConfig const& config,
                    std::shared_ptr<spdlog::logger> logger);

    ErrorCode detectFaces(cv::Mat const& image, std::vector<FaceBoxAndLandmarks>& faces);

  private:
    std::unique_ptr<FaceDetectorCPUInferenceEngine> engine;
};

}  // namespace Qelvaris
