// Recognition networks on ncnn: LITE compiled in, the others loaded from models_path.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/face_recognizer_cpu_inference_engine.h"
#include "nn/net.h"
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
    Util::LoadedNetwork network;
    std::string inputBlob;
    std::string outputBlob;
    bool centredInput = false;  // input (v - 127.5) / 127.5 instead of 0 .. 255
    int outputLength = 0;       // values the network must give, 0 when any length is accepted
};

}  // namespace Qelvaris
