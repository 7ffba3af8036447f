"""dorvelune:smooth, the Processing face of `dorvelune-geo smooth`: it declares
the parameters, turns them into that command line, and runs it."""

import math
import os
import re
import shlex

from qgis.core import (QgsProcessing, QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingOutputNumber, QgsProcessingParameterBand, QgsProcessingParameterBoolean,
                       QgsProcessingParameterDefinition, QgsProcessingParameterEnum,
                       QgsProcessingParameterFeatureSource, QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterDestination,
                       QgsProcessingParameterRasterLayer, QgsProcessingParameterString,
                       QgsVectorFileWriter)
from qgis.PyQt.QtCore import QUrl

from . import geo_lookup, geo_run
from .window import MAX_WINDOW_SIZE

INPUT, BAND, RIVERS, BUFFER, MASK, MASK_CODE, WINDOW, FORMAT, OUTPUT = (
    'INPUT', 'BAND', 'RIVERS', 'BUFFER', 'MASK', 'MASK_CODE', 'WINDOW', 'FORMAT', 'OUTPUT')
CREATION_OPTIONS, NODATA_STANDIN, ROUNDING, BITS, SCALE, CLAMP = (
    'CREATION_OPTIONS', 'NODATA_STANDIN', 'ROUNDING', 'BITS', 'SCALE', 'CLAMP')
SMOOTHED_CELLS, KEPT_CELLS, NODATA_CELLS = 'SMOOTHED_CELLS', 'KEPT_CELLS', 'NODATA_CELLS'

# The output's formats, as dorvelune-geo smooth names them after --of.
FORMATS = ['GTiff', 'COG']
ROUNDINGS = ['nearest', 'truncate']
GEOTIFF_SUFFIXES = ('.tif', '.tiff')

# What each parameter means, once: in the dialog as the parameter's tooltip,
# in qgis_process help under its name. Other parameters are named by their
# labels in the dialog.
HELP = {
    INPUT: 'The DEM: a raster that GDAL reads from a file (GeoTIFF or any other), of any cell type, '
           'with or without nodata.',
    BAND: 'The band of the DEM that holds the elevations, 1 (the first) by default. The smoothed DEM '
          'has this one band.',
    RIVERS: 'River lines in any vector format. Every cell a river passes through keeps its elevation; '
            'reprojected to the DEM when their coordinate system differs. Give either River lines or '
            'a Mask raster, or neither to smooth every cell.',
    BUFFER: 'Metres on the ground (also on a geographic DEM): every cell whose centre lies within this '
            'distance of a river keeps its elevation too, besides the river\'s own cells (with River '
            'lines only). To keep k cells on each side, give (k + 1/2) cell sizes.',
    MASK: 'A mask raster on exactly the DEM\'s grid: its cells equal to the mask code keep their elevation.',
    MASK_CODE: 'The value of the protected cells in the Mask raster (with a Mask raster only).',
    WINDOW: f'The window size n, a whole number from 2 to {MAX_WINDOW_SIZE}: a larger n smooths more. '
            'The smoothing spreads over about sqrt(n)/2 cells: 1.1 cells at n = 5, 1.5 at n = 9, '
            f'2.9 at n = {MAX_WINDOW_SIZE}.',
    FORMAT: 'GTiff: a tiled, compressed GeoTIFF; COG: a Cloud Optimized GeoTIFF with overviews, whose '
            'full-resolution cells are those of the GeoTIFF.',
    OUTPUT: 'The smoothed DEM, a GeoTIFF (.tif): the DEM\'s georeferencing, coordinate system, nodata and '
            'cell type, and its statistics. It is written whole or not at all: a cancelled or failed run '
            'leaves no file.',
    CREATION_OPTIONS: 'GDAL creation options of the output, NAME=VALUE separated by |, over the defaults '
                      '(TILED=YES, COMPRESS=DEFLATE, PREDICTOR, BIGTIFF=IF_SAFER).',
    NODATA_STANDIN: 'A stand-in elevation for the nodata cells: they enter their neighbours\' windows with '
                    'this value, and stay nodata in the output. Empty (the default): nodata cells are left '
                    'out of the windows.',
    ROUNDING: 'How an integer DEM\'s estimates become integers: nearest (the default, halves away from '
              'zero: unbiased) or truncate (toward zero, the console program\'s cells, which lower a DEM '
              'by half a unit on average).',
    BITS: 'Cells of 16 or 32 bits for the smoothing, as the four-step path makes them. Empty (the '
          'default): float DEMs are smoothed as float, integer DEMs in cells as wide as their type.',
    SCALE: 'Elevations are multiplied by this factor and rounded to integers for the smoothing, then '
           'divided by it again. Empty: no scaling.',
    CLAMP: 'With the cell width or the elevation scale: elevations beyond the cells\' range take its '
           'nearest limit instead of being refused.',
}

# The algorithm's description: what it is for, in plain words, then how to
# choose n, then the mathematics. The parameters are told in their own help.
DESCRIPTION = (
    'Smooths a DEM, except along the rivers: the cells of the River lines (or of a Mask raster) keep '
    'their elevation, and every other cell is smoothed. It takes the noise and small bumps and pits out '
    'of hillslopes and valley sides while the channels stay where they are, for flow routing, slopes '
    'and contours that are not jagged. Straight slopes come back exactly as they were; near the rivers '
    'the banks rise a little (a Buffer around the rivers softens that). Nodata cells stay nodata and '
    'are left out of their neighbours\' windows; the DEM is read and written in bands of lines, so any '
    'size works. The outputs count the cells smoothed, kept and nodata.\n\n'
    'Choosing n: the smoothing spreads over about sqrt(n)/2 cells (0.71 cells at n = 2, 1.1 at n = 5, '
    f'1.5 at n = 9, 2.9 at n = {MAX_WINDOW_SIZE}), far less than the window\'s width. To remove nine '
    'tenths of bumps L cells apart (crest to crest), take n = (L / 1.5)²; to halve them, n = (L / 2.7)². '
    'On a 1 m LiDAR DEM, bumps 3 m apart go at n = 4; on a 30 m DEM, ripples 150 m apart go at n = 11. '
    f'For more than n = {MAX_WINDOW_SIZE}, smooth the result again. The Help button has the table.\n\n'
    'The mathematics: every cell that is not protected becomes the value, at that cell, of the '
    'degree-n tensor-product Bezier surface whose control net is the (n + 1) x (n + 1) window of the '
    'unsmoothed DEM around it, shifted, never shrunk, at the borders: a weighted mean of the window '
    'with Bernstein weights, highest at the cell. A window holding nodata is renormalised over its '
    'valid cells. Float DEMs are smoothed as float; integer DEMs in cells as wide as their type, the '
    'estimates rounded to the nearest integer.')

# The end-of-run counts that dorvelune-geo smooth prints on standard output.
COUNTS = re.compile(r'(\d+) cells smoothed, (\d+) kept \(rivers or mask\), (\d+) nodata; (\d+) of the smoothed '
                    r'next to nodata \(their windows use only valid cells\)')

# A file in the private directory in which dorvelune-geo writes the output
# before it renames it: the user never named it, so a message names the output.
TEMPORARY = re.compile(r'[^\s:\'"]*\.dorvelune-\d+-(?:\d+-)?[A-Za-z0-9]+/[^\s:\'"]*')
# A function name that libtiff puts before its messages (JPEGSetupEncode:).
LIBTIFF_PREFIX = re.compile(r'(?<=: )_?[A-Za-z]+[A-Z][A-Za-z]*:(?=[^\d\s])')


def gdal_path(layer, name):
    """The name GDAL opens a raster layer by, refused when it is not a GDAL file."""
    if layer.providerType() != 'gdal' or '|' in layer.source():
        raise QgsProcessingException(
            f'{name} must be a raster that GDAL reads from a file, not a {layer.providerType()} '
            f'layer: save it as a GeoTIFF first')
    return layer.source()


def creation_options(text):
    """The NAME=VALUE options of text, separated by |; None when one is not NAME=VALUE."""
    options = [option.strip() for option in text.split('|') if option.strip()]
    if any(not re.fullmatch(r'[^=\s]+=.*', option) for option in options):
        return None
    return options


def number_text(value):
    """A number as the command line takes it: whole numbers without a fraction."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def geotiff_name(path):
    """The output's name, .tif added when it has no suffix; None for another format's."""
    suffix = os.path.splitext(path)[1]
    if not suffix:
        return path + '.tif'
    return path if suffix.lower() in GEOTIFF_SUFFIXES else None


def in_users_words(message, out):
    """dorvelune-geo's message with the output named as the user named it, once."""
    named = LIBTIFF_PREFIX.sub('', TEMPORARY.sub(lambda match: out, message))
    return named.replace(f'{out}: {out}:', f'{out}:')


def counts(stdout):
    """The smoothed, kept and nodata cells that the run reported, or Nones."""
    match = None
    for line in stdout.split('\n'):
        match = COUNTS.fullmatch(line.strip()) or match
    if match is None:
        return {SMOOTHED_CELLS: None, KEPT_CELLS: None, NODATA_CELLS: None}
    return {SMOOTHED_CELLS: int(match.group(1)), KEPT_CELLS: int(match.group(2)),
            NODATA_CELLS: int(match.group(3))}


def option_number(value, count):
    """The option that a number stands for (1, '1', 1.0), or None."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return int(number) if number.is_integer() and 0 <= number < count else None


class Choice(QgsProcessingParameterEnum):
    """An enum that takes its options' names (GTiff, nearest), as the dialog
    gives them, and their numbers (0, 1), as QGIS's own algorithms take them
    and as qgis_process help lists them."""

    def __init__(self, name, description, options, default):
        super().__init__(name, description, options, defaultValue=default, usesStaticStrings=True)

    def checkValueIsAcceptable(self, value, context=None):  # noqa: N802 (QGIS's name)
        return (option_number(value, len(self.options())) is not None
                or super().checkValueIsAcceptable(value, context))


def chosen(algorithm, parameters, name, context):
    """The name of the option chosen for an enum parameter, given by name or number."""
    options = algorithm.parameterDefinition(name).options()
    if parameters.get(name) not in (None, ''):
        text = algorithm.parameterAsString(parameters, name, context)
        number = option_number(text, len(options))
        if number is not None:
            return options[number]
    return algorithm.parameterAsEnumString(parameters, name, context)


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

    def group(self):
        return 'Raster terrain analysis'

    def groupId(self):  # noqa: N802 (QGIS's name)
        return 'rasterterrainanalysis'

    def tags(self):
        return ['smooth', 'filter', 'DEM', 'terrain', 'hydrology', 'river', 'Bezier']

    def helpUrl(self):  # noqa: N802 (QGIS's name)
        # The plugin's own page, there wherever the plugin is, opened in a browser.
        return QUrl.fromLocalFile(os.path.join(os.path.dirname(__file__), 'help', 'index.html')).toString()

    def shortHelpString(self):  # noqa: N802 (QGIS's name)
        return DESCRIPTION

    def initAlgorithm(self, config=None):  # noqa: N802 (QGIS's name)
        number = QgsProcessingParameterNumber
        for parameter in (
                QgsProcessingParameterRasterLayer(INPUT, 'DEM'),
                # Optional, so that qgis_process takes the default without BAND=1.
                QgsProcessingParameterBand(BAND, 'Band', 1, INPUT, optional=True),
                QgsProcessingParameterFeatureSource(
                    RIVERS, 'River lines', [QgsProcessing.TypeVectorLine], optional=True),
                number(BUFFER, 'Buffer around the rivers (metres)', number.Double, 0, minValue=0),
                QgsProcessingParameterRasterLayer(MASK, 'Mask raster', optional=True),
                number(MASK_CODE, 'Mask code of the protected cells', number.Integer, 1),
                number(WINDOW, 'Window size n', number.Integer, 5, minValue=2, maxValue=MAX_WINDOW_SIZE),
                Choice(FORMAT, 'Output format', FORMATS, 'GTiff'),
                QgsProcessingParameterRasterDestination(OUTPUT, 'Smoothed DEM')):
            parameter.setHelp(HELP[parameter.name()])
            if parameter.name() == BUFFER:
                parameter.setMetadata({'widget_wrapper': {'decimals': 1}})
            self.addParameter(parameter)

        creation = QgsProcessingParameterString(
            CREATION_OPTIONS, 'Additional creation options', defaultValue='', optional=True)
        creation.setMetadata({'widget_wrapper': {
            'class': 'processing.algs.gdal.ui.RasterOptionsWidget.RasterOptionsWidgetWrapper'}})
        for parameter in (
                creation,
                number(NODATA_STANDIN, 'Stand-in elevation for nodata cells', number.Double,
                       optional=True),
                Choice(ROUNDING, 'Rounding of integer estimates', ROUNDINGS, 'nearest'),
                number(BITS, 'Cell width in bits (16 or 32)', number.Integer, optional=True,
                       minValue=16, maxValue=32),
                number(SCALE, 'Elevation scale', number.Double, optional=True, minValue=0),
                QgsProcessingParameterBoolean(CLAMP, 'Clamp elevations to the cells\' range', False)):
            parameter.setHelp(HELP[parameter.name()])
            parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
            self.addParameter(parameter)

        for name, description in ((SMOOTHED_CELLS, 'Cells smoothed'), (KEPT_CELLS, 'Cells kept'),
                                  (NODATA_CELLS, 'Nodata cells')):
            self.addOutput(QgsProcessingOutputNumber(name, description))

    def checkParameterValues(self, parameters, context):  # noqa: N802 (QGIS's name)
        refusal = self.refusal(parameters, context)
        if refusal:
            return False, refusal
        return super().checkParameterValues(parameters, context)

    def refusal(self, parameters, context):
        """What is wrong with the parameters, in their names, or None. QGIS's own
        check would only say "Incorrect parameter value for WINDOW", or run a
        window of 5.5 as 6."""
        window = str(parameters.get(WINDOW, '')).strip()
        try:
            size = float(window)
        except ValueError:
            size = None
        if size is not None and math.isfinite(size) and not size.is_integer():
            return f'WINDOW {window} is not a whole number: the window size n counts cells, 2 to {MAX_WINDOW_SIZE}'
        if size is not None and size.is_integer() and not 2 <= size <= MAX_WINDOW_SIZE:
            return (f'WINDOW {int(size)} is outside 2..{MAX_WINDOW_SIZE}: the smoothing serves window '
                    f'sizes 2 to {MAX_WINDOW_SIZE}')
        dem = self.parameterAsRasterLayer(parameters, INPUT, context)
        band = self.band(parameters, context)
        if dem is not None and dem.isValid() and not 1 <= band <= dem.bandCount():
            count = dem.bandCount()
            return f'BAND {band}: {dem.source()} has {count} band{"" if count == 1 else "s"}'
        given = [name for name in (RIVERS, MASK) if parameters.get(name) not in (None, '')]
        if len(given) == 2:
            return 'Give either RIVERS or MASK, not both: each says which cells are protected'
        if RIVERS not in given and self.parameterAsDouble(parameters, BUFFER, context) > 0:
            return 'BUFFER widens the rivers: give RIVERS too, or leave BUFFER at 0'
        if parameters.get(OUTPUT) not in (None, ''):
            out = self.parameterAsOutputLayer(parameters, OUTPUT, context)
            if out and geotiff_name(out) is None:
                return (f'OUTPUT {out} is not a GeoTIFF name: the smoothed DEM is a GeoTIFF, '
                        f'name it .tif')
        text = self.parameterAsString(parameters, CREATION_OPTIONS, context)
        if creation_options(text) is None:
            return f'CREATION_OPTIONS {text} are not NAME=VALUE options separated by |'
        if parameters.get(BITS) not in (None, '') and self.parameterAsInt(parameters, BITS, context) not in (16, 32):
            return 'BITS is 16 or 32: the cells of the smoothing are 16-bit or 32-bit integers'
        if parameters.get(SCALE) not in (None, '') and not self.parameterAsDouble(parameters, SCALE, context) > 0:
            return 'SCALE multiplies the elevations: give a number above 0, or leave it empty'
        return None

    def band(self, parameters, context):
        """The DEM's band to smooth: the first unless one is chosen."""
        if parameters.get(BAND) in (None, ''):
            return 1
        return self.parameterAsInt(parameters, BAND, context)

    def command(self, parameters, context, feedback):
        """The dorvelune-geo smooth command line for these parameters."""
        dem = gdal_path(self.parameterAsRasterLayer(parameters, INPUT, context), INPUT)
        out = geotiff_name(self.parameterAsOutputLayer(parameters, OUTPUT, context))
        window = self.parameterAsInt(parameters, WINDOW, context)
        # The band is always given: it is the user's choice, so a DEM of several
        # bands is not worth the warning that the command gives without -b.
        band = self.band(parameters, context)
        command = [self.executable(), 'smooth', dem, out, '-n', str(window), '-b', str(band)]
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
        return command + self.advanced_options(parameters, context), out

    def advanced_options(self, parameters, context):
        """The options of the output and of the cells; those left at their
        defaults are left out, as the command line's own defaults."""
        options = []
        if chosen(self, parameters, FORMAT, context) == 'COG':
            options += ['--of', 'COG']
        for option in creation_options(self.parameterAsString(parameters, CREATION_OPTIONS, context)):
            options += ['--co', option]
        if parameters.get(NODATA_STANDIN) not in (None, ''):
            options += ['--nodata-value', number_text(self.parameterAsDouble(parameters, NODATA_STANDIN, context))]
        if chosen(self, parameters, ROUNDING, context) == 'truncate':
            options += ['--rounding', 'truncate']
        if parameters.get(BITS) not in (None, ''):
            options += ['--bits', str(self.parameterAsInt(parameters, BITS, context))]
        if parameters.get(SCALE) not in (None, ''):
            options += ['--scale', number_text(self.parameterAsDouble(parameters, SCALE, context))]
        if self.parameterAsBoolean(parameters, CLAMP, context):
            options += ['--clamp']
        return options

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802 (QGIS's name)
        command, out = self.command(parameters, context, feedback)
        if not command[0]:
            raise QgsProcessingException(geo_lookup.not_found())
        feedback.pushCommandInfo(shlex.join(command))
        try:
            stdout, stderr = geo_run.run(command, feedback.setProgress, feedback.isCanceled)
        except FileNotFoundError:
            raise QgsProcessingException(geo_lookup.not_found(command[0]))
        except OSError as error:
            raise QgsProcessingException(f'dorvelune-geo could not be run from {command[0]}: {error.strerror}')
        except geo_run.Cancelled:
            raise QgsProcessingException(
                f'The smoothing was cancelled: {out} was not written')
        except geo_run.GeoFailure as failure:
            raise QgsProcessingException(in_users_words(str(failure), out))
        for line in geo_run.warnings(stderr) + geo_run.messages(stderr):
            feedback.pushWarning(in_users_words(line, out))
        for line in geo_run.messages(stdout):
            feedback.pushInfo(line)
        return {OUTPUT: out, **counts(stdout)}
