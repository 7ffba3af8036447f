"""Nodata and float DEMs: nodata cells stay nodata and enter no window, a
window that holds nodata is renormalised over its valid cells, float DEMs
keep their decimals, masked arrays are masked likewise, and rounding to the
nearest integer; against a plain loop over the definition written here."""

import math

import dask.array as da
import numpy as np
import pytest
import rioxarray  # noqa: F401  (the .rio accessor)
import xarray as xr

import dorvelune

NODATA = -9999


def window_first(cell, n, size):
    """The first cell of the window along one axis: n + 1 cells around the
    cell, shifted, never shrunk, at the borders."""
    first = cell - n // 2
    return min(max(first, 0), size - 1 - n)


def weights(cell, first, n):
    t = (cell - first) / n
    return [math.comb(n, k) * t**k * (1 - t) ** (n - k) for k in range(n + 1)]


def renormalised(dem, valid, i, j, n):
    """The estimate at (i, j) over the valid cells of its window, in double
    precision: the weighted mean of the valid cells."""
    lines, columns = dem.shape
    top, left = window_first(i, n, lines), window_first(j, n, columns)
    u, v = weights(i, top, n), weights(j, left, n)
    z = w = 0.0
    for ii in range(n + 1):
        for jj in range(n + 1):
            if valid[top + ii, left + jj]:
                z += u[ii] * v[jj] * float(dem[top + ii, left + jj])
                w += u[ii] * v[jj]
    window = dem[top:top + n + 1, left:left + n + 1][valid[top:top + n + 1, left:left + n + 1]]
    return z / w, window, valid[top:top + n + 1, left:left + n + 1].all()


def bordered_dem(rng, shape, dtype):
    """Terrain with a nodata border of uneven width and scattered holes."""
    lines, columns = shape
    terrain = 300 + np.cumsum(np.cumsum(rng.normal(0, 2, size=shape), axis=0), axis=1) / 10
    valid = np.ones(shape, dtype=bool)
    for i in range(lines):
        valid[i, : 2 + i % 4] = False
    valid[:3] = False
    valid[rng.random(shape) < 0.04] = False
    if np.dtype(dtype).kind == "f":
        dem = terrain.astype(dtype) + np.asarray(0.37, dtype=dtype)
        dem[~valid] = np.nan
    else:
        dem = terrain.astype(dtype)
        dem[~valid] = NODATA
    return dem, valid


CASES = [
    # cells, window
    ("int16", 2),
    ("int16", 5),
    ("int32", 17),
    ("float32", 5),
    ("float64", 33),
]


@pytest.mark.parametrize("cells, n", CASES)
def test_windows_with_nodata_are_renormalised_over_their_valid_cells(cells, n):
    rng = np.random.default_rng(n)
    dem, valid = bordered_dem(rng, (45, 48), cells)
    mask = (rng.random(dem.shape) < 0.1).astype(np.uint8)
    is_float = np.dtype(cells).kind == "f"
    result = dorvelune.smooth(dem, n, mask, nodata=None if is_float else NODATA)
    whole = dorvelune.smooth(np.where(valid, dem, dem[valid].min()).astype(cells), n, mask)
    assert result.dtype == dem.dtype
    renormalised_cells = 0
    for i in range(dem.shape[0]):
        for j in range(dem.shape[1]):
            if not valid[i, j]:
                assert np.isnan(result[i, j]) if is_float else result[i, j] == NODATA
                continue
            if mask[i, j] == 1:
                assert result[i, j] == dem[i, j]
                continue
            estimate, window, whole_window = renormalised(dem, valid, i, j, n)
            if whole_window:
                # A window of valid cells only: the program's estimate, bit for bit.
                assert result[i, j] == whole[i, j]
                continue
            renormalised_cells += 1
            assert window.min() <= result[i, j] <= window.max()
            if is_float:
                assert result[i, j] == pytest.approx(estimate, rel=1e-5)
            else:
                assert abs(int(result[i, j]) - math.trunc(estimate)) <= 1
    assert renormalised_cells > 100


def test_a_masked_array_is_nodata_where_masked_and_masked_likewise():
    dem, valid = bordered_dem(np.random.default_rng(1), (30, 40), np.int16)
    masked = np.ma.masked_array(np.where(valid, dem, 77), mask=~valid)
    result = dorvelune.smooth(masked, 5)
    assert isinstance(result, np.ma.MaskedArray) and result.dtype == np.int16
    assert np.array_equal(np.ma.getmaskarray(result), ~valid)
    expected = dorvelune.smooth(dem, 5, nodata=NODATA)
    assert np.array_equal(result.compressed(), expected[valid])


def test_float_decimals_and_protected_cells_are_kept():
    rng = np.random.default_rng(8)
    dem = (500 + rng.random((25, 30)) * 10).astype(np.float32)
    mask = np.zeros(dem.shape, dtype=bool)
    mask[10] = True
    result = dorvelune.smooth(dem, 4, mask)
    assert result.dtype == np.float32
    assert np.array_equal(result[mask], dem[mask])
    assert np.any(result != np.floor(result))
    as_float64 = dorvelune.smooth(dem.astype(np.float64), 4, mask)
    assert as_float64.dtype == np.float64 and np.array_equal(as_float64, result.astype(np.float64))


@pytest.mark.parametrize("value", [120, -7])
def test_rounding_to_nearest_keeps_a_flat_area_where_truncation_lowers_it(value):
    dem = np.full((30, 30), value, dtype=np.int16)
    dem[0, 0] = value + 1  # one cell off, so that the window is not exactly flat everywhere
    truncated = dorvelune.smooth(dem, 9, rounding="truncate")
    nearest = dorvelune.smooth(dem, 9, rounding="nearest")
    assert np.array_equal(dorvelune.smooth(dem, 9), nearest)  # the default
    assert np.count_nonzero(nearest[10:, 10:] == value) == 400
    difference = nearest.astype(int) - truncated.astype(int)
    assert set(np.unique(difference)) <= ({0, 1} if value > 0 else {0, -1})


@pytest.mark.parametrize("chunks", [(1, -1), (7, 9), (-1, -1)], ids=["one line", "blocks", "one block"])
@pytest.mark.parametrize("cells", ["int16", "float32"])
def test_dask_gives_the_cells_in_memory(cells, chunks):
    dem, _ = bordered_dem(np.random.default_rng(4), (40, 33), cells)
    nodata = None if cells == "float32" else NODATA
    expected = dorvelune.smooth(dem, 6, nodata=nodata)
    result = dorvelune.smooth(da.from_array(dem, chunks=chunks), 6, nodata=nodata).compute(scheduler="threads")
    assert np.array_equal(result, expected, equal_nan=True)


def test_xarray_takes_its_nodata_from_rioxarray():
    dem, _ = bordered_dem(np.random.default_rng(5), (30, 31), np.int16)
    array = xr.DataArray(dem, dims=("y", "x")).rio.write_nodata(NODATA)
    result = dorvelune.smooth(array.chunk(8), 5)
    assert result.rio.nodata == NODATA
    assert np.array_equal(result.values, dorvelune.smooth(dem, 5, nodata=NODATA))


def test_a_dask_masked_array_is_refused_rather_than_read_without_its_masks():
    dem = da.ma.masked_equal(da.from_array(np.arange(100, dtype=np.int16).reshape(10, 10), chunks=5), 3)
    with pytest.raises(ValueError, match="^dem is a dask masked array, whose masks are not read: give nodata=v instead$"):
        dorvelune.smooth(dem, 3)


def test_xarray_masked_by_rioxarray_keeps_its_nan_cells(tmp_path):
    dem, valid = bordered_dem(np.random.default_rng(6), (30, 31), np.int16)
    xr.DataArray(dem, dims=("y", "x")).rio.write_nodata(NODATA).rio.to_raster(tmp_path / "dem.tif")
    masked = rioxarray.open_rasterio(tmp_path / "dem.tif", masked=True).squeeze("band", drop=True)
    result = dorvelune.smooth(masked, 5)
    assert result.dtype == masked.dtype and np.array_equal(np.isnan(result.values), ~valid)
    assert result.rio.encoded_nodata == NODATA


@pytest.mark.parametrize("cells", [np.int16, np.float32])
def test_a_result_equal_to_the_nodata_value_is_moved_beside_it(cells):
    """Land and sea cells of +1 and -1 beside a nodata sea of 0 smooth to 0:
    no valid cell of the result reads as nodata, and a masked result masks
    only the nodata cells."""
    dem = np.where(np.indices((20, 24)).sum(axis=0) % 2 == 1, 1, -1).astype(cells)
    dem[:, :3] = 0
    result = dorvelune.smooth(dem, 4, nodata=0)
    assert np.array_equal(result == 0, dem == 0)
    moved = (dem != 0) & (np.abs(result) <= 1)
    assert np.count_nonzero(moved) > 0
    masked = dorvelune.smooth(np.ma.masked_array(dem, mask=np.zeros(dem.shape, bool)), 4, nodata=0)
    assert np.array_equal(np.ma.getmaskarray(masked), dem == 0)
