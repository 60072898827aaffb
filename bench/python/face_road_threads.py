"""Where the face road's time goes (decode, detect, align, extract) at 1 and 4 runtime threads, and what a server
sees: 1, 2 and 4 Python threads calling one SDK at once, each at one runtime thread.

Stage table: per runtime thread count, the same photographs go through the native program
bench/sdk/face_road_stages (decode, preparation, detection, alignment, extraction) and through Python, both from
the image files (read from the page cache); the Python
row is what the Python road takes beyond the native one (argument conversion, result objects, the interpreter
lock). Callers: photographs per second with that many Python threads going through the whole road at once (image
file in, faceprint out), against one caller.

The runtime's thread count comes from OMP_NUM_THREADS when the SDK starts, so every measurement runs in a child
process; the children take turns round by round and each figure is the best of the rounds, so that a burst of load
on a shared machine hits every side alike.

    PYTHONPATH=build/lib /usr/bin/python3 bench/python/face_road_threads.py [--build build] [--rounds 3]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_MODELS = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
DEFAULT_DATA = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))
PHOTOS = ["identity_pairs", "faces_single", "groups"]
STAGES = ["decode", "preparation", "detection", "alignment", "extraction"]


def photographs(data_dir, count):
    found = []
    for folder in PHOTOS:
        found += sorted(p for p in (data_dir / folder).glob("*.jpg"))
    return found[:count]


def make_sdk(models):
    import qvsdk

    options = qvsdk.ConfigurationOptions()
    options.models_path = str(models / "sdk")
    options.dbms = qvsdk.NONE
    return qvsdk.SDK(options)


def road(sdk, path, times=None):
    """Image file to faceprint; adds each call's time (ms) to `times` when given."""
    import qvsdk

    t0 = time.perf_counter()
    code, image = sdk.preprocess_image(path)
    assert code == qvsdk.NO_ERROR
    t1 = time.perf_counter()
    found, face = sdk.detect_largest_face(image)
    t2 = t3 = t4 = time.perf_counter()
    if found:
        chip = sdk.extract_aligned_face(image, face)
        t3 = time.perf_counter()
        code, _ = sdk.get_face_feature_vector(chip)
        assert code == qvsdk.NO_ERROR
        t4 = time.perf_counter()
    if times is not None:
        for key, ms in zip(("decode", "detection", "alignment", "extraction"), (t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
            times[key] = times.get(key, 0.0) + ms * 1e3


def child_stages(args):
    """Median per photograph over the passes: each call's time and the whole road's, in ms."""
    sdk = make_sdk(args.models)
    photos = [str(p) for p in photographs(args.data, args.photos)]
    for path in photos:  # warm up: first touches, worker start
        road(sdk, path)
    passes = []
    for _ in range(args.repeats):
        times = {}
        start = time.perf_counter()
        for path in photos:
            road(sdk, path, times)
        times["total"] = (time.perf_counter() - start) * 1e3
        passes.append({k: v / len(photos) for k, v in times.items()})
    for key in passes[0]:
        print(key, f"{statistics.median(p[key] for p in passes):.3f}")


def child_callers(args):
    """Photographs per second with args.callers threads going through the road at once."""
    sdk = make_sdk(args.models)
    photos = [str(p) for p in photographs(args.data, args.photos)]
    for path in photos:
        road(sdk, path)
    barrier = threading.Barrier(args.callers + 1)
    shares = []

    def caller(offset):
        barrier.wait()
        start, before = time.perf_counter(), schedstat()
        for k in range(args.repeats * len(photos)):
            road(sdk, photos[(k + offset) % len(photos)])
        after, wall = schedstat(), time.perf_counter() - start
        running, waiting = ((b - a) / 1e9 / wall for a, b in zip(before, after))
        shares.append((running, waiting))

    threads = [threading.Thread(target=caller, args=(i * 3,)) for i in range(args.callers)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    running = statistics.mean(r for r, _ in shares)
    waiting = statistics.mean(w for _, w in shares)
    print("running", f"{running:.3f}")
    print("runnable", f"{waiting:.3f}")
    print("blocked", f"{max(0.0, 1 - running - waiting):.3f}")
    print("per_second", f"{args.callers * args.repeats * len(photos) / elapsed:.2f}")


def schedstat():
    """This thread's time on a processor and waiting for one (ns), as the kernel counts them."""
    with open("/proc/thread-self/schedstat") as f:
        on_cpu, run_queue, _ = f.read().split()
    return int(on_cpu), int(run_queue)


def run_child(args, mode, threads, extra=()):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), QV_LOG_LEVEL="WARN")
    command = [sys.executable, __file__, "--child", mode, "--repeats", str(args.repeats), "--photos",
               str(args.photos), "--models", str(args.models), "--data", str(args.data), *extra]
    return subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout


def native_stages(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), QV_LOG_LEVEL="WARN")
    command = [str(args.build / "bin" / "face_road_stages"), str(args.models / "sdk"), str(args.repeats),
               *map(str, photographs(args.data, args.photos))]
    return subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout


def parse(text):
    """The "<name> <value>" lines of a child's output (the SDK's log lines may come before them)."""
    fields = [line.split() for line in text.strip().splitlines()]
    return {f[0]: float(f[1]) for f in fields if len(f) == 2 and f[1].replace(".", "", 1).isdigit()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5, help="passes over the photographs per measurement")
    parser.add_argument("--photos", type=int, default=12, help="photographs used")
    parser.add_argument("--models", type=pathlib.Path, default=DEFAULT_MODELS)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--callers", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--child", choices=["stages", "callers"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child == "stages":
        return child_stages(args)
    if args.child == "callers":
        return child_callers(args)

    native, python, rate = {}, {}, {}
    for _ in range(args.rounds):
        for threads in (1, 4):
            for store, text in ((native, native_stages(args, threads)), (python, run_child(args, "stages", threads))):
                for key, ms in parse(text).items():
                    store[threads, key] = min(ms, store.get((threads, key), ms))
        for callers in (1, 2, 4):
            measured = parse(run_child(args, "callers", 1, ("--callers", str(callers))))
            if measured["per_second"] > rate.get(callers, {"per_second": 0})["per_second"]:
                rate[callers] = measured

    print(f"{'ms per photograph':<18}{'1 thread':>10}{'4 threads':>11}")
    for stage in STAGES:
        print(f"{stage:<18}{native[1, stage]:>10.2f}{native[4, stage]:>11.2f}")
    extra = {t: python[t, "total"] - native[t, "total"] for t in (1, 4)}
    print(f"{'Python':<18}{extra[1]:>10.2f}{extra[4]:>11.2f}")
    print(f"{'total (Python)':<18}{python[1, 'total']:>10.2f}{python[4, 'total']:>11.2f}")
    print(f"speed-up 4 threads over 1: {python[1, 'total'] / python[4, 'total']:.2f}x")
    print()
    print("callers at once, one runtime thread each: photographs per second, and the share of each caller's time")
    print("it ran, waited for a free processor (runnable) and waited for anything else (blocked)")
    for callers, m in rate.items():
        print(f"{callers} caller(s): {m['per_second']:.1f}/s, {m['per_second'] / rate[1]['per_second']:.2f}x one "
              f"caller; running {m['running']:.0%}, runnable {m['runnable']:.0%}, blocked {m['blocked']:.0%}")


if __name__ == "__main__":
    main()
