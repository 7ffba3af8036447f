#!/usr/bin/python3
"""Measures what the window size n does, for docs/choosing-n.md, and draws
docs/choosing-n.png.

    choosing-n.py [BUILD_DIR] [OUT.png]

BUILD_DIR (default: build) holds the dorvelune Python package in python/;
OUT.png defaults to docs/choosing-n.png. It prints two Markdown tables:

- for every n from 2 to 33, how far a 1 m spike spreads (the standard
  deviation of the smoothed response along a line, in cells and in metres
  for 1 m and 30 m cells), how much of it is left at its own cell, and the
  ripple lengths that the smoothing halves and cuts to a tenth;
- the banks of a V valley whose floor is protected: how much the smoothing
  raises them, with the floor alone protected and with a buffer around it.

Every DEM is float64, so no figure depends on how integer estimates are
rounded.
"""
import math
import os
import sys

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(build, "python"))
import dorvelune  # noqa: E402

WINDOWS = range(2, 34)
SHOWN = (2, 9, 33)            # the window sizes drawn
SIDE = 101                    # the spike's DEM: SIDE x SIDE cells, the spike in the middle
DROP = 3.0                    # the valley's banks: metres per cell (30 m cells at 10 %)
CELL = 30.0                   # the valley's cells, metres
FLOOR = 60                    # the valley's floor column
BUFFERS = (0, 1, 2, 4, 8)     # cells protected on each side of the floor, in the table
DRAWN_BUFFERS = (0, 1, 2, 4)  # and in the picture
TABLE_WINDOWS = (2, 3, 5, 9, 17, 33)
LIDAR, COARSE = 1.0, 30.0     # the cell sizes of the spread table, metres


def spike_response(n):
    """The smoothed 1 m spike along the line through it (the response summed
    over the lines, so that nothing is lost between lines)."""
    dem = np.zeros((SIDE, SIDE), dtype=np.float64)
    dem[SIDE // 2, SIDE // 2] = 1.0
    out = dorvelune.smooth(dem, n)
    # The response is the same along the lines as along the columns.
    along, across = out.sum(axis=0), out.sum(axis=1)
    assert np.allclose(along, across, atol=1e-6), n
    return out, along


def spread(weights):
    """Mean offset from the spike and standard deviation, in cells."""
    cells = np.arange(weights.size) - weights.size // 2
    total = weights.sum()
    mean = (weights * cells).sum() / total
    return mean, math.sqrt((weights * (cells - mean) ** 2).sum() / total)


def kept(weights, wavelength):
    """The fraction of a ripple of this wavelength (cells) that the smoothing
    keeps: the modulus of the response's Fourier transform there."""
    cells = np.arange(weights.size)
    return abs((weights * np.exp(-2j * math.pi * cells / wavelength)).sum())


def wavelength_keeping(weights, fraction):
    """The ripple wavelength, in cells, of which the smoothing keeps this
    fraction: shorter ripples keep less (bisection; the ripple kept grows
    with the wavelength from 2 cells on)."""
    low, high = 2.0, 500.0
    for _ in range(60):
        middle = (low + high) / 2
        if kept(weights, middle) < fraction:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def ripple_kept(n, wavelength):
    """The fraction of a real ripple across the columns that smoothing keeps,
    fitted over the columns whose windows are not shifted: checks kept()."""
    columns = np.arange(200)
    dem = np.tile(np.cos(2 * math.pi * columns / wavelength), (n + 1, 1)).astype(np.float64)
    line = dorvelune.smooth(dem, n)[n // 2]
    inner = columns[n:-n]
    fit = np.column_stack([np.cos(2 * math.pi * inner / wavelength), np.sin(2 * math.pi * inner / wavelength)])
    (a, b), *_ = np.linalg.lstsq(fit, line[inner], rcond=None)
    return math.hypot(a, b)


def valley():
    columns = np.arange(2 * FLOOR + 1)
    return np.tile(DROP * np.abs(columns - FLOOR), (64, 1)).astype(np.float64)


def smoothed_valley(n, buffer):
    """The valley's profile across, as it was and smoothed with its floor
    and `buffer` cells on each side protected."""
    dem = valley()
    mask = np.zeros(dem.shape, dtype=bool)
    mask[:, FLOOR - buffer:FLOOR + buffer + 1] = True
    out = dorvelune.smooth(dem, n, mask=mask)
    assert np.array_equal(out[mask], dem[mask])
    middle = dem.shape[0] // 2
    return dem[middle], out[middle]


def bank_rise(n, buffer):
    """The most any bank cell rises, in metres, and how far from the floor
    the banks rise by more than 1 cm (cells)."""
    before, after = smoothed_valley(n, buffer)
    rise = after - before
    # Straight banks come out as they were: only the floor's bend raises them.
    far = np.abs(np.arange(rise.size) - FLOOR) > n
    assert np.abs(rise[far]).max() < 1e-4, n
    assert rise.min() > -1e-4, n
    raised = np.nonzero(rise > 0.01)[0]
    reach = int(np.abs(raised - FLOOR).max()) if raised.size else 0
    return rise.max(), reach


def floor_rise(n):
    """How much the floor itself rises when nothing is protected, metres."""
    dem = valley()
    return dorvelune.smooth(dem, n)[dem.shape[0] // 2, FLOOR] - dem[0, FLOOR]


def print_spread_table():
    print("| n | spread, cells | 1 m LiDAR, m | 30 m DEM, m | left of a 1 m spike, m "
          "| ripples halved, cells | ripples cut to a tenth, cells |")
    print("|---|---|---|---|---|---|---|")
    responses = {}
    offsets = []
    for n in WINDOWS:
        out, along = spike_response(n)
        responses[n] = out
        mean, sigma = spread(along)
        offsets.append(abs(mean))
        half, tenth = wavelength_keeping(along, 0.5), wavelength_keeping(along, 0.1)
        assert abs(ripple_kept(n, half) - 0.5) < 1e-3, n
        peak = out[SIDE // 2, SIDE // 2]
        print(f"| {n} | {sigma:.2f} | {LIDAR * sigma:.2f} | {COARSE * sigma:.0f} | {peak:.3f} | {half:.1f} | {tenth:.1f} |")
    print(f"\nLargest offset of the response's centre from the spike: {max(offsets):.4f} cells.")
    return responses


def print_two_passes():
    """Two passes at n: the spreads add as variances."""
    for n in (9, 33):
        dem = np.zeros((SIDE, SIDE), dtype=np.float64)
        dem[SIDE // 2, SIDE // 2] = 1.0
        twice = dorvelune.smooth(dorvelune.smooth(dem, n), n)
        _, once = spread(spike_response(n)[1])
        _, sigma = spread(twice.sum(axis=0))
        print(f"Two passes at n = {n}: spread {sigma:.2f} cells (one pass: {once:.2f}; "
              f"sqrt(2) x one pass: {math.sqrt(2) * once:.2f}).")


def print_bank_table():
    print(f"\nA V valley whose banks fall {DROP:g} m a cell ({CELL:g} m cells at {100 * DROP / CELL:g} %): "
          "how much its floor rises when nothing is protected, and, with the floor protected and the given "
          "cells on each side too, the largest rise of a bank cell (m); the last column: how far from the "
          "floor the banks rise by more than 1 cm with the floor alone protected (cells).\n")
    heads = ["river cell only"] + [f"+{b} cell{'s' if b != 1 else ''} each side" for b in BUFFERS[1:]]
    print("| n | floor, nothing protected | " + " | ".join(heads) + " | banks raised out to, cells |")
    print("|---|---|" + "---|" * len(BUFFERS) + "---|")
    for n in TABLE_WINDOWS:
        rises = [bank_rise(n, b) for b in BUFFERS]
        cells = [f"{rise:.2f}" for rise, _ in rises]
        print(f"| {n} | {floor_rise(n):.2f} | " + " | ".join(cells) + f" | {rises[0][1]} |")


def draw(responses, path):
    colours = {2: "tab:blue", 9: "tab:orange", 33: "tab:red"}
    figure, (spike, bank, buffered) = plt.subplots(1, 3, figsize=(15, 4.6))
    reach = 12
    offsets = np.arange(-reach, reach + 1)
    centre = SIDE // 2
    spike.vlines(0, 0, 1, colors="black", linewidth=2)
    for n in SHOWN:
        line = responses[n][centre, centre - reach:centre + reach + 1]
        spike.plot(offsets, line, "o-", color=colours[n], markersize=3, label=f"n = {n}")
    spike.set_ylim(0, 0.3)
    spike.annotate("the spike: 1 m", xy=(0, 0.29), xytext=(3, 0.27), arrowprops={"arrowstyle": "->"})
    spike.set_title("A 1 m spike, smoothed: the profile through it")
    spike.set_xlabel("cells from the spike")
    spike.set_ylabel("elevation, m")
    spike.legend(loc="upper left", fontsize=9)

    reach = 6
    span = slice(FLOOR - reach, FLOOR + reach + 1)
    offsets = np.arange(-reach, reach + 1)
    before = valley()[0]
    bank.plot(offsets, before[span], "k--", linewidth=1, label="the valley")
    for n in SHOWN:
        _, after = smoothed_valley(n, 0)
        bank.plot(offsets, after[span], "o-", color=colours[n], markersize=3, label=f"n = {n}")
    bank.annotate("river cell: kept", xy=(0, 0), xytext=(1, 1.2), arrowprops={"arrowstyle": "->"})
    bank.set_title("A V valley, its river cell protected")
    bank.set_xlabel(f"cells from the river ({CELL:g} m cells, banks at {100 * DROP / CELL:g} %)")
    bank.set_ylabel("elevation, m")

    shades = {0: "tab:red", 1: "tab:purple", 2: "tab:green", 4: "tab:cyan"}
    buffered.plot(offsets, before[span], "k--", linewidth=1, label="the valley")
    for b in DRAWN_BUFFERS:
        _, after = smoothed_valley(33, b)
        metres = f"--buffer {b * CELL + CELL / 2:g}" if b else "no buffer"
        buffered.plot(offsets, after[span], "o-", color=shades[b], markersize=3,
                      label=f"{b} cell{'s' if b != 1 else ''} each side ({metres})")
    buffered.set_title("The same valley at n = 33, with a buffer")
    buffered.set_xlabel("cells from the river")
    for axes in (bank, buffered):
        axes.set_ylim(0, DROP * reach)
        axes.legend(loc="upper center", fontsize=9)
    for axes in (spike, bank, buffered):
        axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=80)


def main():
    picture = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "choosing-n.png")
    responses = print_spread_table()
    print_two_passes()
    print_bank_table()
    draw(responses, picture)


if __name__ == "__main__":
    main()
