"""Under a limit on the address space (ulimit -v), dorvelune.smooth and
dorvelune.smooth_file give the unlimited result or raise MemoryError or
OSError in one line, and leave nothing behind: never an abort, a hang, or
an interpreter ended. Each run is a child interpreter that sets its limit
a few MiB above what it has mapped once the modules are loaded."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal

from program import SAMPLE_SITE

gdal.UseExceptions()

CHILD = r"""
import resource, sys
import numpy as np
import dorvelune, dorvelune._files
from osgeo import gdal

def mapped():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

kind, extra = sys.argv[1], int(sys.argv[2]) << 20
dem = gdal.Open("dem.tif").ReadAsArray()
resource.setrlimit(resource.RLIMIT_AS, (mapped() + extra, resource.RLIM_INFINITY))
try:
    if kind == "file":
        dorvelune.smooth_file("dem.tif", "out.tif", 9)
    else:
        np.save("out.npy", dorvelune.smooth(dem, 9))
    print("ok")
except (MemoryError, OSError) as error:
    print(type(error).__name__ + ": " + str(error))
"""

# A child that hangs fails the test at this deadline instead of hanging it.
DEADLINE_SECONDS = 120

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="AddressSanitizer maps terabytes of shadow memory: no limit fits it")


def refused_in_one_line(said):
    return (said in ("MemoryError: not enough memory", "OSError: cannot start the threads: Resource temporarily unavailable")
            or said.startswith("MemoryError: cannot ") and said.endswith(": not enough memory"))


def unlimited(kind, directory):
    if kind == "file":
        return gdal.Open(str(directory / "out.tif")).ReadAsArray()
    return np.load(directory / "out.npy")


@pytest.mark.parametrize("extra_mib", [8, 32, 64, 128, 512])
@pytest.mark.parametrize("kind", ["file", "array"])
def test_a_run_under_a_limit_is_right_or_refused_in_one_line(tmp_path, kind, extra_mib):
    shutil.copy(SAMPLE_SITE / "dem.tif", tmp_path / "dem.tif")
    (tmp_path / "child.py").write_text(CHILD)

    def run(extra):
        done = subprocess.run([sys.executable, "child.py", kind, str(extra)], cwd=tmp_path, capture_output=True,
                              text=True, timeout=DEADLINE_SECONDS)
        return done.returncode, done.stdout.strip(), done.stderr

    status, said, errors = run(1 << 20)
    assert (status, said) == (0, "ok"), errors
    expected = unlimited(kind, tmp_path)
    for name in ("out.tif", "out.npy"):
        (tmp_path / name).unlink(missing_ok=True)

    status, said, errors = run(extra_mib)
    if said == "ok":
        assert status == 0, errors
        assert np.array_equal(unlimited(kind, tmp_path), expected)
        return
    # GDAL's own allocator, out of memory, cannot return: the run ends the
    # interpreter with the command's line, as the command ends.
    if status == 1 and kind == "file":
        assert errors == "dorvelune-geo: not enough memory\n"
    else:
        assert status == 0, errors
        assert refused_in_one_line(said), said
    assert sorted(os.listdir(tmp_path)) == ["child.py", "dem.tif"]
