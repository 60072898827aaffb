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


def main():
    root = pathlib.Path(sys.argv[1])
    for target, seeds in {"archive_extractor": archives(), "model_container": model_containers(),
                          "faceprint_json": faceprints(), "postgres_notice": notices()}.items():
        folder = root / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / f"seed-{name}").write_bytes(data)


if __name__ == "__main__":
    main()
