// Mask detector: mask or no mask on an aligned face chip.
#pragma once

#include <memory>
#include <vector>

#include <spdlog/logger.h>

#include "sdk/facechip.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class MaskDetectorCPU;

class MaskDetector {
  public:
    MaskDetector(const ConfigurationOptions& options, const InternalConfig& config,
                 const std::shared_ptr<spdlog::logger>& logger);
    ~MaskDetector();

    // On NO_ERROR sets `label`; otherwise leaves it untouched.
    ErrorCode detectMask(const std::shared_ptr<Facechip>& chip, MaskLabel& label);

    // NO_MASK when the softmax probability of the no-mask score (index 1)
    // is above 0.82, MASK otherwise (also for fewer than two scores).
    MaskLabel getResults(const std::vector<float>& scores);

  private:
    bool m_gpuEnabled;
    std::shared_ptr<MaskDetectorCPU> m_cpu;
};

}  // namespace Qelvaris
