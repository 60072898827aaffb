// The module slots of an SDK: which modules start-up builds, the getters that build a module on first use, and
// the way to the process-wide matcher.
#include <memory>
#include <stdexcept>
#include <string>

#include "matcher/matcher.h"
#include "matcher/matcherFactory.h"
#include "modules/active_spoof.h"
#include "modules/face_detector.h"
#include "modules/face_landmark.h"
#include "modules/face_orientation.h"
#include "modules/face_recognizer.h"
#include "modules/glasses_detector.h"
#include "modules/liveness.h"
#include "modules/mask_detector.h"
#include "modules/object_detector.h"
#include "modules/pose_estimator.h"
#include "modules/spoof.h"
#include "sdk/impl.h"

namespace Qelvaris {

namespace {

// Builds the slot's module from these arguments when the slot asks for one; the arguments are
// taken by reference, so they must outlive the call to slot.get.
template <typename Module, typename... Args>
std::shared_ptr<Module> fill(SDK::Impl::Slot<Module>& slot, Args const&... args) {
    return slot.get([&] { return std::make_shared<Module>(args...); });
}

}  // namespace

// Builds each module whose flag is set, together with the modules that feature calls on; glasses
// detection has no flag here and is built only by its getter.
void SDK::Impl::initModules(InitializeModule const& flags) {
    if (flags.face_detector) getFaceDetector();
    if (flags.face_recognizer) getFaceRecognizer();
    if (flags.object_detector) getObjectDetector();
    // Body pose estimation also builds the object detector.
    if (flags.bodypose_estimator) {
        getPoseEstimator();
        getObjectDetector();
    }
    // Liveness and active spoof each also build the landmark module.
    if (flags.liveness) {
        getLiveness();
        getFaceLandmark();
    }
    if (flags.active_spoof) {
        getActiveSpoof();
        getFaceLandmark();
    }
    if (flags.landmark_detector) getFaceLandmark();
    // Passive spoof builds five modules: the face detector, liveness, landmarks, the mask detector
    // and spoof.
    if (flags.passive_spoof) {
        getFaceDetector();
        getLiveness();
        getFaceLandmark();
        getMaskDetector();
        getSpoof();
    }
    if (flags.mask_detector) getMaskDetector();
    if (flags.face_orientation_detector) getFaceOrientationDetector();
}

std::shared_ptr<ObjectDetector> SDK::Impl::getObjectDetector() {
    return fill(objectDetector, options, internalConfig, logger);
}

std::shared_ptr<PoseEstimator> SDK::Impl::getPoseEstimator() {
    return fill(poseEstimator, options, internalConfig, logger);
}

std::shared_ptr<FaceDetector> SDK::Impl::getFaceDetector() {
    return fill(faceDetector, options, internalConfig, logger);
}

std::shared_ptr<FaceRecognizer> SDK::Impl::getFaceRecognizer() {
    return fill(faceRecognizer, options, internalConfig, logger);
}

std::shared_ptr<Liveness> SDK::Impl::getLiveness() { return fill(liveness, options, internalConfig, logger); }

std::shared_ptr<Spoof> SDK::Impl::getSpoof() { return fill(spoof, options, internalConfig, logger); }

std::shared_ptr<FaceLandmark> SDK::Impl::getFaceLandmark() {
    return fill(faceLandmark, options, internalConfig, logger);
}

std::shared_ptr<MaskDetector> SDK::Impl::getMaskDetector() {
    return fill(maskDetector, options, internalConfig, logger);
}

// Built from the internal settings alone, without the options or the logger.
std::shared_ptr<GlassesDetector> SDK::Impl::getGlassesDetector() { return fill(glassesDetector, internalConfig); }

std::shared_ptr<ActiveSpoof> SDK::Impl::getActiveSpoof() { return fill(activeSpoof, options, logger); }

std::shared_ptr<FaceOrientationDetector> SDK::Impl::getFaceOrientationDetector() {
    return fill(faceOrientationDetector, options, internalConfig, logger);
}

// The factory hands back the matcher shared by the process. When its store was set up with
// settings other than these options, the mismatch is logged and thrown as a runtime_error, so no
// caller gets a matcher that disagrees with its SDK.
Matcher* SDK::Impl::getMatcher() const {
    Matcher* matcher = MatcherFactory::getMatcher(options, internalConfig, logger);
    const std::string mismatch = matcher->storeSettingsMismatch(options);
    if (!mismatch.empty()) {
        logger->error("{}", mismatch);
        throw std::runtime_error(mismatch);
    }
    // Set only once the check has passed, so a call that throws leaves it as it was.
    matcherUsed = true;
    return matcher;
}

}  // namespace Qelvaris
