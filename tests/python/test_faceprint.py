import copy
import math
import pickle
import struct

import numpy as np
import pytest

import qvsdk


def faceprint(values, compressed=False, model="qvv5"):
    f = qvsdk.Faceprint()
    f.feature_vector = values
    f.sdk_version, f.model_name = "1.6.25368", model
    f.model_options.fr_vector_compression = compressed
    return f


def compressed_with_nan_patterns():
    """A compressed faceprint whose float slots hold signalling and quiet NaN patterns, infinities and -0.

    Of unit length as 16-bit values (-0 is -1.0, the negative NaN and infinity halves are small), so that
    unpickling takes it."""
    pairs = [(0x0001, 0xFF80), (0x0078, 0xFF80), (0x0000, 0xFFC0), (0x0012, 0xFFBF), (0x0000, 0xFF80),
             (0x0000, 0x8000), (-123, 456)]
    f = faceprint([], compressed=True)
    f.feature_vector = [0.0] * len(pairs)
    f.set_quantized_vector(np.array([v for pair in pairs for v in pair], dtype=np.int64).astype(np.int16))
    return f


def slot_bits(f):
    return f.get_quantized_vector().tobytes()


def test_defaults_and_repr():
    f = qvsdk.Faceprint()
    assert (f.feature_vector, f.sdk_version, f.model_name, f.model_options.fr_vector_compression) == ([], "", "", False)
    assert repr(f) == "{\n sdk_version:,\n feature_vector: [],\n model_name: \n}"
    f = faceprint([0.5, 0.25])
    assert repr(f) == "{\n sdk_version:1.6.25368,\n feature_vector: [0.500000, ..],\n model_name: qvv5\n}"


def test_model_options_view():
    f = qvsdk.Faceprint()
    options = f.model_options
    options.fr_vector_compression = True
    assert f.model_options.fr_vector_compression is True
    f.model_options = qvsdk.ModelOptions()
    assert options.fr_vector_compression is False


def test_quantized_view():
    assert qvsdk.Faceprint().get_quantized_vector().shape == (1, 0)
    f = faceprint([float(i) for i in range(256)])
    q = f.get_quantized_vector()
    assert q.dtype == np.int16 and q.shape == (1, 512)
    assert q.tobytes() == struct.pack("<256f", *range(256))
    q[0, 0] = 1
    assert f.feature_vector[0] == 0.0  # a copy
    before = f.feature_vector
    f.set_quantized_vector(f.get_quantized_vector())
    assert f.feature_vector == before
    f.set_quantized_vector(np.arange(600, dtype=np.int16))  # extra values are ignored
    assert f.get_quantized_vector().ravel().tolist() == list(range(512))


def test_set_quantized_vector_conversions():
    f = faceprint([0.0, 0.0])
    f.set_quantized_vector(np.array([1.9, -2.7, 3.0, 4.0]))  # cast as numpy casts
    assert f.get_quantized_vector().ravel().tolist() == [1, -2, 3, 4]
    f.set_quantized_vector(np.arange(8, dtype=np.int16)[::2])  # strided: read in element order
    assert f.get_quantized_vector().ravel().tolist() == [0, 2, 4, 6]
    empty = qvsdk.Faceprint()
    empty.set_quantized_vector(np.arange(4, dtype=np.int16))
    assert empty.feature_vector == []
    with pytest.raises(ValueError):
        f.set_quantized_vector(np.arange(3, dtype=np.int16))
    assert f.get_quantized_vector().ravel().tolist() == [0, 2, 4, 6]
    with pytest.raises(TypeError):
        f.set_quantized_vector("abcd")


def test_nan_patterns_survive_feature_vector_round_trip():
    f = compressed_with_nan_patterns()
    bits = slot_bits(f)
    values = f.feature_vector
    assert sum(math.isnan(v) for v in values) == 4
    g = faceprint(values, compressed=True)
    assert slot_bits(g) == bits


@pytest.mark.parametrize("protocol", [1, 2, 3, 4, 5])
def test_pickle_round_trip_is_bit_exact(protocol):
    f = compressed_with_nan_patterns()
    g = pickle.loads(pickle.dumps(f, protocol))
    assert slot_bits(g) == slot_bits(f)
    assert (g.sdk_version, g.model_name, g.model_options.fr_vector_compression) == ("1.6.25368", "qvv5", True)
    options = pickle.loads(pickle.dumps(f.model_options, protocol))
    assert options.fr_vector_compression is True


def test_text_carriers_are_exact_or_refuse():
    # pickle protocol 0 writes floats as text: exact but for NaN patterns, which it refuses
    plain = faceprint([0.5, -0.0, float("inf"), 1e-45])
    assert slot_bits(pickle.loads(pickle.dumps(plain, 0))) == slot_bits(plain)
    with pytest.raises(pickle.PicklingError, match="use protocol 1 or later"):
        pickle.dumps(compressed_with_nan_patterns(), 0)
    # JSON: compressed slots travel as bytes, plain vectors as numbers, which have no NaN or infinity
    packed = compressed_with_nan_patterns()
    code, back = qvsdk.SDK.json_to_faceprint(qvsdk.SDK.faceprint_to_json(packed))
    assert code == qvsdk.NO_ERROR and slot_bits(back) == slot_bits(packed)
    for value in (float("nan"), float("-inf")):
        with pytest.raises(RuntimeError, match="at index 1, which JSON cannot carry"):
            qvsdk.SDK.faceprint_to_json(faceprint([0.5, value]))


def test_copies_are_bit_exact():
    f = compressed_with_nan_patterns()
    for g in (copy.copy(f), copy.deepcopy(f)):
        assert slot_bits(g) == slot_bits(f)
        g.feature_vector = [1.0]
        assert len(f.feature_vector) == 7


def test_pickle_states():
    f = faceprint([0.5])
    state = f.__getstate__()
    assert len(state) == 4 and state[:3] == ([0.5], "1.6.25368", "qvv5")
    assert isinstance(state[3], qvsdk.ModelOptions)
    state[3].fr_vector_compression = True
    assert f.model_options.fr_vector_compression is False  # the state holds copies
    assert qvsdk.ModelOptions().__getstate__() == (False,)
    g = qvsdk.Faceprint.__new__(qvsdk.Faceprint)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        g.__setstate__(state[:3])
    with pytest.raises(TypeError):
        g.__setstate__(list(state))
    with pytest.raises(RuntimeError):
        g.__setstate__(([0.5], "v", "m", None))
    with pytest.raises(RuntimeError):
        g.__setstate__((["x"], "v", "m", qvsdk.ModelOptions()))
    o = qvsdk.ModelOptions.__new__(qvsdk.ModelOptions)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        o.__setstate__((True, False))
    o.__setstate__((None,))
    assert o.fr_vector_compression is False


def unit(values):
    norm = math.sqrt(sum(v * v for v in values))
    return [v / norm for v in values]


def test_compare():
    a = faceprint(unit([1.0, 2.0, 3.0, 4.0]))
    code, probability, similarity = a.compare(faceprint(unit([1.0, 2.0, 3.0, 4.0])))
    assert code == qvsdk.NO_ERROR
    assert similarity == pytest.approx(1.0, abs=1e-6) and similarity <= 1.0
    assert probability == pytest.approx(1 / (1 + math.exp(-(10.235334 * similarity - 3.6335573))), rel=1e-5)
    code, probability, similarity = faceprint(unit([1.0, 0.0]), model="").compare(faceprint(unit([0.6, 0.8])))
    assert code == qvsdk.NO_ERROR and probability == similarity == pytest.approx(0.6)
    assert faceprint([0.1] * 128).compare(faceprint([0.1] * 512))[0] == qvsdk.FAILED
    with pytest.raises(TypeError):
        a.compare(None)


def test_compare_quantized():
    a = faceprint([0.0, 0.0], compressed=True)
    a.set_quantized_vector(np.array([16384, 16384, 16384, 16384], dtype=np.int16))
    b = faceprint([0.0, 0.0], compressed=True)
    b.set_quantized_vector(np.array([16384, 16384, -16384, 16384], dtype=np.int16))
    code, _, similarity = a.compare(b)
    assert code == qvsdk.NO_ERROR and similarity == pytest.approx(0.5)  # 2 * 2^28 / 2^30
    # a compressed and a plain vector cannot be compared
    plain = faceprint(a.feature_vector, compressed=False)
    assert a.compare(plain)[0] == qvsdk.FAILED
    assert plain.compare(a)[0] == qvsdk.FAILED
