/*
 * Scores a near and a far set of 106 landmarks by how much one landmark distance grows against a
 * reference distance, and checks whether a face box has the area expected at each capture
 * distance. detectActiveSpoof divides the near ratio by the far ratio and compares the result with
 * m_threshold. checkSpoofImageFaceHeight derives a target area from the image height and accepts a
 * band around it. Both report problems only through the returned code and debug messages on the
 * logger.
 */
#include "modules/active_spoof.h"

#include <cmath>
#include <cstdint>

namespace Qelvaris {

namespace {

// Euclidean distance. It is zero when the points coincide, which detectActiveSpoof treats as a
// failure when it is the reference distance.
float distance(const Point<float>& p, const Point<float>& q) {
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
}

// |p10 - p26|: the reference distance the ratio is taken against.
float referenceDistance(const std::array<Point<float>, 106>& landmarks) {
    return distance(landmarks[10], landmarks[26]);
}

}  // namespace

ActiveSpoof::ActiveSpoof(const ConfigurationOptions&, std::shared_ptr<spdlog::logger> logger)
    : m_logger(std::move(logger)) {}

// Nothing is guarded here: a zero reference gives infinity or NaN, and detectActiveSpoof rejects
// that before or after dividing.
float ActiveSpoof::computeLandmarkDistanceRatio(const std::array<Point<float>, 106>& landmarks) {
    return distance(landmarks[77], landmarks[83]) / referenceDistance(landmarks);
}

ErrorCode ActiveSpoof::detectActiveSpoof(const std::array<Point<float>, 106>& near,
                                         const std::array<Point<float>, 106>& far, float& score, SpoofLabel& label) {
    // Written as !(x > 0) so that a NaN reference distance fails as well as a zero one.
    if (!(referenceDistance(near) > 0.f) || !(referenceDistance(far) > 0.f)) {
        m_logger->debug("Active spoof check: the landmarks have no reference distance");
        return ErrorCode::FAILED;
    }
    // Example: a near ratio of 0.63 and a far ratio of 0.57 give 1.105, which is above 1.05, so
    // the label is REAL. A far ratio of zero makes this infinite and is caught below.
    const float result = computeLandmarkDistanceRatio(near) / computeLandmarkDistanceRatio(far);
    if (!std::isfinite(result)) {
        m_logger->debug("Active spoof check: the landmark distance ratio is not finite");
        return ErrorCode::FAILED;
    }
    score = result;
    // A score exactly equal to the threshold counts as FAKE.
    label = result > m_threshold ? SpoofLabel::REAL : SpoofLabel::FAKE;
    return ErrorCode::NO_ERROR;
}

ErrorCode ActiveSpoof::checkSpoofImageFaceHeight(const cv::Mat& image, const FaceBoxAndLandmarks& face,
                                                 ActiveSpoofStage stage) {
    const float width = face.bottom_right.x - face.top_left.x;
    const float height = face.bottom_right.y - face.top_left.y;
    // The negated comparisons reject NaN extents, and the isfinite check rejects an area that
    // overflows float.
    if (image.empty() || !(width > 0.f) || !(height > 0.f) || !std::isfinite(width * height)) {
        m_logger->debug("Face size check needs an image and a face box with extent");
        return ErrorCode::FAILED;
    }
    const float area = width * height;

    // The expected face is as high as the image (near) or half as high (far),
    // and two thirds as wide as high.
    const bool far = stage == ActiveSpoofStage::FAR;
    // Using int64_t keeps side * (2 * side / 3) from overflowing int on very tall images.
    const int64_t side = far ? image.rows / 2 : image.rows;
    // Example with 480 rows. Near: side 480, width 320, expected 153600, accepted area 138240 to
    // 215040. Far: side 240, width 160, expected 38400, accepted area 30720 to 42240.
    const float expected = static_cast<float>(side * (2 * side / 3));
    const float lower = (far ? 0.8f : 0.9f) * expected;
    const float upper = (far ? 1.1f : 1.4f) * expected;
    // Areas exactly equal to lower or upper pass.
    if (area < lower) {
        m_logger->debug(far ? "Face was further away from the camera than expected. For far image, face should be "
                              "~18 inches from camera."
                            : "Face was further away from the camera than expected. For near image, face should be "
                              "8-9 inches from camera.");
        return ErrorCode::FACE_TOO_FAR;
    }
    if (area > upper) {
        m_logger->debug(far ? "Face was closer to the camera than expected. For far image, face should be ~18 inches "
                              "from camera."
                            : "Face was closer to the camera than expected. For near image, face should be 8-9 "
                              "inches from camera.");
        return ErrorCode::FACE_TOO_CLOSE;
    }
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
