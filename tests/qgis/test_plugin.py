"""The QGIS plugin run as users run it: qgis_process with a throwaway profile,
the algorithm inside a QGIS of its own for progress and cancelling, and the ZIP
installed as QGIS installs it. Its results are compared with those of
dorvelune-geo smooth itself, cell for cell."""

import atexit
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy
import pytest
from osgeo import gdal

gdal.UseExceptions()

GEO = os.environ['DORVELUNE_GEO']
PLUGIN_PATH = os.environ['DORVELUNE_PLUGIN_PATH']
QGIS_PROCESS = os.environ['QGIS_PROCESS']
VERSION = os.environ['DORVELUNE_VERSION']
# The sample site, copied: QGIS writes the statistics it computes beside a
# layer it loads, which must not land in the sources.
DATA = tempfile.mkdtemp(prefix='dorvelune-qgis-sample-')
atexit.register(shutil.rmtree, DATA, True)
for _name in ('dem.tif', 'rivers.gpkg'):
    shutil.copy(os.path.join(os.environ['DORVELUNE_DATA'], _name), DATA)
DEM = os.path.join(DATA, 'dem.tif')
RIVERS = os.path.join(DATA, 'rivers.gpkg')
HERE = os.path.dirname(__file__)


def write_profile(home, geo=GEO):
    """A QGIS profile of its own in home, with the provider's setting given
    (geo None: left empty, as a new user's)."""
    settings = os.path.join(home, '.local/share/QGIS/QGIS3/profiles/default/QGIS')
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, 'QGIS3.ini'), 'w') as ini:
        if geo is not None:
            ini.write('[Processing]\nConfiguration\\DORVELUNE_GEO=' + geo + '\n')


def environment(home, plugin_path=PLUGIN_PATH, path=None):
    env = dict(os.environ, HOME=str(home), QT_QPA_PLATFORM='offscreen',
               PYTHONDONTWRITEBYTECODE='1', XDG_RUNTIME_DIR=str(home))
    if path is not None:
        env['PATH'] = path
    env.pop('QGIS_PLUGINPATH', None)
    if plugin_path:
        env['QGIS_PLUGINPATH'] = plugin_path
    return env


def qgis_process(env, *args):
    return subprocess.run([QGIS_PROCESS, *args], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)


def enabled(home, plugin_path=PLUGIN_PATH, geo=GEO, path=None):
    write_profile(home, geo)
    env = environment(home, plugin_path, path)
    done = qgis_process(env, 'plugins', 'enable', 'dorvelune')
    assert done.returncode == 0, done.stdout + done.stderr
    return env


@pytest.fixture(scope='module')
def qgis(tmp_path_factory):
    return enabled(tmp_path_factory.mktemp('home'))


def run_smooth(env, **parameters):
    return qgis_process(env, 'run', 'dorvelune:smooth', '--',
                        *(f'{name}={value}' for name, value in parameters.items()))


def geo_smooth(*args):
    done = subprocess.run([GEO, 'smooth', *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr


def raster(path):
    """Everything of a raster that a user relies on: grid, system, type, nodata, cells,
    and how the file holds them (its blocks, compression and layout)."""
    dataset = gdal.Open(str(path))
    band = dataset.GetRasterBand(1)
    return {'size': (dataset.RasterXSize, dataset.RasterYSize, dataset.RasterCount),
            'geotransform': dataset.GetGeoTransform(), 'projection': dataset.GetProjection(),
            'type': band.DataType, 'nodata': band.GetNoDataValue(), 'cells': band.ReadAsArray(),
            'blocks': band.GetBlockSize(), 'structure': dataset.GetMetadata('IMAGE_STRUCTURE'),
            'overviews': band.GetOverviewCount()}


def write_like(path, reference, cells, gdal_type, nodata=None):
    """A GeoTIFF of cells on the grid of reference."""
    like = gdal.Open(reference)
    out = gdal.GetDriverByName('GTiff').Create(str(path), cells.shape[1], cells.shape[0], 1, gdal_type)
    out.SetGeoTransform(like.GetGeoTransform())
    out.SetProjection(like.GetProjection())
    if nodata is not None:
        out.GetRasterBand(1).SetNoDataValue(nodata)
    out.GetRasterBand(1).WriteArray(cells)
    out.FlushCache()
    return str(path)


@pytest.fixture(scope='module')
def mask(tmp_path_factory):
    """A mask on the DEM's grid with three codes, from its elevations: the valleys
    0, the slopes 1, the ridges 2."""
    elevation = raster(DEM)['cells']
    codes = numpy.digitize(elevation, [400, 700]).astype(numpy.uint8)
    return write_like(tmp_path_factory.mktemp('mask') / 'mask.tif', DEM, codes, gdal.GDT_Byte)


@pytest.fixture(scope='module')
def two_bands(tmp_path_factory):
    """A DEM of two bands on the sample's grid, the sample's elevations and
    other ones (lower, steeper, rippled), and a one-band copy of each."""
    first = raster(DEM)['cells']
    second = ((first.astype(numpy.int32) - 300) * 3 + numpy.arange(first.size).reshape(first.shape) % 5 * 7)
    second = second.astype(numpy.int16)
    folder = tmp_path_factory.mktemp('bands')
    like = gdal.Open(DEM)
    two = gdal.GetDriverByName('GTiff').Create(str(folder / 'two.tif'), first.shape[1], first.shape[0], 2,
                                               gdal.GDT_Int16)
    two.SetGeoTransform(like.GetGeoTransform())
    two.SetProjection(like.GetProjection())
    for number, cells in ((1, first), (2, second)):
        two.GetRasterBand(number).WriteArray(cells)
    two.FlushCache()
    two = None
    return {'two': str(folder / 'two.tif'),
            'first': write_like(folder / 'first.tif', DEM, first, gdal.GDT_Int16),
            'second': write_like(folder / 'second.tif', DEM, second, gdal.GDT_Int16)}


@pytest.fixture(scope='module')
def holes(tmp_path_factory):
    """The sample DEM with a nodata value, -9999 in every 97th cell."""
    elevation = raster(DEM)['cells']
    elevation.flat[::97] = -9999
    return write_like(tmp_path_factory.mktemp('holes') / 'holes.tif', DEM, elevation, gdal.GDT_Int16, -9999)


# The algorithm's parameters and the dorvelune-geo smooth options they stand
# for ('mask' and 'holes': the fixtures of those names; the DEM is INPUT's).
SAME_RUNS = {
    'rivers, n 5': ({'RIVERS': RIVERS, 'WINDOW': 5}, ['-n', 5, '--rivers', RIVERS]),
    'rivers by layer name': ({'RIVERS': RIVERS + '|layername=rivers', 'WINDOW': 5},
                             ['-n', 5, '--rivers', RIVERS, '--layer', 'rivers']),
    'rivers widened, n 2': ({'RIVERS': RIVERS, 'BUFFER': 150, 'WINDOW': 2},
                            ['-n', 2, '--rivers', RIVERS, '--buffer', '150.0']),
    'mask, n 33': ({'MASK': 'mask', 'WINDOW': 33}, ['-n', 33, '--mask', 'mask', '--mask-code', 1]),
    'mask code 2, n 8': ({'MASK': 'mask', 'MASK_CODE': 2, 'WINDOW': 8},
                         ['-n', 8, '--mask', 'mask', '--mask-code', 2]),
    'every cell, default n': ({}, ['-n', 5]),
    'creation options': ({'RIVERS': RIVERS, 'CREATION_OPTIONS': 'COMPRESS=LZW|BLOCKXSIZE=128| BLOCKYSIZE=128'},
                         ['-n', 5, '--rivers', RIVERS, '--co', 'COMPRESS=LZW', '--co', 'BLOCKXSIZE=128',
                          '--co', 'BLOCKYSIZE=128']),
    'stand-in for nodata': ({'INPUT': 'holes', 'MASK': 'mask', 'NODATA_STANDIN': 500},
                            ['-n', 5, '--mask', 'mask', '--mask-code', 1, '--nodata-value', 500]),
    '32-bit cells, scale 100': ({'RIVERS': RIVERS, 'BITS': 32, 'SCALE': 100, 'WINDOW': 3},
                                ['-n', 3, '--rivers', RIVERS, '--bits', 32, '--scale', 100]),
    '16-bit cells clamped': ({'BITS': 16, 'SCALE': 100, 'CLAMP': 'true'},
                             ['-n', 5, '--bits', 16, '--scale', 100, '--clamp']),
    'rounding to nearest by default': ({'RIVERS': RIVERS, 'ROUNDING': 'nearest'}, ['-n', 5, '--rivers', RIVERS]),
    'truncation, the program\'s cells': ({'RIVERS': RIVERS, 'ROUNDING': 'truncate'},
                                         ['-n', 5, '--rivers', RIVERS, '--rounding', 'truncate']),
    # The enums by number, as QGIS's own algorithms take them and as
    # qgis_process help lists them, and by name.
    'truncation by number': ({'RIVERS': RIVERS, 'ROUNDING': 1}, ['-n', 5, '--rivers', RIVERS, '--rounding', 'truncate']),
    'nearest by number': ({'RIVERS': RIVERS, 'ROUNDING': 0}, ['-n', 5, '--rivers', RIVERS]),
    'COG by number': ({'RIVERS': RIVERS, 'FORMAT': 1}, ['-n', 5, '--rivers', RIVERS, '--of', 'COG']),
    'COG by name': ({'RIVERS': RIVERS, 'FORMAT': 'COG'}, ['-n', 5, '--rivers', RIVERS, '--of', 'COG']),
    'GeoTIFF by number': ({'RIVERS': RIVERS, 'FORMAT': 0}, ['-n', 5, '--rivers', RIVERS]),
    'band 2 of two': ({'INPUT': 'two', 'BAND': 2, 'WINDOW': 9}, ['-n', 9]),
    'band 1 of two by default': ({'INPUT': 'two'}, ['-n', 5]),
}

# The DEM that dorvelune-geo smooths for a row whose INPUT is a fixture of
# several bands: a one-band copy of the band chosen.
ALONE = {('two', 2): 'second', ('two', None): 'first'}


@pytest.mark.parametrize('parameters,options', SAME_RUNS.values(), ids=SAME_RUNS.keys())
def test_the_cells_are_those_of_dorvelune_geo_smooth(qgis, mask, holes, two_bands, tmp_path, parameters, options):
    fixtures = {'mask': mask, 'holes': holes, **two_bands}
    alone = ALONE.get((parameters.get('INPUT'), parameters.get('BAND')))
    parameters = {'INPUT': DEM, **{name: fixtures.get(value, value) for name, value in parameters.items()}}
    options = [fixtures.get(value, value) for value in options]
    done = run_smooth(qgis, OUTPUT=tmp_path / 'qgis.tif', **parameters)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f'OUTPUT:\t{tmp_path / "qgis.tif"}' in done.stdout
    geo_smooth(fixtures[alone] if alone else parameters['INPUT'], tmp_path / 'geo.tif', *options)

    ours, theirs = raster(tmp_path / 'qgis.tif'), raster(tmp_path / 'geo.tif')
    assert numpy.array_equal(ours.pop('cells'), theirs.pop('cells'))
    assert ours == theirs
    # Both could be copies of the DEM: the smoothing must have changed cells.
    assert not numpy.array_equal(raster(tmp_path / 'qgis.tif')['cells'], raster(parameters['INPUT'])['cells'])


def test_creation_options_reach_the_file(qgis, tmp_path):
    done = run_smooth(qgis, INPUT=DEM, OUTPUT=tmp_path / 'out.tif',
                      CREATION_OPTIONS='COMPRESS=LZW|BLOCKXSIZE=128|BLOCKYSIZE=64')
    assert done.returncode == 0, done.stdout + done.stderr
    out = raster(tmp_path / 'out.tif')
    assert out['structure']['COMPRESSION'] == 'LZW'
    assert out['blocks'] == [128, 64]
    # And without them, the defaults of dorvelune-geo smooth.
    done = run_smooth(qgis, INPUT=DEM, OUTPUT=tmp_path / 'plain.tif')
    assert raster(tmp_path / 'plain.tif')['structure']['COMPRESSION'] == 'DEFLATE'


def test_an_output_without_a_suffix_is_given_tif(qgis, tmp_path):
    done = run_smooth(qgis, INPUT=DEM, OUTPUT=tmp_path / 'smooth')
    assert done.returncode == 0, done.stdout + done.stderr
    assert f'OUTPUT:\t{tmp_path / "smooth.tif"}' in done.stdout
    assert os.listdir(tmp_path) == ['smooth.tif']
    assert gdal.Open(str(tmp_path / 'smooth.tif')).GetDriver().ShortName == 'GTiff'


@pytest.fixture(scope='module')
def small_dem(tmp_path_factory):
    """A 12 x 12 corner of the sample DEM: too small for the larger windows."""
    path = tmp_path_factory.mktemp('small') / 'small.tif'
    gdal.Translate(str(path), DEM, srcWin=[0, 0, 12, 12])
    return str(path)


# Refusals: the parameters, then the message, in the user's words ({small}: the
# small DEM, {dem}: the sample DEM, {out}: OUTPUT, a name in the test's
# directory); the last three are dorvelune-geo's own.
REFUSALS = {
    'window above 33': ({'WINDOW': 40},
                        'WINDOW 40 is outside 2..33: the smoothing serves window sizes 2 to 33'),
    'window below 2': ({'WINDOW': 1},
                       'WINDOW 1 is outside 2..33: the smoothing serves window sizes 2 to 33'),
    'window not a number': ({'WINDOW': 'five'}, 'Incorrect parameter value for WINDOW'),
    'window not whole': ({'WINDOW': 5.5},
                         'WINDOW 5.5 is not a whole number: the window size n counts cells, 2 to 33'),
    'GeoPackage output': ({'OUTPUT': 'out.gpkg'},
                          'OUTPUT {out} is not a GeoTIFF name: the smoothed DEM is a GeoTIFF, name it .tif'),
    'Erdas Imagine output': ({'OUTPUT': 'out.img'},
                             'OUTPUT {out} is not a GeoTIFF name: the smoothed DEM is a GeoTIFF, name it .tif'),
    'creation option without a value': ({'CREATION_OPTIONS': 'TILED=YES|COMPRESS'},
                                        'CREATION_OPTIONS TILED=YES|COMPRESS are not NAME=VALUE options '
                                        'separated by |'),
    'cells of 24 bits': ({'BITS': 24}, 'BITS is 16 or 32: the cells of the smoothing are 16-bit or 32-bit integers'),
    'scale 0': ({'SCALE': 0}, 'SCALE multiplies the elevations: give a number above 0, or leave it empty'),
    'missing DEM': ({'INPUT': os.path.join(DATA, 'missing.tif')},
                    f'Could not load source layer for INPUT: {os.path.join(DATA, "missing.tif")} not found'),
    'missing rivers': ({'RIVERS': os.path.join(DATA, 'missing.gpkg')},
                       f'Could not load source layer for RIVERS: {os.path.join(DATA, "missing.gpkg")} not found'),
    'rivers and mask': ({'RIVERS': RIVERS, 'MASK': DEM},
                        'Give either RIVERS or MASK, not both: each says which cells are protected'),
    'buffer without rivers': ({'BUFFER': 10},
                              'BUFFER widens the rivers: give RIVERS too, or leave BUFFER at 0'),
    'DEM too small for the window': (
        {'INPUT': 'small', 'WINDOW': 12},
        'a window of size 12 needs 13 lines and columns, and {small} has 12 lines x 12 columns'),
    'mask of another grid': (
        {'MASK': 'small'},
        "{small} has 12 lines x 12 columns, {dem} 344 lines x 403 columns: the mask must lie on the DEM's grid"),
    'creation option that GDAL refuses': ({'CREATION_OPTIONS': 'BLOCKXSIZE=100'},
                                          'cannot write {out}: Bad value 100 for "TileWidth" tag'),
    'band beyond the count': ({'INPUT': 'two', 'BAND': 3}, 'BAND 3: {two} has 2 bands'),
    'band beyond a one-band DEM': ({'BAND': 2}, 'BAND 2: {dem} has 1 band'),
    'format number beyond the options': ({'FORMAT': 2}, 'Incorrect parameter value for FORMAT'),
    'format not whole': ({'FORMAT': 0.5}, 'Incorrect parameter value for FORMAT'),
    'format in another case': ({'FORMAT': 'cog'}, 'Incorrect parameter value for FORMAT'),
    'rounding of another name': ({'ROUNDING': 'floor'}, 'Incorrect parameter value for ROUNDING'),
    'rounding number below the options': ({'ROUNDING': -1}, 'Incorrect parameter value for ROUNDING'),
}


@pytest.mark.parametrize('parameters,message', REFUSALS.values(), ids=REFUSALS.keys())
def test_a_refusal_fails_with_its_message_and_no_output(qgis, small_dem, two_bands, tmp_path, parameters, message):
    fixtures = {'small': small_dem, 'two': two_bands['two']}
    parameters = {'INPUT': DEM, 'OUTPUT': 'out.tif',
                  **{name: fixtures.get(value, value) if isinstance(value, str) else value
                     for name, value in parameters.items()}}
    parameters['OUTPUT'] = tmp_path / parameters['OUTPUT']
    done = run_smooth(qgis, **parameters)
    assert done.returncode != 0
    # QGIS puts a message of its own before a refusal of the parameters' check.
    assert f'\t{message.format(small=small_dem, dem=DEM, two=two_bands["two"], out=parameters["OUTPUT"])}\n' \
        in done.stderr, \
        done.stdout + done.stderr
    # The user never named the directory the output is written in first.
    assert '.dorvelune-' not in done.stdout + done.stderr
    assert os.listdir(tmp_path) == []


def test_a_missing_dorvelune_geo_is_named(tmp_path):
    env = enabled(tmp_path / 'home', geo=str(tmp_path / 'no-such-dorvelune-geo'))
    done = run_smooth(env, INPUT=DEM, OUTPUT=tmp_path / 'out.tif')
    assert done.returncode != 0
    assert (f'dorvelune-geo was not found at {tmp_path / "no-such-dorvelune-geo"}: set its path in the '
            'Processing options (Settings > Options > Processing > Providers > dorvelune > dorvelune-geo '
            'executable)') in done.stderr, done.stderr
    assert not (tmp_path / 'out.tif').exists()


def plugin_copy(folder, places):
    """The built plugin copied into folder/plugins, its record of where its
    build put dorvelune-geo replaced by places."""
    plugins = folder / 'plugins'
    shutil.copytree(os.path.join(PLUGIN_PATH, 'dorvelune'), plugins / 'dorvelune')
    (plugins / 'dorvelune/geo_places.txt').write_text(''.join(f'{place}\n' for place in places))
    return str(plugins)


def stand_in_geo(folder):
    """A dorvelune-geo in folder that notes each run, then runs the real one."""
    folder.mkdir()
    script = folder / 'dorvelune-geo'
    script.write_text(f'#!/bin/sh\necho ran >> "{folder}/runs"\nexec "{GEO}" "$@"\n')
    script.chmod(0o755)
    return script


# Where a new user's plugin (its setting empty) finds dorvelune-geo: the
# places its build recorded, in turn, then PATH.
def test_a_new_users_plugin_runs_the_dorvelune_geo_its_build_recorded(tmp_path):
    first, second = stand_in_geo(tmp_path / 'first'), stand_in_geo(tmp_path / 'second')
    on_path = stand_in_geo(tmp_path / 'on-path')
    plain = tmp_path / 'plain-file'
    plain.write_text('#!/bin/sh\nexit 3\n')
    plugins = plugin_copy(tmp_path, [tmp_path / 'missing/dorvelune-geo', plain, first, second])
    env = enabled(tmp_path / 'home', plugin_path=plugins, geo=None, path=f'{on_path.parent}{os.pathsep}{os.defpath}')
    done = run_smooth(env, INPUT=DEM, OUTPUT=tmp_path / 'out.tif')
    assert done.returncode == 0, done.stdout + done.stderr
    # A file that is not executable is passed over too.
    assert (tmp_path / 'first/runs').read_text() == 'ran\n'
    assert not (tmp_path / 'second/runs').exists() and not (tmp_path / 'on-path/runs').exists()


def test_without_a_recorded_one_the_plugin_runs_dorvelune_geo_on_path(tmp_path):
    on_path = stand_in_geo(tmp_path / 'on-path')
    plugins = plugin_copy(tmp_path, [tmp_path / 'missing/dorvelune-geo'])
    env = enabled(tmp_path / 'home', plugin_path=plugins, geo=None,
                  path=f'{tmp_path / "empty"}{os.pathsep}{on_path.parent}{os.pathsep}{os.defpath}')
    done = run_smooth(env, INPUT=DEM, OUTPUT=tmp_path / 'out.tif')
    assert done.returncode == 0, done.stdout + done.stderr
    assert f'{on_path} smooth {DEM}' in done.stdout
    assert (tmp_path / 'on-path/runs').read_text() == 'ran\n'


def test_a_dorvelune_geo_found_nowhere_names_the_setting(tmp_path):
    (tmp_path / 'empty').mkdir()
    plugins = plugin_copy(tmp_path, [tmp_path / 'missing/dorvelune-geo'])
    env = enabled(tmp_path / 'home', plugin_path=plugins, geo=None, path=str(tmp_path / 'empty'))
    done = run_smooth(env, INPUT=DEM, OUTPUT=tmp_path / 'out.tif')
    assert done.returncode != 0
    assert ('\tdorvelune-geo was not found beside the plugin, where its build put it, nor on PATH: install '
            'dorvelune-geo, or set its path in the Processing options (Settings > Options > Processing > '
            'Providers > dorvelune > dorvelune-geo executable)\n') in done.stderr, done.stdout + done.stderr
    assert not (tmp_path / 'out.tif').exists()


def run_in_qgis(tmp_path, parameters, *flags):
    """The algorithm inside a QGIS of its own (run_algorithm.py); what it saw."""
    home = tmp_path / 'home'
    home.mkdir()
    done = subprocess.run([sys.executable, os.path.join(HERE, 'run_algorithm.py'), PLUGIN_PATH, GEO,
                           json.dumps({name: str(value) for name, value in parameters.items()}), *flags],
                          env=environment(home, None), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope='module')
def large_dem(tmp_path_factory):
    """A DEM large enough that a run lasts a second or more: the sample DEM tiled 15 x 15."""
    elevation = raster(DEM)['cells']
    path = write_like(tmp_path_factory.mktemp('large') / 'large.tif', DEM,
                      numpy.tile(elevation, (15, 15)), gdal.GDT_Int16)
    yield path
    os.remove(path)  # 62 MB that the build tree need not keep


def test_progress_reaches_the_progress_bar(tmp_path, large_dem):
    outcome = run_in_qgis(tmp_path, {'INPUT': large_dem, 'RIVERS': RIVERS, 'OUTPUT': tmp_path / 'out.tif'})
    assert outcome['error'] is None
    progress = outcome['progress']
    assert progress == sorted(progress) and progress[-1] == 100
    assert len(progress) >= 5, progress  # as it goes, not the end alone
    assert (tmp_path / 'out.tif').exists()


def test_cancelling_stops_the_run_and_leaves_no_output(tmp_path, large_dem):
    out = tmp_path / 'out'
    out.mkdir()
    outcome = run_in_qgis(tmp_path, {'INPUT': large_dem, 'WINDOW': 33, 'OUTPUT': out / 'smooth.tif'},
                          '--cancel-after-first-progress')
    assert outcome['cancelled']
    assert outcome['error'] == f'The smoothing was cancelled: {out / "smooth.tif"} was not written'
    assert len(outcome['progress']) == 1
    # Nothing at all: neither the output nor a part of it under another name.
    assert os.listdir(out) == []


# What the feedback of a run inside QGIS shows: a failure once, as the error,
# in the user's words; a warning of dorvelune-geo once, as a warning.
TOLD = {
    'failure': ('BLOCKXSIZE=100', 'cannot write {out}: Bad value 100 for "TileWidth" tag', []),
    'warning': ('NOSUCH=1', None, ['driver GTiff does not support creation option NOSUCH']),
}


@pytest.mark.parametrize('options,error,warnings', TOLD.values(), ids=TOLD.keys())
def test_the_feedback_tells_each_thing_once(tmp_path, options, error, warnings):
    out = tmp_path / 'out.tif'
    outcome = run_in_qgis(tmp_path, {'INPUT': DEM, 'OUTPUT': out, 'CREATION_OPTIONS': options})
    assert outcome['error'] == (error and error.format(out=out))
    assert outcome['reported'] == []
    assert outcome['warnings'] == warnings
    assert '.dorvelune-' not in json.dumps(outcome)
    assert out.exists() == (error is None)


def test_the_algorithm_is_presented_as_qgis_presents_its_own(tmp_path):
    outcome = run_in_qgis(tmp_path, {})
    assert (outcome['group'], outcome['group_id']) == ('Raster terrain analysis', 'rasterterrainanalysis')
    assert outcome['tags'] == ['smooth', 'filter', 'DEM', 'terrain', 'hydrology', 'river', 'Bezier']
    parameters = outcome['parameters']
    assert {name for name, p in parameters.items() if p['advanced']} == {
        'CREATION_OPTIONS', 'NODATA_STANDIN', 'ROUNDING', 'BITS', 'SCALE', 'CLAMP'}
    assert not any(p['optional'] for name, p in parameters.items()
                   if name in ('INPUT', 'WINDOW', 'OUTPUT', 'ROUNDING', 'FORMAT'))
    assert outcome['outputs'] == {'OUTPUT': 'outputRaster', 'SMOOTHED_CELLS': 'outputNumber',
                                  'KEPT_CELLS': 'outputNumber', 'NODATA_CELLS': 'outputNumber'}
    assert parameters['BAND'] == {**parameters['BAND'], 'type': 'band', 'label': 'Band', 'optional': True}
    # The help page is the plugin's own HTML page, and tells every parameter
    # by its label in the dialog and its name.
    assert outcome['help_url'] == 'file://' + os.path.join(PLUGIN_PATH, 'dorvelune', 'help', 'index.html')
    with open(outcome['help_url'][len('file://'):]) as page:
        rows = table_rows(page.read())
    for name, parameter in parameters.items():
        assert [parameter['label'], name] in [row[:2] for row in rows], name


class Cells(html.parser.HTMLParser):
    """The text of every table cell of a page, by row; refuses a page whose
    elements are not closed in order."""

    def __init__(self):
        super().__init__()
        self.rows, self.open = [], []

    def handle_starttag(self, tag, attrs):
        if tag not in ('meta', 'br'):
            self.open.append(tag)
        if tag == 'tr':
            self.rows.append([])
        elif tag in ('td', 'th'):
            self.rows[-1].append('')

    def handle_endtag(self, tag):
        assert self.open and self.open.pop() == tag, tag

    def handle_data(self, data):
        if 'td' in self.open or 'th' in self.open:
            self.rows[-1][-1] += data


def table_rows(text):
    cells = Cells()
    cells.feed(text)
    cells.close()
    assert cells.open == []
    return cells.rows


def test_the_help_says_each_parameter_once_in_plain_words_first(qgis, tmp_path):
    done = qgis_process(qgis, 'help', 'dorvelune:smooth')
    assert done.returncode == 0, done.stderr
    description, arguments = done.stdout.split('Arguments\n----------------\n')
    arguments = arguments.split('Outputs\n----------------\n')[0]
    outcome = run_in_qgis(tmp_path, {})
    for name, parameter in outcome['parameters'].items():
        # Each once, under its name and its label in the dialog...
        assert done.stdout.count(parameter['help']) == 1, name
        assert f'\n{name}: {parameter["label"]}\n\t{parameter["help"]}\n' in arguments, name
        # ...and the other texts name it by its label, never by its name.
        assert re.findall(rf'\b{name}\b', description + arguments) == [name], name
    plain, mathematics = description.split('The mathematics')
    assert 'sqrt(n)/2 cells' in plain
    assert 'Bezier' not in plain and 'Bernstein' in mathematics


def test_rivers_of_a_memory_layer_are_those_of_their_file(tmp_path):
    outcome = run_in_qgis(tmp_path, {'INPUT': DEM, 'RIVERS': RIVERS, 'OUTPUT': tmp_path / 'qgis.tif'},
                          '--rivers-in-memory')
    assert outcome['error'] is None
    geo_smooth(DEM, tmp_path / 'geo.tif', '-n', 5, '--rivers', RIVERS)
    assert numpy.array_equal(raster(tmp_path / 'qgis.tif')['cells'], raster(tmp_path / 'geo.tif')['cells'])


def test_the_zip_installs_as_qgis_installs_it(tmp_path):
    plugins = tmp_path / 'home/.local/share/QGIS/QGIS3/profiles/default/python/plugins'
    # QGIS's own Python beside its executables, as QGIS finds it from its prefix.
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(QGIS_PROCESS)))
    sys.path.append(os.path.join(prefix, 'share', 'qgis', 'python'))
    from pyplugin_installer.unzip import unzip
    unzip(os.path.join(PLUGIN_PATH, 'dorvelune.zip'), str(plugins))
    assert sorted(os.listdir(plugins)) == ['dorvelune']

    # A new user's profile: nothing set, and the build's dorvelune-geo not on
    # PATH, as when it was never installed.
    env = enabled(tmp_path / 'home', plugin_path=None, geo=None, path=os.defpath)
    listed = qgis_process(env, 'plugins')
    assert '* dorvelune' in listed.stdout, listed.stdout
    done = run_smooth(env, INPUT=DEM, RIVERS=RIVERS, OUTPUT=tmp_path / 'out.tif')
    assert done.returncode == 0, done.stdout + done.stderr
    assert f'{GEO} smooth {DEM}' in done.stdout
    # The help page is in the ZIP, beside the algorithm that opens it.
    assert (plugins / 'dorvelune/help/index.html').is_file()
    with open(plugins / 'dorvelune/metadata.txt') as metadata:
        fields = dict(line.rstrip('\n').split('=', 1) for line in metadata if '=' in line)
    assert fields['version'] == VERSION
    assert fields['qgisMinimumVersion'] == '3.22'


@pytest.fixture(scope='module')
def float_dem(tmp_path_factory):
    """The sample DEM as Float32 metres with decimals, and a nodata border of -9999
    three cells wide, as LiDAR DEMs come."""
    elevation = raster(DEM)['cells'].astype(numpy.float32)
    elevation += numpy.float32(0.37) * (numpy.arange(elevation.size, dtype=numpy.float32) % 7).reshape(elevation.shape)
    for border in (numpy.s_[:3, :], numpy.s_[-3:, :], numpy.s_[:, :3], numpy.s_[:, -3:]):
        elevation[border] = -9999
    return write_like(tmp_path_factory.mktemp('float') / 'float.tif', DEM, elevation, gdal.GDT_Float32, -9999)


def results(done):
    """The results that qgis_process printed, by name."""
    tail = done.stdout.split('Results\n----------------\n')[-1]
    return dict(line.split(':\t', 1) for line in tail.splitlines() if ':\t' in line)


def test_the_defaults_smooth_a_float_dem_with_a_nodata_border(qgis, float_dem, mask, tmp_path):
    done = run_smooth(qgis, INPUT=float_dem, MASK=mask, OUTPUT=tmp_path / 'qgis.tif')
    assert done.returncode == 0, done.stdout + done.stderr
    geo_smooth(float_dem, tmp_path / 'geo.tif', '-n', 5, '--mask', mask)
    ours, theirs = raster(tmp_path / 'qgis.tif'), raster(tmp_path / 'geo.tif')
    assert numpy.array_equal(ours['cells'], theirs['cells'])

    # Counted here: the border is nodata, the cells of mask code 1 inside it kept.
    dem = raster(float_dem)['cells']
    nodata = dem == -9999
    kept = (raster(mask)['cells'] == 1) & ~nodata
    smoothed = ~nodata & ~kept
    cells = ours['cells']
    assert (ours['type'], ours['nodata']) == (gdal.GDT_Float32, -9999)
    assert numpy.all(cells[nodata] == -9999) and not numpy.any(cells[~nodata] == -9999)
    assert numpy.array_equal(cells[kept], dem[kept])
    # Decimals kept, and no stand-in dragged into the windows by the border:
    # every estimate lies within the valid elevations.
    assert numpy.mean(cells[smoothed] != numpy.round(cells[smoothed])) > 0.9
    assert dem[~nodata].min() <= cells[smoothed].min() and cells[smoothed].max() <= dem[~nodata].max()
    assert results(done) == {'OUTPUT': str(tmp_path / 'qgis.tif'), 'SMOOTHED_CELLS': str(smoothed.sum()),
                             'KEPT_CELLS': str(kept.sum()), 'NODATA_CELLS': str(nodata.sum())}
