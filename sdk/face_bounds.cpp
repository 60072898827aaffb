/*
 * Checks that a face's two box corners and every landmark lie inside the image widened on each
 * side by FACE_MARGIN_SIDES of its width and height. pointWithin tests one point against that
 * widened rectangle, and faceWithinImage combines the tests and logs one error with the box and
 * image size when any point fails.
 */
#include "sdk/face_bounds.h"

#include <cmath>

namespace Qelvaris {

namespace {

bool pointWithin(Point<float> const& point, float width, float height) {
    // With FACE_MARGIN_SIDES at 1, a 640 x 480 image accepts x from -640 to 1280 and y from -480
    // to 960.
    const float marginX = FACE_MARGIN_SIDES * width;
    const float marginY = FACE_MARGIN_SIDES * height;
    // Written so that NaN fails too.
    return point.x >= -marginX && point.x <= width + marginX && point.y >= -marginY && point.y <= height + marginY;
}

}  // namespace

bool faceWithinImage(Image const& image, FaceBoxAndLandmarks const& face, spdlog::logger& logger) {
    const auto width = static_cast<float>(image.getWidth());
    const auto height = static_cast<float>(image.getHeight());
    bool within = pointWithin(face.top_left, width, height) && pointWithin(face.bottom_right, width, height);
    // Once within is false, && skips pointWithin for the remaining landmarks, though the loop
    // still runs to the end.
    for (Point<float> const& landmark : face.landmarks) within = within && pointWithin(landmark, width, height);
    if (!within) {
        logger.error(
            "The face box ({}, {}) to ({}, {}) or one of its landmarks lies further outside the {} x {} "
            "image than the image is wide or high",
            face.top_left.x, face.top_left.y, face.bottom_right.x, face.bottom_right.y, image.getWidth(),
            image.getHeight());
    }
    return within;
}

}  // namespace Qelvaris
