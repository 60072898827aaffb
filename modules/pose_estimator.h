// Body pose: 17 joints of one person from a heat-map network.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "nn/net.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace spdlog {
class logger;
}

namespace Qelvaris {

const std::string BODY_POSE_MODEL = "body_pose_estimator_v1.qelvaris.enc";
const std::string BODY_POSE_DOWNLOAD_NAME = "download_body_pose_estimator.sh";

constexpr int NUM_BODY_JOINTS = 17;

// Joint names in the order of the pose network's heat-map channels.
extern const std::array<std::string, NUM_BODY_JOINTS> joints;

class PoseEstimator {
  public:
    PoseEstimator(const ConfigurationOptions& options, const InternalConfig& config,
                  const std::shared_ptr<spdlog::logger>& logger);

    // `person`: 8-bit RGB picture of one person. `landmarks` is replaced by
    // one joint per heat map, in `person`'s pixel coordinates. Throws when the
    // network yields more heat maps than there are joint names.
    void estimate(const cv::Mat& person, std::vector<Landmark>& landmarks);

    // Draws the skeleton of one `estimate` list (moved to the image's
    // coordinates) into the pixels `image` refers to. Throws
    // std::invalid_argument when the list holds fewer than 17 joints.
    void draw(const cv::Mat& image, const std::vector<Landmark>& landmarks);

  private:
    // Shared, not referenced: a module still in use may outlive the SDK that built it.
    std::shared_ptr<spdlog::logger> m_logger;
    Util::LoadedNetwork m_network;
};

}  // namespace Qelvaris
