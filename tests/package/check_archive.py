#!/usr/bin/env python3
"""Makes the archive of the programs as a user would (the build's `package` target) and
checks it: exactly the two programs, stripped, the licence, the changelog and the read-me
in one folder, as .txt files with CRLF line ends that Notepad on Windows 7 shows as lines,
the read-me with the version and naming only files that are there; and each program in it,
unpacked, starts under Wine and shows its window.

    check_archive.py BUILD_DIR NAME VERSION SCRATCH_DIR

NAME is the archive's name without .zip, also the name of its folder; VERSION the project's. Runs inside the test
session; TT_UIDRIVER and TT_WINE as for the black-box suites (tests/blackbox/blackbox.py).
"""

import os
import re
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
DOCUMENTS = ["CHANGELOG.txt", "LICENSE.txt", "README.txt"]


def fail(message):
    sys.exit(f"check_archive: {message}")


def text_problems(data):
    """What keeps a text file from showing as lines in every Notepad: a line end other
    than CRLF, or bytes beyond ASCII without the UTF-8 mark that tells the encoding."""
    problems = []
    bare = len(re.findall(rb"(?<!\r)\n", data))
    lone = len(re.findall(rb"\r(?!\n)", data))
    if bare:
        problems.append(f"{bare} line ends LF without CR")
    if lone:
        problems.append(f"{lone} CRs without LF")
    if not data.endswith(b"\r\n"):
        problems.append("no line end after the last line")
    if not data.startswith(b"\xef\xbb\xbf") and any(byte > 0x7F for byte in data):
        problems.append("bytes beyond ASCII without a UTF-8 byte order mark")
    return problems


def check_documents(folder, version, names):
    for document in DOCUMENTS:
        with open(os.path.join(folder, document), "rb") as file:
            problems = text_problems(file.read())
        if problems:
            fail(f"{document}: {'; '.join(problems)}")
    with open(os.path.join(folder, "LICENSE.txt"), encoding="utf-8-sig") as file:
        if not file.read().startswith("MIT License"):
            fail("LICENSE.txt is not the MIT licence")
    with open(os.path.join(folder, "README.txt"), encoding="utf-8-sig") as file:
        readme = file.read()
    if not re.search(rf"^Version {re.escape(version)}\r?$", readme, re.MULTILINE):
        fail(f"README.txt has no line 'Version {version}'")
    named = set(re.findall(r"\b[\w-]+\.(?:txt|exe|md)\b", readme))
    missing = sorted(named - set(names))
    if missing:
        fail(f"README.txt names {missing}, which the archive does not hold")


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
    build, name, version, scratch = sys.argv[1:5]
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
    check_documents(folder, version, list(PROGRAMS) + DOCUMENTS)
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
