// Two-class mask network run on a face chip at the chip's own size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "nn/net.h"
#include "sdk/facechip.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace Qelvaris {

const std::string MASK_DETECTOR_V3_CPU_MODEL_NAME = "mask_detector_cpu_v3.qelvaris.enc";
const std::string MASK_DETECTOR_V3_CPU_DOWNLOAD_NAME = "download_mask_detector_v3_cpu.sh";

class MaskDetectorCPU {
  public:
    MaskDetectorCPU(const ConfigurationOptions& options, const InternalConfig& config,
                    const std::shared_ptr<spdlog::logger>& logger);

    MaskDetectorCPU(const MaskDetectorCPU&) = delete;
    MaskDetectorCPU& operator=(const MaskDetectorCPU&) = delete;

    // Appends the mask and the no-mask score, in that order. FAILED for a
    // missing or empty chip or a network output of fewer than two values.
    ErrorCode detectMask(const std::shared_ptr<Facechip>& chip, std::vector<float>& scores);

  private:
    std::shared_ptr<spdlog::logger> m_logger;
    Util::LoadedNetwork m_network;
};

}  // namespace Qelvaris
