/*
 * Runs the two-class mask network on a face chip's RGB pixels at the chip's own size and hands
 * back the two raw scores; the thresholding is left to the caller.
 */
#include "modules/mask_detector_cpu.h"

#include <algorithm>

#include "util/engine.h"

namespace Qelvaris {

namespace {
constexpr uint32_t kMaxThreads = 4;
}  // namespace

MaskDetectorCPU::MaskDetectorCPU(const ConfigurationOptions& options, const InternalConfig& config,
                                 const std::shared_ptr<spdlog::logger>& logger)
    : m_logger(logger),
      m_network(Util::Engine::loadNetwork(options.models_path, MASK_DETECTOR_V3_CPU_MODEL_NAME,
                                          MASK_DETECTOR_V3_CPU_DOWNLOAD_NAME, Util::Engine::PlainPair::Try, kMaxThreads,
                                          config.numThreads, m_logger)) {}

ErrorCode MaskDetectorCPU::detectMask(const std::shared_ptr<Facechip>& chip, std::vector<float>& scores) {
    if (!chip || !chip->getData() || chip->getWidth() == 0 || chip->getHeight() == 0) {
        m_logger->error("Mask detection needs a face chip with pixels");
        return ErrorCode::FAILED;
    }
    static const float kMean[3] = {127.5f, 127.5f, 127.5f};
    // Each channel becomes (v - 127.5) * 0.007843138, i.e. divided by 127.5: pixel 0 maps to -1,
    // 127.5 to 0 and 255 to 1.
    static const float kNorm[3] = {0.007843138f, 0.007843138f, 0.007843138f};
    const ncnn::Mat in = Util::networkInput({chip->getData(), ncnn::Mat::PIXEL_RGB, static_cast<int>(chip->getWidth()),
                                             static_cast<int>(chip->getHeight())},
                                            {kMean, kNorm});
    ncnn::Mat values;
    // An empty string means success; any text is the failure reason and is logged.
    const std::string problem = m_network.run({"input", in}, {"output", Util::NetworkOutput::Form::Flat, 2}, values);
    if (!problem.empty()) {
        m_logger->error("The mask network failed: {}", problem);
        return ErrorCode::FAILED;
    }
    // The scores are appended, not replaced, so indices 0 and 1 hold them only when the caller
    // passes an empty vector, as MaskDetector does.
    scores.push_back(values[0]);
    scores.push_back(values[1]);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
