"""Face analysis operations through Python: landmarks, head orientation, blink, image quality, rotation, exposure,
mask, glasses and the spoof checks, on real photographs with the real networks and, where a verdict must be forced,
with small networks written by the tests."""
import io
import os
import re
import struct
import sys
import tarfile
import threading
import time

import numpy as np
import pytest

import qvsdk
from conftest import load, make_sdk, point

REAL = {
    "landmarks": ["face_landmark_detector_v2.qelvaris"],
    "blink": ["blink_detector_v1.qelvaris"],
    "mask": ["mask_detector_cpu_v3.bin", "mask_detector_cpu_v3.params"],
    "orientation": ["face_orientation_detector_cpu_v1.bin", "face_orientation_detector_cpu_v1.params"],
    "spoof": ["spoof_v4.qelvaris"],
}


def link_real(models_dir, target, *networks):
    for network in networks:
        for name in REAL[network]:
            os.symlink(models_dir / "sdk" / name, target / name)


# --- Small networks written by the tests: any input, a constant output -------------------------------------------

def write_constant_network(path, inputs, output, values):
    """A plain model archive whose network ignores its inputs ((name, w, h, c) each) and gives `values`."""
    first = inputs[0][0]
    layers = [f"Input {name} 0 1 {name} 0={w} 1={h} 2={c}" for name, w, h, c in inputs]
    layers += [f"Crop pick 1 1 {first} pick 0=0 1=0 2=0 3=1 4=1 5=1",
               f"InnerProduct {output} 1 1 pick {output} 0={len(values)} 1=1 2={len(values)}"]
    param = f"7767517\n{len(layers)} {len(layers)}\n" + "".join(line + "\n" for line in layers)
    weights = struct.pack(f"<{1 + 2 * len(values)}f", 0.0, *([0.0] * len(values)), *values)
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data in (("model.qv", weights), ("params.qv", param.encode() + b"\0")):
            entry = tarfile.TarInfo(name)
            entry.size = len(data)
            archive.addfile(entry, io.BytesIO(data))


def constant_landmarks(folder, value=0.0):
    write_constant_network(folder / "face_landmark_detector_v2.qelvaris", [("data", 192, 192, 3)], "fc1",
                           [value] * 212)


def constant_blink(folder, score):
    write_constant_network(folder / "blink_detector_v1.qelvaris", [("/input_31", 34, 26, 1)], "activation1", [score])


def constant_mask(folder, scores):
    write_constant_network(folder / "mask_detector_cpu_v3.qelvaris", [("input", 112, 112, 3)], "output", scores)


def constant_orientation(folder, flag):
    scores = [0.0] * 4
    scores[flag] = 5.0
    write_constant_network(folder / "face_orientation_detector_cpu_v1.qelvaris", [("input", 640, 640, 3)], "output",
                           scores)


def constant_spoof(folder, score):
    write_constant_network(folder / "spoof_v4.qelvaris",
                           [("input_1_full_blob", 224, 224, 3), ("input_2_face_blob", 224, 224, 3)],
                           "dense_Softmax_blob", [score, 1.0 - score])


# --- Photographs ------------------------------------------------------------------------------------------------

def largest(sdk, data_dir, name):
    image = load(sdk, data_dir / name)
    found, face = sdk.detect_largest_face(image)
    assert found, name
    return image, face


def filled(sdk, width, height, level):
    code, image = sdk.preprocess_image(np.full((height, width), level, np.uint8), width, height, qvsdk.gray)
    assert code == qvsdk.NO_ERROR
    return image


def box(x0, y0, x1, y1, landmarks=()):
    face = qvsdk.FaceBoxAndLandmarks()
    face.top_left.x, face.top_left.y, face.bottom_right.x, face.bottom_right.y = x0, y0, x1, y1
    face.landmarks = [point(x, y) for x, y in landmarks]
    return face


def with_box_height(face, height):
    changed = box(face.top_left.x, face.top_left.y, face.bottom_right.x, face.top_left.y + height,
                  [(p.x, p.y) for p in face.landmarks])
    return changed


def four_landmarks(face):
    return box(face.top_left.x, face.top_left.y, face.bottom_right.x, face.bottom_right.y,
               [(p.x, p.y) for p in face.landmarks[:4]])


def blurred(sdk, image, block):
    """A copy of the image averaged over block x block squares."""
    pixels = image.as_numpy_array()
    h, w = pixels.shape[0] // block * block, pixels.shape[1] // block * block
    means = pixels[:h, :w].reshape(h // block, block, w // block, block, 3).mean(axis=(1, 3))
    coarse = np.ascontiguousarray(np.repeat(np.repeat(means, block, 0), block, 1).astype(np.uint8))
    code, copy = sdk.preprocess_image(coarse, w, h, qvsdk.rgb)
    assert code == qvsdk.NO_ERROR
    return copy


MISSING = r"^Unable to open model file \({}\)\. Be sure to run \S+\.sh and set the modelsPath correctly$"


# --- Missing networks -------------------------------------------------------------------------------------------

def test_absent_networks_raise_the_missing_model_error(tmp_path, models_dir, data_dir, sdk):
    image, face = largest(sdk, data_dir, "faces_single/man_glasses_591x827.jpeg")
    chip = sdk.extract_aligned_face(image, face)
    bare = make_sdk(models_path=tmp_path)
    # (call, missing file, networks that let the same call succeed)
    cases = [
        (lambda: bare.get_face_landmarks(image, face), "face_landmark_detector_v2", ["landmarks"]),
        (lambda: bare.detect_blink(image, face), "blink_detector_v1", ["blink"]),
        (lambda: bare.get_face_image_rotation(image), "face_orientation_detector_cpu_v1", ["orientation"]),
        (lambda: bare.detect_mask(image, face), "mask_detector_cpu_v3", ["mask"]),
        (lambda: bare.detect_masks([chip]), None, []),
        (lambda: bare.detect_spoof(image, face), "spoof_v4", ["spoof"]),
    ]
    for call, missing, networks in cases:
        if missing:
            for _ in range(2):  # the slot stays empty: every call tries again
                with pytest.raises(RuntimeError, match=MISSING.format(re.escape(missing + ".qelvaris.enc"))):
                    call()
        link_real(models_dir, tmp_path, *networks)
        result = call()
        assert result[0] == qvsdk.NO_ERROR, (missing, result)

    # the networks compiled in or none at all: nothing to read
    other = make_sdk(models_path=tmp_path / "nowhere")
    assert other.detect_glasses(image, face)[0] == qvsdk.NO_ERROR
    assert other.estimate_head_orientation(image, face)[0] == qvsdk.NO_ERROR
    assert other.estimate_face_image_quality(chip)[0] == qvsdk.NO_ERROR
    assert other.check_face_image_exposure(image, face) == qvsdk.NO_ERROR
    assert other.check_spoof_image_face_size(image, face, qvsdk.ACTIVESPOOFSTAGE.NEAR) in \
        (qvsdk.NO_ERROR, qvsdk.FACE_TOO_CLOSE, qvsdk.FACE_TOO_FAR)
    landmarks = sdk.get_face_landmarks(image, face)[1]
    assert other.detect_active_spoof(landmarks, landmarks)[0] == qvsdk.NO_ERROR


# --- Verdicts of test-built networks -----------------------------------------------------------------------------

def test_verdicts_of_test_built_networks(tmp_path, models_dir, data_dir, sdk):
    image, face = largest(sdk, data_dir, "faces_single/man_glasses_591x827.jpeg")
    chip = sdk.extract_aligned_face(image, face)

    def folder(name, *real):
        path = tmp_path / name
        path.mkdir()
        link_real(models_dir, path, *real)
        return path

    # landmarks: the network's centre point is the box centre, in image pixels
    path = folder("landmarks")
    constant_landmarks(path)
    code, points = make_sdk(models_path=path).get_face_landmarks(image, face)
    centre = ((face.top_left.x + face.bottom_right.x) / 2, (face.top_left.y + face.bottom_right.y) / 2)
    assert code == qvsdk.NO_ERROR and len(points) == 106
    assert all(p.x == pytest.approx(centre[0], abs=0.05) and p.y == pytest.approx(centre[1], abs=0.05) for p in points)

    # blink: the network's score with the real landmarks of closed eyes decides the flags
    closed_image, closed_face = largest(sdk, data_dir, "conditions/closed_eyes_359x479.jpg")
    for score, closed in ((0.1, True), (0.9, False)):
        path = folder(f"blink{score}", "landmarks")
        constant_blink(path, score)
        code, state = make_sdk(models_path=path).detect_blink(closed_image, closed_face)
        assert code == qvsdk.NO_ERROR
        assert (state.is_left_eye_closed, state.is_right_eye_closed) == (closed, closed)
        assert state.left_eye_score == pytest.approx(score) and state.right_eye_score == pytest.approx(score)
        assert 0 < state.left_eye_aspect_ratio < 0.22 and 0 < state.right_eye_aspect_ratio < 0.22

    # mask: the larger output wins (no mask only above a probability of 0.82)
    for scores, label in (([3.0, 0.0], qvsdk.MASK), ([0.0, 3.0], qvsdk.NO_MASK), ([0.0, 1.0], qvsdk.MASK)):
        path = folder(f"mask{scores}")
        constant_mask(path, scores)
        masks = make_sdk(models_path=path)
        assert masks.detect_mask(image, face) == (qvsdk.NO_ERROR, label)
        assert masks.detect_masks([chip, chip]) == (qvsdk.NO_ERROR, [label, label])

    # rotation: the most probable class is the flag
    for flag in (qvsdk.ROTATE_0, qvsdk.ROTATE_90_CLOCKWISE, qvsdk.ROTATE_180, qvsdk.ROTATE_90_COUNTERCLOCKWISE):
        path = folder(f"orientation{int(flag)}")
        constant_orientation(path, int(flag))
        assert make_sdk(models_path=path).get_face_image_rotation(image) == (qvsdk.NO_ERROR, flag)

    # passive spoof behind real landmark and blink networks: the mask gate, then the score against the threshold
    path = folder("spoof_mask", "landmarks", "blink")
    constant_mask(path, [3.0, 0.0])
    constant_spoof(path, 0.5)
    code, label, score = make_sdk(models_path=path).detect_spoof(image, face)
    assert code == qvsdk.MASK_DETECTED and label == qvsdk.FAKE and score == 0.0

    path = folder("spoof", "landmarks", "blink")
    constant_mask(path, [0.0, 3.0])
    constant_spoof(path, 0.5)
    spoof = make_sdk(models_path=path)
    for kwargs, label in (({}, qvsdk.FAKE), ({"threshold": 0.5}, qvsdk.FAKE), ({"threshold": 0.49}, qvsdk.REAL),
                          ({"threshold": 0}, qvsdk.REAL), ({"threshold": 1}, qvsdk.FAKE)):
        assert spoof.detect_spoof(image, face, **kwargs) == (qvsdk.NO_ERROR, label, 0.5), kwargs
    assert spoof.detect_spoof(image, face, 0.4) == (qvsdk.NO_ERROR, qvsdk.REAL, 0.5)
    with pytest.raises(TypeError):
        spoof.detect_spoof(image, face, "0.5")


# --- Landmarks, head orientation and blink ------------------------------------------------------------------------

def test_face_landmarks(sdk, data_dir):
    image, face = largest(sdk, data_dir, "faces_single/iu_750x750.jpg")
    code, points = sdk.get_face_landmarks(image, face_box_and_landmarks=face)
    assert code == qvsdk.NO_ERROR and len(points) == 106
    assert all(isinstance(p, qvsdk.Point) for p in points)
    inside = [face.top_left.x - 20 <= p.x <= face.bottom_right.x + 20 and
              face.top_left.y - 20 <= p.y <= face.bottom_right.y + 20 for p in points]
    assert all(inside)
    # a box without extent: the list is still 106 points, all zero
    code, points = sdk.get_face_landmarks(image, box(10, 10, 10, 10))
    assert code == qvsdk.FAILED and [(p.x, p.y) for p in points] == [(0, 0)] * 106
    # boxes reaching outside the image give landmarks of the part inside, never a crash
    for outside in (box(-200, -200, 300, 300), box(600, 600, 1200, 1300), box(-700, 10, -100, 900)):
        code, points = sdk.get_face_landmarks(image, outside)
        assert code == qvsdk.NO_ERROR and len(points) == 106


def blink_values(state):
    return (state.is_left_eye_closed, state.is_right_eye_closed, state.left_eye_score, state.right_eye_score,
            state.left_eye_aspect_ratio, state.right_eye_aspect_ratio)


UNTOUCHED_BLINK = (False, False, 0, 0, 0, 0)


def test_head_orientation_gates(sdk, data_dir):
    image, face = largest(sdk, data_dir, "faces_single/iu_750x750.jpg")
    result = sdk.estimate_head_orientation(image, face)
    assert len(result) == 4 and result[0] == qvsdk.NO_ERROR
    assert all(isinstance(angle, float) and abs(angle) <= 7 for angle in result[1:])
    cases = [
        (with_box_height(face, 99.5), qvsdk.FACE_TOO_SMALL),
        (with_box_height(face, 100.0), qvsdk.NO_ERROR),
        (four_landmarks(face), qvsdk.FAILED),
        (four_landmarks(with_box_height(face, 50)), qvsdk.FACE_TOO_SMALL),
        (box(0, 0, 300, 300), qvsdk.FAILED),
    ]
    for case, expected in cases:
        assert sdk.estimate_head_orientation(image, case)[0] == expected
    # the size gate is head orientation's alone: blink measures the small face
    assert sdk.detect_blink(image, with_box_height(face, 99.5))[0] == qvsdk.NO_ERROR
    code, state = sdk.detect_blink(image, four_landmarks(face))
    assert code == qvsdk.FAILED and blink_values(state) == UNTOUCHED_BLINK


def test_blink_on_real_photographs(sdk, data_dir):
    code, state = sdk.detect_blink(*largest(sdk, data_dir, "conditions/closed_eyes_359x479.jpg"))
    assert code == qvsdk.NO_ERROR and blink_values(state)[:2] == (True, True)
    code, state = sdk.detect_blink(*largest(sdk, data_dir, "faces_single/iu_750x750.jpg"))
    assert code == qvsdk.NO_ERROR and blink_values(state)[:2] == (False, False)
    assert state.left_eye_aspect_ratio > 0.22 and state.right_eye_aspect_ratio > 0.22
    # a face turned far aside: refused before the landmarks, the state as it started
    code, state = sdk.detect_blink(*largest(sdk, data_dir, "conditions/profile_three_poses_3913x1901.jpg"))
    assert code == qvsdk.EXTREME_FACE_ANGLE and blink_values(state) == UNTOUCHED_BLINK


# --- Quality, rotation and exposure --------------------------------------------------------------------------------

def test_quality_of_sharp_and_blurred_faces(sdk, data_dir):
    for name in ("identity_pairs/person_1_1.jpg", "faces_single/iu_750x750.jpg", "identity_pairs/person_3_3.jpeg"):
        image, face = largest(sdk, data_dir, name)
        height = face.bottom_right.y - face.top_left.y
        qualities = []
        for chip_blur in (0, 2, 4, 8):  # about that many chip pixels per averaged square
            source = image if chip_blur == 0 else blurred(sdk, image, max(2, int(chip_blur * height / 112)))
            code, quality = sdk.estimate_face_image_quality(aligned_face_image=sdk.extract_aligned_face(source, face))
            assert code == qvsdk.NO_ERROR and 0 <= quality <= 1
            qualities.append(quality)
        assert qualities == sorted(qualities, reverse=True), (name, qualities)
        # the suggested enrolment filter keeps the sharp face and drops the heavily blurred one
        assert qualities[0] >= 0.999 > qualities[-1], (name, qualities)


def test_quality_refuses_chips_that_are_not_112(sdk, data_dir):
    image, face = largest(sdk, data_dir, "faces_single/iu_750x750.jpg")
    for chip in (sdk.extract_aligned_face(image, face, margin_left=8), sdk.extract_aligned_face(image, face, scale=0.5),
                 sdk.extract_aligned_face(image, face, margin_top=10, margin_bottom=10), qvsdk.QVFacechip()):
        assert sdk.estimate_face_image_quality(chip) == (qvsdk.FAILED, 0.0)
    with pytest.raises(TypeError):
        sdk.estimate_face_image_quality(None)


def test_rotation_brings_images_upright(sdk, data_dir):
    # The network is a stand-in that is wrong on some photographs: what must hold is the convention (the returned
    # flag, handed to rotate, brings the picture upright) on nearly every photograph in every quarter turn.
    photos = sorted(data_dir.glob("faces_single/*_*x*.*")) + sorted(data_dir.glob("identity_pairs/person_*"))
    wrong = []
    for path in photos:
        upright = load(sdk, path).as_numpy_array()
        for turn in (qvsdk.ROTATE_0, qvsdk.ROTATE_90_CLOCKWISE, qvsdk.ROTATE_180, qvsdk.ROTATE_90_COUNTERCLOCKWISE):
            image = load(sdk, path)
            image.rotate(turn)
            code, flag = sdk.get_face_image_rotation(qv_image=image)
            assert code == qvsdk.NO_ERROR and isinstance(flag, qvsdk.ROTATEFLAGS)
            image.rotate(flag)
            if not np.array_equal(image.as_numpy_array(), upright):
                wrong.append((path.name, turn, flag))
    assert len(photos) >= 20 and len(wrong) <= 0.1 * 4 * len(photos), wrong


def test_exposure_verdicts(sdk, data_dir):
    for name in ("conditions/dark_candles_922x615.jpg", "conditions/dark_profile_woman_800x566.jpg"):
        assert sdk.check_face_image_exposure(*largest(sdk, data_dir, name)) == qvsdk.TOO_DARK, name
    # the bright photographs keep a well exposed face; burnt out by a gain of 3 the face is too bright
    for name in ("conditions/bright_two_people_1311x874.jpg", "conditions/bright_woman_glasses_1052x701.jpg"):
        image, face = largest(sdk, data_dir, name)
        assert sdk.check_face_image_exposure(image, face) == qvsdk.NO_ERROR, name
        burnt = np.ascontiguousarray(np.minimum(image.as_numpy_array().astype(np.int32) * 3, 255).astype(np.uint8))
        code, burnt_image = sdk.preprocess_image(burnt, burnt.shape[1], burnt.shape[0], qvsdk.rgb)
        assert sdk.check_face_image_exposure(qv_image=burnt_image, face_box_and_landmarks=face) == qvsdk.TOO_BRIGHT
    assert sdk.check_face_image_exposure(*largest(sdk, data_dir, "faces_single/iu_750x750.jpg")) == qvsdk.NO_ERROR

    black, white = filled(sdk, 200, 100, 0), filled(sdk, 200, 100, 255)
    for face in (box(0, 0, 200, 100), box(10, 10, 11, 11), box(50, 20, 150, 90)):
        assert sdk.check_face_image_exposure(black, face) == qvsdk.TOO_DARK
        assert sdk.check_face_image_exposure(white, face) == qvsdk.TOO_BRIGHT
    # boxes without extent or reaching outside the image are refused with a code
    grey = filled(sdk, 200, 100, 128)
    for face in (box(10, 10, 10, 50), box(-1, 0, 50, 50), box(150, 50, 201, 100), box(0, 0, 1e9, 1e9)):
        assert sdk.check_face_image_exposure(grey, face) == qvsdk.FAILED


# --- Mask and glasses --------------------------------------------------------------------------------------------

def test_mask_verdicts(sdk, data_dir):
    masked_image, masked = largest(sdk, data_dir, "conditions/mask_single_500x500.jpg")
    bare_image, bare = largest(sdk, data_dir, "faces_single/iu_750x750.jpg")
    assert sdk.detect_mask(masked_image, masked) == (qvsdk.NO_ERROR, qvsdk.MASK)
    assert sdk.detect_mask(bare_image, bare) == (qvsdk.NO_ERROR, qvsdk.NO_MASK)
    assert sdk.detect_mask(bare_image, four_landmarks(bare))[0] == qvsdk.FAILED

    with_mask = sdk.extract_aligned_face(masked_image, masked)
    without = sdk.extract_aligned_face(bare_image, bare)
    assert sdk.detect_masks([]) == (qvsdk.NO_ERROR, [])
    assert sdk.detect_masks(chips=(with_mask, without)) == (qvsdk.NO_ERROR, [qvsdk.MASK, qvsdk.NO_MASK])
    # the first chip that fails ends the batch with the labels before it; an empty chip fails
    assert sdk.detect_masks([without, qvsdk.QVFacechip(), with_mask]) == (qvsdk.FAILED, [qvsdk.NO_MASK])
    assert sdk.detect_masks([with_mask, None]) == (qvsdk.FAILED, [qvsdk.MASK])
    for wrong in ("chips", [with_mask, 1], with_mask):
        with pytest.raises(TypeError):
            sdk.detect_masks(wrong)


def test_glasses_verdicts(data_dir, tmp_path):
    sdk = make_sdk(models_path=tmp_path)  # the glasses network is compiled in
    for name, label in (("conditions/eyeglasses_man_256.jpg", qvsdk.GLASSES),
                        ("faces_single/man_glasses_591x827.jpeg", qvsdk.GLASSES),
                        ("faces_single/woman_no_glasses_256.jpg", qvsdk.NO_GLASSES),
                        ("faces_single/iu_750x750.jpg", qvsdk.NO_GLASSES)):
        code, found, score = sdk.detect_glasses(*largest(sdk, data_dir, name))
        assert (code, found) == (qvsdk.NO_ERROR, label), name
        assert (score > 0) == (label == qvsdk.GLASSES), (name, score)
    image, face = largest(sdk, data_dir, "conditions/eyeglasses_man_256.jpg")
    assert sdk.detect_glasses(image, four_landmarks(face))[0] == qvsdk.FAILED


# --- Spoof checks ------------------------------------------------------------------------------------------------

def test_passive_spoof_on_real_photographs(sdk, data_dir):
    cases = [
        ("faces_single/man_glasses_591x827.jpeg", qvsdk.NO_ERROR),
        ("conditions/closed_eyes_359x479.jpg", qvsdk.EYES_CLOSED),
        ("conditions/mask_three_women_824x431.jpg", qvsdk.MASK_DETECTED),
        ("faces_single/iu_750x750.jpg", qvsdk.FACE_TOO_CLOSE),
        ("conditions/profile_three_poses_3913x1901.jpg", qvsdk.EXTREME_FACE_ANGLE),
        ("faces_single/small_face1_76x73.jpg", qvsdk.FACE_TOO_SMALL),
    ]
    for name, expected in cases:
        code, label, score = sdk.detect_spoof(*largest(sdk, data_dir, name))
        assert code == expected, name
        if code == qvsdk.NO_ERROR:
            assert label == qvsdk.REAL and 0.75 < score <= 1
        else:
            assert (label, score) == (qvsdk.FAKE, 0.0)


def test_active_spoof(sdk, data_dir):
    image, face = largest(sdk, data_dir, "faces_single/iu_750x750.jpg")
    points = sdk.get_face_landmarks(image, face)[1]
    assert sdk.detect_active_spoof(points, points) == (qvsdk.NO_ERROR, 1.0, qvsdk.FAKE)
    assert sdk.detect_active_spoof(tuple(points), far_face_landmarks=points) == (qvsdk.NO_ERROR, 1.0, qvsdk.FAKE)
    # the near face's points 77 and 83 spread by a fifth: the ratio grows by as much
    near = [point(p.x, p.y) for p in points]
    mid = ((points[77].x + points[83].x) / 2, (points[77].y + points[83].y) / 2)
    for i in (77, 83):
        near[i] = point(mid[0] + 1.2 * (points[i].x - mid[0]), mid[1] + 1.2 * (points[i].y - mid[1]))
    code, score, label = sdk.detect_active_spoof(near, points)
    assert code == qvsdk.NO_ERROR and score == pytest.approx(1.2, rel=1e-4) and label == qvsdk.REAL
    # landmarks without a reference distance give FAILED, never a division by zero
    zero = [qvsdk.Point() for _ in range(106)]
    assert sdk.detect_active_spoof(zero, points) == (qvsdk.FAILED, 0.0, qvsdk.FAKE)
    for wrong_near, wrong_far in ((points[:105], points), (points, points + [point(0, 0)]),
                                  (points[:105] + [None], points), (points, [1] * 106), ("x" * 106, points)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            sdk.detect_active_spoof(wrong_near, wrong_far)


def test_active_spoof_face_size(sdk):
    image = filled(sdk, 800, 600, 128)  # near: about 600 x 400 expected, far: 300 x 200
    cases = [
        (box(100, 0, 500, 600), qvsdk.ACTIVESPOOFSTAGE.NEAR, qvsdk.NO_ERROR),
        (box(100, 0, 520, 600), qvsdk.ACTIVESPOOFSTAGE.NEAR, qvsdk.NO_ERROR),
        (box(0, 0, 570, 600), qvsdk.ACTIVESPOOFSTAGE.NEAR, qvsdk.FACE_TOO_CLOSE),
        (box(100, 0, 450, 600), qvsdk.ACTIVESPOOFSTAGE.NEAR, qvsdk.FACE_TOO_FAR),
        (box(100, 100, 300, 400), qvsdk.ACTIVESPOOFSTAGE.FAR, qvsdk.NO_ERROR),
        (box(100, 100, 330, 400), qvsdk.ACTIVESPOOFSTAGE.FAR, qvsdk.FACE_TOO_CLOSE),
        (box(100, 100, 255, 400), qvsdk.ACTIVESPOOFSTAGE.FAR, qvsdk.FACE_TOO_FAR),
        (box(100, 100, 100, 400), qvsdk.ACTIVESPOOFSTAGE.FAR, qvsdk.FAILED),
    ]
    for face, stage, expected in cases:
        result = sdk.check_spoof_image_face_size(image, face, active_spoof_state=stage)
        assert isinstance(result, qvsdk.ERRORCODE) and result == expected, (stage, expected)
    with pytest.raises(TypeError):
        sdk.check_spoof_image_face_size(image, box(0, 0, 1, 1), None)


def test_none_arguments(sdk, data_dir):
    image, face = largest(sdk, data_dir, "faces_single/iu_750x750.jpg")
    calls = [sdk.get_face_landmarks, sdk.estimate_head_orientation, sdk.detect_blink, sdk.check_face_image_exposure,
             sdk.detect_mask, sdk.detect_glasses, sdk.detect_spoof]
    for call in calls:
        for args in ((None, face), (image, None)):
            with pytest.raises(TypeError):
                call(*args)
    with pytest.raises(TypeError):
        sdk.get_face_image_rotation(None)


def shifted(face, dx, dy):
    return box(face.top_left.x + dx, face.top_left.y + dy, face.bottom_right.x + dx, face.bottom_right.y + dy,
               [(p.x + dx, p.y + dy) for p in face.landmarks])


def test_faces_outside_the_image_give_codes(sdk, data_dir):
    image, face = largest(sdk, data_dir, "faces_single/man_glasses_591x827.jpeg")
    calls = {
        "landmarks": lambda f: sdk.get_face_landmarks(image, f)[0],
        "head orientation": lambda f: sdk.estimate_head_orientation(image, f)[0],
        "blink": lambda f: sdk.detect_blink(image, f)[0],
        "exposure": lambda f: sdk.check_face_image_exposure(image, f),
        "mask": lambda f: sdk.detect_mask(image, f)[0],
        "glasses": lambda f: sdk.detect_glasses(image, f)[0],
        "spoof": lambda f: sdk.detect_spoof(image, f)[0],
        "face size": lambda f: sdk.check_spoof_image_face_size(image, f, qvsdk.ACTIVESPOOFSTAGE.FAR),
    }
    far_out = shifted(face, -3000, 0)
    across_the_corner = shifted(face, 400, 600)
    huge = box(-1e30, -1e30, 1e30, 1e30, [(p.x, p.y) for p in face.landmarks])
    for name, call in calls.items():
        for case in (far_out, across_the_corner, huge):
            assert isinstance(call(case), qvsdk.ERRORCODE), name
    # where the box is read against the image's pixels, such a box is refused
    for case in (far_out, across_the_corner, huge):
        assert calls["exposure"](case) == qvsdk.FAILED
        assert calls["spoof"](case) in (qvsdk.FAILED, qvsdk.EXTREME_FACE_ANGLE, qvsdk.FACE_TOO_SMALL)


# Faces no detector could have found in the image: beyond one image side outside it, or not finite.
ABSURD_FACES = {
    "far left": lambda face: shifted(face, -3000, 0),
    "far below": lambda face: shifted(face, 0, 1700),
    "huge": lambda face: box(1e30, 1e30, 3e38, 3e38, [(p.x, p.y) for p in face.landmarks]),
    "NaN corner": lambda face: box(float("nan"), face.top_left.y, face.bottom_right.x, face.bottom_right.y,
                                   [(p.x, p.y) for p in face.landmarks]),
    "one landmark far out": lambda face: box(face.top_left.x, face.top_left.y, face.bottom_right.x,
                                             face.bottom_right.y,
                                             [(p.x, p.y) for p in face.landmarks[:4]] + [(1e30, -1e30)]),
}


@pytest.mark.parametrize("case", ABSURD_FACES)
def test_absurd_faces_refused(sdk, data_dir, capfd, case):
    image, face = largest(sdk, data_dir, "faces_single/man_glasses_591x827.jpeg")
    absurd = ABSURD_FACES[case](face)
    capfd.readouterr()
    codes = {
        "landmarks": sdk.get_face_landmarks(image, absurd)[0],
        "head orientation": sdk.estimate_head_orientation(image, absurd)[0],
        "blink": sdk.detect_blink(image, absurd)[0],
        "exposure": sdk.check_face_image_exposure(image, absurd),
        "mask": sdk.detect_mask(image, absurd)[0],
        "glasses": sdk.detect_glasses(image, absurd)[0],
        "spoof": sdk.detect_spoof(image, absurd)[0],
        "face size": sdk.check_spoof_image_face_size(image, absurd, qvsdk.ACTIVESPOOFSTAGE.NEAR),
        "faceprint": sdk.get_face_feature_vector(image, absurd)[0],
    }
    assert codes == dict.fromkeys(codes, qvsdk.FAILED)
    assert capfd.readouterr().out.count("lies further outside the 591 x 827 image") == len(codes)
    with pytest.raises(RuntimeError, match="There was an error extracting the face chip"):
        sdk.extract_aligned_face(image, absurd)


@pytest.mark.parametrize("width, height, level", [(1, 1, 128), (19, 300, 128), (300, 12, 200), (200, 200, 0),
                                                  (640, 480, 255)])
def test_rotation_of_images_without_an_orientation(sdk, capfd, width, height, level):
    # too small to hold a face, or one flat colour: taken as upright with a warning (the classifier would still
    # name a turn), as the operation has no failure code for them
    assert sdk.get_face_image_rotation(filled(sdk, width, height, level)) == (qvsdk.NO_ERROR, qvsdk.ROTATE_0)
    assert "warning" in capfd.readouterr().out


# --- Interpreter lock -------------------------------------------------------------------------------------------

def lock_share(call, repeat=4):
    """Runs `call` `repeat` times on another thread while this one keeps asking for the interpreter lock. Returns the
    share of the calls' time this thread spent waiting: near 1 when the call holds the lock, near 0 when it
    releases it."""
    busy, done = 0.0, False

    def work():
        nonlocal busy, done
        for _ in range(repeat):
            t0 = time.perf_counter()
            call()
            busy += time.perf_counter() - t0
        done = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    try:
        worker = threading.Thread(target=work)
        waited, last = 0.0, time.perf_counter()
        worker.start()
        while not done:
            now = time.perf_counter()
            if now - last > 0.002:
                waited += now - last
            last = now
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    return waited / busy


def test_interpreter_lock(models_dir, data_dir, monkeypatch):
    # one inference thread, so that the calls' own threads do not crowd this one out of the processor
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    sdk = make_sdk(models_path=models_dir / "sdk")
    image, face = largest(sdk, data_dir, "faces_single/man_glasses_591x827.jpeg")
    chip = sdk.extract_aligned_face(image, face)
    sdk.detect_spoof(image, face)  # every module built before timing
    # A call holds the lock when this thread waited through most of it. Neither side is near its ideal on a loaded
    # machine: with one core free, released calls measured up to 0.5 (this thread waits for the processor) and held
    # ones down to 0.66 (each call's return hands the lock over for a while, a larger part of a faster call).
    assert lock_share(lambda: sdk.detect_blink(image, face)) < 0.6
    assert lock_share(lambda: sdk.detect_mask(image, face)) < 0.6
    assert lock_share(lambda: sdk.detect_masks([chip] * 4)) > 0.6
    assert lock_share(lambda: sdk.detect_spoof(image, face)) > 0.6
