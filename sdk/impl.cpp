// Start-up of an SDK (options, logger, processor check, settings from the environment, the recognition model's
// file, the modules asked for up front) and the metadata its recogniser stamps on faceprints.
#include "sdk/impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/face_recognizer.h"
#include "modules/recognition_models.h"
#include "sdk/image.h"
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

}  // namespace

SDK::Impl::Impl(SDK const* parent, ConfigurationOptions const& options) : options(options), parent(parent) {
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

ErrorCode SDK::Impl::populateFaceprintMeta(Faceprint& faceprint) {
    faceprint.sdk_version = SDK_VERSION;
    auto recognizer = getFaceRecognizer();
    faceprint.model_name = recognizer->getModelName();
    recognizer->getModelOptions(faceprint.model_options);
    return ErrorCode::NO_ERROR;
}

SDK::Impl::~Impl() = default;

namespace {

// How a caller's pixel layout is read: bytes per pixel, whether the rows hold a 4:2:0 picture (1.5 x height
// rows), and the colour conversion into RGB (none: a plain copy).
struct PixelLayout {
    int bytesPerPixel;
    bool yuv420;
    int conversion;
};
constexpr int COPY = -1;

bool describeLayout(ColorCode code, PixelLayout& layout) {
    switch (code) {
        case ColorCode::bgr:
            layout = {3, false, cv::COLOR_BGR2RGB};
            return true;
        case ColorCode::rgb:
            layout = {3, false, COPY};
            return true;
        case ColorCode::bgra:
            layout = {4, false, cv::COLOR_BGRA2RGB};
            return true;
        case ColorCode::rgba:
            layout = {4, false, cv::COLOR_RGBA2RGB};
            return true;
        case ColorCode::gray:
            layout = {1, false, cv::COLOR_GRAY2RGB};
            return true;
        case ColorCode::yuv_i420:
            layout = {1, true, cv::COLOR_YUV2RGB_I420};
            return true;
        case ColorCode::yuv_nv12:
            layout = {1, true, cv::COLOR_YUV2RGB_NV12};
            return true;
    }
    return false;
}

}  // namespace

ErrorCode SDK::Impl::preprocessImage(uint8_t* buffer, uint16_t width, uint16_t height, ColorCode colorCode,
                                     Image* image, int stride) {
    if (!buffer) {
        logger->error("The provided image buffer is a nullptr!");
        return ErrorCode::FAILED;
    }
    if (!image) {
        logger->error("The image to fill is a nullptr!");
        return ErrorCode::FAILED;
    }
    PixelLayout layout;
    if (!describeLayout(colorCode, layout)) return ErrorCode::UNSUPPORTED_IMAGE_FORMAT;
    if (width == 0 || height == 0) {
        logger->error("The provided image has no pixels ({} x {})", width, height);
        return ErrorCode::FAILED;
    }
    // 4:2:0 layouts carry one chroma sample per 2 x 2 block: an odd side has no whole block to read.
    if (layout.yuv420 && (width % 2 != 0 || height % 2 != 0)) {
        logger->error("YUV 4:2:0 images need an even width and height, got {}x{}", width, height);
        return ErrorCode::FAILED;
    }
    const int rowBytes = width * layout.bytesPerPixel;
    if (stride < 0 || (stride > 0 && stride < rowBytes)) {
        logger->error("The provided image stride {} does not hold a row of {} bytes", stride, rowBytes);
        return ErrorCode::FAILED;
    }

    // The caller's pixels are wrapped, not copied, and converted straight into the image's new buffer.
    const int rows = layout.yuv420 ? height + height / 2 : height;
    // A stride of 0 is OpenCV's AUTO_STEP: packed rows.
    const cv::Mat source(rows, width, CV_MAKETYPE(CV_8U, layout.bytesPerPixel), buffer, static_cast<size_t>(stride));
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(width) * height * 3]);
    cv::Mat target(height, width, CV_8UC3, pixels.get());
    if (layout.conversion == COPY)
        source.copyTo(target);
    else
        cv::cvtColor(source, target, layout.conversion);
    CV_Assert(target.data == pixels.get());
    image->assign(std::move(pixels), width, height);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
