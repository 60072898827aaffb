"""Speed of the whole face road through Python (detect, align, extract) at 1 and at 4 threads.

The runtime's thread count comes from OMP_NUM_THREADS when the SDK starts, so each thread count runs in its own
child process; the children take turns round by round, and each figure is the lowest of the rounds' medians so that
a burst of load on a shared machine hits both alike. Prints the time per photograph and the ratio 1 thread / 4.

    PYTHONPATH=build/lib /usr/bin/python3 bench/python/face_road_threads.py [--rounds 3] [--repeats 5]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_MODELS = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
DEFAULT_DATA = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))
PHOTOS = ["identity_pairs", "faces_single", "groups"]


def photographs(data_dir, count):
    found = []
    for folder in PHOTOS:
        found += sorted(p for p in (data_dir / folder).glob("*.jpg"))
    return found[:count]


def child(args):
    """One round in this process: the median time of the road over every photograph, printed in ms."""
    import qvsdk

    options = qvsdk.ConfigurationOptions()
    options.models_path = str(args.models / "sdk")
    options.dbms = qvsdk.NONE
    sdk = qvsdk.SDK(options)
    images = []
    for path in photographs(args.data, args.photos):
        code, image = sdk.preprocess_image(str(path))
        assert code == qvsdk.NO_ERROR, path
        images.append(image)

    def road(image):
        found, face = sdk.detect_largest_face(image)
        if found:
            chip = sdk.extract_aligned_face(image, face)
            code, _ = sdk.get_face_feature_vector(chip)
            assert code == qvsdk.NO_ERROR

    for image in images:  # warm up: first touches, worker start
        road(image)
    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        for image in images:
            road(image)
        times.append((time.perf_counter() - start) / len(images) * 1e3)
    print(f"{statistics.median(times):.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5, help="passes over the photographs per round")
    parser.add_argument("--photos", type=int, default=12, help="photographs used")
    parser.add_argument("--models", type=pathlib.Path, default=DEFAULT_MODELS)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    best = {}
    for _ in range(args.rounds):
        for threads in (1, 4):
            env = dict(os.environ, OMP_NUM_THREADS=str(threads), QV_LOG_LEVEL="warn")
            out = subprocess.run([sys.executable, __file__, "--child", "--repeats", str(args.repeats), "--photos",
                                  str(args.photos), "--models", str(args.models), "--data", str(args.data)],
                                 env=env, check=True, capture_output=True, text=True).stdout
            ms = float(out.strip().splitlines()[-1])
            best[threads] = min(ms, best.get(threads, ms))
    for threads, ms in best.items():
        print(f"detect+align+extract threads={threads} ms_per_photo={ms:.2f}")
    print(f"speed-up 4 threads over 1: {best[1] / best[4]:.2f}x")


if __name__ == "__main__":
    main()
