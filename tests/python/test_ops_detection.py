import itertools
import json
import math
import pickle
import threading

import numpy as np
import pytest

import qvsdk
from conftest import load, make_sdk
from interpreter_lock import spin_share

LITE_LOGISTIC = (10.166346, -3.2374177)


@pytest.fixture(scope="module")
def lite(models_dir):
    return make_sdk(model=qvsdk.LITE)


def grey(sdk, width, height, level=128):
    code, image = sdk.preprocess_image(np.full((height, width), level, np.uint8), width, height, qvsdk.gray)
    assert code == qvsdk.NO_ERROR
    return image


def is_empty_face(face):
    return (face.top_left.x, face.top_left.y, face.bottom_right.x, face.bottom_right.y, face.score,
            len(face.landmarks)) == (0, 0, 0, 0, 0, 0)


def is_empty_faceprint(fp):
    return (fp.feature_vector, fp.sdk_version, fp.model_name, fp.model_options.fr_vector_compression) == \
        ([], "", "", False)


def vector_bytes(fp):
    # compressed slots hold 16-bit pairs whose bit patterns need not be ordinary floats
    if fp.model_options.fr_vector_compression:
        return fp.get_quantized_vector().tobytes()
    return np.array(fp.feature_vector, np.float32).tobytes()


def same_faceprint(a, b):
    return (vector_bytes(a), a.sdk_version, a.model_name, a.model_options.fr_vector_compression) == \
        (vector_bytes(b), b.sdk_version, b.model_name, b.model_options.fr_vector_compression)


def identity_faceprints(sdk, data_dir):
    """The 1:1 road on every single-person photo: file -> largest face -> aligned chip -> faceprint."""
    faceprints = {}
    for path in sorted((data_dir / "identity_pairs").glob("person_*")):
        image = load(sdk, path)
        found, face = sdk.detect_largest_face(image)
        assert found, path
        chip = sdk.extract_aligned_face(image, face)
        assert (chip.get_width(), chip.get_height()) == (112, 112)
        code, fp = sdk.get_face_feature_vector(chip)
        assert code == qvsdk.NO_ERROR, path
        person = path.stem.rsplit("_", 1)[0]
        faceprints[path.name] = (person, fp)
    assert len({person for person, _ in faceprints.values()}) == 6
    return faceprints


# Every recognition model on its network: name in the faceprint, values of a plain and of a compressed faceprint.
RECOGNITION_MODELS = {
    "lite": (qvsdk.LITE, 128, 64),
    "qvv5": (qvsdk.QVV5, 128, 64),
    "qvv4": (qvsdk.FULL, 512, 125),
    "lite_v2": (qvsdk.LITE_V2, 256, 128),
    "qvv6": (qvsdk.QVV6, 512, 256),
}


@pytest.mark.parametrize("name, compression", [("lite", False), ("lite", True), ("qvv5", False), ("qvv4", False),
                                               ("qvv4", True), ("lite_v2", False), ("qvv6", False)])
def test_identity_pairs_one_to_one(models_dir, data_dir, name, compression):
    model, plain_values, compressed_values = RECOGNITION_MODELS[name]
    sdk = make_sdk(model=model, compression=compression)
    faceprints = identity_faceprints(sdk, data_dir)
    same, different = [], []
    for (name_a, (person_a, a)), (name_b, (person_b, b)) in itertools.combinations(faceprints.items(), 2):
        code, probability, similarity = sdk.get_similarity(a, b)
        assert code == qvsdk.NO_ERROR
        (same if person_a == person_b else different).append((similarity, probability, name_a, name_b))
    assert min(same)[0] > max(different)[0], (min(same), max(different))
    if name != "lite_v2":  # its network puts these same-person pairs below its curve's midpoint (0.34)
        assert all(probability > 0.5 for _, probability, _, _ in same), same
    # the match probability of the model's name rises with the similarity
    ranked = sorted(same + different)
    assert all(low[1] <= high[1] for low, high in zip(ranked, ranked[1:])), ranked
    assert ranked[0][1] < ranked[-1][1]

    for _, fp in faceprints.values():
        assert fp.sdk_version == "1.6.25368" and fp.model_name == name
        assert fp.model_options.fr_vector_compression == compression
        assert len(fp.feature_vector) == (compressed_values if compression else plain_values)
        text = qvsdk.SDK.faceprint_to_json(fp)
        assert list(json.loads(text)) == ["feature_vector", "model_name", "model_options", "sdk_version"]
        code, back = sdk.json_to_faceprint(text)
        assert code == qvsdk.NO_ERROR and same_faceprint(back, fp)
        # (protocol 0 writes floats as text, which cannot carry the NaN patterns of packed slots)
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            assert same_faceprint(pickle.loads(pickle.dumps(fp, protocol)), fp)
        # the faceprint and its round trips compare alike with every other faceprint
        other = next(iter(faceprints.values()))[1]
        assert sdk.get_similarity(back, other) == sdk.get_similarity(fp, other)


def test_default_model_from_models_path(models_dir, data_dir):
    sdk = make_sdk()
    image = load(sdk, data_dir / "identity_pairs/person_1_1.jpg")
    code, fp, found = sdk.get_largest_face_feature_vector(image)
    assert code == qvsdk.NO_ERROR and found
    assert fp.model_name == "qvv5" and fp.sdk_version == "1.6.25368"
    assert len(fp.feature_vector) == 128
    assert math.isclose(sum(v * v for v in fp.feature_vector), 1.0, rel_tol=1e-5)
    code, probability, similarity = sdk.get_similarity(fp, fp)
    assert code == qvsdk.NO_ERROR and 0.999 < similarity <= 1.0
    assert probability == pytest.approx(1 / (1 + math.exp(-(10.235334 * similarity - 3.6335573))), rel=1e-5)


def test_missing_recognition_model_is_runtime_error(tmp_path, lite, data_dir):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(tmp_path)
    sdk = qvsdk.SDK(options)
    chip = lite.extract_aligned_face(*_largest(lite, data_dir))
    for _ in range(2):  # the slot stays empty, so the second call tries again
        with pytest.raises(RuntimeError, match=r"Unable to open model file \(.*\)\. Be sure to run"):
            sdk.get_face_feature_vector(chip)


def _largest(sdk, data_dir, name="identity_pairs/person_1_1.jpg"):
    image = load(sdk, data_dir / name)
    found, face = sdk.detect_largest_face(image)
    assert found
    return image, face


def test_detect_faces(lite, data_dir):
    image = load(lite, data_dir / "groups/friends_cast_t1_1280x886.jpg")
    faces = lite.detect_faces(qv_image=image)
    assert len(faces) >= 4
    scores = [f.score for f in faces]
    assert scores == sorted(scores, reverse=True)
    for f in faces:
        assert len(f.landmarks) == 5
        assert 0 <= f.top_left.x <= f.bottom_right.x <= image.get_width() - 1
        assert 0 <= f.top_left.y <= f.bottom_right.y <= image.get_height() - 1
    assert [(f.top_left.x, f.score) for f in lite.detect_faces(image)] == [(f.top_left.x, f.score) for f in faces]

    found, largest = lite.detect_largest_face(image)
    areas = [(f.bottom_right.x - f.top_left.x) * (f.bottom_right.y - f.top_left.y) for f in faces]
    assert found and largest.score == faces[areas.index(max(areas))].score


@pytest.mark.parametrize("width, height", [(19, 60), (60, 19), (200, 200)], ids=["narrow", "low", "no face"])
def test_nothing_detected(lite, width, height):
    image = grey(lite, width, height)
    assert lite.detect_faces(image) == []
    found, face = lite.detect_largest_face(image)
    assert not found and is_empty_face(face)
    code, fp, found = lite.get_largest_face_feature_vector(image)
    assert code == (qvsdk.NO_ERROR if width == 200 else qvsdk.FAILED)
    assert not found and is_empty_faceprint(fp)


def test_chip_sizes(lite, data_dir):
    image, face = _largest(lite, data_dir)
    assert (lambda c: (c.get_width(), c.get_height()))(lite.extract_aligned_face(image, face)) == (112, 112)
    chip = lite.extract_aligned_face(image, face, margin_left=10, margin_right=6, scale=2.0)
    assert (chip.get_width(), chip.get_height()) == (256, 224)
    small = lite.extract_aligned_face(image, face, 0, 0, 0, 0, 0.5)
    assert (small.get_width(), small.get_height()) == (56, 56)
    message = "Error, aligned facechip must have dims 112x112 for face recognition"
    with pytest.raises(RuntimeError, match=message):
        lite.get_face_feature_vector(small)
    with pytest.raises(RuntimeError, match=message):
        lite.get_face_feature_vectors([lite.extract_aligned_face(image, face), small])
    with pytest.raises(RuntimeError, match=message):
        lite.get_face_feature_vector(qvsdk.QVFacechip())


def face_with(face, landmarks):
    f = qvsdk.FaceBoxAndLandmarks()
    f.top_left, f.bottom_right, f.score = face.top_left, face.bottom_right, face.score
    f.landmarks = landmarks
    return f


@pytest.mark.parametrize("landmarks, kwargs", [
    (0, {}), (4, {}), (5, {"scale": 0}), (5, {"scale": -1.0}), (5, {"scale": float("nan")}),
    (5, {"margin_left": -60, "margin_right": -60}), (5, {"margin_top": -112}), (5, {"scale": 1e6}),
    (5, {"margin_left": 2**31 - 1, "margin_right": 2**31 - 1}),
], ids=["no landmarks", "four landmarks", "scale 0", "negative scale", "scale nan", "margins eat the width",
        "margins eat the height", "absurd scale", "huge margins"])
def test_refused_alignment(lite, data_dir, landmarks, kwargs):
    image, face = _largest(lite, data_dir)
    bad = face_with(face, face.landmarks[:landmarks])
    with pytest.raises(RuntimeError, match="^There was an error extracting the face chip$"):
        lite.extract_aligned_face(image, bad, **kwargs)
    if not kwargs:
        code, fp = lite.get_face_feature_vector(image, bad)
        assert code == qvsdk.FAILED and is_empty_faceprint(fp)


def test_feature_vector_forms_agree(lite, data_dir):
    images_faces = [_largest(lite, data_dir, name) for name in
                    ("identity_pairs/person_1_1.jpg", "identity_pairs/person_2_2.jpg", "identity_pairs/person_4_1.jpg")]
    chips = [lite.extract_aligned_face(image, face) for image, face in images_faces]
    singles = []
    for (image, face), chip in zip(images_faces, chips):
        code, from_chip = lite.get_face_feature_vector(chip)
        assert code == qvsdk.NO_ERROR
        for code, fp in (lite.get_face_feature_vector(image, face),
                         lite.get_face_feature_vector(qv_image=image, face_box_and_landmarks=face),
                         lite.get_face_feature_vector(aligned_face_image=chip)):
            assert code == qvsdk.NO_ERROR and same_faceprint(fp, from_chip)
        singles.append(from_chip)
    code, fp, found = lite.get_largest_face_feature_vector(images_faces[0][0])
    assert code == qvsdk.NO_ERROR and found and same_faceprint(fp, singles[0])

    code, batch = lite.get_face_feature_vectors(tuple(chips))
    assert code == qvsdk.NO_ERROR and len(batch) == 3
    assert all(same_faceprint(a, b) for a, b in zip(batch, singles))
    assert lite.get_face_feature_vectors([]) == (qvsdk.NO_ERROR, [])


def test_none_arguments(lite, data_dir):
    image, face = _largest(lite, data_dir)
    fp = qvsdk.Faceprint()
    calls = [
        lambda: lite.detect_faces(None), lambda: lite.detect_largest_face(None),
        lambda: lite.get_largest_face_feature_vector(None), lambda: lite.extract_aligned_face(None, face),
        lambda: lite.extract_aligned_face(image, None), lambda: lite.get_face_feature_vector(None),
        lambda: lite.get_face_feature_vector(image, None), lambda: lite.get_face_feature_vector(None, face),
        lambda: lite.get_similarity(fp, None), lambda: lite.get_similarity(None, fp),
        lambda: qvsdk.SDK.faceprint_to_json(None), lambda: qvsdk.SDK.get_object_label_string(None),
        lambda: lite.extract_aligned_face(image, face, margin_left=1.5),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ValueError):
        lite.get_face_feature_vectors([lite.extract_aligned_face(image, face), None])


def made_faceprint(values, model="lite", compressed=False):
    fp = qvsdk.Faceprint()
    fp.feature_vector, fp.model_name, fp.sdk_version = values, model, "1.6.25368"
    fp.model_options.fr_vector_compression = compressed
    return fp


def logistic(similarity, curve=LITE_LOGISTIC):
    return 1 / (1 + math.exp(-(curve[0] * similarity + curve[1])))


def lite_length(values):
    """Padded with zeros to the 128 values of a LITE vector: the SDK refuses a LITE faceprint of another length."""
    return values + [0.0] * (128 - len(values))


def test_similarity(lite):
    a = made_faceprint(lite_length([0.6, 0.8]))
    b = made_faceprint(lite_length([1.0, 0.0]))
    code, probability, similarity = lite.get_similarity(a, b)
    assert code == qvsdk.NO_ERROR and similarity == pytest.approx(0.6)
    assert probability == pytest.approx(logistic(similarity), rel=1e-5)

    # a dot product just above 1 is clamped, and the probability comes from 1.0
    over = made_faceprint(lite_length([1.0000001, 0.0]))
    code, probability, similarity = lite.get_similarity(over, over)
    assert code == qvsdk.NO_ERROR and similarity == 1.0
    assert probability == pytest.approx(logistic(1.0), rel=1e-6)

    # the first faceprint's model decides; an unknown model gives the similarity back
    unknown = made_faceprint(lite_length([1.0, 0.0]), model="mine")
    assert lite.get_similarity(unknown, a)[1] == pytest.approx(0.6)
    assert lite.get_similarity(a, unknown)[1] == pytest.approx(logistic(0.6), rel=1e-5)

    # other lengths, and a compressed against a plain vector, cannot be compared
    for x, y in [(a, made_faceprint([0.1] * 3)), (a, made_faceprint([0.6, 0.8], compressed=True)),
                 (made_faceprint([0.6, 0.8], compressed=True), a)]:
        assert lite.get_similarity(x, y) == (qvsdk.FAILED, 0.0, 0.0)

    # compressed vectors: the scaled 16-bit dot product
    packed = made_faceprint([0.0, 0.0], compressed=True, model="")
    packed.set_quantized_vector(np.array([16384, 16384, 16384, 16384], np.int16))
    other = made_faceprint([0.0, 0.0], compressed=True, model="")
    other.set_quantized_vector(np.array([16384, 16384, -16384, 16384], np.int16))
    assert lite.get_similarity(packed, other)[0:3:2] == (qvsdk.NO_ERROR, pytest.approx(0.5))


def test_json_forms():
    fp = made_faceprint([0.25, -0.5])
    text = qvsdk.SDK.faceprint_to_json(fp)
    assert text == '{"feature_vector":[0.25,-0.5],"model_name":"lite","model_options":"none",' \
                   '"sdk_version":"1.6.25368"}'
    packed = made_faceprint([0.0], compressed=True)
    packed.set_quantized_vector(np.array([1, -2], np.int16))
    assert json.loads(qvsdk.SDK.faceprint_to_json(faceprint=packed))["feature_vector"] == [1, 0, 254, 255]
    assert json.loads(qvsdk.SDK.faceprint_to_json(packed))["model_options"] == "matchSpeedOpt"

    code, fp = qvsdk.SDK.json_to_faceprint(json_string="{}")
    assert code == qvsdk.FAILED and is_empty_faceprint(fp)
    assert qvsdk.SDK.json_to_faceprint("[1, 2]")[0] == qvsdk.FAILED
    with pytest.raises(RuntimeError):
        qvsdk.SDK.json_to_faceprint("not json")
    with pytest.raises(RuntimeError, match="^Unexpected model option: fast$"):
        qvsdk.SDK.json_to_faceprint(text.replace('"none"', '"fast"'))


def test_object_label_strings(lite):
    for value, name in [(0, "person"), (9, "traffic light"), (79, "toothbrush")]:
        assert qvsdk.SDK.get_object_label_string(qvsdk.OBJECTLABEL(value)) == name
        assert lite.get_object_label_string(object_label=qvsdk.OBJECTLABEL(value)) == name
    for value in (80, -1, 99999):
        with pytest.raises(ValueError, match=f"^Unsupported object label: {value}$"):
            qvsdk.SDK.get_object_label_string(qvsdk.OBJECTLABEL(value))


def test_interpreter_lock(lite, data_dir):
    image = load(lite, data_dir / "groups/escalator_crowd_1920x1080.jpg")
    image.resize(4000, 2250)
    _, face = _largest(lite, data_dir)
    chip = lite.extract_aligned_face(*_largest(lite, data_dir))
    assert spin_share(lambda: [lite.detect_faces(image) for _ in range(2)]) > 0.2
    assert spin_share(lambda: lite.get_face_feature_vectors([chip] * 40)) > 0.2
    # alignment keeps the lock: a large chip takes long enough to see it
    assert spin_share(lambda: lite.extract_aligned_face(image, face, scale=40.0)) < 0.1


def test_concurrent_first_use(models_dir, data_dir, lite):
    """Threads that make the first detection and extraction on one SDK together get what one thread gets alone."""
    names = ["identity_pairs/person_1_1.jpg", "identity_pairs/person_3_1.jpeg", "identity_pairs/person_5_2.png",
             "faces_single/iu_750x750.jpg"]
    images = [load(lite, data_dir / name) for name in names]
    expected = [lite.get_largest_face_feature_vector(image)[1] for image in images]
    fresh = make_sdk(model=qvsdk.LITE)
    barrier = threading.Barrier(len(images) * 2)
    results = [None] * len(images) * 2

    def work(i):
        barrier.wait()
        results[i] = fresh.get_largest_face_feature_vector(images[i % len(images)])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (code, fp, found) in enumerate(results):
        assert code == qvsdk.NO_ERROR and found
        assert same_faceprint(fp, expected[i % len(images)])
