#!/usr/bin/env python3
"""Makes the archive of the programs as a user would (the build's `package` target) and
checks it: exactly the two programs, stripped, the licence, the changelog and the read-me
in one folder; and each program in it, unpacked, starts under Wine and shows its window.

    check_archive.py BUILD_DIR NAME SCRATCH_DIR

NAME is the archive's name without .zip, also the name of its folder. Runs inside the test
session; TT_UIDRIVER and TT_WINE as for the black-box suites (tests/blackbox/blackbox.py).
"""

import os
import shutil
import struct
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "blackbox"))
from blackbox import Driver, DriverError, windows_path  # noqa: E402

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
# The programs and the caption of the window each shows at its start.
PROGRAMS = {"Pellicor.exe": "Beispiel zu basPellicor", "Orvane.exe": "Form2"}
DOCUMENTS = ["CHANGELOG.md", "LICENSE", "README.txt"]


def fail(message):
    sys.exit(f"check_archive: {message}")


def symbols(path):
    """The COFF symbol count of a program: 0 once it is stripped."""
    with open(path, "rb") as file:
        data = file.read(4096)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, header + 16)[0]


def starts(driver, exe, caption):
    """Launches the program, waits for its window, closes it and waits for its end."""
    pid = driver("launch", ("exe", windows_path(exe)))[0]
    try:
        driver("wait", pid=pid, title=caption, timeout=20)
        driver("close", pid=pid, title=caption)
        driver("gone", pid=pid, timeout=15)
    except DriverError as error:
        fail(f"{os.path.basename(exe)} from the archive did not start and show {caption!r}: {error}")


def main():
    build, name, scratch = sys.argv[1:4]
    archive = os.path.join(build, f"{name}.zip")
    if os.path.exists(archive):
        os.remove(archive)
    run = subprocess.run([CMAKE, "--build", build, "--target", "package"], capture_output=True, text=True)
    print(run.stdout + run.stderr)
    if run.returncode != 0 or not os.path.isfile(archive):
        fail(f"the package target made no {archive} ({run.returncode})")

    with zipfile.ZipFile(archive) as zipped:
        names = sorted(zipped.namelist())
        wanted = sorted(f"{name}/{entry}" for entry in list(PROGRAMS) + DOCUMENTS)
        if names != wanted:
            fail(f"the archive holds {names}, not {wanted}")
        shutil.rmtree(scratch, ignore_errors=True)
        zipped.extractall(scratch)
    folder = os.path.join(scratch, name)
    with open(os.path.join(folder, "LICENSE"), encoding="utf-8") as file:
        if not file.read().startswith("MIT License"):
            fail("LICENSE is not the MIT licence")
    with Driver() as driver:
        for program, caption in PROGRAMS.items():
            exe = os.path.join(folder, program)
            if symbols(exe):
                fail(f"{program} is not stripped: {symbols(exe)} symbols")
            starts(driver, exe, caption)
            print(f"check_archive: {program}: {os.path.getsize(exe)} bytes, starts")
    print(f"check_archive: {archive}: passed")


if __name__ == "__main__":
    main()
