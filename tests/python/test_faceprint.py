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
    """A compressed faceprint whose float slots hold signalling and quiet NaN patterns, infinities and -0."""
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
    f.set_quantized_vector([[5, 6, 7, 8]])
    assert f.get_quantized_vector().ravel().tolist() == [5, 6, 7, 8]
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


def with_slot_bits(f, words):
    """`f` with its slots set to these 16-bit pairs through the quantised setter (a plain vector too)."""
    f.feature_vector = [0.0] * (len(words) // 2)
    f.set_quantized_vector(np.array(words, dtype=np.int64).astype(np.int16))
    return f


def setter_made_faceprints():
    """Faceprints the setters make, the edges of what they take included: every one must come back exactly."""
    nan_words = [0x0001, 0x7F80, 0x0000, 0xFFC0, 0x0012, 0x7FBF, 0x0000, 0x7F80, 0x0000, 0x8000]
    cases = {
        "empty": qvsdk.Faceprint(),
        "plain, NaN": faceprint([0.5, math.nan, 0.25]),
        "plain, infinities, -0, extremes": faceprint([math.inf, -math.inf, -0.0, 3.4e38, 1e-45, 1e300]),
        "plain, NaN bit patterns": with_slot_bits(faceprint([]), nan_words),
        "compressed, NaN bit patterns": compressed_with_nan_patterns(),
        "qvv4, 500 values": faceprint([0.01] * 500, model="qvv4"),
        "qvv4 compressed, 500 slots": faceprint([0.01] * 500, compressed=True, model="qvv4"),
        "4096 values": faceprint([0.1] * 4096),
        "10000 values": faceprint([0.1] * 10_000),
        "unknown model, text names": faceprint([1.0], model="model \u00e9\u4e2d\U0001F600"),
    }
    for model in ("lite", "lite_v2", "qvv4", "qvv5", "qvv6"):
        for compressed in (False, True):
            cases[f"{model}, compressed {compressed}, 3 slots"] = faceprint([0.5, -0.5, 0.0], compressed, model)
    return cases


def same_faceprint(f, g):
    return (slot_bits(g), g.sdk_version, g.model_name, g.model_options.fr_vector_compression) == \
        (slot_bits(f), f.sdk_version, f.model_name, f.model_options.fr_vector_compression)


def loaded(state):
    f = qvsdk.Faceprint.__new__(qvsdk.Faceprint)
    f.__setstate__(state)
    return f


CARRIERS = {**{f"pickle {p}": (lambda f, p=p: pickle.loads(pickle.dumps(f, p))) for p in range(1, 6)},
            "copy": copy.copy, "deepcopy": copy.deepcopy, "state": lambda f: loaded(f.__getstate__())}


def test_every_faceprint_the_setters_make_is_carried_exactly():
    for name, f in setter_made_faceprints().items():
        for carrier, carry in CARRIERS.items():
            assert same_faceprint(f, carry(f)), (name, carrier)
        values = f.feature_vector
        if not any(math.isnan(v) for v in values):  # protocol 0 refuses NaN patterns (below)
            assert same_faceprint(f, pickle.loads(pickle.dumps(f, 0))), name
        if f.model_options.fr_vector_compression or all(math.isfinite(v) for v in values):
            code, back = qvsdk.SDK.json_to_faceprint(qvsdk.SDK.faceprint_to_json(f))
            assert code == qvsdk.NO_ERROR and same_faceprint(f, back), name
        else:  # JSON has no number for NaN or the infinities
            with pytest.raises(RuntimeError, match="which JSON cannot carry"):
                qvsdk.SDK.faceprint_to_json(f)


# A compressed faceprint as the previous version pickled it (protocol 2): a signalling NaN, a quiet NaN, a number.
PREVIOUS_VERSION_PICKLE = (
    b"\x80\x02cqvsdk\nFaceprint\nq\x00)\x81q\x01(]q\x02(G\x7f\xf0\x00\x00 \x00\x00\x00G\xff\xf8\x00\x00\x00\x00\x00"
    b"\x00G89\x1f\xf0\xa0\x00\x00\x00eX\t\x00\x00\x001.6.25368q\x03X\x00\x00\x00\x00q\x04cqvsdk\nModelOptions\nq\x05)"
    b"\x81q\x06\x88\x85q\x07btq\x08b.")


def test_previous_version_pickle_loads():
    f = pickle.loads(PREVIOUS_VERSION_PICKLE)
    assert slot_bits(f).hex() == "0100807f0000c0ff85ffc801"
    assert (f.sdk_version, f.model_name, f.model_options.fr_vector_compression) == ("1.6.25368", "", True)
    assert pickle.dumps(f, 2) == PREVIOUS_VERSION_PICKLE


BAD_NAMES = [
    ("sdk_version", b"1.6\xff", "the SDK version is not UTF-8 text"),
    ("model_name", b"qvv5\xc0\x80", "the model name is not UTF-8 text"),  # an overlong NUL
    ("model_name", b"\xed\xa0\x80", "the model name is not UTF-8 text"),  # a surrogate
    ("model_name", "qvv\ud800", "the model name is not UTF-8 text"),  # a str holding a lone surrogate
    ("sdk_version", "\udcff", "the SDK version is not UTF-8 text"),
    ("model_name", "qvv5\0", "the model name holds a NUL character"),
    ("sdk_version", b"1.6\0", "the SDK version holds a NUL character"),
]


@pytest.mark.parametrize("field, text, reason", BAD_NAMES, ids=[repr(t) for _, t, _ in BAD_NAMES])
def test_names_hold_utf8_without_nul(field, text, reason):
    state = [[0.5], "1.6.25368", "qvv5", qvsdk.ModelOptions()]
    state[1 if field == "sdk_version" else 2] = text
    with pytest.raises(RuntimeError, match="^Invalid state: " + reason):
        loaded(tuple(state))
    f = faceprint([0.5])
    with pytest.raises(ValueError, match="^T" + reason[1:]):
        setattr(f, field, text)
    assert same_faceprint(faceprint([0.5]), f)  # unchanged, and carried


def test_names_from_bytes_and_json():
    f = faceprint([0.5])
    f.model_name, f.sdk_version = "qvv\u00e9".encode(), b"1.6"  # UTF-8 bytes are text
    assert (f.model_name, f.sdk_version) == ("qvv\u00e9", "1.6")
    assert loaded(([0.5], b"1.6", "qvv\u00e9".encode(), qvsdk.ModelOptions())).model_name == "qvv\u00e9"
    # a JSON escape reaches a NUL
    text = qvsdk.SDK.faceprint_to_json(f).replace('"1.6"', '"1.6\\u0000"')
    with pytest.raises(RuntimeError, match="the SDK version holds a NUL character"):
        qvsdk.SDK.json_to_faceprint(text)


def test_setstate_takes_any_compressed_slots():
    f = compressed_with_nan_patterns()
    g = qvsdk.Faceprint.__new__(qvsdk.Faceprint)
    g.__setstate__(f.__getstate__())
    assert slot_bits(g) == slot_bits(f)
    empty = qvsdk.Faceprint.__new__(qvsdk.Faceprint)
    empty.__setstate__(qvsdk.Faceprint().__getstate__())
    assert empty.feature_vector == []
    # a constructed faceprint takes the state as it is, or keeps its own when the state is refused
    h = faceprint([0.5], model="lite")
    h.__setstate__(f.__getstate__())
    assert slot_bits(h) == slot_bits(f) and (h.model_name, h.model_options.fr_vector_compression) == ("qvv5", True)
    with pytest.raises(RuntimeError, match="^Invalid state: the model name holds a NUL character$"):
        h.__setstate__(([0.5], "1.6", "x\0", qvsdk.ModelOptions()))
    assert slot_bits(h) == slot_bits(f)
    options = qvsdk.ModelOptions()
    options.__setstate__((True,))
    assert options.fr_vector_compression is True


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
    plain = faceprint([0.5, -0.0, 3.4e38, 1e-45])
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


def test_compare_quantized(sdk, capfd):
    a = faceprint([0.0, 0.0], compressed=True)
    a.set_quantized_vector(np.array([16384, 16384, 16384, 16384], dtype=np.int16))
    b = faceprint([0.0, 0.0], compressed=True)
    b.set_quantized_vector(np.array([16384, 16384, -16384, 16384], dtype=np.int16))
    code, _, similarity = a.compare(b)
    assert code == qvsdk.NO_ERROR and similarity == pytest.approx(0.5)  # 2 * 2^28 / 2^30
    # a compressed and a plain vector cannot be compared, nor vectors of other lengths: a code and a log line
    plain = faceprint([0.6, 0.8], compressed=False)
    longer = faceprint(a.feature_vector + [0.0], compressed=True)
    capfd.readouterr()
    for first, second, reason in ((a, plain, "the first is compressed and the second plain"),
                                  (plain, a, "the first is plain and the second compressed"),
                                  (a, longer, "their feature vectors have 2 and 3 values")):
        assert first.compare(second) == (qvsdk.FAILED, 0.0, 0.0)
        assert sdk.get_similarity(first, second) == (qvsdk.FAILED, 0.0, 0.0)
        assert capfd.readouterr().out.count("Cannot compare the faceprints: " + reason) == 2


def test_reduce_without_protocol_never_aborts():
    """`__reduce__()` of every class of the module, in a child interpreter that an abort would end: a reduction
    that rebuilds the object where the class pickles, a Python exception elsewhere; pickling and copying work."""
    script = """
import copy, pickle
import qvsdk
for name, cls in sorted(vars(qvsdk).items()):
    if not isinstance(cls, type) or cls.__module__ != "qvsdk" or issubclass(cls, BaseException):
        continue
    try:
        obj, made = cls(), True
    except Exception:
        obj, made = cls.__new__(cls), False
    try:
        reduced = obj.__reduce__()
    except Exception as e:
        print(name, type(e).__name__, e)
        continue
    if made:
        again = reduced[0](*reduced[1])
        again.__setstate__(reduced[2])
        assert type(again) is cls
        for carried in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj), obj.__reduce_ex__(2)[0]):
            assert carried is not None
    print(name, "reduces")
"""
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert len(lines) >= 13
    assert lines["Point"] == "TypeError cannot pickle 'qvsdk.Point' object"
    assert lines["SDK"].startswith("TypeError cannot pickle")
    assert lines["Faceprint"] == lines["ModelOptions"] == "reduces"
