// SDK operations of the object detector and the body pose estimator: detection, pose estimation and drawing.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "modules/object_detector.h"
#include "modules/pose_estimator.h"
#include "sdk/image.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"
#include "util/opencv_util.h"

namespace Qelvaris {

namespace {

// A crop this many times larger than the image on a side can only come from a broken box.
constexpr int MAX_CROP_FACTOR = 4;

// The padded picture of one person box, and where its corner lies in the image. Returns false when the
// box itself covers no pixel of the image (or cannot be a box at all).
bool cropPerson(cv::Mat const& image, BoundingBox const& box, cv::Mat& crop, float& ox, float& oy) {
    const float x = box.top_left.x;
    const float y = box.top_left.y;
    // Clipped on the right and bottom only; the margin comes from the clipped width on every side.
    const float w = std::min(box.width, static_cast<float>(image.cols) - x);
    const float h = std::min(box.height, static_cast<float>(image.rows) - y);
    const auto p = static_cast<float>(0.3 * static_cast<double>(w));
    ox = x - p;
    oy = y - p;
    // A box at or beyond the right or bottom edge shows no part of the person.
    if (!(w > 0.f) || !(h > 0.f)) return false;
    const float cropWidth = w + 2 * p;
    const float cropHeight = h + 2 * p;
    if (!std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(cropWidth) || !std::isfinite(cropHeight) ||
        cropWidth < 1.f || cropHeight < 1.f || cropWidth > static_cast<float>(MAX_CROP_FACTOR * image.cols) ||
        cropHeight > static_cast<float>(MAX_CROP_FACTOR * image.rows) || std::fabs(ox) > 2.f * image.cols ||
        std::fabs(oy) > 2.f * image.rows)
        return false;

    const cv::Rect rect(static_cast<int>(ox), static_cast<int>(oy), static_cast<int>(cropWidth),
                        static_cast<int>(cropHeight));
    const cv::Rect inside = rect & cv::Rect(0, 0, image.cols, image.rows);
    if (inside.empty()) return false;
    if (inside == rect) {
        image(rect).copyTo(crop);
    } else {
        // The parts of the rectangle outside the image are white.
        crop.create(rect.height, rect.width, CV_8UC3);
        crop.setTo(cv::Scalar(255, 255, 255));
        image(inside).copyTo(crop(cv::Rect(inside.x - rect.x, inside.y - rect.y, inside.width, inside.height)));
    }
    return true;
}

// The joints of a person whose box shows nothing of the image: every joint at the crop's corner, score 0.
std::vector<Landmark> emptyPose(float ox, float oy) {
    std::vector<Landmark> pose(NUM_BODY_JOINTS);
    for (int c = 0; c < NUM_BODY_JOINTS; c++) {
        pose[c].point = Point<float>(ox, oy);
        pose[c].label = joints[c];
    }
    return pose;
}

}  // namespace

ErrorCode SDK::detectObjects(std::shared_ptr<Image> const& image, std::vector<BoundingBox>& boxes) {
    boxes.clear();
    if (!hasPixels(image)) {
        impl->logger->error("Object detection needs a prepared image");
        return ErrorCode::FAILED;
    }
    const std::shared_ptr<ObjectDetector> detector = impl->getObjectDetector();
    return detector->detectObjects(image, boxes);
}

ErrorCode SDK::drawObjectLabels(std::shared_ptr<Image> const& image, std::vector<BoundingBox> const& boxes) {
    // The detector holds the colour table, so it is built even for drawing alone.
    const std::shared_ptr<ObjectDetector> detector = impl->getObjectDetector();
    if (!hasPixels(image)) {
        impl->logger->error("Drawing object labels needs a prepared image");
        return ErrorCode::FAILED;
    }
    cv::Mat pixels = Util::toMat(*image);
    return detector->drawObjectLabels(pixels, boxes);
}

void SDK::estimatePose(std::shared_ptr<Image> const& image, std::vector<BoundingBox> const& boxes,
                       std::vector<std::vector<Landmark>>& poses) {
    poses.clear();
    std::vector<BoundingBox const*> people;
    for (BoundingBox const& box : boxes) {
        if (ObjectDetector::getLabelAsString(box.label) == "person") people.push_back(&box);
    }
    if (people.empty()) return;
    if (!hasPixels(image)) throw std::runtime_error("Body pose estimation needs a prepared image");

    const cv::Mat pixels = Util::toMat(*image);
    const std::shared_ptr<PoseEstimator> estimator = impl->getPoseEstimator();
    for (BoundingBox const* box : people) {
        cv::Mat crop;
        float ox = 0.f;
        float oy = 0.f;
        if (!cropPerson(pixels, *box, crop, ox, oy)) {
            poses.push_back(emptyPose(std::isfinite(ox) ? ox : 0.f, std::isfinite(oy) ? oy : 0.f));
            continue;
        }
        std::vector<Landmark> pose;
        estimator->estimate(crop, pose);
        for (Landmark& joint : pose) {
            joint.point.x += ox;
            joint.point.y += oy;
        }
        poses.push_back(std::move(pose));
    }
}

void SDK::drawPose(std::shared_ptr<Image> const& image, std::vector<std::vector<Landmark>> const& poses) {
    if (poses.empty()) return;
    // Every pose is checked before the first stroke, so a bad list leaves the image as it was.
    for (auto const& pose : poses) {
        if (pose.size() < static_cast<size_t>(NUM_BODY_JOINTS))
            throw std::invalid_argument("A body pose needs " + std::to_string(NUM_BODY_JOINTS) + " joints, got " +
                                        std::to_string(pose.size()));
    }
    const std::shared_ptr<PoseEstimator> estimator = impl->getPoseEstimator();
    if (!hasPixels(image)) throw std::runtime_error("Drawing a body pose needs a prepared image");
    const cv::Mat pixels = Util::toMat(*image);
    for (auto const& pose : poses) estimator->draw(pixels, pose);
}

}  // namespace Qelvaris
