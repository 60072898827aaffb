// The SDK class: constructors, the version, and its operations in method order.
#include "python/py_sdk.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {
namespace py_binding {

// Pins an image for an unlocked call: a share of its current pixels, or null when there is no
// image.
std::shared_ptr<Image> pinned(std::shared_ptr<Image> const& image) { return image ? image->share() : nullptr; }

// The same for a chip: null stays null, and otherwise Facechip::share gives the pinned chip.
std::shared_ptr<Facechip> pinned(std::shared_ptr<Facechip> const& chip) { return chip ? chip->share() : nullptr; }

// Pins each chip of a batch in order, so the result has the same length and a null chip stays
// null.
std::vector<std::shared_ptr<Facechip>> pinned(std::vector<std::shared_ptr<Facechip>> const& chips) {
    std::vector<std::shared_ptr<Facechip>> shares;
    shares.reserve(chips.size());
    // pinned(chip) resolves to the single-chip overload above.
    for (auto const& chip : chips) shares.push_back(pinned(chip));
    return shares;
}

// Binds the SDK class: two constructors and the static version query, then each operation through
// its own binder.
void defineSdk(SdkClass& cls) {
    // The second constructor refuses None for its options with TypeError, through notNone.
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

}  // namespace py_binding
}  // namespace Qelvaris
