// CPU back end of the face recogniser: owns the recognition engine.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "modules/face_recognizer_cpu_inference_engine.h"
#include "sdk/facechip.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class FaceRecognizerCPU {
  public:
    // `logger` must outlive this object (it is the owning recogniser's field).
    FaceRecognizerCPU(ConfigurationOptions const& options, InternalConfig const& config,
                      std::shared_ptr<spdlog::logger> const& logger);

    ErrorCode getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint);

  private:
    std::shared_ptr<spdlog::logger> const& logger;
    std::unique_ptr<FaceRecognizerCPUInferenceEngine> engine;
    ConfigurationOptions const& options;
};

}  // namespace Qelvaris
