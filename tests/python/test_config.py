import gc
import pickle

import numpy as np
import pytest

import qvsdk

MODULE_BLOCKS = ["face_detector_GPU_options", "face_recognizer_GPU_options", "mask_detector_GPU_options",
                 "object_detector_GPU_options", "face_orientation_detector_GPU_options"]
INIT_FLAGS = ["face_detector", "face_recognizer", "object_detector", "mask_detector", "bodypose_estimator",
              "liveness", "active_spoof", "passive_spoof", "landmark_detector", "face_orientation_detector"]


def test_defaults():
    o = qvsdk.ConfigurationOptions()
    assert (o.fr_model, o.obj_model, o.fd_filter, o.dbms) == (qvsdk.QVV5, qvsdk.ACCURATE, qvsdk.BALANCED, qvsdk.SQLITE)
    assert (o.smallest_face_height, o.models_path, o.fr_vector_compression) == (40, "./", False)
    assert (o.GPU_options.enable_GPU, o.GPU_options.device_index) == (False, 0)
    for block in MODULE_BLOCKS:
        b = getattr(o.GPU_options, block)
        assert (b.precision, b.max_batch_size, b.opt_batch_size, b.max_workspace_size) == (qvsdk.FP16, 4, 1, 2000)
    assert o.batch_sizes == []
    assert not any(getattr(o.initialize_module, f) for f in INIT_FLAGS)
    assert (o.encrypt_database.enable_encryption, o.encrypt_database.key) == (False, "")


def test_property_order():
    props = [n for n, v in vars(qvsdk.InitializeModule).items() if isinstance(v, property)]
    assert props == INIT_FLAGS
    props = [n for n, v in vars(qvsdk.ConfigurationOptions).items() if isinstance(v, property)]
    assert props == ["fr_model", "fd_filter", "obj_model", "dbms", "fr_vector_compression", "models_path",
                     "GPU_options", "batch_sizes", "initialize_module", "smallest_face_height", "encrypt_database"]


# (value given to GPUOptions(val), resulting enable_GPU); None and numbers count by their truth value
@pytest.mark.parametrize("given, expected", [
    (True, True), (False, False), (np.bool_(True), True), (None, False), (1, True), (0, False), (2.5, True)])
def test_gpu_options_constructor(given, expected):
    assert qvsdk.GPUOptions(given).enable_GPU is expected


def test_gpu_options_from_bool():
    o = qvsdk.ConfigurationOptions()
    o.GPU_options.device_index = 3
    o.GPU_options = True  # stands for GPUOptions(True): everything else back to its default
    assert o.GPU_options.enable_GPU is True and o.GPU_options.device_index == 0
    o.GPU_options = np.bool_(False)
    assert o.GPU_options.enable_GPU is False
    for refused in (1, None, "yes"):
        with pytest.raises(TypeError):
            o.GPU_options = refused
    with pytest.raises(TypeError):
        qvsdk.GPUOptions("yes")
    with pytest.raises(TypeError):
        o.GPU_options.face_detector_GPU_options = True  # module blocks have no bool form


def test_views_reach_the_parent_and_keep_it_alive():
    o = qvsdk.ConfigurationOptions()
    gpu = o.GPU_options
    gpu.device_index = 7
    assert o.GPU_options.device_index == 7
    model = o.fr_model
    o.fr_model = qvsdk.LITE
    assert model == qvsdk.LITE
    block = o.GPU_options.mask_detector_GPU_options
    del o, gpu
    gc.collect()
    block.max_batch_size = 9
    assert block.max_batch_size == 9


def test_setters_copy():
    o = qvsdk.ConfigurationOptions()
    flags = qvsdk.InitializeModule()
    o.initialize_module = flags
    flags.liveness = True
    assert o.initialize_module.liveness is False
    sizes = o.batch_sizes
    sizes.append(4)
    assert o.batch_sizes == []


def test_scalar_setters():
    o = qvsdk.ConfigurationOptions()
    o.batch_sizes = (8, 16)
    assert o.batch_sizes == [8, 16]
    for refused in ([-1], [2 ** 32], [1.0], "8", None):
        with pytest.raises(TypeError):
            o.batch_sizes = refused
        assert o.batch_sizes == [8, 16]
    for value in (-1, 10):
        o.smallest_face_height = value
        assert o.smallest_face_height == value
    with pytest.raises(TypeError):
        o.smallest_face_height = 2 ** 31
    o.fr_vector_compression = None
    assert o.fr_vector_compression is False
    o.models_path = b"/tmp/models"
    assert o.models_path == "/tmp/models"
    with pytest.raises(TypeError):
        o.initialize_module = None


def from_state(enum, value):
    made = enum.__new__(enum)
    made.__setstate__(value)
    return made


@pytest.mark.parametrize("field, enum, message", [
    ("fd_filter", qvsdk.FACEDETECTIONFILTER, "Unsupported face detection filter"),
    ("obj_model", qvsdk.OBJECTDETECTIONMODEL, "Unsupported object detection model"),
    ("fr_model", qvsdk.FACIALRECOGNITIONMODEL, "Unsupported facial recognition model"),
    ("dbms", qvsdk.DATABASEMANAGEMENTSYSTEM, "Unsupported database management system"),
])
def test_enumerations_out_of_range_are_refused(field, enum, message):
    o = qvsdk.ConfigurationOptions()
    members = list(enum.__members__.values())
    for member in members:
        setattr(o, field, enum(int(member)))
        assert getattr(o, field) == member
    before = getattr(o, field)
    for value in (-1, len(members), 2 ** 31 - 1):
        for made in (enum(value), from_state(enum, value), pickle.loads(pickle.dumps(enum(value)))):
            with pytest.raises(ValueError, match=f"^{message}: {value}$"):
                setattr(o, field, made)
            assert getattr(o, field) == before
