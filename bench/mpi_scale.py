#!/usr/bin/python3
"""The cost of splitting a smoothing among MPI ranks, on one machine.

    mpi_scale.py BUILD_DIR [LINES COLUMNS]

Makes a DEM of real terrain (the sample site tiled, make_big_dem.py, 20,000 x
20,000 by default) and its mask, then smooths it (n = 5, the mask's cells
protected) with one process on every core (dorvelune-geo smooth) and with
K ranks x T threads, K x T = the machine's cores (dorvelune-geo-mpi under
mpirun), each twice, the best wall time kept. Every run's cells are compared
with the single process's. Prints, as Markdown, each run's time and its
ratio to the single process, the time of each rank's part and of rank 0's
writing, and the per-cell costs that bench/README.md projects from.
Needs python3-gdal and python3-numpy for this interpreter.
"""
import os
import re
import subprocess
import sys
import time

import numpy as np
from osgeo import gdal

gdal.UseExceptions()
N = 5
RUNS = 2
HERE = os.path.dirname(os.path.abspath(__file__))
MPI_ENV = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_btl_vader_single_copy_mechanism="none", DORVELUNE_MPI_TIMINGS="1")


def timed(command, env=None):
    best, err = None, ""
    for _ in range(RUNS):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"{' '.join(command)} failed: {done.stderr}")
        if best is None or seconds < best:
            best, err = seconds, done.stderr
    return best, err


def same_cells(a, b):
    x, y = gdal.Open(a), gdal.Open(b)
    if (x.RasterXSize, x.RasterYSize) != (y.RasterXSize, y.RasterYSize):
        return False
    step = 1024
    for first in range(0, x.RasterYSize, step):
        count = min(step, x.RasterYSize - first)
        if not np.array_equal(x.GetRasterBand(1).ReadAsArray(0, first, x.RasterXSize, count),
                              y.GetRasterBand(1).ReadAsArray(0, first, y.RasterXSize, count)):
            return False
    return True


def main():
    build = os.path.abspath(sys.argv[1])
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    columns = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    site = os.path.join(build, f"mpi-bench-{lines}x{columns}")
    dem, mask = os.path.join(site, "dem.tif"), os.path.join(site, "mask.tif")
    if not os.path.exists(mask):
        subprocess.run([sys.executable, os.path.join(HERE, "make_big_dem.py"),
                        os.path.join(HERE, "..", "tests", "data", "jacksboro"), site, str(lines), str(columns)],
                       check=True)
    cores = os.cpu_count()
    cells = lines * columns
    options = ["-n", str(N), "--mask", mask, "-q"]

    one_out = os.path.join(site, "one.tif")
    one, _ = timed([os.path.join(build, "dorvelune-geo"), "smooth", dem, one_out, *options,
                    "--threads", str(cores)])
    floor, _ = timed(["gdal_translate", "-q", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2",
                      "-co", "NUM_THREADS=ALL_CPUS", dem, os.path.join(site, "copy.tif")])

    print(f"{lines} x {columns} cells, n = {N}, {cores} cores; one process: {one:.2f} s, "
          f"gdal_translate of the DEM: {floor:.2f} s\n")
    print("| ranks x threads | wall, s | / one process | parts, s (rank 0 first) | rank 0 writing, s | commit, s | cells equal |")
    print("|---|---:|---:|---|---:|---:|---|")
    shapes = [k for k in (1, 3, 5, 15) if cores % k == 0] or [1]
    costs = {}
    for ranks in shapes:
        threads = cores // ranks
        out = os.path.join(site, f"mpi-{ranks}.tif")
        seconds, err = timed(["mpirun", "-q", "--oversubscribe", "--bind-to", "none", "-np", str(ranks),
                              os.path.join(build, "dorvelune-geo-mpi"), "smooth", dem, out, *options,
                              "--threads", str(threads)], env=MPI_ENV)
        found = re.search(r"timings: parts ([\d. ]+) s, writing ([\d.]+) s, commit ([\d.]+) s", err)
        parts = [float(p) for p in found.group(1).split()]
        writing, commit = float(found.group(2)), float(found.group(3))
        equal = same_cells(one_out, out)
        costs[ranks] = (parts, writing, commit)
        print(f"| {ranks} x {threads} | {seconds:.2f} | {seconds / one:.2f} | {' '.join(f'{p:.2f}' for p in parts)} "
              f"| {writing:.2f} | {commit:.2f} | {'yes' if equal else 'NO'} |")
        os.remove(out)

    parts, writing, commit = costs[shapes[0]]
    dem_bytes, out_bytes = os.path.getsize(dem), os.path.getsize(one_out)
    print(f"\nPer cell, from the 1-rank run: part (read, mask, smooth) {parts[0] / cells * 1e9:.2f} ns on {cores} cores; "
          f"rank 0 writing and commit {(writing + commit) / cells * 1e9:.2f} ns; DEM {dem_bytes / cells:.3f} bytes, "
          f"OUT {out_bytes / cells:.3f} bytes.")


if __name__ == "__main__":
    main()
