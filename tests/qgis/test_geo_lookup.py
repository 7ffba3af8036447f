"""Where the plugin looks for dorvelune-geo with its setting empty, in turn:
beside itself, the places its build recorded, PATH; and the record that the
build wrote into the built plugin."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ['DORVELUNE_PLUGIN_PATH'], 'dorvelune'))
import geo_lookup  # noqa: E402 (found in the built plugin)


def program(path, runnable=True):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('#!/bin/sh\n')
    path.chmod(0o755 if runnable else 0o644)
    return str(path)


@pytest.fixture
def places(tmp_path):
    """A plugin folder, a folder on PATH, and the places file's writer."""
    plugin = tmp_path / 'plugin'
    plugin.mkdir()

    def record(*paths):
        (plugin / 'geo_places.txt').write_text('# a comment\n' + ''.join(f'{p}\n' for p in paths) + '\n')
    return plugin, tmp_path / 'bin', record


def test_the_first_runnable_recorded_place_wins_over_path(places, tmp_path):
    plugin, path, record = places
    program(path / 'dorvelune-geo')
    built = program(tmp_path / 'build/dorvelune-geo')
    record(tmp_path / 'missing/dorvelune-geo', program(tmp_path / 'plain/dorvelune-geo', runnable=False), built,
           program(tmp_path / 'prefix/bin/dorvelune-geo'))
    assert geo_lookup.found_geo(str(plugin), str(path)) == built


def test_beside_the_plugin_comes_first(places, tmp_path):
    plugin, path, record = places
    record(program(tmp_path / 'build/dorvelune-geo'))
    beside = program(plugin / 'dorvelune-geo')
    assert geo_lookup.found_geo(str(plugin), str(path)) == beside


@pytest.mark.parametrize('recorded', [True, False], ids=['recorded places missing', 'no record at all'])
def test_then_path(places, tmp_path, recorded):
    plugin, path, record = places
    if recorded:
        record(tmp_path / 'missing/dorvelune-geo')
    on_path = program(path / 'dorvelune-geo')
    search = os.pathsep.join([str(tmp_path / 'nothing'), str(path)])
    assert geo_lookup.found_geo(str(plugin), search) == on_path


def test_nowhere_is_none(places, tmp_path):
    plugin, path, record = places
    record(tmp_path / 'missing/dorvelune-geo')
    program(path / 'dorvelune-geo', runnable=False)
    assert geo_lookup.found_geo(str(plugin), str(path)) is None


def test_the_build_recorded_its_own_dorvelune_geo_first():
    recorded = geo_lookup.recorded_places(os.path.join(os.environ['DORVELUNE_PLUGIN_PATH'], 'dorvelune'))
    assert recorded[0] == os.environ['DORVELUNE_GEO']
    assert recorded[-1] == '/usr/bin/dorvelune-geo'
    assert all(os.path.basename(place) == 'dorvelune-geo' for place in recorded)


def test_on_windows_the_program_beside_the_plugin_is_its_exe(places, tmp_path):
    """The Windows plugin (dorvelune-win64.zip) holds dorvelune-geo.exe and
    records no place: found beside itself, where the Linux name is not taken."""
    plugin, path, record = places
    program(plugin / 'dorvelune-geo')
    program(path / 'dorvelune-geo')
    assert geo_lookup.found_geo(str(plugin), str(path), system='nt') is None
    beside = program(plugin / 'dorvelune-geo.exe')
    assert geo_lookup.found_geo(str(plugin), str(path), system='nt') == beside
    assert geo_lookup.found_geo(str(plugin), str(path), system='posix') == str(plugin / 'dorvelune-geo')
