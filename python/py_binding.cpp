// Entry of the qvsdk extension module: registers the enumerations, the record classes, the tracker, the image
// classes and the SDK class, in this order.
#include <pybind11/pybind11.h>

#include "python/object_tracker.h"
#include "python/py_common.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"

namespace py = pybind11;
using namespace Qelvaris;
using namespace Qelvaris::py_binding;

namespace {

// Pickle protocols 0 and 1, and a plain `__reduce__()` call, rebuild an object through the first base class that
// is not a Python class, which for these types is the binding library's common base: its constructor throws and
// the interpreter aborts. Every type of the module therefore reduces itself as protocol 2 does, which protocols 0
// and 1 can carry as well: a type with a pickle state as a new object of its type given that state, any other
// type with the TypeError that the later protocols raise. The standard reduction defers to an own `__reduce__`,
// so pickling, copying and `__reduce_ex__` all come here. A type that reduces itself (Faceprint) does the same in
// its own way.
void reduceAsProtocol2(py::module_& m) {
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        py::handle type = item.second;
        if (!PyType_Check(type.ptr()) || !py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(type.ptr())))
            continue;
        const py::dict own = type.attr("__dict__");
        if (!own.contains("__reduce__")) {
            const bool pickles = own.contains("__getstate__") && own.contains("__setstate__");
            py::setattr(type, "__reduce__",
                        py::cpp_function(
                            [pickles](py::handle self) -> py::tuple {
                                if (!pickles) {
                                    throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                                                         "' object");
                                }
                                return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                                      py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
                            },
                            py::name("__reduce__"), py::is_method(type)));
        }
    }
}

}  // namespace

PYBIND11_MODULE(qvsdk, m) {
    registerErrorTranslation();
    registerEnums(m);

    py::class_<Landmark> landmark(m, "Landmark");
    py::class_<GPUModuleOptions> gpuModuleOptions(m, "GPUModuleOptions");
    py::class_<GPUOptions> gpuOptions(m, "GPUOptions");
    PointClass point(m, "Point");
    py::class_<BlinkState> blinkState(m, "BlinkState");
    py::class_<BoundingBox> boundingBox(m, "BoundingBox");
    py::class_<InitializeModule> initializeModule(m, "InitializeModule");
    py::class_<Faceprint> faceprint(m, "Faceprint");
    py::class_<FaceBoxAndLandmarks> faceBox(m, "FaceBoxAndLandmarks");
    py::class_<ModelOptions> modelOptions(m, "ModelOptions");
    py::class_<Candidate> candidate(m, "Candidate");
    py::class_<CollectionMetadata> collectionMetadata(m, "CollectionMetadata");
    py::class_<EncryptDatabase> encryptDatabase(m, "EncryptDatabase", encryptDatabaseDoc);
    // A bool given where GPU options are expected stands for GPUOptions(that bool).
    py::implicitly_convertible<bool, GPUOptions>();
    py::class_<ConfigurationOptions> configurationOptions(m, "ConfigurationOptions");
    py::class_<ObjectTracker> objectTracker(m, "ObjectTracker");
    FacechipClass facechip(m, "QVFacechip");
    ImageClass image(m, "QVImage");
    SdkClass sdk(m, "SDK");

    defineLandmark(landmark);
    defineGPUModuleOptions(gpuModuleOptions);
    defineGPUOptions(gpuOptions);
    definePoint(point);
    defineBlinkState(blinkState);
    defineBoundingBox(boundingBox);
    defineInitializeModule(initializeModule);
    defineFaceprint(faceprint);
    defineFaceBoxAndLandmarks(faceBox);
    defineModelOptions(modelOptions);
    defineCandidate(candidate);
    defineCollectionMetadata(collectionMetadata);
    defineEncryptDatabase(encryptDatabase);
    defineConfigurationOptions(configurationOptions);
    defineObjectTracker(objectTracker);
    defineFacechip(facechip);
    defineImage(image);
    defineSdk(sdk);
    reduceAsProtocol2(m);
}
