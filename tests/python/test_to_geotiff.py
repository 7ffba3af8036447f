"""dorvelune.to_geotiff: the GeoTIFF that GDAL writes of the same cells,
tile for tile, whatever the chunks, the scheduler and the tiles; whole or
nothing at the output."""

import math

import dask
import dask.array as da
import numpy as np
import pytest
import rioxarray  # noqa: F401  (the .rio accessor)
import xarray
from dask.distributed import Client, LocalCluster
from osgeo import gdal, osr

import dorvelune

gdal.UseExceptions()

GEOTRANSFORM = (512000.0, 10.0, 0.0, 3650000.0, 0.0, -10.0)
LINES, COLUMNS = 300, 250


def utm_wkt():
    crs = osr.SpatialReference()
    crs.ImportFromEPSG(32614)
    return crs.ExportToWkt()


def dem_of(dtype, nodata, seed=5):
    """A rough terrain with nodata holes, and a river mask of its grid."""
    rng = np.random.default_rng(seed)
    terrain = np.cumsum(rng.integers(-3, 4, size=(LINES, COLUMNS)), axis=1) + 800
    cells = terrain.astype(dtype) if np.dtype(dtype).kind != "f" else (terrain / 3).astype(dtype)
    cells[rng.random(cells.shape) < 0.01] = nodata
    mask = (rng.random(cells.shape) < 0.2).astype(np.uint8)
    return cells, mask


def default_options(dtype):
    predictor = "3" if np.dtype(dtype).kind == "f" else "2"
    return ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=" + predictor, "BIGTIFF=IF_SAFER"]


def gdal_file(path, cells, options=(), nodata=None, geotransform=None, wkt=None):
    """cells written by GDAL itself, with to_geotiff's default options."""
    dtype = np.dtype(cells.dtype)
    options = default_options(dtype) + list(options)
    if dtype == np.int8:  # GDAL's signed bytes
        cells, gdal_type, options = cells.view(np.uint8), gdal.GDT_Byte, options + ["PIXELTYPE=SIGNEDBYTE"]
    else:
        from osgeo import gdal_array

        gdal_type = gdal_array.NumericTypeCodeToGDALTypeCode(dtype)
    file = gdal.GetDriverByName("GTiff").Create(str(path), cells.shape[1], cells.shape[0], 1, gdal_type, options)
    if geotransform is not None:
        file.SetGeoTransform(geotransform)
    if wkt is not None:
        file.SetProjection(wkt)
    band = file.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(cells)
    file = None


def statistics_of(cells, nodata):
    """GDAL's STATISTICS_* of the valid cells, from their definition."""
    values = cells.astype(np.float64).ravel()
    valid = values[~np.isnan(values)] if nodata is None else values[~np.isnan(values) & (values != nodata)]
    mean = valid.sum() / valid.size
    return {
        "STATISTICS_MINIMUM": valid.min(),
        "STATISTICS_MAXIMUM": valid.max(),
        "STATISTICS_MEAN": mean,
        "STATISTICS_STDDEV": math.sqrt(max(0.0, (valid * valid).sum() / valid.size - mean * mean)),
        "STATISTICS_VALID_PERCENT": "%.4g" % (100.0 * valid.size / values.size),
    }


def tiles(path):
    """The compressed bytes of every tile, as the file holds them."""
    file = gdal.Open(str(path))
    band = file.GetRasterBand(1)
    width, height = band.GetBlockSize()
    across, down = -(-band.XSize // width), -(-band.YSize // height)
    data = path.read_bytes()
    found = []
    for y in range(down):
        for x in range(across):
            offset = int(band.GetMetadataItem(f"BLOCK_OFFSET_{x}_{y}", "TIFF"))
            size = int(band.GetMetadataItem(f"BLOCK_SIZE_{x}_{y}", "TIFF"))
            found.append(data[offset:offset + size])
    return found


def assert_same_file(written, expected, cells, nodata):
    """written holds what GDAL's own file holds: cell type, tiles, cells,
    nodata, georeferencing; and the statistics of its cells."""
    ours, theirs = gdal.Open(str(written)), gdal.Open(str(expected))
    band, reference = ours.GetRasterBand(1), theirs.GetRasterBand(1)
    assert (band.DataType, band.GetBlockSize()) == (reference.DataType, reference.GetBlockSize())
    assert band.GetNoDataValue() == reference.GetNoDataValue()
    assert ours.GetGeoTransform(can_return_null=True) == theirs.GetGeoTransform(can_return_null=True)
    assert (ours.GetSpatialRef() is None) == (theirs.GetSpatialRef() is None)
    if theirs.GetSpatialRef() is not None:
        assert ours.GetSpatialRef().IsSame(theirs.GetSpatialRef())
    assert ours.GetMetadata("IMAGE_STRUCTURE") == theirs.GetMetadata("IMAGE_STRUCTURE")
    ours_cells, their_cells = band.ReadAsArray(), reference.ReadAsArray()
    assert ours_cells.dtype == their_cells.dtype and ours_cells.tobytes() == their_cells.tobytes()
    assert tiles(written) == tiles(expected)
    metadata = band.GetMetadata()
    for name, value in statistics_of(cells, nodata).items():
        if isinstance(value, str):
            assert metadata[name] == value
        else:
            assert float(metadata[name]) == pytest.approx(value, rel=1e-12, abs=1e-12), name
    return metadata


@pytest.fixture
def like(tmp_path):
    """A raster of the DEM's grid that gives its georeferencing."""
    path = tmp_path / "like.tif"
    gdal_file(path, np.zeros((LINES, COLUMNS), dtype=np.uint8), geotransform=GEOTRANSFORM, wkt=utm_wkt())
    return path


CHUNKS = [(1, COLUMNS), (7, 100), (300, 60)]
TILES = [[], ["BLOCKXSIZE=16", "BLOCKYSIZE=16"]]


@pytest.mark.parametrize("dtype, nodata", [(np.int16, -9999), (np.float32, -9999.0)], ids=["int16", "float32"])
@pytest.mark.parametrize("options", TILES, ids=["tiles of 256", "tiles of 16"])
def test_blocks_cut_anywhere_give_gdal_own_file(tmp_path, like, dtype, nodata, options):
    dem, mask = dem_of(dtype, nodata)
    expected_cells = dorvelune.smooth(dem, 5, mask, nodata=nodata)
    gdal_file(tmp_path / "gdal.tif", expected_cells, options, nodata, GEOTRANSFORM, utm_wkt())
    written = []
    with dask.config.set(scheduler="threads"):
        for lines, columns in CHUNKS:
            smoothed = dorvelune.smooth(da.from_array(dem, chunks=(lines, columns)), 5, mask, nodata=nodata)
            out = tmp_path / f"out-{lines}.tif"
            dorvelune.to_geotiff(smoothed, out, like=like, nodata=nodata, creation_options=options)
            written.append(assert_same_file(out, tmp_path / "gdal.tif", expected_cells, nodata))
    # The lines are summed apart and folded in their order: the same figures for any blocks.
    assert written[0] == written[1] == written[2]
    # The numpy array, in one block, like= giving its nodata too.
    dorvelune.to_geotiff(expected_cells, tmp_path / "numpy.tif", like=tmp_path / "gdal.tif",
                         creation_options=dict(option.split("=") for option in options))
    assert assert_same_file(tmp_path / "numpy.tif", tmp_path / "gdal.tif", expected_cells, nodata) == written[0]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["gdal.tif", "like.tif", "numpy.tif", "out-1.tif",
                                                                "out-300.tif", "out-7.tif"]


CELL_TYPES = [
    (np.uint8, 255), (np.int8, -128), (np.uint16, None), (np.int32, -2147483648),
    (np.uint32, 7), (np.int64, -1), (np.float64, None),
]


@pytest.mark.parametrize("dtype, nodata", CELL_TYPES, ids=[np.dtype(t).name for t, _ in CELL_TYPES])
def test_every_cell_type_as_gdal_writes_it(tmp_path, dtype, nodata):
    rng = np.random.default_rng(2)
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    if info is None:
        cells = rng.normal(0, 1e6, size=(70, 40)).astype(dtype)
        cells[3, 4] = np.nan
    else:
        cells = rng.integers(max(info.min, -2**40), min(info.max, 2**40), size=(70, 40), dtype=dtype,
                             endpoint=True)
    gdal_file(tmp_path / "gdal.tif", cells, ["BLOCKXSIZE=16", "BLOCKYSIZE=16"], nodata)
    dorvelune.to_geotiff(da.from_array(cells, chunks=(9, 13)), tmp_path / "out.tif", nodata=nodata,
                         creation_options={"BLOCKXSIZE": 16, "BLOCKYSIZE": 16})
    assert_same_file(tmp_path / "out.tif", tmp_path / "gdal.tif", cells, nodata)


def test_a_rioxarray_dataarray_keeps_its_georeferencing_and_nodata(tmp_path):
    dem, mask = dem_of(np.int16, -9999)
    array = xarray.DataArray(dem, dims=("y", "x"), coords={
        "y": GEOTRANSFORM[3] + GEOTRANSFORM[5] * (np.arange(LINES) + 0.5),
        "x": GEOTRANSFORM[0] + GEOTRANSFORM[1] * (np.arange(COLUMNS) + 0.5)})
    array = array.rio.write_crs("EPSG:32614").rio.write_nodata(-9999)
    smoothed = dorvelune.smooth(array, 5, mask)
    expected = smoothed.data
    gdal_file(tmp_path / "gdal.tif", expected, nodata=-9999, geotransform=GEOTRANSFORM, wkt=utm_wkt())
    dorvelune.to_geotiff(smoothed, tmp_path / "numpy.tif")
    dorvelune.to_geotiff(smoothed.chunk({"y": 37, "x": 100}), tmp_path / "dask.tif")
    for name in ("numpy.tif", "dask.tif"):
        assert_same_file(tmp_path / name, tmp_path / "gdal.tif", expected, -9999)
    # Without rioxarray's coordinates nothing is georeferenced, and nodata= stands over _FillValue.
    plain = xarray.DataArray(expected, dims=("y", "x"), attrs={"_FillValue": -9999})
    dorvelune.to_geotiff(plain, tmp_path / "plain.tif", nodata=-32768)
    gdal_file(tmp_path / "plain-gdal.tif", expected, nodata=-32768)
    written = gdal.Open(str(tmp_path / "plain.tif"))
    assert written.GetGeoTransform(can_return_null=True) is None and written.GetSpatialRef() is None
    assert np.array_equal(written.GetRasterBand(1).ReadAsArray(), expected)
    assert written.GetRasterBand(1).GetNoDataValue() == -32768
    # Dimensions that rioxarray does not take for x and y: no georeferencing either.
    dorvelune.to_geotiff(plain.rename({"y": "a", "x": "b"}), tmp_path / "other.tif")
    written = gdal.Open(str(tmp_path / "other.tif"))
    assert written.GetGeoTransform(can_return_null=True) is None and written.GetSpatialRef() is None
    assert written.GetRasterBand(1).GetNoDataValue() == -9999


def test_a_cluster_of_processes_writes_the_file(tmp_path, monkeypatch, like):
    monkeypatch.chdir(tmp_path)
    dem, mask = dem_of(np.int16, -9999)
    gdal_file(tmp_path / "dem.tif", dem, ["BLOCKXSIZE=16", "BLOCKYSIZE=16"], -9999, GEOTRANSFORM, utm_wkt())
    expected = dorvelune.smooth(dem, 5, mask, nodata=-9999)
    gdal_file(tmp_path / "gdal.tif", expected, ["BLOCKXSIZE=32", "BLOCKYSIZE=32"], -9999, GEOTRANSFORM, utm_wkt())
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      local_directory=str(tmp_path / "workers")) as cluster, Client(cluster):
        opened = rioxarray.open_rasterio(tmp_path / "dem.tif", chunks={"y": 23, "x": 64}).squeeze("band", drop=True)
        smoothed = dorvelune.smooth(opened, 5, mask)
        dorvelune.to_geotiff(smoothed, tmp_path / "out.tif", creation_options=["BLOCKXSIZE=32", "BLOCKYSIZE=32"])
        dorvelune.to_geotiff(smoothed, tmp_path / "like.tif.out.tif", like=like,
                             creation_options=["BLOCKXSIZE=32", "BLOCKYSIZE=32"])
    assert_same_file(tmp_path / "like.tif.out.tif", tmp_path / "gdal.tif", expected, -9999)
    # rioxarray's transform is made again from the cells' centres: equal to rounding.
    written = gdal.Open(str(tmp_path / "out.tif"))
    assert written.GetGeoTransform() == pytest.approx(GEOTRANSFORM, rel=1e-12, abs=1e-12)
    assert written.GetSpatialRef().IsSame(gdal.Open(str(tmp_path / "gdal.tif")).GetSpatialRef())
    assert written.GetRasterBand(1).GetNoDataValue() == -9999
    assert np.array_equal(written.GetRasterBand(1).ReadAsArray(), expected)
    assert tiles(tmp_path / "out.tif") == tiles(tmp_path / "gdal.tif")


def failing(block, block_info=None):
    if block_info[0]["chunk-location"][0] == 5:
        raise RuntimeError("a block that fails")
    return block


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_a_failing_task_leaves_nothing_and_a_previous_file_whole(tmp_path, scheduler):
    dem, mask = dem_of(np.int16, -9999)
    cells = da.from_array(dem, chunks=(20, 100)).map_blocks(failing, dtype=dem.dtype)
    with dask.config.set(scheduler=scheduler):
        with pytest.raises(RuntimeError, match="a block that fails"):
            dorvelune.to_geotiff(cells, tmp_path / "new.tif")
        assert list(tmp_path.iterdir()) == []
        previous = tmp_path / "out.tif"
        previous.write_bytes(b"the previous file")
        with pytest.raises(RuntimeError, match="a block that fails"):
            dorvelune.to_geotiff(cells, previous)
    assert previous.read_bytes() == b"the previous file"
    assert list(tmp_path.iterdir()) == [previous]


REFUSALS = [
    (dict(format="COG"), ValueError, "format COG: not yet offered by to_geotiff; write GTiff and convert"),
    (dict(format="PNG"), ValueError, "format 'PNG': to_geotiff writes GTiff"),
    (dict(creation_options=["TILED=NO"]), ValueError, "make no tiled GeoTIFF"),
    (dict(creation_options=["BLOCKXSIZE=17"]), ValueError, "make no tiled GeoTIFF"),
    (dict(creation_options=["COMPRESS"]), ValueError, "the creation option COMPRESS is not NAME=VALUE"),
    (dict(creation_options="TILED=YES"), TypeError, "not a string"),
    (dict(nodata=1.5), ValueError, "nodata 1.5 is not a value of int16 cells"),
    (dict(nodata=40000), ValueError, "nodata 40000 is not a value of int16 cells"),
    (dict(nodata="0"), TypeError, "nodata must be a number"),
]


@pytest.mark.parametrize("arguments, error, words", REFUSALS, ids=[str(r[0]) for r in REFUSALS])
def test_refusals_write_nothing(tmp_path, arguments, error, words):
    cells = np.zeros((20, 20), dtype=np.int16)
    for array in (cells, da.from_array(cells, chunks=5)):
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
            dorvelune.to_geotiff(array, tmp_path / "out.tif", **arguments)
    assert list(tmp_path.iterdir()) == []


def test_refusals_of_the_array_the_grid_and_the_output(tmp_path, like):
    with pytest.raises(ValueError, match=r"2-D \(lines, columns\) arrays, not one of shape \(2, 3, 4\)"):
        dorvelune.to_geotiff(np.zeros((2, 3, 4), dtype=np.int16), tmp_path / "out.tif")
    with pytest.raises(ValueError, match="cells of bool cannot be written"):
        dorvelune.to_geotiff(np.zeros((2, 3), dtype=bool), tmp_path / "out.tif")
    with pytest.raises(ValueError, match=f"has {LINES} lines x {COLUMNS} columns, the array 20 x 20"):
        dorvelune.to_geotiff(np.zeros((20, 20), dtype=np.int16), tmp_path / "out.tif", like=like)
    (tmp_path / "folder").mkdir()
    with pytest.raises(OSError, match="folder is a directory; nothing was written"):
        dorvelune.to_geotiff(np.zeros((20, 20), dtype=np.int16), tmp_path / "folder")
    with pytest.raises(OSError, match="cannot open the raster"):
        dorvelune.to_geotiff(np.zeros((20, 20), dtype=np.int16), tmp_path / "out.tif", like=tmp_path / "none.tif")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["folder", "like.tif"]


def test_a_masked_array_writes_its_masked_cells_as_nodata(tmp_path):
    cells = np.arange(30 * 20, dtype=np.int16).reshape(30, 20)
    masked = np.ma.masked_array(cells, mask=cells % 7 == 0)
    with pytest.raises(ValueError, match="masked cells need nodata=v"):
        dorvelune.to_geotiff(masked, tmp_path / "out.tif")
    assert list(tmp_path.iterdir()) == []
    dorvelune.to_geotiff(masked, tmp_path / "out.tif", nodata=-1)
    expected = np.where(cells % 7 == 0, -1, cells).astype(np.int16)
    gdal_file(tmp_path / "gdal.tif", expected, nodata=-1)
    assert_same_file(tmp_path / "out.tif", tmp_path / "gdal.tif", expected, -1)


def test_threads_write_files_side_by_side(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    arrays = [np.random.default_rng(seed).integers(-900, 900, size=(90, 70), dtype=np.int16) for seed in range(32)]

    def write(k):
        dorvelune.to_geotiff(arrays[k], tmp_path / f"{k}.tif", nodata=k, creation_options=["BLOCKYSIZE=16",
                                                                                         "BLOCKXSIZE=16"])

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(write, range(len(arrays))))
    for k, cells in enumerate(arrays):
        gdal_file(tmp_path / f"gdal-{k}.tif", cells, ["BLOCKYSIZE=16", "BLOCKXSIZE=16"], nodata=k)
        assert_same_file(tmp_path / f"{k}.tif", tmp_path / f"gdal-{k}.tif", cells, k)
