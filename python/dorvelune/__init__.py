"""dorvelune: smooth a Digital Elevation Model under a river mask.

The smoothing is the dorvelune program's own engine, on numpy arrays, dask
arrays and xarray DataArrays: ``dorvelune.smooth(dem, window, mask)`` gives,
cell for cell and bit for bit, the estimates the program computes for the
same DEM, mask, mask code and window size. See ``help(dorvelune.smooth)``.
"""

import sys

import numpy as np

from . import _dask, _engine, _geotiff, _xarray
from ._engine import __version__
from ._smooth_file import Cancelled, smooth_file

__license__ = "MIT"
__all__ = ["smooth", "smooth_file", "to_geotiff", "Cancelled"]


def smooth(dem, window, mask=None, mask_code=1, nodata=None, rounding="nearest", threads=0):
    """Smooth a DEM under a river mask, cell for cell and bit for bit as the
    dorvelune program does.

    Every cell whose mask value differs from mask_code becomes the value, at
    that cell, of the degree-n tensor-product Bezier surface (n = window)
    whose control net is the (n + 1) x (n + 1) window of the unsmoothed DEM
    around it (an integer DEM's rounded to the nearest integer, or truncated
    toward zero as the program does with rounding="truncate"); the window is
    shifted, never shrunk, at the borders. Cells whose mask value equals
    mask_code keep their DEM value.

    Parameters
    ----------
    dem : 2-D (lines, columns) array of integer or float cells
        The DEM: a numpy array (a masked array too: its masked cells are
        nodata), a dask array or an xarray DataArray backed by either.
        uint8 and uint16 cells are smoothed in the program's 16-bit cells;
        int8, int16, int32, uint32, int64 and uint64 cells (valid values
        from -2147483648 to 2147483647) in its 32-bit cells, so negative
        elevations just work. float32 and float64 cells are smoothed as
        float32 elevations, NaN and infinities being nodata.
    window : int
        The window size n, 2 to 33, with n + 1 no more than the lines and the
        columns of dem.
    mask : 2-D array of uint8 or bool cells, the shape of dem, or None
        The river mask, numpy, dask or xarray. None protects no cell. A bool
        mask protects where it is True, whatever mask_code.
    mask_code : int
        The mask value that protects a cell. A code outside 0 to 255
        protects no cell.
    nodata : number or None
        The cells equal to it are nodata (as NaN is in a float DEM): they
        enter no window and keep this value in the result; a window that
        holds nodata is renormalised over its valid cells. For a DataArray,
        None takes rioxarray's nodata (its _FillValue) when it has one.
    rounding : "nearest" or "truncate"
        How an integer DEM's estimate becomes a cell: rounded to the nearest
        integer, halves away from zero (the default: unbiased), or truncated
        toward zero (the program's rule, which lowers a DEM by half a unit
        on average). A float DEM's estimate is rounded to the nearest float32.
    threads : int
        How many threads smooth; 0 means every core (more than the machine's
        cores are not started), and one per block of a dask array (dask
        runs blocks side by side). The result does not depend on it.

    Returns
    -------
    numpy.ndarray, dask.array.Array or xarray.DataArray
        The kind of dem, of its shape and cell type. A numpy result is a new
        C-ordered array; a masked array's is masked where dem is. Nodata
        cells hold nodata, NaN in a float DEM without one, 0 in an integer
        one (a masked array's masked cells). A dask result is lazy, of dem's chunks: each block of
        lines is smoothed with the lines its windows read above and below,
        so the cells are those of the whole array in memory, whatever the
        chunks. A DataArray result has dem's dimensions, name, coordinates,
        attributes and encoding (rioxarray's CRS, transform and nodata).

    Raises
    ------
    ValueError
        dem not of integer cells of 8 to 64 bits or float32 or float64 cells,
        or not 2-D; valid uint32, int64 or uint64 cells beyond -2147483648 to
        2147483647 (the message gives their count and range); nodata not a value of the
        DEM's cells; rounding neither "nearest" nor "truncate"; mask not of uint8 or bool cells, not 2-D or not of
        the shape of dem; window below 2 or above 33, or window + 1 above the
        lines or the columns of dem; threads below 0. The message says which
        and why. The arguments of a dask DEM are checked at the call.
    TypeError
        window, mask_code or threads not a whole number (a bool is none),
        nodata not a number.

    Warns
    -----
    UserWarning
        A numpy mask that protects no cell, naming the values it holds.

    Memory and threads
    ------------------
    The smoothing runs with the GIL released, so other Python threads go on;
    Ctrl-C raises KeyboardInterrupt within a few hundred lines per thread.
    It needs the result and the engine's own buffers. The DEM and the mask are
    read where they lie whenever the cells of each line are adjacent in
    memory, whatever the distance between lines: slices of lines or of
    columns, lines in reverse order and read-only arrays are not copied. One
    copy is made of an array whose columns are not adjacent (a Fortran-ordered
    or transposed array, a[:, ::2]), of a byte-swapped or unaligned one, and
    of every DEM but int32 ones, whose cells are widened to 32 bits as the
    program widens them. A result of narrower cells is narrowed from a 32-bit
    one.

    Examples
    --------
    >>> import numpy as np, dorvelune
    >>> dem = np.arange(36, dtype=np.int32).reshape(6, 6) ** 2
    >>> mask = np.zeros((6, 6), dtype=np.uint8)
    >>> mask[:, 0] = 1
    >>> dorvelune.smooth(dem, 3, mask)[2]
    array([144, 194, 221, 250, 281, 313], dtype=int32)
    >>> dorvelune.smooth(dem, 3, mask, rounding="truncate")[2]
    array([144, 193, 220, 249, 280, 313], dtype=int32)
    """
    # A Python function, so that help() and inspect show its signature; the
    # engine's warnings name the line that called this one.
    if _instance(dem, "xarray", "DataArray"):
        return _xarray.smooth(dem, window, mask, mask_code, nodata, rounding, threads, cells=_lazy_or_not)
    if _instance(dem, "dask.array", "Array"):
        return _dask.smooth(dem, window, mask, mask_code, nodata, rounding, threads)
    if isinstance(dem, np.ma.MaskedArray):
        # Masked cells are nodata, and masked in the result.
        invalid = np.ma.getmaskarray(dem)
        cells = _engine.smooth(np.ma.getdata(dem), window, mask, mask_code, nodata, rounding, threads, ~invalid)
        if nodata is not None:
            invalid = invalid | (np.ma.getdata(dem) == nodata)
        return np.ma.masked_array(cells, mask=invalid, fill_value=dem.fill_value)
    return _engine.smooth(dem, window, mask, mask_code, nodata, rounding, threads)


def to_geotiff(array, dst, *, like=None, nodata=None, creation_options=None, format="GTiff"):
    """Write a 2-D array to one tiled GeoTIFF, as dorvelune-geo smooth writes
    its output: whole or not at all.

    A dask array is written by its own tasks, on any scheduler (a
    dask.distributed cluster of processes too): it is rechunked into blocks
    of whole lines of tiles, about as tall as its chunks; each task
    compresses its block's tiles with GDAL's codecs and hands back their
    bytes and the sums of its lines, and this process places them in a file
    beside dst, writes the directory (georeferencing, nodata, the
    STATISTICS_* of the valid cells) and renames it to dst once whole. No
    tile is compressed twice and no lock is shared between the tasks. A
    failing task leaves nothing at dst, and a previous dst stays as it was.

    Parameters
    ----------
    array : 2-D (lines, columns) numpy array, dask array, or xarray
        DataArray backed by either, of uint8, int8, int16, uint16, int32,
        uint32, int64, uint64, float32 or float64 cells (written in the
        GeoTIFF's cell type of the same name; int8 as signed bytes). A
        DataArray gives its georeferencing and nodata through rioxarray
        (rio.crs, rio.transform(), rio.nodata or _FillValue).
    dst : str or path
        The GeoTIFF written.
    like : str or path, optional
        A raster of the same grid whose geotransform and coordinate system
        are written (over a DataArray's), and whose nodata is, unless the
        array or nodata= gives one.
    nodata : number, optional
        The nodata value declared, over the DataArray's or like='s; it must
        be a value of the cells.
    creation_options : mapping or sequence of "NAME=VALUE", optional
        GDAL's GTiff creation options over the defaults TILED=YES,
        COMPRESS=DEFLATE, PREDICTOR=2 (integers) or 3 (floats) and
        BIGTIFF=IF_SAFER; BLOCKXSIZE and BLOCKYSIZE set the tiles (256 x 256
        by default). Options that make strips are refused; with a lossy
        codec no statistics are written.
    format : "GTiff"
        "COG" is refused for now: write GTiff and convert it.

    Raises
    ------
    ValueError
        An array not 2-D or of other cells, nodata not a value of them, a
        like= raster of another grid, options that make no tiled GeoTIFF,
        format not "GTiff".
    OSError
        dst cannot be written (nothing is left at dst), like= cannot be read.
    """
    return _geotiff.to_geotiff(array, dst, like=like, nodata=nodata, creation_options=creation_options,
                               format=format)


def _instance(value, module, name):
    """Whether value is a module.name, without importing a module that no
    one has imported (dask and xarray are needed only for their arrays)."""
    loaded = sys.modules.get(module)
    return loaded is not None and isinstance(value, getattr(loaded, name))


def _lazy_or_not(dem, window, mask, mask_code, nodata, rounding, threads):
    if _instance(dem, "dask.array", "Array"):
        return _dask.smooth(dem, window, mask, mask_code, nodata, rounding, threads)
    return _engine.smooth(dem, window, mask, mask_code, nodata, rounding, threads)
