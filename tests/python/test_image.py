import os
import pathlib
import subprocess
import sys
import struct
import time
import zlib

import numpy as np
import pytest

import qvsdk
from conftest import UNDER_SANITIZER


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(pixels, color_type):
    """A minimal PNG file (8-bit, no interlace) of an array: colour type 0 grey, 2 RGB, 6 RGBA."""
    h, w = pixels.shape[:2]
    raw = b"".join(b"\x00" + pixels[r].tobytes() for r in range(h))
    header = struct.pack(">IIBBBBB", w, h, 8, color_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw)) + \
        png_chunk(b"IEND", b"")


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


# Arrays that hold the packed rows the arguments describe: (rows, columns, channels), (rows, columns x channels)
# or flat, and more bytes than needed.
@pytest.mark.parametrize("shape, width, height, code", [
    ((4, 5, 1), 5, 4, qvsdk.gray),
    ((4, 5), 5, 4, qvsdk.gray),
    ((12, 8), 8, 8, qvsdk.yuv_i420),
    ((12, 8, 1), 8, 8, qvsdk.yuv_nv12),
    ((4, 5, 4), 5, 4, qvsdk.bgra),
    ((4, 15), 5, 4, qvsdk.rgb),
    ((4, 20), 5, 4, qvsdk.rgba),
    ((60,), 5, 4, qvsdk.bgr),
    ((2, 2, 4, 5, 3), 5, 4, qvsdk.rgb),
])
def test_arrays_holding_the_rows(sdk, shape, width, height, code):
    array = np.arange(np.prod(shape)).astype(np.uint8).reshape(shape)
    result, image = sdk.preprocess_image(array, width, height, code)
    assert result == qvsdk.NO_ERROR and (image.get_width(), image.get_height()) == (width, height)
    if code == qvsdk.rgb:  # read as packed rows from the start, whatever the shape
        assert np.array_equal(as_rgb(image).ravel(), array.ravel()[:width * height * 3])


# (array, width, height, colour code): arrays that do not hold what the layout needs, or whose three dimensions
# contradict the arguments (though they may hold enough bytes)
REFUSED_ARRAYS = [
    (np.zeros((4, 5, 3), np.uint8), 6, 4, qvsdk.rgb),
    (np.zeros((4, 5, 3), np.uint8), 5, 4, qvsdk.rgba),
    (np.zeros((5, 4, 3), np.uint8), 5, 4, qvsdk.rgb),  # width and height swapped
    (np.zeros((4, 5, 4), np.uint8), 5, 4, qvsdk.bgr),  # four channels read as three
    (np.zeros((4, 5, 3), np.uint8), 5, 4, qvsdk.gray),
    (np.zeros((8, 8), np.uint8), 8, 8, qvsdk.yuv_i420),  # the chroma rows are missing
    (np.zeros((4, 14), np.uint8), 5, 4, qvsdk.rgb),
    (np.zeros(19, np.uint8), 5, 4, qvsdk.gray),
    (np.zeros(8 * 11, np.uint8), 8, 8, qvsdk.yuv_i420),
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
        # bytes are taken as a path, not as the file's contents: they name no file that can be read, NUL or not
        for path in (data, data[:200].replace(b"\0", b"")):
            code, image = sdk.preprocess_image(path)
            assert (code, image.get_width()) == (qvsdk.FILE_READ_FAIL, 0)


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
        for code in (qvsdk.yuv_i420, qvsdk.yuv_nv12):
            for result, image in (sdk.preprocess_image(pixels, width, height, code),
                                  sdk.preprocess_image(pixels.ctypes.data, width, height, code, 0)):
                assert (result, image.get_width()) == (qvsdk.FILE_READ_FAIL, 0)
    assert capfd.readouterr().out.count("YUV 4:2:0 images need an even width and height") == 8


def png_bomb(width, height):
    """A grey PNG of black pixels: a few hundred kilobytes that decode to width * height bytes."""
    packer = zlib.compressobj(9)
    row = bytes(width + 1)  # filter byte and the row
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", data) + png_chunk(b"IEND", b"")


def tiff_header(entries, bigtiff=False):
    """A little-endian TIFF (or BigTIFF) of one directory of (tag, type, value) entries and no pixel data."""
    formats = {3: "H", 4: "I", 9: "i", 16: "Q"}
    if bigtiff:
        out = b"II+\0" + struct.pack("<HHQ", 8, 0, 16) + struct.pack("<Q", len(entries))
        for tag, kind, value in entries:
            out += struct.pack("<HHQ", tag, kind, 1) + struct.pack("<" + formats[kind], value).ljust(8, b"\0")
        return out + struct.pack("<Q", 0)
    out = b"II*\0" + struct.pack("<IH", 8, len(entries))
    for tag, kind, value in entries:
        out += struct.pack("<HHI", tag, kind, 1) + struct.pack("<" + formats[kind], value).ljust(4, b"\0")
    return out + struct.pack("<I", 0)


def jpeg2000_codestream(width, height, components, tile=None, precinct=None, block=6, packets=0):
    """A code stream of SIZ alone (with COD and QCD when cut into tiles or precincts, as a decoder needs to read
    them, and then a tile-part of `packets` empty packets); `precinct` and `block`: their size exponents."""
    tile_width, tile_height = tile or (width, height)
    siz = struct.pack(">HHIIIIIIIIH", 38 + 3 * components, 0, width, height, 0, 0, tile_width, tile_height, 0, 0,
                      components)
    coding = b""
    if tile or precinct:
        cod = bytes([1 if precinct else 0, 0, 0, 1, 0, 5, block - 2, block - 2, 0, 1])
        cod += bytes([precinct * 17] * 6) if precinct else b""
        coding = b"\xff\x52" + struct.pack(">H", len(cod) + 2) + cod + b"\xff\x5c\x00\x04\x40\x40"
        if packets:
            coding += b"\xff\x90\x00\x0a" + struct.pack(">HIBB", 0, 14 + packets, 0, 1) + b"\xff\x93" + bytes(packets)
    return b"\xff\x4f\xff\x51" + siz + b"\x07\x01\x01" * components + coding + b"\xff\xd9"


def jpeg_segment(code, body):
    return bytes([0xFF, code]) + struct.pack(">H", len(body) + 2) + body


def jpeg_of_scans(width, height, sampling, progressive, scans=1):
    """A JPEG of one Huffman table pair and `scans` scans of next to no data, all coefficients 0, which the decoder
    makes grey. A progressive one of 10 scans brings every coefficient to full precision (the DC values of every
    component at half precision and refined, then the AC values of each component, the first one's in two bands,
    likewise); one of any other count has the DC values of every component in each scan."""
    n = len(sampling)
    tables = jpeg_segment(0xDB, b"\x00" + bytes([1] * 64)) + \
        jpeg_segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00") + \
        jpeg_segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    frame = struct.pack(">BHHB", 8, height, width, n) + b"".join(bytes([i + 1, f, 0]) for i, f in enumerate(sampling))
    out = b"\xff\xd8" + tables + jpeg_segment(0xC2 if progressive else 0xC0, frame)
    every = tuple(range(n))
    # (components, first and last coefficient, bit position of the previous scan and of this one)
    bands = [((0,), 1, 5), ((0,), 6, 63)] + [((c,), 1, 63) for c in range(1, n)]
    script = [(every, 0, 0, 0, 1), (every, 0, 0, 1, 0)] + [band + (0, 1) for band in bands] + \
        [band + (1, 0) for band in bands]
    if scans != len(script):  # every scan over every component: the DC values, then their refinements
        script = [(every, 0, 0, 0, 0)] + [(every, 0, 0, 1, 0)] * (scans - 1)
    for k in range(scans):
        members, first, last, high, low = script[k] if progressive else (every, 0, 63, 0, 0)
        components = bytes([len(members)]) + b"".join(bytes([i + 1, 0]) for i in members)
        out += jpeg_segment(0xDA, components + bytes([first, last, high << 4 | low])) + bytes(4)
    return out + b"\xff\xd9"


def jp2_box(kind, data):
    return struct.pack(">I", 8 + len(data)) + kind + data


# Small files that declare a huge picture, each cut short after its header: refused from the header alone, before
# a decoder could allocate the picture (the log line names the reason).
HUGE_HEADERS = {
    "PNG of 300 million pixels": (png_bomb(20000, 15000)[:33], "The image is 20000 x 15000 pixels, more than"),
    "JPEG with a stray byte after APP0": (
        b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + b"\x00" +
        b"\xff\xc0\x00\x11\x08\x80\x00\x80\x00\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
        "The image is 32768 x 32768 pixels"),
    "TIFF with SLONG sides": (tiff_header([(256, 9, 30000), (257, 9, 30000), (258, 3, 8)]),
                              "The image is 30000 x 30000 pixels"),
    "BigTIFF": (tiff_header([(256, 16, 30000), (257, 4, 30000)], bigtiff=True), "The image is 30000 x 30000 pixels"),
    "BMP with a 36-byte header and RLE8": (
        b"BM" + struct.pack("<IIIIiiHHIIIII", 1000, 0, 54, 36, 20000, -20000, 1, 8, 1, 0, 0, 0, 0)[:44],
        "The image is 20000 x 20000 pixels"),
    "TIFF of 8 x 8 in a 16384 x 16368 tile": (
        tiff_header([(256, 3, 8), (257, 3, 8), (259, 3, 50000), (322, 4, 16384), (323, 4, 16368)]),
        "stored in blocks of 268173312 pixels"),
    "JPEG 2000 code stream of 12000 x 12000": (jpeg2000_codestream(12000, 12000, 3),
                                               "Decoding the JPEG 2000 image of 12000 x 12000 pixels would take"),
    "JP2 of 12000 x 12000": (
        b"\x00\x00\x00\x0cjP  \r\n\x87\n" + jp2_box(b"ftyp", b"jp2 \0\0\0\0jp2 ") +
        jp2_box(b"jp2h", jp2_box(b"ihdr", struct.pack(">IIHBBBB", 12000, 12000, 3, 7, 7, 0, 0))) +
        jp2_box(b"jp2c", jpeg2000_codestream(12000, 12000, 3)),
        "Decoding the JPEG 2000 image of 12000 x 12000 pixels would take"),
    "JPEG whose scan comes before any frame": (b"\xff\xd8\xff\xda\x00\x02" + bytes(100),
                                               "The size of the JPEG image cannot be read"),
    "DICOM": (bytes(128) + b"DICM" + bytes(100), "The size of the DICOM image cannot be read"),
    # Work and memory that a picture's size alone does not show: the decoder's state for every tile and component,
    # the coefficients of every block and a pass over them per scan, floating-point pictures.
    "JPEG 2000 of 107 x 107 tiles of one pixel, 16 components": (
        jpeg2000_codestream(107, 107, 16, tile=(1, 1)), "has 11449 tiles and 183184 tile components, more than"),
    "JPEG 2000 of 107 x 107 tiles of one pixel, 2048 components": (
        jpeg2000_codestream(107, 107, 2048, tile=(1, 1)), "has 11449 tiles and 23447552 tile components"),
    "JPEG 2000 of 255 x 255 tiles of one pixel": (jpeg2000_codestream(255, 255, 1, tile=(1, 1)),
                                                  "has 65025 tiles and 65025 tile components"),
    "progressive JPEG of 64 megapixels in 3000 scans": (
        jpeg_of_scans(8000, 8000, [0x22, 0x11, 0x11], True, 3000), "has scans that pass over 4500000000 blocks"),
    "progressive JPEG of 240 megapixels": (
        jpeg_of_scans(15492, 15492, [0x22, 0x11, 0x11], True),
        "Decoding the JPEG image of 15492 x 15492 pixels would take 14411"),
    "progressive CMYK JPEG of 240 megapixels": (jpeg_of_scans(15492, 15492, [0x11] * 4, True),
                                                "Decoding the JPEG image of 15492 x 15492 pixels would take"),
    "Radiance HDR of 240 megapixels": (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 15492 +X 15492\n" + bytes(64),
                                       "Decoding the Radiance HDR image of 15492 x 15492 pixels would take"),
    "PNG of 1000000 x 240": (png_bomb(10 ** 6, 240)[:33], "The image is 1000000 x 240 pixels, more than the 65535"),
    # Decoder buffers that a few bytes order: the precincts and code-blocks of a JPEG 2000 tile (precincts of 2 x 2
    # samples make a code-block of each), a TIFF strip or a lossless WebP at 4 bytes a pixel, PFM at 8 a sample.
    "JPEG 2000 of 1000 x 1000 in precincts of 2 x 2 samples": (
        jpeg2000_codestream(1000, 1000, 3, precinct=1, block=2, packets=64),
        "Decoding the JPEG 2000 image of 1000 x 1000 pixels would take"),
    "TIFF of 15800 x 15800 in one strip": (tiff_header([(256, 4, 15800), (257, 4, 15800), (259, 3, 8)]),
                                           "Decoding the TIFF image of 15800 x 15800 pixels would take"),
    "lossless WebP of 15800 x 15800": (
        b"RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f" + struct.pack("<I", 15799 | 15799 << 14 | 1 << 28) + bytes(8),
        "Decoding the WebP image of 15800 x 15800 pixels would take"),
    "PFM of 50 megapixels": (b"PF\n7072 7072\n-1.0\n" + bytes(64), "Decoding the PNM image of 7072 x 7072 pixels"),
}


@pytest.mark.parametrize("name", HUGE_HEADERS)
def test_huge_pictures_refused_from_the_header(sdk, tmp_path, capfd, name):
    data, reason = HUGE_HEADERS[name]
    path = tmp_path / "huge"
    path.write_bytes(data)
    for source in (str(path), list(data)):
        capfd.readouterr()
        started = time.monotonic()
        code, image = sdk.preprocess_image(source)
        assert (code, image.get_width()) == (qvsdk.FILE_READ_FAIL, 0)
        assert time.monotonic() - started < 5
        assert reason in capfd.readouterr().out
    assert qvsdk.QVFacechip().load_image(str(path)) == qvsdk.FILE_READ_FAIL
    assert reason in capfd.readouterr().out


def test_photographs_of_today_s_phones_decode(sdk, tmp_path):
    path = tmp_path / "108mp.png"
    path.write_bytes(png_bomb(12032, 9024))  # a 108-megapixel camera's picture
    code, image = sdk.preprocess_image(str(path))
    assert (code, image.get_width(), image.get_height()) == (qvsdk.NO_ERROR, 12032, 9024)
    del image


def test_sizes_made_in_memory_are_bounded(sdk):
    _, image = sdk.preprocess_image(rgb_pattern(4, 4), 4, 4, qvsdk.rgb)
    with pytest.raises(RuntimeError, match="more than the 250000000 pixels an image may have"):
        image.resize(30000, 30000)
    assert (image.get_width(), image.get_height()) == (4, 4)
    with pytest.raises(ValueError, match="The tracker follows at most 1048576 objects"):
        qvsdk.ObjectTracker(2 ** 28)


@pytest.mark.parametrize("call", [
    lambda sdk, path: sdk.preprocess_image(path),
    lambda sdk, path: qvsdk.QVImage().save_image(path),
    lambda sdk, path: qvsdk.QVFacechip().save_image(path),
    lambda sdk, path: qvsdk.QVFacechip().load_image(path),
    lambda sdk, path: sdk.create_database_connection(path),
    lambda sdk, path: setattr(qvsdk.ConfigurationOptions(), "models_path", path),
], ids=["preprocess_image", "QVImage.save_image", "QVFacechip.save_image", "QVFacechip.load_image",
        "create_database_connection", "models_path"])
@pytest.mark.parametrize("form", [str, pathlib.Path])
def test_paths_with_nul_refused(sdk, tmp_path, call, form):
    # read up to the NUL, the path would name the existing file or folder before it
    with pytest.raises(ValueError, match="A path must not contain a NUL character"):
        call(sdk, form(str(tmp_path) + "\0.png"))


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("form", [pathlib.Path, BytesPath])
def test_path_like_objects_taken_where_a_path_is(sdk, data_dir, tmp_path, form):
    code, image = sdk.preprocess_image(form(data_dir / "identity_pairs" / "person_1_1.jpg"))
    assert code == qvsdk.NO_ERROR
    image.save_image(form(tmp_path / "image.png"))
    chip = qvsdk.QVFacechip()
    assert chip.load_image(form(tmp_path / "image.png")) == qvsdk.NO_ERROR
    chip.save_image(form(tmp_path / "chip.png"))
    assert (tmp_path / "chip.png").stat().st_size > 0
    options = qvsdk.ConfigurationOptions()
    options.models_path = form(tmp_path)
    assert options.models_path == str(tmp_path)
    assert sdk.create_database_connection(form(tmp_path / "faces.db")) == qvsdk.NO_ERROR  # memory only: no file
    with pytest.raises(TypeError):
        sdk.preprocess_image(object())


def grey_pfm(values):
    """A one-channel PFM ("Pf", little-endian, rows stored bottom up); the decoder takes grey values unscaled."""
    h, w = values.shape
    return b"Pf\n%d %d\n-1.0\n" % (w, h) + values[::-1].astype("<f4").tobytes()


def tiff_with_dicm(pixels):
    """An uncompressed grey TIFF that holds "DICM" at byte 128, where a DICOM file has it."""
    h, w = pixels.shape
    entries = [(256, 3, w), (257, 3, h), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, 200), (277, 3, 1),
               (278, 3, h), (279, 4, w * h)]
    header = tiff_header(entries)
    return header + bytes(128 - len(header)) + b"DICM" + bytes(200 - 132) + pixels.tobytes()


@pytest.mark.parametrize("name", ["grey PFM", "TIFF with DICM at byte 128", "progressive JPEG of 10 scans"])
def test_files_decoded_in_every_entry(sdk, tmp_path, name):
    grey = (np.arange(12, dtype=np.uint8).reshape(3, 4) * 20)
    data, expected = {
        "grey PFM": (grey_pfm(grey.astype(np.float32)), grey),
        "TIFF with DICM at byte 128": (tiff_with_dicm(grey), grey),
        "progressive JPEG of 10 scans": (jpeg_of_scans(4, 3, [0x22, 0x11, 0x11], True, 10), None),
    }[name]
    path = tmp_path / "picture"
    path.write_bytes(data)
    for source in (str(path), list(data)):
        code, image = sdk.preprocess_image(source)
        assert (code, image.get_width(), image.get_height()) == (qvsdk.NO_ERROR, 4, 3)
        if expected is not None:
            assert np.array_equal(image.as_numpy_array(), np.repeat(expected[..., None], 3, axis=-1))
    chip = qvsdk.QVFacechip()
    assert chip.load_image(str(path)) == qvsdk.NO_ERROR and chip.get_width() == 4


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast")
def test_pixel_arrays_that_an_8_bit_cast_would_change_are_refused(sdk, capfd):
    rgb = rgb_pattern(6, 10)
    fraction = rgb / 255.0
    with_nan = rgb.astype(np.float32)
    with_nan[0, 0, 0] = np.nan
    refused = {
        "float32 from 0 to 1": (fraction.astype(np.float32), "dtype float32 holds values that are not whole"),
        "float64 with a NaN": (with_nan.astype(np.float64), "dtype float64 holds values"),
        "int16 with a negative value": (rgb.astype(np.int16) - 1, "dtype int16 holds values"),
        "int32 above 255": (rgb.astype(np.int32) + 200, "dtype int32 holds values"),
        "bool": (rgb > 100, "dtype is bool"),
    }
    for name, (array, reason) in refused.items():
        capfd.readouterr()
        code, image = sdk.preprocess_image(array, 10, 6, qvsdk.rgb)
        assert (code, image.get_width()) == (qvsdk.FAILED, 0), name
        assert reason in capfd.readouterr().out, name
    # whole values from 0 to 255 in any dtype, or in nested lists, are the pixels they were
    for array in (rgb.astype(np.float64), rgb.astype(np.int64), rgb.astype(np.uint16), rgb.tolist()):
        code, image = sdk.preprocess_image(array, 10, 6, qvsdk.rgb)
        assert code == qvsdk.NO_ERROR and np.array_equal(as_rgb(image), rgb)


# Under a sanitizer peak memory says nothing of the decoders, and the runtime itself needs /proc.


def run_child(script, *args, prefix=()):
    """Runs `script` in a new interpreter, which imports the module as this one does; its output and exit code."""
    done = subprocess.run([*prefix, sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=300)
    return done.stdout + done.stderr, done.returncode


# Loads each path into a face chip and prints the codes and the chips' sizes, then how far the peak memory rose
# (MB) above what the interpreter held before (the peak of this process's memory, which a child inherits from its
# parent's, is started again), -1 without /proc.
LOAD_AND_MEASURE = """
import os, sys
import qvsdk
def status(key):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(key))
measured = os.path.exists("/proc/self/clear_refs")
if measured:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status("VmRSS:")
for path in sys.argv[1:]:
    chip = qvsdk.QVFacechip()
    print(path, int(chip.load_image(path)), chip.get_width(), chip.get_height())
    del chip
print("peak", (status("VmHWM:") - before) // 1024 if measured else -1)
"""


def peak_of_loading(*paths, prefix=()):
    output, code = run_child(LOAD_AND_MEASURE, *paths, prefix=prefix)
    assert code == 0, output
    lines = output.split("\n")
    peak = next(int(line.split()[1]) for line in lines if line.startswith("peak "))
    return {line.split()[0]: tuple(map(int, line.split()[1:])) for line in lines if line.startswith("/")}, peak, output


def one_strip_tiff(width, height):
    """An 8-bit RGB TIFF of black pixels in one Deflate strip."""
    data = zlib.compress(bytes(width * height * 3), 9)
    entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 8), (262, 3, 2), (273, 4, 8),
               (277, 3, 3), (279, 4, len(data))]
    header = tiff_header(entries)
    directory = 8 + len(data) + len(data) % 2
    return header[:4] + struct.pack("<I", directory) + data + bytes(len(data) % 2) + header[8:]


# Files that pass their header and decode, with what the header's estimate charges a pixel besides the picture:
# the decoder's measured peak stays within the picture, that estimate and the copy of the file (the chip's own
# copies of the picture take 9 bytes a pixel).
DECODED_WITHIN_THE_ESTIMATE = {
    "JPEG 2000 in precincts of 4 x 4 samples": (lambda: jpeg2000_codestream(400, 400, 3, precinct=2, block=2,
                                                                            packets=16), 400 * 400, 3 * 145),
    "TIFF of 4000 x 4000 in one Deflate strip": (lambda: one_strip_tiff(4000, 4000), 16_000_000, 4),
    "PFM of 2000 x 2000": (lambda: b"PF\n2000 2000\n-1.0\n" + bytes(2000 * 2000 * 12), 4_000_000, 24),
}


@pytest.mark.parametrize("name", DECODED_WITHIN_THE_ESTIMATE)
@pytest.mark.skipif(UNDER_SANITIZER, reason="peak memory under a sanitizer is the sanitizer's")
def test_decoders_peak_within_the_estimate(tmp_path, name):
    make, pixels, working = DECODED_WITHIN_THE_ESTIMATE[name]
    path = tmp_path / "picture"
    path.write_bytes(make())
    results, peak, output = peak_of_loading(path)
    assert results[str(path)][0] == int(qvsdk.NO_ERROR), output
    ceiling = pixels * max(9, 3 + working) + path.stat().st_size + 40 * 2 ** 20
    assert peak * 2 ** 20 <= ceiling, output


def test_header_rewritten_in_place_is_not_decoded(tmp_path):
    """Another process rewrites the header of a PNG between 1000 x 1000 and 20000 x 20000 pixels (the latter would
    have the decoder allocate 1.2 GB before it fails) while the file is decoded again and again: each decoding takes
    the small picture or is refused, and memory stays low."""
    path = tmp_path / "flipping.png"
    path.write_bytes(png_bomb(1000, 1000))
    flipper = subprocess.Popen([sys.executable, "-c", """
import os, struct, sys, zlib
def ihdr(side):
    body = b"IHDR" + struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    return body + struct.pack(">I", zlib.crc32(body))
fd, headers = os.open(sys.argv[1], os.O_WRONLY), [ihdr(20000), ihdr(1000)]
while True:
    for header in headers:
        os.pwrite(fd, header, 12)
""", str(path)])
    try:
        results, peak, output = peak_of_loading(*[path] * 40)
    finally:
        flipper.kill()
        flipper.wait()
    codes = [tuple(line.split()[1:]) for line in output.split("\n") if line.startswith(str(path))]
    assert len(codes) == 40 and set(codes) <= {("0", "1000", "1000"), ("2", "0", "0")}, output
    # every failure is a refusal of the large header: none is a decoder's failure on bytes other than those checked
    assert codes.count(("2", "0", "0")) == output.count("The image is 20000 x 20000 pixels, more than"), output
    assert UNDER_SANITIZER or peak < 150, output


def test_paths_decode_without_proc(tmp_path):
    """Where /proc is not mounted, paths decode all the same, and log lines name the caller's path. (Where it is, a
    TIFF is read by the name of its copy: grey tiles cut at the edges, which the TIFF library fails to read from
    memory, decode too.)"""
    good, tiled, grey, huge = (tmp_path / name for name in ("good.png", "tiled.tif", "grey.tif", "huge.png"))
    good.write_bytes(png_bytes(rgb_pattern(9, 11), 2))
    tiled.write_bytes(tiled_tiff(100, 70, 32, 16, 3))
    grey.write_bytes(tiled_tiff(100, 70, 32, 16, 1))
    huge.write_bytes(png_bomb(20000, 15000)[:33])
    results, _, output = peak_of_loading(good, tiled, grey, huge)
    assert results[str(grey)] == (int(qvsdk.NO_ERROR), 100, 70), output
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer's runtime needs /proc")
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of our own to unmount /proc in")
    results, _, output = peak_of_loading(good, tiled, huge, prefix=("unshare", "-m", "sh", "-c",
                                                                   'umount -l /proc && exec "$0" "$@"'))
    assert "/proc/self/fd" not in output
    assert results[str(good)] == (int(qvsdk.NO_ERROR), 11, 9), output
    assert results[str(tiled)] == (int(qvsdk.NO_ERROR), 100, 70), output
    assert results[str(huge)] == (int(qvsdk.FILE_READ_FAIL), 0, 0), output
    assert str(huge) + ": The image is 20000 x 15000 pixels" in output


def tiled_tiff(width, height, tile_width, tile_height, channels):
    """An uncompressed 8-bit TIFF in tiles, partial ones at the right and bottom edges."""
    across, down = -(-width // tile_width), -(-height // tile_height)
    size = tile_width * tile_height * channels
    count = across * down
    tiles = bytes(i % 251 for i in range(count * size))
    bits_at = 8 + len(tiles)
    offsets_at = bits_at + 2 * channels
    counts_at = offsets_at + 4 * count
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, channels, 8 if channels == 1 else bits_at),
               (259, 3, 1, 1), (262, 3, 1, 1 if channels == 1 else 2), (277, 3, 1, channels),
               (322, 4, 1, tile_width), (323, 4, 1, tile_height), (324, 4, count, offsets_at),
               (325, 4, count, counts_at)]
    out = b"II*\0" + struct.pack("<I", counts_at + 4 * count) + tiles + struct.pack("<%dH" % channels, *[8] * channels)
    out += struct.pack("<%dI" % count, *(8 + i * size for i in range(count)))
    out += struct.pack("<%dI" % count, *([size] * count))
    body = b"".join(struct.pack("<HHI", tag, kind, n) + struct.pack("<" + {3: "H", 4: "I"}[kind] if n == 1 or
                    kind == 4 else "<I", value).ljust(4, b"\0") for tag, kind, n, value in entries)
    return out + struct.pack("<H", len(entries)) + body + struct.pack("<I", 0)


def radiance_hdr(width, height, cut=None):
    """A run-length coded Radiance HDR of grey scanlines, each channel one run; `cut`: its bytes up to there."""
    row = b"\x02\x02" + struct.pack(">H", width) + (bytes([128 + width, 100]) * 3 + bytes([128 + width, 128]))
    data = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (height, width) + row * height
    return data[:cut]


def sun_raster(pixels):
    """A 24-bit Sun raster of standard type: rows of B, G, R, each padded to an even length."""
    h, w = pixels.shape[:2]
    rows = b"".join(pixels[r, :, ::-1].tobytes().ljust((w * 3 + 1) // 2 * 2, b"\0") for r in range(h))
    return struct.pack(">8I", 0x59A66A95, w, h, 24, len(rows), 1, 0, 0) + rows


# Formats the image library reads only by a file's name (or, for TIFF, fails on some tiled files from memory):
# given bytes, it would write them to a temporary file of its own.
READ_BY_NAME = {
    "PFM": lambda: b"PF\n11 9\n-1.0\n" + (rgb_pattern(9, 11)[::-1] / 255.0).astype("<f4").tobytes(),
    "Radiance HDR": lambda: radiance_hdr(16, 5),
    "Sun raster": lambda: sun_raster(rgb_pattern(9, 11)),
    "grey TIFF in tiles cut at the edges": lambda: tiled_tiff(100, 70, 32, 16, 1),
}


def test_formats_read_by_name_decode_without_a_temporary_file(sdk, tmp_path, monkeypatch):
    """By path and by buffer alike, each decodes to the same pixels from the sealed copy, by its name: with the
    image library's temporary folder missing (where its own temporary file could not be made) and the process's
    temporary folder left empty."""
    watched = tmp_path / "watched"
    watched.mkdir()
    monkeypatch.setenv("OPENCV_TEMP_PATH", str(tmp_path / "missing"))
    monkeypatch.setenv("TMPDIR", str(watched))
    for name, make in READ_BY_NAME.items():
        data = make()
        path = tmp_path / "picture"
        path.write_bytes(data)
        code, by_path = sdk.preprocess_image(str(path))
        assert code == qvsdk.NO_ERROR, name
        code, by_buffer = sdk.preprocess_image(list(data))
        assert code == qvsdk.NO_ERROR, name
        assert by_path.get_width() > 0 and np.array_equal(by_path.as_numpy_array(), by_buffer.as_numpy_array()), name
    assert list(watched.iterdir()) == []


# Decodes by path and by buffer, under resource limits set in this child: argument 1 says which.
UNDER_LIMITS = """
import os, resource, signal, sys
import qvsdk
options = qvsdk.ConfigurationOptions()
options.models_path = sys.argv[2]
options.dbms = qvsdk.NONE
sdk = qvsdk.SDK(options)
def descriptors():
    return len(os.listdir("/proc/self/fd"))
if sys.argv[1] == "descriptors":
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    before = descriptors()
    for i, path in enumerate(sys.argv[4:] * 150):
        code = sdk.preprocess_image(path if i % 2 else list(open(path, "rb").read()))[0]
        assert code != qvsdk.NO_ERROR, path
    print("descriptors", before, descriptors())
else:
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the interpreter ignores it
    resource.setrlimit(resource.RLIMIT_FSIZE, (100 * 1024, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    for path in sys.argv[4:]:
        data = open(path, "rb").read()
        print(os.path.basename(path), int(sdk.preprocess_image(path)[0]), int(sdk.preprocess_image(list(data))[0]))
code, image = sdk.preprocess_image(sys.argv[3])
print("good", int(code), image.get_width())
open(sys.argv[3], "rb").close()
"""


def test_failing_radiance_decodes_leave_no_descriptor(models_dir, tmp_path):
    """300 Radiance files that the decoder would fail on (cut in a scanline, a scanline of another width), by path
    and buffer under a limit of 64 descriptors: none is left open, and a good file still decodes."""
    good = tmp_path / "good.png"
    good.write_bytes(png_bytes(rgb_pattern(9, 11), 2))
    cut, wide = tmp_path / "cut.hdr", tmp_path / "wide.hdr"
    cut.write_bytes(radiance_hdr(16, 5, cut=-7))
    wide.write_bytes(radiance_hdr(16, 5).replace(b"\x02\x02\x00\x10", b"\x02\x02\x00\x11", 1))
    output, code = run_child(UNDER_LIMITS, "descriptors", models_dir / "sdk", good, cut, wide)
    assert code == 0, output
    assert "good 0 11" in output, output
    before, after = next(line.split()[1:] for line in output.split("\n") if line.startswith("descriptors "))
    assert UNDER_SANITIZER or before == after, output  # (a sanitizer's runtime may open files of its own)


def test_decoding_within_a_file_size_limit(models_dir, tmp_path):
    """Under a file-size limit of 100 KB, which a memory file counts against too, files larger than it decode
    from a buffer of the process's own (a TIFF from memory: here in one strip, which the TIFF library reads
    there); a format read only by name is refused with a log line (no file holds it); SIGXFSZ at its default
    action kills nothing."""
    rng = np.random.default_rng(5)
    noise = rng.integers(0, 256, (200, 200, 3)).astype(np.uint8)
    grey = rng.integers(0, 256, (300, 400)).astype(np.uint8)
    files = {"noise.png": png_bytes(noise, 2), "strip.tif": tiff_with_dicm(grey),
             "small.pfm": READ_BY_NAME["PFM"](), "large.pfm": b"PF\n100 100\n-1.0\n" + bytes(100 * 100 * 12)}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    output, code = run_child(UNDER_LIMITS, "file size", models_dir / "sdk", tmp_path / "noise.png",
                             *(tmp_path / name for name in files))
    assert code == 0, output
    codes = {line.split()[0]: tuple(map(int, line.split()[1:])) for line in output.split("\n")
             if line.split()[:1] and line.split()[0] in files}
    assert codes == {"noise.png": (0, 0), "strip.tif": (0, 0), "small.pfm": (0, 0),
                     "large.pfm": (int(qvsdk.FILE_READ_FAIL), int(qvsdk.FILE_READ_FAIL))}, output
    assert "a PFM image is decoded only from a file that has a name" in output
    assert "good 0 200" in output, output
