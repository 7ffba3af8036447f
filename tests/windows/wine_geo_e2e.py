#!/usr/bin/env python3
"""dorvelune-geo.exe under Wine, compared with Linux's dorvelune-geo.

Usage: wine_geo_e2e.py LINUX_GEO WINDOWS_GEO SAMPLE_SITE
(WINEPREFIX names an initialised Wine prefix of the test's own.)

Each case runs both programs on the same inputs, in a directory of its own
(the Windows program names it through Wine's drive Z:), and checks that they
end alike and that their outputs are the same rasters as Linux's GDAL reads
them: size, cell type, nodata value, georeferencing, coordinate system,
statistics, layout and every cell; a site's files (import, mask) are the same
bytes. The refusals check that nothing is written, an existing output is
kept, and no private directory is left beside it. Paths hold spaces and
accented letters, which the Windows program reads from its wide command
line.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from osgeo import gdal

LINUX, WINDOWS, SAMPLE = sys.argv[1:4]
TIMEOUT = 300
gdal.UseExceptions()
gdal.SetConfigOption('GDAL_PAM_ENABLED', 'NO')  # reading never writes an .aux.xml

failures = []


def windows_path(path):
    """A Linux path as the Windows program names it: Wine's Z: is /."""
    return 'Z:' + path.replace('/', '\\')  # not normalised: "sub/../dem.tif" stays another name


def run(program, args, images):
    """Status, standard output and standard error of one run, the Windows
    program's text with LF line ends."""
    windows = program == WINDOWS
    # Wine reads the command line in the locale's encoding: UTF-8, for the accented names.
    env = dict(os.environ, DORVELUNE_IMAGES=windows_path(images) if windows else images, LC_ALL='C.UTF-8')
    command = (['wine', WINDOWS] if windows else [LINUX]) + [windows_path(a) if windows and isinstance(a, Path) else str(a)
                                                             for a in args]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=TIMEOUT,
                          start_new_session=True)
    text = [t.decode('utf-8', 'replace').replace('\r\n', '\n') for t in (done.stdout, done.stderr)]
    return done.returncode, text[0], text[1]


class Path(str):
    """An argument that is a path: the Windows program gets its Z: name."""


def raster_facts(path):
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    structure = dataset.GetMetadata('IMAGE_STRUCTURE')
    return {
        'size': (dataset.RasterXSize, dataset.RasterYSize, dataset.RasterCount),
        'type': gdal.GetDataTypeName(band.DataType),
        'nodata': band.GetNoDataValue(),
        'geotransform': dataset.GetGeoTransform(),
        'crs': dataset.GetSpatialRef().ExportToWkt() if dataset.GetSpatialRef() else None,
        'metadata': band.GetMetadata(),  # the statistics, and smooth's own SMOOTHING_*
        'structure': {k: structure.get(k) for k in ('COMPRESSION', 'PREDICTOR', 'LAYOUT', 'INTERLEAVE')},
        'blocks': band.GetBlockSize(),
        'overviews': band.GetOverviewCount(),
        'cells': band.ReadRaster(),
    }


def check(name, condition, detail=''):
    print(('ok   ' if condition else 'FAIL ') + name + (f': {detail}' if detail and not condition else ''))
    if not condition:
        failures.append(name)


def same_rasters(name, linux_file, windows_file):
    ours, theirs = raster_facts(linux_file), raster_facts(windows_file)
    for key in ours:
        shown = '' if key == 'cells' else f'Linux {ours[key]!r}, Windows {theirs[key]!r}'
        check(f'{name}: {key}', ours[key] == theirs[key], shown)


def left_private(directory):
    return [n for n in os.listdir(directory) if n.startswith('.dorvelune-') or '.incomplete-' in n]


def both(name, case, args_of, outputs, expect_status=0):
    """Runs the case on Linux and Windows in sibling directories made by
    case(directory); args_of(directory) gives the arguments; outputs the
    rasters (relative names) compared."""
    results = {}
    for program in (LINUX, WINDOWS):
        directory = os.path.join(ROOT, name, 'linux' if program == LINUX else 'windows')
        os.makedirs(directory)
        case(directory)
        results[program] = (directory, run(program, args_of(directory), os.path.join(directory, 'images')))
    (linux_dir, linux_run), (windows_dir, windows_run) = results[LINUX], results[WINDOWS]
    check(f'{name}: exit status {linux_run[0]}', windows_run[0] == linux_run[0] == expect_status,
          f'Linux {linux_run[0]}, Windows {windows_run[0]}: {windows_run[2].strip()}')
    for output in outputs:
        if os.path.exists(os.path.join(windows_dir, output)):
            same_rasters(f'{name}: {output}', os.path.join(linux_dir, output), os.path.join(windows_dir, output))
        else:
            check(f'{name}: {output} written', False, windows_run[2].strip())
    check(f'{name}: no private directory left', not left_private(windows_dir), left_private(windows_dir))
    return results


def sample(directory, dem_name='dem.tif', rivers_name='rivers.gpkg'):
    shutil.copy(os.path.join(SAMPLE, 'dem.tif'), os.path.join(directory, dem_name))
    shutil.copy(os.path.join(SAMPLE, 'rivers.gpkg'), os.path.join(directory, rivers_name))
    os.makedirs(os.path.join(directory, 'images', 'site'))


def float_dem(directory):
    """The sample DEM as Float32 with decimals, a nodata border of 6 cells
    and a hole, nodata -9999."""
    sample(directory)
    source = gdal.Open(os.path.join(directory, 'dem.tif'))
    target = os.path.join(directory, 'float.tif')
    gdal.Translate(target, source, outputType=gdal.GDT_Float32, noData=-9999,
                   creationOptions=['TILED=YES', 'COMPRESS=DEFLATE'])
    dataset = gdal.Open(target, gdal.GA_Update)
    band = dataset.GetRasterBand(1)
    cells = band.ReadAsArray().astype('float32') * 0.37 + 0.125
    cells[:6, :] = cells[-6:, :] = cells[:, :6] = cells[:, -6:] = -9999
    cells[100:110, 120:135] = -9999
    band.WriteArray(cells)
    dataset = None


def smooth_cases():
    both('sample site, rivers from a GeoPackage', sample,
         lambda d: ['-q', 'smooth', Path(f'{d}/dem.tif'), Path(f'{d}/out.tif'), '-n', '7', '--rivers',
                    Path(f'{d}/rivers.gpkg')],
         ['out.tif'])
    both('Float32 DEM with a nodata border, --buffer', float_dem,
         lambda d: ['-q', 'smooth', Path(f'{d}/float.tif'), Path(f'{d}/out.tif'), '-n', '9', '--rivers',
                    Path(f'{d}/rivers.gpkg'), '--buffer', '25'],
         ['out.tif'])
    both('Float32 DEM, --of COG', float_dem,
         lambda d: ['-q', 'smooth', Path(f'{d}/float.tif'), Path(f'{d}/out.tif'), '-n', '5', '--rivers',
                    Path(f'{d}/rivers.gpkg'), '--of', 'COG', '--all-touched'],
         ['out.tif'])
    spaced = 'dossier été à/mnt élevé.tif'

    def accented(directory):
        sample(directory)
        os.makedirs(os.path.join(directory, 'dossier été à'))
        shutil.move(os.path.join(directory, 'dem.tif'), os.path.join(directory, spaced))
        shutil.move(os.path.join(directory, 'rivers.gpkg'), os.path.join(directory, 'dossier été à/rivières ñ.gpkg'))
    both('paths with spaces and accents', accented,
         lambda d: ['-q', 'smooth', Path(f'{d}/{spaced}'), Path(f'{d}/dossier été à/lissé ü.tif'), '-n', '5',
                    '--rivers', Path(f'{d}/dossier été à/rivières ñ.gpkg')],
         ['dossier été à/lissé ü.tif'])


def site_bytes(directory, windows):
    """A site's files; the text files with LF line ends, an ENVI header's
    description (the raster's path) with the case's directory as @."""
    site = os.path.join(directory, 'images', 'site')
    shown = (windows_path(directory) if windows else directory).encode()
    files = {}
    for name in sorted(os.listdir(site)):
        with open(os.path.join(site, name), 'rb') as f:
            data = f.read()
        if not name.endswith('.raw'):
            data = data.replace(b'\r\n', b'\n')
        if name.endswith('.hdr'):
            data = data.replace(shown, b'@').replace(b'\\', b'/')
        files[name] = data
    return files


def subcommand_cases():
    """import, mask, export and preview through a site, as on Linux."""
    results = both('import, mask and export', sample,
                   lambda d: ['-q', 'import', Path(f'{d}/dem.tif'), 'site', 'dem'], [])
    for program in (LINUX, WINDOWS):
        directory = results[program][0]
        images = os.path.join(directory, 'images')
        steps = [['-q', 'mask', Path(f'{directory}/dem.tif'), Path(f'{directory}/rivers.gpkg'), 'site', 'river',
                  '--buffer', '15'],
                 ['-q', 'export', 'site', 'dem', '--like', Path(f'{directory}/dem.tif'), Path(f'{directory}/back.tif')],
                 ['-q', 'preview', Path(f'{directory}/dem.tif'), Path(f'{directory}/back.tif'),
                  Path(f'{directory}/preview.png'), '--rivers', Path(f'{directory}/rivers.gpkg')]]
        for step in steps:
            status, _, error = run(program, step, images)
            check(f'{step[1]} on {"Linux" if program == LINUX else "Windows"}', status == 0, error.strip())
    linux_dir, windows_dir = results[LINUX][0], results[WINDOWS][0]
    ours, theirs = site_bytes(linux_dir, False), site_bytes(windows_dir, True)
    check('the site files are the same', ours == theirs,
          f'Linux {sorted(ours)}, Windows {sorted(theirs)}; differing '
          f'{[n for n in ours if ours.get(n) != theirs.get(n)]}')
    same_rasters('export', f'{linux_dir}/back.tif', f'{windows_dir}/back.tif')
    png = [gdal.Open(f'{d}/preview.png').ReadRaster() for d in (linux_dir, windows_dir)]
    check('preview: the same picture', png[0] == png[1])


def refusal_cases():
    def with_previous(directory):
        sample(directory)
        with open(os.path.join(directory, 'out.tif'), 'wb') as f:
            f.write(b'the previous output')
        os.makedirs(os.path.join(directory, 'folder.tif'))
    cases = [
        ('OUT is the DEM', lambda d: ['smooth', Path(f'{d}/dem.tif'), Path(f'{d}/dem.tif'), '-n', '5'], 'dem.tif'),
        ('OUT is the DEM by another name',
         lambda d: ['smooth', Path(f'{d}/dem.tif'), Path(f'{d}/./sub/../dem.tif'), '-n', '5'], 'dem.tif'),
        ('OUT is a directory', lambda d: ['smooth', Path(f'{d}/dem.tif'), Path(f'{d}/folder.tif'), '-n', '5'], None),
        ('an existing OUT is kept on failure',
         lambda d: ['smooth', Path(f'{d}/dem.tif'), Path(f'{d}/out.tif'), '-n', '5', '--rivers',
                    Path(f'{d}/rivers.gpkg'), '--layer', 'no such layer'], 'out.tif'),
    ]
    for name, args_of, kept in cases:
        def case(directory):
            with_previous(directory)
            os.makedirs(os.path.join(directory, 'sub'))
        results = both(name, case, args_of, [], expect_status=1)
        for program, (directory, (status, _, error)) in results.items():
            which = 'Linux' if program == LINUX else 'Windows'
            check(f'{name}: refused with a reason on {which}', error.startswith('dorvelune-geo: ') and status == 1,
                  error)
        linux_error = results[LINUX][1][2].replace(results[LINUX][0], '@')
        windows_error = results[WINDOWS][1][2].replace(windows_path(results[WINDOWS][0]), '@')
        check(f'{name}: the same message', linux_error.replace('\\', '/') == windows_error.replace('\\', '/'),
              f'Linux {linux_error!r}, Windows {windows_error!r}')
        if kept:
            with open(os.path.join(results[LINUX][0], kept), 'rb') as a, \
                 open(os.path.join(results[WINDOWS][0], kept), 'rb') as b:
                check(f'{name}: {kept} untouched', a.read() == b.read())


ROOT = os.path.realpath(tempfile.mkdtemp(prefix='wine-geo-'))
try:
    smooth_cases()
    subcommand_cases()
    refusal_cases()
finally:
    shutil.rmtree(ROOT, ignore_errors=True)
if failures:
    print(f'{len(failures)} check(s) failed')
    sys.exit(1)
print('dorvelune-geo.exe under Wine: every check passed')
