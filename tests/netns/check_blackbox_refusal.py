#!/usr/bin/env python3
"""Runs the black-box suites of the two programs as they would run outside the private
network: in a mount namespace of its own, a hosts file without the test servers lies over
/etc/hosts. No case may start anything under Wine there (a stand-in for Wine records every
start), and the cases that need the network must say so.

    check_blackbox_refusal.py      (inside tools/session, where it may make that namespace)
"""

import os
import subprocess
import sys
import tempfile

import private_network

HERE = os.path.dirname(os.path.realpath(__file__))
BLACKBOX = os.path.join(HERE, "..", "blackbox")
SUITES = ["test_pellicor.py", "test_orvane.py", "test_link.py"]
REFUSAL = "needs the tests' private network and does not run outside it"


def main():
    if not os.environ.get("TT_OWN_MOUNTS"):
        refused = private_network.refusal("check_blackbox_refusal")
        if refused:
            sys.exit(refused)
        os.execvpe("unshare", ["unshare", "-m", "--", sys.executable, os.path.realpath(__file__)],
                   dict(os.environ, TT_OWN_MOUNTS="1"))
    with tempfile.TemporaryDirectory() as scratch:
        hosts, started, wine = (os.path.join(scratch, name) for name in ("hosts", "started", "wine"))
        with open(hosts, "w") as file:
            file.write("127.0.0.1\tlocalhost\n")
        with open(wine, "w") as file:
            file.write(f'#!/bin/sh\necho "$@" >>{started}\nexit 1\n')
        os.chmod(wine, 0o755)
        subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
        environment = dict(os.environ, TT_WINE=wine, PYTHONDONTWRITEBYTECODE="1")
        for variable in ("TT_PELLICOR", "TT_ORVANE", "TT_UIDRIVER"):
            environment[variable] = wine  # a file that exists; nothing may run it
        failed = []
        for suite in SUITES:
            run = subprocess.run([sys.executable, os.path.join(BLACKBOX, suite)], capture_output=True, text=True,
                                 env=environment, timeout=120, cwd=BLACKBOX)
            refusals = run.stderr.count(REFUSAL)
            print(f"check_blackbox_refusal: {suite}: {refusals} cases refused")
            if refusals == 0:
                failed.append(f"{suite}: no case refused")
        if os.path.exists(started):
            with open(started) as file:
                failed.append(f"outside the private network these were started under Wine: {file.read().strip()}")
    if failed:
        print(run.stderr[-3000:], file=sys.stderr)
        sys.exit("check_blackbox_refusal: " + "; ".join(failed))
    print("check_blackbox_refusal: passed")


if __name__ == "__main__":
    main()
