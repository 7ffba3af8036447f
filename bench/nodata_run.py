#!/usr/bin/python3
"""The nodata benchmark: dorvelune-geo smooth on a DEM with a nodata border
and scattered holes against the same DEM without nodata.

    nodata_run.py BUILD_DIR [SIZE] [RUNS]

Tiles the sample site into a SIZE x SIZE (10000) Int16 DEM (make_big_dem.py),
then writes two copies of it, tiled, DEFLATE with PREDICTOR=2:
  - whole.tif: every cell valid, no nodata value;
  - holes.tif: nodata -32768 declared, a ragged border holding 30% of the
    cells and 4000 scattered holes of 1 to 12 cells across.
Times `dorvelune-geo smooth -q DEM OUT -n N` file to file on every core, for
window sizes 5 and 33, RUNS (3) times each, alternating the two DEMs, and
prints a Markdown table of the medians and their ratio.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "tests", "data", "jacksboro")
NODATA = -32768
OPTIONS = ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=2", "BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS"]


def border_width(size):
    """The border width whose square ring holds 30% of the cells."""
    return int(round(size * (1 - 0.7 ** 0.5) / 2))


def holes_of(size, seed=21):
    random = np.random.default_rng(seed)
    count = 4000
    lines = random.integers(0, size, count)
    columns = random.integers(0, size, count)
    widths = random.integers(1, 13, count)
    return list(zip(lines, columns, widths))


def write_copies(big, directory, size):
    source = gdal.Open(big)
    band = source.GetRasterBand(1)
    driver = gdal.GetDriverByName("GTiff")
    whole = driver.Create(os.path.join(directory, "whole.tif"), size, size, 1, gdal.GDT_Int16, OPTIONS)
    holes = driver.Create(os.path.join(directory, "holes.tif"), size, size, 1, gdal.GDT_Int16, OPTIONS)
    for out in (whole, holes):
        out.SetGeoTransform(source.GetGeoTransform())
        out.SetProjection(source.GetProjection())
    holes.GetRasterBand(1).SetNoDataValue(NODATA)
    width = border_width(size)
    scattered = holes_of(size)
    step = 512
    columns = np.arange(size)
    for first in range(0, size, step):
        count = min(step, size - first)
        cells = band.ReadAsArray(0, first, size, count)
        whole.GetRasterBand(1).WriteArray(cells, 0, first)
        for i in range(count):
            line = first + i
            # A ragged border: its width wanders by a tenth either way.
            left = int(width * (1 + 0.1 * np.sin(line / 97.0)))
            right = size - int(width * (1 + 0.1 * np.cos(line / 131.0)))
            row = cells[i]
            if line < width or line >= size - width:
                row[:] = NODATA
            else:
                row[(columns < left) | (columns >= right)] = NODATA
        for line, column, w in scattered:
            top = max(line, first)
            bottom = min(line + w, first + count)
            if top < bottom:
                cells[top - first:bottom - first, column:column + w] = NODATA
        holes.GetRasterBand(1).WriteArray(cells, 0, first)
    whole = holes = None
    band = source = None


def smooth_time(geo, dem, out, n):
    start = time.perf_counter()
    done = subprocess.run([geo, "smooth", dem, out, "-n", str(n)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("smooth failed:\n" + done.stderr[-2000:])
    elapsed = time.perf_counter() - start
    os.remove(out)
    return elapsed, done.stdout.strip().splitlines()[-1]


def main():
    build = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    geo = os.path.join(build, "dorvelune-geo")
    with tempfile.TemporaryDirectory(prefix="dorvelune-nodata-bench-") as directory:
        subprocess.run([sys.executable, os.path.join(HERE, "make_big_dem.py"), SAMPLE, directory, str(size), str(size)],
                       check=True)
        write_copies(os.path.join(directory, "dem.tif"), directory, size)
        out = os.path.join(directory, "out.tif")
        print("| DEM, %d x %d, Int16 | n | median (s) | ratio | counts |" % (size, size))
        print("|---|---|---|---|---|")
        for n in (5, 33):
            times = {"whole.tif": [], "holes.tif": []}
            counts = {}
            for _ in range(runs):
                for name in times:
                    elapsed, counts[name] = smooth_time(geo, os.path.join(directory, name), out, n)
                    times[name].append(elapsed)
            base = statistics.median(times["whole.tif"])
            for name, label in (("whole.tif", "no nodata"), ("holes.tif", "30% nodata border, 4000 holes")):
                median = statistics.median(times[name])
                print("| %s | %d | %.2f | %.2f | %s |" % (label, n, median, median / base, counts[name]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
