"""The real program, run as a user runs it on a site of raw rasters, the
sample site, and random planes: what the tests of the package compare with."""

import os
import pathlib
import subprocess

import numpy as np

SOURCE_DIR = pathlib.Path(os.environ["DORVELUNE_SOURCE_DIR"])
SAMPLE_SITE = SOURCE_DIR / "tests" / "data" / "jacksboro"
BINARY = os.environ["DORVELUNE_BINARY"]

# The file cells of each DEM type answer: 0 for 16 bits, 1 for 32 bits.
FILE_CELLS = {16: np.dtype("<u2"), 32: np.dtype("<i4")}
SUFFIX = {16: "_m2", 32: "_m4"}


def binary_environment():
    """The environment of a program run by a test: a program built with a
    sanitizer carries its own runtime, and the one preloaded into the
    interpreter must not reach it."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def program_environment(images):
    # The program carries its own sanitizer runtime when it has one: the
    # runtime preloaded into the interpreter must not reach it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["DORVELUNE_IMAGES"] = str(images)
    return env


def write_plane(site, stem, cells, file_type):
    """A raster and its descriptive file (lines, columns, bytes per cell,
    minimum, maximum, pixel size)."""
    site.mkdir(parents=True, exist_ok=True)
    cells.astype(file_type).tofile(site / f"{stem}.raw")
    lines, columns = cells.shape
    low, high = (int(cells.min()), int(cells.max())) if cells.size else (0, 0)
    (site / f"{stem}.txt").write_text(f"{lines}\n{columns}\n{file_type.itemsize}\n{low}\n{high}\n30\n")


def run_program(images, site, dem_bits, result_bits, window, mask_code):
    """The program's dialogue answered on standard input for the site's
    dem and river rasters; returns the result's cells and standard error."""
    answers = f"{site}\ndem\n{0 if dem_bits == 16 else 1}\nriver\nsmooth\n{0 if result_bits == 16 else 1}\n"
    answers += f"{window}\n{mask_code}\n"
    run = subprocess.run(
        [BINARY],
        input=answers.encode(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        env=program_environment(images),
        timeout=300,
        check=False,
    )
    assert run.returncode == 0, run.stderr.decode()
    raw = (pathlib.Path(images) / site / f"smooth{SUFFIX[result_bits]}.raw").read_bytes()
    return raw, run.stderr.decode()


class Program:
    """The real program on planes given as numpy arrays."""

    def __init__(self, root):
        self.root = root
        self.runs = 0

    def smooth(self, dem, mask, window, mask_code, bits):
        self.runs += 1
        site = f"site{self.runs}"
        dem_bits = cell_bits(dem)
        write_plane(self.root / site, f"dem{SUFFIX[dem_bits]}", dem, FILE_CELLS[dem_bits])
        write_plane(self.root / site, "river", mask, np.dtype(np.uint8))
        return run_program(self.root, site, dem_bits, bits, window, mask_code)



def cell_bits(dem):
    """The program's cells for a DEM of this type: 16 bits for uint8 and
    uint16, 32 bits for the others."""
    return 16 if dem.dtype in (np.uint8, np.uint16) else 32


def file_bytes(result, bits):
    """A module result as the program writes it."""
    return result.astype(FILE_CELLS[bits]).tobytes()


def random_plane(rng, shape, cells):
    """Random DEM cells: 8-bit and 16-bit ones over their whole range,
    uint32 ones up to 2**31 - 1, int16 terrain below sea level, int32 ones
    either of terrain heights or over the whole 32-bit range."""
    if cells in ("uint8", "uint16", "int8", "int16"):
        limits = np.iinfo(cells)
        return rng.integers(limits.min, limits.max + 1, size=shape, dtype=cells)
    if cells == "uint32 that fit":
        return rng.integers(0, 2**31, size=shape, dtype=np.uint32)
    if cells == "int16 below sea level":
        return (rng.integers(-400, 0) + np.cumsum(rng.integers(-30, 31, size=shape), axis=1)).astype(np.int16)
    if cells == "int32 terrain":
        base = rng.integers(-500, 9000)
        return (base + np.cumsum(rng.integers(-40, 41, size=shape), axis=1)).astype(np.int32)
    return rng.integers(-(2**31), 2**31, size=shape, dtype=np.int64).astype(np.int32)


def random_mask(rng, shape):
    return rng.integers(0, 3, size=shape, dtype=np.uint8)
