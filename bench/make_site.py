#!/usr/bin/python3
"""Writes the benchmark site: a fractal 16-bit DEM and a mask that protects
10% of its cells, with their descriptive files.

    make_site.py DIRECTORY [LINES COLUMNS]

The terrain is spectral noise (amplitude falling as frequency^-1.6), scaled
to whole metres from 150 to 1900; the protected cells are drawn at random.
The same seed gives the same site on every machine.
"""
import sys

import numpy as np


def terrain(lines, columns, rng):
    size = 1 << max(lines - 1, columns - 1).bit_length()
    fy = np.fft.fftfreq(size)[:, None]
    fx = np.fft.rfftfreq(size)[None, :]
    frequency = np.hypot(fx, fy)
    frequency[0, 0] = 1.0
    spectrum = (rng.normal(size=frequency.shape) + 1j * rng.normal(size=frequency.shape)) / frequency**1.6
    spectrum[0, 0] = 0.0
    surface = np.fft.irfft2(spectrum, s=(size, size))[:lines, :columns]
    surface = (surface - surface.min()) / (surface.max() - surface.min())
    return np.round(150.0 + 1750.0 * surface).astype("<u2")


def write_descriptive(path, lines, columns, cell_bytes, maximum):
    with open(path, "w") as f:
        f.write(f"{lines}\n{columns}\n{cell_bytes}\n0\n{maximum}\n1\n")


def main():
    directory = sys.argv[1]
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    columns = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    rng = np.random.default_rng(4)
    dem = terrain(lines, columns, rng)
    mask = (rng.random((lines, columns)) < 0.10).astype(np.uint8)
    dem.tofile(f"{directory}/dem_m2.raw")
    mask.tofile(f"{directory}/mask.raw")
    write_descriptive(f"{directory}/dem_m2.txt", lines, columns, 2, 65500)
    write_descriptive(f"{directory}/mask.txt", lines, columns, 1, 255)


if __name__ == "__main__":
    main()
