#!/usr/bin/python3
"""The cost of splitting a smoothing among MPI ranks, on one machine, with
the single writer (rank 0 compresses and writes every tile) and with the
ranks compressing and writing their own tiles.

    mpi_scale.py BUILD_DIR [LINES COLUMNS]

Makes a DEM of real terrain (the sample site tiled, make_big_dem.py, 20,000 x
20,000 by default) and its mask, then smooths it (n = 5, the mask's cells
protected) with one process on every core (dorvelune-geo smooth) and with
K ranks x T threads, K x T = the machine's cores (dorvelune-geo-mpi under
mpirun), K = 1, 3, 5, both writers, each three times, the median wall time
kept. Every run's cells are compared with the single process's. Prints, as
Markdown, each run's time, each stage's rate per rank (decode, smooth,
compress, write: decoding timed alone, smoothing from the same jobs writing
uncompressed tiles), and the projection to 10^11 cells that bench/README.md
shows. Needs python3-gdal and python3-numpy for this interpreter.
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
    """The median wall time of RUNS runs, and the standard error of that run."""
    runs = []
    for _ in range(RUNS):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"{' '.join(command)} failed: {done.stderr}")
        runs.append((seconds, done.stderr))
    runs.sort(key=lambda run: run[0])
    return runs[len(runs) // 2]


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


def mpi_job(build, ranks, threads, dem, out, options, single):
    env = dict(MPI_ENV)
    if single:
        env["DORVELUNE_MPI_SINGLE_WRITER"] = "1"
    return timed(["mpirun", "-q", "--oversubscribe", "--bind-to", "none", "-np", str(ranks),
                  os.path.join(build, "dorvelune-geo-mpi"), "smooth", dem, out, *options, "--threads", str(threads)],
                 env=env)


def job_timings(err):
    """Rank 0's parts and writing, and each rank's compression and writes."""
    found = re.search(r"timings: parts ([\d. ]+) s, writing ([\d.]+) s, commit ([\d.]+) s", err)
    parts = [float(p) for p in found.group(1).split()]
    ranks = {}
    for rank, encode, written, place in re.findall(
            r"timings: rank (\d+) compressed for ([\d.]+) s, wrote (\d+) bytes in ([\d.]+) s", err):
        ranks[int(rank)] = (float(encode), int(written), float(place))
    return parts, float(found.group(2)), float(found.group(3)), ranks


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
    print(f"{lines} x {columns} cells, n = {N}, {cores} cores; one process: {one:.2f} s (median of {RUNS})\n")
    print("| writer | ranks x threads | wall, s | / one process | parts, s (rank 0 first) | rank 0 writing, s "
          "| commit, s | cells equal |")
    print("|---|---|---:|---:|---|---:|---:|---|")
    shapes = [k for k in (1, 3, 5) if cores % k == 0] or [1]
    measured = {}
    for single in (True, False):
        for ranks in shapes:
            threads = cores // ranks
            out = os.path.join(site, f"mpi-{ranks}.tif")
            seconds, err = mpi_job(build, ranks, threads, dem, out, options, single)
            parts, writing, commit, by_rank = job_timings(err)
            equal = same_cells(one_out, out)
            measured[(single, ranks)] = (seconds, parts, writing, by_rank)
            writer = "rank 0 alone" if single else "every rank"
            print(f"| {writer} | {ranks} x {threads} | {seconds:.2f} | {seconds / one:.2f} "
                  f"| {' '.join(f'{p:.2f}' for p in parts)} | {writing:.2f} | {commit:.2f} "
                  f"| {'yes' if equal else 'NO'} |")
            os.remove(out)

    # Decoding alone, on T threads: the DEM to an uncompressed GeoTIFF in
    # memory (/dev/shm where there is one), which costs little beside it.
    # Decoding and smoothing without compressing: the same jobs writing
    # uncompressed tiles there (a rank compresses beside its smoothing, so
    # the parts above do not tell the two apart).
    scratch = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else site)
    decode, uncompressed = {}, {}
    for ranks in shapes:
        threads = cores // ranks
        decode[ranks], _ = timed(["gdal_translate", "-q", "--config", "GDAL_NUM_THREADS", str(threads),
                                  "-co", "TILED=YES", dem, os.path.join(scratch, "raw.tif")])
        _, err = mpi_job(build, ranks, threads, dem, os.path.join(scratch, "plain.tif"),
                         options + ["--co", "COMPRESS=NONE", "--co", "PREDICTOR=1"], False)
        uncompressed[ranks] = job_timings(err)[0]
    shutil.rmtree(scratch)

    print("\nEach stage's rate per rank, million cells a second (every rank compressing its own tiles; "
          "decoding alone on the rank's threads; smoothing what the uncompressed job's part adds to it):\n")
    print("| ranks x threads | decode | smooth | compress | write, MB/s | old writer: rank 0 compress + write |")
    print("|---|---:|---:|---:|---:|---:|")
    for ranks in shapes:
        _, parts, _, by_rank = measured[(False, ranks)]
        _, _, old_writing, _ = measured[(True, ranks)]
        share = cells / ranks
        encode = sum(by_rank[r][0] for r in by_rank) / len(by_rank)
        written = sum(by_rank[r][1] for r in by_rank) / len(by_rank)
        place = sum(by_rank[r][2] for r in by_rank) / len(by_rank)
        decoding = decode[ranks] * share / cells
        smoothing = max(sum(uncompressed[ranks]) / ranks - decoding, 1e-9)
        print(f"| {ranks} x {cores // ranks} | {share / decoding / 1e6:.0f} | {share / smoothing / 1e6:.0f} "
              f"| {share / encode / 1e6:.0f} | {written / max(place, 1e-9) / 1e6:.0f} "
              f"| {cells / old_writing / 1e6:.0f} |")

    # The per-cell costs on all cores, from the 1-rank jobs: decoding and
    # smoothing from the uncompressed one, compressing from the compressed one.
    _, _, _, by_rank = measured[(False, 1)]
    c_enc = by_rank[0][0] / cells
    c_part = uncompressed[1][0] / cells
    b_in, b_out = os.path.getsize(dem) / cells, os.path.getsize(one_out) / cells
    print(f"\nPer cell on all {cores} cores: decode and smooth {c_part * 1e9:.2f} ns, compress {c_enc * 1e9:.2f} ns; "
          f"DEM {b_in:.3f} bytes, OUT {b_out:.3f} bytes.")
    project(c_part * cores, c_enc * cores, b_in, b_out)


def project(core_part, core_enc, b_in, b_out):
    """Time for 10^11 cells on N nodes of 16 cores, one rank per node, a
    file system of 5 GB/s shared by all, rank 0's link 12.5 GB/s (100 Gb/s).
    The stages overlap, so the slowest one decides. Single writer: rank 0's
    node smooths its share and compresses everything; every cell crosses
    its link (2 bytes). Every rank compressing: each node smooths and
    compresses its share; rank 0 only hands out offsets and writes the
    directory, so the file system is what remains."""
    cells, cores, bandwidth, link = 1e11, 16, 5e9, 12.5e9
    part, enc = core_part / cores, core_enc / cores
    file_system = cells * (b_in + b_out) / bandwidth
    print("\nProjection for 10^11 cells, nodes of 16 cores, a 5 GB/s file system (minutes):\n")
    print("| nodes | single writer: rank 0's cores | rank 0's link | file system | time | limit "
          "| every rank: a node's cores | time | limit |")
    print("|---:|---:|---:|---:|---:|---|---:|---:|---|")
    for nodes in (1, 8, 64):
        old = {"rank 0's cores": cells * (part / nodes + enc), "rank 0's link": cells * 2 / link if nodes > 1 else 0.0,
               "file system": file_system}
        new = {"the nodes' cores": cells * (part + enc) / nodes, "file system": file_system}
        old_limit, new_limit = max(old, key=old.get), max(new, key=new.get)
        rank0_cores, rank0_link, node_cores = old["rank 0's cores"], old["rank 0's link"], new["the nodes' cores"]
        print(f"| {nodes} | {rank0_cores / 60:.1f} | {rank0_link / 60:.1f} | {file_system / 60:.1f} "
              f"| {max(old.values()) / 60:.1f} | {old_limit} | {node_cores / 60:.1f} | {max(new.values()) / 60:.1f} "
              f"| {new_limit} |")
    print(f"\nFloors: the single writer {cells * enc / 60:.1f} minutes (rank 0's compression) whatever the nodes; "
          f"every rank compressing, {file_system / 60:.1f} minutes (the file system: DEM in, OUT.tif out).")


if __name__ == "__main__":
    main()
