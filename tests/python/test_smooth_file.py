"""dorvelune.smooth_file against dorvelune-geo smooth on the sample site: the
same cells, cell type, nodata, georeferencing, statistics and counts; a run
cancelled, interrupted or refused leaves nothing, and a previous file whole."""

import _thread
import os
import re
import shutil
import subprocess
import threading
import warnings

import numpy as np
import pytest
from osgeo import gdal

import dorvelune

from program import SAMPLE_SITE

gdal.UseExceptions()

RIVERS = SAMPLE_SITE / "rivers.gpkg"


def geo_smooth(*arguments):
    # The command carries its own sanitizer runtime when it has one: the
    # runtime preloaded into the interpreter must not reach it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([os.environ["DORVELUNE_GEO_BINARY"], "smooth", *map(str, arguments)], capture_output=True,
                          text=True, env=env)


def command_report(stdout):
    """The counts that dorvelune-geo smooth prints, as smooth_file returns them."""
    head = re.search(r": (\w+) cells, (\d+) lines x (\d+) columns", stdout)
    counts = re.search(r"(\d+) cells smoothed, (\d+) kept \(rivers or mask\), (\d+) nodata; (\d+) of the smoothed",
                       stdout)
    change = re.search(r"changed the smoothed cells by (\S+) on average, (\S+) RMS, (\S+) at most", stdout)
    rivers = re.search(r"(\d+) river cells kept", stdout)
    return {"type": head[1], "lines": int(head[2]), "columns": int(head[3]), "smoothed": int(counts[1]),
            "kept": int(counts[2]), "nodata": int(counts[3]), "renormalised": int(counts[4]),
            "river_cells": int(rivers[1]) if rivers else 0,
            "change": {"mean": change[1], "rms": change[2], "maximum": change[3]} if change else None}


def written(path):
    """What a GeoTIFF holds that smooth decides: its cells' bytes, type,
    nodata, georeferencing, and every metadata item (the statistics)."""
    dataset = gdal.Open(str(path))
    band = dataset.GetRasterBand(1)
    return {"cells": band.ReadRaster(), "type": gdal.GetDataTypeName(band.DataType), "nodata": band.GetNoDataValue(),
            "size": (dataset.RasterYSize, dataset.RasterXSize), "geotransform": dataset.GetGeoTransform(),
            "projection": dataset.GetProjection(), "band metadata": band.GetMetadata(),
            "metadata": dataset.GetMetadata(), "scale": band.GetScale(), "offset": band.GetOffset()}


def write_like(path, source, cells, gdal_type, nodata=None):
    """A GeoTIFF of the sample DEM's grid holding `cells`."""
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), cells.shape[1], cells.shape[0], 1, gdal_type)
    dataset.SetGeoTransform(source.GetGeoTransform())
    dataset.SetProjection(source.GetProjection())
    if nodata is not None:
        dataset.GetRasterBand(1).SetNoDataValue(nodata)
    dataset.GetRasterBand(1).WriteArray(cells)
    dataset = None


@pytest.fixture
def site(tmp_path):
    """The sample DEM (Int16), a float DEM of the same grid with nodata
    cells, and a mask raster of codes 0, 1 and 2."""
    shutil.copy(SAMPLE_SITE / "dem.tif", tmp_path / "dem.tif")
    source = gdal.Open(str(tmp_path / "dem.tif"))
    heights = source.GetRasterBand(1).ReadAsArray()
    floats = (heights * 0.37 + 0.125).astype(np.float32)
    floats[100:104, 50:60] = -9999
    floats[0, 0] = -9999
    write_like(tmp_path / "float.tif", source, floats, gdal.GDT_Float32, nodata=-9999)
    codes = np.zeros(heights.shape, dtype=np.uint8)
    codes[:, 200:210] = 2
    codes[30:40, :] = 1
    write_like(tmp_path / "mask.tif", source, codes, gdal.GDT_Byte)
    return tmp_path


# smooth_file's arguments, and the command's for the same run.
CASES = {
    "integer with rivers": ("dem.tif", 5, {"rivers": RIVERS}, ["--rivers", RIVERS]),
    "float with rivers": ("float.tif", 4, {"rivers": RIVERS}, ["--rivers", RIVERS]),
    "rivers and a buffer": ("dem.tif", 3, {"rivers": RIVERS, "buffer": 60.0}, ["--rivers", RIVERS, "--buffer", "60"]),
    "mask raster": ("dem.tif", 6, {"mask": "mask.tif", "mask_code": 2}, ["--mask", "mask.tif", "--mask-code", "2"]),
    "float under a mask, truncated, options as a dict": (
        "float.tif", 7, {"mask": "mask.tif", "rounding": "truncate", "creation_options": {"COMPRESS": "LZW"},
                         "threads": 2},
        ["--mask", "mask.tif", "--rounding", "truncate", "--co", "COMPRESS=LZW", "--threads", "2"]),
    "integer, truncated, options as a list": (
        "dem.tif", 9, {"rounding": "truncate", "creation_options": ["BLOCKXSIZE=128", "BLOCKYSIZE=128"]},
        ["--rounding", "truncate", "--co", "BLOCKXSIZE=128", "--co", "BLOCKYSIZE=128"]),
    "COG": ("dem.tif", 5, {"rivers": RIVERS, "format": "COG"}, ["--rivers", RIVERS, "--of", "COG"]),
    "lossy codec, no statistics": ("dem.tif", 5, {"creation_options": ["DISCARD_LSB=2"]}, ["--co", "DISCARD_LSB=2"]),
}


@pytest.mark.parametrize("band_lines", [None, "7"], ids=["whole", "bands of 7 lines"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_smooth_file_writes_the_commands_file(site, monkeypatch, case, band_lines):
    dem, window, keywords, options = case
    monkeypatch.chdir(site)
    if band_lines:
        monkeypatch.setenv("DORVELUNE_GEO_BAND_LINES", band_lines)
    report = dorvelune.smooth_file(site / dem, site / "python.tif", window, **keywords)
    command = geo_smooth(dem, "geo.tif", "-n", window, *options)
    assert command.returncode == 0, command.stderr

    ours, theirs = written(site / "python.tif"), written(site / "geo.tif")
    assert ours == theirs
    assert (site / "python.tif").read_bytes() == (site / "geo.tif").read_bytes()
    statistics = report.pop("statistics")
    if report["change"] is not None:
        report["change"] = {name: f"{value:.4g}" for name, value in report["change"].items()}
    assert report == command_report(command.stdout)

    dataset = gdal.Open(str(site / "python.tif"))  # a band does not keep its dataset open
    cells, nodata = dataset.GetRasterBand(1).ReadAsArray(), dataset.GetRasterBand(1).GetNoDataValue()
    valid = cells[cells != nodata] if nodata is not None else cells.ravel()
    assert report["nodata"] == cells.size - valid.size
    if "DISCARD_LSB=2" in options:
        assert statistics is None and "STATISTICS_MEAN" not in theirs["band metadata"]
    else:
        metadata = theirs["band metadata"]
        assert statistics == {key: float(metadata["STATISTICS_" + key.upper()])
                              for key in ("minimum", "maximum", "mean", "stddev", "valid_percent")}
        # Written with 14 significant digits, as GDAL writes them.
        assert statistics["minimum"] == pytest.approx(valid.min(), rel=1e-13)
        assert statistics["maximum"] == pytest.approx(valid.max(), rel=1e-13)
        assert statistics["mean"] == pytest.approx(valid.astype(np.float64).mean(), rel=1e-9)
        assert statistics["valid_percent"] == pytest.approx(100 * valid.size / cells.size, abs=0.005)  # 2 decimals


def listing(directory):
    """Every entry, hidden ones (a temporary directory) included."""
    return sorted(os.listdir(directory))


def progressing(site, monkeypatch, progress, dst="out.tif"):
    """smooth_file over bands of 16 lines (22 bands), reporting to progress."""
    monkeypatch.setenv("DORVELUNE_GEO_BAND_LINES", "16")
    return dorvelune.smooth_file(site / "dem.tif", site / dst, 5, rivers=RIVERS, progress=progress)


def test_progress_rises_to_one_on_the_calling_thread(site, monkeypatch):
    calls = []
    report = progressing(site, monkeypatch, lambda fraction: calls.append((fraction, threading.get_ident())))
    fractions = [fraction for fraction, _ in calls]
    assert len(fractions) >= 20 and fractions == sorted(fractions) and fractions[-1] == 1.0
    assert {thread for _, thread in calls} == {threading.get_ident()}
    assert report["lines"] == 344


def stop_at(call, action):
    """A progress callback that does `action` at its `call`th call, and
    counts its calls."""
    calls = []

    def progress(fraction):
        calls.append(fraction)
        if len(calls) == call:
            return action()
        return None

    progress.calls = calls
    return progress


def raise_interrupt():
    raise KeyboardInterrupt


def raise_division():
    return 1 / 0


def interrupt_main():
    _thread.interrupt_main()  # as Ctrl-C does: seen by the interpreter at once, or by the run at the next band


STOPS = {
    "False cancels": (lambda: False, dorvelune.Cancelled),
    "KeyboardInterrupt raised": (raise_interrupt, KeyboardInterrupt),
    "Ctrl-C": (interrupt_main, KeyboardInterrupt),
    "another exception": (raise_division, ZeroDivisionError),
}


@pytest.mark.parametrize("previous", [False, True], ids=["no previous file", "a previous file"])
@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_a_stopped_run_leaves_nothing_and_a_previous_file_whole(site, monkeypatch, stop, previous):
    action, error = stop
    if previous:
        (site / "out.tif").write_bytes(b"the previous file")
    before = listing(site)
    progress = stop_at(2, action)
    with pytest.raises(error):
        progressing(site, monkeypatch, progress)
    assert len(progress.calls) <= 3 and progress.calls[-1] < 0.5  # stopped at once, not at the end
    assert listing(site) == before
    if previous:
        assert (site / "out.tif").read_bytes() == b"the previous file"
    if error is dorvelune.Cancelled:
        with pytest.raises(dorvelune.Cancelled, match=r"^cancelled; .*out\.tif was not written$"):
            progressing(site, monkeypatch, stop_at(1, lambda: 0))
    # A None or true answer goes on: the run after a stopped one is whole.
    progressing(site, monkeypatch, lambda fraction: True)
    assert written(site / "out.tif")["size"] == (344, 403)


def command_refusal(*arguments):
    done = geo_smooth(*arguments)
    assert done.returncode == 1
    return done.stderr.strip().removeprefix("dorvelune-geo: ")


def test_refusals_are_the_commands_and_leave_nothing(site, monkeypatch):
    monkeypatch.chdir(site)
    small = gdal.Translate(str(site / "small.tif"), str(site / "dem.tif"), srcWin=[0, 0, 6, 6])
    small = None
    (site / "directory.tif").mkdir()
    # (arguments, error, the command's arguments for the same refusal)
    cases = [
        (("missing.tif", "out.tif", 5), OSError, ("missing.tif", "out.tif", "-n", 5)),
        (("dem.tif", "out.png", 5), ValueError, ("dem.tif", "out.png", "-n", 5)),
        (("dem.tif", "no/such/directory/out.tif", 5), OSError, ("dem.tif", "no/such/directory/out.tif", "-n", 5)),
        (("small.tif", "out.tif", 6), ValueError, ("small.tif", "out.tif", "-n", 6)),
        (("dem.tif", "out.tif", 5, {"rivers": "missing.gpkg"}), OSError,
         ("dem.tif", "out.tif", "-n", 5, "--rivers", "missing.gpkg")),
        (("dem.tif", "out.tif", 5, {"mask": "small.tif"}), ValueError,
         ("dem.tif", "out.tif", "-n", 5, "--mask", "small.tif")),
        (("dem.tif", "out.tif", 5, {"format": "COG", "creation_options": ["TARGET_SRS=EPSG:3857"]}), ValueError,
         ("dem.tif", "out.tif", "-n", 5, "--of", "COG", "--co", "TARGET_SRS=EPSG:3857")),
        (("dem.tif", "directory.tif", 5), ValueError, ("dem.tif", "directory.tif", "-n", 5)),  # refused, not tried
    ]
    before = listing(site)
    for call, error, command in cases:
        arguments, keywords = (call[:3], call[3]) if len(call) == 4 else (call, {})
        with pytest.raises(error) as raised:
            dorvelune.smooth_file(*arguments, **keywords)
        assert type(raised.value) is error, command
        assert str(raised.value) == command_refusal(*command)
        assert listing(site) == before, command


ARGUMENT_REFUSALS = [
    ({"window": 1}, ValueError, "the window size -n is 2 to 33, not 1"),
    ({"window": 34}, ValueError, "the window size -n is 2 to 33, not 34"),
    ({"window": 5.0}, TypeError, "window must be a whole number, not float"),
    ({"window": True}, TypeError, "window must be a whole number, not bool"),
    ({"band": 2}, ValueError, "-b 2: dem.tif has 1 band"),
    ({"band": 0}, ValueError, "-b 0: dem.tif has 1 band"),
    ({"buffer": 10.0}, ValueError, "buffer needs rivers"),
    ({"mask_code": 3}, ValueError, "mask_code needs mask"),
    ({"rounding": "up"}, ValueError, 'rounding is "nearest" or "truncate", not "up"'),
    ({"format": "PNG"}, ValueError, 'format is "GTiff" or "COG", not "PNG"'),
    ({"threads": -1}, ValueError, "--threads is 0 (every core) or more"),
    ({"rivers": RIVERS, "buffer": -1.0}, ValueError, "--buffer is a distance of 0 or more metres"),
    ({"rivers": RIVERS, "mask": "dem.tif"}, ValueError, "--rivers and --mask exclude each other"),
    ({"creation_options": ["COMPRESS"]}, ValueError, "--co takes NAME=VALUE, not COMPRESS"),
    ({"creation_options": "COMPRESS=LZW"}, TypeError, "creation_options is a list of NAME=VALUE strings or a dict, "
                                                      "not a str"),
    ({"progress": 3}, TypeError, "progress must be callable or None"),
]


@pytest.mark.parametrize("change, error, message", ARGUMENT_REFUSALS, ids=[str(c[0]) for c in ARGUMENT_REFUSALS])
def test_arguments_are_refused_before_anything_is_written(site, monkeypatch, change, error, message):
    monkeypatch.chdir(site)
    arguments = {"window": 5, **change}
    window = arguments.pop("window")
    before = listing(site)
    with pytest.raises(error) as raised:
        dorvelune.smooth_file("dem.tif", "out.tif", window, **arguments)
    assert str(raised.value) == message
    assert listing(site) == before



class Untrue:
    def __bool__(self):
        raise ArithmeticError("no truth")


@pytest.mark.parametrize("format", ["GTiff", "COG"])
@pytest.mark.parametrize("answer, error", [(False, dorvelune.Cancelled), (Untrue(), ArithmeticError)],
                         ids=["False", "an answer without truth"])
def test_a_run_stopped_at_its_last_report_leaves_nothing(site, monkeypatch, format, answer, error):
    # The COG's copy reports last, after every band is written.
    (site / "out.tif").write_bytes(b"the previous file")
    before = listing(site)
    monkeypatch.setenv("DORVELUNE_GEO_BAND_LINES", "16")
    calls = []

    def progress(fraction):
        calls.append(fraction)
        return answer if fraction == 1.0 else None

    with pytest.raises(error):
        dorvelune.smooth_file(site / "dem.tif", site / "out.tif", 5, format=format, progress=progress)
    assert calls[-1] == 1.0 and len(calls) > 20
    assert listing(site) == before and (site / "out.tif").read_bytes() == b"the previous file"


def test_the_hosts_gdal_settings_are_back_after_a_call(site, monkeypatch):
    # GDAL's sidecars wanted by the host, and its own error handler.
    seen = []
    gdal.SetConfigOption("GDAL_PAM_ENABLED", "YES")
    gdal.SetErrorHandler(lambda level, number, message: seen.append(message))
    try:
        monkeypatch.chdir(site)
        dorvelune.smooth_file("dem.tif", "out.tif", 5, mask="mask.tif")
        gdal.Error(gdal.CE_Warning, 1, "the host's")
        assert seen == ["the host's"] and gdal.GetConfigOption("GDAL_PAM_ENABLED") == "YES"
        with pytest.raises(OSError):
            dorvelune.smooth_file("missing.tif", "out.tif", 5)
        assert seen == ["the host's"] and gdal.GetConfigOption("GDAL_PAM_ENABLED") == "YES"
    finally:
        gdal.SetErrorHandler(None)
        gdal.SetConfigOption("GDAL_PAM_ENABLED", None)
    # Nothing beside the inputs nor the output: no .aux.xml.
    assert listing(site) == ["dem.tif", "float.tif", "mask.tif", "out.tif"]


def test_the_band_of_a_raster_of_several_is_the_commands_b(site, monkeypatch):
    """band=2 of a two-band DEM gives the file of -b 2."""
    monkeypatch.chdir(site)
    source = gdal.Open("dem.tif")
    two = gdal.GetDriverByName("GTiff").Create("two.tif", source.RasterXSize, source.RasterYSize, 2, gdal.GDT_Int16)
    two.SetGeoTransform(source.GetGeoTransform())
    two.SetProjection(source.GetProjection())
    cells = source.GetRasterBand(1).ReadAsArray()
    two.GetRasterBand(1).WriteArray(cells[::-1])
    two.GetRasterBand(2).WriteArray(cells)
    two = None
    report = dorvelune.smooth_file("two.tif", "python.tif", 5, band=2, rivers=RIVERS)
    command = geo_smooth("two.tif", "geo.tif", "-n", 5, "-b", 2, "--rivers", RIVERS)
    assert command.returncode == 0, command.stderr
    assert (site / "python.tif").read_bytes() == (site / "geo.tif").read_bytes()
    assert report["kept"] == command_report(command.stdout)["kept"]


def test_gdals_warnings_are_python_warnings_not_lines_on_standard_error(site, monkeypatch, capfd):
    """What the command prints as "dorvelune-geo: warning: ..." reaches Python's warnings."""
    monkeypatch.chdir(site)
    with pytest.warns(UserWarning, match="^warning: driver GTiff does not support creation option FOO$"):
        dorvelune.smooth_file("dem.tif", "out.tif", 5, creation_options=["FOO=BAR"])
    assert capfd.readouterr().err == ""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dorvelune.smooth_file("dem.tif", "out.tif", 5)  # none left over from the call before
