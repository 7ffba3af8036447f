"""dorvelune.smooth against the real program: the same DEM, mask, mask code
and window size give the same result file, byte for byte."""

import shutil

import numpy as np
import pytest

import dorvelune
from program import SAMPLE_SITE, cell_bits, file_bytes, random_mask, random_plane, run_program


@pytest.mark.parametrize("window, mask_code", [(5, 1), (5, 0), (2, 1), (33, 1), (8, 7)])
def test_sample_site(tmp_path, window, mask_code):
    shutil.copytree(SAMPLE_SITE, tmp_path / "jacksboro")
    expected, _ = run_program(tmp_path, "jacksboro", 16, 16, window, mask_code)
    dem = np.fromfile(SAMPLE_SITE / "dem_m2.raw", dtype="<u2").reshape(344, 403)
    mask = np.fromfile(SAMPLE_SITE / "river.raw", dtype=np.uint8).reshape(344, 403)
    result = dorvelune.smooth(dem, window, mask, mask_code=mask_code, rounding="truncate")
    assert result.dtype == np.uint16 and file_bytes(result, 16) == expected


RANDOM_CASES = [
    # cells, shape, window, mask code
    ("uint16", (37, 53), 3, 1),
    ("uint16", (64, 35), 8, 0),
    ("uint8", (40, 41), 5, 1),
    ("int8", (33, 60), 6, 2),
    ("int16", (45, 38), 9, 1),
    ("int16 below sea level", (50, 70), 5, 1),
    ("uint32 that fit", (39, 44), 7, 1),
    ("int32 terrain", (41, 67), 5, 2),
    ("int32 terrain", (80, 9), 8, 1),
    ("int32 whole range", (33, 47), 4, 1),
    ("int32 whole range", (50, 50), 17, 255),
    ("int32 whole range", (34, 34), 33, 1),
]


@pytest.mark.parametrize("cells, shape, window, mask_code", RANDOM_CASES)
def test_random_planes(program, cells, shape, window, mask_code):
    """Every integer type in the program's cells for it, the result in the
    DEM's type."""
    rng = np.random.default_rng([window, *shape])
    dem, mask = random_plane(rng, shape, cells), random_mask(rng, shape)
    bits = cell_bits(dem)
    expected, _ = program.smooth(dem, mask, window, mask_code, bits)
    result = dorvelune.smooth(dem, window, mask, mask_code, rounding="truncate")
    assert result.dtype == dem.dtype
    assert file_bytes(result, bits) == expected


@pytest.mark.parametrize("cells", ["uint16", "int32 terrain"])
@pytest.mark.parametrize("window", range(2, 34))
def test_every_window_size(program, cells, window):
    rng = np.random.default_rng(window)
    dem, mask = random_plane(rng, (36, 39), cells), random_mask(rng, (36, 39))
    bits = cell_bits(dem)
    expected, _ = program.smooth(dem, mask, window, 1, bits)
    assert file_bytes(dorvelune.smooth(dem, window, mask, rounding="truncate"), bits) == expected


EXTREMES = ["uint8", "int8", "uint16", "int16", "uint32", "int32"]


@pytest.mark.parametrize("cells", EXTREMES)
def test_the_extremes_of_each_type_stay_in_it(cells):
    # Lines of the type's least and greatest values: the estimates between
    # them, in the type, as the 32-bit smoothing of the same heights gives.
    limits = np.iinfo(cells)
    top = min(int(limits.max), 2**31 - 1)
    dem = np.full((12, 14), top, dtype=cells)
    dem[::3] = limits.min
    result = dorvelune.smooth(dem, 4)
    wide = dorvelune.smooth(dem.astype(np.int64).astype(np.int32), 4)
    assert result.dtype == dem.dtype
    assert np.array_equal(result.astype(np.int64), wide.astype(np.int64))
    assert result.min() >= limits.min and result.max() <= top and len(np.unique(result)) > 2


@pytest.mark.parametrize("threads", [1, 2, 5, 0, 10**6])
def test_threads_do_not_change_the_result(threads):
    rng = np.random.default_rng(3)
    dem, mask = random_plane(rng, (301, 97), "int32 whole range"), random_mask(rng, (301, 97))
    one = dorvelune.smooth(dem, 9, mask, threads=1)
    assert np.array_equal(dorvelune.smooth(dem, 9, mask, threads=threads), one)
