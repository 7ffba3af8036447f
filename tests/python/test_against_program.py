"""dorvelune.smooth against the real program: the same DEM, mask, mask code
and window size give the same result file, byte for byte."""

import re
import shutil
import warnings

import numpy as np
import pytest

import dorvelune
from program import SAMPLE_SITE, file_bytes, random_mask, random_plane, run_program


def smooth_quietly(*args, **kwargs):
    """The module's result, with the count of any clamped-cells warning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = dorvelune.smooth(*args, **kwargs)
    counts = [int(re.match(r"(\d+) cells", str(w.message)).group(1)) for w in caught]
    assert len(counts) <= 1
    return result, (counts[0] if counts else 0)


@pytest.mark.parametrize("window, mask_code, bits", [(5, 1, 16), (5, 0, 32), (2, 1, 32), (33, 1, 16), (8, 7, 32)])
def test_sample_site(tmp_path, window, mask_code, bits):
    shutil.copytree(SAMPLE_SITE, tmp_path / "jacksboro")
    expected, _ = run_program(tmp_path, "jacksboro", 16, bits, window, mask_code)
    dem = np.fromfile(SAMPLE_SITE / "dem_m2.raw", dtype="<u2").reshape(344, 403)
    mask = np.fromfile(SAMPLE_SITE / "river.raw", dtype=np.uint8).reshape(344, 403)
    result = dorvelune.smooth(dem, window, mask, mask_code=mask_code, bits=bits)
    assert file_bytes(result, bits) == expected


RANDOM_CASES = [
    # cells, shape, window, mask code, result bits
    ("uint16", (37, 53), 3, 1, 32),
    ("uint16", (64, 35), 8, 0, 16),
    ("int32 terrain", (41, 67), 5, 2, 32),
    ("int32 terrain", (80, 9), 8, 1, 16),
    ("int32 whole range", (33, 47), 4, 1, 32),
    ("int32 whole range", (50, 50), 17, 255, 32),
    ("int32 whole range", (34, 34), 33, 1, 32),
]


@pytest.mark.parametrize("cells, shape, window, mask_code, bits", RANDOM_CASES)
def test_random_planes(program, cells, shape, window, mask_code, bits):
    rng = np.random.default_rng([window, *shape])
    dem, mask = random_plane(rng, shape, cells), random_mask(rng, shape)
    expected, _ = program.smooth(dem, mask, window, mask_code, bits)
    result, _ = smooth_quietly(dem, window, mask, mask_code, bits)
    assert file_bytes(result, bits) == expected


@pytest.mark.parametrize("cells", ["uint16", "int32 terrain"])
@pytest.mark.parametrize("window", range(2, 34))
def test_every_window_size(program, cells, window):
    rng = np.random.default_rng(window)
    dem, mask = random_plane(rng, (36, 39), cells), random_mask(rng, (36, 39))
    expected, _ = program.smooth(dem, mask, window, 1, 32)
    assert file_bytes(dorvelune.smooth(dem, window, mask), 32) == expected


@pytest.mark.parametrize("window", [1, 0, -7])
@pytest.mark.parametrize("cells, bits", [("uint16", 16), ("uint16", 32), ("int32 terrain", 32)])
def test_window_below_two_copies(program, window, cells, bits):
    rng = np.random.default_rng(7)
    dem, mask = random_plane(rng, (5, 3), cells), random_mask(rng, (5, 3))
    expected, _ = program.smooth(dem, mask, window, 1, bits)
    result = dorvelune.smooth(dem, window, mask, bits=bits)
    assert file_bytes(result, bits) == expected
    assert np.array_equal(result, dem)


@pytest.mark.parametrize("window", [5, 0])
def test_clamped_16_bit_result(program, window):
    # Heights that cross 0 and 65535, some of them on protected cells.
    rng = np.random.default_rng(11)
    dem = np.linspace(-9000, 80000, 40 * 45).reshape(40, 45).astype(np.int32)
    dem += rng.integers(-3000, 3000, size=dem.shape, dtype=np.int32)
    mask = random_mask(rng, dem.shape)
    expected, stderr = program.smooth(dem, mask, window, 1, 16)
    wide = dorvelune.smooth(dem, window, mask)
    clamped = int(np.count_nonzero((wide < 0) | (wide > 65535)))
    assert clamped > 0
    assert f"dorvelune: {clamped} cells of the result lie outside 0..65535" in stderr

    with pytest.warns(RuntimeWarning) as caught:
        result = dorvelune.smooth(dem, window, mask, bits=16)
    assert [str(w.message) for w in caught] == [
        f"{clamped} cells of the result lie outside 0..65535 and were clamped to fit 16-bit cells"
    ]
    assert caught[0].filename == __file__
    assert file_bytes(result, 16) == expected
    assert np.array_equal(result, np.clip(wide, 0, 65535))


def test_16_bit_result_in_range_warns_nothing():
    dem = np.full((10, 10), 65535, dtype=np.uint16)
    dem[::2] = 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = dorvelune.smooth(dem, 3, bits=16)
    assert result.dtype == np.uint16 and result.min() >= 0


def test_warning_as_error_leaves_no_result():
    dem = np.full((6, 6), -1, dtype=np.int32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^36 cells of the result"):
            dorvelune.smooth(dem, 2, bits=16)


@pytest.mark.parametrize("threads", [1, 2, 5, 0, 10**6])
def test_threads_do_not_change_the_result(threads):
    rng = np.random.default_rng(3)
    dem, mask = random_plane(rng, (301, 97), "int32 whole range"), random_mask(rng, (301, 97))
    one = dorvelune.smooth(dem, 9, mask, threads=1)
    assert np.array_equal(dorvelune.smooth(dem, 9, mask, threads=threads), one)
