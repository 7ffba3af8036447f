#!/usr/bin/env python3
"""The decisions of tools/install-packages, without installing anything.

The script runs with a PATH of stand-ins for dpkg, apt-get, sudo and id that
answer from the case's machine and write every call that would change the
machine into a log. Each case checks the exit status, the calls in their
order, and the message to the user.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

# Stand-ins. A call made through sudo is logged with "sudo " before it.
FAKES = {
    "dpkg": r"""#!/bin/bash
case "$1" in
  -s)
    for p in $FAKE_INSTALLED; do
      [ "$p" = "$2" ] && { echo "Package: $2"; echo "Status: install ok installed"; exit 0; }
    done
    for p in $FAKE_CONFIG_FILES; do
      [ "$p" = "$2" ] && { echo "Package: $2"; echo "Status: deinstall ok config-files"; exit 0; }
    done
    echo "dpkg-query: package '$2' is not installed" >&2; exit 1 ;;
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) for a in $FAKE_FOREIGN; do echo "$a"; done ;;
  *) echo "${FAKE_SUDO:+sudo }dpkg $*" >>"$FAKE_LOG" ;;
esac
""",
    "apt-get": r"""#!/bin/bash
echo "${FAKE_SUDO:+sudo }DEBIAN_FRONTEND=$DEBIAN_FRONTEND apt-get $*" >>"$FAKE_LOG"
for word in "$@"; do [ "$word" = "$FAKE_APT_FAILS" ] && exit 100; done
exit 0
""",
    "sudo": r"""#!/bin/bash
FAKE_SUDO=1 exec "$@"
""",
    "id": r"""#!/bin/bash
echo "$FAKE_UID"
""",
}

APT = "DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900"
LIST = """# what the build needs
cmake
g++   # the compiler

libgdal-dev
"""


@dataclass
class Case:
    name: str
    installed: str = ""          # packages dpkg reports as installed
    uid: int = 0
    tools: tuple = ("dpkg", "apt-get", "sudo", "id")
    foreign: str = ""            # dpkg's foreign architectures
    config_files: str = ""       # removed packages whose configuration is left
    apt_fails: str = ""          # the apt-get operation that fails
    package_list: str = LIST
    status: int = 0
    calls: list = field(default_factory=list)
    message: str = ""            # expected on standard error (a part of it)


CASES = [
    Case("everything installed: nothing is run, nothing said", installed="cmake g++ libgdal-dev"),
    Case("root: one update, then the missing packages", installed="g++",
         calls=[f"{APT} update", f"{APT} install -y --no-install-recommends cmake libgdal-dev"]),
    Case("not root: through sudo", installed="g++", uid=1000,
         calls=[f"sudo {APT} update", f"sudo {APT} install -y --no-install-recommends cmake libgdal-dev"]),
    Case("not root and no sudo: the packages are named", installed="g++", uid=1000,
         tools=("dpkg", "apt-get", "id"), status=1,
         message="this is not root and sudo is not available; install these Debian packages: cmake libgdal-dev"),
    Case("no apt-get: the packages are named", installed="cmake",
         tools=("dpkg", "sudo", "id"), status=1,
         message="apt-get is not available; install these Debian packages: g++ libgdal-dev"),
    Case("no dpkg and no apt-get: every package is named", tools=("sudo", "id"), status=1,
         message="apt-get is not available; install these Debian packages: cmake g++ libgdal-dev"),
    Case("removed but configured counts as missing", installed="cmake g++", config_files="libgdal-dev",
         calls=[f"{APT} update", f"{APT} install -y --no-install-recommends libgdal-dev"]),
    Case("a missing i386 package adds the architecture before the update",
         package_list="wine\nwine32:i386\n", installed="wine",
         calls=["dpkg --add-architecture i386", f"{APT} update",
                f"{APT} install -y --no-install-recommends wine32:i386"]),
    Case("i386 through sudo", package_list="wine32:i386\nwine\n", uid=1000,
         calls=["sudo dpkg --add-architecture i386", f"sudo {APT} update",
                f"sudo {APT} install -y --no-install-recommends wine32:i386 wine"]),
    Case("i386 already known to dpkg", package_list="wine32:i386\n", foreign="armhf i386",
         calls=[f"{APT} update", f"{APT} install -y --no-install-recommends wine32:i386"]),
    Case("the native architecture named is not added", package_list="wine64:amd64\n",
         calls=[f"{APT} update", f"{APT} install -y --no-install-recommends wine64:amd64"]),
    Case("an installed i386 package needs nothing", package_list="wine32:i386\n", installed="wine32:i386"),
    Case("a failed update stops before installing", installed="g++", apt_fails="update", status=100,
         calls=[f"{APT} update"]),
    Case("a failed install is the script's failure", installed="g++", apt_fails="install", status=100,
         calls=[f"{APT} update", f"{APT} install -y --no-install-recommends cmake libgdal-dev"]),
]


def run(script: Path, case: Case, work: Path) -> list:
    failures = []
    bin_dir = work / "bin"
    bin_dir.mkdir()
    for tool in case.tools:
        (bin_dir / tool).write_text(FAKES[tool])
        (bin_dir / tool).chmod(0o755)
    # The script's only other outside command, run between sudo and apt-get.
    (bin_dir / "env").symlink_to("/usr/bin/env")
    package_list = work / "packages.txt"
    package_list.write_text(case.package_list)
    log = work / "log"
    env = {"PATH": str(bin_dir), "FAKE_LOG": str(log), "FAKE_UID": str(case.uid),
           "FAKE_INSTALLED": case.installed, "FAKE_FOREIGN": case.foreign,
           "FAKE_CONFIG_FILES": case.config_files, "FAKE_APT_FAILS": case.apt_fails}
    result = subprocess.run(["/bin/bash", str(script), str(package_list)], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    calls = log.read_text().splitlines() if log.exists() else []
    if result.returncode != case.status:
        failures.append(f"exit status {result.returncode}, expected {case.status}")
    if calls != case.calls:
        failures.append(f"calls {calls}, expected {case.calls}")
    if case.message:
        if f"install-packages: {case.message}\n" != result.stderr:
            failures.append(f"standard error {result.stderr!r}, expected the line {case.message!r}")
    elif case.status == 0 and result.stderr:
        failures.append(f"unexpected standard error {result.stderr!r}")
    if not case.calls and case.status == 0 and result.stdout:
        failures.append(f"says {result.stdout!r} with nothing to install")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", type=Path, required=True)
    script = parser.parse_args().script.resolve()
    failed = 0
    for case in CASES:
        with tempfile.TemporaryDirectory() as work:
            failures = run(script, case, Path(work))
        print(("FAIL " if failures else "ok   ") + case.name)
        for failure in failures:
            print("     " + failure)
        failed += bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
