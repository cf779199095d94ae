#!/usr/bin/env python3
"""Whether this runs inside the tests' private network, which tools/session makes: only
the loopback interface, and the hosts file of this folder, which points the built-in
time-server names at the local test servers. Outside it a test that starts the programs
would reach the real time servers, so such a test refuses to run there.
A test asks refusal() before it starts anything and fails with its message.
"""

import os

HERE = os.path.dirname(os.path.realpath(__file__))
HOW = ("run it in the test environment: tools/test -R <test name>, or any command in "
       "tools/session, e.g. tools/session ctest --test-dir build/mingw -R <test name>")


def hosts_entries(path):
    """(name, address) pairs of a hosts file."""
    pairs = set()
    with open(path, encoding="utf-8", errors="replace") as file:
        for line in file:
            fields = line.split("#", 1)[0].split()
            pairs.update((name, fields[0]) for name in fields[1:])
    return pairs


def active_hosts():
    if os.path.exists("/etc/hosts"):
        return "/etc/hosts"
    return os.path.join(os.environ.get("SystemRoot", "C:\\Windows"), "System32", "drivers", "etc", "hosts")


def why_outside(interfaces="/proc/net/dev", hosts=None):
    """None inside the private network, otherwise what shows that this is outside it."""
    try:
        with open(interfaces) as file:
            names = sorted(line.split(":", 1)[0].strip() for line in file.readlines()[2:])
        if names != ["lo"]:
            return f"network interfaces {names}, not loopback only"
    except FileNotFoundError:  # not Linux: no private network there, only a hosts file
        pass
    hosts = hosts or active_hosts()
    missing = sorted(name for name, address in hosts_entries(os.path.join(HERE, "hosts")) - hosts_entries(hosts)
                     if address.startswith("127.0.37."))
    if missing:
        return f"{hosts} does not point {', '.join(missing[:3])}{' ...' if len(missing) > 3 else ''} at the test servers"
    return None


def refusal(what, **places):
    """None inside the private network, otherwise why what does not run here and how to run
    it. places: those of why_outside, for its test."""
    why = why_outside(**places)
    return why and f"{what} needs the tests' private network and does not run outside it ({why}); {HOW}"

