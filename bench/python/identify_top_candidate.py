"""Speed of SDK.identify_top_candidate, as a Python caller sees it, over a large memory-only collection.

Enrols synthetic LITE faceprints (random unit vectors, one identity each), then times single searches with probes
that match one record and probes that match none, and one batch search of all probes.

    PYTHONPATH=build/lib /usr/bin/python3 bench/python/identify_top_candidate.py [--faceprints 100000]
"""
import argparse
import statistics
import time

import numpy as np

import qvsdk

LITE_SIZE = 128


def make_faceprint(vector):
    faceprint = qvsdk.Faceprint()
    faceprint.feature_vector = vector.tolist()
    faceprint.model_name = "lite"
    faceprint.sdk_version = qvsdk.SDK.get_version()
    return faceprint


def unit_rows(rng, count):
    rows = rng.standard_normal((count, LITE_SIZE)).astype(np.float32)
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def time_searches(sdk, probes, threshold):
    times = []
    found_count = 0
    for probe in probes:
        start = time.perf_counter()
        code, found, _ = sdk.identify_top_candidate(probe, threshold)
        times.append(time.perf_counter() - start)
        assert code == qvsdk.NO_ERROR
        found_count += found
    return times, found_count


def report(label, times, found_count):
    ms = sorted(t * 1e3 for t in times)
    print(f"{label:<22} median {statistics.median(ms):7.3f} ms   p90 {ms[int(0.9 * (len(ms) - 1))]:7.3f} ms   "
          f"mean {statistics.fmean(ms):7.3f} ms   found {found_count}/{len(ms)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--faceprints", type=int, default=100_000, help="records enrolled")
    parser.add_argument("--probes", type=int, default=200, help="probes of each kind")
    parser.add_argument("--threshold", type=float, default=0.4)
    parser.add_argument("--models", default="../shared/models/sdk", help="models_path of the SDK")
    args = parser.parse_args()

    options = qvsdk.ConfigurationOptions()
    options.models_path = args.models
    options.dbms = qvsdk.NONE
    options.fr_model = qvsdk.LITE
    sdk = qvsdk.SDK(options)
    assert sdk.create_load_collection("bench") == qvsdk.NO_ERROR

    rng = np.random.default_rng(7)
    gallery = unit_rows(rng, args.faceprints)
    start = time.perf_counter()
    for i, row in enumerate(gallery):
        code, _ = sdk.enroll_faceprint(make_faceprint(row), f"person_{i}")
        assert code == qvsdk.NO_ERROR
    print(f"enrolled {args.faceprints} faceprints in {time.perf_counter() - start:.1f} s")

    # A matching probe is an enrolled vector with noise (similarity near 0.94); random unit vectors rarely score
    # above 0.4 against any record.
    targets = rng.integers(0, args.faceprints, args.probes)
    noisy = gallery[targets] + 0.35 * unit_rows(rng, args.probes)
    matching = [make_faceprint(row) for row in noisy / np.linalg.norm(noisy, axis=1, keepdims=True)]
    strangers = [make_faceprint(row) for row in unit_rows(rng, args.probes)]

    time_searches(sdk, matching[:10], args.threshold)  # warm-up
    report("matching probe", *time_searches(sdk, matching, args.threshold))
    report("random probe", *time_searches(sdk, strangers, args.threshold))

    probes = matching + strangers
    start = time.perf_counter()
    code, flags, _ = sdk.batch_identify_top_candidate(probes, args.threshold)
    elapsed = time.perf_counter() - start
    assert code == qvsdk.NO_ERROR
    print(f"batch of {len(probes)} probes      {elapsed * 1e3:7.1f} ms   ({elapsed * 1e3 / len(probes):.3f} ms per "
          f"probe)   found {sum(flags)}/{len(probes)}")


if __name__ == "__main__":
    main()
