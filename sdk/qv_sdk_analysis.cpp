// SDK operations that analyse one face or image: landmarks, head orientation, blink, image quality, rotation,
// exposure, mask, glasses and the passive and active spoof checks.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "modules/active_spoof.h"
#include "modules/face_landmark.h"
#include "modules/face_orientation.h"
#include "modules/face_recognizer.h"
#include "modules/glasses_detector.h"
#include "modules/liveness.h"
#include "modules/mask_detector.h"
#include "modules/spoof.h"
#include "sdk/face_bounds.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"
#include "util/opencv_util.h"

namespace Qelvaris {

namespace {

// Face height, bottom minus top in pixels, below which estimateHeadOrientation answers
// FACE_TOO_SMALL.
constexpr float MIN_HEAD_ORIENTATION_FACE_HEIGHT = 100.f;
// Beyond this magnitude (radians) a solved angle is not a head pose.
constexpr float MAX_HEAD_ANGLE = 7.f;
// Gate on the solved yaw in degrees, inclusive: 45 passes, 45.1 fails.
constexpr float MAX_BLINK_YAW_DEGREES = 45.f;
// The only chip side estimateFaceImageQuality accepts, in both directions.
constexpr uint32_t QUALITY_CHIP_SIDE = 112;
// Below this standard deviation of every colour channel (8-bit levels) an image is taken as uniform.
constexpr double MIN_ROTATION_CONTRAST = 2.0;

}  // namespace

// The image and face are validated first; the landmark module is then given the whole image as a
// cv::Mat together with the face.
ErrorCode SDK::getFaceLandmarks(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                                FaceLandmarks& landmarks) {
    if (!hasPixels(image) || !faceWithinImage(*image, face, *impl->logger)) return ErrorCode::FAILED;
    const std::shared_ptr<FaceLandmark> module = impl->getFaceLandmark();
    return module->getFaceLandmarks(Util::toMat(*image), face, landmarks);
}

ErrorCode SDK::estimateHeadOrientation(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, float& yaw,
                                       float& pitch, float& roll) {
    // A box from top 10 to bottom 109.5 is 99.5 tall and refused, while 100 passes. This runs
    // before the pixel check, so a small face on an empty image gives FACE_TOO_SMALL, and a NaN
    // height passes on to faceWithinImage.
    if (face.bottom_right.y - face.top_left.y < MIN_HEAD_ORIENTATION_FACE_HEIGHT) {
        impl->logger->warn("Cannot compute head orientation for face images less than 100 pixels in height");
        return ErrorCode::FACE_TOO_SMALL;
    }
    if (!hasPixels(image) || !faceWithinImage(*image, face, *impl->logger)) return ErrorCode::FAILED;
    const ErrorCode code = FaceRecognizer::estimateHeadOrientation(
        face, static_cast<int>(image->getWidth()), static_cast<int>(image->getHeight()), yaw, pitch, roll);
    if (code != ErrorCode::NO_ERROR) return code;
    // The angles are already written when this fails: a solved yaw of 7.2 radians gives FAILED
    // with yaw holding 7.2.
    if (std::fabs(yaw) > MAX_HEAD_ANGLE || std::fabs(pitch) > MAX_HEAD_ANGLE || std::fabs(roll) > MAX_HEAD_ANGLE)
        return ErrorCode::FAILED;
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::detectBlink(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                           BlinkState& blinkState) {
    if (!hasPixels(image) || !faceWithinImage(*image, face, *impl->logger)) return ErrorCode::FAILED;
    // The solver alone: neither the size gate nor the range check of estimateHeadOrientation applies here.
    float yaw = 0.f, pitch = 0.f, roll = 0.f;
    ErrorCode code = FaceRecognizer::estimateHeadOrientation(face, static_cast<int>(image->getWidth()),
                                                             static_cast<int>(image->getHeight()), yaw, pitch, roll);
    if (code != ErrorCode::NO_ERROR) return code;

    // 57.2958 is degrees per radian: a yaw of 0.8 radians is about 45.8 degrees and fails the
    // gate, while 0.78 is about 44.7 and passes.
    const auto degrees = static_cast<float>(static_cast<double>(yaw) * 57.2958);
    // Written so that a NaN yaw fails the gate too.
    if (!(degrees >= -MAX_BLINK_YAW_DEGREES && degrees <= MAX_BLINK_YAW_DEGREES)) {
        impl->logger->debug("Yaw is too extreme for blink detection: {:f} deg", degrees);
        return ErrorCode::EXTREME_FACE_ANGLE;
    }

    FaceLandmarks landmarks{};
    // Goes through the public getFaceLandmarks, so the image and face checks run again; its
    // failure code is returned unchanged.
    code = getFaceLandmarks(image, face, landmarks);
    if (code != ErrorCode::NO_ERROR) return code;
    const std::shared_ptr<Liveness> liveness = impl->getLiveness();
    return liveness->detectBlink(Util::toMat(*image), landmarks, blinkState);
}

ErrorCode SDK::estimateFaceImageQuality(std::shared_ptr<Facechip> const& chip, float& quality) {
    // The measure reads a 112 x 112 chip: any other buffer would be read past its end or only in part.
    if (!chip || !chip->getData() || chip->getWidth() != QUALITY_CHIP_SIDE || chip->getHeight() != QUALITY_CHIP_SIDE) {
        impl->logger->error("Face image quality needs a 112 x 112 aligned face chip");
        return ErrorCode::FAILED;
    }
    cv::Mat pixels = Util::toMat(*chip);
    // Only a chip that passed the checks above reaches the measure; any refusal leaves quality
    // untouched.
    return FaceRecognizer::estimateFaceImageQuality(pixels, quality);
}

ErrorCode SDK::getFaceImageRotation(std::shared_ptr<Image> const& image, RotateFlags& rotation) {
    if (!hasPixels(image)) {
        impl->logger->error("Face orientation needs an image with pixels");
        return ErrorCode::FAILED;
    }
    // An image too small or too flat to show an orientation is taken as upright: the operation has no failure
    // code for it, and the classifier would otherwise still name a turn.
    if (std::min(image->getWidth(), image->getHeight()) < MIN_ROTATION_IMAGE_SIDE) {
        impl->logger->warn("The image is too small to classify its orientation ({} x {}, at least {} pixels a side)",
                           image->getWidth(), image->getHeight(), MIN_ROTATION_IMAGE_SIDE);
        rotation = RotateFlags::ROTATE_0;
        return ErrorCode::NO_ERROR;
    }
    // Mean and standard deviation of each channel over the whole image; only the deviations are
    // used.
    cv::Scalar mean, deviation;
    cv::meanStdDev(Util::toMat(*image), mean, deviation);
    // The largest of the three deviations decides, so one channel with contrast is enough:
    // deviations 0.5, 0.5 and 3.0 go to the classifier, while 1.9 in each does not.
    if (std::max({deviation[0], deviation[1], deviation[2]}) < MIN_ROTATION_CONTRAST) {
        impl->logger->warn("The image is uniform: it shows no orientation to classify");
        rotation = RotateFlags::ROTATE_0;
        return ErrorCode::NO_ERROR;
    }
    const std::shared_ptr<FaceOrientationDetector> detector = impl->getFaceOrientationDetector();
    return detector->getFaceImageRotation(image, rotation);
}

ErrorCode SDK::checkFaceImageExposure(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face) {
    // Box and image are checked here; the exposure measure then reads the image as a cv::Mat along
    // with the box.
    if (!hasPixels(image) || !faceWithinImage(*image, face, *impl->logger)) return ErrorCode::FAILED;
    return Spoof::checkImageExposure(Util::toMat(*image), face);
}

// The chip comes from the public extractAlignedFace with no margins and scale 1, so its image,
// face and alignment checks run before the detector is asked.
ErrorCode SDK::detectMask(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, MaskLabel& label) {
    std::shared_ptr<Facechip> chip;
    const ErrorCode code = extractAlignedFace(image, face, chip, 0, 0, 0, 0, 1.f);
    if (code != ErrorCode::NO_ERROR) return code;
    const std::shared_ptr<MaskDetector> detector = impl->getMaskDetector();
    return detector->detectMask(chip, label);
}

ErrorCode SDK::detectMasks(std::vector<std::shared_ptr<Facechip>> const& chips, std::vector<MaskLabel>& labels) {
    // Clearing first means a failure at chip k leaves exactly the labels of chips 0 to k-1; an
    // empty chip list gives an empty list and NO_ERROR.
    labels.clear();
    labels.reserve(chips.size());
    for (const std::shared_ptr<Facechip>& chip : chips) {
        const std::shared_ptr<MaskDetector> detector = impl->getMaskDetector();
        // The placeholder is never stored: a failed detection returns before the push.
        MaskLabel label = MaskLabel::MASK;
        const ErrorCode code = detector->detectMask(chip, label);
        if (code != ErrorCode::NO_ERROR) return code;
        labels.push_back(label);
    }
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::detectGlasses(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, GlassesLabel& label,
                             float& score) {
    // Unlike detectMask, this aligns into a cv::Mat through FaceRecognizer::alignFace without
    // making a Facechip, so the image and face checks are made here rather than by
    // extractAlignedFace.
    if (!hasPixels(image) || !faceWithinImage(*image, face, *impl->logger)) return ErrorCode::FAILED;
    cv::Mat chip;
    const ErrorCode code = FaceRecognizer::alignFace(Util::toMat(*image), face, chip, 0, 0, 0, 0, 1.f);
    if (code != ErrorCode::NO_ERROR) return code;
    const std::shared_ptr<GlassesDetector> detector = impl->getGlassesDetector();
    return detector->detectGlasses(chip, label, score);
}

ErrorCode SDK::detectSpoof(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, SpoofLabel& label,
                           float& score, float threshold) {
    // The gates in order; the first code that is not NO_ERROR is the result.
    float yaw = 0.f, pitch = 0.f, roll = 0.f;
    // Head orientation comes first, so a face under 100 pixels tall gives FACE_TOO_SMALL before
    // blink or mask are tried; its yaw and roll are later handed to the spoof network.
    ErrorCode code = estimateHeadOrientation(image, face, yaw, pitch, roll);
    if (code != ErrorCode::NO_ERROR) return code;
    BlinkState blink;
    code = detectBlink(image, face, blink);
    if (code != ErrorCode::NO_ERROR) return code;
    MaskLabel mask = MaskLabel::MASK;
    code = detectMask(image, face, mask);
    if (code != ErrorCode::NO_ERROR) return code;

    const std::shared_ptr<Spoof> spoof = impl->getSpoof();
    float spoofScore = 0.f;
    code = spoof->detectSpoof(Util::toMat(*image), face, blink, mask, yaw, roll, spoofScore);
    if (code != ErrorCode::NO_ERROR) return code;
    // Score and label are written only once the spoof module succeeds; every earlier return leaves
    // them as passed.
    score = spoofScore;
    // The threshold is inclusive for FAKE: with threshold 0.5, a score of exactly 0.5 is FAKE and
    // 0.51 is REAL.
    label = threshold >= spoofScore ? SpoofLabel::FAKE : SpoofLabel::REAL;
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::checkSpoofImageFaceSize(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                                       ActiveSpoofStage stage) {
    // The image and face are checked here; the size rule for the stage is applied by the
    // active-spoof module to the whole image and the box.
    if (!hasPixels(image) || !faceWithinImage(*image, face, *impl->logger)) return ErrorCode::FAILED;
    const std::shared_ptr<ActiveSpoof> activeSpoof = impl->getActiveSpoof();
    return activeSpoof->checkSpoofImageFaceHeight(Util::toMat(*image), face, stage);
}

ErrorCode SDK::detectActiveSpoof(FaceLandmarks const& nearLandmarks, FaceLandmarks const& farLandmarks, float& score,
                                 SpoofLabel& label) {
    const std::shared_ptr<ActiveSpoof> activeSpoof = impl->getActiveSpoof();
    // No image is involved: both landmark lists go straight to the active-spoof module.
    return activeSpoof->detectActiveSpoof(nearLandmarks, farLandmarks, score, label);
}

}  // namespace Qelvaris
