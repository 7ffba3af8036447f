"""Runs dorvelune:smooth inside a QGIS of its own, as the desktop does, and prints
what its feedback saw as JSON: the progress values, the errors, warnings and
messages, the results, and how the algorithm presents itself.

usage: run_algorithm.py PLUGIN_PARENT DORVELUNE_GEO PARAMETERS_JSON [--cancel-after-first-progress]
                        [--rivers-in-memory]

With --rivers-in-memory the RIVERS file is copied into a memory layer of the
project, which the algorithm receives instead of the file. With an empty
PARAMETERS_JSON ({}) nothing runs.
"""

import json
import os
import sys

from qgis.core import (QgsApplication, QgsFeatureRequest, QgsProcessingException,
                       QgsProcessingParameterDefinition as Definition,
                       QgsProcessingFeedback, QgsProject, QgsVectorLayer)


class Feedback(QgsProcessingFeedback):
    """Records every progress report; cancels at the first one when asked."""

    def __init__(self, cancel_at_first):
        super().__init__()
        self.seen = []
        self.errors = []
        self.warnings = []
        self.infos = []
        self.progressChanged.connect(self.record)
        self.cancel_at_first = cancel_at_first

    def reportError(self, error, fatalError=False):  # noqa: N802,N803 (QGIS's names)
        self.errors.append(error)
        super().reportError(error, fatalError)

    def pushWarning(self, warning):  # noqa: N802 (QGIS's name)
        self.warnings.append(warning)
        super().pushWarning(warning)

    def pushInfo(self, info):  # noqa: N802 (QGIS's name)
        self.infos.append(info)
        super().pushInfo(info)

    def record(self, percent):
        self.seen.append(percent)
        if self.cancel_at_first:
            self.cancel()


def in_memory(path):
    """The layer of path, copied into a memory layer of the project."""
    layer = QgsVectorLayer(path, 'rivers').materialize(QgsFeatureRequest())
    QgsProject.instance().addMapLayer(layer)
    assert layer.providerType() == 'memory' and layer.featureCount() > 0
    return layer


def main(plugin_parent, geo, parameters, cancel_at_first, rivers_in_memory):
    app = QgsApplication([], False)
    app.initQgis()
    sys.path.append(os.path.join(QgsApplication.pkgDataPath(), 'python', 'plugins'))
    import processing
    from processing.core.Processing import Processing
    from processing.core.ProcessingConfig import ProcessingConfig
    Processing.initialize()

    sys.path.insert(0, plugin_parent)
    import dorvelune
    plugin = dorvelune.classFactory(None)
    plugin.initProcessing()
    ProcessingConfig.setSettingValue('DORVELUNE_GEO', geo)

    algorithm = QgsApplication.processingRegistry().algorithmById('dorvelune:smooth')
    outcome = {'group': algorithm.group(), 'group_id': algorithm.groupId(), 'tags': algorithm.tags(),
               'help_url': algorithm.helpUrl(),
               'parameters': {p.name(): {'type': p.type(), 'label': p.description(), 'help': p.help(),
                                         'advanced': bool(p.flags() & Definition.FlagAdvanced),
                                         'optional': bool(p.flags() & Definition.FlagOptional)}
                              for p in algorithm.parameterDefinitions()},
               'outputs': {o.name(): o.type() for o in algorithm.outputDefinitions()}}
    if parameters:
        if rivers_in_memory:
            parameters['RIVERS'] = in_memory(parameters['RIVERS'])
        feedback = Feedback(cancel_at_first)
        outcome['error'] = None
        try:
            outcome['results'] = processing.run('dorvelune:smooth', parameters, feedback=feedback)
        except QgsProcessingException as error:
            outcome['error'] = str(error)
        outcome['reported'] = feedback.errors
        outcome['warnings'] = feedback.warnings
        outcome['infos'] = feedback.infos
        outcome['progress'] = feedback.seen
        outcome['cancelled'] = feedback.isCanceled()
    plugin.unload()
    print(json.dumps(outcome))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3]),
         '--cancel-after-first-progress' in sys.argv[4:], '--rivers-in-memory' in sys.argv[4:])
