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
DEADLINE_SECONDS = 120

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
    # Smoothings on several threads, one after the other, under way from
    # before the workers are forked to after they are done: whenever the
    # fork falls, the children must smooth.
    other = rng.integers(0, 60000, size=(1000, 1000), dtype=np.uint16)
    smoothing = threading.Event()
    done = threading.Event()

    def smooth_until_done():
        while not done.is_set():
            dorvelune.smooth(other, 33, threads=THREADS)
            smoothing.set()

    thread = threading.Thread(target=smooth_until_done)
    thread.start()
    try:
        assert smoothing.wait(DEADLINE_SECONDS)
        in_children = smoothed_in_forked_workers()
    finally:
        done.set()
        thread.join()
    assert all(np.array_equal(a, b) for a, b in zip(in_parent, in_children))
