/*
 * Wraps the RetinaFace engine behind the inference-engine interface and passes each detection
 * request straight through. The logger goes to the engine and is not kept here.
 */
#include "modules/face_detector_cpu.h"

#include "modules/face_detector_cpu_retinaface_ncnn.h"

namespace Qelvaris {

FaceDetectorCPU::FaceDetectorCPU(ConfigurationOptions const& options, InternalConfig const& config,
                                 std::shared_ptr<spdlog::logger> logger)
    : engine(std::make_unique<FaceDetectorCPURetinafaceNCNN>(options, config, std::move(logger))) {}

ErrorCode FaceDetectorCPU::detectFaces(cv::Mat const& image, std::vector<FaceBoxAndLandmarks>& faces) {
    return engine->detectFaces(image, faces);
}

}  // namespace Qelvaris
