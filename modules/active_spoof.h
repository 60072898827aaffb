// Active spoof check from a near and a far image of one face: a ratio of
// landmark distances must grow as the face comes closer to the camera.
#pragma once

#include <array>
#include <memory>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "sdk/qv_types.h"

namespace Qelvaris {

class ActiveSpoof {
  public:
    ActiveSpoof(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger);

    // |p77 - p83| / |p10 - p26|.
    float computeLandmarkDistanceRatio(const std::array<Point<float>, 106>& landmarks);

    // score = near ratio / far ratio; REAL when above the threshold (1.05).
    // FAILED, outputs unchanged, when a reference distance is zero or the
    // score is not finite.
    ErrorCode detectActiveSpoof(const std::array<Point<float>, 106>& near, const std::array<Point<float>, 106>& far,
                                float& score, SpoofLabel& label);

    // Whether the face box has the area expected at `stage` for the image's
    // height: NO_ERROR, FACE_TOO_CLOSE or FACE_TOO_FAR; FAILED for an empty
    // image or a box without extent.
    ErrorCode checkSpoofImageFaceHeight(const cv::Mat& image, const FaceBoxAndLandmarks& face, ActiveSpoofStage stage);

  private:
    std::shared_ptr<spdlog::logger> m_logger;
    float m_threshold = 1.05f;
};

}  // namespace Qelvaris
