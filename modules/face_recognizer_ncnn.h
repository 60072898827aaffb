// Recognition networks on ncnn, fed and checked as their rows in recognition_models.h say.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/face_recognizer_cpu_inference_engine.h"
#include "modules/recognition_models.h"
#include "sdk/facechip.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace Qelvaris {

class FaceRecognizerNCNN : public FaceRecognizerCPUInferenceEngine {
  public:
    FaceRecognizerNCNN(ConfigurationOptions const& options, InternalConfig const& config,
                       std::shared_ptr<spdlog::logger> logger);
    ~FaceRecognizerNCNN() override;

    // Writes only faceprint.feature_vector. FAILED when the chip is unusable or the network run fails or
    // yields a vector of the wrong length.
    ErrorCode getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint) override;

  private:
    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions options;
    RecognitionModel const& facts;  // the row of options.fr_model: blobs, input values, output length
    Util::LoadedNetwork network;
};

}  // namespace Qelvaris
