"""The README's GDAL example, run as it stands on the sample site: its
GeoTIFF has the DEM's georeferencing and the cells that dorvelune-geo's
mask and the program give."""

import os
import re
import shutil
import subprocess

import numpy as np
from osgeo import gdal

from program import SAMPLE_SITE, SOURCE_DIR, program_environment, run_program

gdal.UseExceptions()


def readme_example():
    readme = (SOURCE_DIR / "README.md").read_text()
    section = readme.split("## In Python: the dorvelune module", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"```python\n(.*?)```", section, re.S)
    return block


def test_readme_example(tmp_path, monkeypatch):
    for name in ("dem.tif", "rivers.gpkg"):
        shutil.copy(SAMPLE_SITE / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    exec(compile(readme_example(), "README.md", "exec"), {"__name__": "readme"})  # noqa: S102

    # The same smoothing by the tools: the mask by dorvelune-geo, then the program.
    images = tmp_path / "images"
    site = images / "jacksboro"
    site.mkdir(parents=True)
    for name in ("dem_m2.raw", "dem_m2.txt"):
        shutil.copy(SAMPLE_SITE / name, site / name)
    subprocess.run(
        [os.environ["DORVELUNE_GEO_BINARY"], "-q", "mask", "dem.tif", "rivers.gpkg", "jacksboro", "river"],
        env=program_environment(images),
        check=True,
        capture_output=True,
    )
    expected, _ = run_program(images, "jacksboro", 16, 32, 5, 1)

    source, written = gdal.Open("dem.tif"), gdal.Open("smooth.tif")
    assert written.GetGeoTransform() == source.GetGeoTransform()
    assert written.GetProjection() == source.GetProjection()
    elevations = written.GetRasterBand(1)
    assert elevations.DataType == gdal.GDT_Int32
    assert elevations.ReadAsArray().astype("<i4").tobytes() == expected
    assert not np.array_equal(elevations.ReadAsArray(), source.GetRasterBand(1).ReadAsArray())
