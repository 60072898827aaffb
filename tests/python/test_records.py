import gc

import pytest

import qvsdk
from conftest import point


def face_with(n):
    face = qvsdk.FaceBoxAndLandmarks()
    face.landmarks = [point(i, 10 + i) for i in range(n)]
    return face


def box_with(label):
    box = qvsdk.BoundingBox()
    box.label = label
    box.probability = 0.5
    box.top_left = point(1.5, -2)
    return box


def metadata_with_counts():
    m = qvsdk.CollectionMetadata()
    m.collection_name, m.model_name = "people", "qvv5"
    m.num_identities, m.num_faceprints, m.feature_vector_size_bytes = 2 ** 64 - 1, 3, 65535
    m.encrypted = True
    m.model_options.fr_vector_compression = True  # neither shows in the text
    return m


REPRS = [
    (qvsdk.Point(), "{\n x: 0.000000,\n y: 0.000000\n}"),
    (point(1.5, -2), "{\n x: 1.500000,\n y: -2.000000\n}"),
    (qvsdk.Landmark(), "{\n point: {x: 0.000000, y: 0.000000},\n score: 0.000000,\n label: \n}"),
    (qvsdk.BoundingBox(), "{\n label: person,\n probability: 0.000000,\n topLeft: {x: 0.000000 y: 0.000000},\n"
                          " width: 0.000000,\n height: 0.000000\n}"),
    (box_with(qvsdk.OBJECTLABEL(79)), "{\n label: toothbrush,\n probability: 0.500000,\n"
                                      " topLeft: {x: 1.500000 y: -2.000000},\n width: 0.000000,\n height: 0.000000\n}"),
    (qvsdk.FaceBoxAndLandmarks(), "{\n top_left: {x: 0.000000, y: 0.000000},\n bottom_right: {x: 0.000000, "
                                  "y: 0.000000},\n landmarks:[],\n score:0.000000\n}"),
    (face_with(5), "{\n top_left: {x: 0.000000, y: 0.000000},\n bottom_right: {x: 0.000000, y: 0.000000},\n"
                   " landmarks:[{x: 0.000000, y: 10.000000, location: right eye }, ..],\n score:0.000000\n}"),
    (qvsdk.Candidate(), "{\n similarity_measure: 0.000000,\n match_probability: 0.000000,\n identity: ,\n UUID: \n}"),
    (qvsdk.CollectionMetadata(), "{\n collection_name: ,\n num_identities: 0,\n num_faceprints: 0,\n model_name: ,\n"
                                 " feature_vector_size_bytes: 0\n}"),
    (metadata_with_counts(), "{\n collection_name: people,\n num_identities: 18446744073709551615,\n"
                             " num_faceprints: 3,\n model_name: qvv5,\n feature_vector_size_bytes: 65535\n}"),
    (qvsdk.ModelOptions(), "{\n fr_vector_compression: false\n}"),
]


@pytest.mark.parametrize("record, text", REPRS)
def test_repr(record, text):
    assert repr(record) == text and str(record) == text


DICTS = [
    (qvsdk.Point(), {"x": 0.0, "y": 0.0}),
    (qvsdk.Landmark(), {"point": (0.0, 0.0), "score": 0.0, "label": ""}),
    (qvsdk.BlinkState(), {"is_left_eye_closed": False, "is_right_eye_closed": False, "left_eye_score": 0.0,
                          "right_eye_score": 0.0, "left_eye_aspect_ratio": 0.0, "right_eye_aspect_ratio": 0.0}),
    (qvsdk.FaceBoxAndLandmarks(), {"landmarks": [], "score": 0.0, "top_left": {"x": 0.0, "y": 0.0},
                                   "bottom_right": {"x": 0.0, "y": 0.0}}),
    (qvsdk.Candidate(), {"similarity_measure": 0.0, "match_probability": 0.0, "identity": "", "UUID": ""}),
]


@pytest.mark.parametrize("record, expected", DICTS)
def test_to_dict(record, expected):
    d = record.to_dict()
    assert d == expected
    assert list(d) == list(expected)


def test_face_to_dict_locations():
    names = [e["location"] for e in face_with(3).to_dict()["landmarks"]]
    assert names == ["right eye", "left eye", "nose"]
    entries = face_with(7).to_dict()["landmarks"]
    assert entries[4] == {"x": 4.0, "y": 14.0, "location": "left mouth"}
    assert len(entries) == 7 and all(isinstance(e["location"], str) for e in entries)


def test_bounding_box():
    box = box_with(qvsdk.OBJECTLABEL(3))
    d = box.to_dict()
    assert list(d) == ["label", "probability", "top_left", "width", "height"]
    assert d["label"] == qvsdk.OBJECTLABEL(3) and isinstance(d["top_left"], qvsdk.Point)
    d["top_left"].x = 7
    assert box.top_left.x == 1.5  # the dictionary holds copies
    box.top_left.x = 7
    assert box.top_left.x == 7.0  # the property is a view
    for label in (80, -1):
        box.label = qvsdk.OBJECTLABEL(label)
        with pytest.raises(ValueError, match=f"^Unsupported object label: {label}$"):
            repr(box)
        assert box.to_dict()["label"].value == label
    with pytest.raises(TypeError):
        box.label = 3


def test_float_fields_are_32_bit():
    p, c = qvsdk.Point(), qvsdk.Candidate()
    p.x = 0.1
    c.similarity_measure = 0.1
    assert p.x == c.similarity_measure == 0.10000000149011612
    with pytest.raises(TypeError):
        p.x = "1"


def test_integer_ranges():
    m = qvsdk.CollectionMetadata()
    for field, bad in (("num_identities", 2 ** 64), ("num_identities", -1), ("feature_vector_size_bytes", 65536),
                       ("num_faceprints", 1.0)):
        with pytest.raises(TypeError):
            setattr(m, field, bad)
    assert not hasattr(m, "to_dict")


def test_text_fields_accept_bytes():
    c = qvsdk.Candidate()
    c.identity = "Zoë".encode()
    assert c.identity == "Zoë"
    c.UUID = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        c.UUID
    with pytest.raises(UnicodeDecodeError):
        repr(c)


def test_record_views_keep_parent_alive():
    m = qvsdk.CollectionMetadata()
    options = m.model_options
    options.fr_vector_compression = True
    assert m.model_options.fr_vector_compression is True
    landmark = qvsdk.Landmark()
    p = landmark.point
    del m, landmark
    gc.collect()
    p.x = 3
    assert options.fr_vector_compression is True and p.x == 3.0


def test_landmark_views():
    face = face_with(5)
    views = face.landmarks
    views[0].x = 42
    assert face.landmarks[0].x == 42.0  # elements are views
    views.append(point(1, 1))
    assert len(face.landmarks) == 5  # the list itself is new on every read
    face.landmarks = (point(0, 0),)
    assert len(face.landmarks) == 1
    with pytest.raises(TypeError):
        face.landmarks = "abc"
    with pytest.raises(TypeError):
        face.landmarks = [point(0, 0), None]
    assert len(face.landmarks) == 1


def test_landmark_views_survive_reassignment():
    face = face_with(3)
    old = face.landmarks
    # a longer list cannot reuse the storage the old views point into; a shorter one is written in place
    face.landmarks = [point(100 + i, 0) for i in range(50)]
    face.landmarks = [point(-1, -1)]
    for _ in range(20):
        face.landmarks = [point(i, i) for i in range(200)]
    assert [v.x for v in old] == [0.0, 1.0, 2.0]  # retired storage keeps its last values
    old[0].x = 5  # and may still be written without touching the face
    assert face.landmarks[0].x == 0.0
    current = face.landmarks
    face.landmarks = [point(9, 9)]
    assert current[0].x == 9.0  # written in place: the view follows the new list
    del face
    gc.collect()
    assert current[0].x == 9.0 and old[2].x == 2.0
