/*
 * Runs the recognition network chosen by options.fr_model on a face chip. The model's row supplies
 * blob names, input mean and scale, and the expected output length. The network is loaded once in
 * the constructor, either from compiled-in arrays or from models_path.
 */
#include "modules/face_recognizer_ncnn.h"

#include <stdexcept>

#include "models/embedded_models.h"
#include "modules/recognition_models.h"
#include "util/engine.h"

namespace Qelvaris {

namespace {

RecognitionModel const& selectedModel(ConfigurationOptions const& options) {
    if (RecognitionModel const* facts = findRecognitionModel(options.fr_model)) return *facts;
    throw std::runtime_error("Unsupported model selected!");
}

// The network of `facts`: compiled in when it names no file (LITE, the one recognition network in the library),
// else from models_path.
Util::LoadedNetwork loadNetwork(RecognitionModel const& facts, ConfigurationOptions const& options, uint32_t threads,
                                std::shared_ptr<spdlog::logger> const& logger) {
    if (!facts.modelFile) {
        return Util::Engine::loadEmbeddedNetwork(mobilefacenet_param, mobilefacenet_bin, mobilefacenet_bin_len,
                                                 facts.threadCap, threads);
    }
    return Util::Engine::loadNetwork(options.models_path, facts.modelFile, facts.downloadName,
                                     Util::Engine::PlainPair::Try, facts.threadCap, threads, logger);
}

}  // namespace

// Members initialise in declaration order: logger, options, facts, then network. loadNetwork
// therefore sees the moved logger through this->logger and an already bound facts. selectedModel
// throws for a model with no row.
FaceRecognizerNCNN::FaceRecognizerNCNN(ConfigurationOptions const& options, InternalConfig const& config,
                                       std::shared_ptr<spdlog::logger> logger)
    : logger(std::move(logger)),
      options(options),
      facts(selectedModel(options)),
      network(loadNetwork(facts, options, config.numThreads, this->logger)) {}

FaceRecognizerNCNN::~FaceRecognizerNCNN() = default;

ErrorCode FaceRecognizerNCNN::getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint) {
    if (!chip || !chip->getData() || chip->getWidth() == 0 || chip->getHeight() == 0) {
        logger->error("Feature extraction needs a face chip with pixels");
        return ErrorCode::FAILED;
    }
    // The same mean and scale apply to all three channels.
    const float mean[3] = {facts.inputMean, facts.inputMean, facts.inputMean};
    const float scale[3] = {facts.inputScale, facts.inputScale, facts.inputScale};
    const ncnn::Mat input =
        Util::networkInput({chip->getData(), ncnn::Mat::PIXEL_RGB, static_cast<int>(chip->getWidth()),
                            static_cast<int>(chip->getHeight())},
                           {mean, scale});
    // The embedding is one row of values.
    ncnn::Mat output;
    // The output is described as one row of vectorLength values. Any problem the run reports,
    // where an empty string means success, fails the call.
    const std::string problem = network.run(
        {facts.inputBlob, input},
        {facts.outputBlob, Util::NetworkOutput::Form::Row, 1, static_cast<int>(facts.vectorLength)}, output);
    if (!problem.empty()) {
        logger->error("The recognition network failed on the face chip: {}", problem);
        return ErrorCode::FAILED;
    }
    const float* values = output;
    // output.w is the row's length; assign replaces any previous feature vector.
    faceprint.feature_vector.assign(values, values + output.w);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
