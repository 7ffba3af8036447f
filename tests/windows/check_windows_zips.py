#!/usr/bin/env python3
"""The ZIPs of the Windows build: the QGIS plugin for Windows holds the
plugin and dorvelune-geo.exe in one folder dorvelune/, the same program as
the build's, and records no place of the build machine (the plugin finds the
program beside itself); the package (when made) holds both programs, the
README, the licence and the licences of GDAL, PROJ and sqlite.

Usage: check_windows_zips.py WINDOWS_BUILD_DIRECTORY
"""

import glob
import os
import sys
import zipfile

build = sys.argv[1]
failures = []


def check(name, condition, detail=''):
    print(('ok   ' if condition else 'FAIL ') + name + (f': {detail}' if detail and not condition else ''))
    if not condition:
        failures.append(name)


with zipfile.ZipFile(os.path.join(build, 'dorvelune-win64.zip')) as plugin:
    names = plugin.namelist()
    check('the plugin is one folder dorvelune/', all(n.startswith('dorvelune/') for n in names), names)
    for member in ('__init__.py', 'metadata.txt', 'geo_lookup.py', 'provider.py', 'dorvelune-geo.exe'):
        check(f'the plugin holds {member}', f'dorvelune/{member}' in names, names)
    with open(os.path.join(build, 'dorvelune-geo.exe'), 'rb') as built:
        check('its dorvelune-geo.exe is the build\'s', plugin.read('dorvelune/dorvelune-geo.exe') == built.read())
    places = plugin.read('dorvelune/geo_places.txt').decode()
    recorded = [line for line in places.splitlines() if line.strip() and not line.startswith('#')]
    check('it records no place of the build machine', recorded == [], recorded)

packages = glob.glob(os.path.join(build, 'dorvelune-*-win64.zip'))
for path in packages:
    with zipfile.ZipFile(path) as package:
        names = package.namelist()
        top = os.path.basename(path)[:-len('.zip')]
        for member in ('dorvelune.exe', 'dorvelune-geo.exe', 'README.md', 'LICENSE.txt', 'licences/GDAL-LICENSE.TXT',
                       'licences/PROJ-COPYING.txt', 'licences/sqlite-LICENSE.md',
                       'licences/zstd-LICENSE.txt', 'licences/GEOS-COPYING.txt'):
            check(f'{os.path.basename(path)} holds {member}', f'{top}/{member}' in names, names)
if failures:
    sys.exit(1)
