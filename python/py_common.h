// Declarations shared by the source files of the qvsdk extension module.
//
// The module body (py_binding.cpp) creates every Python type first, in the module's registration order, and then
// hands each type to the function below that defines its members. Creating all types before any member is bound
// lets every signature name the Python types of its arguments, whichever file binds them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "sdk/qv_types.h"

namespace Qelvaris {

class Facechip;
class Image;
class ObjectTracker;
class SDK;

// Names of the object classes in ObjectLabel order; they name the members of the Python OBJECTLABEL enumeration.
extern const std::array<std::string, NUM_OBJECT_LABELS> objectLabels;

namespace py_binding {

namespace py = pybind11;

using PointClass = py::class_<Point<float>>;
using ImageClass = py::class_<Image, std::shared_ptr<Image>>;
using FacechipClass = py::class_<Facechip, std::shared_ptr<Facechip>>;
using SdkClass = py::class_<SDK>;

// py_enums.cpp
void registerEnums(py::module_& m);

// py_config.cpp
void defineGPUModuleOptions(py::class_<GPUModuleOptions>& cls);
void defineGPUOptions(py::class_<GPUOptions>& cls);
void defineInitializeModule(py::class_<InitializeModule>& cls);
void defineEncryptDatabase(py::class_<EncryptDatabase>& cls);
void defineConfigurationOptions(py::class_<ConfigurationOptions>& cls);
extern const char* const encryptDatabaseDoc;

// py_records.cpp
void defineLandmark(py::class_<Landmark>& cls);
void definePoint(PointClass& cls);
void defineBlinkState(py::class_<BlinkState>& cls);
void defineBoundingBox(py::class_<BoundingBox>& cls);
void defineFaceBoxAndLandmarks(py::class_<FaceBoxAndLandmarks>& cls);
void defineCandidate(py::class_<Candidate>& cls);
void defineCollectionMetadata(py::class_<CollectionMetadata>& cls);

// py_faceprint.cpp
void defineFaceprint(py::class_<Faceprint>& cls);
void defineModelOptions(py::class_<ModelOptions>& cls);

// py_tracker.cpp
void defineObjectTracker(py::class_<ObjectTracker>& cls);

// py_image.cpp
void defineFacechip(FacechipClass& cls);
void defineImage(ImageClass& cls);

// py_sdk.cpp
void defineSdk(SdkClass& cls);
// Internal hooks of the module's own tests; their names begin with an underscore.
void defineTestHooks(py::module_& m);

// "%f" of a float widened to double, the number format of every text form.
std::string formatFloat(float value);

}  // namespace py_binding
}  // namespace Qelvaris
