"""Writes a small seed corpus for each fuzz target: seeds.py DIR makes DIR/<target>/ with a few well-formed
inputs, so that the fuzzers start inside each format instead of having to find its first byte."""
import io
import json
import lzma
import pathlib
import struct
import sys
import tarfile
import uuid
import zipfile


def archives():
    entries = {"model.qv": b"7767517\n1 1\nInput data 0 1 data\n", "params.qv": bytes(range(64))}
    out = {}
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as t:
        for name, data in entries.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    out["tar"] = tar.getvalue()
    gz = io.BytesIO()
    with tarfile.open(fileobj=gz, mode="w:gz") as t:
        info = tarfile.TarInfo("model.qv")
        info.size = 4
        t.addfile(info, io.BytesIO(b"abcd"))
    out["tar.gz"] = gz.getvalue()
    # the dictionary compressors, whose headers are read before the data
    small = io.BytesIO()
    with tarfile.open(fileobj=small, mode="w") as t:
        info = tarfile.TarInfo("model.qv")
        info.size = 4
        t.addfile(info, io.BytesIO(b"abcd"))
    out["tar.xz"] = lzma.compress(small.getvalue(), lzma.FORMAT_XZ)
    out["tar.lzma"] = lzma.compress(small.getvalue(), lzma.FORMAT_ALONE)
    zipped = io.BytesIO()
    with zipfile.ZipFile(zipped, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)
    out["zip"] = zipped.getvalue()
    return out


def model_containers():
    # 40-byte header: tag (16), ciphered length, ciphered start (little-endian 32-bit), IV (16); then the payload.
    payload = bytes(range(48))
    return {
        "empty-range": bytes(16) + struct.pack("<II", 0, 0) + bytes(16) + payload,
        "whole": bytes(16) + struct.pack("<II", 48, 0) + bytes(16) + payload,
        "middle": bytes(16) + struct.pack("<II", 16, 16) + bytes(16) + payload,
    }


def faceprints():
    plain = {"sdk_version": "1.6.25368", "model_name": "LITE", "model_options": "none",
             "feature_vector": [0.25, -0.5, 1.0, 0.0]}
    packed = dict(plain, model_options="matchSpeedOpt", feature_vector=list(range(16)))
    return {"plain": json.dumps(plain).encode(), "packed": json.dumps(packed).encode(),
            "empty": json.dumps(dict(plain, feature_vector=[])).encode()}


def notices():
    sender = f"{uuid.uuid4()}-4242"
    record = str(uuid.uuid4())
    letters = "".join("abcdefghijklmnop"[b >> 4] + "abcdefghijklmnop"[b & 15] for b in struct.pack("<4f", 1, 0, 0, 0))
    return {
        "insert": f"{sender} insert_template {record} {letters} Ada Lovelace".encode(),
        "remove-uuid": f"{sender} delete_by_uuid {record}".encode(),
        "remove-identity": f"{sender} delete_by_identity Ada Lovelace".encode(),
    }


def image_headers():
    def png(width, height):
        ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + bytes(4)

    def tiff(entries, bigtiff=False):
        if bigtiff:
            out = b"II+\0" + struct.pack("<HHQQ", 8, 0, 16, len(entries))
            return out + b"".join(struct.pack("<HHQQ", tag, kind, 1, value) for tag, kind, value in entries)
        out = b"II*\0" + struct.pack("<IH", 8, len(entries))
        return out + b"".join(struct.pack("<HHII", tag, kind, 1, value) for tag, kind, value in entries)

    def j2k(width, height, components, tile, precinct=0, in_tile_part=False):
        """A code stream of 5 levels and code-blocks of 4 x 4 with precincts of 2^precinct (0: the default ones),
        the coding in the main header or in the header of its one tile-part."""
        siz = struct.pack(">HHIIIIIIIIH", 38 + 3 * components, 0, width, height, 0, 0, tile, tile, 0, 0, components)
        cod = bytes([1 if precinct else 0, 0, 0, 1, 0, 5, 0, 0, 0, 1]) + bytes([precinct * 17] * 6 if precinct else [])
        cod = b"\xff\x52" + struct.pack(">H", len(cod) + 2) + cod
        plain = b"\xff\x52\x00\x0c" + bytes([0, 0, 0, 1, 0, 0, 2, 2, 0, 1])
        part = (cod if in_tile_part else b"") + b"\xff\x93" + bytes(8)
        return b"\xff\x4f\xff\x51" + siz + b"\x07\x01\x01" * components + (plain if in_tile_part else cod) + \
            b"\xff\x5c\x00\x04\x40\x40" + b"\xff\x90\x00\x0a" + struct.pack(">HIBB", 0, 12 + len(part), 0, 1) + \
            part + b"\xff\xd9"

    def jpeg(width, height, sampling, progressive, scans):
        def segment(code, body):
            return bytes([0xFF, code]) + struct.pack(">H", len(body) + 2) + body

        n = len(sampling)
        out = b"\xff\xd8" + segment(0xDB, b"\x00" + bytes([1] * 64)) + \
            segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00") + \
            segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00") + \
            segment(0xC2 if progressive else 0xC0, struct.pack(">BHHB", 8, height, width, n) +
                    b"".join(bytes([i + 1, f, 0]) for i, f in enumerate(sampling)))
        components = bytes([n]) + b"".join(bytes([i + 1, 0]) for i in range(n))
        for k in range(scans):
            spectral = (b"\x00\x00\x10" if k else b"\x00\x00\x00") if progressive else b"\x00\x3f\x00"
            out += segment(0xDA, components + spectral) + b"\x12\xff\x00\x34\xff\xd0"
        return out + b"\xff\xd9"

    siz = struct.pack(">HHIIIIIIIIH", 47, 0, 640, 480, 0, 0, 640, 480, 0, 0, 3) + b"\x07\x01\x01" * 3
    codestream = b"\xff\x4f\xff\x51" + siz
    grey_tiff = tiff([(256, 3, 2), (257, 3, 2), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, 200), (277, 3, 1),
                      (278, 3, 2), (279, 4, 4)])
    return {
        # work and memory beyond the picture: tiles of one pixel, coefficients and scans, floating-point pictures
        "j2k-tiles": j2k(107, 107, 16, 1),
        "j2k-precincts": j2k(1000, 1000, 3, 1000, precinct=1),
        "j2k-precincts-in-tile-part": j2k(2000, 2000, 1, 2000, precinct=1, in_tile_part=True),
        "tiff-one-strip": tiff([(256, 4, 15800), (257, 4, 15800), (259, 3, 8)]),
        "webp-lossless": b"RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f" + struct.pack("<I", 15799 | 15799 << 14 | 1 << 28),
        "webp-alpha": b"RIFF" + struct.pack("<I", 30) + b"WEBPVP8X" + struct.pack("<I", 10) + b"\x10" + bytes(3) +
                      (15799).to_bytes(3, "little") + (15799).to_bytes(3, "little") + b"ALPH" + bytes(4) + b"VP8 ",
        "pfm-50mp": b"PF\n7072 7072\n-1.0\n",
        "jpeg-progressive-240mp": jpeg(15492, 15492, [0x22, 0x11, 0x11], True, 1),
        "jpeg-progressive-cmyk": jpeg(15492, 15492, [0x11] * 4, True, 1),
        "jpeg-scans": jpeg(8000, 8000, [0x22, 0x11, 0x11], True, 40),
        "hdr-240mp": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 15492 +X 15492\n",
        "pfm-grey": b"Pf\n4 3\n-1.0\n" + bytes(48),
        "png-wide": png(1000000, 240),
        "tiff-dicm": grey_tiff + bytes(128 - len(grey_tiff)) + b"DICM" + bytes(72),
        "png": png(640, 480),
        "jpeg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\x00"
                b"\xff\xc0\x00\x11\x08\x01\xe0\x02\x80\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
        "bmp": b"BM" + struct.pack("<IIIIiiHH", 0, 0, 54, 40, 640, -480, 1, 24) + bytes(24),
        "tiff": tiff([(256, 3, 640), (257, 4, 480), (278, 3, 16)]),
        "bigtiff": tiff([(256, 16, 640), (257, 16, 480), (322, 3, 256), (323, 3, 256)], bigtiff=True),
        "webp": b"RIFF" + struct.pack("<I", 30) + b"WEBPVP8X" + struct.pack("<I", 10) + bytes(4) +
                (639).to_bytes(3, "little") + (479).to_bytes(3, "little"),
        "j2k": codestream,
        "jp2": b"\x00\x00\x00\x0cjP  \r\n\x87\n" + struct.pack(">I", 8 + len(codestream)) + b"jp2c" + codestream,
        "pnm": b"P6\n# comment\n640 480\n255\n",
        "pam": b"P7\nWIDTH 640\nHEIGHT 480\nDEPTH 3\nMAXVAL 255\nENDHDR\n",
        "hdr": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n",
        "sun": b"\x59\xa6\x6a\x95" + struct.pack(">7I", 640, 480, 24, 0, 1, 0, 0),
        # a palette of 255 columns, tile-parts chained SOT to SOT, run-length coded scanlines
        "jp2-palette": b"\x00\x00\x00\x0cjP  \r\n\x87\n" + struct.pack(">I", 8 + 22 + 11 + 255 + 8 + 1020) + b"jp2h" +
                       struct.pack(">I", 22) + b"ihdr" + bytes(14) + struct.pack(">I", 11 + 255) + b"pclr" +
                       b"\x00\x01\xff" + bytes([7] * 255) + struct.pack(">I", 8 + 1020) + b"cmap" +
                       b"".join(bytes([0, 0, 1, c]) for c in range(255)) +
                       struct.pack(">I", 8 + len(codestream)) + b"jp2c" + codestream,
        "j2k-sot-chain": codestream + b"\xff\x90\x00\x0a\x00\x00\x00\x00\x00\x0c\x00\x01" * 64 + b"\xff\xd9",
        "hdr-rle": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n" +
                   (b"\x02\x02\x00\x10" + b"\x90\x40" * 3 + b"\x90\x80") * 2,
        # a palette and a colour box at the top level after the header box; a header line of 127 bytes whose line
        # feed ends the header, and a resolution line with signs and leading zeros
        "jp2-palette-top-level": b"\x00\x00\x00\x0cjP  \r\n\x87\n" + struct.pack(">I", 8 + 22) + b"jp2h" +
                                 struct.pack(">I", 22) + b"ihdr" + bytes(14) + struct.pack(">I", 11 + 255) + b"pclr" +
                                 b"\x00\x01\xff" + bytes([7] * 255) + struct.pack(">I", 8 + 1020) + b"cmap" +
                                 b"".join(bytes([0, 0, 1, c]) for c in range(255)) + struct.pack(">I", 15) + b"colr" +
                                 b"\x01\x00\x00" + struct.pack(">I", 18) +
                                 struct.pack(">I", 8 + len(codestream)) + b"jp2c" + codestream,
        "hdr-long-line": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + b"x" * 127 + b"\n-Y +0000000002 +X +16\n" +
                         (b"\x02\x02\x00\x10" + b"\x90\x40" * 3 + b"\x90\x80") * 2,
    }


def main():
    root = pathlib.Path(sys.argv[1])
    for target, seeds in {"archive_extractor": archives(), "model_container": model_containers(),
                          "faceprint_json": faceprints(), "postgres_notice": notices(),
                          "image_header": image_headers()}.items():
        folder = root / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / f"seed-{name}").write_bytes(data)


if __name__ == "__main__":
    main()
