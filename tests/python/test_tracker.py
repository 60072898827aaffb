import pytest

import qvsdk
from conftest import point


def track(tracker, oid, xs):
    return [tracker.update_and_predict(oid, point(x, 0)).x for x in xs]


def test_first_measurement_is_returned():
    p = qvsdk.ObjectTracker(2).update_and_predict(0, point(10, 20))
    assert isinstance(p, qvsdk.Point) and (p.x, p.y) == (10.0, 20.0)


def test_default_gains_on_a_straight_line():
    t = qvsdk.ObjectTracker(1)
    assert track(t, 0, [0, 10, 20]) == pytest.approx([0.0, 5.0, 5.05 + 0.5 * 14.95], rel=1e-6)
    # velocity after the third step: 0.05 + 0.005 * 14.95; the next prediction starts from it
    x, v = 5.05 + 0.5 * 14.95, 0.05 + 0.005 * 14.95
    assert track(t, 0, [30])[0] == pytest.approx(x + v + 0.5 * (30 - (x + v)), rel=1e-6)
    # a long straight track: the estimate approaches the line as the velocity is learnt
    xs = [10.0 * i for i in range(4, 400)]
    out = track(t, 0, xs)
    assert abs(out[-1] - xs[-1]) < abs(out[0] - xs[0])


def test_stationary_and_independent_objects():
    t = qvsdk.ObjectTracker(2)
    assert track(t, 0, [3.5] * 10) == [3.5] * 10
    before = track(qvsdk.ObjectTracker(2), 0, [0, 10, 20])
    t3 = qvsdk.ObjectTracker(2)
    out = []
    for x in (0, 10, 20):
        out += track(t3, 0, [x])
        track(t3, 1, [1000 - 7 * x])
    assert out == before


def test_pass_through_gains():
    t = qvsdk.ObjectTracker(5, 1.0, 0.0)
    assert track(t, 4, [0, 7, -3, 12]) == pytest.approx([0, 7, -3, 12])


def test_refusals():
    assert qvsdk.ObjectTracker(0) is not None
    with pytest.raises(IndexError):
        qvsdk.ObjectTracker(0).update_and_predict(0, point(0, 0))
    t = qvsdk.ObjectTracker(3)
    for oid in (3, -1):
        with pytest.raises(IndexError):
            t.update_and_predict(oid, point(0, 0))
    with pytest.raises(ValueError):
        qvsdk.ObjectTracker(-1)
    for args in ((1.5,), (2 ** 31,), ("3",)):
        with pytest.raises(TypeError):
            qvsdk.ObjectTracker(*args)
    with pytest.raises(TypeError):
        t.update_and_predict(0, None)
