"""dorvelune.smooth on xarray DataArrays, numpy- or dask-backed: the cells of
the in-memory smoothing, and the coordinates, attributes, name, CRS,
transform and nodata of the DEM on the result."""

import dask.array as da
import numpy as np
import pytest
import rioxarray  # noqa: F401  (the .rio accessor)
import xarray as xr
from affine import Affine

import dorvelune

rng = np.random.default_rng(21)
CELLS = rng.integers(0, 4000, size=(60, 45), dtype=np.uint16)
MASK = rng.integers(0, 2, size=(60, 45), dtype=np.uint8)
TRANSFORM = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0)


def georeferenced(cells):
    lines, columns = cells.shape
    dem = xr.DataArray(
        cells,
        dims=("y", "x"),
        coords={"y": 4000000.0 - 15.0 - 30.0 * np.arange(lines), "x": 500000.0 + 15.0 + 30.0 * np.arange(columns)},
        name="elevation",
        attrs={"units": "m", "long_name": "height above sea level"},
    )
    return dem.rio.write_crs("EPSG:32616").rio.write_transform(TRANSFORM).rio.write_nodata(0)


BACKINGS = {
    "numpy": lambda a: a,
    "dask": lambda a: a.chunk({"y": 7, "x": 20}),
}
MASKS = {
    "numpy": lambda: MASK,
    "xarray": lambda: xr.DataArray(MASK, dims=("y", "x")),
    "dask-backed xarray": lambda: xr.DataArray(da.from_array(MASK, chunks=11), dims=("y", "x")),
}


@pytest.mark.parametrize("mask", MASKS, ids=list(MASKS))
@pytest.mark.parametrize("backing", BACKINGS, ids=list(BACKINGS))
def test_cells_and_metadata_are_kept(backing, mask):
    dem = BACKINGS[backing](georeferenced(CELLS))
    result = dorvelune.smooth(dem, 5, MASKS[mask]())

    assert isinstance(result, xr.DataArray) and result.dtype == np.uint16
    assert isinstance(result.data, da.Array) == (backing == "dask")
    assert np.array_equal(result.values, dorvelune.smooth(CELLS, 5, MASK))
    assert result.dims == dem.dims and result.name == "elevation"
    assert result.attrs == dem.attrs
    for name in ("x", "y", "spatial_ref"):
        assert result.coords[name].equals(dem.coords[name])
    assert result.rio.crs == dem.rio.crs and result.rio.crs.to_epsg() == 32616
    assert result.rio.transform() == TRANSFORM
    assert result.rio.nodata == 0


def test_the_dem_is_left_as_it_was():
    dem = georeferenced(CELLS.copy())
    before = dem.copy(deep=True)
    dorvelune.smooth(dem, 3)
    assert dem.identical(before)


def test_refusals_are_those_of_numpy():
    with pytest.raises(ValueError, match=r"^mask has shape \(59, 45\) but dem has shape \(60, 45\): they must be the same$"):
        dorvelune.smooth(georeferenced(CELLS).chunk(10), 3, xr.DataArray(MASK[1:], dims=("y", "x")))
    with pytest.raises(ValueError, match=r"^window size 34 is too large: the smoothing serves window sizes 2 to 33$"):
        dorvelune.smooth(georeferenced(CELLS), 34)
