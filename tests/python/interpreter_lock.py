"""Measures whether a call releases the Python interpreter lock while it runs."""
import threading
import time


def spin_share(call):
    """The share of the call's time in which another Python thread ran: near 1 when the call releases the
    interpreter lock, near 0 when it holds it."""
    count, stop = 0, False

    def spin():
        nonlocal count
        while not stop:
            count += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.05)
        start, t0 = count, time.perf_counter()
        time.sleep(0.1)
        rate = (count - start) / (time.perf_counter() - t0)
        start, t0 = count, time.perf_counter()
        call()
        elapsed = time.perf_counter() - t0
        spun = count - start
    finally:
        stop = True
        spinner.join()
    assert elapsed > 0.05, "the call is too short to tell"
    return spun / (rate * elapsed)
