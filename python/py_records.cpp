// Result records of detection, analysis and matching: Point, Landmark, BlinkState, BoundingBox,
// FaceBoxAndLandmarks, Candidate and CollectionMetadata, with their text and dictionary forms.
#include <algorithm>
#include <cstdio>

#include <pybind11/stl.h>

#include "modules/object_detector.h"
#include "python/py_common.h"

namespace Qelvaris {
namespace py_binding {

namespace {

// The docstring shared by every to_dict binding in this file.
const char* const toDictDoc = "Return a dictionary representation of the object.";

// Names of the five face landmarks in stored order; further points are named "unknown".
const std::array<const char*, 5> landmarkLocations = {"right eye", "left eye", "nose", "right mouth", "left mouth"};

// "{x: <x>, y: <y>}", the inline form of a point inside a record's text.
std::string inlinePoint(Point<float> const& p) { return "{x: " + formatFloat(p.x) + ", y: " + formatFloat(p.y) + "}"; }

// Plain dictionary form of a point, {"x": x, "y": y}. Point.to_dict uses it, and so do the corners
// and landmarks in FaceBoxAndLandmarks.to_dict; Landmark and BoundingBox use other forms.
py::dict pointDict(Point<float> const& p) {
    py::dict d;
    d["x"] = p.x;
    d["y"] = p.y;
    return d;
}

// Views that the landmarks getter handed out point into the face's list. Storage that a new list does not fit
// into is therefore retired instead of freed: it stays with the face's Python object, which every such view keeps
// alive, so an old view keeps reading valid (if stale) points. A list that fits is written in place: old views
// follow it, those past its new end keep their last values. Storage grows geometrically, so the retired storage
// stays below twice the largest list.
void assignLandmarks(py::handle self, std::vector<Point<float>> const& points) {
    // The setter gets self as a raw handle, so a self of any other type is refused with TypeError
    // before the reference cast below.
    if (!py::isinstance<FaceBoxAndLandmarks>(self)) throw py::type_error("expected a FaceBoxAndLandmarks");
    auto& list = self.cast<FaceBoxAndLandmarks&>().landmarks;
    // Only a list longer than the current capacity forces new storage. Example: with capacity 5,
    // 106 new points reserve max(106, 10) = 106; with capacity 106, 150 points then reserve
    // max(150, 212) = 212, which is the geometric growth the comment above relies on.
    if (points.size() > list.capacity()) {
        std::vector<Point<float>> grown;
        grown.reserve(std::max(points.size(), 2 * list.capacity()));
        // Storage of zero capacity holds no element, so no view can point into it and there is
        // nothing to retire.
        if (list.capacity() > 0) {
            // Moving the vector hands its buffer over without moving any element, so the addresses
            // the old views hold stay inside this heap vector.
            auto* retired = new std::vector<Point<float>>(std::move(list));
            // The capsule owns the retired vector and deletes it once the capsule itself is freed.
            py::capsule owner(retired, [](void* p) { delete static_cast<std::vector<Point<float>>*>(p); });
            // Ties the capsule's lifetime to the face's Python object, so the retired points live
            // at least as long as the face, which every view keeps alive.
            py::detail::keep_alive_impl(self, owner);
        }
        // list now owns the empty, reserved buffer, so the assign below fits without another
        // reallocation.
        list = std::move(grown);
    }
    // Elements are copied out of points; the face keeps no reference to the caller's list.
    list.assign(points.begin(), points.end());
}

// Getter of landmarks: each element becomes a Point that refers to the face's own storage, so
// writing p.x on an element changes the face. An empty list gives [].
py::list landmarkViews(py::handle self) {
    auto& face = self.cast<FaceBoxAndLandmarks&>();
    py::list views;
    for (auto& point : face.landmarks)
        views.append(py::cast(&point, py::return_value_policy::reference_internal, self));
    return views;
}

// Text form of a face: the corners inline, then only the first landmark followed by "..", then the
// score.
std::string faceRepr(FaceBoxAndLandmarks const& face) {
    std::string landmarks = "[]";
    if (!face.landmarks.empty()) {
        auto const& first = face.landmarks.front();
        // The first landmark is always labelled right eye, matching position 0 of
        // landmarkLocations. Example: a first point (1.5, 2) gives [{x: 1.500000, y: 2.000000,
        // location: right eye }, ..].
        landmarks = "[{x: " + formatFloat(first.x) + ", y: " + formatFloat(first.y) + ", location: right eye }, ..]";
    }
    return "{\n top_left: " + inlinePoint(face.top_left) + ",\n bottom_right: " + inlinePoint(face.bottom_right) +
           ",\n landmarks:" + landmarks + ",\n score:" + formatFloat(face.score) + "\n}";
}

// Dictionary form of a face, with the corners and each landmark as nested dictionaries and each
// landmark also carrying its location name.
py::dict faceDict(FaceBoxAndLandmarks const& face) {
    py::dict topLeft = pointDict(face.top_left);
    py::dict bottomRight = pointDict(face.bottom_right);
    py::list landmarks;
    for (size_t i = 0; i < face.landmarks.size(); ++i) {
        py::dict entry = pointDict(face.landmarks[i]);
        // Positions 0 to 4 take their names from landmarkLocations and later ones are "unknown".
        // Example: a list of 106 points names the first five and marks positions 5 to 105 as
        // unknown.
        entry["location"] = i < landmarkLocations.size() ? landmarkLocations[i] : "unknown";
        landmarks.append(entry);
    }
    // Python dictionaries keep insertion order, so the keys come out as landmarks, score,
    // top_left, bottom_right, unlike the order of the text form.
    py::dict d;
    d["landmarks"] = landmarks;
    d["score"] = face.score;
    d["top_left"] = topLeft;
    d["bottom_right"] = bottomRight;
    return d;
}

}  // namespace

// Fixed notation with six decimals, after promotion to double. Example: 0.85f gives "0.850000"
// (its nearest double is 0.8500000238...), and 1e-7f gives "0.000000".
std::string formatFloat(float value) {
    char text[512];  // "%f" of the largest double needs 316 characters
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

// Binds Point<float>: x and y read and write the native fields directly, and the text form puts
// each coordinate on its own line.
void definePoint(PointClass& cls) {
    using P = Point<float>;
    cls.def(py::init<>())
        .def_readwrite("x", &P::x, "Coordinate along the horizontal axis, or pixel column.")
        .def_readwrite("y", &P::y, "Coordinate along the vertical axis, or pixel row.")
        .def("__repr__", [](P const& p) { return "{\n x: " + formatFloat(p.x) + ",\n y: " + formatFloat(p.y) + "\n}"; })
        .def("to_dict", &pointDict, toDictDoc);
}

// Binds Landmark; its text form puts the point inline and writes the label as raw text without
// quotes.
void defineLandmark(py::class_<Landmark>& cls) {
    cls.def(py::init<>())
        .def_readwrite("point", &Landmark::point, "Coordinate of the joint.")
        .def_readwrite("score", &Landmark::score, "Score for the joint.")
        .def_readwrite("label", &Landmark::label, "Label for the joint.")
        .def("__repr__",
             [](Landmark const& l) {
                 return "{\n point: " + inlinePoint(l.point) + ",\n score: " + formatFloat(l.score) +
                        ",\n label: " + l.label + "\n}";
             })
        .def(
            "to_dict",
            [](Landmark const& l) {
                py::dict d;
                // The point goes in as an (x, y) tuple, unlike the {"x", "y"} dictionaries that
                // FaceBoxAndLandmarks.to_dict uses.
                d["point"] = py::make_tuple(l.point.x, l.point.y);
                d["score"] = l.score;
                d["label"] = l.label;
                return d;
            },
            toDictDoc);
}

// Binds BlinkState with its six fields and a to_dict that copies them under their attribute names;
// no __repr__ is defined here, so Python's default text form applies.
void defineBlinkState(py::class_<BlinkState>& cls) {
    cls.def(py::init<>())
        .def_readwrite("is_left_eye_closed", &BlinkState::is_left_eye_closed,
                       "The predicted result for the left eye being closed, computed as "
                       ":class:`qvsdk.BlinkState.left_eye_score` < 0.3 and "
                       ":class:`qvsdk.BlinkState.left_eye_aspect_ratio` < 0.22.")
        .def_readwrite("is_right_eye_closed", &BlinkState::is_right_eye_closed,
                       "The predicted result for the right eye being closed, computed as "
                       ":class:`qvsdk.BlinkState.right_eye_score` < 0.3 and "
                       ":class:`qvsdk.BlinkState.right_eye_aspect_ratio` < 0.22.")
        .def_readwrite("left_eye_score", &BlinkState::left_eye_score,
                       "Score indicating if the left eye is open or closed. 0 indicates closed, 1 indicates open.")
        .def_readwrite("right_eye_score", &BlinkState::right_eye_score,
                       "Score indicating if the right eye is open or closed. 0 indicates closed, 1 indicates open.")
        .def_readwrite("left_eye_aspect_ratio", &BlinkState::left_eye_aspect_ratio,
                       "The aspect ratio of the left eye, computed as height / width.")
        .def_readwrite("right_eye_aspect_ratio", &BlinkState::right_eye_aspect_ratio,
                       "The aspect ratio of the right eye, computed as height / width.")
        .def(
            "to_dict",
            [](BlinkState const& b) {
                py::dict d;
                d["is_left_eye_closed"] = b.is_left_eye_closed;
                d["is_right_eye_closed"] = b.is_right_eye_closed;
                d["left_eye_score"] = b.left_eye_score;
                d["right_eye_score"] = b.right_eye_score;
                d["left_eye_aspect_ratio"] = b.left_eye_aspect_ratio;
                d["right_eye_aspect_ratio"] = b.right_eye_aspect_ratio;
                return d;
            },
            toDictDoc);
}

void defineBoundingBox(py::class_<BoundingBox>& cls) {
    cls.def(py::init<>())
        .def_readwrite("label", &BoundingBox::label, "The object class as a label.")
        .def_readwrite("probability", &BoundingBox::probability, "The detection's confidence probability.")
        .def_readwrite("top_left", &BoundingBox::top_left, "The top left corner :class:`.Point` of the bounding box.")
        .def_readwrite("width", &BoundingBox::width, "The width of the bounding box.")
        .def_readwrite("height", &BoundingBox::height, "The height of the bounding box.")
        .def("__repr__",
             [](BoundingBox const& b) {
                 // The label appears as the name from ObjectDetector::getLabelAsString, while
                 // to_dict below keeps the label object itself.
                 return "{\n label: " + ObjectDetector::getLabelAsString(b.label) +
                        ",\n probability: " + formatFloat(b.probability) +
                        ",\n topLeft: {x: " + formatFloat(b.top_left.x) + " y: " + formatFloat(b.top_left.y) +
                        "},\n width: " + formatFloat(b.width) + ",\n height: " + formatFloat(b.height) + "\n}";
             })
        .def(
            "to_dict",
            [](BoundingBox const& b) {
                py::dict d;
                d["label"] = py::cast(b.label);
                d["probability"] = b.probability;
                // top_left goes in as a Point object, not as a nested dictionary.
                d["top_left"] = py::cast(b.top_left);
                d["width"] = b.width;
                d["height"] = b.height;
                return d;
            },
            toDictDoc);
}

// Binds FaceBoxAndLandmarks. landmarks is a property over landmarkViews and assignLandmarks rather
// than a plain field, so reading it gives views into the face and assigning it copies the new
// points in.
void defineFaceBoxAndLandmarks(py::class_<FaceBoxAndLandmarks>& cls) {
    cls.def(py::init<>())
        .def_readwrite("top_left", &FaceBoxAndLandmarks::top_left,
                       "The top-left corner :class:`.Point` of the bounding box.")
        .def_readwrite("bottom_right", &FaceBoxAndLandmarks::bottom_right,
                       "The bottom-right corner :class:`.Point` of the bounding box.")
        .def_property("landmarks", &landmarkViews, &assignLandmarks,
                      "The list of facial landmark points (:class:`.Point`) in this order: subject right eye, subject "
                      "left eye, nose, subject right mouth corner, subject left mouth corner.")
        .def_readwrite("score", &FaceBoxAndLandmarks::score,
                       "Likelihood of this being a true positive; a value lower than 0.85 indicates a high chance of "
                       "being a false positive.")
        .def("__repr__", &faceRepr)
        .def("to_dict", &faceDict, toDictDoc);
}

// Binds Candidate; the text form and to_dict both carry all four fields, with identity and UUID as
// raw text.
void defineCandidate(py::class_<Candidate>& cls) {
    cls.def(py::init<>())
        .def_readwrite("similarity_measure", &Candidate::similarity_measure, "The computed similarity measure.")
        .def_readwrite("match_probability", &Candidate::match_probability,
                       "The probability the two face feature vectors are a match.")
        .def_readwrite("identity", &Candidate::identity, "The identity of the match.")
        .def_readwrite("UUID", &Candidate::UUID, "The UUID of the matching Faceprint.")
        .def("__repr__",
             [](Candidate const& c) {
                 return "{\n similarity_measure: " + formatFloat(c.similarity_measure) +
                        ",\n match_probability: " + formatFloat(c.match_probability) + ",\n identity: " + c.identity +
                        ",\n UUID: " + c.UUID + "\n}";
             })
        .def(
            "to_dict",
            [](Candidate const& c) {
                py::dict d;
                d["similarity_measure"] = c.similarity_measure;
                d["match_probability"] = c.match_probability;
                d["identity"] = c.identity;
                d["UUID"] = c.UUID;
                return d;
            },
            toDictDoc);
}

// Binds CollectionMetadata with read-write fields and a text form only; it has no to_dict.
void defineCollectionMetadata(py::class_<CollectionMetadata>& cls) {
    using M = CollectionMetadata;
    cls.def(py::init<>())
        .def_readwrite("collection_name", &M::collection_name, "The name of the collection.")
        .def_readwrite("num_identities", &M::num_identities, "The number of unique identities in the collection.")
        .def_readwrite("num_faceprints", &M::num_faceprints,
                       "The total number of Faceprints enrolled in the collection.")
        .def_readwrite("model_name", &M::model_name,
                       "The name of the face recognition model used to generate the Faceprints enrolled in the "
                       "collection.")
        .def_readwrite("feature_vector_size_bytes", &M::feature_vector_size_bytes,
                       "The size of the Faceprint feature vector in bytes.")
        .def_readwrite("model_options", &M::model_options,
                       "Additional options which were used to generate Faceprints enrolled in the collection.")
        .def_readwrite("encrypted", &M::encrypted, "Indicates if the collection is encrypted.")
        .def("__repr__", [](M const& md) {
            // The counts and the vector size go through std::to_string; model_options and
            // encrypted are not part of this text.
            return "{\n collection_name: " + md.collection_name +
                   ",\n num_identities: " + std::to_string(md.num_identities) +
                   ",\n num_faceprints: " + std::to_string(md.num_faceprints) + ",\n model_name: " + md.model_name +
                   ",\n feature_vector_size_bytes: " + std::to_string(md.feature_vector_size_bytes) + "\n}";
        });
}

}  // namespace py_binding
}  // namespace Qelvaris
