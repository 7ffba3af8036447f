"""dorvelune:smooth, the Processing face of `dorvelune-geo smooth`: it declares
the parameters, turns them into that command line, and runs it."""

import re
import shlex

from qgis.core import (QgsProcessing, QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingParameterFeatureSource, QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterDestination,
                       QgsProcessingParameterRasterLayer, QgsVectorFileWriter)

from . import geo_run
from .window import MAX_WINDOW_SIZE

INPUT, RIVERS, BUFFER, MASK, MASK_CODE, WINDOW, OUTPUT = (
    'INPUT', 'RIVERS', 'BUFFER', 'MASK', 'MASK_CODE', 'WINDOW', 'OUTPUT')

# What each parameter means, for the dialog's help panel and for qgis_process help.
HELP = {
    INPUT: 'The DEM: a raster that GDAL reads from a file (GeoTIFF or any other), '
           'its first band.',
    RIVERS: 'River lines in any vector format. Every cell a river passes through keeps '
            'its elevation; reprojected to the DEM when their coordinate system differs. '
            'Give either RIVERS or MASK, or neither to smooth every cell.',
    BUFFER: 'Widens every river by this many metres on each side before its cells are '
            'protected (with RIVERS only).',
    MASK: 'A mask raster on exactly the DEM\'s grid: cells whose value equals MASK_CODE '
          'keep their elevation.',
    MASK_CODE: 'The value of the protected cells in MASK (with MASK only).',
    WINDOW: f'The window size n, 2 to {MAX_WINDOW_SIZE}: every other cell becomes the value of the degree-n '
            'Bezier surface over the (n + 1) x (n + 1) cells around it (shifted, never '
            'shrunk, at the borders). Larger windows smooth more.',
    OUTPUT: 'The smoothed DEM: a tiled, compressed GeoTIFF with the DEM\'s georeferencing, '
            'coordinate system, nodata and cell type. It is written whole or not at all: '
            'a cancelled or failed run leaves no file.',
}


def gdal_path(layer, name):
    """The name GDAL opens a raster layer by, refused when it is not a GDAL file."""
    if layer.providerType() != 'gdal' or '|' in layer.source():
        raise QgsProcessingException(
            f'{name} must be a raster that GDAL reads from a file, not a {layer.providerType()} '
            f'layer: save it as a GeoTIFF first')
    return layer.source()


class SmoothAlgorithm(QgsProcessingAlgorithm):
    def __init__(self, executable):
        super().__init__()
        # A function, so that a change of the provider's setting counts at once.
        self.executable = executable

    def createInstance(self):  # noqa: N802 (QGIS's name)
        return SmoothAlgorithm(self.executable)

    def name(self):
        return 'smooth'

    def displayName(self):  # noqa: N802 (QGIS's name)
        return 'Smooth DEM under river mask'

    def shortHelpString(self):  # noqa: N802 (QGIS's name)
        return ('Smooths a DEM under a river mask with dorvelune-geo smooth: every cell '
                'that is not protected becomes the value, at that cell, of a degree-n '
                'tensor-product Bezier surface over the window of the unsmoothed DEM '
                'around it; river cells keep their elevation. The DEM is read and written '
                'band by band, so any size works.\n\n'
                + '\n\n'.join(f'{name}: {text}' for name, text in HELP.items()))

    def initAlgorithm(self, config=None):  # noqa: N802 (QGIS's name)
        for parameter in (
                QgsProcessingParameterRasterLayer(INPUT, 'DEM'),
                QgsProcessingParameterFeatureSource(
                    RIVERS, 'River lines', [QgsProcessing.TypeVectorLine], optional=True),
                QgsProcessingParameterNumber(
                    BUFFER, 'Buffer around the rivers (metres)',
                    QgsProcessingParameterNumber.Double, 0, minValue=0),
                QgsProcessingParameterRasterLayer(MASK, 'Mask raster', optional=True),
                QgsProcessingParameterNumber(
                    MASK_CODE, 'Mask code of the protected cells',
                    QgsProcessingParameterNumber.Integer, 1),
                QgsProcessingParameterNumber(
                    WINDOW, 'Window size n', QgsProcessingParameterNumber.Integer, 5,
                    minValue=2, maxValue=MAX_WINDOW_SIZE),
                QgsProcessingParameterRasterDestination(OUTPUT, 'Smoothed DEM')):
            parameter.setHelp(HELP[parameter.name()])
            if parameter.name() == BUFFER:
                parameter.setMetadata({'widget_wrapper': {'decimals': 1}})
            self.addParameter(parameter)

    def checkParameterValues(self, parameters, context):  # noqa: N802 (QGIS's name)
        # For a whole number out of range QGIS would only say "Incorrect parameter
        # value for WINDOW"; anything else is left to its check.
        window = str(parameters.get(WINDOW, '')).strip()
        if re.fullmatch(r'[-+]?[0-9]+', window) and not 2 <= int(window) <= MAX_WINDOW_SIZE:
            return False, (f'WINDOW {int(window)} is outside 2..{MAX_WINDOW_SIZE}: the smoothing serves window '
                           f'sizes 2 to {MAX_WINDOW_SIZE}')
        given = [name for name in (RIVERS, MASK) if parameters.get(name) not in (None, '')]
        if len(given) == 2:
            return False, 'Give either RIVERS or MASK, not both: each says which cells are protected'
        if RIVERS not in given and self.parameterAsDouble(parameters, BUFFER, context) > 0:
            return False, 'BUFFER widens the rivers: give RIVERS too, or leave BUFFER at 0'
        return super().checkParameterValues(parameters, context)

    def command(self, parameters, context, feedback):
        """The dorvelune-geo smooth command line for these parameters."""
        dem = gdal_path(self.parameterAsRasterLayer(parameters, INPUT, context), INPUT)
        out = self.parameterAsOutputLayer(parameters, OUTPUT, context)
        window = self.parameterAsInt(parameters, WINDOW, context)
        command = [self.executable(), 'smooth', dem, out, '-n', str(window)]
        if self.parameterAsSource(parameters, RIVERS, context) is not None:
            # A layer that is not a file GDAL reads as it stands (a memory layer, a
            # selection, a filter) is saved to a temporary GeoPackage first.
            rivers, layer = self.parameterAsCompatibleSourceLayerPathAndLayerName(
                parameters, RIVERS, context, QgsVectorFileWriter.supportedFormatExtensions(),
                'gpkg', feedback)
            command += ['--rivers', rivers]
            if layer:
                command += ['--layer', layer]
            buffer = self.parameterAsDouble(parameters, BUFFER, context)
            if buffer > 0:
                command += ['--buffer', repr(buffer)]
        mask = self.parameterAsRasterLayer(parameters, MASK, context)
        if mask is not None:
            command += ['--mask', gdal_path(mask, MASK),
                        '--mask-code', str(self.parameterAsInt(parameters, MASK_CODE, context))]
        return command, out

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802 (QGIS's name)
        command, out = self.command(parameters, context, feedback)
        feedback.pushCommandInfo(shlex.join(command))
        try:
            stdout, stderr = geo_run.run(command, feedback.setProgress, feedback.isCanceled)
        except FileNotFoundError:
            raise QgsProcessingException(
                f'dorvelune-geo was not found at {command[0]}: set its path in the Processing '
                f'options (Providers > dorvelune)')
        except OSError as error:
            raise QgsProcessingException(f'dorvelune-geo could not be run from {command[0]}: {error.strerror}')
        except geo_run.Cancelled:
            raise QgsProcessingException(
                f'The smoothing was cancelled: {out} was not written')
        except geo_run.GeoFailure as failure:
            raise QgsProcessingException(str(failure))
        for line in geo_run.messages(stderr):
            feedback.pushWarning(line)
        for line in geo_run.messages(stdout):
            feedback.pushInfo(line)
        return {OUTPUT: out}
