#!/usr/bin/env python3
"""Installs the socket layer into a scratch prefix, builds the consumer project in this
folder against the installed package, and runs it against the test server.

    run_consumer_test.py BUILD_DIR SCRATCH_DIR GENERATOR TOOLCHAIN CONFIG EXPECTED [RUNNER...]

BUILD_DIR is the build tree of the whole project; SCRATCH_DIR (inside it) gets the prefix
and the consumer's build tree, both made afresh. TOOLCHAIN may be empty. EXPECTED is the
line the program must print. RUNNER is what runs a Windows program here (wine), nothing on
Windows. The server's address comes in RFC868_LISTEN (tests/server/rfc868_server.py).
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
PUBLIC_HEADERS = ["CSocket.h", "SocketError.h", "TaggedValue.h"]
TIMEOUT = 120


def step(what, command):
    print(f"== {what}: {' '.join(command)}", flush=True)
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    print(run.stdout.rstrip(), flush=True)
    if run.returncode != 0:
        sys.exit(f"run_consumer_test: {what} failed ({run.returncode})")
    return run.stdout


def check_readme_copy():
    """The README shows time_fetch.cpp whole; the copy must be the file as it is."""
    with open(os.path.join(HERE, "time_fetch.cpp"), encoding="utf-8") as file:
        source = file.read()
    with open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8") as file:
        if f"```cpp\n{source}```" not in file.read():
            sys.exit("run_consumer_test: README.md's copy of time_fetch.cpp is not the file as it is")


def main():
    check_readme_copy()
    build, scratch, generator, toolchain, config, expected = sys.argv[1:7]
    runner = sys.argv[7:]
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    prefix, consumer = os.path.join(scratch, "prefix"), os.path.join(scratch, "consumer")
    shutil.rmtree(scratch, ignore_errors=True)

    step("install", [cmake, "--install", build, "--prefix", prefix, "--config", config,
                     "--component", "socket_layer"])
    headers = sorted(os.listdir(os.path.join(prefix, "include")))
    if headers != PUBLIC_HEADERS:
        sys.exit(f"run_consumer_test: the installed headers are {headers}, not {PUBLIC_HEADERS}")

    configure = [cmake, "-S", HERE, "-B", consumer, "-G", generator, f"-DCMAKE_BUILD_TYPE={config}"]
    if toolchain:
        configure += [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", f"-DCMAKE_FIND_ROOT_PATH={prefix}"]
    else:
        configure += [f"-DCMAKE_PREFIX_PATH={prefix}"]
    step("configure", configure)
    step("build", [cmake, "--build", consumer, "--config", config])

    program = [os.path.join(root, name) for root, _, names in os.walk(consumer) for name in names
               if name.lower() == "time_fetch.exe"]
    if len(program) != 1:
        sys.exit(f"run_consumer_test: time_fetch.exe not found once in {consumer}: {program}")
    host, port = os.environ["RFC868_LISTEN"].split()[0].rsplit(":", 1)
    out = step("run", runner + [program[0], host, port])
    if expected not in out.splitlines():
        sys.exit(f"run_consumer_test: the program did not print {expected!r}")
    print("run_consumer_test: passed")


if __name__ == "__main__":
    main()
