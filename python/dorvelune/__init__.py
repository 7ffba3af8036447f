"""dorvelune: smooth a Digital Elevation Model under a river mask.

The smoothing is the dorvelune program's own engine, on numpy arrays:
``dorvelune.smooth(dem, window, mask)`` gives, cell for cell and bit for
bit, the result the program writes for the same DEM, mask, mask code and
window size. See ``help(dorvelune.smooth)``.
"""

import sys

from . import _dask, _engine, _xarray
from ._engine import __version__

__license__ = "MIT"
__all__ = ["smooth"]


def smooth(dem, window, mask=None, mask_code=1, bits=32, threads=0):
    """Smooth a DEM under a river mask, cell for cell and bit for bit as the
    dorvelune program does.

    Every cell whose mask value differs from mask_code becomes the value, at
    that cell, of the degree-n tensor-product Bezier surface (n = window)
    whose control net is the (n + 1) x (n + 1) window of the unsmoothed DEM
    around it, truncated toward zero; the window is shifted, never shrunk, at
    the borders. Cells whose mask value equals mask_code keep their DEM value.

    Parameters
    ----------
    dem : numpy.ndarray of uint16 or int32, 2-D (lines, columns)
        The DEM. 16-bit cells are unsigned (0 to 65535), as the program reads
        them.
    window : int
        The window size n, 2 to 33, with n + 1 no more than the lines and the
        columns of dem. Below 2 the result is a copy of dem in the result's
        cells (which converts between 16-bit and 32-bit cells).
    mask : numpy.ndarray of uint8, the shape of dem, or None
        The river mask. None protects no cell.
    mask_code : int
        The mask value that protects a cell. A code outside 0 to 255
        protects no cell.
    bits : 16 or 32
        The result's cells. 32 gives int32 cells. 16 gives uint16 cells:
        values below 0 become 0 and values above 65535 become 65535, with one
        RuntimeWarning that gives the count of cells so clamped.
    threads : int
        How many threads smooth; 0 means every core (more than the machine's
        cores are not started). The result does not depend on it.

    Returns
    -------
    numpy.ndarray
        A new C-ordered array of the shape of dem: int32 cells for bits=32,
        uint16 cells for bits=16.

    Raises
    ------
    ValueError
        dem not of uint16 or int32 cells or not 2-D; mask not of uint8 cells,
        not 2-D or not of the shape of dem; window above 33, or window + 1
        above the lines or the columns of dem; bits other than 16 or 32;
        threads below 0. The message says which and why.
    TypeError
        window, mask_code, bits or threads not a whole number.

    Memory and threads
    ------------------
    The smoothing runs with the GIL released, so other Python threads go on.
    It needs the result and the engine's own buffers. The DEM and the mask are
    read where they lie whenever the cells of each line are adjacent in
    memory, whatever the distance between lines: slices of lines or of
    columns, lines in reverse order and read-only arrays are not copied. One
    copy is made of an array whose columns are not adjacent (a Fortran-ordered
    or transposed array, a[:, ::2]), of a byte-swapped or unaligned one, and
    of every 16-bit DEM, whose cells are widened to 32 bits as the program
    widens them. A 16-bit result is narrowed from a 32-bit one.

    Examples
    --------
    >>> import numpy as np, dorvelune
    >>> dem = np.arange(36, dtype=np.int32).reshape(6, 6) ** 2
    >>> mask = np.zeros((6, 6), dtype=np.uint8)
    >>> mask[:, 0] = 1
    >>> dorvelune.smooth(dem, 3, mask)[2]
    array([144, 193, 220, 249, 280, 313], dtype=int32)
    """
    # A Python function, so that help() and inspect show its signature; the
    # engine's warning of clamped cells names the line that called this one.
    if _instance(dem, "xarray", "DataArray"):
        return _xarray.smooth(dem, window, mask, mask_code, bits, threads, cells=_lazy_or_not)
    if _instance(dem, "dask.array", "Array"):
        return _dask.smooth(dem, window, mask, mask_code, bits, threads)
    return _engine.smooth(dem, window, mask, mask_code, bits, threads)


def _instance(value, module, name):
    """Whether value is a module.name, without importing a module that no
    one has imported (dask and xarray are needed only for their arrays)."""
    loaded = sys.modules.get(module)
    return loaded is not None and isinstance(value, getattr(loaded, name))


def _lazy_or_not(dem, window, mask, mask_code, bits, threads):
    if _instance(dem, "dask.array", "Array"):
        return _dask.smooth(dem, window, mask, mask_code, bits, threads)
    return _engine.smooth(dem, window, mask, mask_code, bits, threads)
