// Interface of the face-detection engines run by FaceDetectorCPU.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "sdk/qv_types.h"

namespace Qelvaris {

class FaceDetectorCPUInferenceEngine {
  public:
    virtual ~FaceDetectorCPUInferenceEngine() = default;

    // image: 8-bit RGB, rows packed. On success `faces` is replaced by the detected faces, best score first.
    virtual ErrorCode detectFaces(cv::Mat const& image, std::vector<FaceBoxAndLandmarks>& faces) = 0;
};

}  // namespace Qelvaris
