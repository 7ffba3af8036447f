"""dorvelune.smooth on dask arrays: a lazy array of bands of whole lines,
each smoothed by the engine from its own lines and the window's extra lines
above and below, so that every cell equals the smoothing of the whole array
in memory, whatever the chunks."""

import itertools
import operator

import numpy as np

from . import _engine


def cell_less(a):
    """An array of a's cell type and shape that holds no cells, for the
    checks of the arguments."""
    return np.broadcast_to(np.zeros((), dtype=a.dtype), a.shape)


def smooth(dem, window, mask, mask_code, nodata, rounding, threads):
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    for name, array in (("dem", dem), ("mask", mask)):
        if isinstance(array, da.Array) and any(np.isnan(size) for size in array.shape):
            raise ValueError(
                f"{name} has chunks of unknown size: compute them first (its compute_chunk_sizes())"
            )
    if isinstance(getattr(dem, "_meta", None), np.ma.MaskedArray):
        raise ValueError("dem is a dask masked array, whose masks are not read: give nodata=v instead")
    if mask is not None and not isinstance(mask, da.Array):
        mask = np.asarray(mask)
    _engine.check(cell_less(dem), window, None if mask is None else cell_less(mask), mask_code, nodata, rounding,
                  threads)

    lines, columns = dem.shape
    chunks = dem.chunks
    whole_lines = dem.rechunk({1: -1})
    line_chunks = whole_lines.chunks[0]
    if mask is not None:
        mask = da.asarray(mask).rechunk((line_chunks, -1))
    # dask runs blocks side by side: each runs on one thread unless asked.
    block_threads = threads if threads else 1
    n = operator.index(window)
    token = tokenize(whole_lines, mask, n, mask_code, nodata, rounding, threads)
    name = "dorvelune-smooth-" + token
    halo = "dorvelune-halo-" + token

    starts = [0, *itertools.accumulate(line_chunks)]
    layer = {}
    for i, (first, end) in enumerate(zip(starts, starts[1:])):
        held_first, held_end = _engine.held_lines(first, end, n, lines)
        pieces = []
        for k, (start, stop) in enumerate(zip(starts, starts[1:])):
            low, high = max(start, held_first), min(stop, held_end)
            if low >= high:
                continue
            if (low, high) == (start, stop):
                pieces.append((whole_lines.name, k, 0))
            else:
                # Only the lines read cross to the worker that needs them.
                layer[(halo, i, k)] = (operator.getitem, (whole_lines.name, k, 0), slice(low - start, high - start))
                pieces.append((halo, i, k))
        mask_key = None if mask is None else (mask.name, i, 0)
        layer[(name, i, 0)] = (
            smooth_lines, pieces, n, mask_key, mask_code, nodata, rounding, block_threads, lines, first, end, held_first,
        )

    dtype = dem.dtype
    dependencies = [whole_lines] if mask is None else [whole_lines, mask]
    graph = HighLevelGraph.from_collections(name, layer, dependencies=dependencies)
    result = da.Array(graph, name, chunks=(line_chunks, (columns,)), meta=np.empty((0, 0), dtype=dtype))
    return result.rechunk(chunks) if len(chunks[1]) > 1 else result


def smooth_lines(pieces, window, mask, mask_code, nodata, rounding, threads, lines, first, end, held_first):
    held = pieces[0] if len(pieces) == 1 else np.concatenate(pieces)
    return _engine.smooth_lines(held, window, mask, mask_code, nodata, rounding, threads, lines, first, end, held_first)
