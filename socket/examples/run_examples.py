#!/usr/bin/env python3
"""Runs the example programs of the socket layer, and the time client of the top README,
against a server that answers, a port that refuses and a server that stays silent.

    run_examples.py NAME=PROGRAM... [-- RUNNER...]

NAME is FirstClient, EchoClient, UdpServer (with UdpClient) or time_fetch; only the
programs named are run. RUNNER is what runs a Windows program here (wine), nothing on
Windows. The TCP addresses come in RFC868_LISTEN from tests/server/rfc868_server.py, in
this order: a server that sends the four bytes C3 94 52 A0 and closes, one that refuses,
one that accepts and stays silent. The UDP cases use ports of 127.0.31.1 that this script
binds (a silent one) or leaves free.
"""

import os
import socket
import subprocess
import sys
import time

TIMEOUT = 60
UDP_ADDRESS = "127.0.31.1"


def run(runner, program, *arguments):
    """(exit code, output lines, seconds taken) of one run."""
    start = time.monotonic()
    done = subprocess.run(runner + [program, *map(str, arguments)], stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, text=True, timeout=TIMEOUT)
    lines = [line.rstrip("\r") for line in done.stdout.splitlines()]
    return done.returncode, lines, time.monotonic() - start


class Checks:
    def __init__(self):
        self.failed = []

    def expect(self, case, result, code, line, within=None, absent=None):
        returned, lines, took = result
        print(f"{case}: exit {returned} after {took:.1f} s: {' | '.join(lines)}")
        if returned != code:
            self.failed.append(f"{case}: exit code {returned}, not {code}")
        if line not in lines:
            self.failed.append(f"{case}: no line {line!r}")
        if absent is not None and absent in lines:
            self.failed.append(f"{case}: the line {absent!r}")
        if within is not None and took > within:
            self.failed.append(f"{case}: took {took:.1f} s, more than {within} s")


def tcp_cases(checks, runner, programs, answers, refuses, silent):
    if "FirstClient" in programs:
        first = programs["FirstClient"]
        checks.expect("FirstClient, server that answers", run(runner, first, *answers, 5), 0,
                      "4 bytes: C3 94 52 A0")
        # The error ends the wait, not the time limit.
        checks.expect("FirstClient, refused port", run(runner, first, *refuses, 60), 1,
                      "Error 10061: Connection refused.", within=45,
                      absent="Nothing ended the connection within 60 seconds")
        checks.expect("FirstClient, silent server", run(runner, first, *silent, 2), 1,
                      "Nothing ended the connection within 2 seconds", within=30)
    if "EchoClient" in programs:
        echo = programs["EchoClient"]
        checks.expect("EchoClient, refused port", run(runner, echo, *refuses, "hello"), 1,
                      "Error 10061: Connection refused.", within=30, absent="No answer within ten seconds")
        checks.expect("EchoClient, silent server", run(runner, echo, *silent, "hello"), 1,
                      "No answer within ten seconds", within=40)
    if "time_fetch" in programs:
        fetch = programs["time_fetch"]
        checks.expect("time_fetch, server that answers", run(runner, fetch, *answers), 0, "2003-12-24 18:00:00 UTC")
        checks.expect("time_fetch, refused port", run(runner, fetch, *refuses), 1,
                      "Error 10061: Connection refused.", within=8)
        checks.expect("time_fetch, silent server", run(runner, fetch, *silent), 1, "No time: 0 bytes came", within=40)


def udp_cases(checks, runner, programs):
    if "UdpServer" not in programs or "UdpClient" not in programs:
        return
    server_port, silent_port, free_port = 7011, 7012, 7013
    server = subprocess.Popen(runner + [programs["UdpServer"], str(server_port), UDP_ADDRESS, "--requests", "2"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quiet.bind((UDP_ADDRESS, silent_port))  # takes datagrams, never answers
    try:
        first = server.stdout.readline().rstrip("\r\n")
        print("UdpServer:", first)
        if first != f"Answering on {UDP_ADDRESS}:{server_port}":
            checks.failed.append("UdpServer did not start")
            return
        client = programs["UdpClient"]
        # The answer's sender is the server's port; its address is the one the system
        # sends from (Wine binds a UDP socket given one loopback address to any and
        # sends from 127.0.0.1), so only the port is checked.
        for request in ("ping", "a second request"):
            result = run(runner, client, UDP_ADDRESS, server_port, request, 10)
            answer = [line for line in result[1] if line.startswith("Answer from ")]
            address = answer[0].split()[2].rstrip(":") if answer else ""
            checks.expect(f"UdpClient, {request!r}", result, 0, f"Answer from {address}: answer: {request}")
            if not address.endswith(f":{server_port}"):
                checks.failed.append(f"UdpClient, {request!r}: the answer came from {address or 'nowhere'}")
        rest, _ = server.communicate(timeout=TIMEOUT)
        lines = [line.rstrip("\r") for line in rest.splitlines()]
        print("UdpServer:", " | ".join(lines))
        if server.returncode != 0 or lines[-1:] != ["Stopped after 2 answers"]:
            checks.failed.append(f"UdpServer did not answer both and stop (exit {server.returncode})")
        if sum(line.startswith("Request from 127.") for line in lines) != 2:
            checks.failed.append("UdpServer did not see both requests from their senders")
        checks.expect("UdpClient, silent port", run(runner, client, UDP_ADDRESS, silent_port, "ping", 2), 1,
                      "No answer within 2 seconds", within=30)
        # Where nothing is bound the system may answer with a port-unreachable message,
        # which Windows reports as 10054 at the next receive; either way no answer.
        returned, lines, took = run(runner, client, UDP_ADDRESS, free_port, "ping", 2)
        print(f"UdpClient, free port: exit {returned} after {took:.1f} s: {' | '.join(lines)}")
        if returned != 1 or not ("No answer within 2 seconds" in lines or "Error 10054: Connection reset by peer."
                                 in lines):
            checks.failed.append("UdpClient to a free port did not end without an answer")
    finally:
        quiet.close()
        if server.poll() is None:
            server.kill()
            server.wait()


def main():
    arguments = sys.argv[1:]
    runner = arguments[arguments.index("--") + 1:] if "--" in arguments else []
    named = arguments[:arguments.index("--")] if "--" in arguments else arguments
    programs = dict(argument.split("=", 1) for argument in named)
    checks = Checks()
    tcp = {"FirstClient", "EchoClient", "time_fetch"} & programs.keys()
    if tcp:
        addresses = [address.rsplit(":", 1) for address in os.environ["RFC868_LISTEN"].split()]
        tcp_cases(checks, runner, programs, *addresses)
    udp_cases(checks, runner, programs)
    for failure in checks.failed:
        print("FAILED:", failure)
    print("run_examples:", "failed" if checks.failed else "passed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
