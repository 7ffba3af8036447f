"""A process forked from one that has smoothed on several threads (the
"fork" start method of multiprocessing) smooths too, and gets the parent's
cells: the engine's threads are made again in the child, even when another
thread of the parent was in the middle of a smoothing at the fork."""

import multiprocessing
import threading

import numpy as np

import dorvelune

WINDOW = 9
THREADS = 4
# A child that hangs fails the test at this deadline instead of hanging it.
DEADLINE_SECONDS = 20

rng = np.random.default_rng(31)
# Enough lines for a share of the smoothing on each of the threads.
DEMS = [rng.integers(0, 60000, size=(512 + 3 * k, 300), dtype=np.uint16) for k in range(4)]


def smoothed(k):
    return dorvelune.smooth(DEMS[k], WINDOW, threads=THREADS)


def smoothed_in_forked_workers():
    with multiprocessing.get_context("fork").Pool(2) as workers:
        return workers.map_async(smoothed, range(len(DEMS))).get(timeout=DEADLINE_SECONDS)


def test_forked_workers_smooth_as_the_parent_did():
    in_parent = [smoothed(k) for k in range(len(DEMS))]
    in_children = smoothed_in_forked_workers()
    assert all(np.array_equal(a, b) for a, b in zip(in_parent, in_children))


def test_forked_workers_smooth_while_another_thread_is_smoothing():
    in_parent = [smoothed(k) for k in range(len(DEMS))]
    # A long smoothing on several threads, under way while the workers are
    # forked; whenever the fork falls, the children must smooth.
    big = rng.integers(0, 60000, size=(6000, 2000), dtype=np.uint16)
    started = threading.Event()

    def long_smoothing():
        started.set()
        for _ in range(3):
            dorvelune.smooth(big, 33, threads=THREADS)

    thread = threading.Thread(target=long_smoothing)
    thread.start()
    try:
        started.wait()
        in_children = smoothed_in_forked_workers()
    finally:
        thread.join()
    assert all(np.array_equal(a, b) for a, b in zip(in_parent, in_children))
