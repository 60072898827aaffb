// SDK operations of the face road: detection, alignment, faceprint extraction, 1:1 comparison, the faceprint's
// JSON form and the object class names.
#include <stdexcept>

#include <opencv2/core.hpp>

#include "database/dbManager.h"
#include "modules/face_detector.h"
#include "modules/face_recognizer.h"
#include "modules/object_detector.h"
#include "sdk/face_bounds.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"
#include "util/opencv_util.h"

namespace Qelvaris {

namespace {

constexpr uint32_t RECOGNITION_CHIP_SIDE = 112;

// Width times height taken from the two corners; for example, corners (10,20) and (50,80) give 40
// x 60 = 2400.
float boxArea(FaceBoxAndLandmarks const& face) {
    return (face.bottom_right.x - face.top_left.x) * (face.bottom_right.y - face.top_left.y);
}

}  // namespace

// A null image fails before the detector is fetched; the detector reads the image through a
// cv::Mat view made by Util::toMat.
ErrorCode SDK::detectFaces(std::shared_ptr<Image> const& image, std::vector<FaceBoxAndLandmarks>& faces) {
    if (!image) return ErrorCode::FAILED;
    const std::shared_ptr<FaceDetector> detector = impl->getFaceDetector();
    return detector->detectFaces(Util::toMat(*image), faces);
}

// found is cleared first, so every early return leaves it false; a detection error passes its own
// code through, while an image with no faces returns NO_ERROR with found false.
ErrorCode SDK::detectLargestFace(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks& face, bool& found) {
    found = false;
    std::vector<FaceBoxAndLandmarks> faces;
    const ErrorCode code = detectFaces(image, faces);
    if (code != ErrorCode::NO_ERROR || faces.empty()) return code;

    // The list is sorted by score, so on equal areas the better score stays.
    size_t largest = 0;
    float largestArea = boxArea(faces[0]);
    // The strict comparison keeps the earlier index on a tie: areas 100, 150, 150 pick index 1.
    for (size_t i = 1; i < faces.size(); i++) {
        const float area = boxArea(faces[i]);
        if (area > largestArea) {
            largest = i;
            largestArea = area;
        }
    }
    // Moved out, since faces is local and dropped on return.
    face = std::move(faces[largest]);
    found = true;
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::extractAlignedFace(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                                  std::shared_ptr<Facechip>& chip, int32_t marginLeft, int32_t marginTop,
                                  int32_t marginRight, int32_t marginBottom, float scale) {
    // The chip is replaced before any check, so each failure hands back a fresh chip and never the
    // caller's old one.
    chip = std::make_shared<Facechip>();
    // The chip size comes from the margins and scale alone; an empty size is refused together with
    // a pixel-less image or a face outside it.
    const cv::Size size = FaceRecognizer::alignedChipSize(marginLeft, marginTop, marginRight, marginBottom, scale);
    if (!hasPixels(image) || size.empty() || !faceWithinImage(*image, face, *impl->logger)) return ErrorCode::FAILED;

    chip->allocate(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
    // pixels views the chip's buffer, and alignFace fills it in place.
    cv::Mat pixels = Util::toMat(*chip);
    const ErrorCode code = FaceRecognizer::alignFace(Util::toMat(*image), face, pixels, marginLeft, marginTop,
                                                     marginRight, marginBottom, scale);
    // Alignment writes into the chip's own buffer; a chip it did not fill is handed back without pixels.
    if (code != ErrorCode::NO_ERROR) {
        chip = std::make_shared<Facechip>();
        return code;
    }
    // If alignFace had reallocated pixels instead of writing in place, the chip would keep a
    // buffer that alignment never filled.
    CV_Assert(pixels.data == chip->getData());
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint) {
    if (!chip) throw std::invalid_argument("The face chip to extract a faceprint from is missing");
    // A wrong size throws rather than returning an ErrorCode, unlike the other failures here.
    if (chip->getWidth() != RECOGNITION_CHIP_SIDE || chip->getHeight() != RECOGNITION_CHIP_SIDE)
        throw std::runtime_error("Error, aligned facechip must have dims 112x112 for face recognition");
    // The faceprint's metadata is set from the SDK before the recognizer fills the vector.
    impl->populateFaceprintMeta(faceprint);
    const std::shared_ptr<FaceRecognizer> recognizer = impl->getFaceRecognizer();
    return recognizer->getFaceFeatureVector(chip, faceprint);
}

ErrorCode SDK::getFaceFeatureVector(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                                    Faceprint& faceprint) {
    std::shared_ptr<Facechip> chip;
    // Zero margins and scale 1; if alignedChipSize does not give 112 x 112 for these, the chip
    // overload below throws.
    const ErrorCode code = extractAlignedFace(image, face, chip, 0, 0, 0, 0, 1.f);
    if (code != ErrorCode::NO_ERROR) return code;
    return getFaceFeatureVector(chip, faceprint);
}

ErrorCode SDK::getLargestFaceFeatureVector(std::shared_ptr<Image> const& image, Faceprint& faceprint, bool& found) {
    FaceBoxAndLandmarks face;
    const ErrorCode code = detectLargestFace(image, face, found);
    // No face gives NO_ERROR with found false, and the faceprint is left untouched.
    if (code != ErrorCode::NO_ERROR || !found) return code;
    return getFaceFeatureVector(image, face, faceprint);
}

ErrorCode SDK::getFaceFeatureVectors(std::vector<std::shared_ptr<Facechip>> const& chips,
                                     std::vector<Faceprint>& faceprints) {
    // One default faceprint per chip, replacing whatever the vector held; a null or wrongly sized
    // chip throws from the single-chip overload and ends the loop early.
    faceprints.assign(chips.size(), Faceprint());
    // Every chip is extracted; the first failure, if any, is the result.
    ErrorCode result = ErrorCode::NO_ERROR;
    for (size_t i = 0; i < chips.size(); i++) {
        const ErrorCode code = getFaceFeatureVector(chips[i], faceprints[i]);
        // Only the first non-success code is kept: codes NO_ERROR, FAILED, FILE_READ_FAIL give
        // FAILED.
        if (result == ErrorCode::NO_ERROR) result = code;
    }
    return result;
}

ErrorCode SDK::getSimilarity(Faceprint const& faceprint1, Faceprint const& faceprint2, float& matchProbability,
                             float& similarity) const {
    // The comparison is static on Impl and uses only the two faceprints and the SDK's logger.
    return Impl::compareFaceprints(faceprint1, faceprint2, matchProbability, similarity, *impl->logger);
}

std::string SDK::faceprintToJson(Faceprint const& faceprint) { return DbManager::faceprintToJson(faceprint); }

ErrorCode SDK::jsonToFaceprint(std::string const& json, Faceprint& faceprint) {
    // Parsed aside, so that text which fails halfway leaves the caller's faceprint as it was. The vector is
    // carried as the text gives it: the operations that use a faceprint check it themselves.
    Faceprint parsed;
    const ErrorCode code = DbManager::jsonToFaceprint(json, parsed);
    if (code != ErrorCode::NO_ERROR) return code;
    faceprint = std::move(parsed);
    return code;
}

std::string SDK::getObjectLabelString(ObjectLabel label) { return ObjectDetector::getLabelAsString(label); }

}  // namespace Qelvaris
