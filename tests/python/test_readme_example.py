"""The README's examples, run as they stand on the sample site: the GDAL
one's GeoTIFF has the DEM's georeferencing and the cells that
dorvelune-geo smooth gives; the rioxarray one's, in memory
and on a cluster, the georeferencing and the cells of the in-memory
smoothing."""

import os
import re
import shutil
import subprocess

import dask
import numpy as np
import pytest
from osgeo import gdal

import dorvelune

from program import SAMPLE_SITE, SOURCE_DIR, binary_environment

gdal.UseExceptions()


def readme_examples():
    readme = (SOURCE_DIR / "README.md").read_text()
    section = readme.split("## In Python: the dorvelune module", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def readme_example():
    """The in-memory GDAL example."""
    return readme_examples()[1]


def test_readme_smooth_file_example(tmp_path, monkeypatch):
    for name in ("dem.tif", "rivers.gpkg"):
        shutil.copy(SAMPLE_SITE / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    exec(compile(readme_examples()[0], "README.md", "exec"), {"__name__": "readme"})  # noqa: S102
    subprocess.run(
        [os.environ["DORVELUNE_GEO_BINARY"], "-q", "smooth", "dem.tif", "geo.tif", "-n", "5", "--rivers", "rivers.gpkg"],
        env=binary_environment(),
        check=True,
        capture_output=True,
    )
    assert (tmp_path / "smooth.tif").read_bytes() == (tmp_path / "geo.tif").read_bytes()


def test_readme_example(tmp_path, monkeypatch):
    for name in ("dem.tif", "rivers.gpkg"):
        shutil.copy(SAMPLE_SITE / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    exec(compile(readme_example(), "README.md", "exec"), {"__name__": "readme"})  # noqa: S102

    # The same smoothing by dorvelune-geo smooth, which burns the rivers as gdal.Rasterize does.
    subprocess.run(
        [os.environ["DORVELUNE_GEO_BINARY"], "-q", "smooth", "dem.tif", "geo.tif", "-n", "5", "--rivers", "rivers.gpkg"],
        env=binary_environment(),
        check=True,
        capture_output=True,
    )
    by_geo = gdal.Open("geo.tif")
    expected = by_geo.GetRasterBand(1).ReadAsArray()

    source, written = gdal.Open("dem.tif"), gdal.Open("smooth.tif")
    assert written.GetGeoTransform() == source.GetGeoTransform()
    assert written.GetProjection() == source.GetProjection()
    elevations = written.GetRasterBand(1)
    assert elevations.DataType == gdal.GDT_Int16
    assert np.array_equal(elevations.ReadAsArray(), expected)
    assert not np.array_equal(elevations.ReadAsArray(), source.GetRasterBand(1).ReadAsArray())


def burnt_rivers(source):
    """The sample site's rivers on the DEM's grid, 1 on a river, as river.tif."""
    grid = gdal.GetDriverByName("GTiff").Create("river.tif", source.RasterXSize, source.RasterYSize, 1, gdal.GDT_Byte)
    grid.SetGeoTransform(source.GetGeoTransform())
    grid.SetProjection(source.GetProjection())
    gdal.Rasterize(grid, "rivers.gpkg", burnValues=[1])
    cells = grid.GetRasterBand(1).ReadAsArray()
    grid = None
    return cells


@pytest.mark.parametrize("example", [2, 3], ids=["rioxarray", "on a cluster"])
def test_readme_rioxarray_examples(tmp_path, monkeypatch, example):
    for name in ("dem.tif", "rivers.gpkg"):
        shutil.copy(SAMPLE_SITE / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    source = gdal.Open("dem.tif")
    mask = burnt_rivers(source)
    code = readme_examples()[example]
    # The cluster's workers keep their files in the test's directory.
    with dask.config.set({"temporary-directory": str(tmp_path)}):
        exec(compile(code, "README.md", "exec"), {"__name__": "__main__"})  # noqa: S102

    written = gdal.Open("smooth.tif")
    # rioxarray's transform is made again from the cells' centres: equal to rounding.
    assert written.GetGeoTransform() == pytest.approx(source.GetGeoTransform(), rel=1e-12, abs=1e-12)
    assert written.GetSpatialRef().IsSame(source.GetSpatialRef())
    dem = source.GetRasterBand(1).ReadAsArray()
    assert np.array_equal(written.GetRasterBand(1).ReadAsArray(), dorvelune.smooth(dem, 5, mask))
    assert np.count_nonzero(mask) > 1000
