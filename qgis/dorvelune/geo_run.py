"""Runs dorvelune-geo as a child process: its GDAL-style progress
(0...10...20...100 - done., on standard output or standard error) becomes a
percentage, a cancel request stops it with SIGTERM (it removes its unfinished
output itself), and its one-line refusal (dorvelune-geo: ...) becomes the
error's message."""

import queue
import re
import subprocess
import threading

PREFIX = 'dorvelune-geo: '

# A line of GDAL's progress text: a number at every tenth, a dot at every
# 2.5 % between them, " - done." at the end of a finished one.
PROGRESS = re.compile(r'((?:\d+|\.)+)(?: - done\.)?')
STEP = re.compile(r'(\d+)(\.*)')


class GeoFailure(Exception):
    """dorvelune-geo refused or failed; the message is its own."""


class Cancelled(Exception):
    """The run was stopped on request before it finished; it wrote nothing."""


def progress_text(line):
    """The progress text of a line, or None when it is another line; a refusal
    may follow the progress on its line."""
    match = PROGRESS.fullmatch(line.split(PREFIX)[0].rstrip())
    return match.group(1) if match else None


def percent_done(text):
    """The percentage that the last progress line of text has reached, or None."""
    for line in reversed(text.split('\n')):
        progress = progress_text(line)
        if progress is not None:
            steps = STEP.findall(progress)
            if steps:
                number, dots = steps[-1]
                return min(100.0, int(number) + 2.5 * len(dots))
    return None


def refusal(stderr, status):
    """The message of dorvelune-geo's refusal, or a plain account of its end."""
    for line in reversed(stderr.split('\n')):
        at = line.find(PREFIX)
        if at >= 0 and not line.startswith('warning: ', at + len(PREFIX)):
            return line[at + len(PREFIX):].strip()
    if status < 0:
        return f'dorvelune-geo was stopped by signal {-status}'
    return f'dorvelune-geo ended with status {status}'


def warnings(stderr):
    """dorvelune-geo's warnings (dorvelune-geo: warning: ...), without the prefix."""
    marker = PREFIX + 'warning: '
    return [line[line.find(marker) + len(marker):].strip() for line in stderr.split('\n') if marker in line]


def messages(text):
    """The lines of text that are neither progress nor the refusal."""
    return [line.strip() for line in text.split('\n')
            if line.strip() and progress_text(line) is None and PREFIX not in line]


def _pump(stream, name, out):
    # One reader thread per pipe, so neither can fill up and hold the child.
    for chunk in iter(lambda: stream.read1(4096), b''):
        out.put((name, chunk))
    out.put((name, None))


# On Windows a console program started from QGIS would open a console window.
NO_WINDOW = getattr(subprocess, 'CREATE_NO_WINDOW', 0)


def run(command, progress, cancelled, poll=0.1):
    """Runs command; calls progress(percent) as it advances and stops it when
    cancelled() turns true. Returns its standard output and standard error."""
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, creationflags=NO_WINDOW) as child:
        chunks = queue.Queue()
        for name, stream in (('stdout', child.stdout), ('stderr', child.stderr)):
            threading.Thread(target=_pump, args=(stream, name, chunks), daemon=True).start()
        text = {'stdout': b'', 'stderr': b''}
        open_pipes = 2
        reported = None
        stopping = False
        while open_pipes:
            if not stopping and cancelled():
                child.terminate()
                stopping = True
            try:
                name, chunk = chunks.get(timeout=poll)
            except queue.Empty:
                continue
            if chunk is None:
                open_pipes -= 1
                continue
            text[name] += chunk
            done = percent_done(text[name].decode(errors='replace'))
            if not stopping and done is not None and done != reported:
                reported = done
                progress(done)
        status = child.wait()
    # A run that ended whole before the signal reached it stands.
    if stopping and status != 0:
        raise Cancelled()
    stderr = text['stderr'].decode(errors='replace')
    if status != 0:
        raise GeoFailure(refusal(stderr, status))
    return text['stdout'].decode(errors='replace'), stderr
