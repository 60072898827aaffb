/*
 * Hands feature extraction straight to an ncnn recognition engine built in the constructor from
 * the same options, configuration and logger; no checks or conversions are added here.
 */
#include "modules/face_recognizer_cpu.h"

#include "modules/face_recognizer_ncnn.h"

namespace Qelvaris {

FaceRecognizerCPU::FaceRecognizerCPU(ConfigurationOptions const& options, InternalConfig const& config,
                                     std::shared_ptr<spdlog::logger> const& logger)
    : logger(logger), engine(std::make_unique<FaceRecognizerNCNN>(options, config, logger)), options(options) {}

ErrorCode FaceRecognizerCPU::getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint) {
    return engine->getFaceFeatureVector(chip, faceprint);
}

}  // namespace Qelvaris
