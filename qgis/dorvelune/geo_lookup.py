"""Where the plugin finds dorvelune-geo when its Processing setting is empty:
beside the plugin, then at the places that the build which made the plugin
wrote into geo_places.txt (its own build/dorvelune-geo, the one it installs
under its prefix, the Debian package's /usr/bin/dorvelune-geo), then on PATH.
The build's own come first: they are the plugin's version. Nothing here
needs QGIS, so that the order is tested on its own."""

import os
import shutil



def geo_name(system=os.name):
    """The program's file name on the system that os.name names: the
    Windows plugin carries dorvelune-geo.exe beside itself."""
    return 'dorvelune-geo.exe' if system == 'nt' else 'dorvelune-geo'


GEO_NAME = geo_name()
PLACES = 'geo_places.txt'

# Where the user sets another one.
SETTING_PATH = 'Settings > Options > Processing > Providers > dorvelune > dorvelune-geo executable'


def recorded_places(plugin_dir):
    """The paths that the build wrote into the plugin, one a line; none when
    the file is missing (a plugin copied from the sources)."""
    try:
        with open(os.path.join(plugin_dir, PLACES), encoding='utf-8') as places:
            return [line.rstrip('\r\n') for line in places if line.strip() and not line.startswith('#')]
    except OSError:
        return []


def runnable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def found_geo(plugin_dir, search_path=None, system=os.name):
    """The first dorvelune-geo found, or None; search_path stands for PATH
    (None: the process's own), system for os.name."""
    name = geo_name(system)
    for candidate in [os.path.join(plugin_dir, name)] + recorded_places(plugin_dir):
        if runnable(candidate):
            return os.path.normpath(candidate)
    return shutil.which(name, path=search_path)


def not_found(path=None):
    """The message when dorvelune-geo cannot be run: at the path that the
    setting gives, or (path None) anywhere the plugin looked."""
    if path:
        return f'dorvelune-geo was not found at {path}: set its path in the Processing options ({SETTING_PATH})'
    return ('dorvelune-geo was not found beside the plugin, where its build put it, nor on PATH: install '
            f'dorvelune-geo, or set its path in the Processing options ({SETTING_PATH})')
