// The SDK class: constructors, the version, and its operations in method order.
#include <new>
#include <stdexcept>

#include "python/py_sdk.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {
namespace py_binding {

namespace {

// Internal, for the module's own tests: throws the native exception named by `kind` from a method that runs
// without the interpreter lock, the way an operation would.
void throwNative(std::string const& kind, std::string const& message) {
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "invalid_argument") throw std::invalid_argument(message);
    if (kind == "domain_error") throw std::domain_error(message);
    if (kind == "length_error") throw std::length_error(message);
    if (kind == "range_error") throw std::range_error(message);
    if (kind == "out_of_range") throw std::out_of_range(message);
    if (kind == "overflow_error") throw std::overflow_error(message);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "logic_error") throw std::logic_error(message);
    throw kind;  // not a std::exception
}

}  // namespace

void defineSdk(SdkClass& cls) {
    cls.def(py::init<>(), R"doc(
        Initialize the SDK using default configuration options.
        )doc")
        .def(py::init<ConfigurationOptions const&>(), notNone("configuration_options"), R"doc(
        Initialize the SDK using custom configuration options.

        :Parameters:
            **configuration_options** - custom configuration options.
        )doc")
        .def_static("get_version", &SDK::getVersion, R"doc(
        Gets the version-build number of the SDK.

        :return: The SDK version.
        )doc");

    // The operations, in method order.
    bindGetObjectLabelString(cls);
    bindCheckFaceImageExposure(cls);
    bindFaceprintToJson(cls);
    bindJsonToFaceprint(cls);
    bindPreprocessImage(cls);
    bindDrawObjectLabels(cls);
    bindDetectObjects(cls);
    bindGetLargestFaceFeatureVector(cls);
    bindDetectLargestFace(cls);
    bindGetFaceLandmarks(cls);
    bindDetectFaces(cls);
    bindGetSimilarity(cls);
    bindExtractAlignedFace(cls);
    bindGetFaceFeatureVector(cls);
    bindGetFaceFeatureVectors(cls);
    bindEstimateHeadOrientation(cls);
    bindEstimatePose(cls);
    bindDrawPose(cls);
    bindEstimateFaceImageQuality(cls);
    bindDetectBlink(cls);
    bindCreateDatabaseConnection(cls);
    bindCreateLoadCollection(cls);
    bindCreateCollection(cls);
    bindLoadCollection(cls);
    bindDeleteCollection(cls);
    bindCheckSpoofImageFaceSize(cls);
    bindRemoveByUUID(cls);
    bindRemoveByIdentity(cls);
    bindGetCollectionNames(cls);
    bindDetectActiveSpoof(cls);
    bindGetCollectionMetadata(cls);
    bindGetCollectionIdentities(cls);
    bindEnrollFaceprint(cls);
    bindDetectSpoof(cls);
    bindGetFaceImageRotation(cls);
    bindDetectMasks(cls);
    bindDetectMask(cls);
    bindDetectGlasses(cls);
    bindIdentifyTopCandidates(cls);
    bindIdentifyTopCandidate(cls);
    bindBatchIdentifyTopCandidate(cls);
}

void defineTestHooks(py::module_& m) { m.def("_throw_native", &throwNative, ReleaseLock()); }

}  // namespace py_binding
}  // namespace Qelvaris
