#!/usr/bin/python3
"""The GeoTIFF benchmark: dorvelune-geo smooth against the file format's own
floor, the four-step path and the GIS tools, all in one run on one site.

    geo_run.py BUILD_DIR [SIZE]

Tiles the sample site into a SIZE x SIZE (10000) 16-bit DEFLATE tiled
GeoTIFF and its rivers (make_geo_site.py), then times file to file, on all
cores, for window sizes 5 and 33:
  - gdal_translate -co TILED=YES -co COMPRESS=DEFLATE -co PREDICTOR=2
    -co NUM_THREADS=ALL_CPUS of the DEM: decoding and encoding alone;
  - dorvelune-geo smooth DEM OUT -n N --rivers RIVERS;
  - the four-step path: import, mask, the program (answers from a file, no
    terminal, progress to /dev/null), export --like DEM;
  - GRASS 8.2: r.in.gdal of the DEM and of the river mask, r.null setnull=1
    on the mask (r.neighbors smooths only where its selection is not NULL),
    r.neighbors method=average size=N nprocs=cores, r.out.gdal, in one
    session of a location made from the DEM;
  - SAGA: import, Simple Filter (square kernel of radius N / 2), a grid
    calculator blend that keeps the river cells (-USE_NODATA 1: SAGA gives
    the Byte mask the nodata value 0), export to GeoTIFF.
GRASS and SAGA take the rivers as a Byte GeoTIFF on the DEM's grid, burnt
once with gdal_rasterize outside their timing; smooth burns them itself.
SAGA's OpenMP threads wait passively (OMP_WAIT_POLICY=passive): spinning,
they slow it down tenfold on a machine shared with other work.
GRASS's and SAGA's means are the 5x5 and 33x33 box means: not the same
smoothing, the same task. Best of three for the fast rows, one run for the
others. Prints a Markdown table.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "tests", "data", "jacksboro")
SIZES = [5, 33]
CORES = os.cpu_count() or 1


def timed(command, runs=1, **kwargs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **kwargs)
        if done.returncode != 0:
            sys.exit("%s failed:\n%s" % (" ".join(command), done.stderr[-2000:]))
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def make_site(build, size):
    site = os.path.join(build, "geo-bench-site-%d" % size)
    if not os.path.exists(os.path.join(site, "rivers.gpkg")):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_geo_site.py"), SAMPLE, site, str(size)],
                       check=True)
    mask = os.path.join(site, "mask.tif")
    if not os.path.exists(mask):
        subprocess.run(["gdal_create", "-if", os.path.join(site, "dem.tif"), "-ot", "Byte", "-bands", "1",
                        "-burn", "0", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", mask], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["gdal_rasterize", "-q", "-burn", "1", "-l", "rivers", os.path.join(site, "rivers.gpkg"),
                        mask], check=True)
    return site


def four_steps(geo, program, dem, rivers, n, work):
    images = os.path.join(work, "images")
    shutil.rmtree(images, ignore_errors=True)
    env = dict(os.environ, DORVELUNE_IMAGES=images)
    answers = os.path.join(work, "answers.txt")
    with open(answers, "w") as f:
        f.write("site dem 0 river smooth 0 %d 1\n" % n)
    out = os.path.join(work, "four_steps.tif")
    start = time.perf_counter()
    for command in ([geo, "-q", "import", dem, "site", "dem"], [geo, "-q", "mask", dem, rivers, "site", "river"]):
        subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL)
    with open(answers) as answers_in:
        subprocess.run([program], check=True, env=env, stdin=answers_in, stdout=subprocess.DEVNULL,
                       start_new_session=True)
    subprocess.run([geo, "-q", "export", "site", "smooth", "--like", dem, out], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def grass(dem, mask, n, work):
    if shutil.which("grass") is None:
        return None
    database = os.path.join(work, "grassdata")
    shutil.rmtree(database, ignore_errors=True)
    os.makedirs(database)
    location = os.path.join(database, "site")
    subprocess.run(["grass", "-c", dem, "-e", location], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    out = os.path.join(work, "grass.tif")
    script = os.path.join(work, "grass.sh")
    with open(script, "w") as f:
        f.write("set -e\n"
                "r.in.gdal -o --quiet input=%s output=dem\n"
                "r.in.gdal -o --quiet input=%s output=mask\n"
                "g.region raster=dem\n"
                "r.null --quiet map=mask setnull=1\n"
                "r.neighbors --quiet input=dem selection=mask output=smooth method=average size=%d nprocs=%d\n"
                "r.out.gdal --quiet --overwrite -f -c input=smooth output=%s format=GTiff type=Int16 "
                "createopt=TILED=YES,COMPRESS=DEFLATE,PREDICTOR=2,NUM_THREADS=ALL_CPUS\n"
                % (dem, mask, n, CORES, out))
    return timed(["grass", os.path.join(location, "PERMANENT"), "--exec", "bash", script])


def saga(dem, mask, n, work):
    if shutil.which("saga_cmd") is None:
        return None
    g = lambda name: os.path.join(work, name + ".sgrd")
    out = os.path.join(work, "saga.tif")
    start = time.perf_counter()
    for command in (["io_gdal", "0", "-FILES", dem, "-GRIDS", g("dem")],
                    ["io_gdal", "0", "-FILES", mask, "-GRIDS", g("mask")],
                    ["grid_filter", "0", "-INPUT", g("dem"), "-RESULT", g("mean"), "-METHOD", "0",
                     "-KERNEL_TYPE", "0", "-KERNEL_RADIUS", str(n // 2)],
                    ["grid_calculus", "1", "-GRIDS", ";".join([g("dem"), g("mean"), g("mask")]),
                     "-FORMULA", "ifelse(eq(g3,1),g1,g2)", "-USE_NODATA", "1", "-TYPE", "5", "-RESULT", g("blend")],
                    ["io_gdal", "2", "-GRIDS", g("blend"), "-FILE", out,
                     "-OPTIONS", "TILED=YES COMPRESS=DEFLATE PREDICTOR=2 NUM_THREADS=ALL_CPUS"]):
        subprocess.run(["saga_cmd", "-f=q"] + command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, OMP_WAIT_POLICY="passive"))
    return time.perf_counter() - start


def main():
    build = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    geo = os.path.join(build, "dorvelune-geo")
    program = os.path.join(build, "dorvelune")
    site = make_site(build, size)
    dem, rivers, mask = (os.path.join(site, name) for name in ("dem.tif", "rivers.gpkg", "mask.tif"))
    work = tempfile.mkdtemp(prefix="geo-bench-", dir=build)
    try:
        translate = timed(["gdal_translate", "-q", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", "-co",
                           "PREDICTOR=2", "-co", "NUM_THREADS=ALL_CPUS", dem, os.path.join(work, "copy.tif")],
                          runs=3)
        rows = []
        for n in SIZES:
            smooth = timed([geo, "-q", "smooth", dem, os.path.join(work, "smooth.tif"), "-n", str(n), "--rivers",
                            rivers], runs=3)
            rows.append((n, smooth, four_steps(geo, program, dem, rivers, n, work), grass(dem, mask, n, work),
                         saga(dem, mask, n, work)))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def cell(seconds, smooth):
        return "not run" if seconds is None else "%.2f s (%.1f x)" % (seconds, seconds / smooth)

    print("%d x %d 16-bit DEFLATE tiled GeoTIFF, %d cores; gdal_translate %.2f s\n" % (size, size, CORES, translate))
    print("| n | smooth | smooth / gdal_translate | four-step path | GRASS 8.2 | SAGA |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n, smooth, steps, grass_time, saga_time in rows:
        print("| %d | %.2f s | %.2f | %s | %s | %s |" % (n, smooth, smooth / translate, cell(steps, smooth),
                                                        cell(grass_time, smooth), cell(saga_time, smooth)))


if __name__ == "__main__":
    main()
