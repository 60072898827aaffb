// The call-wrapper convention of the SDK class's methods.
//
// Every method is bound by a function of its own (bindXxx below), and defineSdk calls them in method order, so a
// new operation is one binder in the file of its group and one line in defineSdk. The binders share the rules:
//  - Arguments are converted by pybind11 with the interpreter lock held. An image, chip or record argument is
//    declared with `notNone`, so None is refused with TypeError and an operation never sees an empty pointer.
//  - A method that runs without the interpreter lock is declared with `ReleaseLock`: the lock is released after the
//    arguments are converted and taken back before the result is converted, also when the operation throws. Its
//    body therefore works on native values only and returns native values (a code, or a tuple headed by it).
//  - Native exceptions are not caught: after the lock is back, pybind11's standard translation turns each into
//    the Python exception of its kind (runtime_error and other std::exception: RuntimeError; invalid_argument,
//    domain_error, length_error, range_error: ValueError; out_of_range: IndexError; overflow_error: OverflowError;
//    bad_alloc: MemoryError; anything else: RuntimeError "Caught an unknown exception!").
#pragma once

#include "python/py_common.h"

namespace Qelvaris {
namespace py_binding {

using ReleaseLock = py::call_guard<py::gil_scoped_release>;

inline py::arg notNone(const char* name) { return py::arg(name).none(false); }

// py_sdk_image.cpp
void bindPreprocessImage(SdkClass& cls);

// py_sdk_detection.cpp
void bindGetObjectLabelString(SdkClass& cls);
void bindFaceprintToJson(SdkClass& cls);
void bindJsonToFaceprint(SdkClass& cls);
void bindGetLargestFaceFeatureVector(SdkClass& cls);
void bindDetectLargestFace(SdkClass& cls);
void bindDetectFaces(SdkClass& cls);
void bindGetSimilarity(SdkClass& cls);
void bindExtractAlignedFace(SdkClass& cls);
void bindGetFaceFeatureVector(SdkClass& cls);
void bindGetFaceFeatureVectors(SdkClass& cls);

// py_sdk_analysis.cpp
void bindCheckFaceImageExposure(SdkClass& cls);
void bindGetFaceLandmarks(SdkClass& cls);
void bindEstimateHeadOrientation(SdkClass& cls);
void bindEstimateFaceImageQuality(SdkClass& cls);
void bindDetectBlink(SdkClass& cls);
void bindCheckSpoofImageFaceSize(SdkClass& cls);
void bindDetectActiveSpoof(SdkClass& cls);
void bindDetectSpoof(SdkClass& cls);
void bindGetFaceImageRotation(SdkClass& cls);
void bindDetectMasks(SdkClass& cls);
void bindDetectMask(SdkClass& cls);
void bindDetectGlasses(SdkClass& cls);

// py_sdk_collections.cpp
void bindCreateDatabaseConnection(SdkClass& cls);
void bindCreateLoadCollection(SdkClass& cls);
void bindCreateCollection(SdkClass& cls);
void bindLoadCollection(SdkClass& cls);
void bindDeleteCollection(SdkClass& cls);
void bindRemoveByUUID(SdkClass& cls);
void bindRemoveByIdentity(SdkClass& cls);
void bindGetCollectionNames(SdkClass& cls);
void bindGetCollectionMetadata(SdkClass& cls);
void bindGetCollectionIdentities(SdkClass& cls);
void bindEnrollFaceprint(SdkClass& cls);
void bindIdentifyTopCandidates(SdkClass& cls);
void bindIdentifyTopCandidate(SdkClass& cls);
void bindBatchIdentifyTopCandidate(SdkClass& cls);

// py_sdk_objects.cpp
void bindDrawObjectLabels(SdkClass& cls);
void bindDetectObjects(SdkClass& cls);
void bindEstimatePose(SdkClass& cls);
void bindDrawPose(SdkClass& cls);

}  // namespace py_binding
}  // namespace Qelvaris
