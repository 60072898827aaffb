import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import qvsdk
import qvsdk_test_hooks
from interpreter_lock import spin_share


def test_version():
    assert qvsdk.SDK.get_version() == "1.6.25368"
    assert qvsdk.SDK().get_version() == "1.6.25368"


@pytest.mark.parametrize("count", [1, 2])
def test_start_up_under_an_affinity_mask_asks_for_no_more_threads_than_it_may_use(count):
    """The image library's workers are counted from the CPUs the process may use: it warns of a request above them."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) <= count:
        pytest.skip(f"{len(cpus)} CPUs: no mask of {count} below them")
    result = subprocess.run([sys.executable, "-c", "import qvsdk; qvsdk.SDK()"], capture_output=True, text=True,
                            timeout=60, preexec_fn=lambda: os.sched_setaffinity(0, cpus[-count:]))
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stderr, result.stderr


def test_constructors():
    options = qvsdk.ConfigurationOptions()
    options.batch_sizes = [16]
    sdk = qvsdk.SDK(options)
    # the SDK raises the batch limits in its own copy only
    assert options.GPU_options.face_detector_GPU_options.max_batch_size == 4
    assert options.GPU_options.face_recognizer_GPU_options.max_batch_size == 4
    assert sdk.__init__() is None  # a second __init__ changes nothing
    assert qvsdk.SDK(configuration_options=qvsdk.ConfigurationOptions()) is not None
    with pytest.raises(TypeError) as error:
        qvsdk.SDK(None)
    assert "ConfigurationOptions" in str(error.value) and "Invoked with" in str(error.value)
    assert "Overloaded function." in qvsdk.SDK.__init__.__doc__
    assert qvsdk.SDK.preprocess_image.__doc__.count("Preprocess the image to be used by") == 4


def test_gpu_refused():
    options = qvsdk.ConfigurationOptions()
    options.GPU_options = True
    with pytest.raises(RuntimeError, match="SDK has not been built with GPU support. Please download the GPU enabled "
                                           "SDK, or disable the GPU flag"):
        qvsdk.SDK(options)


def test_eager_module_failure_is_runtime_error(tmp_path):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(tmp_path)
    options.initialize_module.landmark_detector = True
    with pytest.raises(RuntimeError, match="Unable to open model file"):
        qvsdk.SDK(options)


# native exception -> Python exception, with the native message
EXCEPTIONS = [
    ("runtime_error", RuntimeError), ("logic_error", RuntimeError), ("invalid_argument", ValueError),
    ("domain_error", ValueError), ("length_error", ValueError), ("range_error", ValueError),
    ("out_of_range", IndexError), ("overflow_error", OverflowError),
]


@pytest.mark.parametrize("kind, python_type", EXCEPTIONS)
def test_exception_mapping(kind, python_type):
    with pytest.raises(python_type) as error:
        qvsdk_test_hooks.throw_native(kind, "Collection name cannot be empty")
    assert type(error.value) is python_type
    assert str(error.value) == "Collection name cannot be empty"


def test_exception_mapping_without_message():
    with pytest.raises(MemoryError):
        qvsdk_test_hooks.throw_native("bad_alloc", "")
    with pytest.raises(RuntimeError, match="Caught an unknown exception!"):
        qvsdk_test_hooks.throw_native("not a standard exception", "")


@pytest.mark.parametrize("kind, python_type", EXCEPTIONS)
def test_exception_message_not_utf8(kind, python_type):
    # bytes reach the native side unchanged, as a file name or a database's text would
    with pytest.raises(python_type) as error:
        qvsdk_test_hooks.throw_native(kind, b"Cannot open caf\xe9.db: \xff")
    assert str(error.value) == "Cannot open caf\ufffd.db: \ufffd"


@pytest.fixture(scope="module")
def large_png(sdk, data_dir, tmp_path_factory):
    _, image = sdk.preprocess_image(str(data_dir / "groups/escalator_crowd_1920x1080.jpg"))
    image.resize(5000, 3000)
    path = tmp_path_factory.mktemp("large") / "large.png"
    image.save_image(str(path))
    return path


def test_operations_release_the_interpreter_lock(sdk, large_png):
    result = []
    share = spin_share(lambda: result.extend(sdk.preprocess_image(str(large_png))))
    code, image = result
    assert code == qvsdk.NO_ERROR and image.get_width() == 5000
    # with the lock held the spinner could run for at most one switch interval
    assert share > 0.2


def test_concurrent_calls(sdk):
    rgb = np.random.default_rng(3).integers(0, 256, (120, 160, 3), dtype=np.uint8)
    results = []

    def work():
        for _ in range(20):
            code, image = sdk.preprocess_image(rgb, 160, 120, qvsdk.rgb)
            results.append(code == qvsdk.NO_ERROR and np.array_equal(image.as_numpy_array()[..., ::-1], rgb))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 80 and all(results)
