// Object detection at FAST (640 on the longer side) on a 1280 x 720 photo of
// a crowd, with the detector's thread cap lowered to 1, 2, 4 and 8 threads.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/object_detector.h"
#include "sdk/image.h"

using namespace Qelvaris;

namespace {

// Decodes the photo, throws if it is missing, shrinks it with area averaging to 1280 x 720 and
// returns it as RGB in a buffer the Image takes over.
std::shared_ptr<Image> crowd1280x720() {
    const cv::Mat bgr = cv::imread(std::string(QV_DATA_DIR) + "/groups/escalator_crowd_1920x1080.jpg");
    if (bgr.empty()) throw std::runtime_error("missing test photo");
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(1280, 720), 0, 0, cv::INTER_AREA);
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[1280 * 720 * 3]);
    // The header wraps the buffer without copying; since size and type already match, cvtColor
    // writes the converted pixels straight into it.
    cv::Mat rgb(720, 1280, CV_8UC3, pixels.get());
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    auto image = std::make_shared<Image>();
    image->assign(std::move(pixels), 1280, 720);
    return image;
}

// Detector and image are built before the loop, so only detectObjects is timed; the thread cap
// comes from the benchmark argument.
void BM_DetectObjectsFast1280x720(benchmark::State& state) {
    ConfigurationOptions options;
    options.models_path = std::string(QV_MODELS_DIR) + "/sdk";
    options.obj_model = ObjectDetectionModel::FAST;
    InternalConfig config;
    config.numThreads = static_cast<uint32_t>(state.range(0));
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    ObjectDetector detector(options, config, logger);
    const auto image = crowd1280x720();

    std::vector<BoundingBox> boxes;
    for (auto _ : state) {
        detector.detectObjects(image, boxes);
        benchmark::DoNotOptimize(boxes.data());
    }
    // Holds the box count of the last iteration only.
    state.counters["boxes"] = static_cast<double>(boxes.size());
}

}  // namespace

// Wall-clock time is reported, so work done on the detector's threads counts too.
BENCHMARK(BM_DetectObjectsFast1280x720)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
