"""Any memory layout of the DEM and the mask gives the result of the same
cells laid out in C order, and leaves the input as it was."""

import warnings

import numpy as np
import pytest

import dorvelune


def unaligned(a):
    """The cells of a, in a buffer that starts one byte off their alignment."""
    buffer = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


LAYOUTS = {
    "every other line": lambda a: a[::2],
    "every third column": lambda a: a[:, ::3],
    "a range of columns": lambda a: a[3:, 5:40],
    "lines in reverse": lambda a: a[::-1],
    "columns in reverse": lambda a: a[:, ::-1],
    "transposed": lambda a: a.T,
    "Fortran order": np.asfortranarray,
    "read-only": read_only,
    "read-only bytes": lambda a: np.frombuffer(a.tobytes(), dtype=a.dtype).reshape(a.shape),
    "one line broadcast": lambda a: np.broadcast_to(a[0], (25, a.shape[1])),
    "overlapping lines": lambda a: np.lib.stride_tricks.as_strided(
        a, shape=(20, 30), strides=(a.itemsize, a.itemsize), writeable=False),
    "unaligned": unaligned,
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
}

rng = np.random.default_rng(17)
PLANES = {
    "uint16": rng.integers(0, 65536, size=(30, 50), dtype=np.uint16),
    "int32": rng.integers(-(2**31), 2**31, size=(30, 50), dtype=np.int64).astype(np.int32),
    "int16": rng.integers(-(2**15), 2**15, size=(30, 50), dtype=np.int16),
    "uint8": rng.integers(0, 256, size=(30, 50), dtype=np.uint8),
}
MASK = rng.integers(0, 2, size=(30, 50), dtype=np.uint8)


def smooth_recording(*args, **kwargs):
    """The result and the messages of its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = dorvelune.smooth(*args, **kwargs)
    return result, [str(w.message) for w in caught]


def in_c_order(a):
    return np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("="))


@pytest.mark.parametrize("window", [4, 2])
@pytest.mark.parametrize("cells", PLANES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_dem_layout(layout, cells, window):
    dem = LAYOUTS[layout](PLANES[cells])
    mask = in_c_order(LAYOUTS[layout](MASK))
    before = dem.copy()
    result, warned = smooth_recording(dem, window, mask)
    expected, expected_warnings = smooth_recording(in_c_order(dem), window, mask)
    assert result.dtype == np.dtype(PLANES[cells].dtype).newbyteorder("=") and result.flags.c_contiguous
    assert np.array_equal(result, expected)
    assert warned == expected_warnings
    assert np.array_equal(dem, before)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_mask_layout(layout):
    dem = in_c_order(LAYOUTS[layout](PLANES["int32"]))
    mask = LAYOUTS[layout](MASK)
    expected = dorvelune.smooth(dem, 4, in_c_order(mask), 1)
    assert np.array_equal(dorvelune.smooth(dem, 4, mask, 1), expected)
    assert np.array_equal(dorvelune.smooth(dem, 4, mask, 0), dorvelune.smooth(dem, 4, in_c_order(mask), 0))


@pytest.mark.parametrize("cells", [np.uint16, np.int32])
@pytest.mark.parametrize("shape", [(0, 0), (0, 7), (7, 0), (0, 2**31 - 1)])
def test_zero_sized_planes_are_refused(shape, cells):
    dem = np.broadcast_to(np.zeros(1, dtype=cells), shape)
    with pytest.raises(ValueError, match="^window size 2 needs at least 3 lines and 3 columns"):
        dorvelune.smooth(dem, 2, np.zeros(shape, dtype=np.uint8))
    with pytest.raises(ValueError, match="^window size 1 is too small"):
        dorvelune.smooth(dem, 1)


@pytest.mark.parametrize("cells", [np.int32, np.uint16, np.int8])
def test_a_result_beyond_memory_raises_memory_error(cells):
    dem = np.broadcast_to(np.zeros((), dtype=cells), (2**31 - 1, 2**21))  # 16 PiB of 32-bit cells
    with pytest.raises(MemoryError):
        dorvelune.smooth(dem, 5)
