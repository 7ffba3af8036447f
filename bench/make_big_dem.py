#!/usr/bin/python3
"""Writes a large DEM of real terrain and its river mask, as GeoTIFFs: the
sample site tiled, every other copy mirrored so that the terrain and the
streams run on across the seams.

    make_big_dem.py SAMPLE_DIR OUT_DIR [LINES COLUMNS]

OUT_DIR/dem.tif is 16-bit, tiled, DEFLATE with PREDICTOR=2, on the sample's
grid extended south and east; OUT_DIR/mask.tif is 1 on the sample's streams
and 0 elsewhere, on the same grid. Both are written a row of copies at a
time, so memory stays small whatever the size.
"""
import os
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()


def mirrored_row(tile, copy_line, columns):
    """One row of copies of `tile`, LINES x columns, flipped as its position asks."""
    lines, width = tile.shape
    if copy_line % 2:
        tile = tile[::-1, :]
    pair = np.concatenate([tile, tile[:, ::-1]], axis=1)
    reps = -(-columns // pair.shape[1])
    return np.tile(pair, (1, reps))[:, :columns]


def write(path, source, lines, columns, data_type, options):
    driver = gdal.GetDriverByName("GTiff")
    out = driver.Create(path, columns, lines, 1, data_type, options)
    out.SetGeoTransform(source.GetGeoTransform())
    out.SetProjection(source.GetProjection())
    return out


def main():
    sample, directory = sys.argv[1], sys.argv[2]
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    columns = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
    os.makedirs(directory, exist_ok=True)
    source = gdal.Open(os.path.join(sample, "dem.tif"))
    dem = source.GetRasterBand(1).ReadAsArray()
    tile_lines, tile_columns = dem.shape
    river = np.fromfile(os.path.join(sample, "river.raw"), dtype=np.uint8).reshape(dem.shape)
    options = ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=2", "BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS"]
    out_dem = write(os.path.join(directory, "dem.tif"), source, lines, columns, gdal.GDT_Int16, options)
    out_mask = write(os.path.join(directory, "mask.tif"), source, lines, columns, gdal.GDT_Byte, options)
    for copy_line, first in enumerate(range(0, lines, tile_lines)):
        count = min(tile_lines, lines - first)
        out_dem.GetRasterBand(1).WriteArray(mirrored_row(dem, copy_line, columns)[:count], 0, first)
        out_mask.GetRasterBand(1).WriteArray(mirrored_row(river, copy_line, columns)[:count], 0, first)
    out_dem = out_mask = None


if __name__ == "__main__":
    main()
