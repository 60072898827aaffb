// The thirteen enumerations of the module, with their members in module scope (all but ACTIVESPOOFSTAGE's).
#include "modules/object_detector.h"
#include "python/py_common.h"

namespace Qelvaris {

namespace py_binding {

namespace {

// Written in reStructuredText: each backquoted phrase with an angle-bracketed target and a
// trailing underscore becomes a link in documentation built from it, while Python's help() shows
// the markup as written.
const char* const facialRecognitionModelDoc =
    "Facial recognition models.\n\n"
    "See `ROC curves <docs/roc_curves.html>`_ for a comparison of the models' accuracy,\n"
    "`Which recognition model should I use? <docs/faq.html#recognition-models>`_ for the differences between\n"
    "them, and `Benchmarks <docs/benchmarks.html>`_ for their inference times.\n"
    "QVV5 is currently the most accurate model.";

// Registers the enums that pick a recognition model and a Faceprint storage backend; registerEnums
// calls it first of its four register functions.
void registerModelEnums(py::module_& m) {
    // Each .value() adds a member with its C++ value and a docstring, and pybind11 lists those
    // member docstrings under the enum's own docstring; export_values then sets one module
    // attribute per member, so LITE is reachable both as FACIALRECOGNITIONMODEL.LITE and at module
    // level.
    py::enum_<FacialRecognitionModel>(m, "FACIALRECOGNITIONMODEL", facialRecognitionModelDoc)
        .value("LITE", FacialRecognitionModel::LITE,
               "The lightest model, with the fastest inference and the lowest accuracy. Suited to embedded systems "
               "and light CPU-only deployments, prototyping and some 1 to 1 matching.")
        .value("LITE_V2", FacialRecognitionModel::LITE_V2,
               "A light model, more accurate than LITE at a slightly longer inference time. Suited to the same uses "
               "as LITE.")
        .value("FULL", FacialRecognitionModel::FULL,
               "The generation 4 model (QVV4): more accurate than LITE, but slower. Suited to GPU deployments and 1 "
               "to N use cases. Deprecated and replaced by the more accurate QVV5; still supported for existing "
               "collections.")
        .value("QVV5", FacialRecognitionModel::QVV5,
               "QVV5 is currently the highest accuracy model for unmasked face images. Ideal for GPU deployments and "
               "for 1 to N use cases.")
        .value("QVV6", FacialRecognitionModel::QVV6,
               "The most accurate model for masked faces. Choose it when the probe of a 1 to N search, or one or both "
               "images of a 1 to 1 comparison, may show a masked face. Inference time comparable to QVV5.")
        .export_values();

    // NONE is an ordinary member, distinct from Python's None; after export_values it is a module
    // attribute named NONE, which any member of the same name exported later would replace.
    py::enum_<DatabaseManagementSystem>(m, "DATABASEMANAGEMENTSYSTEM",
                                        "Database Management System for storing Faceprints")
        .value("SQLITE", DatabaseManagementSystem::SQLITE,
               "Use sqlite backend. Write Faceprints to local disk. Ideal for embedded systems or use cases where "
               "only one process connects to the database.")
        .value("POSTGRESQL", DatabaseManagementSystem::POSTGRESQL,
               "Use PostgreSQL 12.5 backend. Ideal for distributed systems requiring synchronization.")
        .value("NONE", DatabaseManagementSystem::NONE,
               "Keep Faceprints in memory only; they are never written to disk. Warning: enrolled Faceprints are "
               "lost when the program ends, and switching to another collection deletes all enrolled templates.")
        .export_values();
}

// Registers the per-face labels (spoof, mask, glasses), image rotation, GPU precision and the
// active-spoof capture stage.
void registerLabelEnums(py::module_& m) {
    py::enum_<SpoofLabel>(m, "SPOOFLABEL")
        .value("FAKE", SpoofLabel::FAKE, "The image may be an attempted spoof.")
        .value("REAL", SpoofLabel::REAL, "The face image is real.")
        .export_values();

    // ROTATE_90_COUNTERCLOCKWISE is documented as a 270-degree clockwise turn, which gives the
    // same result, so all four member docs read as clockwise angles: 0, 90, 180 and 270.
    py::enum_<RotateFlags>(m, "ROTATEFLAGS")
        .value("ROTATE_0", RotateFlags::ROTATE_0, "Do not rotate.")
        .value("ROTATE_90_CLOCKWISE", RotateFlags::ROTATE_90_CLOCKWISE, "Rotate 90 degrees clockwise.")
        .value("ROTATE_180", RotateFlags::ROTATE_180, "Rotate 180 degrees clockwise.")
        .value("ROTATE_90_COUNTERCLOCKWISE", RotateFlags::ROTATE_90_COUNTERCLOCKWISE, "Rotate 270 degrees clockwise.")
        .export_values();

    py::enum_<Precision>(m, "PRECISION", "Precision to use for GPU inference.")
        .value("FP16", Precision::FP16, "16 bit floating point. Allows for faster inference but lower accuracy.")
        .value("FP32", Precision::FP32, "32 bit floating point. Allows for highest accuracy but slower inference.")
        .export_values();

    // Without export_values, NEAR and FAR exist as ACTIVESPOOFSTAGE.NEAR and ACTIVESPOOFSTAGE.FAR
    // and get no module-level attribute of their own.
    py::enum_<ActiveSpoofStage>(m, "ACTIVESPOOFSTAGE")
        .value("NEAR", ActiveSpoofStage::NEAR, "Near image.")
        .value("FAR", ActiveSpoofStage::FAR, "Far image.");

    py::enum_<MaskLabel>(m, "MASKLABEL")
        .value("MASK", MaskLabel::MASK, "There is a mask on the face.")
        .value("NO_MASK", MaskLabel::NO_MASK, "There is no mask on the face.")
        .export_values();

    py::enum_<GlassesLabel>(m, "GLASSESLABEL")
        .value("GLASSES", GlassesLabel::GLASSES, "There are glasses on the face.")
        .value("NO_GLASSES", GlassesLabel::NO_GLASSES, "There are no glasses on the face.")
        .export_values();
}

void registerDetectionEnums(py::module_& m) {
    py::enum_<FaceDetectionFilter>(m, "FACEDETECTIONFILTER",
                                   "Filters the detected faces based on score thresholds obtained from ROC curve.")
        .value("HIGH_RECALL", FaceDetectionFilter::HIGH_RECALL,
               "Filter the detected faces based on a low score threshold: fewer faces are missed (false negatives), "
               "at the cost of more non-faces classified as faces (false positives).")
        .value("HIGH_PRECISION", FaceDetectionFilter::HIGH_PRECISION,
               "Filter the detected faces based on a high score threshold: fewer false positives, at the cost of "
               "more false negatives.")
        .value("BALANCED", FaceDetectionFilter::BALANCED,
               "Filter the detected faces based on a medium score threshold to balance false positives and false "
               "negatives. We advise using this option most of the time.")
        .value("UNFILTERED", FaceDetectionFilter::UNFILTERED,
               "Do not filter the detected faces by score. Will have a large number of false positives (classifies "
               "a non-face as a face).")
        .export_values();

    // The input sizes in these docstrings are documentation only; nothing in this binding checks
    // an image's size against the chosen model.
    py::enum_<ObjectDetectionModel>(m, "OBJECTDETECTIONMODEL", "Object detection models.")
        .value("ACCURATE", ObjectDetectionModel::ACCURATE,
               "Resizes the input image to 1280x1280 (uses letterbox padding to maintain aspect ratio). Should be "
               "used for images larger than 1280 on a side, or images with small objects.")
        .value("FAST", ObjectDetectionModel::FAST,
               "Resizes the input image to 640x640 (uses letterbox padding to maintain aspect ratio). Should be used "
               "for smaller images, or images with large objects.")
        .export_values();
}

// Registers the status codes that bound methods such as load_image and compare return, the pixel
// layouts of input buffers, and the object labels built at run time.
void registerCodeEnums(py::module_& m) {
    // Members have no docstrings, so help(ERRORCODE) lists only their names and values.
    py::enum_<ErrorCode>(m, "ERRORCODE")
        .value("NO_ERROR", ErrorCode::NO_ERROR)
        .value("EXTREME_FACE_ANGLE", ErrorCode::EXTREME_FACE_ANGLE)
        .value("FILE_READ_FAIL", ErrorCode::FILE_READ_FAIL)
        .value("UNSUPPORTED_IMAGE_FORMAT", ErrorCode::UNSUPPORTED_IMAGE_FORMAT)
        .value("UNSUPPORTED_MODEL", ErrorCode::UNSUPPORTED_MODEL)
        .value("NO_FACE_IN_FRAME", ErrorCode::NO_FACE_IN_FRAME)
        .value("FACE_TOO_CLOSE", ErrorCode::FACE_TOO_CLOSE)
        .value("FACE_TOO_FAR", ErrorCode::FACE_TOO_FAR)
        .value("FACE_TOO_SMALL", ErrorCode::FACE_TOO_SMALL)
        .value("FACE_NOT_CENTERED", ErrorCode::FACE_NOT_CENTERED)
        .value("COLLECTION_CREATION_ERROR", ErrorCode::COLLECTION_CREATION_ERROR)
        .value("DATABASE_CONNECTION_ERROR", ErrorCode::DATABASE_CONNECTION_ERROR)
        .value("ENROLLMENT_ERROR", ErrorCode::ENROLLMENT_ERROR)
        .value("FAILED", ErrorCode::FAILED)
        .value("NO_RECORD_FOUND", ErrorCode::NO_RECORD_FOUND)
        .value("NO_COLLECTION_FOUND", ErrorCode::NO_COLLECTION_FOUND)
        .value("EYES_CLOSED", ErrorCode::EYES_CLOSED)
        .value("COLLECTION_DELETION_ERROR", ErrorCode::COLLECTION_DELETION_ERROR)
        .value("MASK_DETECTED", ErrorCode::MASK_DETECTED)
        .value("TOO_DARK", ErrorCode::TOO_DARK)
        .value("TOO_BRIGHT", ErrorCode::TOO_BRIGHT)
        .export_values();

    // Member names are lowercase as in the C++ enum, so export_values adds module attributes such
    // as bgr and gray beside the uppercase names of the other enums.
    py::enum_<ColorCode>(m, "COLORCODE")
        .value("bgr", ColorCode::bgr)
        .value("rgb", ColorCode::rgb)
        .value("bgra", ColorCode::bgra)
        .value("rgba", ColorCode::rgba)
        .value("gray", ColorCode::gray)
        .value("yuv_i420", ColorCode::yuv_i420)
        .value("yuv_nv12", ColorCode::yuv_nv12)
        .export_values();

    // Kept as a named object rather than a chain because its members are added in a loop over
    // names held at run time.
    py::enum_<ObjectLabel> objectLabel(m, "OBJECTLABEL");
    // Member i takes its name from objectLabels[i] and the value static_cast<ObjectLabel>(i):
    // entry 0 names value 0, entry 1 value 1, up to NUM_OBJECT_LABELS - 1. objectLabels must
    // therefore hold at least that many names in the enum's value order, and pybind11 raises while
    // the module loads if two names are equal.
    for (int i = 0; i < NUM_OBJECT_LABELS; ++i) objectLabel.value(objectLabels[i].c_str(), static_cast<ObjectLabel>(i));
    // export_values copies only the members already added, so it has to follow the loop; every
    // object label name then also becomes a module attribute.
    objectLabel.export_values();
}

}  // namespace

// Registers all thirteen enums in four groups; the order of the calls decides which export wins
// when two exported members share a name, since a later export_values overwrites the module
// attribute.
void registerEnums(py::module_& m) {
    registerModelEnums(m);
    registerLabelEnums(m);
    registerDetectionEnums(m);
    registerCodeEnums(m);
}

}  // namespace py_binding
}  // namespace Qelvaris
