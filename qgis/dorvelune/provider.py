"""The dorvelune Processing provider and its one setting: where dorvelune-geo is."""

import os
import shutil

from processing.core.ProcessingConfig import ProcessingConfig, Setting
from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .smooth_algorithm import SmoothAlgorithm

# The Processing setting (Settings > Options > Processing > Providers > dorvelune).
GEO_SETTING = 'DORVELUNE_GEO'
GEO_NAME = 'dorvelune-geo.exe' if os.name == 'nt' else 'dorvelune-geo'
PLUGIN_DIR = os.path.dirname(__file__)


def found_geo():
    """dorvelune-geo beside the plugin, in the build tree that made the plugin
    (build/qgis/dorvelune next to build/dorvelune-geo), or on PATH."""
    for candidate in (os.path.join(PLUGIN_DIR, GEO_NAME),
                      os.path.join(PLUGIN_DIR, os.pardir, os.pardir, GEO_NAME)):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    return shutil.which(GEO_NAME) or ''


def geo_executable():
    """The dorvelune-geo that the algorithm runs: the setting when it is set."""
    return ProcessingConfig.getSetting(GEO_SETTING) or found_geo() or GEO_NAME


class DorveluneProvider(QgsProcessingProvider):
    def id(self):
        return 'dorvelune'

    def name(self):
        return 'dorvelune'

    def longName(self):  # noqa: N802 (QGIS's name)
        return 'dorvelune: DEM smoothing under a river mask'

    def icon(self):
        return QIcon(os.path.join(PLUGIN_DIR, 'icon.svg'))

    def svgIconPath(self):  # noqa: N802 (QGIS's name)
        return os.path.join(PLUGIN_DIR, 'icon.svg')

    def load(self):
        ProcessingConfig.settingIcons[self.name()] = self.icon()
        ProcessingConfig.addSetting(Setting(
            self.name(), GEO_SETTING, 'dorvelune-geo executable', found_geo(),
            valuetype=Setting.FILE,
            placeholder='Leave blank to use the one beside the plugin or on PATH'))
        ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        ProcessingConfig.removeSetting(GEO_SETTING)

    def loadAlgorithms(self):  # noqa: N802 (QGIS's name)
        self.addAlgorithm(SmoothAlgorithm(geo_executable))

    def supportedOutputRasterLayerExtensions(self):  # noqa: N802 (QGIS's name)
        # dorvelune-geo smooth writes GeoTIFF only.
        return ['tif']
