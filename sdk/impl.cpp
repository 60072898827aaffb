// Start-up of an SDK (options, logger, processor check, settings from the environment, the recognition model's
// file, the modules asked for up front) and the metadata its recogniser stamps on faceprints.
#include "sdk/impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "matcher/matcherFactory.h"
#include "modules/face_recognizer.h"
#include "modules/recognition_models.h"
#include "sdk/impl_environment.h"
#include "sdk/impl_logger.h"
#include "util/cpu_x86.h"

namespace Qelvaris {

namespace {

void raiseBatchLimits(ConfigurationOptions& options) {
    if (options.batch_sizes.empty()) return;
    const uint32_t largest = *std::max_element(options.batch_sizes.begin(), options.batch_sizes.end());
    for (GPUModuleOptions* block :
         {&options.GPU_options.face_recognizer_GPU_options, &options.GPU_options.face_detector_GPU_options}) {
        if (static_cast<uint32_t>(block->max_batch_size) < largest)
            block->max_batch_size = static_cast<int32_t>(largest);
    }
}

// The file a file-backed recognition model reads, and the script that fetches it; a compiled-in model has none.
void checkRecognitionModel(ConfigurationOptions const& options, spdlog::logger& logger) {
    RecognitionModel const* model = findRecognitionModel(options.fr_model);
    if (!model || !model->modelFile) return;
    struct stat status;
    if (stat((options.models_path + "/" + model->modelFile).c_str(), &status) != 0)
        logger.info("You will need to run {} before you can use the face recognition functions.", model->downloadName);
}

// 1, 2, ... in the order SDKs are made; never reused, unlike an address.
uint64_t nextCollectionCaller() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

}  // namespace

SDK::Impl::Impl(SDK const* parent, ConfigurationOptions const& options)
    : collectionCaller(nextCollectionCaller()), options(options), parent(parent) {
    raiseBatchLimits(this->options);
    logger = makeSdkLogger();
    Util::x86::enforceCPUCompatibility();
    if (this->options.GPU_options.enable_GPU)
        throw std::runtime_error(
            "SDK has not been built with GPU support. Please download the GPU enabled SDK, or disable the GPU flag");
    internalConfig = readInternalConfig(*logger);
    // Process-wide: the last SDK constructed decides the image library's worker count.
    cv::setNumThreads(static_cast<int>(internalConfig.numThreads));
    checkRecognitionModel(this->options, *logger);
    initModules(this->options.initialize_module);
}

SDK::Impl::~Impl() {
    // The collection this SDK loaded no longer holds other SDKs to their store.
    if (!matcherUsed) return;
    try {
        MatcherFactory::getMatcher(options, internalConfig, logger)->releaseCaller(collectionCaller);
    } catch (...) {
        // The matcher exists once used; nothing is left to release otherwise.
    }
}

ErrorCode SDK::Impl::populateFaceprintMeta(Faceprint& faceprint) {
    faceprint.sdk_version = SDK_VERSION;
    auto recognizer = getFaceRecognizer();
    faceprint.model_name = recognizer->getModelName();
    recognizer->getModelOptions(faceprint.model_options);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
