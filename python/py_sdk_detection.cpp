// The face road: detection, alignment, faceprint extraction, 1:1 comparison, the faceprint's JSON form and the
// object class names.
#include <stdexcept>

#include <pybind11/stl.h>

#include "python/py_sdk.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {
namespace py_binding {

void bindGetObjectLabelString(SdkClass& cls) {
    // Static, so it is callable on the class without an SDK instance; bound straight to the
    // member, whose return value pybind11 converts as is.
    cls.def_static("get_object_label_string", &SDK::getObjectLabelString, notNone("object_label"), R"doc(
        Converts an object label to a string.

        :param object_label: the label of a bounding box (:class:`qvsdk.BoundingBox.label`).
        :return: The string form of the label.
        )doc");
}

void bindFaceprintToJson(SdkClass& cls) {
    // Static as well: serialising a faceprint needs no SDK instance. The str returned is whatever
    // SDK::faceprintToJson produces, the same form json_to_faceprint reads back.
    cls.def_static("faceprint_to_json",
                   unlocked([](Faceprint const& faceprint) { return SDK::faceprintToJson(faceprint); }),
                   notNone("faceprint"), R"doc(
        Converts a :class:`qvsdk.Faceprint` into a JSON string.

        :param faceprint: the :class:`qvsdk.Faceprint` to convert.
        :return: The string form of the :class:`qvsdk.Faceprint`.
        )doc");
}

void bindJsonToFaceprint(SdkClass& cls) {
    cls.def_static(
        "json_to_faceprint",
        [](std::string const& json) {
            // Default-constructed, so a string that does not parse still yields a Faceprint object
            // next to the error code; the code tells whether it holds anything.
            Faceprint faceprint;
            // A static call, so no SDK instance is involved. ReleaseLock frees the interpreter
            // lock after the json argument has been copied into a std::string.
            ErrorCode code = SDK::jsonToFaceprint(json, faceprint);
            return std::make_tuple(code, std::move(faceprint));
        },
        py::arg("json_string"), ReleaseLock(), R"doc(
        Creates a :class:`qvsdk.Faceprint` from a JSON string, as :meth:`qvsdk.SDK.faceprint_to_json` writes it.

        :param json_string: the JSON string form of a :class:`qvsdk.Faceprint`.
        :return: The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.Faceprint` made from the string.
        )doc");
}

void bindGetLargestFaceFeatureVector(SdkClass& cls) {
    cls.def("get_largest_face_feature_vector", unlocked([](SDK& sdk, std::shared_ptr<Image> const& image) {
                Faceprint faceprint;
                // Starts false, so it stays False if the SDK leaves it unset.
                bool found = false;
                ErrorCode code = sdk.getLargestFaceFeatureVector(image, faceprint, found);
                // The order is (code, faceprint, found), unlike the identify bindings, which put
                // found before their result.
                return std::make_tuple(code, std::move(faceprint), found);
            }),
            notNone("qv_image"), R"doc(
        Detects the largest face in the image and returns the corresponding feature vector.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :return: The :class:`qvsdk.ERRORCODE`, the :class:`qvsdk.Faceprint` and a bool telling whether a face was
            detected, in that order. When no face was detected the :class:`qvsdk.Faceprint` is empty.
        )doc");
}

void bindDetectLargestFace(SdkClass& cls) {
    cls.def("detect_largest_face", unlocked([](SDK& sdk, std::shared_ptr<Image> const& image) {
                // Default-constructed, so a FaceBoxAndLandmarks is returned even when found is
                // False.
                FaceBoxAndLandmarks face;
                bool found = false;
                // Only the found flag and the face reach Python, as (found, face); no error code
                // is returned by this binding.
                sdk.detectLargestFace(image, face, found);
                return std::make_tuple(found, std::move(face));
            }),
            notNone("qv_image"), R"doc(
        Detects the largest face in the image.
        The detector has a small false-positive rate: filtering out faces with a score below 0.85 brings it near
        zero, or the :class:`qvsdk.FACEDETECTIONFILTER` configuration option can filter the faces.
        See :meth:`qvsdk.SDK.detect_faces` for the range of face sizes detected.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :return: A bool telling whether a face was detected and the corresponding
            :class:`qvsdk.FaceBoxAndLandmarks`, in that order.
        )doc");
}

void bindDetectFaces(SdkClass& cls) {
    cls.def("detect_faces", unlocked([](SDK& sdk, std::shared_ptr<Image> const& image) {
                std::vector<FaceBoxAndLandmarks> faces;
                // detectFaces fills the vector, and the binding returns it alone as a list, with
                // no error code. An empty list is therefore the only result when nothing is found.
                sdk.detectFaces(image, faces);
                return faces;
            }),
            notNone("qv_image"), R"doc(
        Detects all the faces in the image and returns their bounding boxes and facial landmarks.
        The detector has a small false-positive rate: filtering out faces with a score below 0.85 brings it near
        zero, or the :class:`qvsdk.FACEDETECTIONFILTER` configuration option can filter the faces.
        The detector covers a scale range of about 5 octaves whose lower end is
        :class:`qvsdk.ConfigurationOptions.smallest_face_height` (40: up to about 1280 pixels); faces near the lower
        end are found less reliably (with the default filter and 40, about 7 in 10 faces 70 to 106 pixels high), so
        set it to about half the height of the smallest faces to be found.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :return: A list of :class:`qvsdk.FaceBoxAndLandmarks`, one per detected face, sorted by descending face
            score; empty when no face is found.
        )doc");
}

void bindGetSimilarity(SdkClass& cls) {
    // The SDK is taken as const here, and the binding has no ReleaseLock, so the comparison runs
    // with the interpreter lock held.
    cls.def(
        "get_similarity",
        [](SDK const& sdk, Faceprint const& faceprint1, Faceprint const& faceprint2) {
            // Both outputs start at 0, so any the SDK leaves unset come back as 0.0.
            float matchProbability = 0.f;
            float similarity = 0.f;
            // The call writes probability before similarity, matching the returned tuple (code,
            // probability, similarity).
            ErrorCode code = sdk.getSimilarity(faceprint1, faceprint2, matchProbability, similarity);
            return std::make_tuple(code, matchProbability, similarity);
        },
        notNone("feature_vector_1"), notNone("feature_vector_2"), R"doc(
        Compute the similarity of the given feature vectors.

        :param feature_vector_1: the first :class:`qvsdk.Faceprint` to compare.
        :param feature_vector_2: the second :class:`qvsdk.Faceprint` to compare.
        :return: The :class:`qvsdk.ERRORCODE`, the match probability and the similarity score, in that order.
            The match probability is the probability that the two faces' feature vectors are a match; the
            similarity is the computed similarity score.
        )doc");
}

void bindExtractAlignedFace(SdkClass& cls) {
    cls.def(
        "extract_aligned_face",
        [](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, int32_t marginLeft,
           int32_t marginTop, int32_t marginRight, int32_t marginBottom, float scale) {
            // Filled by extractAlignedFace; it is returned only when that call reports NO_ERROR.
            std::shared_ptr<Facechip> chip;
            // Any other code becomes a Python RuntimeError through pybind11's std::runtime_error
            // translation. The binding therefore returns the chip alone, and the specific
            // ErrorCode is not passed on.
            if (sdk.extractAlignedFace(image, face, chip, marginLeft, marginTop, marginRight, marginBottom, scale) !=
                ErrorCode::NO_ERROR)
                throw std::runtime_error("There was an error extracting the face chip");
            // A shared_ptr, so the Python object shares ownership of the Facechip with any other
            // holder.
            return chip;
        },
        notNone("qv_image"), notNone("face_box_and_landmarks"), py::arg("margin_left") = 0, py::arg("margin_top") = 0,
        py::arg("margin_right") = 0, py::arg("margin_bottom") = 0, py::arg("scale") = 1.0, R"doc(
        Extract the aligned face chip.
        Changing the margins and scale changes the size of the chip. When the chip is to be used by the SDK's own
        algorithms (face recognition, for example), leave the margins and scale at their defaults.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` returned by
            :meth:`qvsdk.SDK.detect_largest_face` or :meth:`qvsdk.SDK.detect_faces`.
        :param margin_left: adds a margin to the left of the chip (default 0).
        :param margin_top: adds a margin to the top of the chip (default 0).
        :param margin_right: adds a margin to the right of the chip (default 0).
        :param margin_bottom: adds a margin to the bottom of the chip (default 0).
        :param scale: changes the scale of the chip (default 1).
        :return: The :class:`qvsdk.QVFacechip`.
        )doc");
}

void bindGetFaceFeatureVector(SdkClass& cls) {
    // First of two overloads under one name. pybind11 tries them in registration order, and this
    // one matches a single Facechip argument.
    cls.def("get_face_feature_vector", unlocked([](SDK& sdk, std::shared_ptr<Facechip> const& chip) {
                Faceprint faceprint;
                // The chip must be the 112 x 112 one produced with the default margins and scale;
                // that size is checked, if at all, by the SDK and not here.
                ErrorCode code = sdk.getFaceFeatureVector(chip, faceprint);
                return std::make_tuple(code, std::move(faceprint));
            }),
            notNone("aligned_face_image"), R"doc(
        Return the corresponding feature vector for the given aligned face image.

        :param aligned_face_image: the :class:`qvsdk.QVFacechip` of the aligned face. It must be 112 x 112 pixels,
            so the default margins and scale must be used in :meth:`qvsdk.SDK.extract_aligned_face`.
        :return: The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.Faceprint`, in that order.
        )doc");

    // Second overload, chosen when an image and a FaceBoxAndLandmarks are passed; it works from
    // the image and the detected face instead of an aligned chip.
    cls.def("get_face_feature_vector",
            unlocked([](SDK& sdk, std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face) {
                Faceprint faceprint;
                // Same output pattern as the chip overload: a default Faceprint filled by the SDK,
                // returned with its code.
                ErrorCode code = sdk.getFaceFeatureVector(image, face, faceprint);
                return std::make_tuple(code, std::move(faceprint));
            }),
            notNone("qv_image"), notNone("face_box_and_landmarks"), R"doc(
        Extract the face feature vector from the face box.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param face_box_and_landmarks: the :class:`qvsdk.FaceBoxAndLandmarks` returned by
            :meth:`qvsdk.SDK.detect_faces` or :meth:`qvsdk.SDK.detect_largest_face`.
        :return: The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.Faceprint`, in that order.
        )doc");
}

void bindGetFaceFeatureVectors(SdkClass& cls) {
    // The whole list is converted to a vector of shared_ptr<Facechip> before the call, so the
    // batch runs on C++ objects only. Here the argument has a plain py::arg rather than notNone.
    cls.def("get_face_feature_vectors", unlocked([](SDK& sdk, std::vector<std::shared_ptr<Facechip>> const& chips) {
                std::vector<Faceprint> faceprints;
                ErrorCode code = sdk.getFaceFeatureVectors(chips, faceprints);
                // Python receives (code, faceprints), with the vector converted to a list of
                // Faceprint.
                return std::make_tuple(code, std::move(faceprints));
            }),
            py::arg("aligned_face_images"), R"doc(
        Extracts the face feature vectors from the aligned face images.
        The batch method raises throughput when inference runs on a GPU.

        :param aligned_face_images: a list of :class:`qvsdk.QVFacechip`, each 112 x 112 pixels.
        :return: The :class:`qvsdk.ERRORCODE` and a list of :class:`qvsdk.Faceprint`, in that order.
        )doc");
}

}  // namespace py_binding
}  // namespace Qelvaris
