"""Registers the dorvelune Processing provider with QGIS."""

from qgis.core import QgsApplication

from .provider import DorveluneProvider


class DorvelunePlugin:
    """The plugin: nothing but the provider, in the desktop and in qgis_process."""

    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):  # noqa: N802 (QGIS's name)
        # qgis_process calls this alone; the desktop calls it through initGui.
        if self.provider is None:
            self.provider = DorveluneProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802 (QGIS's name)
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
