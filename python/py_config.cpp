// Configuration records: ConfigurationOptions and its GPU, module-initialisation and encryption sub-records.
//
// Every field is a read-write property. Record- and enumeration-typed fields are returned as views into the parent
// record (which they keep alive); setters copy the given value in.
#include <pybind11/stl.h>

#include "python/py_common.h"

namespace Qelvaris {
namespace py_binding {

// Docstring of the EncryptDatabase class, kept as a named constant because the module body passes
// it to the class constructor, which runs before any define function.
const char* const encryptDatabaseDoc =
    "Encrypt the biometric templates and identity strings when storing in the database using AES encryption.\n"
    "Enabling encryption adds overhead to Faceprint enrollment and to loading a collection from the database into "
    "memory; it does not increase 1 to N identification time.";

// Each field becomes a read-write property whose setter stores any value that converts to the
// field's type. The defaults quoted in the docstrings are not set here: py::init<>() runs the C++
// default constructor, so a changed default there means a changed docstring here.
void defineGPUModuleOptions(py::class_<GPUModuleOptions>& cls) {
    // No setter compares opt_batch_size with max_batch_size, so the docstring's rule is not
    // enforced here: opt_batch_size 8 with max_batch_size 4 is stored as it is.
    cls.def(py::init<>())
        .def_readwrite("precision", &GPUModuleOptions::precision,
                       "Precision level used for inference, see :class:`PRECISION` (default is FP16).")
        .def_readwrite("max_batch_size", &GPUModuleOptions::max_batch_size,
                       "The maximum batch size which will be used (default is 4).")
        .def_readwrite("opt_batch_size", &GPUModuleOptions::opt_batch_size,
                       "The batch size which should be optimized for (default is 1). Must be less than or equal to "
                       ":class:`qvsdk.GPUModuleOptions.max_batch_size`.")
        .def_readwrite("max_workspace_size", &GPUModuleOptions::max_workspace_size,
                       "The maximum GPU memory, in Mb, which may be used for model conversion (default is 2000). "
                       "Applications should allow the engine builder as much workspace as they can afford; at run "
                       "time no more than this is allocated, and typically less.");
}

// The per-module fields are GPUModuleOptions records. So
// `opts.face_detector_GPU_options.max_batch_size = 8` edits the record inside opts, while
// assigning a whole GPUModuleOptions copies it in.
void defineGPUOptions(py::class_<GPUOptions>& cls) {
    // The bool constructor is what py::implicitly_convertible<bool, GPUOptions> in the module body
    // calls, so `options.GPU_options = True` builds GPUOptions(True) and stores a copy. A
    // one-argument call can only match this second overload.
    cls.def(py::init<>())
        .def(py::init<bool>(), py::arg("val"),
             R"doc(
        Enable or disable GPU inference for all supported modules.

        :Parameters:
            **val** - enable GPU inference for all modules.
        )doc")
        .def_readwrite("enable_GPU", &GPUOptions::enable_GPU, "Enable GPU inference for all supported modules.")
        .def_readwrite("device_index", &GPUOptions::device_index, "GPU device index.")
        .def_readwrite("face_detector_GPU_options", &GPUOptions::face_detector_GPU_options,
                       "Options for face detector GPU inference, see :class:`qvsdk.GPUModuleOptions`.")
        .def_readwrite("face_recognizer_GPU_options", &GPUOptions::face_recognizer_GPU_options,
                       "Options for face recognizer GPU inference, see :class:`qvsdk.GPUModuleOptions`.")
        .def_readwrite("mask_detector_GPU_options", &GPUOptions::mask_detector_GPU_options,
                       "Options for mask detector GPU inference, see :class:`qvsdk.GPUModuleOptions`.")
        .def_readwrite("object_detector_GPU_options", &GPUOptions::object_detector_GPU_options,
                       " Options for object detector GPU inference, see :class:`qvsdk.GPUModuleOptions`. Note, object "
                       "detector only supports a batch size of 1 at this moment.")
        .def_readwrite("face_orientation_detector_GPU_options", &GPUOptions::face_orientation_detector_GPU_options,
                       " Options for face orientation detector GPU inference, see :class:`qvsdk.GPUModuleOptions`. ");
}

// The record is reached through ConfigurationOptions.initialize_module. Because that field is
// returned as a view, setting `options.initialize_module.face_detector` edits the options
// themselves.
void defineInitializeModule(py::class_<InitializeModule>& cls) {
    cls.def(py::init<>())
        .def_readwrite("face_detector", &InitializeModule::face_detector, "Face detector.")
        .def_readwrite("face_recognizer", &InitializeModule::face_recognizer, "Face recognizer.")
        .def_readwrite("object_detector", &InitializeModule::object_detector, "Object detector.")
        .def_readwrite("mask_detector", &InitializeModule::mask_detector, "Mask detector.")
        .def_readwrite("bodypose_estimator", &InitializeModule::bodypose_estimator, "Bodypose estimator.")
        .def_readwrite("liveness", &InitializeModule::liveness, "Liveness.")
        .def_readwrite("active_spoof", &InitializeModule::active_spoof, "Active spoof.")
        .def_readwrite("passive_spoof", &InitializeModule::passive_spoof, "Passive spoof.")
        .def_readwrite("landmark_detector", &InitializeModule::landmark_detector, "Landmark detector.")
        .def_readwrite("face_orientation_detector", &InitializeModule::face_orientation_detector,
                       "Face orientation detector.");
}

// Neither setter looks at the other field. A key is required by the docstring when encryption is
// enabled, but nothing here enforces that pairing.
void defineEncryptDatabase(py::class_<EncryptDatabase>& cls) {
    cls.def(py::init<>())
        .def_readwrite("enable_encryption", &EncryptDatabase::enable_encryption,
                       "Enable database encryption. An encryption key must be provided when encryption is enabled. "
                       "With the PostgreSQL backend, requiring SSL for the database connection is strongly advised.")
        .def_readwrite("key", &EncryptDatabase::key,
                       "Encryption key. The key is hashed to a fixed length before being used for encryption.");
}

namespace {

// `value` itself when it is a member of its enumeration (whose members run from 0 to `last`). An instance made from
// another integer (the enumerations' constructor and pickled state take any) is refused here, where it would enter
// the options, as the other enumerations are refused where they are used: the detectors would otherwise read it as
// a setting of their own choosing.
template <typename Enum>
Enum checkedMember(Enum value, Enum last, const char* what) {
    // The number is taken as int32_t, so an instance built from a negative integer fails the first
    // test. The test assumes members numbered 0, 1, … up to `last` with no gap. With last numbered
    // 3, values 0 to 3 pass, while -1 or 4 raise ValueError "Unsupported <what>: 4".
    const auto number = static_cast<int32_t>(value);
    if (number < 0 || number > static_cast<int32_t>(last))
        throw py::value_error(std::string("Unsupported ") + what + ": " + std::to_string(number));
    // Returning the value lets each setter check and assign in one statement. When the check
    // throws, the assignment never runs and the field keeps its old value.
    return value;
}

}  // namespace

// The four enumeration fields use def_property rather than def_readwrite so their setters can run
// checkedMember. Their getters return a const reference, so, like the record fields, they come
// back as views into the options.
void defineConfigurationOptions(py::class_<ConfigurationOptions>& cls) {
    using Options = ConfigurationOptions;
    // models_path differs from the other properties: its getter returns a copy of the string. Its
    // setter takes a FilePath, so str, bytes, bytearray and os.PathLike values are accepted. Only
    // the text is kept, and a path with a NUL raises ValueError before anything is stored.
    // GPU_options also accepts a bool through the module body's implicit conversion.
    cls.def(py::init<>())
        .def_property(
            "fr_model", [](Options const& options) -> FacialRecognitionModel const& { return options.fr_model; },
            [](Options& options, FacialRecognitionModel model) {
                // QVV6 must stay the highest-numbered FacialRecognitionModel member. A model
                // numbered after it is refused with ValueError until this bound names it.
                options.fr_model = checkedMember(model, FacialRecognitionModel::QVV6, "facial recognition model");
            },
            "The model to be used for facial recognition (default is QVV5). See :class:`FACIALRECOGNITIONMODEL`.")
        .def_property(
            "fd_filter", [](Options const& options) -> FaceDetectionFilter const& { return options.fd_filter; },
            [](Options& options, FaceDetectionFilter filter) {
                // Likewise, UNFILTERED must be the highest-numbered FaceDetectionFilter member for
                // every filter to pass.
                options.fd_filter = checkedMember(filter, FaceDetectionFilter::UNFILTERED, "face detection filter");
            },
            "The threshold level to use when filtering detected faces (default is BALANCED). See "
            ":class:`FACEDETECTIONFILTER`.")
        .def_property(
            "obj_model", [](Options const& options) -> ObjectDetectionModel const& { return options.obj_model; },
            [](Options& options, ObjectDetectionModel model) {
                // With FAST as the bound, the default ACCURATE can be set again only because it
                // numbers no higher than FAST.
                options.obj_model = checkedMember(model, ObjectDetectionModel::FAST, "object detection model");
            },
            "The model to be used for object detection (default is ACCURATE model). See "
            ":class:`OBJECTDETECTIONMODEL`.")
        .def_property(
            "dbms", [](Options const& options) -> DatabaseManagementSystem const& { return options.dbms; },
            [](Options& options, DatabaseManagementSystem dbms) {
                // NONE is the upper bound, so choosing no database is accepted like any other
                // member, and SQLITE must number below it.
                options.dbms = checkedMember(dbms, DatabaseManagementSystem::NONE, "database management system");
            },
            "Database management system for storing Faceprints (default is SQLITE). See "
            ":class:`DATABASEMANAGEMENTSYSTEM`.")
        .def_readwrite("fr_vector_compression", &Options::fr_vector_compression,
                       "Improves the computation speed for 1 to 1 comparisons and 1 to N searches. Also reduces the "
                       "feature vector length (default is False).")
        .def_property(
            "models_path", [](Options const& options) { return options.models_path; },
            [](Options& options, FilePath const& path) { options.models_path = checkedPath(path.text); },
            "The directory path containing the model files (default is ./ ).")
        .def_readwrite("GPU_options", &Options::GPU_options,
                       "GPU options for the SDK, see :class:`qvsdk.GPUOptions`. GPU support requires a GPU enabled "
                       "build of the SDK, where setting this option to True enables GPU inference for all supported "
                       "modules. This build runs on the CPU only: an SDK constructed with enable_GPU set raises "
                       "RuntimeError. The default uses the CPU.")
        .def_readwrite("batch_sizes", &Options::batch_sizes,
                       "Deprecated, but still to be used for the older models (FULL and QVV5); for QVV6 and newer "
                       "models use :class:`qvsdk.GPUModuleOptions.opt_batch_size` instead. The batch sizes which "
                       "will be used, which improves performance when switching between them. Once sizes are "
                       "listed, using a batch size which is not listed throws an exception. GPU memory is allocated "
                       "for each listed size, so listing too many may exhaust memory. Left empty, any batch size is "
                       "accepted at the cost of a slowdown when the size changes (for example, processing 36 images "
                       "as batches of 10, 10, 10 and 6 slows down slightly at the switch from 10 to 6).")
        .def_readwrite("initialize_module", &Options::initialize_module,
                       "Modules to initialize in the :class:`qvsdk.SDK` constructor, see "
                       ":class:`qvsdk.InitializeModule`. By default modules are initialized lazily, on first use, so "
                       "that modules which are never used load no model and take no memory; the first inference of "
                       "a module is then much slower because its model file is decrypted and loaded. A module known "
                       "to be needed can instead be initialized, its model read into memory, in the constructor.")
        .def_readwrite("smallest_face_height", &Options::smallest_face_height,
                       "The lower end of the face heights in pixels which the face detector looks for (default is "
                       "40). The detector covers a scale range of about 5 octaves from there (40: up to about 1280 "
                       "pixels), but finds faces near the lower end less reliably: with the default filter, 288 of "
                       "400 portraits with faces 70 to 106 pixels high were found at 40 and 397 at 20, and 7 of a "
                       "group photograph's 19 faces 27 to 53 pixels high at 40 and all at 20 (the README gives the "
                       "figures of every filter). Set about half the height of the smallest faces to be found. Set "
                       "to -1 to adjust the range dynamically from image-height/32 to image-height, so that large "
                       "faces are found in high resolution images. A larger value makes face detection faster.")
        .def_readwrite("encrypt_database", &Options::encrypt_database,
                       "Encrypt the biometric templates and identity strings when storing in the database using AES "
                       "encryption (default is disabled).");
}

}  // namespace py_binding
}  // namespace Qelvaris
