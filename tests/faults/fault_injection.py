#!/usr/bin/env python3
"""Faults on disk and in the answers, one row each, against the real program.

Every row prepares a fresh sandbox (images/site with a valid 9 x 8 site,
outside/ beside it), adds its fault, runs the program without a terminal
and checks: exit status 1, exactly the expected message on standard error,
an end within its time (a pipe must not hold the run), no sanitizer report,
and nothing changed in the sandbox but what the row names.

Usage: fault_injection.py --binary build/dorvelune [--only NAME]
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sandbox import is_sanitized, pattern, snapshot  # noqa: E402

LINES, COLUMNS = 9, 8
TIMEOUT_SECONDS = 20
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")
NOT_32_BITS = "dorvelune: the {} answer does not fit in 32 bits (-2147483648 to 2147483647)\n"
REMOVED = "dorvelune: the result files {site}/out_m2.raw and {site}/out_m2.txt were removed\n"


def descr(lines, columns, cell_bytes, pixel_size=10):
    return ("%d\n%d\n%d\n0\n65500\n%d\n" % (lines, columns, cell_bytes, pixel_size)).encode()


SITE = {
    "dem_m2.raw": pattern(2 * LINES * COLUMNS, 1),
    "dem_m2.txt": descr(LINES, COLUMNS, 2),
    "dem32_m4.raw": pattern(4 * LINES * COLUMNS, 2),
    "dem32_m4.txt": descr(LINES, COLUMNS, 4),
    "river.raw": pattern(LINES * COLUMNS, 3),
    "river.txt": descr(LINES, COLUMNS, 1, 25),
}
OUTSIDE = {"keep_m2.raw": pattern(2 * LINES * COLUMNS, 4), "keep_m2.txt": descr(LINES, COLUMNS, 2)}


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def symlink(target):
    return lambda site, name: os.symlink(target, os.path.join(site, name))


def directory(site, name):
    os.mkdir(os.path.join(site, name))


def fifo(site, name):
    os.mkfifo(os.path.join(site, name))


def file_of(data):
    return lambda site, name: write(os.path.join(site, name), data)


def sparse(size):
    def make(site, name):
        with open(os.path.join(site, name), "wb") as out:
            out.truncate(size)
    return make


def hard_link(existing):
    return lambda site, name: os.link(os.path.join(site, existing), os.path.join(site, name))


# name, files to add to the site ({file name: maker}), answers, the whole of
# standard error ({site} is the site's path; one with "\d" in it is a regular
# expression), files the run may remove (its own result paths), and whether
# the row needs allocations to fail at the address-space limit, which only a
# plain build has.
ROWS = [
    ("result raster is /dev/full", {"full_m2.raw": symlink("/dev/full")}, "site dem 0 river full 0 3 1\n",
     "dorvelune: cannot write the result raster {site}/full_m2.raw: No space left on device\n"
     "dorvelune: the result files {site}/full_m2.raw and {site}/full_m2.txt were removed\n",
     {"images/site/full_m2.raw"}),
    ("result directory does not exist", {}, "site dem 0 river nodir/out 0 3 1\n",
     "dorvelune: cannot create the result raster {site}/nodir/out_m2.raw: No such file or directory\n"),
    ("result raster is a named pipe", {"out_m2.raw": fifo}, "site dem 0 river out 0 3 1\n",
     "dorvelune: the result file {site}/out_m2.raw exists and is not a regular file; nothing was written\n"),
    ("result descriptive file is a directory", {"out_m2.txt": directory}, "site dem 0 river out 0 3 1\n",
     "dorvelune: the result file {site}/out_m2.txt exists and is not a regular file; nothing was written\n"),
    ("result raster is a hard link to the DEM", {"out_m2.raw": hard_link("dem_m2.raw")}, "site dem 0 river out 0 3 1\n",
     "dorvelune: the result file {site}/out_m2.raw is the input file {site}/dem_m2.raw; nothing was written\n"),
    ("result name holds a NUL character", {}, "site dem 0 river out\0x 0 3 1\n",
     "dorvelune: the result name holds a NUL character\n"),
    ("result name of 300 characters", {}, "site dem 0 river %s 0 3 1\n" % ("r" * 300),
     "dorvelune: cannot create the result raster {site}/%s_m2.raw: File name too long\n" % ("r" * 300)),
    ("DEM raster is a directory", {"hole_m2.raw": directory, "hole_m2.txt": file_of(descr(LINES, COLUMNS, 2))},
     "site hole 0\n", "dorvelune: {site}/hole_m2.raw is not a regular file\n"),
    ("DEM raster is a named pipe", {"pipe_m2.raw": fifo, "pipe_m2.txt": file_of(descr(LINES, COLUMNS, 2))},
     "site pipe 0\n", "dorvelune: {site}/pipe_m2.raw is not a regular file\n"),
    ("DEM raster is a device", {"zero_m4.raw": symlink("/dev/zero"), "zero_m4.txt": file_of(descr(LINES, COLUMNS, 4))},
     "site zero 1\n", "dorvelune: {site}/zero_m4.raw is not a regular file\n"),
    ("mask raster is a directory", {"hole.raw": directory}, "site dem 0 hole\n",
     "dorvelune: {site}/hole.raw is not a regular file\n"),
    ("mask raster is a named pipe", {"pipe.raw": fifo}, "site dem 0 pipe\n",
     "dorvelune: {site}/pipe.raw is not a regular file\n"),
    ("DEM descriptive file is a directory", {"d2_m2.raw": file_of(SITE["dem_m2.raw"]), "d2_m2.txt": directory},
     "site d2 0\n", "dorvelune: {site}/d2_m2.txt is not a regular file\n"),
    ("mask descriptive file is a named pipe", {"r2.raw": file_of(SITE["river.raw"]), "r2.txt": fifo},
     "site dem 0 r2\n", "dorvelune: {site}/r2.txt is not a regular file\n"),
    ("16-bit DEM raster one byte short",
     {"short_m2.raw": file_of(SITE["dem_m2.raw"][:-1]), "short_m2.txt": file_of(descr(LINES, COLUMNS, 2))},
     "site short 0\n", "dorvelune: {site}/short_m2.raw holds 143 bytes, but 9 lines x 8 columns of 2 bytes need 144\n"),
    ("32-bit DEM raster one byte short",
     {"short_m4.raw": file_of(SITE["dem32_m4.raw"][:-1]), "short_m4.txt": file_of(descr(LINES, COLUMNS, 4))},
     "site short 1\n", "dorvelune: {site}/short_m4.raw holds 287 bytes, but 9 lines x 8 columns of 4 bytes need 288\n"),
    ("mask raster one byte short",
     {"short.raw": file_of(SITE["river.raw"][:-1]), "short.txt": file_of(descr(LINES, COLUMNS, 1))},
     "site dem 0 short\n", "dorvelune: {site}/short.raw holds 71 bytes, but 9 lines x 8 columns of 1 bytes need 72\n"),
    ("2000000000 x 2000000000 in a descriptive file",
     {"big_m2.raw": file_of(SITE["dem_m2.raw"]), "big_m2.txt": file_of(descr(2000000000, 2000000000, 2))},
     "site big 0\n", "dorvelune: {site}/big_m2.raw holds 144 bytes, but 2000000000 lines x 2000000000 columns of 2 "
     "bytes need 8000000000000000000\n"),
    ("planes beyond memory, raster as large as they are",
     {"huge_m2.raw": sparse(2 * 2000000 * 2000000), "huge_m2.txt": file_of(descr(2000000, 2000000, 2))},
     "site huge 0\n", r"dorvelune: not enough memory for the 16-bit input plane: 2000000 lines x 2000000 columns of 2 "
     r"bytes need \d+ bytes\n"),
    ("2000000000 lines without columns",
     {"flat_m2.raw": file_of(b""), "flat_m2.txt": file_of(descr(2000000000, 0, 2))},
     "site flat 0\n", r"dorvelune: not enough memory for the 16-bit input plane: 2000000000 lines x 0 columns of 2 "
     r"bytes need \d+ bytes\n"),
    ("planes that cannot be allocated",
     {"flat_m2.raw": file_of(b""), "flat_m2.txt": file_of(descr(20000000, 0, 2)),
      "flat.raw": file_of(b""), "flat.txt": file_of(descr(20000000, 0, 1))},
     "site flat 0 flat out 1 0 1\n", r"dorvelune: not enough memory for the (mask|DEM|result) plane: 20000000 lines "
     r"x 0 columns of \d bytes need \d+ bytes\n", set(), "allocations fail"),
    ("window size beyond 32 bits", {}, "site dem 0 river out 0 99999999999 1\n",
     NOT_32_BITS.format("window size") + REMOVED),
    ("negative window size beyond 32 bits", {}, "site dem 0 river out 0 -99999999999 1\n",
     NOT_32_BITS.format("window size") + REMOVED),
    ("mask code beyond 32 bits", {}, "site dem 0 river out 0 3 99999999999\n",
     NOT_32_BITS.format("mask code") + REMOVED),
    ("type of DEM beyond 32 bits", {}, "site dem 4294967296\n", NOT_32_BITS.format("type of DEM")),
    ("DEM lines beyond 32 bits", {"new_m2.raw": file_of(SITE["dem_m2.raw"])}, "site new 0 2147483648\n",
     "dorvelune: the lines for {site}/new_m2.txt could not be read (beyond 32 bits); nothing was created\n"),
]


def build_sandbox(root):
    site = os.path.join(root, "images", "site")
    os.makedirs(site)
    os.makedirs(os.path.join(root, "outside"))
    for name, data in SITE.items():
        write(os.path.join(site, name), data)
    for name, data in OUTSIDE.items():
        write(os.path.join(root, "outside", name), data)
    return site


# Every run is held to 2 GiB, so that a fault in the memory safeguards fails
# a row instead of taking the machine's memory: by the address-space limit in
# a plain build, by the sanitizers' own limit in a sanitized one.
MEMORY_LIMIT_MB = 2048


def limit_address_space():
    limit = MEMORY_LIMIT_MB << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def run_row(binary, sanitized, row):
    name, faults, answers, expected = row[:4]
    may_remove = row[4] if len(row) > 4 else set()
    needs_limit = len(row) > 5
    if needs_limit and sanitized:
        return "skipped (the sanitizers' memory limit is not exact enough to make allocations fail)"
    root = tempfile.mkdtemp(prefix="dorvelune-faults-")
    try:
        site = build_sandbox(root)
        for file_name, make in faults.items():
            try:
                make(site, file_name)
            except OSError as error:
                return "skipped (cannot prepare %s: %s)" % (file_name, error)
        before = snapshot(root)
        env = dict(os.environ, DORVELUNE_IMAGES=os.path.join(root, "images"))
        env["ASAN_OPTIONS"] = "allocator_may_return_null=1:soft_rss_limit_mb=%d:exitcode=86" % MEMORY_LIMIT_MB
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:exitcode=87"
        try:
            done = subprocess.run([binary], input=answers.encode(), capture_output=True, env=env, cwd=root,
                                  timeout=TIMEOUT_SECONDS, start_new_session=True,
                                  preexec_fn=None if sanitized else limit_address_space)
        except subprocess.TimeoutExpired:
            return "no end within %d s" % TIMEOUT_SECONDS
        after = snapshot(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    problems = []
    stderr = done.stderr.decode("utf-8", "replace")
    if done.returncode != 1:
        problems.append("exit status %d" % done.returncode)
    if any(mark in stderr for mark in SANITIZER_MARKS):
        problems.append("sanitizer report")
    wanted = expected.replace("{site}", re.escape(site) if "\\d" in expected else site)
    if not (re.fullmatch(wanted, stderr) if "\\d" in expected else stderr == wanted):
        problems.append("standard error was %r" % stderr)
    for relative in sorted(set(before) | set(after)):
        if before.get(relative) != after.get(relative) and relative not in may_remove:
            problems.append("changed: %s" % relative)
        if relative in may_remove and relative in after:
            problems.append("left behind: %s" % relative)
    return "; ".join(problems) or None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--only", default=None, help="run the row of this name only")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    sanitized = is_sanitized(binary)
    failures = 0
    for row in ROWS:
        if args.only is not None and row[0] != args.only:
            continue
        outcome = run_row(binary, sanitized, row)
        if outcome is None:
            print("ok       %s" % row[0])
        elif outcome.startswith("skipped"):
            print("skipped  %s: %s" % (row[0], outcome[len("skipped "):]))
        else:
            failures += 1
            print("FAILED   %s: %s" % (row[0], outcome))
    print("%d rows failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
