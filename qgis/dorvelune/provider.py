"""The dorvelune Processing provider and its one setting: where dorvelune-geo is."""

import os

from processing.core.ProcessingConfig import ProcessingConfig, Setting
from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from . import geo_lookup
from .smooth_algorithm import SmoothAlgorithm

# The Processing setting (Settings > Options > Processing > Providers > dorvelune).
GEO_SETTING = 'DORVELUNE_GEO'
PLUGIN_DIR = os.path.dirname(__file__)


def found_geo():
    """dorvelune-geo beside the plugin, where the build that made it put it, or on PATH."""
    return geo_lookup.found_geo(PLUGIN_DIR) or ''


def geo_executable():
    """The dorvelune-geo that the algorithm runs: the setting when it is set,
    else the one found; '' when there is none."""
    return ProcessingConfig.getSetting(GEO_SETTING) or found_geo()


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
            placeholder='Leave blank to use the one of the plugin\'s build, or on PATH'))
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
