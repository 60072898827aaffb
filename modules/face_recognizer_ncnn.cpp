#include "modules/face_recognizer_ncnn.h"

#include <algorithm>
#include <stdexcept>

#include "models/embedded_models.h"
#include "modules/face_recognizer_model_files.h"
#include "util/engine.h"

namespace Qelvaris {

namespace {

// How each recognition network is fed and what it gives.
struct NetworkSpec {
    const char* inputBlob;
    const char* outputBlob;
    bool centredInput;  // input (v - 127.5) / 127.5 instead of 0 .. 255
    int outputLength;   // values the network must give, 0 when any length is accepted
    uint32_t threadCap;
};

NetworkSpec networkSpec(FacialRecognitionModel model) {
    switch (model) {
        case FacialRecognitionModel::LITE:
            return {"data", "fc1", false, 128, 4};
        case FacialRecognitionModel::LITE_V2:
            return {"input.1", "1115", true, 0, 4};
        case FacialRecognitionModel::FULL:
            return {"data", "fc1", false, 512, 8};
        case FacialRecognitionModel::QVV5:
            return {"data", "fc1", false, 0, 8};
        case FacialRecognitionModel::QVV6:
            return {"input", "output", true, 0, 8};
    }
    throw std::runtime_error("Unsupported model selected!");
}

// The network `options.fr_model` selects: LITE compiled in, the others from models_path.
Util::LoadedNetwork loadNetwork(ConfigurationOptions const& options, uint32_t threads,
                                std::shared_ptr<spdlog::logger> const& logger) {
    const uint32_t cap = networkSpec(options.fr_model).threadCap;
    auto fromModelsPath = [&](char const* modelFile, char const* downloadScript) {
        return Util::Engine::loadNetwork(options.models_path, modelFile, downloadScript, Util::Engine::PlainPair::Try,
                                         cap, threads, logger);
    };
    switch (options.fr_model) {
        case FacialRecognitionModel::LITE:
            return Util::Engine::loadEmbeddedNetwork(mobilefacenet_param, mobilefacenet_bin, mobilefacenet_bin_len, cap,
                                                     threads);
        case FacialRecognitionModel::LITE_V2:
            return fromModelsPath(LITE_V2_MODEL_NAME, LITE_V2_DOWNLOAD_NAME);
        case FacialRecognitionModel::FULL:
            return fromModelsPath(QVV4_MODEL_NAME, QVV4_DOWNLOAD_NAME);
        case FacialRecognitionModel::QVV5:
            return fromModelsPath(QVV5_MODEL_NAME, QVV5_DOWNLOAD_NAME);
        case FacialRecognitionModel::QVV6:
            return fromModelsPath(QVV6_MODEL_NAME, QVV6_DOWNLOAD_NAME);
    }
    throw std::runtime_error("Unsupported model selected!");
}

}  // namespace

FaceRecognizerNCNN::FaceRecognizerNCNN(ConfigurationOptions const& options, InternalConfig const& config,
                                       std::shared_ptr<spdlog::logger> logger)
    : logger(std::move(logger)), options(options), network(loadNetwork(options, config.numThreads, this->logger)) {
    const NetworkSpec spec = networkSpec(options.fr_model);
    inputBlob = spec.inputBlob;
    outputBlob = spec.outputBlob;
    centredInput = spec.centredInput;
    outputLength = spec.outputLength;
}

FaceRecognizerNCNN::~FaceRecognizerNCNN() = default;

ErrorCode FaceRecognizerNCNN::getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint) {
    if (!chip || !chip->getData() || chip->getWidth() == 0 || chip->getHeight() == 0) {
        logger->error("Feature extraction needs a face chip with pixels");
        return ErrorCode::FAILED;
    }
    ncnn::Extractor extractor = network.extractor();
    extractor.set_light_mode(true);

    ncnn::Mat input = ncnn::Mat::from_pixels(chip->getData(), ncnn::Mat::PIXEL_RGB, static_cast<int>(chip->getWidth()),
                                             static_cast<int>(chip->getHeight()));
    if (centredInput) {
        const float mean[3] = {127.5f, 127.5f, 127.5f};
        const float norm[3] = {1 / 127.5f, 1 / 127.5f, 1 / 127.5f};
        input.substract_mean_normalize(mean, norm);
    }

    ncnn::Mat output;
    if (extractor.input(inputBlob.c_str(), input) != 0 || extractor.extract(outputBlob.c_str(), output) != 0) {
        logger->error("The recognition network failed to run on the face chip");
        return ErrorCode::FAILED;
    }
    // The embedding is one row of values.
    if (output.empty() || output.h != 1 || output.c != 1 || (outputLength != 0 && output.w != outputLength)) {
        logger->error("The recognition network gave an output of unexpected shape ({} x {} x {})", output.w, output.h,
                      output.c);
        return ErrorCode::FAILED;
    }
    const float* values = output;
    faceprint.feature_vector.assign(values, values + output.w);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
