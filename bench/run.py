#!/usr/bin/python3
"""The smoothing benchmark, all figures in one run on one site.

    run.py BUILD_DIR [LINES COLUMNS]

Makes a fractal 16-bit DEM with 10% of its cells protected (make_site.py),
then measures on it:
  - the engine on all cores and on one thread, the literal estimator on a
    sample of lines, and the memory-bandwidth floor (engine_bench, Google
    Benchmark);
  - OpenCV's cv2.sepFilter2D on float32 with the binomial weights, and
    OpenCV's whole in-memory pipeline for n = 5 (int to float, filter, float
    to int, mask blend);
  - the whole program for n = 5: answers from a file, no terminal, progress
    to /dev/null, its wall time and its peak memory (/usr/bin/time -v), and
    the time of each of its phases (phase_times, the same phases timed one
    by one).
Prints the table of ratios as Markdown. Needs python3-opencv and
python3-numpy for this interpreter.
"""
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

WINDOW_SIZES = [2, 3, 4, 5, 8, 9, 16, 17, 33]
MASK_CODE = 1
PROGRAM_N = 5
RUNS = 5


def run_times(action, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return times


def best_time(action, runs=RUNS):
    return min(run_times(action, runs))


def engine_bench(build, site):
    out = os.path.join(site, "engine.json")
    subprocess.run([os.path.join(build, "bench", "engine_bench"), f"--benchmark_out={out}",
                    "--benchmark_out_format=json", "--benchmark_repetitions=3"],
                   env=dict(os.environ, DORVELUNE_BENCH_SITE=site), check=True, stdout=sys.stderr)
    with open(out) as f:
        report = json.load(f)
    times = {}
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue  # the best of the repetitions, not their mean
        name = re.sub(r"/(min_time|iterations|real_time|repeats)[^/]*", "", b["run_name"])
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        seconds = b["real_time"] * scale
        times[name] = min(times.get(name, math.inf), seconds)
        for counter in ("cells", "sums_checked", "sums_redone", "estimates_checked", "estimates_redone"):
            if counter in b:
                times[f"{name}:{counter}"] = b[counter]
    return times, report["context"]


def binomial(n):
    return (np.array([math.comb(n, i) for i in range(n + 1)], dtype=np.float64) / 2.0**n).astype(np.float32)


def opencv(site, lines, columns):
    dem = np.fromfile(os.path.join(site, "dem_m2.raw"), "<u2").reshape(lines, columns).astype(np.int32)
    mask = np.fromfile(os.path.join(site, "mask.raw"), np.uint8).reshape(lines, columns)
    plane = dem.astype(np.float32)
    filters = {}
    for n in WINDOW_SIZES:
        k = binomial(n)
        filters[n] = best_time(lambda: cv2.sepFilter2D(plane, -1, k, k, borderType=cv2.BORDER_REPLICATE))
    k = binomial(PROGRAM_N)

    def pipeline():
        smoothed = cv2.sepFilter2D(dem.astype(np.float32), -1, k, k, borderType=cv2.BORDER_REPLICATE)
        return np.where(mask == MASK_CODE, dem, smoothed.astype(np.int32))

    return filters, run_times(pipeline)


def whole_program(build, images, n):
    answers = os.path.join(images, "answers.txt")
    with open(answers, "w") as f:
        f.write(f"bench\ndem\n0\nmask\nresult\n0\n{n}\n{MASK_CODE}\n")
    env = dict(os.environ, DORVELUNE_IMAGES=images)
    program = os.path.join(build, "dorvelune")

    def run(command):
        with open(answers) as stdin, open(os.devnull, "w") as stdout:
            # A session of its own: no controlling terminal, so the pauses
            # return at once, as for any unattended run.
            return subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env,
                                  start_new_session=True, check=True, text=True)

    walls = run_times(lambda: run([program]))
    report = run(["/usr/bin/time", "-v", program]).stderr
    peak_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    phases = {}
    for _ in range(RUNS):
        for line in run([os.path.join(build, "bench", "phase_times")]).stderr.splitlines():
            phase, ms = line.split()
            phases.setdefault(phase, []).append(float(ms))
    return walls, peak_kib, {phase: statistics.median(ms) for phase, ms in phases.items()}


def ratio(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.2f}"


def main():
    build = os.path.abspath(sys.argv[1])
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    columns = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    with tempfile.TemporaryDirectory() as images:
        site = os.path.join(images, "bench")
        os.mkdir(site)
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_site.py"), site,
                        str(lines), str(columns)], check=True)
        times, context = engine_bench(build, site)
        filters, pipelines = opencv(site, lines, columns)
        walls, peak_kib, phases = whole_program(build, images, PROGRAM_N)
        # Window size 1 smooths nothing and prints no progress: what loading,
        # copying and saving cost by themselves.
        copy_walls, _, _ = whole_program(build, images, 1)
    wall, pipeline, copy_wall = min(walls), min(pipelines), min(copy_walls)

    cells = lines * columns
    floor = times["BM_BandwidthFloor/0"]
    print(f"Site: {lines} x {columns} fractal 16-bit DEM, 10% of the cells protected; "
          f"{context['num_cpus']} cores, OpenCV {cv2.__version__} with {cv2.getNumThreads()} threads.\n")
    print("| n | literal estimator, s (1 thread) | engine, all cores, ms | literal / engine | "
          "OpenCV sepFilter2D, ms | engine all cores / OpenCV | engine 1 thread, ms | engine 1 thread / OpenCV | "
          "engine / bandwidth floor |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in WINDOW_SIZES:
        literal = times[f"BM_Literal/{n}"] / times[f"BM_Literal/{n}:cells"] * cells
        all_cores = times[f"BM_Engine/{n}/0"]
        one = times[f"BM_Engine/{n}/1"]
        cv = filters[n]
        print(f"| {n} | {literal:.1f} | {all_cores * 1e3:.1f} | {ratio(literal / all_cores)} | {cv * 1e3:.1f} | "
              f"{all_cores / cv:.2f} | {one * 1e3:.1f} | {one / cv:.2f} | {all_cores / floor:.2f} |")
    print("\nArithmetic paths of the engine (shares of the cells; the rest of the line sums take one float "
          "rounding, proved exact, and the rest of the estimates a double FMA, proved exact; borders and tails "
          "take extended precision):\n")
    print("| n | line sums checked | line sums redone | estimates checked | estimates redone |")
    print("|---:|---:|---:|---:|---:|")
    for n in WINDOW_SIZES:
        share = lambda counter: times.get(f"BM_Engine/{n}/0:{counter}", 0.0)
        print(f"| {n} | {share('sums_checked'):.2%} | {share('sums_redone'):.5%} | {share('estimates_checked'):.2%} | "
              f"{share('estimates_redone'):.5%} |")
    planes_mib = cells * (1 + 4 + 4 + 2 + 2) / 2**20
    print(f"\nMemory-bandwidth floor (read 5 and write 4 bytes a cell, all cores): {floor * 1e3:.1f} ms.")
    median = lambda times: statistics.median(times) * 1e3
    print(f"\nWhole program, n = {PROGRAM_N} (answers from a file, progress to /dev/null): {wall * 1e3:.0f} ms; "
          f"OpenCV's whole in-memory pipeline: {pipeline * 1e3:.0f} ms; ratio {wall / pipeline:.2f} "
          f"(best of {RUNS} each; medians {median(walls):.0f} and {median(pipelines):.0f} ms).")
    print(f"\nThe same run with window size 1 (no smoothing, no progress lines; the planes, loading, a copy "
          f"and saving): {copy_wall * 1e3:.0f} ms.")
    print(f"\nPhases of the n = {PROGRAM_N} run, median of {RUNS} runs, ms: " +
          ", ".join(f"{phase} {ms:.1f}" for phase, ms in phases.items()) + ".")
    print(f"\nPeak memory of the n = {PROGRAM_N} run: {peak_kib / 1024:.0f} MiB; the planes it keeps (mask, DEM, result, two "
          f"16-bit staging planes): {planes_mib:.0f} MiB; excess {peak_kib / 1024 - planes_mib:.0f} MiB.")


if __name__ == "__main__":
    main()
