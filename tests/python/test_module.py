import copy
import pickle
import subprocess
import sys

import pytest

import qvsdk


def test_module_imports():
    assert qvsdk.__name__ == "qvsdk"
    assert qvsdk.__doc__ is None


def test_import_does_not_import_numpy():
    code = "import sys, qvsdk; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


ENUMS = [
    "FACIALRECOGNITIONMODEL", "DATABASEMANAGEMENTSYSTEM", "SPOOFLABEL", "ROTATEFLAGS", "PRECISION",
    "ACTIVESPOOFSTAGE", "MASKLABEL", "GLASSESLABEL", "FACEDETECTIONFILTER", "OBJECTDETECTIONMODEL", "ERRORCODE",
    "COLORCODE", "OBJECTLABEL",
]
CLASSES = [
    "Landmark", "GPUModuleOptions", "GPUOptions", "Point", "BlinkState", "BoundingBox", "InitializeModule",
    "Faceprint", "FaceBoxAndLandmarks", "ModelOptions", "Candidate", "CollectionMetadata", "EncryptDatabase",
    "ConfigurationOptions", "ObjectTracker", "QVFacechip", "QVImage", "SDK",
]


def test_registration_order():
    names = [n for n in vars(qvsdk) if n in ENUMS or n in CLASSES]
    assert names == ENUMS + CLASSES
    # every enumeration is directly followed by its exported members
    keys = list(vars(qvsdk))
    i = keys.index("ERRORCODE")
    assert keys[i + 1:i + 4] == ["NO_ERROR", "EXTREME_FACE_ANGLE", "FILE_READ_FAIL"]


def test_exported_members():
    assert qvsdk.NO_ERROR is qvsdk.ERRORCODE.NO_ERROR
    assert qvsdk.FAILED is qvsdk.ERRORCODE.FAILED
    assert qvsdk.bgr == qvsdk.COLORCODE.bgr
    assert not hasattr(qvsdk, "NEAR")
    assert qvsdk.ACTIVESPOOFSTAGE.NEAR.value == 0
    assert getattr(qvsdk, "person") is getattr(qvsdk.OBJECTLABEL, "person")
    assert getattr(qvsdk, "person").value == 0
    assert getattr(qvsdk, "toothbrush") == qvsdk.OBJECTLABEL(79)
    assert getattr(qvsdk, "traffic light") == qvsdk.OBJECTLABEL(9)


def test_no_module_level_functions():
    functions = [n for n, v in vars(qvsdk).items() if callable(v) and not isinstance(v, type)]
    assert functions == []


# One use of an object of each class whose constructor never ran (`Cls.__new__(Cls)`): as the object of a method or
# property, or as an argument. Each must raise TypeError rather than read storage that holds no value.
def unconstructed(name):
    cls = getattr(qvsdk, name)
    return cls.__new__(cls)


UNCONSTRUCTED_USES = {
    "Landmark": lambda o: o.score,
    "GPUModuleOptions": lambda o: o.max_batch_size,
    "GPUOptions": lambda o: o.enable_GPU,
    "Point": lambda o: o.to_dict(),
    "BlinkState": lambda o: o.to_dict(),
    "BoundingBox": lambda o: repr(o),
    "InitializeModule": lambda o: setattr(o, "liveness", True),
    "Faceprint": lambda o: o.feature_vector,
    "FaceBoxAndLandmarks": lambda o: o.landmarks,
    "ModelOptions": lambda o: pickle.dumps(o),
    "Candidate": lambda o: o.identity,
    "CollectionMetadata": lambda o: o.collection_name,
    "EncryptDatabase": lambda o: o.key,
    "ConfigurationOptions": lambda o: qvsdk.SDK(o),
    "ObjectTracker": lambda o: o.update_and_predict(0, qvsdk.Point()),
    "QVFacechip": lambda o: o.get_width(),
    "QVImage": lambda o: o.as_numpy_array(),
    "SDK": lambda o: o.detect_faces(qvsdk.QVImage()),
}
UNCONSTRUCTED_USES.update({name: (lambda o: int(o)) for name in ENUMS})
UNCONSTRUCTED_ARGUMENTS = [
    lambda sdk: sdk.detect_faces(unconstructed("QVImage")),
    lambda sdk: sdk.get_face_feature_vector(unconstructed("QVFacechip")),
    lambda sdk: sdk.get_similarity(unconstructed("Faceprint"), qvsdk.Faceprint()),
    lambda sdk: qvsdk.SDK.faceprint_to_json(unconstructed("Faceprint")),
    lambda sdk: sdk.get_face_landmarks(qvsdk.QVImage(), unconstructed("FaceBoxAndLandmarks")),
    lambda sdk: sdk.preprocess_image([0, 0, 0], 1, 1, unconstructed("COLORCODE")),
]


def test_unconstructed_uses_cover_every_class():
    assert sorted(UNCONSTRUCTED_USES) == sorted(ENUMS + CLASSES)


@pytest.mark.parametrize("name", ENUMS + CLASSES)
def test_unconstructed_object_refused(name):
    with pytest.raises(TypeError, match="__init__ was never called"):
        UNCONSTRUCTED_USES[name](unconstructed(name))


@pytest.mark.parametrize("use", UNCONSTRUCTED_ARGUMENTS)
def test_unconstructed_argument_refused(sdk, use):
    with pytest.raises(TypeError, match="__init__ was never called"):
        use(sdk)


@pytest.mark.parametrize("cls", [c for c in CLASSES if c not in ("ObjectTracker", "SDK")])
def test_no_dynamic_attributes(cls):
    obj = getattr(qvsdk, cls)()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


def test_member_orders():
    assert list(qvsdk.ERRORCODE.__members__)[:3] == ["NO_ERROR", "EXTREME_FACE_ANGLE", "FILE_READ_FAIL"]
    assert list(qvsdk.ERRORCODE.__members__)[-3:] == ["MASK_DETECTED", "TOO_DARK", "TOO_BRIGHT"]
    assert len(qvsdk.ERRORCODE.__members__) == 21
    assert list(qvsdk.SPOOFLABEL.__members__) == ["FAKE", "REAL"]
    assert list(qvsdk.PRECISION.__members__) == ["FP16", "FP32"]
    assert list(qvsdk.COLORCODE.__members__) == ["bgr", "rgb", "bgra", "rgba", "gray", "yuv_i420", "yuv_nv12"]
    labels = qvsdk.OBJECTLABEL.__members__
    assert len(labels) == 80 and list(labels)[0] == "person" and list(labels)[-1] == "toothbrush"
    assert [n for n in labels if " " in n] == [
        "traffic light", "fire hydrant", "stop sign", "parking meter", "sports ball", "baseball bat",
        "baseball glove", "tennis racket", "wine glass", "hot dog", "potted plant", "dining table", "cell phone",
        "teddy bear", "hair drier"]


# (instance, value, name, str) for members and for values without a member
ENUM_CASES = [
    (qvsdk.ERRORCODE.NO_ERROR, 0, "NO_ERROR", "ERRORCODE.NO_ERROR"),
    (qvsdk.ERRORCODE(99), 99, "???", "ERRORCODE.???"),
    (qvsdk.OBJECTLABEL(9), 9, "traffic light", "OBJECTLABEL.traffic light"),
    (qvsdk.COLORCODE(-3), -3, "???", "COLORCODE.???"),
    (qvsdk.SPOOFLABEL.FAKE, 1, "FAKE", "SPOOFLABEL.FAKE"),
]


@pytest.mark.parametrize("member, value, name, text", ENUM_CASES)
def test_enum_behaviour(member, value, name, text):
    cls = type(member)
    assert member.value == value and int(member) == value
    assert member.name == name
    assert str(member) == text
    assert repr(member) == "<%s.%s: %d>" % (cls.__name__, name, value)
    assert hash(member) == value
    assert cls(value) == member and not (cls(value) != member)
    assert member != value and not (member == value)  # plain integers are unequal
    assert bool(member)  # no truth of its own, NO_ERROR included
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(member, protocol)) == member
    assert copy.copy(member) == member and copy.deepcopy(member) == member
    if name == "???":
        assert all(m != member for m in cls.__members__.values())


def test_enum_strictness():
    assert qvsdk.MASKLABEL.MASK != qvsdk.GLASSESLABEL.GLASSES
    assert qvsdk.ERRORCODE(value=2) == qvsdk.FILE_READ_FAIL
    assert {qvsdk.FAILED: "x"}[qvsdk.ERRORCODE(6)] == "x"
    with pytest.raises(TypeError):
        qvsdk.ERRORCODE(2.0)
    with pytest.raises(TypeError):
        qvsdk.ERRORCODE(2 ** 31)
    with pytest.raises(TypeError):
        qvsdk.ERRORCODE.NO_ERROR < qvsdk.ERRORCODE.FAILED
    options = qvsdk.ConfigurationOptions()
    for wrong in (3, None, qvsdk.DATABASEMANAGEMENTSYSTEM.NONE):
        with pytest.raises(TypeError):
            options.fr_model = wrong


def test_enum_docs():
    member_docs = "Members:\n\n  MASK : There is a mask on the face.\n\n  NO_MASK : There is no mask on the face."
    assert qvsdk.MASKLABEL.__doc__ == member_docs
    assert qvsdk.ERRORCODE.__doc__.startswith("Members:\n\n  NO_ERROR\n\n  EXTREME_FACE_ANGLE")
    assert " : " not in qvsdk.ERRORCODE.__doc__
    assert qvsdk.PRECISION.__doc__.startswith("Precision to use for GPU inference.\n\nMembers:")
    assert qvsdk.FACIALRECOGNITIONMODEL.__doc__.startswith("Facial recognition models.")
    assert qvsdk.EncryptDatabase.__doc__.startswith(
        "Encrypt the biometric templates and identity strings when storing in the database using AES encryption.")


@pytest.mark.parametrize("protocol", [0, 1])
def test_legacy_pickle_protocols(protocol):
    # these protocols used to rebuild objects through the binding's base class, which aborted the interpreter
    with pytest.raises(TypeError):
        pickle.dumps(qvsdk.Point(), protocol)
    f = qvsdk.Faceprint()
    f.feature_vector = [2.0] * 4  # as 16-bit pairs (0, 16384) four times: of unit length
    f.model_options.fr_vector_compression = True
    g = pickle.loads(pickle.dumps(f, protocol))
    assert g.feature_vector == [2.0] * 4 and g.model_options.fr_vector_compression is True
    assert pickle.loads(pickle.dumps(qvsdk.rgb, protocol)) == qvsdk.rgb
