// The sanity test for a face that a caller hands to an operation together with its image.
#pragma once

#include <spdlog/logger.h>

#include "sdk/image.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

// How far outside the image a face's coordinates may lie, in image sides: a face detected at the border reaches a
// little beyond it, but a box or landmark further out than one whole width (height) cannot come from this image.
constexpr float FACE_MARGIN_SIDES = 1.f;

// True when every corner and landmark of `face` is finite and lies within the margin around `image`; otherwise
// logs why and returns false. The image must hold pixels.
bool faceWithinImage(Image const& image, FaceBoxAndLandmarks const& face, spdlog::logger& logger);

}  // namespace Qelvaris
