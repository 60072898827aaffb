// Object detector front: detection through the CPU network, label names and
// drawing of detected boxes.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "sdk/qv_types.h"

namespace spdlog {
class logger;
}

namespace Qelvaris {

// The names of the object labels, in the order of ObjectLabel.
extern const std::array<std::string, NUM_OBJECT_LABELS> objectLabels;

class Image;
class ObjectDetectorCPU;

class ObjectDetector {
  public:
    ObjectDetector(const ConfigurationOptions& options, const InternalConfig& config,
                   const std::shared_ptr<spdlog::logger>& logger);

    ErrorCode detectObjects(const std::shared_ptr<Image>& image, std::vector<BoundingBox>& boxes);

    // Class name of `label`; throws std::invalid_argument ("Unsupported object label: N") outside 0..79.
    static std::string getLabelAsString(ObjectLabel label);

    // Draws each box with its class name and confidence into `image`'s
    // pixels. A box label outside 0..79 is refused with the same error as
    // getLabelAsString, before anything is drawn.
    ErrorCode drawObjectLabels(cv::Mat& image, const std::vector<BoundingBox>& boxes);

  private:
    // Shared, not referenced: a module still in use may outlive the SDK that built it.
    std::shared_ptr<spdlog::logger> m_logger;
    const ConfigurationOptions& m_options;
    std::shared_ptr<ObjectDetectorCPU> m_cpu;
    std::array<std::array<float, 3>, NUM_OBJECT_LABELS> m_labelColors;
};

}  // namespace Qelvaris
