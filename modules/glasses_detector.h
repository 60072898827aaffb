// Eyeglasses classifier on the eye band of an aligned face chip; its small
// network is compiled into the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "nn/net.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace Qelvaris {

class GlassesDetector {
  public:
    // Loads the compiled-in network.
    explicit GlassesDetector(const InternalConfig& config);
    // Loads another network of the same interface: `paramText` NUL-terminated,
    // `weights` used in place (they must outlive the detector).
    GlassesDetector(const InternalConfig& config, const char* paramText, const unsigned char* weights,
                    size_t weightsLen);

    GlassesDetector(const GlassesDetector&) = delete;
    GlassesDetector& operator=(const GlassesDetector&) = delete;

    // `chip` is 8-bit RGB, at least 112 x 75 (rows 25 to 74 are read).
    // GLASSES exactly when score = o1 - o0 is above 0. FAILED for a smaller or
    // non-RGB chip or a network output of fewer than two values.
    ErrorCode detectGlasses(const cv::Mat& chip, GlassesLabel& label, float& score);

  private:
    Util::LoadedNetwork m_network;
};

}  // namespace Qelvaris
