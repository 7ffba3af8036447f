"""The arguments of dorvelune.smooth: every refusal with its message, what
each argument means, and the package's metadata."""

import doctest
import re
import warnings

import numpy as np
import pytest

import dorvelune
from program import SOURCE_DIR

rng = np.random.default_rng(5)
DEM = rng.integers(0, 3000, size=(12, 10), dtype=np.int32)
MASK = rng.integers(0, 3, size=(12, 10), dtype=np.uint8)


def dem_of(dtype, shape=(12, 10)):
    return np.zeros(shape, dtype=dtype)


def huge_view():
    # 3 * 10**9 columns of one cell each, without the memory.
    return np.broadcast_to(np.int32(0), (2, 3_000_000_000))


CELLS = "dem must hold integer cells (int8 to int64, uint8 to uint64) or float32 or float64 cells"
BEYOND = "beyond the 32-bit integers (-2147483648 to 2147483647) it is smoothed in"

REFUSALS = [
    # what the call gets wrong, keyword arguments, error, message
    ("half floats", dict(dem=dem_of(np.float16)), ValueError, f"{CELLS}, not float16"),
    ("bool cells", dict(dem=dem_of(bool)), ValueError, f"{CELLS}, not bool"),
    ("complex cells", dict(dem=dem_of(np.complex64)), ValueError, f"{CELLS}, not complex64"),
    ("a list of text", dict(dem=[["a", "b"], ["c", "d"]]), ValueError, f"{CELLS}, not <U1"),
    ("no array at all", dict(dem=None), ValueError, f"{CELLS}, not object"),
    ("uint32 cells beyond 32-bit cells", dict(dem=np.where(DEM > 2000, 2**32 - 1, 5).astype(np.uint32)), ValueError,
     f"dem has {np.count_nonzero(DEM > 2000)} UInt32 cells with the value 4294967295, {BEYOND}"),
    ("int64 cells beyond 32-bit cells", dict(dem=np.where(DEM > 2000, -(2**40), DEM).astype(np.int64)), ValueError,
     f"dem has {np.count_nonzero(DEM > 2000)} Int64 cells with the value {-(2**40)}, {BEYOND}"),
    ("uint64 cells beyond 32-bit cells", dict(dem=np.where(DEM > 2000, 3 * 10**9 + DEM, 5).astype(np.uint64)),
     ValueError, f"dem has {np.count_nonzero(DEM > 2000)} UInt64 cells with values from "
                 f"{3 * 10**9 + DEM[DEM > 2000].min()} to {3 * 10**9 + DEM.max()}, {BEYOND}"),
    ("a 1-D DEM", dict(dem=np.zeros(40, dtype=np.int32)), ValueError,
     "dem must be a 2-D array of lines and columns, not a 1-D one of shape (40,)"),
    ("a 3-D DEM", dict(dem=np.zeros((3, 12, 10), dtype=np.uint16)), ValueError,
     "dem must be a 2-D array of lines and columns, not a 3-D one of shape (3, 12, 10)"),
    ("a 0-D DEM", dict(dem=np.int32(7)), ValueError, "dem must be a 2-D array of lines and columns, not a 0-D one of shape ()"),
    ("more columns than 32 bits count", dict(dem=huge_view(), window=2), ValueError,
     "dem has 3000000000 columns: the smoothing serves at most 2147483647 lines and columns"),
    ("an int32 mask", dict(mask=MASK.astype(np.int32)), ValueError, "mask must hold uint8 or bool cells, not int32"),
    ("a float mask", dict(mask=MASK.astype(np.float32)), ValueError, "mask must hold uint8 or bool cells, not float32"),
    ("a 1-D mask", dict(mask=MASK.ravel()), ValueError,
     "mask must be a 2-D array of lines and columns, not a 1-D one of shape (120,)"),
    ("a mask of another shape", dict(mask=MASK[:11]), ValueError,
     "mask has shape (11, 10) but dem has shape (12, 10): they must be the same"),
    ("a window above 33", dict(dem=dem_of(np.int32, (40, 40)), mask=None, window=34), ValueError,
     "window size 34 is too large: the smoothing serves window sizes 2 to 33"),
    ("a window beyond 64 bits", dict(window=10**30), ValueError,
     f"window size {10**30} is too large: the smoothing serves window sizes 2 to 33"),
    ("a window too large for the lines", dict(dem=dem_of(np.uint16, (5, 40)), mask=None, window=5), ValueError,
     "window size 5 needs at least 6 lines and 6 columns, but the DEM has 5 lines and 40 columns"),
    ("a window too large for the columns", dict(dem=dem_of(np.int32, (40, 9)), mask=None, window=9), ValueError,
     "window size 9 needs at least 10 lines and 10 columns, but the DEM has 40 lines and 9 columns"),
    ("a window on an empty DEM", dict(dem=dem_of(np.int32, (0, 0)), mask=None, window=2), ValueError,
     "window size 2 needs at least 3 lines and 3 columns, but the DEM has 0 lines and 0 columns"),
    ("a window of 1", dict(window=1), ValueError, "window size 1 is too small: the smoothing serves window sizes 2 to 33"),
    ("a window of 0", dict(window=0), ValueError, "window size 0 is too small: the smoothing serves window sizes 2 to 33"),
    ("a negative window beyond 64 bits", dict(window=-(10**30)), ValueError,
     f"window size {-(10**30)} is too small: the smoothing serves window sizes 2 to 33"),
    ("negative threads", dict(threads=-1), ValueError,
     "threads must be 0 (every core) or a number of threads, not -1"),
    ("a fractional window", dict(window=2.5), TypeError, "window must be a whole number, not float"),
    ("a window as text", dict(window="5"), TypeError, "window must be a whole number, not str"),
    ("a window of True", dict(window=True), TypeError, "window must be a whole number, not bool"),
    ("a mask code of True", dict(mask_code=True), TypeError, "mask_code must be a whole number, not bool"),
    ("a fractional mask code", dict(mask_code=1.0), TypeError, "mask_code must be a whole number, not float"),
    ("threads as text", dict(threads="2"), TypeError, "threads must be a whole number, not str"),
    ("a nodata outside the cells", dict(dem=DEM.astype(np.int16), nodata=40000), ValueError,
     "nodata 40000 lies outside the DEM's int16 cells, -32768 to 32767"),
    ("a negative nodata for unsigned cells", dict(dem=DEM.astype(np.uint16), nodata=-9999), ValueError,
     "nodata -9999 lies outside the DEM's uint16 cells, 0 to 65535"),
    ("a fractional nodata for integer cells", dict(nodata=-9999.5), ValueError,
     "nodata -9999.5 is no value of the DEM's int32 cells"),
    ("a nodata as text", dict(nodata="-9999"), TypeError, "nodata must be a whole number, not str"),
    ("a float DEM's nodata as text", dict(dem=DEM.astype(np.float32), nodata="nan"), TypeError,
     "nodata must be a number, not str"),
    ("an unknown rounding", dict(rounding="round"), ValueError,
     "rounding must be \"truncate\" or \"nearest\", not 'round'"),
    ("a rounding that is no text", dict(rounding=1), ValueError,
     "rounding must be \"truncate\" or \"nearest\", not 1"),
    ("threads as None", dict(threads=None), TypeError, "threads must be a whole number, not NoneType"),
]


@pytest.mark.parametrize("what, arguments, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusal(what, arguments, error, message):
    call = dict(dem=DEM, window=3, mask=MASK) | arguments
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        dorvelune.smooth(**call)


def test_a_window_too_large_is_refused_before_it_is_checked_against_the_plane():
    with pytest.raises(ValueError, match="^window size 40 is too large"):
        dorvelune.smooth(dem_of(np.int32, (5, 5)), 40)


@pytest.mark.filterwarnings("ignore:mask protects no cell")
def test_no_mask_protects_no_cell():
    unprotected = np.zeros_like(MASK)
    for code in (0, 1, 200):
        assert np.array_equal(dorvelune.smooth(DEM, 3, mask_code=code), dorvelune.smooth(DEM, 3, unprotected + 1, 0))


@pytest.mark.parametrize("code", [256, -1, 2**31, -(2**31) - 1, 10**30])
def test_a_mask_code_outside_the_mask_values_protects_no_cell(code):
    with pytest.warns(UserWarning, match=f"^mask protects no cell: no cell holds mask_code {code}; it holds 0, 1 and 2$"):
        assert np.array_equal(dorvelune.smooth(DEM, 3, MASK, code), dorvelune.smooth(DEM, 3))


NOTHING_PROTECTED = [
    # mask, mask code, the warning
    (np.zeros((12, 10), dtype=np.uint8), 1, "mask protects no cell: no cell holds mask_code 1; it holds 0"),
    (np.where(MASK == 1, 255, 0).astype(np.uint8), 1, "mask protects no cell: no cell holds mask_code 1; it holds 0 and 255"),
    (MASK, 7, "mask protects no cell: no cell holds mask_code 7; it holds 0, 1 and 2"),
    (MASK[:, ::-2].repeat(2, axis=1), 9, "mask protects no cell: no cell holds mask_code 9; it holds 0, 1 and 2"),
    (np.zeros((12, 10), dtype=bool), 1, "mask protects no cell: it holds False only"),
]


@pytest.mark.parametrize("mask, code, message", NOTHING_PROTECTED)
def test_a_mask_that_protects_no_cell_warns_with_its_values(mask, code, message):
    with pytest.warns(UserWarning, match=f"^{re.escape(message)}$") as caught:
        result = dorvelune.smooth(DEM, 3, mask, code)
    assert len(caught) == 1 and caught[0].filename == __file__
    assert np.array_equal(result, dorvelune.smooth(DEM, 3))


@pytest.mark.parametrize("mask, code", [(None, 1), (MASK, 2), (MASK[:, ::3].repeat(3, axis=1)[:, :10], 1),
                                        (MASK == 0, 1)])
def test_a_mask_that_protects_a_cell_or_no_mask_gives_no_warning(mask, code):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dorvelune.smooth(DEM, 3, mask, code)


@pytest.mark.parametrize("code", [1, 0, 200])
def test_a_bool_mask_protects_where_true_whatever_the_code(code):
    protected = MASK == 2
    result = dorvelune.smooth(DEM, 3, protected, code)
    assert np.array_equal(result, dorvelune.smooth(DEM, 3, MASK, 2))
    assert np.array_equal(result[protected], DEM[protected])


def test_protected_cells_keep_their_value_and_the_others_are_smoothed():
    result = dorvelune.smooth(DEM, 3, MASK, 2)
    assert np.array_equal(result[MASK == 2], DEM[MASK == 2])
    assert np.any(result[MASK != 2] != DEM[MASK != 2])


def test_whole_number_arguments_of_numpy_types():
    expected = dorvelune.smooth(DEM, 3, MASK, 2, threads=2)
    result = dorvelune.smooth(DEM, np.int64(3), MASK, np.uint8(2), np.int32(-7), threads=np.intc(2))
    assert result.dtype == np.int32 and np.array_equal(result, expected)


@pytest.mark.parametrize("dtype", [np.int32, np.uint16, np.int16, np.uint8])
@pytest.mark.parametrize("window", [2, 3])
def test_the_result_is_a_new_array_of_its_own(dtype, window):
    dem = DEM.astype(dtype)
    original = dem.copy()
    result = dorvelune.smooth(dem, window, MASK)
    assert result.dtype == dtype and result.shape == dem.shape
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    assert not np.shares_memory(result, dem)
    result[:] = 0
    assert np.array_equal(dem, original)


def test_version_and_licence():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    assert dorvelune.__version__ == re.search(r"project\(dorvelune VERSION ([0-9.]+)", cmake).group(1)
    assert dorvelune.__license__ == "MIT"


def test_the_docstring_example_runs():
    assert doctest.testmod(dorvelune).failed == 0
    assert doctest.testmod(dorvelune).attempted > 0
