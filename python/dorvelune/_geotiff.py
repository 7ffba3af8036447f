"""dorvelune.to_geotiff: one tiled GeoTIFF from a numpy or dask array.

A dask array is rechunked into blocks of whole lines of tiles; every block's
task compresses its own tiles with GDAL's codecs and hands back their bytes
and the sums of its lines, and one assembly places those bytes in a file
beside the output, writes the directory and renames it into place once
whole. No tile is compressed twice, and no lock is shared between tasks."""

import itertools
import math
import os
import sys

import numpy as np

from ._xarray import nodata_of

MOST_TILE_LINES = 2
_COG_REFUSAL = "format COG: not yet offered by to_geotiff; write GTiff and convert"


def to_geotiff(array, dst, *, like=None, nodata=None, creation_options=None, format="GTiff"):
    from . import _tiles

    if format == "COG":
        raise ValueError(_COG_REFUSAL)
    if format != "GTiff":
        raise ValueError(f"format {format!r}: to_geotiff writes GTiff")
    dst = os.fspath(dst)
    cells, geotransform, crs, own_nodata = _cells_and_georeferencing(array)
    if not _instance(cells, "dask.array", "Array"):
        cells = np.asanyarray(cells)
    if cells.ndim != 2:
        raise ValueError(f"to_geotiff writes 2-D (lines, columns) arrays, not one of shape {cells.shape}")
    if any(isinstance(size, float) and math.isnan(size) for size in cells.shape):
        raise ValueError("the array has chunks of unknown size: compute them first (its compute_chunk_sizes())")
    lines, columns = (int(size) for size in cells.shape)
    if like is not None:
        like_lines, like_columns, geotransform, crs, like_nodata = _tiles.georeferencing_of(os.fspath(like))
        if (like_lines, like_columns) != (lines, columns):
            raise ValueError(
                f"like={os.fspath(like)} has {like_lines} lines x {like_columns} columns, "
                f"the array {lines} x {columns}"
            )
        if own_nodata is None:
            own_nodata = like_nodata
    if nodata is None:
        nodata = own_nodata
    dtype = np.dtype(cells.dtype)
    nodata = _checked_nodata(nodata, dtype)
    if isinstance(cells, np.ma.MaskedArray):
        if nodata is None and np.ma.getmaskarray(cells).any():
            raise ValueError("a masked array's masked cells need nodata=v to be written")
        cells = np.ma.getdata(cells) if nodata is None else cells.filled(nodata)
    dask_array = _instance(cells, "dask.array", "Array")
    layout = _tiles.Layout(
        path=dst, lines=lines, columns=columns, dtype=dtype.newbyteorder("=").name, nodata=nodata,
        geotransform=geotransform, crs=crs or "", creation=_creation_list(creation_options),
        # A dask task compresses on its own thread: dask runs tasks side by side.
        threads=1 if dask_array else 0,
    )
    tile = _tiles.tile_lines(layout)
    if dask_array:
        _write_blocks(cells, layout, tile)
    else:
        assembly = _tiles.Assembly(layout)
        try:
            assembly.place(0, *encode_block(layout, cells, 0)[1])
            assembly.commit()
        finally:
            assembly.close()


def encode_block(layout, block, first_line):
    """The task of a block: its tiles compressed, with the sums of its lines."""
    from . import _tiles

    block = np.ascontiguousarray(block, dtype=np.dtype(block.dtype).newbyteorder("="))
    return first_line, _tiles.encode(layout, block, first_line)


def _write_blocks(cells, layout, tile):
    import dask

    from . import _tiles

    # Blocks of whole lines of tiles, no taller than the array's chunks
    # (nor than MOST_TILE_LINES lines of tiles: taller blocks would leave
    # cores idle while a few tasks compress).
    height = tile * max(1, min(MOST_TILE_LINES, max(cells.chunks[0]) // tile))
    blocks = cells.rechunk({0: height, 1: -1})
    starts = itertools.accumulate(blocks.chunks[0][:-1], initial=0)
    encode = dask.delayed(encode_block)
    tasks = [encode(layout, block, first) for block, first in zip(blocks.to_delayed().ravel(), starts)]

    assembly = _tiles.Assembly(layout)
    try:
        for first, encoded in _results(tasks, blocks):
            assembly.place(first, *encoded)
        assembly.commit()
    finally:
        assembly.close()


def _results(tasks, collection):
    """The tasks' results as they come: on a dask.distributed client each is
    placed and dropped as soon as it arrives."""
    import dask
    from dask.base import get_scheduler

    client = getattr(get_scheduler(collections=[collection]), "__self__", None)
    if not _instance(client, "distributed", "Client"):
        yield from dask.compute(*tasks)
        return
    from distributed import as_completed

    futures = client.compute(tasks)
    try:
        for _, result in as_completed(futures, with_results=True):
            yield result
    finally:
        client.cancel(futures)


def _cells_and_georeferencing(array):
    """The cells, GDAL's geotransform, the coordinate system's WKT and the
    nodata value of a DataArray (rioxarray's), or of a plain array: none."""
    if not _instance(array, "xarray", "DataArray"):
        return array, None, None, None
    cells = array.data
    try:
        import rioxarray  # noqa: F401  (the .rio accessor)
    except ImportError:
        return cells, None, None, nodata_of(array)
    from rioxarray.exceptions import MissingSpatialDimensionError

    crs = array.rio.crs
    geotransform = None
    try:
        x, y = array.rio.x_dim, array.rio.y_dim
    except MissingSpatialDimensionError:  # dimensions of other names: no grid to place
        x = y = None
    if x is not None and (crs is not None or (x in array.coords and y in array.coords)):
        geotransform = tuple(array.rio.transform().to_gdal())
    nodata = array.rio.nodata
    if nodata is None:
        nodata = nodata_of(array)
    return cells, geotransform, None if crs is None else crs.to_wkt(), nodata


def _checked_nodata(nodata, dtype):
    if nodata is None:
        return None
    if isinstance(nodata, bool) or not isinstance(nodata, (int, float, np.integer, np.floating)):
        raise TypeError(f"nodata must be a number, not {type(nodata).__name__}")
    value = float(nodata)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        if not (value.is_integer() and info.min <= int(nodata) <= info.max):
            raise ValueError(f"nodata {nodata} is not a value of {dtype.name} cells")
    elif dtype.kind == "f" and not math.isnan(value) and np.array(value, dtype=dtype) != value:
        raise ValueError(f"nodata {nodata} is not a value of {dtype.name} cells")
    return value


def _creation_list(options):
    """GDAL's NAME=VALUE creation options, from a mapping or a sequence of
    strings."""
    if options is None:
        return []
    if isinstance(options, str):
        raise TypeError("creation_options must be a mapping or a sequence of NAME=VALUE strings, not a string")
    if hasattr(options, "items"):
        return [f"{name}={_option_value(value)}" for name, value in options.items()]
    return [str(option) for option in options]


def _option_value(value):
    if isinstance(value, bool):
        return "YES" if value else "NO"
    return str(value)


def _instance(value, module, name):
    loaded = sys.modules.get(module)
    return loaded is not None and isinstance(value, getattr(loaded, name))
