// The call-wrapper convention of the SDK class's methods.
//
// Every method is bound by a function of its own (bindXxx below), and defineSdk calls them in method order, so a
// new operation is one binder in the file of its group and one line in defineSdk. The binders share the rules:
//  - Arguments are converted by pybind11 with the interpreter lock held. An image, chip or record argument is
//    declared with `notNone`, so None is refused with TypeError and an operation never sees an empty pointer.
//  - A method that runs without the interpreter lock works on its own copies of what it reads, taken while the
//    lock is still held: another thread may change a record, resize an image or reload a chip the moment the lock
//    is released. pybind11 hands records (Faceprint, FaceBoxAndLandmarks, ...) over by reference into the Python
//    object, and a call guard releases the lock before by-value parameters are copied, so such a method is bound
//    through `unlocked(...)`, which copies each record and pins each image or chip (Image::share) first, then
//    releases the lock around the operation. `ReleaseLock` remains for methods whose arguments pybind11 already
//    converts into values of its own (numbers, strings, lists). The body works on native values only and returns
//    native values (a code, or a tuple headed by it); the lock is taken back before the result is converted, also
//    when the operation throws.
//  - Images and chips carry no lock of their own. A pinned image keeps its pixels while the caller resizes or
//    rotates the image (those install a new buffer), but drawing into an image (draw_object_labels, draw_pose)
//    while another call reads it is not supported: the reader may see half-drawn pixels.
//  - Native exceptions are not caught: after the lock is back, the module's translation (py_errors.cpp) turns each
//    into the Python exception of its kind (runtime_error and other std::exception: RuntimeError; invalid_argument,
//    domain_error, length_error, range_error: ValueError; out_of_range: IndexError; overflow_error: OverflowError;
//    bad_alloc: MemoryError; anything else: RuntimeError "Caught an unknown exception!"), with any bytes of the
//    message that are not UTF-8 replaced.
#pragma once

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "python/py_common.h"

namespace Qelvaris {
namespace py_binding {

using ReleaseLock = py::call_guard<py::gil_scoped_release>;

inline py::arg notNone(const char* name) { return py::arg(name).none(false); }

// What an operation bound through `unlocked` gets of each argument (see above): the SDK itself, a share of each
// image's or chip's current pixels, a copy of everything else.
inline SDK& pinned(SDK& sdk) { return sdk; }
std::shared_ptr<Image> pinned(std::shared_ptr<Image> const& image);
std::shared_ptr<Facechip> pinned(std::shared_ptr<Facechip> const& chip);
std::vector<std::shared_ptr<Facechip>> pinned(std::vector<std::shared_ptr<Facechip>> const& chips);
template <typename T>
T pinned(T const& value) {
    return value;
}

template <typename Operation, typename Result, typename... Args>
auto unlockedCall(Operation operation, Result (Operation::*)(Args...) const) {
    return [operation](Args... args) -> Result {
        std::tuple<decltype(pinned(args))...> copies(pinned(args)...);
        py::gil_scoped_release release;
        return std::apply(operation, copies);
    };
}

// `operation` (a lambda) bound to run without the interpreter lock on pinned arguments.
template <typename Operation>
auto unlocked(Operation operation) {
    return unlockedCall(operation, &Operation::operator());
}

// The same for an SDK method bound directly.
template <typename Result, typename... Args>
auto unlocked(Result (SDK::*method)(Args...)) {
    return unlocked([method](SDK& sdk, Args... args) -> Result { return (sdk.*method)(args...); });
}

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
