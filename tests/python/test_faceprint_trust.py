"""Faceprints no recogniser makes are refused at every entry, through the Python module, against a collection of
real faces. The matcher is process-wide, so each scenario runs in a process of its own."""
import copy
import math
import pathlib
import pickle
import struct
import sys

import pytest

from conftest import make_sdk, run_scenario

def test_hostile_faceprints_are_refused_everywhere(tmp_path, data_dir):
    output = run_scenario(__file__, "hostile", tmp_path / "faces.db", data_dir)
    assert "Cannot enrol the faceprint: the feature vector is not of unit length" in output
    assert "Cannot search for the faceprint: the faceprint has no feature vector" in output


def test_second_sdk_with_other_store_settings_is_refused(tmp_path):
    run_scenario(__file__, "second_sdk", tmp_path / "faces.db")


def vector_bits(faceprint):
    return struct.pack("<%df" % len(faceprint.feature_vector), *faceprint.feature_vector)


def scenario_hostile(database, data_dir):
    import qvsdk

    sdk = make_sdk(qvsdk.SQLITE, qvsdk.LITE)
    assert sdk.create_database_connection(database) == qvsdk.NO_ERROR
    assert sdk.create_load_collection("people") == qvsdk.NO_ERROR
    prints = []
    for path in sorted((pathlib.Path(data_dir) / "identity_pairs").glob("person_*"))[:4]:
        code, image = sdk.preprocess_image(str(path))
        code, faceprint, found = sdk.get_largest_face_feature_vector(image)
        assert (code, found) == (qvsdk.NO_ERROR, True), path
        prints.append(faceprint)
        assert sdk.enroll_faceprint(faceprint, path.stem)[0] == qvsdk.NO_ERROR
    real = prints[0]
    real_identity = sorted((pathlib.Path(data_dir) / "identity_pairs").glob("person_*"))[0].stem

    def forged(values):
        f = copy.deepcopy(real)
        f.feature_vector = values
        return f

    n = len(real.feature_vector)
    hostile = {
        "ones": forged([1.0] * n),
        "scaled by 1e4": forged([v * 1e4 for v in real.feature_vector]),
        "1e30": forged([1e30] * n),
        "NaN": forged([math.nan] + real.feature_vector[1:]),
        "inf": forged([math.inf] + real.feature_vector[1:]),
        "empty": forged([]),
        "wrong length": forged([v / math.sqrt(1 - real.feature_vector[-1] ** 2) for v in real.feature_vector[:-1]]),
    }
    for name, f in hostile.items():
        assert sdk.enroll_faceprint(f, "forged")[0] == qvsdk.ENROLLMENT_ERROR, name
        assert sdk.identify_top_candidate(f)[:2] == (qvsdk.FAILED, False), name
        assert sdk.identify_top_candidates(f, 3)[:2] == (qvsdk.FAILED, False), name
        # in a batch the refused probe is not found, and the others keep their answers
        code, flags, candidates = sdk.batch_identify_top_candidate([real, f, real])
        assert (code, flags) == (qvsdk.FAILED, [True, False, True]), name
        assert [c.identity for c in candidates] == [real_identity, "", real_identity], name
        assert (candidates[1].similarity_measure, candidates[1].UUID) == (0, ""), name
        assert sdk.get_similarity(f, real)[0] == qvsdk.FAILED, name
        assert f.compare(f)[0] == qvsdk.FAILED, name
        # pickle, deepcopy and JSON only carry a faceprint: they give its vector back bit for bit (JSON every
        # finite one), and the copy is refused where it is used
        carried = [pickle.loads(pickle.dumps(f)), copy.deepcopy(f)]
        if all(math.isfinite(v) for v in f.feature_vector):
            code, back = qvsdk.SDK.json_to_faceprint(qvsdk.SDK.faceprint_to_json(f))
            assert code == qvsdk.NO_ERROR, name
            carried.append(back)
        for copied in carried:
            assert vector_bits(copied) == vector_bits(f), name
            assert sdk.enroll_faceprint(copied, "forged")[0] == qvsdk.ENROLLMENT_ERROR, name
    # nothing forged was stored, and real faces still pass every entry
    code, text = sdk.get_collection_identities("people")
    assert "forged" not in text
    for f in prints:
        assert pickle.loads(pickle.dumps(f)).feature_vector == f.feature_vector
        assert qvsdk.SDK.json_to_faceprint(qvsdk.SDK.faceprint_to_json(f))[0] == qvsdk.NO_ERROR
        code, found, candidate = sdk.identify_top_candidate(f)
        assert (code, found) == (qvsdk.NO_ERROR, True)


def scenario_second_sdk(database):
    import qvsdk

    first = make_sdk(qvsdk.SQLITE, qvsdk.LITE, key="key A")
    assert first.create_database_connection(database) == qvsdk.NO_ERROR
    assert first.create_load_collection("people") == qvsdk.NO_ERROR
    for key, difference in [("key B", "encryption key"), ("", "encryption setting")]:
        second = make_sdk(qvsdk.SQLITE, qvsdk.LITE, key=key)
        with pytest.raises(RuntimeError, match=difference):
            second.create_database_connection(database)
        with pytest.raises(RuntimeError, match=difference):
            second.get_collection_identities("people")
    with pytest.raises(RuntimeError, match="store kind"):
        make_sdk(qvsdk.NONE, qvsdk.LITE).create_load_collection("people")


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    globals()["scenario_" + sys.argv[1]](*sys.argv[2:])
