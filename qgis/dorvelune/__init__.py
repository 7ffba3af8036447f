"""dorvelune for QGIS: the Processing algorithm dorvelune:smooth."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    """The plugin object that QGIS loads, desktop or qgis_process."""
    from .plugin import DorvelunePlugin

    return DorvelunePlugin(iface)
