import struct
import zlib

import numpy as np
import pytest

import qvsdk


def png_bytes(pixels, color_type):
    """A minimal PNG file (8-bit, no interlace) of an array: colour type 0 grey, 2 RGB, 6 RGBA."""
    h, w = pixels.shape[:2]
    raw = b"".join(b"\x00" + pixels[r].tobytes() for r in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", w, h, 8, color_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def rgb_pattern(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * 7) % 256, (y * 13) % 256, (x + y) % 256], axis=-1).astype(np.uint8)


def as_rgb(image):
    return image.as_numpy_array()[..., ::-1]


def test_packed_layouts(sdk):
    rgb = rgb_pattern(6, 10)
    alpha = np.full((6, 10, 1), 77, np.uint8)
    grey = rgb[..., 0].copy()
    cases = [
        (rgb, qvsdk.rgb, rgb),
        (rgb[..., ::-1].copy(), qvsdk.bgr, rgb),
        (np.concatenate([rgb, alpha], axis=-1), qvsdk.rgba, rgb),
        (np.concatenate([rgb[..., ::-1], alpha], axis=-1), qvsdk.bgra, rgb),
        (grey, qvsdk.gray, np.repeat(grey[..., None], 3, axis=-1)),
    ]
    for array, code, expected in cases:
        result, image = sdk.preprocess_image(array, 10, 6, code)
        assert result == qvsdk.NO_ERROR, code
        assert (image.get_width(), image.get_height()) == (10, 6)
        out = image.as_numpy_array()
        assert out.dtype == np.uint8 and out.shape == (6, 10, 3)
        assert np.array_equal(out[..., ::-1], expected), code
    # the same rgb array read as bgr exchanges red and blue
    _, image = sdk.preprocess_image(rgb, 10, 6, qvsdk.bgr)
    assert np.array_equal(image.as_numpy_array(), rgb)


def yuv420_planes(h, w):
    y = np.tile(np.linspace(16, 235, w, dtype=np.uint8), (h, 1))
    u = np.full((h // 2, w // 2), 90, np.uint8)
    v = np.full((h // 2, w // 2), 240, np.uint8)
    return y, u, v


def test_yuv_layouts(sdk):
    h, w = 8, 12
    y, u, v = yuv420_planes(h, w)
    i420 = np.concatenate([y.ravel(), u.ravel(), v.ravel()])
    nv12 = np.concatenate([y.ravel(), np.stack([u, v], axis=-1).ravel()])
    code_i, image_i = sdk.preprocess_image(i420, w, h, qvsdk.yuv_i420)
    code_n, image_n = sdk.preprocess_image(nv12, w, h, qvsdk.yuv_nv12)
    assert code_i == code_n == qvsdk.NO_ERROR
    assert (image_i.get_width(), image_i.get_height()) == (w, h)
    assert np.array_equal(image_i.as_numpy_array(), image_n.as_numpy_array())
    # U 90, V 240 is a strong red: red high, green and blue low, brightness rising with Y along each row
    rgb = as_rgb(image_i).astype(int)
    assert (rgb[..., 0] > rgb[..., 1]).all() and (rgb[..., 0] > rgb[..., 2]).all()
    assert (np.diff(rgb[0, :, 0]) >= 0).all()
    # a mid-grey frame stays grey
    grey = np.full(w * h * 3 // 2, 128, np.uint8)
    _, image = sdk.preprocess_image(grey, w, h, qvsdk.yuv_i420)
    assert np.abs(image.as_numpy_array().astype(int) - 128).max() <= 2


def test_array_conversions(sdk):
    rgb = rgb_pattern(4, 5)
    _, expected = sdk.preprocess_image(rgb, 5, 4, qvsdk.rgb)
    for array in (rgb.astype(np.float64), rgb.tolist(), np.asfortranarray(rgb), rgb.ravel()):
        code, image = sdk.preprocess_image(array, 5, 4, qvsdk.rgb)
        assert code == qvsdk.NO_ERROR
        assert np.array_equal(image.as_numpy_array(), expected.as_numpy_array())


# Arrays of two or three dimensions whose shape agrees with width, height and layout (rows, columns, channels).
@pytest.mark.parametrize("shape, width, height, code", [
    ((4, 5, 1), 5, 4, qvsdk.gray),
    ((4, 5), 5, 4, qvsdk.gray),
    ((12, 8), 8, 8, qvsdk.yuv_i420),
    ((12, 8, 1), 8, 8, qvsdk.yuv_nv12),
    ((4, 5, 4), 5, 4, qvsdk.bgra),
])
def test_arrays_of_matching_shape(sdk, shape, width, height, code):
    result, image = sdk.preprocess_image(np.full(shape, 99, np.uint8), width, height, code)
    assert result == qvsdk.NO_ERROR and (image.get_width(), image.get_height()) == (width, height)


# (array, width, height, colour code): arrays that do not hold what the layout needs or whose shape contradicts
# the arguments (though they may hold enough bytes), and odd 4:2:0 sizes
REFUSED_ARRAYS = [
    (np.zeros((4, 5, 3), np.uint8), 6, 4, qvsdk.rgb),
    (np.zeros((4, 5, 3), np.uint8), 5, 4, qvsdk.rgba),
    (np.zeros((5, 4, 3), np.uint8), 5, 4, qvsdk.rgb),  # width and height swapped
    (np.zeros((4, 5, 4), np.uint8), 5, 4, qvsdk.bgr),  # four channels read as three
    (np.zeros((4, 15), np.uint8), 5, 4, qvsdk.rgb),  # rows of packed pixels, no channel axis
    (np.zeros((4, 5, 3), np.uint8), 5, 4, qvsdk.gray),
    (np.zeros((8, 8), np.uint8), 8, 8, qvsdk.yuv_i420),  # the chroma rows are missing from the shape
    (np.zeros(19, np.uint8), 5, 4, qvsdk.gray),
    (np.zeros(8 * 11, np.uint8), 8, 8, qvsdk.yuv_i420),
    (np.zeros(100, np.uint8), 5, 4, qvsdk.yuv_nv12),
    (np.zeros(100, np.uint8), 4, 5, qvsdk.yuv_i420),
    (np.zeros(0, np.uint8), 0, 0, qvsdk.rgb),
]


@pytest.mark.parametrize("array, width, height, code", REFUSED_ARRAYS)
def test_arrays_refused(sdk, capfd, array, width, height, code):
    result, image = sdk.preprocess_image(array, width, height, code)
    assert result == qvsdk.FAILED
    assert (image.get_width(), image.get_height()) == (0, 0)
    assert "error" in capfd.readouterr().out


def test_integer_and_enum_arguments(sdk):
    array = np.zeros((2, 2, 3), np.uint8)
    for width in (65536, -1):
        with pytest.raises(TypeError):
            sdk.preprocess_image(array, width, 2, qvsdk.rgb)
    for code in (1, None):
        with pytest.raises(TypeError):
            sdk.preprocess_image(array, 2, 2, code)
    result, image = sdk.preprocess_image(array, 2, 2, qvsdk.COLORCODE(9))
    assert result == qvsdk.UNSUPPORTED_IMAGE_FORMAT and image.get_width() == 0
    with pytest.raises(TypeError):
        sdk.preprocess_image(None)


def test_pixel_address_with_stride(sdk, capfd):
    rgb = rgb_pattern(5, 7)
    padded = np.zeros((5, 7 * 3 + 9), np.uint8)
    padded[:, :21] = rgb.reshape(5, 21)
    padded[:, 21:] = 255  # bytes past each row must be skipped
    code, image = sdk.preprocess_image(padded.ctypes.data, 7, 5, qvsdk.rgb, padded.strides[0])
    assert code == qvsdk.NO_ERROR
    assert np.array_equal(as_rgb(image), rgb)
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    _, packed = sdk.preprocess_image(bgr.ctypes.data, 7, 5, qvsdk.bgr, 0)
    _, strided = sdk.preprocess_image(bgr.ctypes.data, 7, 5, qvsdk.bgr, 21)
    assert np.array_equal(as_rgb(packed), rgb) and np.array_equal(as_rgb(strided), rgb)
    capfd.readouterr()
    code, image = sdk.preprocess_image(0, 7, 5, qvsdk.rgb, 0)
    assert code == qvsdk.FAILED and image.get_width() == 0
    assert "The provided image buffer is a nullptr!" in capfd.readouterr().out


def test_files_and_encoded_buffers(sdk, data_dir):
    for name in ("faces_single/iu_750x750.jpg", "faces_single/lin_manuel_miranda_704x612.png"):
        path = data_dir / name
        code, from_file = sdk.preprocess_image(str(path))
        assert code == qvsdk.NO_ERROR
        w, h = (int(v) for v in path.stem.rsplit("_", 1)[1].split("x"))
        assert (from_file.get_width(), from_file.get_height()) == (w, h)
        data = path.read_bytes()
        code, from_buffer = sdk.preprocess_image(list(data))
        assert code == qvsdk.NO_ERROR
        assert np.array_equal(from_file.as_numpy_array(), from_buffer.as_numpy_array())
        # bytes are taken as a path, not as the file's contents: one with a NUL inside is refused as a path
        with pytest.raises(ValueError, match="A path must not contain a NUL character"):
            sdk.preprocess_image(data[:200])
        assert sdk.preprocess_image(data[:200].replace(b"\0", b""))[0] == qvsdk.FILE_READ_FAIL


def test_png_pixels_exact(sdk, tmp_path):
    rgb = rgb_pattern(9, 11)
    rgba = np.concatenate([rgb, np.full((9, 11, 1), 3, np.uint8)], axis=-1)
    for pixels, color_type, expected in ((rgb, 2, rgb), (rgba, 6, rgb),
                                         (rgb[..., 1].copy(), 0, np.repeat(rgb[..., 1:2], 3, axis=-1))):
        path = tmp_path / ("t%d.png" % color_type)
        path.write_bytes(png_bytes(pixels, color_type))
        code, image = sdk.preprocess_image(str(path))
        assert code == qvsdk.NO_ERROR
        assert np.array_equal(as_rgb(image), expected)


def test_unreadable_inputs(sdk, tmp_path, data_dir, capfd):
    corrupt = tmp_path / "corrupt.jpg"
    corrupt.write_bytes((data_dir / "faces_single/iu_750x750.jpg").read_bytes()[:300])
    for path in (tmp_path / "missing.jpg", corrupt, tmp_path):
        code, image = sdk.preprocess_image(str(path))
        assert code == qvsdk.FILE_READ_FAIL and image.get_width() == image.get_height() == 0
    capfd.readouterr()
    code, image = sdk.preprocess_image([])
    assert code == qvsdk.FAILED and image.get_width() == 0
    assert "The provided encoded image buffer is empty!" in capfd.readouterr().out
    code, image = sdk.preprocess_image(np.random.default_rng(1).integers(0, 256, 500).tolist())
    assert code == qvsdk.FAILED and image.get_width() == 0
    assert "error" not in capfd.readouterr().out
    with pytest.raises(TypeError):
        sdk.preprocess_image([1, 2, 256])


def test_image_methods(sdk, data_dir, tmp_path):
    empty = qvsdk.QVImage()
    assert (empty.get_width(), empty.get_height()) == (0, 0)
    with pytest.raises(RuntimeError, match="The image is empty, unable to save image"):
        empty.save_image(str(tmp_path / "x.png"))
    with pytest.raises(RuntimeError, match="^The image is empty, unable to convert it to a numpy array$"):
        empty.as_numpy_array()
    with pytest.raises(RuntimeError, match="The image is empty, unable to rotate"):
        empty.rotate(qvsdk.ROTATE_180)

    _, image = sdk.preprocess_image(str(data_dir / "faces_single/iu_750x750.jpg"))
    array = image.as_numpy_array()
    original = array.copy()
    array[:] = 0  # the array is the caller's copy
    assert np.array_equal(image.as_numpy_array(), original)

    rgb = rgb_pattern(48, 64)
    _, image = sdk.preprocess_image(rgb, 64, 48, qvsdk.rgb)
    image.rotate(qvsdk.ROTATE_0)
    assert np.array_equal(as_rgb(image), rgb)
    image.rotate(qvsdk.ROTATE_90_CLOCKWISE)
    assert (image.get_width(), image.get_height()) == (48, 64)
    assert np.array_equal(as_rgb(image), np.rot90(rgb, -1))
    with pytest.raises(ValueError):
        image.rotate(qvsdk.ROTATEFLAGS(7))
    image.rotate(qvsdk.ROTATE_90_COUNTERCLOCKWISE)

    path = tmp_path / "saved.png"
    image.save_image(str(path))
    _, reread = sdk.preprocess_image(str(path))
    assert np.array_equal(reread.as_numpy_array(), image.as_numpy_array())

    image.resize(32, 32)  # 64 x 48 into 32 x 32: 32 x 24 picture, 8 grey rows below
    assert (image.get_width(), image.get_height()) == (32, 32)
    assert (image.as_numpy_array()[24:] == 127).all()
    with pytest.raises(RuntimeError, match="Error, width must be greater than 1"):
        image.resize(1, 100)
    with pytest.raises(RuntimeError, match="Error, height must be greater than 1"):
        image.resize(1, 1)
    with pytest.raises(TypeError):
        image.resize(-1, 10)


def test_facechip(data_dir, tmp_path):
    chip = qvsdk.QVFacechip()
    assert chip.load_image(str(tmp_path / "missing.png")) == qvsdk.FILE_READ_FAIL
    assert (chip.get_width(), chip.get_height()) == (0, 0)
    with pytest.raises(RuntimeError):
        chip.save_image(str(tmp_path / "empty.png"))
    assert chip.load_image(str(data_dir / "aligned_112/Tom_Hanks_54745.png")) == qvsdk.NO_ERROR
    assert (chip.get_width(), chip.get_height()) == (112, 112)
    path = tmp_path / "chip.png"
    chip.save_image(str(path))
    again = qvsdk.QVFacechip()
    assert again.load_image(str(path), gpu_memory=True, gpu_index=1) == qvsdk.NO_ERROR
    again.save_image(str(tmp_path / "again.png"))
    assert (tmp_path / "again.png").read_bytes() == path.read_bytes()  # same pixels, same encoding
    # a chip of any size can be loaded, replacing the previous pixels
    assert chip.load_image(str(data_dir / "faces_single/small_face1_76x73.jpg")) == qvsdk.NO_ERROR
    assert (chip.get_width(), chip.get_height()) == (76, 73)


def test_odd_yuv_sizes_refused_in_both_forms(sdk, capfd):
    pixels = np.zeros(64, np.uint8)  # enough bytes for either size
    for width, height in ((5, 4), (4, 5)):
        assert sdk.preprocess_image(pixels, width, height, qvsdk.yuv_i420)[0] == qvsdk.FAILED
        assert sdk.preprocess_image(pixels.ctypes.data, width, height, qvsdk.yuv_nv12, 0)[0] == qvsdk.FAILED
    assert capfd.readouterr().out.count("YUV 4:2:0 images need an even width and height") == 4


def png_bomb(side):
    """A grey PNG of side x side black pixels: a few hundred kilobytes that decode to side * side bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    packer = zlib.compressobj(9)
    row = bytes(side + 1)  # filter byte and the row
    data = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()
    header = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def test_decoded_size_limit(sdk, tmp_path, capfd):
    bomb = png_bomb(12000)  # 144 million pixels, beyond the limit of 100 million
    path = tmp_path / "bomb.png"
    path.write_bytes(bomb)
    for source in (str(path), list(bomb)):
        capfd.readouterr()
        code, image = sdk.preprocess_image(source)
        assert code == qvsdk.FILE_READ_FAIL and image.get_width() == 0
        assert "The image is 12000 x 12000 pixels, more than the 100000000 pixels" in capfd.readouterr().out


@pytest.mark.parametrize("call", [
    lambda sdk, path: sdk.preprocess_image(path),
    lambda sdk, path: qvsdk.QVImage().save_image(path),
    lambda sdk, path: qvsdk.QVFacechip().save_image(path),
    lambda sdk, path: qvsdk.QVFacechip().load_image(path),
    lambda sdk, path: sdk.create_database_connection(path),
    lambda sdk, path: setattr(qvsdk.ConfigurationOptions(), "models_path", path),
], ids=["preprocess_image", "QVImage.save_image", "QVFacechip.save_image", "QVFacechip.load_image",
        "create_database_connection", "models_path"])
def test_paths_with_nul_refused(sdk, tmp_path, call):
    # read up to the NUL, the path would name the existing file or folder before it
    with pytest.raises(ValueError, match="A path must not contain a NUL character"):
        call(sdk, str(tmp_path) + "\0.png")
