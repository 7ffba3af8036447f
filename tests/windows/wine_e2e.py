#!/usr/bin/env python3
"""Whole runs of the Windows program under Wine, compared with the Linux program.

Usage: wine_e2e.py LINUX_PROGRAM WINDOWS_PROGRAM SAMPLE_SITE
(WINEPREFIX names an initialised Wine prefix of the test's own.)

Each case gives both programs the same answers on standard input, without a
controlling terminal, in a fresh images directory holding a copy of the sample
site: on Linux through DORVELUNE_IMAGES, under Wine as c:\\images\\, because
drive_c/images of the prefix is a link to the case's own directory. Then:

- the exit status is the same;
- every file is the same bytes, except that a descriptive file the program
  wrote ends its lines with CR LF on Windows (text mode);
- the console text, standard output and standard error, is the Linux text with
  the images directory written c:\\images\\ and every LF a CR LF.

A 32-bit Windows program also meets the bound of its address space (4 GiB,
being large-address-aware, under Wine on a 64-bit system): planes beyond
2 GiB are still had, and a DEM whose planes need more than the process can
address is refused before any plane is allocated, where the Linux program
goes on.

A last case runs the Windows program at a console (Wine's, on a pseudo
terminal) and checks that each pause waits for one key, without Enter and
without echo.
"""

import hashlib
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

LINUX, WINDOWS, SAMPLE = sys.argv[1:4]
PREFIX = os.environ["WINEPREFIX"]
WINE_IMAGES = os.path.join(PREFIX, "drive_c", "images")
SITE = os.path.basename(os.path.normpath(SAMPLE))
TIMEOUT = 120
LARGE_FILE = 16 << 20


def is_32_bit(program):
    """Whether a Windows executable is a 32-bit (i386) one, from its PE header."""
    with open(program, "rb") as f:
        header = f.read(4096)
    pe = int.from_bytes(header[0x3C:0x40], "little")
    return int.from_bytes(header[pe + 4 : pe + 6], "little") == 0x14C


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def windows_paths(text, images):
    """The Linux text with the site's directory as the Windows program names it."""
    linux_base = f"{images}/{SITE}/".encode()
    return text.replace(linux_base, f"c:\\images\\{SITE}\\".encode())


def snapshot(images):
    """Every file's bytes; a file of the size of a large DEM by its digest."""
    files = {}
    for root, _, names in os.walk(images):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                if os.path.getsize(path) <= LARGE_FILE:
                    files[os.path.relpath(path, images)] = f.read()
                else:
                    files[os.path.relpath(path, images)] = ("sha256", hashlib.file_digest(f, "sha256").hexdigest())
    return files


# What a case may do to its copy of the site before the runs.


def add_32_bit_dem(site):
    with open(os.path.join(site, "dem_m2.raw"), "rb") as f:
        cells = f.read()
    wide = b"".join(cells[k : k + 2] + b"\0\0" for k in range(0, len(cells), 2))
    with open(os.path.join(site, "dem32_m4.raw"), "wb") as f:
        f.write(wide)
    with open(os.path.join(site, "dem_m2.txt"), "rb") as f:
        fields = f.read().split()
    fields[2] = b"4"
    with open(os.path.join(site, "dem32_m4.txt"), "wb") as f:
        f.write(b"\n".join(fields) + b"\n")


def remove_descriptive_files(site):
    os.remove(os.path.join(site, "dem_m2.txt"))
    os.remove(os.path.join(site, "river.txt"))


def sparse_site(name, lines, columns):
    """A 16-bit DEM `name` and its mask `name`mask of zeros, as sparse files."""

    def prepare(site):
        for stem, cell_bytes in ((name + "_m2", 2), (name + "mask", 1)):
            with open(os.path.join(site, stem + ".raw"), "wb") as f:
                f.truncate(lines * columns * cell_bytes)
            with open(os.path.join(site, stem + ".txt"), "w") as f:
                f.write(f"{lines}\n{columns}\n{cell_bytes}\n0\n65500\n30\n")

    return prepare


def mask_one_line_short(site):
    path = os.path.join(site, "river.txt")
    with open(path, "rb") as f:
        fields = f.read().split()
    fields[0] = str(int(fields[0]) - 1).encode()
    with open(path, "wb") as f:
        f.write(b"\n".join(fields) + b"\n")


# name, answers, exit status, whether standard error must hold a message,
# what to do to the site first.
CASES = [
    ("16-bit DEM to 32-bit result", "jacksboro dem 0 river smooth 1 5 1\n", 0, False, None),
    ("16-bit DEM to 16-bit result", "jacksboro dem 0 river smooth 0 5 1\n", 0, False, None),
    ("32-bit DEM smoothed along the streams", "jacksboro dem32 1 river smooth 1 4 0\n", 0, False, add_32_bit_dem),
    (
        "descriptive files created from typed values",
        "jacksboro dem 0 344 403 90 river 344 403 90 smooth 0 3 1\n",
        0,
        False,
        remove_descriptive_files,
    ),
    ("window size 1 copies the DEM", "jacksboro dem 0 river copy 1 1 0\n", 0, False, None),
    ("absent DEM raster", "jacksboro nodem 0\n", 1, False, None),
    ("mask of another size", "jacksboro dem 0 river smooth 1 5 1\n", 1, False, mask_one_line_short),
    ("window size beyond the estimator", "jacksboro dem 0 river smooth 1 40 1\n", 1, True, None),
    ("result that is an input", "jacksboro dem 0 river dem 0 5 1\n", 1, True, None),
    ("directory name that leaves the images", "..\\jacksboro dem 0 river smooth 1 5 1\n", 1, True, None),
    ("answers that end before the mask name", "jacksboro dem 0\n", 1, True, None),
    # 2.5 GB of planes, more than a 32-bit process has without being
    # large-address-aware; the answers end once the planes are had.
    ("planes beyond 2 GiB", "jacksboro mid 0 midmask\n", 1, True, sparse_site("mid", 15000, 15000)),
]

# 20000 x 20000 cells: the 16-bit input, mask, DEM and result planes need
# 4.4 GB, more than the 4 GiB of a 32-bit process.
BEYOND_32_BITS = sparse_site("big", 20000, 20000)


def fresh_images(work, name, prepare):
    images = os.path.join(work, name)
    shutil.copytree(SAMPLE, os.path.join(images, SITE))
    if prepare:
        prepare(os.path.join(images, SITE))
    return images


def link_wine_images(images):
    if os.path.islink(WINE_IMAGES):
        os.remove(WINE_IMAGES)
    elif os.path.exists(WINE_IMAGES):
        raise SystemExit(f"{WINE_IMAGES} exists and is not a link: refusing to replace it")
    os.symlink(images, WINE_IMAGES)


def run(command, answers, env):
    start = time.monotonic()
    done = subprocess.run(
        command,
        input=answers.encode(),
        capture_output=True,
        env=env,
        start_new_session=True,  # no controlling terminal
        timeout=TIMEOUT,
    )
    return done, time.monotonic() - start


def compare_files(before, linux, windows):
    problems = []
    if sorted(linux) != sorted(windows):
        problems.append(f"files differ: Linux {sorted(linux)}, Windows {sorted(windows)}")
    for name in sorted(set(linux) & set(windows)):
        expected = linux[name]
        written = before.get(name) != linux[name]
        if written and name.endswith(".txt"):
            expected = crlf(expected)
        if windows[name] != expected:
            problems.append(f"{name} differs ({len(windows[name])} bytes on Windows, {len(expected)} expected)")
    return problems


def check_beyond_the_address_space(work):
    """The 32-bit program refuses, where the Linux one allocates its first plane."""
    answers = f"{SITE} big 0\n"
    linux_images = fresh_images(work, "beyond-linux", BEYOND_32_BITS)
    windows_images = fresh_images(work, "beyond-windows", BEYOND_32_BITS)
    linux, _ = run([LINUX], answers, dict(os.environ, DORVELUNE_IMAGES=linux_images))
    link_wine_images(windows_images)
    before = snapshot(windows_images)
    windows, wine_time = run(["wine", WINDOWS], answers, os.environ)

    problems = []
    size_report = linux.stdout.find(b"\n\n    THE IMAGE HAS :")
    if size_report < 0:
        problems.append(f"the Linux program gave no size report: {linux.stderr!r}")
    expected = crlf(windows_paths(linux.stdout[:size_report], linux_images))
    if windows.stdout != expected:
        problems.append(f"stdout differs {first_difference(windows.stdout, expected)}")
    refusal = re.fullmatch(
        rb"dorvelune: not enough memory for the result plane: 20000 lines x 20000 columns of 4 bytes need (\d+) "
        rb"bytes\r\n",
        windows.stderr,
    )
    if not refusal:
        problems.append(f"stderr is not the refusal of the result plane: {windows.stderr!r}")
    elif not 20000 * 20000 * 4 < int(refusal[1]) < 20000 * 20000 * 4 * 1.01:
        problems.append(f"the result plane's cost {int(refusal[1])} is not its cells and a little more")
    if windows.returncode != 1:
        problems.append(f"exit status {windows.returncode}")
    if snapshot(windows_images) != before:
        problems.append("files were written")
    return problems, f"Wine {wine_time:.1f} s"


def first_difference(a, b):
    k = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
    return f"at byte {k}: Windows {a[max(0, k - 40):k + 40]!r}, expected {b[max(0, k - 40):k + 40]!r}"


def check_case(work, name, answers, status, message, prepare):
    slug = re.sub(r"[^a-z0-9]+", "-", name.lower())
    linux_images = fresh_images(work, slug + "-linux", prepare)
    windows_images = fresh_images(work, slug + "-windows", prepare)
    before = snapshot(linux_images)

    linux, linux_time = run([LINUX], answers, dict(os.environ, DORVELUNE_IMAGES=linux_images))
    link_wine_images(windows_images)
    windows, wine_time = run(["wine", WINDOWS], answers, os.environ)

    problems = []
    if linux.returncode != status:
        problems.append(f"Linux exit status {linux.returncode}, expected {status}")
    if windows.returncode != linux.returncode:
        problems.append(f"Windows exit status {windows.returncode}, Linux {linux.returncode}")
    if message and not windows.stderr.startswith(b"dorvelune: "):
        problems.append(f"no message on standard error: {windows.stderr!r}")
    for stream in ("stdout", "stderr"):
        expected = crlf(windows_paths(getattr(linux, stream), linux_images))
        got = getattr(windows, stream)
        if got != expected:
            problems.append(f"{stream} differs {first_difference(got, expected)}")
    problems += compare_files(before, snapshot(linux_images), snapshot(windows_images))
    return problems, f"Linux {linux_time:.1f} s, Wine {wine_time:.1f} s"


# At a console.


def small_site(images):
    """A site of 7 lines and 9 columns: quick even through a console."""
    site = os.path.join(images, SITE)
    os.makedirs(site)
    dem = b"".join((300 + (i * 37 + j * 91) % 211).to_bytes(2, "little") for i in range(7) for j in range(9))
    mask = bytes((i + j) % 4 == 0 for i in range(7) for j in range(9))
    for name, data, text in (("dem_m2", dem, "7\n9\n2\n0\n65500\n30\n"), ("river", mask, "7\n9\n1\n0\n255\n30\n")):
        with open(os.path.join(site, name + ".raw"), "wb") as f:
            f.write(data)
        with open(os.path.join(site, name + ".txt"), "w") as f:
            f.write(text)


class Console:
    """The Windows program with a pseudo terminal as its console."""

    def __init__(self):
        env = dict(os.environ, TERM="xterm")
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execvpe("wine", ["wine", WINDOWS], env)
        self.seen = b""
        self.exit = None

    def text(self):
        # The console draws through escape sequences and moves over blanks.
        return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\s", b"", self.seen)

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.master, 65536)
                except OSError:
                    return

    def shows(self, words, times=1):
        return self.text().count(words.replace(" ", "").encode()) >= times

    def wait_for(self, words, times=1, seconds=60):
        end = time.monotonic() + seconds
        while not self.shows(words, times) and time.monotonic() < end:
            self.read_for(0.1)
        return self.shows(words, times)

    def type(self, keys):
        os.write(self.master, keys.encode())

    def running(self):
        if self.exit is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.exit = os.waitstatus_to_exitcode(status)
        return self.exit is None

    def status(self, seconds=30):
        end = time.monotonic() + seconds
        while self.running() and time.monotonic() < end:
            self.read_for(0.1)
        if self.running():
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        return self.exit


def check_console(work):
    images = os.path.join(work, "console")
    small_site(images)
    link_wine_images(images)
    problems = []
    console = Console()

    def pause(before, times, key, after):
        if not console.wait_for(before, times):
            problems.append(f"never reached {before!r}: {console.text()[-300:]!r}")
            return
        console.read_for(2)
        if not console.running() or console.shows(after):
            problems.append(f"no wait for a key after {before!r}")
        shown = len(console.text())
        console.type(key)
        if not console.wait_for(after):
            problems.append(f"one key {key!r} did not end the pause after {before!r}")
        if key.encode() in console.text()[shown:]:
            problems.append(f"the key {key!r} was echoed")

    # Keys typed before the console has taken the terminal over would meet
    # the terminal's own echo and line editing.
    if not console.wait_for("Name of the directory (in C:images) :"):
        problems.append("no first prompt")
    console.read_for(1)
    console.type(f"{SITE} dem 0 river smooth 1\r")
    pause("Press any key", 1, "q", "Window size")
    console.type("2 1\r")
    pause("Press any key", 2, "w", "max_al")
    if not console.wait_for("fidif"):
        problems.append("no statistics")
    console.read_for(2)
    if not console.running():
        problems.append("no wait for a key after the statistics")
    console.type("e")
    status = console.status()
    if status != 0:
        problems.append(f"exit status {status}")

    reference = os.path.join(work, "console-linux")
    small_site(reference)
    run([LINUX], f"{SITE} dem 0 river smooth 1 2 1\n", dict(os.environ, DORVELUNE_IMAGES=reference))
    result = os.path.join(SITE, "smooth_m4.raw")
    if snapshot(images).get(result) != snapshot(reference)[result]:
        problems.append("the result raster differs from the Linux one")
    return problems


def main():
    failed = 0
    with tempfile.TemporaryDirectory(prefix="dorvelune-wine-") as work:
        try:
            for name, answers, status, message, prepare in CASES:
                problems, times = check_case(work, name, answers, status, message, prepare)
                failed += bool(problems)
                print(f"{'FAIL' if problems else 'ok  '} {name} ({times})")
                for problem in problems:
                    print(f"     {problem}")
            if is_32_bit(WINDOWS):
                problems, times = check_beyond_the_address_space(work)
                failed += bool(problems)
                print(f"{'FAIL' if problems else 'ok  '} DEM beyond the 32-bit address space, refused first ({times})")
                for problem in problems:
                    print(f"     {problem}")
            problems = check_console(work)
            failed += bool(problems)
            print(f"{'FAIL' if problems else 'ok  '} pauses at a console wait for one key, unseen")
            for problem in problems:
                print(f"     {problem}")
        finally:
            if os.path.islink(WINE_IMAGES):
                os.remove(WINE_IMAGES)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
