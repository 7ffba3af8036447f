"""dorvelune.smooth on dask arrays: lazy, and cell for cell the smoothing of
the whole array in memory for any chunking, with the refusals of numpy's."""

import re

import dask
import dask.array as da
import numpy as np
import pytest

import dorvelune
from test_arguments import REFUSALS

rng = np.random.default_rng(24)
PLANES = {
    "uint16": rng.integers(0, 65536, size=(83, 71), dtype=np.uint16),
    "int32": rng.integers(-(2**31), 2**31, size=(83, 71), dtype=np.int64).astype(np.int32),
    "int16": rng.integers(-(2**15), 2**15, size=(83, 71), dtype=np.int16),
}
MASK = rng.integers(0, 3, size=(83, 71), dtype=np.uint8)

CHUNKINGS = {
    "one line": (1, -1),
    "one line and every column apart": (1, 1),
    "ten lines": (10, -1),
    "lines that divide nothing": (13, -1),
    "blocks of both": (9, 16),
    "uneven lines": ((40, 1, 2, 40), -1),
    "columns only": (-1, 8),
    "one block": (-1, -1),
}

CASES = [
    # cells, window, mask code
    ("uint16", 2, 1),
    ("uint16", 5, 2),
    ("int16", 6, 1),
    ("int32", 17, 1),
    ("int32", 33, 0),
]


def compute(array):
    return array.compute(scheduler="threads")


@pytest.mark.parametrize("chunking", CHUNKINGS, ids=list(CHUNKINGS))
@pytest.mark.parametrize("cells, window, mask_code", CASES)
def test_every_chunking_gives_the_cells_in_memory(chunking, cells, window, mask_code):
    dem = PLANES[cells]
    expected = dorvelune.smooth(dem, window, MASK, mask_code)
    result = dorvelune.smooth(da.from_array(dem, chunks=CHUNKINGS[chunking]), window,
                              da.from_array(MASK, chunks=(7, 30)), mask_code)
    assert isinstance(result, da.Array) and result.dtype == expected.dtype
    assert result.chunks == da.from_array(dem, chunks=CHUNKINGS[chunking]).chunks
    cells_computed = compute(result)
    assert cells_computed.dtype == expected.dtype and np.array_equal(cells_computed, expected)


@pytest.mark.parametrize("mask", [None, MASK, da.from_array(MASK, chunks=5)], ids=["none", "numpy", "dask"])
def test_a_mask_of_any_kind(mask):
    dem = PLANES["int32"]
    expected = dorvelune.smooth(dem, 4, None if mask is None else MASK)
    assert np.array_equal(compute(dorvelune.smooth(da.from_array(dem, chunks=20), 4, mask)), expected)


def test_a_dask_mask_for_a_numpy_dem_gives_numpy_cells():
    result = dorvelune.smooth(PLANES["uint16"], 3, da.from_array(MASK, chunks=10))
    assert isinstance(result, np.ndarray) and np.array_equal(result, dorvelune.smooth(PLANES["uint16"], 3, MASK))


def test_nothing_is_computed_until_asked():
    computed = []

    def recorded(block):
        computed.append(block.shape)
        return block

    dem = da.from_array(PLANES["uint16"], chunks=20).map_blocks(recorded, meta=np.empty((0, 0), dtype=np.uint16))
    result = dorvelune.smooth(dem, 5, MASK)
    assert computed == []
    compute(result)
    assert computed


def test_each_band_holds_its_lines_and_the_windows_lines_only():
    # 10 bands of 10 lines, window 6: each band reads 3 lines above and below.
    dem = da.from_array(np.zeros((100, 40), dtype=np.int32), chunks=(10, -1))
    graph = dorvelune.smooth(dem, 6).__dask_graph__()
    held = {}
    for key, task in dict(graph).items():
        if isinstance(key, tuple) and key[0].startswith("dorvelune-smooth"):
            pieces = [dask.get(graph, piece) for piece in task[1]]
            held[key[1]] = sum(piece.shape[0] for piece in pieces)
    assert held == {0: 13, **{i: 16 for i in range(1, 9)}, 9: 13}


def as_dask(value):
    return da.from_array(value, chunks=5) if isinstance(value, np.ndarray) else value


# The refusals whose DEM is an array, on a dask DEM and mask (but the view of
# a huge DEM, which dask would hash cell by cell, and the cells beyond 32-bit
# ones, seen when the blocks are read).
DASK_REFUSALS = [r for r in REFUSALS
                 if ("dem" not in r[1] or isinstance(r[1]["dem"], np.ndarray) and r[1]["dem"].size < 10**6)
                 and not r[3].startswith("dem has ")]


@pytest.mark.parametrize("what, arguments, error, message", DASK_REFUSALS, ids=[r[0] for r in DASK_REFUSALS])
def test_refusals_are_those_of_numpy(what, arguments, error, message):
    call = dict(dem=PLANES["int32"][:12, :10], window=3, mask=MASK[:12, :10]) | arguments
    call["dem"] = as_dask(call["dem"])
    call["mask"] = as_dask(call["mask"])
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        dorvelune.smooth(**call)


def test_chunks_of_unknown_size_are_refused():
    dem = da.from_array(PLANES["int32"], chunks=10)
    unknown = dem[dem[:, 0] > 0]
    with pytest.raises(ValueError, match=r"^dem has chunks of unknown size: compute them first \(its compute_chunk_sizes\(\)\)$"):
        dorvelune.smooth(unknown, 3)
