// Speed of face detection on a 1280 x 720 photograph and of feature extraction per chip, for every recognition
// model.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <iterator>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/face_detector.h"
#include "modules/face_recognizer.h"

using namespace Qelvaris;

namespace {

// Each call makes a new logger named "bench" whose messages go to a null sink, so nothing the
// modules log shows up among the benchmark results.
std::shared_ptr<spdlog::logger> quietLogger() {
    return std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Reads an image relative to QV_DATA_DIR and returns it as RGB, because imread gives BGR. An
// unreadable file throws rather than returning an empty image. The default empty size keeps the
// file at its own size; any other size is reached by area resampling.
cv::Mat loadRgb(std::string const& relative, cv::Size size = {}) {
    cv::Mat bgr = cv::imread(std::string(QV_DATA_DIR) + "/" + relative, cv::IMREAD_COLOR);
    if (bgr.empty()) throw std::runtime_error("cannot read " + relative);
    if (!size.empty()) cv::resize(bgr, bgr, size, 0, 0, cv::INTER_AREA);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// Arguments: smallest_face_height, threads.
void BM_DetectFaces1280x720(benchmark::State& state) {
    ConfigurationOptions options;
    options.smallest_face_height = static_cast<int32_t>(state.range(0));
    InternalConfig config;
    config.numThreads = static_cast<uint32_t>(state.range(1));
    FaceDetector detector(options, config, quietLogger());
    // The image is loaded and scaled once, before the timed loop, so every iteration times
    // detection alone.
    const cv::Mat image = loadRgb("groups/escalator_crowd_1920x1080.jpg", {1280, 720});
    std::vector<FaceBoxAndLandmarks> faces;
    for (auto _ : state) {
        detector.detectFaces(image, faces);
        benchmark::DoNotOptimize(faces.data());
    }
    // Reports the face count of the last iteration, since `faces` is refilled on each pass.
    state.counters["faces"] = static_cast<double>(faces.size());
}
// Four cases: minimum height 40 or -1, each on 1 and 4 threads. Real time is reported because the
// work can span several threads.
BENCHMARK(BM_DetectFaces1280x720)
    ->ArgNames({"smallest_face_height", "threads"})
    ->Args({40, 1})
    ->Args({40, 4})
    ->Args({-1, 1})
    ->Args({-1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every recognition model on its network; networks other than LITE come from QV_MODELS_DIR/sdk.
const std::pair<FacialRecognitionModel, const char*> RECOGNITION_MODELS[] = {
    {FacialRecognitionModel::LITE, "lite"},       {FacialRecognitionModel::QVV5, "qvv5"},
    {FacialRecognitionModel::LITE_V2, "lite_v2"}, {FacialRecognitionModel::FULL, "qvv4"},
    {FacialRecognitionModel::QVV6, "qvv6"},
};

// Time of one chip's faceprint. Arguments: model (index into RECOGNITION_MODELS), threads.
void BM_ExtractPerChip(benchmark::State& state) {
    // Safe to index: the dense range below only yields indices 0 through the array's size minus
    // one.
    const auto& [model, name] = RECOGNITION_MODELS[state.range(0)];
    ConfigurationOptions options;
    options.fr_model = model;
    options.models_path = std::string(QV_MODELS_DIR) + "/sdk";
    InternalConfig config;
    config.numThreads = static_cast<uint32_t>(state.range(1));
    FaceRecognizer recognizer(options, config, quietLogger());
    const cv::Mat rgb = loadRgb("aligned_112/qeng_Tom_Hanks.jpg");
    auto chip = std::make_shared<Facechip>();
    chip->allocate(112, 112);
    // The header wraps the chip's own buffer. copyTo fills it in place only when `rgb` is already
    // 112 x 112 with three 8-bit channels, as this image is, since it is loaded without resizing.
    rgb.copyTo(cv::Mat(112, 112, CV_8UC3, chip->getData()));
    Faceprint faceprint;
    for (auto _ : state) {
        recognizer.getFaceFeatureVector(chip, faceprint);
        benchmark::DoNotOptimize(faceprint.feature_vector.data());
    }
    state.SetLabel(name);
}
// The product gives 5 models × 2 thread counts = 10 cases.
BENCHMARK(BM_ExtractPerChip)
    ->ArgNames({"model", "threads"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(RECOGNITION_MODELS) - 1, 1), {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
