#!/usr/bin/env python3
"""The test server behaves as each mode promises, and starts and stops as it should."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rfc868_server.py")
SECONDS_1900_TO_1970 = 2208988800


class RunningServer:
    """The server serving on free ports of 127.0.0.1, without a command."""

    def __init__(self, *modes):
        args = [sys.executable, SERVER]
        for mode in modes:
            args += ["--listen", "127.0.0.1:0=" + mode]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log = []
        self.addresses = []
        for _ in modes:
            line = self.process.stderr.readline()
            self.log.append(line)
            host, port = re.search(r" on (\S+):(\d+)$", line.strip()).groups()
            self.addresses.append((host, int(port)))
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()
        if self.process.stdout.readline() != "ready\n":
            raise AssertionError("the server did not say ready")

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line)

    def connect(self, index=0):
        return socket.create_connection(self.addresses[index], timeout=10)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        code = self.process.wait(10)
        self.reader.join(5)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()


def read_all(conn):
    data = b""
    while chunk := conn.recv(4096):
        data += chunk
    return data


def seconds_since_1900():
    return int(time.time()) + SECONDS_1900_TO_1970


class Replies(unittest.TestCase):
    def test_each_replying_mode_sends_its_bytes_and_closes(self):
        cases = [
            ("fixed,value=C39452A0", bytes.fromhex("C39452A0")),
            ("fixed,value=c3a0b020", bytes.fromhex("C3A0B020")),
            ("bytes,value=C39452", bytes.fromhex("C39452")),
            ("bytes,value=C39452A000", bytes.fromhex("C39452A000")),
            ("empty", b""),
            ("split,value=C39452A0,pause=0.1", bytes.fromhex("C39452A0")),
        ]
        with RunningServer(*(mode for mode, _ in cases)) as server:
            for index, (mode, expected) in enumerate(cases):
                with self.subTest(mode), server.connect(index) as conn:
                    self.assertEqual(read_all(conn), expected)

    def test_time_is_now_shifted_by_the_offset(self):
        cases = [("time", 0), ("time,offset=3600", 3600), ("time,offset=-86400", -86400),
                 ("split", 0)]
        with RunningServer(*(mode for mode, _ in cases)) as server:
            for index, (mode, offset) in enumerate(cases):
                with self.subTest(mode), server.connect(index) as conn:
                    data = read_all(conn)
                    self.assertEqual(len(data), 4)
                    value = struct.unpack(">I", data)[0]
                    self.assertAlmostEqual(value, seconds_since_1900() + offset, delta=2)

    def test_split_sends_the_first_part_then_pauses(self):
        with RunningServer("split,value=C39452A0,at=1,pause=0.6") as server, server.connect() as conn:
            self.assertEqual(conn.recv(16), bytes.fromhex("C3"))
            started = time.monotonic()
            self.assertEqual(read_all(conn), bytes.fromhex("9452A0"))
            self.assertGreaterEqual(time.monotonic() - started, 0.4)

    def test_delay_holds_back_the_reply(self):
        for mode in ("fixed,value=C39452A0,delay=0.6", "empty,delay=0.6", "reset,delay=0.6"):
            with self.subTest(mode), RunningServer(mode) as server, server.connect() as conn:
                conn.settimeout(0.3)
                self.assertRaises(socket.timeout, conn.recv, 16)
                conn.settimeout(5)
                try:
                    conn.recv(16)
                except ConnectionResetError:
                    pass


    def test_hold_keeps_the_connection_open_after_the_bytes(self):
        with RunningServer("time,offset=3600,hold=0.8") as server, server.connect() as conn:
            value = struct.unpack(">I", conn.recv(4))[0]
            self.assertLessEqual(abs(value - seconds_since_1900() - 3600), 1)
            started = time.monotonic()
            self.assertEqual(read_all(conn), b"")
            self.assertGreaterEqual(time.monotonic() - started, 0.6)


class Misbehaviour(unittest.TestCase):
    def test_silent_neither_sends_nor_closes(self):
        with RunningServer("silent") as server, server.connect() as conn:
            conn.settimeout(1)
            self.assertRaises(socket.timeout, conn.recv, 16)

    def test_reset_resets(self):
        with RunningServer("reset") as server, server.connect() as conn:
            self.assertRaises(ConnectionResetError, read_all, conn)

    def test_refuse_refuses(self):
        with RunningServer("refuse") as server:
            self.assertRaises(ConnectionRefusedError, server.connect)

    def test_flood_keeps_sending_and_stops_when_the_peer_goes(self):
        with RunningServer("flood,value=C39452A0") as server:
            with server.connect() as conn:
                data = b""
                while len(data) < 4 * 1024 * 1024:
                    data += conn.recv(65536)
                self.assertEqual(data[:8], bytes.fromhex("C39452A0C39452A0"))
                self.assertEqual(len(set(data[i:i + 4] for i in range(0, len(data) - 3, 4))), 1)
            deadline = time.monotonic() + 5
            while not any("bytes sent" in line for line in server.log):
                self.assertLess(time.monotonic(), deadline, "the flood went on after the peer left")
                time.sleep(0.05)


class Lifecycle(unittest.TestCase):
    def run_server(self, *args, timeout=20):
        return subprocess.run([sys.executable, SERVER, *args], capture_output=True, text=True,
                              timeout=timeout)

    def test_sigterm_stops_it_cleanly_while_connections_are_held(self):
        with RunningServer("silent", "flood", "split,pause=30") as server:
            held = [server.connect(i) for i in range(3)]
            time.sleep(0.3)
            started = time.monotonic()
            self.assertEqual(server.stop(), 0)
            self.assertLess(time.monotonic() - started, 5)
            for conn in held:
                conn.close()

    def test_command_runs_while_it_listens_and_its_exit_code_is_returned(self):
        probe = ("import os, socket, sys\n"
                 "host, port = os.environ['RFC868_LISTEN'].split()[1].rsplit(':', 1)\n"
                 "with socket.create_connection((host, int(port))) as s:\n"
                 "    sys.exit(s.recv(16)[0])\n")
        result = self.run_server("--listen", "127.0.0.1:0=empty", "--listen",
                                 "127.0.0.1:0=fixed,value=2A000000", "--", sys.executable, "-c", probe)
        self.assertEqual(result.returncode, 0x2A, result.stderr)
        self.assertEqual(result.stdout, "")
        address = re.search(r"fixed on (\S+):(\d+)", result.stderr).groups()
        self.assertRaises(ConnectionRefusedError, socket.create_connection,
                          (address[0], int(address[1])), 5)

    def test_signalled_command_gives_128_plus_the_signal(self):
        result = self.run_server("--listen", "127.0.0.1:0=empty", "--", "sh", "-c", "kill -TERM $$")
        self.assertEqual(result.returncode, 128 + signal.SIGTERM)

    def test_bad_arguments_are_refused_with_exit_code_2(self):
        cases = [
            [],
            ["--listen"],
            ["--listen", "127.0.0.1:0"],
            ["--listen", "127.0.0.1=time"],
            ["--listen", "127.0.0.1:70000=time"],
            ["--listen", "127.0.0.1:0=chatty"],
            ["--listen", "127.0.0.1:0=fixed"],
            ["--listen", "127.0.0.1:0=fixed,value=C39452"],
            ["--listen", "127.0.0.1:0=bytes,value=XYZ"],
            ["--listen", "127.0.0.1:0=time,value=00"],
            ["--listen", "127.0.0.1:0=time,delay=-1"],
            ["--listen", "127.0.0.1:0=flood,value="],
            ["--listen", "127.0.0.1:0=time", "--"],
            ["--port", "37"],
        ]
        for args in cases:
            with self.subTest(args):
                result = self.run_server(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("rfc868_server:", result.stderr)


if __name__ == "__main__":
    unittest.main()
