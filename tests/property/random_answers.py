#!/usr/bin/env python3
"""Random answer scripts against the real program, in a sandbox images directory.

Every run starts from a fresh sandbox: images/ holds a valid small site, with
all its descriptive files or (some runs) without any; outside/ beside it and
the sandbox directory itself are watched. The answers mix valid ones with
random words, numbers, signs, huge numbers, empty lines, names with "..",
"/", spaces and 300 characters, and the input may end at any prompt. After
every run:
  - the exit status is 0 or 1, the run was not ended by a signal, did not
    time out, and no sanitizer reported anything;
  - nothing changed outside the images directory;
  - every raster and descriptive file of the site is byte-identical;
  - a new file is only a descriptive file of an input raster (written by
    the dialogue when it was absent, six integers one a line) or, after a
    complete run, the result raster and its descriptive file;
  - a run that ends with 1 leaves no result file behind; a complete run
    leaves a result raster of the size its descriptive file gives.

Usage: random_answers.py --binary build/dorvelune [--runs 400] [--seed 1] [--only N]
The seed is printed; --seed and --only replay one failing run.
"""

import argparse
import concurrent.futures
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sandbox import is_sanitized, pattern, snapshot  # noqa: E402

LINES, COLUMNS = 9, 8
TIMEOUT_SECONDS = 60
MEMORY_LIMIT = 2 << 30  # the address space of a plain build: planes beyond it meet the refusal
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")
WRITTEN_DESCRIPTIVE = re.compile(rb"(-?[0-9]+\n){6}")


# The site: one 16-bit DEM in "site", one 32-bit DEM in "site32", each with a
# mask of the same size; and a mask of another size. No result name can
# reach any of these files without it being an input of the run, which the
# program refuses: so all of them stay byte-identical in every run.
RASTERS = {
    "images/site/dem_m2.raw": pattern(2 * LINES * COLUMNS, 1),
    "images/site/river.raw": pattern(LINES * COLUMNS, 2),
    "images/site/small.raw": pattern((LINES - 1) * COLUMNS, 3),
    "images/site32/dem32_m4.raw": pattern(4 * LINES * COLUMNS, 4),
    "images/site32/river.raw": pattern(LINES * COLUMNS, 5),
}
DESCRIPTIVES = {
    "images/site/dem_m2.txt": b"9\n8\n2\n0\n65500\n10\n",
    "images/site/river.txt": b"9 8 1 0 255 25\r\n",
    "images/site/small.txt": b"8\n8\n1\n0\n255\n25\n",
    "images/site32/dem32_m4.txt": b"9\n8\n4\n0\n65500\n10\n",
    "images/site32/river.txt": b"9\n8\n1\n0\n255\n30\n",
}
OUTSIDE = {"outside/keep_m2.raw": pattern(2 * LINES * COLUMNS, 6), "outside/keep_m2.txt": b"9\n8\n2\n0\n65500\n10\n"}
# The descriptive files the dialogue may create for an absent one: beside
# an input raster, with its stem.
CREATABLE = {path[: -len(".raw")] + ".txt" for path in RASTERS}

HUGE = ["99999999999", "2147483648", "-2147483649", "2147483647", "-2147483648", "4294967296",
        "2000000000", "1" * 40, "-" + "9" * 25]
SIGNS = ["+", "-", "+-3", "--5", "-+", "+0", "-0", "- 7"]
NUMBERS = ["0", "1", "2", "3", "4", "5", "7", "8", "9", "10", "33", "34", "-1", "-3", "255", "256", "65535",
           "1000000", "007"]


def random_word(rng):
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_.-/+%\\*?~#$"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))


def awkward_name(rng):
    choice = rng.randrange(9)
    if choice == 0:
        return ".."
    if choice == 1:
        return rng.choice(["../outside/keep", "a/../../outside/keep", "site/../site", "..\\outside", "x/.."])
    if choice == 2:
        return "/" + random_word(rng)
    if choice == 3:
        return random_word(rng) + "/" + random_word(rng)
    if choice == 4:
        return "a" * 300
    if choice == 5:
        return "b" * rng.randint(120, 140) + "/" + "c" * rng.randint(120, 140)
    if choice == 6:
        return random_word(rng) + " " + random_word(rng)
    if choice == 7:
        return rng.choice([".", "./", "site/.", "site//", "./dem", "dem/"])
    return rng.choice(["é", "ñandú", "\x01\x02", "dem\x00x", "\x7f"])


def random_answer(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return random_word(rng)
    if kind == 1:
        return rng.choice(NUMBERS)
    if kind == 2:
        return rng.choice(SIGNS)
    if kind == 3:
        return rng.choice(HUGE)
    if kind == 4:
        return ""
    return awkward_name(rng)


def valid_answers(rng, bare):
    """The answers of a run that goes through, with the prompts of absent
    descriptive files in a bare site."""
    site, dem, itype = rng.choice([("site", "dem", "0"), ("site32", "dem32", rng.choice(["1", "5", "-1"]))])
    answers = [site, dem, itype]
    if bare:
        answers += [str(LINES), str(COLUMNS), rng.choice(["10", "0", "-4"])]
    answers.append(rng.choice(["river", "river", "small"]) if site == "site" else "river")
    if bare:
        answers += [str(LINES), str(COLUMNS), rng.choice(["25", "1"])]
    answers += [rng.choice(["out", "smooth", "dem", "dem32", "river", "out/x"]), rng.choice(["0", "1"]),
                rng.choice(["0", "1", "2", "3", "5", "7", "8", "9"]), rng.choice(["0", "1", "2", "255", "256", "-1"])]
    if bare and rng.random() < 0.2:
        # Lines without columns: planes of many empty lines.
        answers[3:5] = [rng.choice(["1000000", "2000000000"]), "0"]
    return answers


def random_script(rng, bare):
    answers = valid_answers(rng, bare)
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        answers[rng.randrange(len(answers))] = random_answer(rng)
    if rng.random() < 0.2:
        answers.insert(rng.randrange(len(answers) + 1), random_answer(rng))
    separators = ["\n"] * 6 + [" ", "\t", "\r\n", "\n\n", "  \n \n"]
    script = "".join(answer + rng.choice(separators) for answer in answers)
    if rng.random() < 0.3:
        # The input ends at some prompt, or within an answer.
        script = script[: rng.randint(0, len(script))]
    return script.encode("utf-8", "surrogateescape")


def build_sandbox(root, bare):
    files = dict(RASTERS)
    if not bare:
        files.update(DESCRIPTIVES)
    files.update(OUTSIDE)
    for relative, data in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_once(binary, sanitized, script, bare):
    root = tempfile.mkdtemp(prefix="dorvelune-property-")
    try:
        build_sandbox(root, bare)
        before = snapshot(root)
        env = dict(os.environ, DORVELUNE_IMAGES=os.path.join(root, "images"))
        if sanitized:
            env["ASAN_OPTIONS"] = "allocator_may_return_null=1:soft_rss_limit_mb=2048:exitcode=86"
            env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:exitcode=87"
        try:
            done = subprocess.run([binary], input=script, capture_output=True, env=env, cwd=root,
                                  timeout=TIMEOUT_SECONDS, start_new_session=True,
                                  preexec_fn=None if sanitized else limit_memory)
        except subprocess.TimeoutExpired:
            return ["no end within %d s" % TIMEOUT_SECONDS], None
        after = snapshot(root)
        return check(done, before, after), done
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check(done, before, after):
    faults = []
    status = done.returncode
    stderr = done.stderr.decode("utf-8", "replace")
    if status < 0:
        faults.append("ended by signal %d" % -status)
    elif status not in (0, 1):
        faults.append("exit status %d" % status)
    if any(mark in stderr for mark in SANITIZER_MARKS):
        faults.append("sanitizer report")

    for relative, entry in before.items():
        if after.get(relative) != entry:
            faults.append("changed or removed: %s" % relative)
    new = {relative: entry for relative, entry in after.items() if relative not in before}
    results = []
    for relative, (kind, data) in sorted(new.items()):
        inside = relative.startswith("images" + os.sep) and relative.count(os.sep) == 2
        if kind != "file" or not inside:
            faults.append("new %s outside the sites: %s" % (kind, relative))
        elif relative in CREATABLE:
            if not WRITTEN_DESCRIPTIVE.fullmatch(data):
                faults.append("created descriptive file not six integers a line: %s" % relative)
        elif relative.endswith(("_m2.raw", "_m4.raw")):
            results.append(relative)
        elif not relative.endswith(("_m2.txt", "_m4.txt")):
            faults.append("new file: %s" % relative)
    result_descrs = [r for r in new if r.endswith(("_m2.txt", "_m4.txt")) and r not in CREATABLE]

    if status == 1 and (results or result_descrs):
        faults.append("a stopped run left result files: %s" % ", ".join(results + result_descrs))
    if status == 0:
        if len(results) != 1:
            faults.append("a complete run left %d result rasters" % len(results))
        for raster in results:
            descr = raster[: -len(".raw")] + ".txt"
            if descr not in after or not WRITTEN_DESCRIPTIVE.fullmatch(after[descr][1]):
                faults.append("result without its descriptive file: %s" % raster)
                continue
            lines, columns, cell_bytes = (int(v) for v in after[descr][1].split()[:3])
            if len(after[raster][1]) != lines * columns * cell_bytes:
                faults.append("result raster of %d bytes for %d x %d x %d" %
                              (len(after[raster][1]), lines, columns, cell_bytes))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", type=int, default=None, help="replay this one run of the seed")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    sanitized = is_sanitized(binary)
    indexes = [args.only] if args.only is not None else list(range(args.runs))
    print("seed %d, %d runs of %s%s" % (args.seed, len(indexes), binary, " (sanitized)" if sanitized else ""))

    def one(index):
        rng = random.Random("%d/%d" % (args.seed, index))
        bare = rng.random() < 0.3
        script = random_script(rng, bare)
        start = time.monotonic()
        faults, done = run_once(binary, sanitized, script, bare)
        return index, bare, script, faults, done, time.monotonic() - start

    failures = 0
    statuses = {}
    slowest = (0.0, None)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for index, bare, script, faults, done, seconds in pool.map(one, indexes):
            slowest = max(slowest, (seconds, index))
            if done is not None:
                statuses[done.returncode] = statuses.get(done.returncode, 0) + 1
            if not faults:
                continue
            failures += 1
            print("\nrun %d (seed %d, %s site): %s" % (index, args.seed, "bare" if bare else "full", "; ".join(faults)))
            print("  answers: %r" % script)
            if done is not None:
                print("  stderr: %s" % done.stderr.decode("utf-8", "replace").strip().replace("\n", "\n          "))
            print("  replay: %s --binary %s --seed %d --only %d" % (sys.argv[0], args.binary, args.seed, index))
    print("exit statuses: %s" % ", ".join("%d x %d" % (count, status) for status, count in sorted(statuses.items())))
    print("slowest run: %.2f s (run %s)" % slowest)
    print("%d of %d runs broke a property" % (failures, len(indexes)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
