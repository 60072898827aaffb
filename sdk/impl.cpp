#include "sdk/impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "matcher/matcher.h"
#include "matcher/matcherFactory.h"
#include "modules/active_spoof.h"
#include "modules/face_detector.h"
#include "modules/face_landmark.h"
#include "modules/face_orientation.h"
#include "modules/face_recognizer.h"
#include "modules/face_recognizer_model_files.h"
#include "modules/glasses_detector.h"
#include "modules/liveness.h"
#include "modules/mask_detector.h"
#include "modules/object_detector.h"
#include "modules/pose_estimator.h"
#include "modules/spoof.h"
#include "sdk/image.h"
#include "util/cpu_x86.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {

namespace {

template <typename Module, typename... Args>
std::shared_ptr<Module> fill(SDK::Impl::Slot<Module>& slot, Args const&... args) {
    return slot.get([&] { return std::make_shared<Module>(args...); });
}

// Numbers from the environment read as stream extraction reads them: leading blanks skipped, digits after
// an optional sign, the rest ignored; no number reads 0, and a number out of range reads as the nearest limit.
template <typename Number>
Number readNumber(const char* text) {
    std::istringstream in(text);
    Number value = 0;
    in >> value;
    return value;
}

bool readFlag(const char* text) {
    std::string value(text);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "true";
}

void setLevelFromEnvironment(spdlog::logger& logger) {
    const char* text = std::getenv("QV_LOG_LEVEL");
    if (!text) return;
    static const std::pair<const char*, spdlog::level::level_enum> LEVELS[] = {
        {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug}, {"INFO", spdlog::level::info},
        {"WARN", spdlog::level::warn},   {"ERROR", spdlog::level::err},   {"OFF", spdlog::level::off}};
    for (const auto& [name, level] : LEVELS) {
        if (std::string(text) == name) {
            logger.set_level(level);
            return;
        }
    }
    logger.warn("Unknown QV_LOG_LEVEL \"{}\"", text);
}

// A signed setting from the environment, bounded below; the log line shows the variable's own text.
int32_t readBoundedSetting(spdlog::logger& logger, const char* name, int32_t unset, int32_t lowest,
                           int32_t replacement) {
    const char* text = std::getenv(name);
    if (!text) return unset;
    logger.info("{} environment variable set to {}", name, text);
    const int32_t value = readNumber<int32_t>(text);
    return value < lowest ? replacement : value;
}

bool readFlagSetting(spdlog::logger& logger, const char* name) {
    const char* text = std::getenv(name);
    if (!text || !readFlag(text)) return false;
    logger.info("{} environment variable set to true", name);
    return true;
}

InternalConfig readInternalConfig(spdlog::logger& logger) {
    InternalConfig config;
    // Some platforms report 0 when they cannot tell; one thread still runs.
    const uint32_t hardwareThreads = std::max(1u, std::thread::hardware_concurrency());
    config.numThreads = hardwareThreads;
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        logger.info("OMP_NUM_THREADS environment variable set to {}", text);
        const uint32_t requested = readNumber<uint32_t>(text);
        if (requested > 0 && requested < hardwareThreads) config.numThreads = requested;
    }
    config.hostedDatabase = readFlagSetting(logger, "HOSTED_DATABASE");
    config.requireStrictCollectionSync = readFlagSetting(logger, "REQUIRE_STRICT_COLLECTION_SYNC");
    config.numDbRetries = readBoundedSetting(logger, "NUM_DB_RETRIES", 6, 0, 1);
    config.dbNotificationCheckFrequency = readBoundedSetting(logger, "DB_NOTIFICATION_CHECK_FREQUENCY", 30, 1, 1);
    config.initFdImgHeight = readBoundedSetting(logger, "INIT_FD_IMG_HEIGHT", 720, 1, 1);
    config.initFdImgWidth = readBoundedSetting(logger, "INIT_FD_IMG_WIDTH", 1280, 1, 1);
    return config;
}

void raiseBatchLimits(ConfigurationOptions& options) {
    if (options.batch_sizes.empty()) return;
    const uint32_t largest = *std::max_element(options.batch_sizes.begin(), options.batch_sizes.end());
    for (GPUModuleOptions* block :
         {&options.GPU_options.face_recognizer_GPU_options, &options.GPU_options.face_detector_GPU_options}) {
        if (static_cast<uint32_t>(block->max_batch_size) < largest)
            block->max_batch_size = static_cast<int32_t>(largest);
    }
}

std::shared_ptr<spdlog::logger> makeLogger() {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(std::string("Qelvaris_SDK_v") + SDK_VERSION, std::move(sink));
    logger->set_pattern("%+");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    return logger;
}

// The file a file-backed recognition model reads, and the script that fetches it; LITE is compiled in.
void checkRecognitionModel(ConfigurationOptions const& options, spdlog::logger& logger) {
    const char* modelName = nullptr;
    const char* downloadName = nullptr;
    switch (options.fr_model) {
        case FacialRecognitionModel::FULL:
            modelName = QVV4_MODEL_NAME, downloadName = QVV4_DOWNLOAD_NAME;
            break;
        case FacialRecognitionModel::QVV5:
            modelName = QVV5_MODEL_NAME, downloadName = QVV5_DOWNLOAD_NAME;
            break;
        case FacialRecognitionModel::QVV6:
            modelName = QVV6_MODEL_NAME, downloadName = QVV6_DOWNLOAD_NAME;
            break;
        case FacialRecognitionModel::LITE_V2:
            modelName = LITE_V2_MODEL_NAME, downloadName = LITE_V2_DOWNLOAD_NAME;
            break;
        default:
            return;
    }
    struct stat status;
    if (stat((options.models_path + "/" + modelName).c_str(), &status) != 0)
        logger.info("You will need to run {} before you can use the face recognition functions.", downloadName);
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
    logger = makeLogger();
    setLevelFromEnvironment(*logger);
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

void SDK::Impl::initModules(InitializeModule const& flags) {
    if (flags.face_detector) getFaceDetector();
    if (flags.face_recognizer) getFaceRecognizer();
    if (flags.object_detector) getObjectDetector();
    if (flags.bodypose_estimator) {
        getPoseEstimator();
        getObjectDetector();
    }
    if (flags.liveness) {
        getLiveness();
        getFaceLandmark();
    }
    if (flags.active_spoof) {
        getActiveSpoof();
        getFaceLandmark();
    }
    if (flags.landmark_detector) getFaceLandmark();
    if (flags.passive_spoof) {
        getFaceDetector();
        getLiveness();
        getFaceLandmark();
        getMaskDetector();
        getSpoof();
    }
    if (flags.mask_detector) getMaskDetector();
    if (flags.face_orientation_detector) getFaceOrientationDetector();
}

std::shared_ptr<ObjectDetector> SDK::Impl::getObjectDetector() {
    return fill(objectDetector, options, internalConfig, logger);
}

std::shared_ptr<PoseEstimator> SDK::Impl::getPoseEstimator() {
    return fill(poseEstimator, options, internalConfig, logger);
}

std::shared_ptr<FaceDetector> SDK::Impl::getFaceDetector() {
    return fill(faceDetector, options, internalConfig, logger);
}

std::shared_ptr<FaceRecognizer> SDK::Impl::getFaceRecognizer() {
    return fill(faceRecognizer, options, internalConfig, logger);
}

std::shared_ptr<Liveness> SDK::Impl::getLiveness() { return fill(liveness, options, internalConfig, logger); }

std::shared_ptr<Spoof> SDK::Impl::getSpoof() { return fill(spoof, options, internalConfig, logger); }

std::shared_ptr<FaceLandmark> SDK::Impl::getFaceLandmark() {
    return fill(faceLandmark, options, internalConfig, logger);
}

std::shared_ptr<MaskDetector> SDK::Impl::getMaskDetector() {
    return fill(maskDetector, options, internalConfig, logger);
}

std::shared_ptr<GlassesDetector> SDK::Impl::getGlassesDetector() { return fill(glassesDetector, internalConfig); }

std::shared_ptr<ActiveSpoof> SDK::Impl::getActiveSpoof() { return fill(activeSpoof, options, logger); }

std::shared_ptr<FaceOrientationDetector> SDK::Impl::getFaceOrientationDetector() {
    return fill(faceOrientationDetector, options, internalConfig, logger);
}

Matcher* SDK::Impl::getMatcher() const {
    Matcher* matcher = MatcherFactory::getMatcher(options, internalConfig, logger);
    const std::string mismatch = matcher->storeSettingsMismatch(options);
    if (!mismatch.empty()) {
        logger->error("{}", mismatch);
        throw std::runtime_error(mismatch);
    }
    matcherUsed = true;
    return matcher;
}

ErrorCode SDK::Impl::populateFaceprintMeta(Faceprint& faceprint) {
    faceprint.sdk_version = SDK_VERSION;
    auto recognizer = getFaceRecognizer();
    faceprint.model_name = recognizer->getModelName();
    recognizer->getModelOptions(faceprint.model_options);
    return ErrorCode::NO_ERROR;
}

namespace {

// Logistic curve from similarity to match probability, one per recognition model (FacialRecognitionModel order).
struct ProbabilityCurve {
    float slope;
    float offset;
};
constexpr ProbabilityCurve PROBABILITY_CURVES[] = {
    {10.166346f, -3.2374177f},  // LITE
    {10.928693f, -3.7351706f},  // LITE_V2
    {10.12778f, -3.53907f},     // FULL
    {10.235334f, -3.6335573f},  // QVV5
    {10.215971f, -3.7042828f},  // QVV6
};

}  // namespace

float SDK::Impl::getMatchProbability(float similarity, std::string const& modelName) {
    FacialRecognitionModel model;
    try {
        model = FaceRecognizer::getModel(modelName);
    } catch (std::runtime_error const&) {
        return similarity;
    }
    const ProbabilityCurve& curve = PROBABILITY_CURVES[static_cast<int>(model)];
    const float t = curve.slope * similarity + curve.offset;
    const float e = std::exp(-t);
    return static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
}

spdlog::logger& SDK::Impl::staticLogger() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto made = makeLogger();
        setLevelFromEnvironment(*made);
        return made;
    }();
    return *logger;
}

ErrorCode SDK::Impl::compareFaceprints(Faceprint const& faceprint1, Faceprint const& faceprint2,
                                       float& matchProbability, float& similarity, spdlog::logger& logger) {
    const bool compressed = faceprint1.model_options.fr_vector_compression;
    for (Faceprint const* faceprint : {&faceprint1, &faceprint2}) {
        const std::string problem = Util::featureVectorProblem(faceprint->feature_vector, faceprint->model_name,
                                                               faceprint->model_options.fr_vector_compression);
        if (!problem.empty()) {
            logger.error("Cannot compare the faceprints: {}", problem);
            matchProbability = 0.f;
            similarity = 0.f;
            return ErrorCode::FAILED;
        }
    }
    if (compressed != faceprint2.model_options.fr_vector_compression ||
        Matcher::getSimilarity(faceprint1.feature_vector, faceprint2.feature_vector, similarity, compressed) !=
            ErrorCode::NO_ERROR) {
        matchProbability = 0.f;
        similarity = 0.f;
        return ErrorCode::FAILED;
    }
    if (similarity > 1.f) similarity = 1.f;  // a NaN passes unchanged
    matchProbability = getMatchProbability(similarity, faceprint1.model_name);
    return ErrorCode::NO_ERROR;
}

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
