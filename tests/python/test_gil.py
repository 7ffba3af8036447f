"""The smoothing runs with the GIL released, in a whole call and in each
band of a dask array: another Python thread goes on while it runs, threads
that smooth at once get their own results, and Ctrl-C stops a long call
within a band, not at its end."""

import linecache
import os
import signal
import sys
import threading
import time

import dask.array as da
import numpy as np
import pytest

import dorvelune


def smooth_in_memory(dem):
    dorvelune.smooth(dem, 33, threads=1)


def smooth_in_bands(dem):
    # The synchronous scheduler runs the bands in this thread.
    dorvelune.smooth(da.from_array(dem, chunks=(dem.shape[0] // 3, -1)), 33, threads=1).compute(scheduler="synchronous")


def timed_smoothing(dem, smoothing=smooth_in_memory):
    start = time.perf_counter()
    smoothing(dem)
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


@pytest.mark.parametrize("smoothing", [smooth_in_memory, smooth_in_bands], ids=["in memory", "in dask bands"])
def test_another_thread_runs_during_the_smoothing(smoothing):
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
        start, end = timed_smoothing(dem, smoothing)
    finally:
        done.set()
        thread.join()
    quarter = (end - start) / 4
    inside = [t for t in ticks if start + quarter < t < end - quarter]
    assert len(inside) >= 5, (end - start, len(ticks))


def test_threads_smoothing_at_once_get_their_own_results():
    rng = np.random.default_rng(4)
    dems = [rng.integers(0, 60000, size=(300 + 7 * k, 200), dtype=np.uint16) for k in range(6)]
    alone = [dorvelune.smooth(dem, 3 + k) for k, dem in enumerate(dems)]
    together = [None] * len(dems)

    def smooth(k):
        together[k] = dorvelune.smooth(dems[k], 3 + k)

    threads = [threading.Thread(target=smooth, args=(k,)) for k in range(len(dems))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(a, b) for a, b in zip(alone, together))


def in_the_engine(thread_id):
    """Whether the thread is inside the engine's call: its innermost Python
    frame is dorvelune.smooth on the line that calls the engine. No check of
    the interpreter's signals can fall between that line and the call, so a
    signal sent now is seen by the engine, or at its first step."""
    frame = sys._current_frames().get(thread_id)
    return (
        frame is not None
        and frame.f_code is dorvelune.smooth.__code__
        and "_engine.smooth(" in linecache.getline(frame.f_code.co_filename, frame.f_lineno)
    )


def test_ctrl_c_stops_a_long_smoothing_within_a_band():
    # A second at least, and many bands of 256 lines on one thread.
    rng = np.random.default_rng(6)
    lines = 10240
    while True:
        dem = rng.integers(0, 60000, size=(lines, 500), dtype=np.uint16)
        start, end = timed_smoothing(dem)
        if end - start >= 1.0 or lines >= 400000:
            break
        lines *= 2
    whole = end - start
    main = threading.get_ident()
    sent = threading.Event()

    def ctrl_c_once_smoothing():
        # This thread runs while the smoothing has the GIL released; it
        # looks until the call is under way, for a minute at most.
        deadline = time.monotonic() + 60
        while not in_the_engine(main):
            if time.monotonic() > deadline:
                return
            time.sleep(0.0005)
        os.kill(os.getpid(), signal.SIGINT)
        sent.set()

    ctrl_c = threading.Thread(target=ctrl_c_once_smoothing)
    started = time.perf_counter()
    ctrl_c.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            smooth_in_memory(dem)
        stopped = time.perf_counter() - started
    finally:
        ctrl_c.join()
    assert sent.is_set()
    assert stopped < whole / 2, (stopped, whole)
