"""Operations that run without the interpreter lock while another thread changes their arguments.

An operation reads its own copy of every record and a pinned share of every image's or chip's pixels, so resizing,
rotating or reloading an image, or assigning a faceprint's vector, meanwhile changes nothing the operation sees.
Each race runs in a process of its own for a bounded time, so that a crash fails the test instead of the session.
"""
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

from conftest import make_sdk

RACE_SECONDS = 2.0
READERS = 3
ENROLLED = 10000


def run_race(name):
    result = subprocess.run([sys.executable, str(pathlib.Path(__file__).resolve()), name], capture_output=True,
                            text=True, timeout=120, env=os.environ)
    assert result.returncode == 0, f"race {name} ended with {result.returncode}:\n{result.stdout}\n{result.stderr}"
    assert "RACE DONE" in result.stdout


@pytest.mark.parametrize("name", ["image", "chip", "faceprint"])
def test_mutation_during_operation(name):
    run_race(name)


# ---------------------------------------------------------------------------------------------------------------
# The race processes. Each mutation cycles through a few states whose results are known beforehand; a reader that
# saw freed, reused or half-written memory would get a result matching none of them (or crash).

def race(read, mutate):
    """Runs READERS threads of `read` against one thread of `mutate` for RACE_SECONDS."""
    stop = threading.Event()
    errors, counts = [], {"read": 0, "mutate": 0}

    def loop(kind, step):
        try:
            while not stop.is_set():
                step()
                counts[kind] += 1
        except BaseException as error:  # reported by the main thread
            errors.append(error)
            stop.set()

    threads = [threading.Thread(target=loop, args=("read", read)) for _ in range(READERS)]
    threads.append(threading.Thread(target=loop, args=("mutate", mutate)))
    for thread in threads:
        thread.start()
    time.sleep(RACE_SECONDS)
    stop.set()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    assert counts["read"] > 0 and counts["mutate"] > 0, counts


def close(a, b, tolerance):
    return len(a) == len(b) and all(abs(x - y) <= tolerance for x, y in zip(a, b))


def photo(sdk, name="faces_single/iu_750x750.jpg"):
    import qvsdk
    from conftest import DATA_DIR

    code, image = sdk.preprocess_image(str(DATA_DIR / name))
    assert code == qvsdk.NO_ERROR
    return image


def race_image():
    """detect_faces on a square image that another thread keeps turning a quarter and back, resizing it to its own
    size after each turn (every step a new pixel buffer): every call sees the upright or the turned picture whole."""
    import qvsdk

    sdk = make_sdk(model=qvsdk.LITE)

    def faces_of(image):
        return [x for f in sdk.detect_faces(image) for x in (f.top_left.x, f.top_left.y, f.bottom_right.x,
                                                                f.bottom_right.y, f.score)]

    upright, turned = photo(sdk), photo(sdk)
    turned.rotate(qvsdk.ROTATE_90_CLOCKWISE)
    expected = [faces_of(upright), faces_of(turned)]
    assert all(expected)
    image = photo(sdk)

    def read():
        found = faces_of(image)
        assert any(close(found, faces, 0.01) for faces in expected), found

    def mutate():
        for turn in (qvsdk.ROTATE_90_CLOCKWISE, qvsdk.ROTATE_90_COUNTERCLOCKWISE):
            image.rotate(turn)
            image.resize(750, 750)

    race(read, mutate)


def race_chip():
    """Faceprints of a chip that another thread keeps reloading from one of two files."""
    import qvsdk
    from conftest import DATA_DIR

    sdk = make_sdk(model=qvsdk.LITE)
    paths = [str(DATA_DIR / "aligned_112" / name) for name in ("Tom_Hanks_54745.png", "honghu_1.jpg")]
    expected = []
    for path in paths:
        chip = qvsdk.QVFacechip()
        assert chip.load_image(path) == qvsdk.NO_ERROR
        expected.append(sdk.get_face_feature_vector(chip)[1].feature_vector)
    chip = qvsdk.QVFacechip()
    chip.load_image(paths[0])

    def read():
        code, faceprint = sdk.get_face_feature_vector(chip)
        assert code == qvsdk.NO_ERROR
        assert any(close(faceprint.feature_vector, vector, 1e-4) for vector in expected)

    def mutate():
        for path in paths:
            chip.load_image(path)

    race(read, mutate)


def race_faceprint():
    """1:N searches with a probe whose vector another thread keeps replacing, by turns with that of another face."""
    import qvsdk

    sdk = make_sdk(model=qvsdk.LITE)
    prints = []
    for name in ("faces_single/iu_750x750.jpg", "faces_single/man_glasses_591x827.jpeg"):
        code, faceprint, found = sdk.get_largest_face_feature_vector(photo(sdk, name))
        assert (code, found) == (qvsdk.NO_ERROR, True)
        prints.append(faceprint)
    assert sdk.create_load_collection("race") == qvsdk.NO_ERROR
    # many records, so that every search reads the probe for a while
    code, other, _ = sdk.get_largest_face_feature_vector(photo(sdk, "faces_single/alex_lacamoire_1548x1024.jpg"))
    for i in range(ENROLLED):
        assert sdk.enroll_faceprint(other, f"other {i}")[0] == qvsdk.NO_ERROR
    assert sdk.enroll_faceprint(prints[0], "someone")[0] == qvsdk.NO_ERROR
    expected = [sdk.identify_top_candidate(faceprint, -2.0)[2].similarity_measure for faceprint in prints]
    vectors = [faceprint.feature_vector for faceprint in prints]
    probe = prints[0]

    def read():
        code, _, candidate = sdk.identify_top_candidate(probe, -2.0)
        assert code == qvsdk.NO_ERROR
        assert any(abs(candidate.similarity_measure - similarity) < 1e-5 for similarity in expected)

    def mutate():
        for vector in vectors:
            probe.feature_vector = vector

    race(read, mutate)


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    globals()["race_" + sys.argv[1]]()
    print("RACE DONE")
