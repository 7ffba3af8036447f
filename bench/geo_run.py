#!/usr/bin/python3
"""The GeoTIFF benchmark: dorvelune-geo smooth against the file format's own
floor and the GIS tools, all rows in one run on one site.

    geo_run.py BUILD_DIR [SIZE [ROUNDS]]

Tiles the sample site into a SIZE x SIZE (10000) 16-bit DEFLATE tiled
GeoTIFF, its rivers (make_geo_site.py) and a Byte mask raster of the rivers
on its grid (gdal_rasterize, outside every timing), then times, file to
file, on all cores, for window sizes 5 and 33:
  - gdal_translate --config GDAL_NUM_THREADS ALL_CPUS -co TILED=YES
    -co COMPRESS=DEFLATE -co PREDICTOR=2 -co NUM_THREADS=ALL_CPUS of the
    DEM: decoding and encoding on every core, the format's floor; the same
    copy of smooth's own output, since smoothed cells cost DEFLATE more than
    the DEM's: the floor for the cells smooth writes;
  - dorvelune-geo smooth DEM OUT -n N --mask MASK, and with --rivers RIVERS;
  - gdal_translate -of COG with the same compression and threads, and
    smooth --of COG, with the COG's default resampling and with AVERAGE;
  - the phases: gdal_translate and smooth with -co COMPRESS=NONE, so that
    decoding is the uncompressed copy, smoothing what smooth adds to it, and
    encoding what the compression adds to smooth;
  - GRASS 8.2's whole path: r.in.gdal of the DEM and of the mask, r.null
    setnull=1 on the mask (r.neighbors smooths only where its selection is
    not NULL), r.neighbors method=average size=N nprocs=cores, r.out.gdal
    tiled DEFLATE, in one session of a location made from the DEM;
  - the Orfeo ToolBox (otb-bin): for n = 5 otbcli_BandMathX
    "im2b1==1 ? im1b1 : mean(im1b1N5x5)"; for n = 33 otbcli_Smoothing
    -type mean -type.mean.radius 16 to a float file, then otbcli_BandMath
    for the blend; tiled DEFLATE output;
  - SAGA, n = 5 only: import, Simple Filter (square kernel of radius 2), a
    grid-calculator blend that keeps the mask's cells, export. Its OpenMP
    threads wait passively (OMP_WAIT_POLICY=passive).
Then the same cells as very wide rasters (400000 x 200 and 40000 x 2000
against 8000 x 10000, cut from the DEM), with smooth's peak resident memory.
Every row runs once a round, ROUNDS (3) rounds one after the other: the
figures are the medians. GRASS's, OTB's and SAGA's means are box means:
not the same smoothing, the same task. Prints Markdown tables.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "tests", "data", "jacksboro")
SIZES = [5, 33]
CORES = os.cpu_count() or 1
DEFLATE = ["-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2", "-co", "NUM_THREADS=ALL_CPUS"]
ON_EVERY_CORE = ["--config", "GDAL_NUM_THREADS", "ALL_CPUS"]
WIDE = [(200, 400000), (2000, 40000), (8000, 10000)]


def run(command, env=None):
    """Seconds and peak resident MiB of one command, which must succeed."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    error = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(command), error[-2000:]))
    return elapsed, usage.ru_maxrss / 1024


def seconds(commands, env=None):
    total = 0
    for command in commands:
        total += run(command, env)[0]
    return total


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


def wide_names(site):
    return [os.path.join(site, "wide-%dx%d.tif" % (columns, lines)) for lines, columns in WIDE]


def make_wide(site):
    """The DEM's first 8000 lines cut into strips laid side by side, each
    other one mirrored so that the terrain runs on across the seams. Made in
    a process of its own: a child's peak resident memory starts from its
    parent's at the fork, and the strips take hundreds of MiB."""
    names = wide_names(site)
    if not all(os.path.exists(name) for name in names):
        subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--make-wide", site], check=True)
    return names


def write_wide(site, names):
    import numpy as np
    from osgeo import gdal
    gdal.UseExceptions()
    source = gdal.Open(os.path.join(site, "dem.tif"))
    cells = source.GetRasterBand(1).ReadAsArray(0, 0, 10000, 8000)
    for (lines, _), name in zip(WIDE, names):
        strips = [cells[k * lines:(k + 1) * lines] for k in range(8000 // lines)]
        wide = np.concatenate([s if k % 2 == 0 else s[:, ::-1] for k, s in enumerate(strips)], axis=1)
        out = gdal.GetDriverByName("GTiff").Create(name, wide.shape[1], wide.shape[0], 1, gdal.GDT_Int16,
                                                   ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=2",
                                                    "NUM_THREADS=ALL_CPUS"])
        out.SetGeoTransform(source.GetGeoTransform())
        out.SetProjection(source.GetProjection())
        out.GetRasterBand(1).WriteArray(wide)
        out = None


def grass(dem, mask, n, work):
    database = os.path.join(work, "grassdata")
    shutil.rmtree(database, ignore_errors=True)
    os.makedirs(database)
    location = os.path.join(database, "site")
    subprocess.run(["grass", "-c", dem, "-e", location], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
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
                % (dem, mask, n, CORES, os.path.join(work, "grass.tif")))
    return seconds([["grass", os.path.join(location, "PERMANENT"), "--exec", "bash", script]])


def orfeo(dem, mask, n, work):
    out = os.path.join(work, "otb.tif") + "?&gdal:co:TILED=YES&gdal:co:COMPRESS=DEFLATE&gdal:co:PREDICTOR=2"
    if n == 5:
        return seconds([["otbcli_BandMathX", "-il", dem, mask, "-out", out, "int16", "-exp",
                         "im2b1==1 ? im1b1 : mean(im1b1N5x5)"]])
    mean = os.path.join(work, "otb_mean.tif")
    return seconds([["otbcli_Smoothing", "-in", dem, "-out", mean, "float", "-type", "mean",
                     "-type.mean.radius", str(n // 2)],
                    ["otbcli_BandMath", "-il", dem, mask, mean, "-out", out, "int16", "-exp",
                     "im2b1==1 ? im1b1 : im3b1"]])


def saga(dem, mask, n, work):
    g = lambda name: os.path.join(work, name + ".sgrd")
    commands = [["io_gdal", "0", "-FILES", dem, "-GRIDS", g("dem")],
                ["io_gdal", "0", "-FILES", mask, "-GRIDS", g("mask")],
                ["grid_filter", "0", "-INPUT", g("dem"), "-RESULT", g("mean"), "-METHOD", "0",
                 "-KERNEL_TYPE", "0", "-KERNEL_RADIUS", str(n // 2)],
                ["grid_calculus", "1", "-GRIDS", ";".join([g("dem"), g("mean"), g("mask")]),
                 "-FORMULA", "ifelse(eq(g3,1),g1,g2)", "-USE_NODATA", "1", "-TYPE", "5", "-RESULT", g("blend")],
                ["io_gdal", "2", "-GRIDS", g("blend"), "-FILE", os.path.join(work, "saga.tif"),
                 "-OPTIONS", "TILED=YES COMPRESS=DEFLATE PREDICTOR=2 NUM_THREADS=ALL_CPUS"]]
    return seconds([["saga_cmd", "-f=q"] + c for c in commands], dict(os.environ, OMP_WAIT_POLICY="passive"))


def rows_of(geo, site, wide, work):
    """Every row: its key and what times it (seconds, peak MiB)."""
    dem, rivers, mask = (os.path.join(site, name) for name in ("dem.tif", "rivers.gpkg", "mask.tif"))
    out = os.path.join(work, "out.tif")
    rows = [("translate", lambda: run(["gdal_translate", "-q"] + ON_EVERY_CORE + ["-co", "TILED=YES"] + DEFLATE +
                                      [dem, out])),
            ("translate cog", lambda: run(["gdal_translate", "-q", "-of", "COG"] + ON_EVERY_CORE + DEFLATE +
                                          [dem, out])),
            ("translate cog average", lambda: run(["gdal_translate", "-q", "-of", "COG"] + ON_EVERY_CORE + DEFLATE +
                                                  ["-co", "RESAMPLING=AVERAGE", dem, out])),
            ("translate none", lambda: run(["gdal_translate", "-q"] + ON_EVERY_CORE +
                                           ["-co", "TILED=YES", "-co", "COMPRESS=NONE", dem, out]))]
    for n in SIZES:
        smooth = [geo, "-q", "smooth", dem, out, "-n", str(n)]
        # smooth's own output, copied as the DEM is: the floor for the cells it writes.
        smoothed = os.path.join(work, "smoothed-%d.tif" % n)
        run([geo, "-q", "smooth", dem, smoothed, "-n", str(n), "--mask", mask])
        rows.append((("translate smoothed", n),
                     lambda s=smoothed: run(["gdal_translate", "-q"] + ON_EVERY_CORE + ["-co", "TILED=YES"] + DEFLATE +
                                            [s, out])))
        rows += [(("smooth", n), lambda s=smooth: run(s + ["--mask", mask])),
                 (("rivers", n), lambda s=smooth: run(s + ["--rivers", rivers])),
                 (("cog", n), lambda s=smooth: run(s + ["--mask", mask, "--of", "COG"])),
                 (("cog average", n),
                  lambda s=smooth: run(s + ["--mask", mask, "--of", "COG", "--co", "RESAMPLING=AVERAGE"])),
                 (("none", n), lambda s=smooth: run(s + ["--mask", mask, "--co", "COMPRESS=NONE"]))]
        for tool, path in (("grass", grass), ("otb", orfeo)):
            rows.append(((tool, n), lambda p=path, n=n: (p(dem, mask, n, work), 0)))
        if n == 5:
            rows.append(((("saga", n)), lambda n=n: (saga(dem, mask, n, work), 0)))
        for name, (lines, columns) in zip(wide, WIDE):
            rows.append((("wide", n, columns, lines),
                         lambda name=name, n=n: run([geo, "-q", "smooth", name, out, "-n", str(n)])))
    return rows


def main():
    build = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    for tool in ("grass", "otbcli_BandMathX", "saga_cmd", "gdal_translate"):
        if shutil.which(tool) is None:
            sys.exit("%s is missing: the benchmark needs gdal-bin, grass-core, otb-bin and saga" % tool)
    geo = os.path.join(build, "dorvelune-geo")
    site = make_site(build, size)
    wide = make_wide(site)
    work = tempfile.mkdtemp(prefix="geo-bench-", dir=build)
    times, peaks = {}, {}
    try:
        rows = rows_of(geo, site, wide, work)
        for _ in range(rounds):
            for key, timed in rows:
                elapsed, peak = timed()
                times.setdefault(key, []).append(elapsed)
                peaks.setdefault(key, []).append(peak)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    t = {key: statistics.median(values) for key, values in times.items()}
    m = {key: max(values) for key, values in peaks.items()}
    print_tables(t, m, size, rounds)


def print_tables(t, m, size, rounds):
    translate, cog = t["translate"], t["translate cog"]
    print("%d x %d 16-bit DEFLATE tiled GeoTIFF, %d cores, medians of %d rounds\n" % (size, size, CORES, rounds))
    print("gdal_translate, decoding and encoding on every core: %.2f s; -of COG: %.2f s\n" % (translate, cog))
    print("| n | smooth --mask | / gdal_translate | / gdal_translate of its output | smooth --rivers | "
          "/ gdal_translate | smooth --of COG | / gdal_translate -of COG | GRASS 8.2 | OTB | SAGA |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in SIZES:
        smooth = t[("smooth", n)]
        tool = lambda key: "%.2f s (%.1f x)" % (t[key], t[key] / smooth) if key in t else "not run"
        own = t[("translate smoothed", n)]
        print("| %d | %.2f s | %.2f | %.2f (%.2f s) | %.2f s | %.2f | %.2f s | %.2f | %s | %s | %s |" % (
            n, smooth, smooth / translate, smooth / own, own, t[("rivers", n)], t[("rivers", n)] / translate, t[("cog", n)],
            t[("cog", n)] / cog, tool(("grass", n)), tool(("otb", n)), tool(("saga", n))))
    average = t["translate cog average"]
    print("\nWith --co RESAMPLING=AVERAGE (the default is CUBIC): gdal_translate -of COG %.2f s; "
          "smooth --of COG %s.\n" % (average, ", ".join("n = %d %.2f s (%.2f)" % (n, t[("cog average", n)],
                                                                                 t[("cog average", n)] / average)
                                                        for n in SIZES)))
    print("\nPhases (smooth --mask): decoding is gdal_translate's uncompressed copy (%.2f s), smoothing what "
          "smooth adds to it, encoding what the compression adds to smooth.\n" % t["translate none"])
    print("| n | decoding | smoothing | encoding | bounded by |")
    print("|---:|---:|---:|---:|---|")
    for n in SIZES:
        decoding = t["translate none"]
        smoothing = t[("none", n)] - decoding
        encoding = t[("smooth", n)] - t[("none", n)]
        phases = {"decoding": decoding, "smoothing": smoothing, "encoding": encoding}
        print("| %d | %.2f s | %.2f s | %.2f s | %s |" % (n, decoding, smoothing, encoding,
                                                          max(phases, key=phases.get)))
    print("\nThe same cells as wide rasters (no mask): smooth's time and peak resident memory.\n")
    print("| n | columns x lines | smooth | / 10000 x 8000 | peak memory |")
    print("|---:|---|---:|---:|---:|")
    for n in SIZES:
        tall = t[("wide", n, 10000, 8000)]
        for lines, columns in WIDE:
            key = ("wide", n, columns, lines)
            print("| %d | %d x %d | %.2f s | %.2f | %.0f MiB |" % (n, columns, lines, t[key], t[key] / tall, m[key]))
    print_targets(t, m)


def print_targets(t, m):
    """The targets, each met or missed by this run's medians."""
    translate = t["translate"]
    verdict = lambda ok: "met" if ok else "**missed**"
    print("\n| target | result |")
    print("|---|---|")
    for n, most in ((5, 1.1), (33, 1.25)):
        ratio = t[("smooth", n)] / translate
        print("| smooth --mask at most %.2f times gdal_translate on every core, n = %d | %s: %.2f |" % (
            most, n, verdict(ratio <= most), ratio))
    for n in SIZES:
        ratio = t[("wide", n, 400000, 200)] / t[("wide", n, 10000, 8000)]
        peak = m[("wide", n, 400000, 200)]
        print("| 400000 x 200 at most 1.5 times 10000 x 8000, in less than 512 MiB, n = %d | %s: %.2f, %.0f MiB |" % (
            n, verdict(ratio <= 1.5 and peak < 512), ratio, peak))


if __name__ == "__main__":
    if sys.argv[1] == "--make-wide":
        write_wide(sys.argv[2], wide_names(sys.argv[2]))
    else:
        main()
