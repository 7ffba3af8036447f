"""Every GDAL cell type through dorvelune-geo smooth and through
dorvelune.smooth: both accept and refuse the same types and values, give
the same cells in the DEM's own type, and those cells are the estimates of a
plain loop over the definition written here, rounded to the nearest integer
(halves away from zero) for integer DEMs."""

import math
import os
import subprocess

import numpy as np
import pytest
from osgeo import gdal

import dorvelune
from program import binary_environment

gdal.UseExceptions()

LINES, COLUMNS, WINDOW = 9, 11, 2
BEYOND = "beyond the 32-bit integers (-2147483648 to 2147483647) it is smoothed in"


def window_first(cell, n, size):
    return min(max(cell - n // 2, 0), size - 1 - n)


def weights(n, k):
    t = k / n
    return [math.comb(n, i) * t**i * (1 - t) ** (n - i) for i in range(n + 1)]


def plain_estimates(dem, valid, n):
    """The Bezier surface of each cell's window at the cell, over the valid
    cells of the window (renormalised by their weights, within their range);
    a cell's own weight is never 0, so a valid cell's window always has
    weight. Nodata cells are left NaN."""
    lines, columns = dem.shape
    out = np.full(dem.shape, np.nan)
    for i in range(lines):
        for j in range(columns):
            if not valid[i, j]:
                continue
            y0, x0 = window_first(i, n, lines), window_first(j, n, columns)
            u, v = weights(n, i - y0), weights(n, j - x0)
            z = w = 0.0
            held = []
            for a in range(n + 1):
                for b in range(n + 1):
                    if valid[y0 + a, x0 + b]:
                        z += u[a] * v[b] * float(dem[y0 + a, x0 + b])
                        w += u[a] * v[b]
                        held.append(float(dem[y0 + a, x0 + b]))
            out[i, j] = min(max(z / w, min(held)), max(held))
    return out


def nearest(x):
    return math.copysign(math.floor(abs(x) + 0.5), x)


# numpy type, GDAL type, the DEM's cells, its nodata value.
rng = np.random.default_rng(27)
SMALL = rng.integers(0, 200, size=(LINES, COLUMNS))
SIGNED = rng.integers(-120, 120, size=(LINES, COLUMNS))
REAL = rng.uniform(-50, 50, size=(LINES, COLUMNS))
with_nodata = SIGNED.astype(np.int64)
with_nodata[3, 4] = with_nodata[0, 0] = np.iinfo(np.int64).min
ACCEPTED = {
    "Byte": (np.uint8, gdal.GDT_Byte, SMALL, None),
    "Int8": (np.int8, gdal.GDT_Byte, SIGNED, None),
    "UInt16": (np.uint16, gdal.GDT_UInt16, SMALL * 300, None),
    "Int16": (np.int16, gdal.GDT_Int16, SIGNED * 5, None),
    "UInt32": (np.uint32, gdal.GDT_UInt32, SMALL * 1000, None),
    "Int32": (np.int32, gdal.GDT_Int32, SIGNED * 1000, None),
    "UInt64": (np.uint64, gdal.GDT_UInt64, SMALL, None),
    "Int64": (np.int64, gdal.GDT_Int64, SIGNED, None),
    "Int64 with nodata beyond 32 bits": (np.int64, gdal.GDT_Int64, with_nodata, int(np.iinfo(np.int64).min)),
    "UInt64 with nodata beyond 32 bits": (np.uint64, gdal.GDT_UInt64, np.where(SMALL > 190, 2**64 - 1, SMALL),
                                          2**64 - 1),
    "Float32": (np.float32, gdal.GDT_Float32, REAL, None),
    "Float64": (np.float64, gdal.GDT_Float64, REAL, None),
}
REFUSED = {
    "UInt32 beyond 32 bits": (np.uint32, gdal.GDT_UInt32, np.where(SMALL > 190, 3 * 10**9, SMALL), None,
                              f"UInt32 cells with the value 3000000000, {BEYOND}"),
    "Int64 beyond 32 bits": (np.int64, gdal.GDT_Int64, np.where(SMALL > 190, -(2**40), SMALL), None,
                             f"Int64 cells with the value {-(2**40)}, {BEYOND}"),
    "UInt64 beyond 32 bits": (np.uint64, gdal.GDT_UInt64, np.where(SMALL > 190, 2**40 + SMALL, SMALL), None,
                              f"UInt64 cells with values from {2**40 + SMALL[SMALL > 190].min()} to "
                              f"{2**40 + SMALL.max()}, {BEYOND}"),
}


def write_dem(path, dtype, gdal_type, cells, nodata):
    cells = np.asarray(cells).astype(dtype)
    options = ["PIXELTYPE=SIGNEDBYTE"] if dtype == np.int8 else []
    dem = gdal.GetDriverByName("GTiff").Create(str(path), COLUMNS, LINES, 1, gdal_type, options=options)
    dem.SetGeoTransform([500000, 30, 0, 4100000, 0, -30])
    band = dem.GetRasterBand(1)
    band.WriteArray(cells.view(np.uint8) if dtype == np.int8 else cells)
    if nodata is not None:
        if gdal_type == gdal.GDT_Int64:
            band.SetNoDataValueAsInt64(nodata)
        elif gdal_type == gdal.GDT_UInt64:
            band.SetNoDataValueAsUInt64(nodata)
        else:
            band.SetNoDataValue(nodata)
    dem = None
    return cells


def geo_smooth(dem, out):
    return subprocess.run([os.environ["DORVELUNE_GEO_BINARY"], "-q", "smooth", str(dem), str(out), "-n",
                           str(WINDOW)], capture_output=True, text=True, env=binary_environment())


def read_cells(path, dtype):
    written = gdal.Open(str(path))
    band = written.GetRasterBand(1)
    cells = band.ReadAsArray()
    if dtype == np.int8:
        assert band.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE") == "SIGNEDBYTE"
        cells = cells.view(np.int8)
    return cells, band


@pytest.mark.parametrize("name", ACCEPTED)
def test_every_type_gives_the_plain_loops_cells_in_its_own_type(tmp_path, name):
    dtype, gdal_type, cells, nodata = ACCEPTED[name]
    cells = write_dem(tmp_path / "dem.tif", dtype, gdal_type, cells, nodata)
    done = geo_smooth(tmp_path / "dem.tif", tmp_path / "out.tif")
    assert done.returncode == 0, done.stderr
    by_geo, band = read_cells(tmp_path / "out.tif", dtype)
    assert band.DataType == gdal_type
    by_python = dorvelune.smooth(cells, WINDOW, nodata=nodata)
    assert by_python.dtype == dtype and by_geo.dtype == dtype
    assert np.array_equal(by_geo, by_python, equal_nan=True)

    valid = np.ones(cells.shape, dtype=bool) if nodata is None else cells != np.array(nodata).astype(dtype)
    expected = plain_estimates(cells, valid, WINDOW)
    if np.issubdtype(dtype, np.floating):
        assert np.allclose(by_python, expected, rtol=1e-6, atol=1e-5)
        return
    for i, j in np.ndindex(cells.shape):
        want = int(cells[i, j]) if not valid[i, j] else int(nearest(expected[i, j]))
        assert int(by_python[i, j]) == want, (i, j, expected[i, j])


@pytest.mark.parametrize("name", REFUSED)
def test_values_beyond_32_bits_are_refused_by_both_and_never_saturated(tmp_path, name):
    dtype, gdal_type, cells, nodata, words = REFUSED[name]
    cells = write_dem(tmp_path / "dem.tif", dtype, gdal_type, cells, nodata)
    count = np.count_nonzero(SMALL > 190)
    done = geo_smooth(tmp_path / "dem.tif", tmp_path / "out.tif")
    assert done.returncode == 1
    assert done.stderr == f"dorvelune-geo: {tmp_path / 'dem.tif'} has {count} {words}; nothing was written\n"
    assert not (tmp_path / "out.tif").exists()
    with pytest.raises(ValueError, match=f"^dem has {count} {words}$".replace("(", r"\(").replace(")", r"\)")):
        dorvelune.smooth(cells, WINDOW)


def test_complex_cells_are_refused_by_both(tmp_path):
    dem = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "dem.tif"), COLUMNS, LINES, 1, gdal.GDT_CInt16)
    dem.SetGeoTransform([500000, 30, 0, 4100000, 0, -30])
    dem = None
    done = geo_smooth(tmp_path / "dem.tif", tmp_path / "out.tif")
    assert (done.returncode, done.stderr) == (1, f"dorvelune-geo: {tmp_path / 'dem.tif'} holds complex CInt16 cells, "
                                                 "not elevations\n")
    with pytest.raises(ValueError, match="not complex64$"):
        dorvelune.smooth(np.zeros((LINES, COLUMNS), dtype=np.complex64), WINDOW)


def test_infinities_are_nodata_in_both(tmp_path):
    cells = REAL.astype(np.float32)
    cells[4, 5], cells[0, 1] = np.inf, -np.inf
    write_dem(tmp_path / "dem.tif", np.float32, gdal.GDT_Float32, cells, -9999.0)
    done = subprocess.run([os.environ["DORVELUNE_GEO_BINARY"], "smooth", str(tmp_path / "dem.tif"),
                           str(tmp_path / "out.tif"), "-n", str(WINDOW)], capture_output=True, text=True,
                          env=binary_environment())
    assert done.returncode == 0, done.stderr
    assert "97 cells smoothed, 0 kept (rivers or mask), 2 nodata; " in done.stdout
    assert "2 of the nodata cells held an infinity\n" in done.stdout
    by_geo, _ = read_cells(tmp_path / "out.tif", np.float32)
    by_python = dorvelune.smooth(cells, WINDOW, nodata=-9999.0)
    assert np.array_equal(by_geo, by_python)
    assert by_geo[4, 5] == by_geo[0, 1] == -9999.0
    assert np.isfinite(by_geo).all()
    expected = plain_estimates(cells, np.isfinite(cells), WINDOW)
    finite = np.isfinite(cells)
    assert np.allclose(by_python[finite], expected[finite], rtol=1e-6, atol=1e-5)


def test_infinities_are_nodata_without_a_nodata_value():
    """No validity given: the engine itself leaves the infinities out, as NaN."""
    cells = REAL.astype(np.float32)
    cells[4, 5], cells[0, 1] = np.inf, -np.inf
    result = dorvelune.smooth(cells, WINDOW)
    finite = np.isfinite(cells)
    assert np.isnan(result[~finite]).all() and np.isfinite(result[finite]).all()
    expected = plain_estimates(cells, finite, WINDOW)
    assert np.allclose(result[finite], expected[finite], rtol=1e-6, atol=1e-5)
