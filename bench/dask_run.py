#!/usr/bin/python3
"""The dask benchmark: dorvelune.smooth on a 20,000 x 20,000 dask array in
2,000-line chunks on a LocalCluster of this machine's cores, against smooth
on the same array in memory and dorvelune-geo smooth on the same GeoTIFF.

    dask_run.py BUILD_DIR [LINES COLUMNS] [--uint16] [--held-only] [--chunk-lines=N]

Makes the DEM and its stream mask as GeoTIFFs (make_big_dem.py: the sample
site tiled, 16-bit, DEFLATE) in a temporary directory, then, for n = 5,
the streams kept (mask code 1), three runs each, the median printed:
  - in memory: the GeoTIFF read with GDAL into numpy, then smooth timed alone;
  - dask, in memory: the DEM and mask read into the workers of a
    LocalCluster (one process per core, one thread each) and held there
    (persist), then the smoothing alone, its bands held in the workers;
  - dask, file to file: rioxarray.open_rasterio in 2,000-line chunks,
    smooth, rio.to_raster (tiled, DEFLATE, PREDICTOR=2, the workers writing
    under a distributed Lock), on a new cluster;
  - dask, file to file with dorvelune.to_geotiff instead of rio.to_raster
    (the tasks compress their own tiles, one process assembles the file),
    on the same cluster;
  - dorvelune-geo smooth DEM OUT -n 5 --mask MASK (file to file, every core);
  - dorvelune.smooth_file(DEM, OUT, 5, mask=MASK): the same, in this process.
Each cluster's peak resident memory per worker (VmHWM) is read in every
worker after its run. Prints a Markdown table.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "tests", "data", "jacksboro")
CORES = os.cpu_count() or 1
WINDOW = 5
CHUNK_LINES = 2000
RUNS = 3


def peak_memory_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def median_time(work, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def cluster():
    from dask.distributed import Client, LocalCluster

    # The workers' files go in the benchmark's directory, removed at its end.
    local = LocalCluster(n_workers=CORES, threads_per_worker=1, processes=True, dashboard_address=None,
                         memory_limit=0, local_directory=os.getcwd())
    return local, Client(local)


def worker_peaks(client):
    peaks = sorted(client.run(peak_memory_mib).values())
    return "%.0f to %.0f" % (peaks[0], peaks[-1])


def print_table(lines, columns, cells, read, same, rows):
    print("%d x %d %s cells, chunks of %d lines, n = %d, %d cores; GDAL read into numpy: %.1f s; "
          "cells equal in every path: %s\n" % (lines, columns, cells, CHUNK_LINES, WINDOW, CORES, read, same))
    print("| run | median time, s | peak memory per worker, MiB |")
    print("|---|---:|---:|")
    for name, seconds, memory in rows:
        print("| %s | %.1f | %s |" % (name, seconds, memory))


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    # The DEM's own Int16 cells, or (--uint16) the same heights as uint16.
    cells = "uint16" if "--uint16" in sys.argv else "int16"
    global CHUNK_LINES
    for argument in sys.argv[1:]:
        if argument.startswith("--chunk-lines="):
            CHUNK_LINES = int(argument.split("=", 1)[1])
    build = os.path.abspath(arguments[0])
    lines, columns = (int(arguments[1]), int(arguments[2])) if len(arguments) > 2 else (20000, 20000)
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
    import dask.array as da
    import rioxarray
    from dask.distributed import Lock, wait
    from osgeo import gdal

    import dorvelune

    gdal.UseExceptions()

    def cells_of(path):
        dataset = gdal.Open(path)  # held while its band is read
        return dataset.GetRasterBand(1).ReadAsArray()
    work = tempfile.mkdtemp(prefix="dorvelune-dask-bench-")
    os.chdir(work)
    try:
        subprocess.run([sys.executable, os.path.join(HERE, "make_big_dem.py"), SAMPLE, work, str(lines), str(columns)],
                       check=True)
        dem_tif, mask_tif = os.path.join(work, "dem.tif"), os.path.join(work, "mask.tif")
        rows = []

        start = time.perf_counter()
        dem = cells_of(dem_tif).astype(cells)
        mask = cells_of(mask_tif)
        read = time.perf_counter() - start
        in_memory = median_time(lambda: dorvelune.smooth(dem, WINDOW, mask))
        rows.append(("smooth on the numpy array in memory (every core)", in_memory, "%.0f (whole process)" % peak_memory_mib()))
        expected = dorvelune.smooth(dem, WINDOW, mask)

        local, client = cluster()
        held_dem = da.from_array(dem, chunks=(CHUNK_LINES, -1)).persist()
        held_mask = da.from_array(mask, chunks=(CHUNK_LINES, -1)).persist()
        wait([held_dem, held_mask])
        del dem, mask

        def smooth_held():
            start = time.perf_counter()
            result = dorvelune.smooth(held_dem, WINDOW, held_mask).persist()
            wait(result)
            seconds = time.perf_counter() - start
            cells = result.compute()
            # The same call names the same blocks: they are forgotten before
            # the next run, which would otherwise find them held.
            client.cancel(result)
            del result
            while client.run_on_scheduler(lambda dask_scheduler: any(
                    key[0].startswith("dorvelune-smooth") for key in dask_scheduler.tasks if isinstance(key, tuple))):
                time.sleep(0.2)
            return seconds, cells

        runs = [smooth_held() for _ in range(RUNS)]
        held = statistics.median(seconds for seconds, _ in runs)
        same = all(np.array_equal(cells, expected) for _, cells in runs)
        del runs
        rows.append(("dask, the array held in the workers: the smoothing alone", held, worker_peaks(client)))
        client.close()
        local.close()
        del expected
        if "--held-only" in sys.argv:
            rows.append(("(file to file rows left out: --held-only)", float("nan"), ""))
            print_table(lines, columns, cells, read, same, rows)
            return

        local, client = cluster()

        def file_to_file():
            dem = rioxarray.open_rasterio(dem_tif, chunks={"y": CHUNK_LINES, "x": -1}, lock=False).squeeze("band", drop=True)
            mask = rioxarray.open_rasterio(mask_tif, chunks={"y": CHUNK_LINES, "x": -1}, lock=False).squeeze("band", drop=True)
            smoothed = dorvelune.smooth(dem.astype(cells), WINDOW, mask)
            smoothed.rio.to_raster("dask.tif", tiled=True, compress="DEFLATE", predictor=2, BIGTIFF="IF_SAFER",
                                   lock=Lock("dask.tif"))

        files = median_time(file_to_file)
        rows.append(("dask, file to file: open_rasterio, smooth, rio.to_raster", files, worker_peaks(client)))

        def file_to_geotiff():
            dem = rioxarray.open_rasterio(dem_tif, chunks={"y": CHUNK_LINES, "x": -1}, lock=False).squeeze("band", drop=True)
            mask = rioxarray.open_rasterio(mask_tif, chunks={"y": CHUNK_LINES, "x": -1}, lock=False).squeeze("band", drop=True)
            dorvelune.to_geotiff(dorvelune.smooth(dem.astype(cells), WINDOW, mask), "to_geotiff.tif")

        tiles = median_time(file_to_geotiff)
        rows.append(("dask, file to file: open_rasterio, smooth, dorvelune.to_geotiff", tiles, worker_peaks(client)))
        client.close()
        local.close()

        geo = os.path.join(build, "dorvelune-geo")
        geo_time = median_time(lambda: subprocess.run(
            [geo, "-q", "smooth", dem_tif, "geo.tif", "-n", str(WINDOW), "--mask", mask_tif], check=True, stdout=subprocess.DEVNULL))
        same = same and np.array_equal(cells_of("dask.tif"), cells_of("geo.tif"))
        same = same and np.array_equal(cells_of("to_geotiff.tif"), cells_of("geo.tif"))
        rows.append(("dorvelune-geo smooth, file to file (every core)", geo_time, ""))
        if hasattr(dorvelune, "smooth_file"):
            file_time = median_time(lambda: dorvelune.smooth_file(dem_tif, "file.tif", WINDOW, mask=mask_tif))
            same = same and np.array_equal(cells_of("file.tif"), cells_of("geo.tif"))
            rows.append(("dorvelune.smooth_file, the same run in this process (every core)", file_time, ""))

        print_table(lines, columns, cells, read, same, rows)
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
