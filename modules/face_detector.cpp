/*
 * A thin front for face detection that builds one FaceDetectorCPU from the same options, config
 * and logger and forwards every detectFaces call to it.
 */
#include "modules/face_detector.h"

#include "modules/face_detector_cpu.h"

namespace Qelvaris {

// Members are initialised in declaration order, so this->logger already holds the moved logger
// when cpu is built.
FaceDetector::FaceDetector(ConfigurationOptions const& options, InternalConfig const& config,
                           std::shared_ptr<spdlog::logger> logger)
    : logger(std::move(logger)),
      options(options),
      cpu(std::make_shared<FaceDetectorCPU>(options, config, this->logger)) {}

ErrorCode FaceDetector::detectFaces(cv::Mat const& image, std::vector<FaceBoxAndLandmarks>& faces) {
    return cpu->detectFaces(image, faces);
}

}  // namespace Qelvaris
