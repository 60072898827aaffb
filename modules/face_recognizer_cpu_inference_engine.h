// Interface of the recognition engines run by FaceRecognizerCPU.
#pragma once

#include <memory>

#include "sdk/facechip.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class FaceRecognizerCPUInferenceEngine {
  public:
    virtual ~FaceRecognizerCPUInferenceEngine() = default;

    // Replaces faceprint.feature_vector with the network's raw embedding of a 112 x 112 RGB chip.
    virtual ErrorCode getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint) = 0;
};

}  // namespace Qelvaris
