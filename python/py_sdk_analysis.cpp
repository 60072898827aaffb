// Face analysis: landmarks, head orientation, blink, image quality, rotation, exposure, mask, glasses and the
// passive and active spoof checks.
#include <pybind11/stl.h>

#include "python/py_sdk.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {
namespace py_binding {

namespace {

// A landmark list argument: exactly 106 points.
struct LandmarkList {
    // Value-initialised; a successful load overwrites every element, since it compares the
    // sequence length with points.size() first.
    FaceLandmarks points{};
};

}  // namespace

}  // namespace py_binding
}  // namespace Qelvaris

namespace pybind11 {
namespace detail {

// Converts a Python sequence of exactly 106 Point objects. Anything else (another length, an element that is not a
// Point, None among them) does not convert, so the call ends in the binding's TypeError for incompatible arguments.
template <>
class type_caster<Qelvaris::py_binding::LandmarkList> {
    using PointCaster = make_caster<Qelvaris::Point<float>>;

  public:
    // Fills value from a Python sequence. Returning false leaves pybind11 to try other overloads
    // and finally raise TypeError. The conversion flag is ignored, so ints or tuples are never
    // coerced into points.
    bool load(handle source, bool) {
        // str and bytes are sequences too and are refused here, so a string of 106 characters
        // cannot reach the element checks.
        if (!isinstance<sequence>(source) || isinstance<str>(source) || isinstance<bytes>(source)) return false;
        const auto items = reinterpret_borrow<sequence>(source);
        // The length is checked before any element, so a list of 105 or 107 points fails without
        // touching value.
        if (items.size() != value.points.size()) return false;
        for (size_t i = 0; i < value.points.size(); i++) {
            // items[i] goes through the sequence protocol, so tuples and other sequence types work
            // as well as lists.
            const object item = items[i];
            // The isinstance test turns None or another type into a failed load instead of a cast
            // exception.
            if (!isinstance<Qelvaris::Point<float>>(item)) return false;
            // Copies the point, so later changes to the Python Point do not reach this list.
            value.points[i] = item.cast<Qelvaris::Point<float> const&>();
        }
        return true;
    }

    // Declares the caster's value member and the signature name, List[...[106]], built from the
    // Point caster's own name; it appears in signatures and TypeError messages.
    PYBIND11_TYPE_CASTER(Qelvaris::py_binding::LandmarkList,
                         const_name("List[") + PointCaster::name + const_name("[106]]"));
};

}  // namespace detail
}  // namespace pybind11

namespace Qelvaris {
namespace py_binding {

// Bound directly from the SDK member: the image is pinned and the face copied before the lock is
// released, and only the error code comes back.
void bindCheckFaceImageExposure(SdkClass& cls) {
    cls.def("check_face_image_exposure", unlocked(&SDK::checkFaceImageExposure), notNone("qv_image"),
            notNone("face_box_and_landmarks"), R"doc(
        Determines whether the image is over- or under-exposed, which indicates lighting unfit for face recognition.

        :param qv_image: the input :class:`qvsdk.QVImage`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` of the face to analyse.
        :return: The :class:`qvsdk.ERRORCODE`: NO_ERROR when the exposure is correct, TOO_DARK or TOO_BRIGHT
            otherwise.
        )doc");
}

// The 106 landmarks come back as a list of Points; detect_active_spoof takes such a list for each
// of its two faces.
void bindGetFaceLandmarks(SdkClass& cls) {
    cls.def("get_face_landmarks",
            unlocked([](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face) {
                // Starts value-initialised and goes back to Python beside the code once the lock
                // is retaken.
                FaceLandmarks landmarks{};
                ErrorCode code = sdk.getFaceLandmarks(image, face, landmarks);
                return std::make_tuple(code, landmarks);
            }),
            notNone("qv_image"), notNone("face_box_and_landmarks"), R"doc(
        Obtains the 106 face landmarks.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` returned by
            :meth:`qvsdk.SDK.detect_faces` or :meth:`qvsdk.SDK.detect_largest_face`.
        :return: The :class:`qvsdk.ERRORCODE` and the list of the 106 landmark points (:class:`qvsdk.Point`), in
            that order.
        )doc");
}

// Bound without unlocked or ReleaseLock, so the operation runs with the interpreter lock held and
// reads image and face through references into their Python objects.
void bindEstimateHeadOrientation(SdkClass& cls) {
    cls.def(
        "estimate_head_orientation",
        [](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face) {
            // The angles start at zero, so each returned value is defined before the operation
            // writes it.
            float yaw = 0.f, pitch = 0.f, roll = 0.f;
            ErrorCode code = sdk.estimateHeadOrientation(image, face, yaw, pitch, roll);
            return std::make_tuple(code, yaw, pitch, roll);
        },
        notNone("qv_image"), notNone("face_box_and_landmarks"), R"doc(
        Estimates the head orientation from the detected facial landmarks.
        Works only where the face is at least 100 pixels in height; a smaller face returns
        :class:`qvsdk.ERRORCODE`.FACE_TOO_SMALL.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` returned by
            :meth:`qvsdk.SDK.detect_faces` or :meth:`qvsdk.SDK.detect_largest_face`.
        :return: The :class:`qvsdk.ERRORCODE`, the yaw, the pitch and the roll, in that order; the angles are in
            radians.
        )doc");
}

// Only the chip is passed; unlocked pins it through Facechip::share before releasing the lock.
void bindEstimateFaceImageQuality(SdkClass& cls) {
    cls.def("estimate_face_image_quality", unlocked([](SDK& sdk, std::shared_ptr<Facechip> const& chip) {
                // quality starts at 0, the low end of the documented range of 0 to 1.
                float quality = 0.f;
                ErrorCode code = sdk.estimateFaceImageQuality(chip, quality);
                return std::make_tuple(code, quality);
            }),
            notNone("aligned_face_image"), R"doc(
        Estimates the image quality for face recognition.

        :param aligned_face_image: the :class:`qvsdk.QVFacechip` returned by :meth:`qvsdk.SDK.extract_aligned_face`,
            112 x 112 pixels (default margins and scale).
        :return: The :class:`qvsdk.ERRORCODE` and the quality score, in that order. The score lies between 0 and 1,
            1 being perfect quality; a threshold of 0.999 is suggested as a filter for enrolment images.
        )doc");
}

// Needs the image and the face; this argument is named target_face, where the other methods use
// face_box_and_landmarks.
void bindDetectBlink(SdkClass& cls) {
    cls.def("detect_blink",
            unlocked([](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face) {
                // Default-constructed; it is returned by value in the tuple and converted into a
                // new BlinkState object in Python.
                BlinkState state;
                ErrorCode code = sdk.detectBlink(image, face, state);
                return std::make_tuple(code, state);
            }),
            notNone("qv_image"), notNone("target_face"), R"doc(
        Tells whether the eyes of the given face are open or closed.
        The default thresholds minimise false positives (an open eye classified as a blink) at the cost of more
        false negatives (a closed eye classified as open); callers may apply their own thresholds to the members of
        :class:`qvsdk.BlinkState`. Blink detection works poorly with eyeglasses, which
        :meth:`qvsdk.SDK.detect_glasses` detects.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param target_face: the :class:`qvsdk.FaceBoxAndLandmarks` of the face on which to run blink detection.
        :return: The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.BlinkState`, in that order; the code is an error
            when the face is not frontal.
        )doc");
}

// Three arguments: the pinned image, a copy of the face and the stage value; the SDK's result code
// is returned as is.
void bindCheckSpoofImageFaceSize(SdkClass& cls) {
    cls.def("check_spoof_image_face_size", unlocked(&SDK::checkSpoofImageFaceSize), notNone("qv_image"),
            notNone("face_box_and_landmarks"), notNone("active_spoof_state"), R"doc(
        Ensures that the face size meets the requirements of the active spoof check. Its return value must be
        examined.
        Active spoof works by analysing how a person's face changes as it comes closer to the camera, and therefore
        expects the face at a certain distance: about 18 inches from the camera in the far image and 7 to 8 inches
        in the near image. Call it on both images before :meth:`qvsdk.SDK.detect_active_spoof`.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` of the face on which to run active
            spoof detection.
        :param active_spoof_state: the stage of the image, :class:`qvsdk.ACTIVESPOOFSTAGE`.NEAR or FAR.
        :return: The :class:`qvsdk.ERRORCODE`: NO_ERROR means the image is eligible for active spoof detection,
            FACE_TOO_CLOSE or FACE_TOO_FAR that it is not.
        )doc");
}

// ReleaseLock fits here because the LandmarkList caster converts both landmark lists into values
// it owns, so no Python object is read after the lock goes.
void bindDetectActiveSpoof(SdkClass& cls) {
    cls.def(
        "detect_active_spoof",
        [](SDK& sdk, LandmarkList const& nearLandmarks, LandmarkList const& farLandmarks) {
            // score and label start at 0 and FAKE, so the tuple holds defined values.
            float score = 0.f;
            SpoofLabel label = SpoofLabel::FAKE;
            // The arguments carry no notNone: None is refused by the caster's sequence test
            // instead.
            ErrorCode code = sdk.detectActiveSpoof(nearLandmarks.points, farLandmarks.points, score, label);
            return std::make_tuple(code, score, label);
        },
        py::arg("near_face_landmarks"), py::arg("far_face_landmarks"), ReleaseLock(), R"doc(
        Detects whether there is a presentation attack attempt.
        :meth:`qvsdk.SDK.check_spoof_image_face_size` must have been called on both input faces first.

        :param near_face_landmarks: the 106 landmarks of the near face, from :meth:`qvsdk.SDK.get_face_landmarks`.
        :param far_face_landmarks: the 106 landmarks of the far face, from :meth:`qvsdk.SDK.get_face_landmarks`.
        :return: The :class:`qvsdk.ERRORCODE`, the spoof score and the :class:`qvsdk.SPOOFLABEL`, in that order.
        )doc");
}

// Bound without a call guard, so it holds the interpreter lock throughout; threshold arrives as a
// float converted from the Python number, and is 0.75 when omitted.
void bindDetectSpoof(SdkClass& cls) {
    cls.def(
        "detect_spoof",
        [](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, float threshold) {
            // A face that did not pass the checks is never reported as real.
            SpoofLabel label = SpoofLabel::FAKE;
            float score = 0.f;
            ErrorCode code = sdk.detectSpoof(image, face, label, score, threshold);
            return std::make_tuple(code, label, score);
        },
        notNone("qv_image"), notNone("face_box_and_landmarks"), py::arg("threshold") = 0.75, R"doc(
        Detects whether there is a spoof attempt and returns the spoof score.
        Passive spoof detection works only on "selfie-style" images, where the face is up close and fills most of
        the frame.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` returned by
            :meth:`qvsdk.SDK.detect_faces` or :meth:`qvsdk.SDK.detect_largest_face`.
        :param threshold: the spoof score above which the image counts as real (default 0.75); choose it with the
            help of ROC curves.
        :return: The :class:`qvsdk.ERRORCODE`, the :class:`qvsdk.SPOOFLABEL` and the spoof score, in that order.
        )doc");
}

// Holds the interpreter lock throughout, as it has no call guard.
void bindGetFaceImageRotation(SdkClass& cls) {
    cls.def(
        "get_face_image_rotation",
        [](SDK& sdk, std::shared_ptr<Image> const& image) {
            // ROTATE_0 is the value returned unless the operation writes another.
            RotateFlags rotation = RotateFlags::ROTATE_0;
            ErrorCode code = sdk.getFaceImageRotation(image, rotation);
            return std::make_tuple(code, rotation);
        },
        notNone("qv_image"), R"doc(
        Detects the orientation of a face image and returns the rotation required to reach neutral orientation.
        Because it adds overhead, it is advised only for offline processing (reading a database of images, for
        example); a video stream does not need it, since all its frames share one orientation.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :return: The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.ROTATEFLAGS` value, in that order; the value can
            be passed directly to :meth:`qvsdk.QVImage.rotate`.
        )doc");
}

// pybind11/stl.h converts the chip list into a vector of shared pointers, which is passed on
// without pinning; the lock stays held during the call.
void bindDetectMasks(SdkClass& cls) {
    cls.def(
        "detect_masks",
        [](SDK& sdk, std::vector<std::shared_ptr<Facechip>> const& chips) {
            std::vector<MaskLabel> labels;
            ErrorCode code = sdk.detectMasks(chips, labels);
            // labels are moved into the tuple and converted to a Python list of MASKLABEL values
            // after the call.
            return std::make_tuple(code, std::move(labels));
        },
        py::arg("chips"), R"doc(
        Detects whether the faces are wearing a mask.
        The batch method raises throughput when inference runs on a GPU.

        :param chips: a list of :class:`qvsdk.QVFacechip` on which to run mask detection.
        :return: The :class:`qvsdk.ERRORCODE` and a list of :class:`qvsdk.MASKLABEL`, in that order.
        )doc");
}

// Single-face variant on a full image and face box, unlike detect_masks, which takes chips.
void bindDetectMask(SdkClass& cls) {
    cls.def("detect_mask", unlocked([](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face) {
                // label starts as MASK, which is what comes back unless the operation writes
                // another label.
                MaskLabel label = MaskLabel::MASK;
                ErrorCode code = sdk.detectMask(image, face, label);
                return std::make_tuple(code, label);
            }),
            notNone("qv_image"), notNone("face_box_and_landmarks"), R"doc(
        Detects whether there is a mask on the face in the given image.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` returned by
            :meth:`qvsdk.SDK.detect_faces` or :meth:`qvsdk.SDK.detect_largest_face`.
        :return: The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.MASKLABEL`, in that order.
        )doc");
}

// Pinned image and copied face as in detect_mask, with a score returned beside the label.
void bindDetectGlasses(SdkClass& cls) {
    cls.def("detect_glasses",
            unlocked([](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face) {
                // label and score start at NO_GLASSES and 0, the values returned unless the
                // operation writes others.
                GlassesLabel label = GlassesLabel::NO_GLASSES;
                float score = 0.f;
                ErrorCode code = sdk.detectGlasses(image, face, label, score);
                return std::make_tuple(code, label, score);
            }),
            notNone("qv_image"), notNone("face_box_and_landmarks"), R"doc(
        Detects whether there are eyeglasses on the face in the given image.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` returned by
            :meth:`qvsdk.SDK.detect_faces` or :meth:`qvsdk.SDK.detect_largest_face`.
        :return: The :class:`qvsdk.ERRORCODE`, the :class:`qvsdk.GLASSESLABEL` and the glasses score, in that order.
            The score can serve for a custom threshold that suits the use case better; by default a score greater
            than 0.0 means glasses were detected.
        )doc");
}

}  // namespace py_binding
}  // namespace Qelvaris
