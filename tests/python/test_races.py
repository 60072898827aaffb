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

RACE_SECONDS = 2.0
READERS = 3


def run_race(name):
    result = subprocess.run([sys.executable, str(pathlib.Path(__file__).resolve()), name], capture_output=True,
                            text=True, timeout=120, env=os.environ)
    assert result.returncode == 0, f"race {name} ended with {result.returncode}:\n{result.stdout}\n{result.stderr}"
    assert "RACE DONE" in result.stdout


@pytest.mark.parametrize("name", ["image_resize", "image_rotate", "chip_reload", "faceprint_vector"])
def test_mutation_during_operation(name):
    run_race(name)


# ---------------------------------------------------------------------------------------------------------------
# The race processes.

def race(read, mutate):
    """Runs READERS threads of `read` against one thread of `mutate` for RACE_SECONDS; returns how often each ran."""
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
    return counts


def make_sdk():
    import qvsdk
    from conftest import MODELS_DIR

    options = qvsdk.ConfigurationOptions()
    options.models_path = str(MODELS_DIR / "sdk")
    options.dbms = qvsdk.NONE
    options.fr_model = qvsdk.LITE
    return qvsdk.SDK(options)


def photo(sdk):
    import qvsdk
    from conftest import DATA_DIR

    code, image = sdk.preprocess_image(str(DATA_DIR / "faces_single/iu_750x750.jpg"))
    assert code == qvsdk.NO_ERROR
    return image


def race_image(mutate):
    """detect_faces on an image that another thread keeps changing: every call sees one whole picture."""
    sdk = make_sdk()
    image = photo(sdk)

    def read():
        faces = sdk.detect_faces(image)
        assert all(face.score > 0 for face in faces)

    race(read, lambda: mutate(image))


def race_image_resize():
    race_image(lambda image: image.resize(*((640, 480) if image.get_width() != 640 else (750, 750))))


def race_image_rotate():
    import qvsdk

    race_image(lambda image: image.rotate(qvsdk.ROTATE_90_CLOCKWISE))


def race_chip_reload():
    """Faceprints of a chip that another thread keeps reloading from disk."""
    import tempfile

    import qvsdk

    sdk = make_sdk()
    image = photo(sdk)
    found, face = sdk.detect_largest_face(image)
    assert found
    chip = sdk.extract_aligned_face(image, face)
    path = os.path.join(tempfile.mkdtemp(), "chip.png")
    chip.save_image(path)

    def read():
        code, faceprint = sdk.get_face_feature_vector(chip)
        assert code == qvsdk.NO_ERROR and len(faceprint.feature_vector) > 0

    race(read, lambda: chip.load_image(path))


def race_faceprint_vector():
    """1:N searches with a probe whose vector another thread keeps replacing by one of the same length."""
    import qvsdk

    sdk = make_sdk()
    code, probe, found = sdk.get_largest_face_feature_vector(photo(sdk))
    assert (code, found) == (qvsdk.NO_ERROR, True)
    assert sdk.create_load_collection("race") == qvsdk.NO_ERROR
    assert sdk.enroll_faceprint(probe, "someone")[0] == qvsdk.NO_ERROR
    vectors = [list(probe.feature_vector), [-value for value in probe.feature_vector]]

    def read():
        code, _, _ = sdk.identify_top_candidate(probe)
        assert code == qvsdk.NO_ERROR

    def mutate():
        probe.feature_vector = vectors[0]
        probe.feature_vector = vectors[1]

    race(read, mutate)


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    globals()["race_" + sys.argv[1]]()
    print("RACE DONE")
