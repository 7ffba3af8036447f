#!/usr/bin/python3
"""The cost of splitting a smoothing among MPI ranks, on one machine.

    mpi_scale.py BUILD_DIR [LINES COLUMNS]

Makes a DEM of real terrain (the sample site tiled, make_big_dem.py, 20,000 x
20,000 by default) and its mask, then smooths it (n = 5, the mask's cells
protected) with one process on every core (dorvelune-geo smooth) and with
K ranks x T threads, K x T = the machine's cores (dorvelune-geo-mpi under
mpirun), each three times, the best wall time kept. Every run's cells are compared
with the single process's. Prints, as Markdown, each run's time and its
ratio to the single process, the time of each rank's part and of rank 0's
writing, and the per-cell costs that bench/README.md projects from.
Needs python3-gdal and python3-numpy for this interpreter.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal

gdal.UseExceptions()
N = 5
RUNS = 3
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

    # The costs the projection needs, each measured alone: a part's (read,
    # mask, smooth) from a 1-rank job whose output is not compressed, so that
    # the writer is not its limit; the compression of the whole output on
    # every core, from gdal_translate of that uncompressed output.
    # In memory (/dev/shm) where there is one, so that the disk is not its limit either.
    scratch = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else site)
    raw = os.path.join(scratch, "raw.tif")
    _, err = timed(["mpirun", "-q", "--oversubscribe", "--bind-to", "none", "-np", "1",
                    os.path.join(build, "dorvelune-geo-mpi"), "smooth", dem, raw, *options, "--threads", str(cores),
                    "--co", "COMPRESS=NONE", "--co", "PREDICTOR=1"], env=MPI_ENV)
    part = float(re.search(r"timings: parts ([\d.]+)", err).group(1))
    encode, _ = timed(["gdal_translate", "-q", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2",
                       "-co", "NUM_THREADS=ALL_CPUS", raw, os.path.join(scratch, "encoded.tif")])
    shutil.rmtree(scratch)
    b_in, b_out = os.path.getsize(dem) / cells, os.path.getsize(one_out) / cells
    b_cell = gdal.GetDataTypeSize(gdal.Open(one_out).GetRasterBand(1).DataType) // 8
    c_part, c_enc = part / cells, encode / cells
    print(f"\nPer cell, each stage alone on all {cores} cores: a part (read, mask, smooth) {c_part * 1e9:.2f} ns; "
          f"the compression of the output {c_enc * 1e9:.2f} ns. DEM {b_in:.3f} bytes, OUT {b_out:.3f} bytes, "
          f"{b_cell} bytes sent to rank 0.")
    print(f"Together {(c_part + c_enc) * 1e9:.2f} ns a cell, against {one / cells * 1e9:.2f} ns measured for the one "
          "process, where the two share the cores: the projection below is on the safe side by that ratio.")
    project(c_part, c_enc, b_in, b_out, b_cell, cores)


def project(c_part, c_enc, b_in, b_out, b_cell, cores):
    """Time for 10^11 cells on N nodes like this one, one rank per node, the
    file system giving B bytes/s in all and rank 0's link 12.5 GB/s (100 Gb/s).
    Rank 0's node smooths its share and compresses everything on the same
    cores; the file system carries the DEM in and OUT.tif out; every cell
    crosses rank 0's link. The stages overlap, so the slowest one decides.
    Beside it, the same with every rank compressing its own tiles (not built):
    then only compressed bytes reach rank 0."""
    cells, link = 1e11, 12.5e9
    print(f"\nProjection for 10^11 cells, nodes of {cores} cores, rank 0's link 12.5 GB/s (minutes):\n")
    print("| nodes | file system | rank 0 smooths + compresses | file system | rank 0's link | time | limit "
          "| time, tiles compressed on every rank |")
    print("|---:|---:|---:|---:|---:|---:|---|---:|")
    for nodes in (1, 8, 64):
        for bandwidth in (0.1e9, 1e9, 10e9):
            stages = {"rank 0's cores": cells * (c_part / nodes + c_enc),
                      "file system": cells * (b_in + b_out) / bandwidth,
                      "rank 0's link": cells * b_cell / link if nodes > 1 else 0.0}
            limit = max(stages, key=stages.get)
            spread = max(cells * (c_part + c_enc) / nodes, stages["file system"],
                         cells * b_out / link if nodes > 1 else 0.0)
            minutes = " | ".join(f"{stages[stage] / 60:.1f}" for stage in stages)
            print(f"| {nodes} | {bandwidth / 1e9:g} GB/s | {minutes} | {max(stages.values()) / 60:.1f} | {limit} "
                  f"| {spread / 60:.1f} |")


if __name__ == "__main__":
    main()
