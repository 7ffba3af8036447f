"""The smoothing runs with the GIL released: another Python thread goes on
while it runs."""

import threading
import time

import numpy as np

import dorvelune


def timed_smoothing(dem):
    start = time.perf_counter()
    dorvelune.smooth(dem, 33, threads=1)
    return start, time.perf_counter()


def long_dem():
    """A DEM that takes a quarter of a second to smooth on one thread, on
    this machine and in this build."""
    rng = np.random.default_rng(2)
    lines = 250
    while True:
        dem = rng.integers(0, 60000, size=(lines, 2000), dtype=np.uint16)
        start, end = timed_smoothing(dem)
        if end - start >= 0.25 or lines >= 32000:
            return dem
        lines *= 2


def test_another_thread_runs_during_the_smoothing():
    dem = long_dem()
    ticks = []
    done = threading.Event()

    def ticker():
        # Each tick needs the GIL: none can fall inside a call that holds it.
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start, end = timed_smoothing(dem)
    finally:
        done.set()
        thread.join()
    quarter = (end - start) / 4
    inside = [t for t in ticks if start + quarter < t < end - quarter]
    assert len(inside) >= 5, (end - start, len(ticks))
