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

#include "python/object_tracker.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

// Names of the object classes in ObjectLabel order; they name the members of the Python OBJECTLABEL enumeration.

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

// "%f" of a float widened to double, the number format of every text form.
std::string formatFloat(float value);

// py_errors.cpp
// Native exceptions raised by this module's functions become the Python exception of their kind with their message
// decoded leniently (see there).
void registerErrorTranslation();
// `path` itself; ValueError when it holds a NUL character. File and database interfaces read a path up to its first
// NUL, so such a path would silently name another file.
std::string const& checkedPath(std::string const& path);

// A path argument: a str, bytes or a bytearray holding the path's bytes, or any os.PathLike object (a
// pathlib.Path), turned into one of those by os.fspath as Python's own file functions do.
struct FilePath {
    std::string text;
    bool fromBytes = false;  // given as bytes
};

}  // namespace py_binding
}  // namespace Qelvaris

namespace pybind11 {
namespace detail {

template <>
struct type_caster<Qelvaris::py_binding::FilePath> {
    PYBIND11_TYPE_CASTER(Qelvaris::py_binding::FilePath, _("Union[str, os.PathLike]"));

    bool load(handle src, bool convert) {
        object path = reinterpret_borrow<object>(src);
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !PyByteArray_Check(src.ptr())) {
            if (!hasattr(reinterpret_borrow<object>(reinterpret_cast<PyObject*>(Py_TYPE(src.ptr()))), "__fspath__"))
                return false;
            PyObject* text = PyOS_FSPath(src.ptr());
            if (!text) throw error_already_set();  // the object's own error
            path = reinterpret_steal<object>(text);
        }
        make_caster<std::string> text;
        if (!text.load(path, convert)) return false;
        value.text = cast_op<std::string&&>(std::move(text));
        value.fromBytes = PyBytes_Check(path.ptr());
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

// An object made with `Cls.__new__(Cls)` has no value: its constructor never ran. pybind11 would allocate raw storage
// for it on first use and hand that to a method as if it held a value, so every bound type converts through a
// caster that refuses such an object with TypeError first. (A constructed object, or a view of another object's
// member, always has its value pointer set.)
namespace pybind11 {
namespace detail {

inline void refuseUnconstructed(handle source, type_info const* typeInfo) {
    if (!typeInfo || !source || !PyType_IsSubtype(Py_TYPE(source.ptr()), typeInfo->type)) return;
    value_and_holder slot = reinterpret_cast<instance*>(source.ptr())->get_value_and_holder(typeInfo, false);
    if (slot.inst != nullptr && slot.value_ptr() == nullptr) {
        throw type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                         " object is not initialised: its __init__ was never called");
    }
}

template <typename T>
class constructed_caster : public type_caster_base<T> {
  public:
    bool load(handle source, bool convert) {
        refuseUnconstructed(source, this->typeinfo);
        return type_caster_base<T>::load(source, convert);
    }
};

template <typename T>
class constructed_holder_caster : public copyable_holder_caster<T, std::shared_ptr<T>> {
  public:
    bool load(handle source, bool convert) {
        refuseUnconstructed(source, this->typeinfo);
        return copyable_holder_caster<T, std::shared_ptr<T>>::load(source, convert);
    }
};

}  // namespace detail
}  // namespace pybind11

#define QV_CONSTRUCTED_CASTER(T)                            \
    namespace pybind11 {                                    \
    namespace detail {                                      \
    template <>                                             \
    class type_caster<T> : public constructed_caster<T> {}; \
    }                                                       \
    }

QV_CONSTRUCTED_CASTER(Qelvaris::Landmark)
QV_CONSTRUCTED_CASTER(Qelvaris::GPUModuleOptions)
QV_CONSTRUCTED_CASTER(Qelvaris::GPUOptions)
QV_CONSTRUCTED_CASTER(Qelvaris::Point<float>)
QV_CONSTRUCTED_CASTER(Qelvaris::BlinkState)
QV_CONSTRUCTED_CASTER(Qelvaris::BoundingBox)
QV_CONSTRUCTED_CASTER(Qelvaris::InitializeModule)
QV_CONSTRUCTED_CASTER(Qelvaris::Faceprint)
QV_CONSTRUCTED_CASTER(Qelvaris::FaceBoxAndLandmarks)
QV_CONSTRUCTED_CASTER(Qelvaris::ModelOptions)
QV_CONSTRUCTED_CASTER(Qelvaris::Candidate)
QV_CONSTRUCTED_CASTER(Qelvaris::CollectionMetadata)
QV_CONSTRUCTED_CASTER(Qelvaris::EncryptDatabase)
QV_CONSTRUCTED_CASTER(Qelvaris::ConfigurationOptions)
QV_CONSTRUCTED_CASTER(Qelvaris::ObjectTracker)
QV_CONSTRUCTED_CASTER(Qelvaris::Facechip)
QV_CONSTRUCTED_CASTER(Qelvaris::Image)
QV_CONSTRUCTED_CASTER(Qelvaris::SDK)
QV_CONSTRUCTED_CASTER(Qelvaris::FacialRecognitionModel)
QV_CONSTRUCTED_CASTER(Qelvaris::DatabaseManagementSystem)
QV_CONSTRUCTED_CASTER(Qelvaris::SpoofLabel)
QV_CONSTRUCTED_CASTER(Qelvaris::RotateFlags)
QV_CONSTRUCTED_CASTER(Qelvaris::Precision)
QV_CONSTRUCTED_CASTER(Qelvaris::ActiveSpoofStage)
QV_CONSTRUCTED_CASTER(Qelvaris::MaskLabel)
QV_CONSTRUCTED_CASTER(Qelvaris::GlassesLabel)
QV_CONSTRUCTED_CASTER(Qelvaris::FaceDetectionFilter)
QV_CONSTRUCTED_CASTER(Qelvaris::ObjectDetectionModel)
QV_CONSTRUCTED_CASTER(Qelvaris::ErrorCode)
QV_CONSTRUCTED_CASTER(Qelvaris::ColorCode)
QV_CONSTRUCTED_CASTER(Qelvaris::ObjectLabel)

#undef QV_CONSTRUCTED_CASTER

namespace pybind11 {
namespace detail {
template <>
class type_caster<std::shared_ptr<Qelvaris::Image>> : public constructed_holder_caster<Qelvaris::Image> {};
template <>
class type_caster<std::shared_ptr<Qelvaris::Facechip>> : public constructed_holder_caster<Qelvaris::Facechip> {};
}  // namespace detail
}  // namespace pybind11
