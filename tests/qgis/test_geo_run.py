"""The child process runner of the plugin, on children whose timing the test
holds: the QGIS runs in test_plugin.py cannot place a cancel after the end."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ['DORVELUNE_PLUGIN_PATH'], 'dorvelune'))
import geo_run  # noqa: E402 (found in the built plugin)

DONE = '0...10...20...30...40...50...60...70...80...90...100 - done.'


def child(script):
    return [sys.executable, '-c', script]


def running(token):
    """Whether a process whose command line holds token still runs (a child
    that has ended but is not yet reaped has none)."""
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as cmdline:
                if token.encode() in cmdline.read():
                    return True
        except OSError:
            pass
    return False


def test_a_run_that_ended_before_the_cancel_reached_it_stands():
    seen = []
    token = f'ended-before-the-cancel-{os.getpid()}'

    def cancelled():
        # Asked for once the last report is in and the child has ended, as
        # the child's own entry in /proc shows, however loaded the machine.
        if not seen:
            return False
        while running(token):
            time.sleep(0.01)
        return True

    script = f'print("{DONE}"); print("out.tif: written")  # {token}'
    stdout, _ = geo_run.run(child(script), seen.append, cancelled)
    assert seen == [100]
    assert stdout == f'{DONE}\nout.tif: written\n'


def test_a_cancelled_run_is_stopped_at_once():
    started = time.monotonic()
    with pytest.raises(geo_run.Cancelled):
        geo_run.run(child('import sys, time\nprint("0.", flush=True)\ntime.sleep(60)'),
                    lambda percent: None, lambda: time.monotonic() - started > 0.5)
    assert time.monotonic() - started < 10


# A refusal after part of the progress, on its line or on a line of its own.
@pytest.mark.parametrize('stderr', ['0...10..dorvelune-geo: cannot write out.tif: No space left on device\n',
                                    '0...10..\ndorvelune-geo: cannot write out.tif: No space left on device\n'])
def test_the_refusal_is_the_message(stderr):
    seen = []
    with pytest.raises(geo_run.GeoFailure) as failure:
        geo_run.run(child(f'import sys; sys.stderr.write({stderr!r}); sys.exit(1)'), seen.append, lambda: False)
    assert str(failure.value) == 'cannot write out.tif: No space left on device'
    assert seen == [15]
