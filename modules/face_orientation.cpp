/*
 * Forwards each orientation query to one FaceOrientationDetectorCPU built from the same options,
 * config and logger, and returns its error code and rotation unchanged.
 */
#include "modules/face_orientation.h"

#include "modules/face_orientation_cpu.h"

namespace Qelvaris {

FaceOrientationDetector::FaceOrientationDetector(const ConfigurationOptions& options, const InternalConfig& config,
                                                 const std::shared_ptr<spdlog::logger>& logger)
    : m_cpu(std::make_shared<FaceOrientationDetectorCPU>(options, config, logger)) {}

FaceOrientationDetector::~FaceOrientationDetector() = default;

ErrorCode FaceOrientationDetector::getFaceImageRotation(const std::shared_ptr<Image>& image, RotateFlags& rotation) {
    return m_cpu->getFaceImageRotation(image, rotation);
}

}  // namespace Qelvaris
