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
    ncnn::Extractor ex = m_network.extractor();
    ex.set_light_mode(true);
    ncnn::Mat in = ncnn::Mat::from_pixels(chip->getData(), ncnn::Mat::PIXEL_RGB, static_cast<int>(chip->getWidth()),
                                          static_cast<int>(chip->getHeight()));
    static const float kMean[3] = {127.5f, 127.5f, 127.5f};
    static const float kNorm[3] = {0.007843138f, 0.007843138f, 0.007843138f};
    in.substract_mean_normalize(kMean, kNorm);
    ex.input("input", in);
    ncnn::Mat out;
    if (ex.extract("output", out) != 0) {
        m_logger->error("The mask network gave no output");
        return ErrorCode::FAILED;
    }
    const ncnn::Mat values = out.reshape(out.w * out.h * out.c);
    if (values.empty() || values.w < 2) {
        m_logger->error("The mask network gave {} values, expected 2", values.w);
        return ErrorCode::FAILED;
    }
    scores.push_back(values[0]);
    scores.push_back(values[1]);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
