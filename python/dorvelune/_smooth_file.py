"""dorvelune.smooth_file: dorvelune-geo smooth in this process."""

import operator
import os


class Cancelled(RuntimeError):
    """A smooth_file run that its progress callback stopped by returning
    False; nothing was written."""


def smooth_file(src, dst, window, *, rivers=None, buffer=0.0, mask=None, mask_code=1, rounding="nearest", band=1,
                creation_options=None, format="GTiff", threads=0, progress=None):
    """Smooth a GeoTIFF DEM into a GeoTIFF, as ``dorvelune-geo smooth`` does,
    in this process.

    ``smooth_file(src, dst, n, rivers=R, buffer=B, mask=M, mask_code=C,
    rounding=X, creation_options=[...], format=F, threads=T)`` writes the
    file that ``dorvelune-geo smooth src dst -n n --rivers R --buffer B
    --mask M --mask-code C --rounding X --co ... --of F --threads T`` writes,
    with its cells, cell type, nodata, georeferencing and statistics, and
    refuses what the command refuses, with its words. The DEM is read,
    smoothed and written in bands of lines, so memory depends on its
    columns, not its lines.

    Parameters
    ----------
    src : str or os.PathLike
        The DEM, any raster GDAL reads.
    dst : str or os.PathLike
        The GeoTIFF to write, named .tif or .tiff. It is written under a
        temporary name beside it and renamed only once complete: a run that
        fails or is cancelled leaves nothing new, and a file already there
        whole.
    window : int
        The window size n, 2 to 33.
    rivers : str, os.PathLike or None
        River lines in any vector format GDAL reads: the cells they cross
        keep their elevation.
    buffer : float
        A distance in metres around the rivers whose cells are kept too
        (needs rivers).
    mask : str, os.PathLike or None
        Instead of rivers, a raster on exactly the DEM's grid: its cells equal
        to mask_code keep their elevation.
    mask_code : int
        The mask value that keeps a cell (needs mask unless 1).
    rounding : "nearest" or "truncate"
        An integer DEM's estimates: rounded to the nearest integer, halves
        away from zero, or truncated toward zero as the program does.
    band : int
        The band of src that holds the elevations, from 1, as the command's
        -b; a band beyond src's is refused in the command's words.
    creation_options : list of "NAME=VALUE" strings, dict or None
        GDAL creation options of dst, over smooth's own (tiled, DEFLATE with
        a predictor, BIGTIFF=IF_SAFER).
    format : "GTiff" or "COG"
        A tiled GeoTIFF, or GDAL's Cloud Optimized GeoTIFF with overviews.
    threads : int
        Threads for the smoothing, decoding and compression; 0: one per CPU
        the process may use.
    progress : callable or None
        Called as progress(fraction), 0 to 1, on the calling thread with the
        GIL held, after each band of lines written; returning False (not
        None) cancels the run, which then raises Cancelled.

    Returns
    -------
    dict
        "smoothed", "kept" (valid cells the rivers or the mask protect),
        "nodata", "renormalised" (the smoothed cells next to nodata, whose
        windows use only valid cells) and "river_cells" (the river cells
        kept: one that lies in nodata is counted as nodata): the counts of
        cells, as the command prints them; "change": what the
        smoothing changed over the smoothed cells, result minus DEM in the
        DEM's units ("mean", "rms", "maximum" of the absolute change), as
        the command reports it, or None when no cell was smoothed; "type": dst's GDAL cell
        type ("Int16"...); "lines" and "columns"; "statistics": dst's
        "minimum", "maximum", "mean", "stddev" and "valid_percent" as written
        in it, or None when a lossy codec (JPEG, LERC with an error...) left
        them out or no cell is valid.

    Raises
    ------
    ValueError
        A refusal of the arguments or of the inputs' contents: a window
        outside 2 to 33 or too large for the DEM, dst not named .tif or
        .tiff, a creation option that would reproject or re-tile dst, rivers
        that burn no cell, a mask on another grid, a band beyond src's, buffer without
        rivers, mask_code without mask...
    OSError
        A file that cannot be opened, read or written: a missing src, rivers
        or mask, dst in a directory that cannot be written.
    TypeError
        window, mask_code, threads or band not a whole number, buffer not a
        number, a path not a str or os.PathLike.
    Cancelled
        progress returned False.
    KeyboardInterrupt
        Ctrl-C (seen after each band of lines), or raised by progress; any
        other exception that progress raises stops the run and is raised.

    The run goes on a thread of its own, the GIL released. While it runs,
    GDAL is set for the whole process as dorvelune-geo sets it: its warnings
    printed on standard error, its failures on every thread refusing the
    output, no .aux.xml sidecar written; the process's own error handler
    and settings are back once no call runs.
    """
    window, mask_code, band, threads = (_whole(value, name) for value, name in
                                        ((window, "window"), (mask_code, "mask_code"), (band, "band"),
                                         (threads, "threads")))
    if isinstance(buffer, bool) or not isinstance(buffer, (int, float)):
        raise TypeError(f"buffer must be a number, not {type(buffer).__name__}")
    if rivers is None and buffer != 0:
        raise ValueError("buffer needs rivers")
    if mask is None and mask_code != 1:
        raise ValueError("mask_code needs mask")
    if not isinstance(rounding, str) or not isinstance(format, str):
        raise TypeError("rounding and format are strings")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable or None")
    from . import _files  # noqa: PLC0415  (built only where GDAL is installed)

    return _files.smooth_file(_path(src, "src"), _path(dst, "dst"), window, band, _path(rivers, "rivers"), float(buffer),
                              _path(mask, "mask"), mask_code, rounding, _creation(creation_options), format, threads,
                              progress)


def _whole(value, name):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a whole number, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}") from None


def _path(value, name):
    if value is None:
        return ""
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a str or os.PathLike, not {type(value).__name__}")
    path = os.fspath(value)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if path == "":
        raise ValueError(f"{name} is an empty path")
    return path


def _creation(options):
    """NAME=VALUE strings, from a list of them or a dict."""
    if options is None:
        return []
    if isinstance(options, dict):
        return [f"{name}={value}" for name, value in options.items()]
    if isinstance(options, str):
        raise TypeError("creation_options is a list of NAME=VALUE strings or a dict, not a str")
    options = list(options)
    if not all(isinstance(option, str) for option in options):
        raise TypeError("creation_options is a list of NAME=VALUE strings or a dict")
    return options
