#!/usr/bin/python3
"""Writes the GeoTIFF benchmark site: the sample DEM (tests/data/jacksboro)
tiled into a large 16-bit DEFLATE tiled GeoTIFF, and its rivers tiled the
same way into a GeoPackage.

    make_geo_site.py SAMPLE_DIR OUT_DIR [SIZE]

Copies of the sample alternate with their mirror images along both axes, so
that the terrain and the rivers run on across every seam; the grid keeps the
sample's origin and cell size. SIZE is the lines and the columns (10000).
"""
import os
import sys

import numpy as np
from osgeo import gdal, ogr

gdal.UseExceptions()


def mirrored_tiles(cells, lines, columns):
    h, w = cells.shape
    row = np.concatenate([cells, cells[:, ::-1]], axis=1)
    pair = np.concatenate([row, row[::-1, :]], axis=0)
    reps = (-(-lines // (2 * h)), -(-columns // (2 * w)))
    return np.tile(pair, reps)[:lines, :columns]


def write_dem(sample, path, size):
    source = gdal.Open(sample)
    cells = source.GetRasterBand(1).ReadAsArray()
    tiled = mirrored_tiles(cells, size, size)
    driver = gdal.GetDriverByName("GTiff")
    out = driver.Create(path, size, size, 1, source.GetRasterBand(1).DataType,
                        ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=2", "BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS"])
    out.SetGeoTransform(source.GetGeoTransform())
    out.SetProjection(source.GetProjection())
    out.GetRasterBand(1).WriteArray(tiled)
    out = None
    return source.GetGeoTransform(), cells.shape


def write_rivers(sample, path, geotransform, shape, size):
    x0, px, _, y0, _, py = geotransform
    h, w = shape
    width, height = w * px, h * py
    source = ogr.Open(sample)
    layer = source.GetLayer(0)
    if os.path.exists(path):
        os.remove(path)
    out = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    tiled = out.CreateLayer("rivers", layer.GetSpatialRef(), ogr.wkbLineString)
    tiled.StartTransaction()
    for ty in range(-(-size // h)):
        for tx in range(-(-size // w)):
            layer.ResetReading()
            for feature in layer:
                geometry = feature.GetGeometryRef().Clone()
                for k in range(geometry.GetPointCount()):
                    x, y = geometry.GetX(k) - x0, geometry.GetY(k) - y0
                    if tx % 2:
                        x = width - x
                    if ty % 2:
                        y = height - y
                    geometry.SetPoint_2D(k, x0 + tx * width + x, y0 + ty * height + y)
                copy = ogr.Feature(tiled.GetLayerDefn())
                copy.SetGeometry(geometry)
                tiled.CreateFeature(copy)
    tiled.CommitTransaction()
    out = None


def main():
    sample, out_dir = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    os.makedirs(out_dir, exist_ok=True)
    geotransform, shape = write_dem(os.path.join(sample, "dem.tif"), os.path.join(out_dir, "dem.tif"), size)
    write_rivers(os.path.join(sample, "rivers.gpkg"), os.path.join(out_dir, "rivers.gpkg"), geotransform, shape, size)


if __name__ == "__main__":
    main()
