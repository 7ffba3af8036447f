"""What the tests that run the real program share: byte patterns for the
rasters, a snapshot of a sandbox to compare before and after a run, and
whether a binary carries the sanitizers."""

import os


def pattern(size, seed):
    return bytes((k * 37 + seed * 11 + k // 3) % 251 for k in range(size))


def snapshot(root):
    entries = {}
    for directory_path, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory_path, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                entries[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[relative] = ("dir", None)
            elif os.path.isfile(path):
                status = os.stat(path)
                if status.st_size > 1 << 20:
                    # A sparse raster of terabytes: its size and times stand for its bytes.
                    entries[relative] = ("file", (status.st_size, status.st_mtime_ns, status.st_ctime_ns))
                else:
                    with open(path, "rb") as f:
                        entries[relative] = ("file", f.read())
            else:
                entries[relative] = ("other", None)
    return entries


def is_sanitized(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__ubsan_handle" in data
