#!/usr/bin/python3
"""Draws docs/nodata.png: the sample DEM as a Float32 GeoTIFF with a ragged
nodata (-9999) border and holes, before and after dorvelune-geo smooth with
its defaults, as hillshades side by side (nodata in light grey).

    nodata-picture.py BUILD_DIR OUT.png [N]
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "tests", "data", "jacksboro")
NODATA = -9999.0


def holed_dem(path):
    source = gdal.Open(os.path.join(SAMPLE, "dem.tif"))
    z = source.GetRasterBand(1).ReadAsArray().astype(np.float32)
    lines, columns = z.shape
    i, j = np.mgrid[0:lines, 0:columns]
    border = 12 + 8 * np.sin(i / 17.0) + 5 * np.cos(j / 11.0)
    edge = (j < border) | (i < border) | (columns - 1 - j < border) | (lines - 1 - i < border)
    holes = ((i - 120) ** 2 + (j - 260) ** 2 < 14 ** 2) | ((i - 240) ** 2 + (j - 90) ** 2 < 9 ** 2)
    z[edge | holes] = NODATA
    out = gdal.GetDriverByName("GTiff").Create(path, columns, lines, 1, gdal.GDT_Float32)
    out.SetGeoTransform(source.GetGeoTransform())
    out.SetProjection(source.GetProjection())
    out.GetRasterBand(1).SetNoDataValue(NODATA)
    out.GetRasterBand(1).WriteArray(z)
    out = None


def hillshade(path):
    shade = gdal.DEMProcessing("", path, "hillshade", format="MEM", computeEdges=True, zFactor=3, scale=111120)
    values = shade.GetRasterBand(1).ReadAsArray().astype(np.uint8)
    dem = gdal.Open(path)
    z = dem.GetRasterBand(1).ReadAsArray()
    values[z == NODATA] = 225
    return values


def main():
    build, picture = sys.argv[1], sys.argv[2]
    n = sys.argv[3] if len(sys.argv) > 3 else "9"
    with tempfile.TemporaryDirectory() as directory:
        dem = os.path.join(directory, "dem.tif")
        out = os.path.join(directory, "smooth.tif")
        holed_dem(dem)
        subprocess.run([os.path.join(build, "dorvelune-geo"), "-q", "smooth", dem, out, "-n", n], check=True)
        before, after = hillshade(dem), hillshade(out)
        gap = np.full((before.shape[0], 8), 255, dtype=np.uint8)
        both = np.concatenate([before, gap, after], axis=1)
        memory = gdal.GetDriverByName("MEM").Create("", both.shape[1], both.shape[0], 1, gdal.GDT_Byte)
        memory.GetRasterBand(1).WriteArray(both)
        gdal.GetDriverByName("PNG").CreateCopy(picture, memory)
        memory = None
        extra = picture + ".aux.xml"
        if os.path.exists(extra):
            os.remove(extra)


if __name__ == "__main__":
    main()
