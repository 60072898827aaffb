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
    void loadFromModelsPath(std::string const& modelFile, std::string const& downloadScript);

    std::shared_ptr<spdlog::logger> logger;
    ncnn::Net net;
    uint32_t numThreads = 8;
    std::vector<uint8_t> weights;
    std::vector<uint8_t> params;
    ConfigurationOptions options;
    std::string inputBlob;
    std::string outputBlob;
    bool centredInput = false;  // input (v - 127.5) / 127.5 instead of 0 .. 255
    int outputLength = 0;       // values the network must give, 0 when any length is accepted
};

}  // namespace Qelvaris
