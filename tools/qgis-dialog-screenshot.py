"""Run by QGIS desktop (qgis --code) for tools/qgis-dialog-screenshot: loads the
sample site, opens the dialog of dorvelune:smooth on it, saves a picture of the
dialog and quits."""

import os

import processing
from qgis.core import QgsProject, QgsRasterLayer, QgsVectorLayer
from qgis.PyQt.QtCore import QTimer
from qgis.utils import iface

site = os.environ['DORVELUNE_SITE']
dem = QgsRasterLayer(os.path.join(site, 'dem.tif'), 'dem')
rivers = QgsVectorLayer(os.path.join(site, 'rivers.gpkg') + '|layername=rivers', 'rivers')
QgsProject.instance().addMapLayers([dem, rivers])
iface.mapCanvas().setExtent(dem.extent())

dialog = processing.createAlgorithmDialog(
    'dorvelune:smooth', {'INPUT': dem, 'RIVERS': rivers, 'WINDOW': 5})
dialog.resize(980, 680)
dialog.show()


def save_and_quit():
    dialog.grab().save(os.environ['DORVELUNE_SCREENSHOT'])
    dialog.close()
    QgsProject.instance().setDirty(False)
    iface.actionExit().trigger()


# Give the dialog time to lay out and the help panel to fill.
QTimer.singleShot(4000, save_and_quit)
