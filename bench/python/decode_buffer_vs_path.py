"""Decoding an image file handed over as its bytes against the same file by path, as a Python caller sees it.

For each photograph of the shared collection (or the files named), times SDK.preprocess_image by path and by
buffer in the forms callers hold the bytes in (a one-dimensional uint8 numpy array, a memoryview of bytes), the
forms interleaved so that both see the same load, and prints the fastest time of each with the ratio buffer / path
(the fastest: on a shared machine other work only adds to a time). The ratio of the totals over all files is the
figure to watch: near 1, a buffer costs what its file costs.

    PYTHONPATH=build/lib QV_MODELS_DIR=../shared/models QV_DATA_DIR=../shared/data \
        /usr/bin/python3 bench/python/decode_buffer_vs_path.py [--repeats 7] [files ...]
"""
import argparse
import os
import pathlib
import time

import numpy as np

import qvsdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA_DIR = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))
MODELS_DIR = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
PHOTO_FOLDERS = ("faces_single", "groups", "identity_pairs", "conditions", "body_and_scenes")


def photographs():
    suffixes = {".jpg", ".jpeg", ".png"}
    return sorted(p for folder in PHOTO_FOLDERS for p in (DATA_DIR / folder).iterdir() if p.suffix.lower() in suffixes)


def timed(call):
    start = time.perf_counter()
    code, image = call()
    elapsed = time.perf_counter() - start
    assert code == qvsdk.NO_ERROR, code
    return elapsed, image


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    args = parser.parse_args()

    options = qvsdk.ConfigurationOptions()
    options.models_path = str(MODELS_DIR / "sdk")
    options.dbms = qvsdk.NONE
    sdk = qvsdk.SDK(options)
    files = args.files or photographs()

    forms = {
        "path": lambda path, data: str(path),
        "numpy": lambda path, data: np.frombuffer(data, np.uint8),
        "memoryview": lambda path, data: memoryview(data),
    }
    totals = {form: 0.0 for form in forms}
    print(f"{'file':<44} {'bytes':>9} {'path ms':>8} {'numpy ms':>9} {'memview ms':>10} {'ratio':>6}")
    for path in files:
        data = path.read_bytes()
        times = {form: [] for form in forms}
        reference = None
        for _ in range(args.repeats):
            for form, argument in forms.items():
                given = argument(path, data)
                elapsed, image = timed(lambda: sdk.preprocess_image(given))
                times[form].append(elapsed)
                pixels = image.as_numpy_array()
                if reference is None:
                    reference = pixels
                assert np.array_equal(reference, pixels), (path, form)
        fastest = {form: min(values) for form, values in times.items()}
        for form in forms:
            totals[form] += fastest[form]
        slower = max(fastest["numpy"], fastest["memoryview"])
        print(f"{path.name[:44]:<44} {len(data):>9} {fastest['path'] * 1e3:>8.2f} {fastest['numpy'] * 1e3:>9.2f} "
              f"{fastest['memoryview'] * 1e3:>10.2f} {slower / fastest['path']:>6.2f}")
    print(f"total of the fastest times over {len(files)} files: path {totals['path'] * 1e3:.1f} ms, numpy "
          f"{totals['numpy'] * 1e3:.1f} ms, memoryview {totals['memoryview'] * 1e3:.1f} ms")
    print(f"ratio buffer / path: numpy {totals['numpy'] / totals['path']:.3f}, memoryview "
          f"{totals['memoryview'] / totals['path']:.3f}")
    print(f"load average during the run: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")


if __name__ == "__main__":
    main()
