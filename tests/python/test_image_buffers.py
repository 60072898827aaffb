"""The bytes of an image file handed to preprocess_image in the forms callers hold them, QVFacechip.load_image
giving the codes preprocess_image gives for the same file, and paths taken as they are."""
import array
import os
import subprocess
import sys

import numpy as np
import pytest

import qvsdk
from conftest import UNDER_SANITIZER

PHOTO = "faces_single/iu_750x750.jpg"


def spaced(data, dtype=np.uint8):
    """The bytes as every second item of an array twice as long: a buffer whose items are not adjacent."""
    doubled = np.zeros(2 * len(data), dtype)
    doubled[::2] = np.frombuffer(data, np.uint8)
    return doubled[::2]


# Every form the bytes of a file may take: each decodes to the pixels the path gives.
BUFFER_FORMS = {
    "list": lambda data: list(data),
    "uint8 array": lambda data: np.frombuffer(data, np.uint8),
    "int8 array": lambda data: np.frombuffer(data, np.int8),
    "memoryview of bytes": lambda data: memoryview(data),
    "memoryview of a bytearray": lambda data: memoryview(bytearray(data)),
    "memoryview cast to char": lambda data: memoryview(data).cast("c"),
    "array.array of bytes": lambda data: array.array("B", data),
    "int64 array": lambda data: np.frombuffer(data, np.uint8).astype(np.int64),
    "uint16 array": lambda data: np.frombuffer(data, np.uint8).astype(np.uint16),
    "strided uint8 array": spaced,
    "strided memoryview": lambda data: memoryview(spaced(data)),
    "reversed twice": lambda data: np.frombuffer(data[::-1], np.uint8)[::-1],
}


@pytest.mark.parametrize("form", BUFFER_FORMS)
def test_buffers_decode_as_their_file(sdk, data_dir, form):
    path = data_dir / PHOTO
    _, by_path = sdk.preprocess_image(str(path))
    code, by_buffer = sdk.preprocess_image(BUFFER_FORMS[form](path.read_bytes()))
    assert code == qvsdk.NO_ERROR
    assert np.array_equal(by_buffer.as_numpy_array(), by_path.as_numpy_array())


# Buffers that hold no bytes of a file, refused with TypeError and what they hold; as a list, a value outside 0
# to 255 is refused as well.
REFUSED_BUFFERS = [
    (np.zeros(8, np.float64), "holds items of format 'd'"),
    (np.zeros(8, np.float32), "holds items of format 'f'"),
    (np.zeros(8, bool), "holds items of format '?'"),
    (array.array("d", [255.0]), "holds items of format 'd'"),
    (np.zeros((2, 4), np.uint8), "has 2 dimensions"),
    (np.array([255, 256], np.int16), "holds 256 at index 1"),
    (np.array([0, -1], np.int64), "holds -1 at index 1"),
    (np.array([1, 2], ">i4"), "holds items of format '>i'"),
]


@pytest.mark.parametrize("buffer, reason", REFUSED_BUFFERS, ids=[r for _, r in REFUSED_BUFFERS])
def test_buffers_of_other_items_refused(sdk, buffer, reason):
    with pytest.raises(TypeError, match="^The encoded image buffer " + reason):
        sdk.preprocess_image(buffer)


def test_buffer_edges(sdk, data_dir, capfd):
    capfd.readouterr()
    for empty in (np.zeros(0, np.uint8), memoryview(b""), []):
        code, image = sdk.preprocess_image(empty)
        assert (code, image.get_width()) == (qvsdk.FAILED, 0)
    assert capfd.readouterr().out.count("The provided encoded image buffer is empty!") == 3
    # a buffer of bytes no decoder takes: FAILED without a log line, as the same list gives
    noise = np.random.default_rng(1).integers(0, 256, 500, dtype=np.uint8)
    assert sdk.preprocess_image(noise)[0] == sdk.preprocess_image(noise.tolist())[0] == qvsdk.FAILED
    assert "error" not in capfd.readouterr().out
    with pytest.raises(TypeError):
        sdk.preprocess_image([1, 2, 256])
    # the buffer is given back when the call returns: the memoryview may be released, the bytearray resized
    data = bytearray((data_dir / PHOTO).read_bytes())
    view = memoryview(data)
    assert sdk.preprocess_image(view)[0] == qvsdk.NO_ERROR
    view.release()
    data.extend(b"\0")


def run_child(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# Under an address-space limit a little above what the interpreter holds, the file's codes by path and buffer and
# the chip's code for it, or the exception each raised.
CODES_UNDER_A_MEMORY_LIMIT = """
import resource, sys
import qvsdk
options = qvsdk.ConfigurationOptions()
options.models_path, options.dbms = sys.argv[1], qvsdk.NONE
sdk = qvsdk.SDK(options)
data = open(sys.argv[2], "rb").read()
def answer(call):
    try:
        result = call()
        return str(int(result[0] if isinstance(result, tuple) else result))
    except Exception as error:
        return type(error).__name__
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2 ** 20, resource.RLIM_INFINITY))
print("codes", answer(lambda: sdk.preprocess_image(sys.argv[2])),
      answer(lambda: sdk.preprocess_image(memoryview(data))), answer(lambda: qvsdk.QVFacechip().load_image(sys.argv[2])))
"""


def grey_png(width, height):
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    packer = zlib.compressobj(9)
    rows = b"".join(packer.compress(bytes(width + 1)) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", rows) + chunk(b"IEND", b"")


@pytest.mark.parametrize("name", ["PFM of width 0", "PNG beyond the memory left"])
def test_facechip_gives_the_codes_of_preprocess_image(sdk, models_dir, tmp_path, capfd, name):
    path = tmp_path / "picture"
    if name == "PFM of width 0":
        path.write_bytes(b"PF\n0 4\n-1.0\n")
        code = sdk.preprocess_image(str(path))[0]
        assert code == qvsdk.FILE_READ_FAIL
        assert qvsdk.QVFacechip().load_image(str(path)) == code
        return
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer reserves more address space than the limit leaves")
    path.write_bytes(grey_png(8000, 8000))
    output = run_child(CODES_UNDER_A_MEMORY_LIMIT, models_dir / "sdk", path)
    codes = next(line.split()[1:] for line in output.split("\n") if line.startswith("codes "))
    assert codes == [str(int(qvsdk.FILE_READ_FAIL))] * 3, output


def test_paths_with_tilde_are_taken_as_they_are(sdk, data_dir, tmp_path, monkeypatch):
    folder = tmp_path / "~"
    folder.mkdir()
    (folder / "a~b.jpg").write_bytes((data_dir / PHOTO).read_bytes())
    monkeypatch.chdir(tmp_path)
    assert sdk.preprocess_image("~/a~b.jpg")[0] == qvsdk.NO_ERROR  # the folder named "~" here, not the home folder
    assert qvsdk.QVFacechip().load_image(str(folder / "a~b.jpg")) == qvsdk.NO_ERROR
