"""Object detection, body pose and drawing through the SDK, on real photographs and a pose network built here."""
import struct
import tarfile

import numpy as np
import pytest

import qvsdk

JOINTS = 17
HEATMAP = 8  # the test pose network's heat maps are 8 x 8 cells


def prepared(sdk, path):
    code, image = sdk.preprocess_image(str(path))
    assert code == qvsdk.NO_ERROR
    return image


def blank_image(sdk, width, height, value=90):
    pixels = np.full((height, width, 3), value, dtype=np.uint8)
    code, image = sdk.preprocess_image(pixels, width, height, qvsdk.bgr)
    assert code == qvsdk.NO_ERROR
    return image


def box(label, x, y, width, height, probability=0.9):
    b = qvsdk.BoundingBox()
    b.label = qvsdk.OBJECTLABEL(label)
    b.probability = probability
    b.top_left.x = x
    b.top_left.y = y
    b.width = width
    b.height = height
    return b


@pytest.fixture(scope="module")
def real_sdk(models_dir):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(models_dir / "sdk")
    options.obj_model = qvsdk.FAST
    return qvsdk.SDK(options)


@pytest.fixture(scope="module")
def bus_scene(real_sdk, data_dir):
    image = prepared(real_sdk, data_dir / "body_and_scenes" / "coco_bus_640x480.jpg")
    return image, real_sdk.detect_objects(image)


def write_pose_network(folder):
    """A pose network whose heat map of joint c peaks at cell (c % 8, c // 8) with value 0.5 + c / 100, whatever
    the picture: the joints it reports show exactly how the SDK cut and placed each person's crop."""
    params = (
        "7767517\n2 2\n"
        "Input data 0 1 data 0=192 1=256 2=3\n"
        f"MemoryData conv7_fwd 0 1 conv7_fwd 0={HEATMAP} 1={HEATMAP} 2={JOINTS}\n"
    )
    maps = np.zeros((JOINTS, HEATMAP, HEATMAP), dtype=np.float32)
    for c in range(JOINTS):
        maps[c, c // HEATMAP, c % HEATMAP] = 0.5 + c / 100
    weights = maps.tobytes()
    archive = folder / "body_pose_estimator_v1.qelvaris"
    with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in (("params.qv", params.encode() + b"\0"), ("model.qv", weights)):
            (folder / name).write_bytes(data)
            tar.add(folder / name, arcname=name)
    return folder


@pytest.fixture(scope="module")
def pose_sdk(tmp_path_factory):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(write_pose_network(tmp_path_factory.mktemp("pose")))
    return qvsdk.SDK(options)


def expected_joint(c, crop_left, crop_top, crop_width, crop_height):
    col, row = c % HEATMAP, c // HEATMAP
    return crop_left + col * crop_width / HEATMAP, crop_top + row * crop_height / HEATMAP


def test_detects_the_objects_of_a_street_scene(bus_scene):
    image, boxes = bus_scene
    labels = [str(b.label) for b in boxes]
    assert any("bus" in name for name in labels) and any("person" in name for name in labels)
    probabilities = [b.probability for b in boxes]
    assert probabilities == sorted(probabilities, reverse=True)
    for b in boxes:
        assert 0 <= b.top_left.x and b.top_left.x + b.width <= image.get_width() + 1e-3
        assert 0 <= b.top_left.y and b.top_left.y + b.height <= image.get_height() + 1e-3


def test_an_empty_scene_has_no_objects(real_sdk):
    assert real_sdk.detect_objects(blank_image(real_sdk, 320, 240)) == []


def test_drawing_labels_paints_the_box_outlines(real_sdk, data_dir, bus_scene):
    _, boxes = bus_scene
    image = prepared(real_sdk, data_dir / "body_and_scenes" / "coco_bus_640x480.jpg")
    before = image.as_numpy_array().copy()
    assert real_sdk.draw_object_labels(image, []) == qvsdk.NO_ERROR
    assert np.array_equal(image.as_numpy_array(), before)

    assert real_sdk.draw_object_labels(image, boxes) == qvsdk.NO_ERROR
    after = image.as_numpy_array()
    for b in boxes:
        # Right edge of the outline, half way down the box.
        x = int(b.top_left.x + b.width)
        y = int(b.top_left.y + b.height / 2)
        x = min(x, image.get_width() - 1)
        assert not np.array_equal(after[y, x - 1 : x + 1], before[y, x - 1 : x + 1])


def test_drawing_refuses_a_label_outside_the_classes_before_drawing(real_sdk):
    image = blank_image(real_sdk, 64, 64)
    before = image.as_numpy_array().copy()
    with pytest.raises(ValueError, match="^Unsupported object label: 80$"):
        real_sdk.draw_object_labels(image, [box(0, 2, 2, 20, 20), box(80, 4, 4, 10, 10)])
    assert np.array_equal(image.as_numpy_array(), before)


@pytest.mark.parametrize("operation", ["detect_objects", "draw_object_labels"])
def test_missing_object_network_names_the_file(tmp_path, operation):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(tmp_path)
    sdk = qvsdk.SDK(options)
    image = blank_image(sdk, 32, 32)
    args = (image,) if operation == "detect_objects" else (image, [])
    with pytest.raises(RuntimeError, match=r"Unable to open model file \(object_detector_cpu_v2\.qelvaris\.enc\)"):
        getattr(sdk, operation)(*args)


@pytest.mark.parametrize(
    "x, y, width, height, crop",
    [
        # Inside the image: margin 0.3 x width on every side.
        (50, 40, 100, 200, (20, 10, 160, 260)),
        # Over the top-left corner: the crop keeps its size, the outside is filled white.
        (10, 5, 100, 200, (-20, -25, 160, 260)),
        # Past the right edge: clipped to the image before the margin is taken.
        (600, 40, 100, 200, (588, 28, 64, 224)),
    ],
)
def test_pose_joints_come_back_in_image_pixels(pose_sdk, x, y, width, height, crop):
    image = blank_image(pose_sdk, 640, 480)
    (pose,) = pose_sdk.estimate_pose(image, [box(0, x, y, width, height)])
    assert len(pose) == JOINTS
    assert pose[0].label == "nose" and pose[16].label == "right ankle"
    for c, joint in enumerate(pose):
        ex, ey = expected_joint(c, *crop)
        assert joint.point.x == pytest.approx(ex, abs=1e-3)
        assert joint.point.y == pytest.approx(ey, abs=1e-3)
        assert joint.score == pytest.approx(0.5 + c / 100)


def test_pose_is_estimated_for_person_boxes_only_in_their_order(pose_sdk):
    image = blank_image(pose_sdk, 640, 480)
    poses = pose_sdk.estimate_pose(image, [box(0, 50, 40, 100, 200), box(2, 0, 0, 50, 50), box(0, 300, 100, 80, 80)])
    assert [len(p) for p in poses] == [JOINTS, JOINTS]
    assert poses[1][0].point.x == pytest.approx(300 - 24)
    assert pose_sdk.estimate_pose(image, [box(2, 0, 0, 50, 50)]) == []


def test_a_person_box_beyond_the_image_gives_joints_of_score_zero(pose_sdk):
    image = blank_image(pose_sdk, 640, 480)
    poses = pose_sdk.estimate_pose(image, [box(0, 700, 40, 100, 200), box(0, 50, 480, 100, 200)])
    assert len(poses) == 2
    for pose in poses:
        assert len(pose) == JOINTS and all(joint.score == 0 for joint in pose)


def test_pose_refuses_a_label_outside_the_classes(pose_sdk):
    image = blank_image(pose_sdk, 64, 64)
    with pytest.raises(ValueError, match="^Unsupported object label: -1$"):
        pose_sdk.estimate_pose(image, [box(-1, 0, 0, 10, 10)])


def test_pose_without_people_needs_no_network(tmp_path):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(tmp_path)
    sdk = qvsdk.SDK(options)
    image = blank_image(sdk, 64, 64)
    assert sdk.estimate_pose(image, [box(2, 0, 0, 10, 10)]) == []
    assert sdk.draw_pose(image, []) is None
    with pytest.raises(RuntimeError, match=r"Unable to open model file \(body_pose_estimator_v1\.qelvaris\.enc\)"):
        sdk.estimate_pose(image, [box(0, 0, 0, 10, 10)])


def test_drawing_a_pose(pose_sdk):
    image = blank_image(pose_sdk, 640, 480)
    (pose,) = pose_sdk.estimate_pose(image, [box(0, 50, 40, 100, 200)])
    before = image.as_numpy_array().copy()

    faint = [qvsdk.Landmark() for _ in range(JOINTS)]
    for joint, source in zip(faint, pose):
        joint.point = source.point
        joint.score = 0.1
    pose_sdk.draw_pose(image, [faint])
    assert np.array_equal(image.as_numpy_array(), before)

    with pytest.raises(ValueError):
        pose_sdk.draw_pose(image, [pose, pose[:16]])
    assert np.array_equal(image.as_numpy_array(), before)

    pose_sdk.draw_pose(image, [pose])
    after = image.as_numpy_array()  # B, G, R
    for joint in pose:
        x, y = round(joint.point.x), round(joint.point.y)
        assert tuple(after[y, x + 3]) == (255, 0, 0)  # the joint's blue ring
