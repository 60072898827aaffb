/*
 * Turns the two CPU network scores for a face chip into a mask label. With the GPU option enabled,
 * detection fails outright, so labels come only from the CPU path.
 */
#include "modules/mask_detector.h"

#include "modules/mask_detector_cpu.h"
#include "util/util.h"

namespace Qelvaris {

MaskDetector::MaskDetector(const ConfigurationOptions& options, const InternalConfig& config,
                           const std::shared_ptr<spdlog::logger>& logger)
    : m_gpuEnabled(options.GPU_options.enable_GPU), m_cpu(std::make_shared<MaskDetectorCPU>(options, config, logger)) {}

MaskDetector::~MaskDetector() = default;

ErrorCode MaskDetector::detectMask(const std::shared_ptr<Facechip>& chip, MaskLabel& label) {
    // Checked before any work: with GPU enabled, `label` is left untouched and the CPU network
    // never runs.
    if (m_gpuEnabled) return ErrorCode::FAILED;
    std::vector<float> scores;
    const ErrorCode result = m_cpu->detectMask(chip, scores);
    if (result != ErrorCode::NO_ERROR) return result;
    label = getResults(scores);
    return ErrorCode::NO_ERROR;
}

MaskLabel MaskDetector::getResults(const std::vector<float>& scores) {
    if (scores.size() < 2) return MaskLabel::MASK;
    double probabilities[2] = {scores[0], scores[1]};
    // Softmax makes the pair sum to 1. Raw scores 0 and 2 give about 0.12 and 0.88, and 0.88 is
    // above the threshold, so the result is NO_MASK.
    Util::softmax(probabilities, 2);
    // The threshold is the single-precision 0.82, compared in double.
    return probabilities[1] > static_cast<double>(0.82f) ? MaskLabel::NO_MASK : MaskLabel::MASK;
}

}  // namespace Qelvaris
