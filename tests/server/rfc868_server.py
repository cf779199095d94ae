#!/usr/bin/env python3
"""Scriptable Time Protocol (RFC 868) server for the tests.

    rfc868_server.py --listen ADDR:PORT=MODE[,key=value...] [--listen ...] [-- COMMAND ARGS...]

Modes (every mode also takes delay=SECONDS, waited after the accept):
    time     the current time, 4 bytes; offset=SECONDS shifts it
    fixed    value=HEX, exactly 4 bytes
    bytes    value=HEX of any length (also none)
             (these three take hold=SECONDS: the connection stays open that long after
             the bytes before the server closes it)
    split    value=HEX (default: the current time) in two writes: at=N bytes (default 2),
             then pause=SECONDS (default 1), then the rest
    empty    accept and close without data
    silent   accept, never send, never close (until the peer goes or the server stops)
    reset    accept, then reset the connection
    flood    send value=HEX (default: the current time) over and over until the peer goes
    refuse   nothing listens there (the address is bound so that nobody else takes it)

With `-- COMMAND` the server listens, runs the command, stops and exits with its exit
code; the command finds the listeners' actual addresses (port 0 picks a free one),
separated by blanks and in the order given, in RFC868_LISTEN. Without a command, the
server prints "ready" once every listener is up and serves until SIGTERM or SIGINT. Each
listener's address and each connection are logged on stderr.
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SECONDS_1900_TO_1970 = 2208988800
FLOOD_CHUNK = 64 * 1024
POLL = 0.2  # how often blocked waits look at the stop flag

MODES = {
    # mode: (keys it accepts besides delay, keys it requires)
    "time": ({"offset", "hold"}, set()),
    "fixed": ({"value", "hold"}, {"value"}),
    "bytes": ({"value", "hold"}, {"value"}),
    "split": ({"value", "at", "pause"}, set()),
    "empty": (set(), set()),
    "silent": (set(), set()),
    "reset": (set(), set()),
    "flood": ({"value"}, set()),
    "refuse": (set(), set()),
}


class UsageError(Exception):
    pass


def log(text):
    print(f"rfc868_server: {text}", file=sys.stderr, flush=True)


def current_time_bytes(offset=0.0, now=None):
    seconds = int((time.time() if now is None else now) + offset) + SECONDS_1900_TO_1970
    return struct.pack(">I", seconds % 2**32)


def parse_hex(text, key):
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise UsageError(f"{key}={text!r} is not hexadecimal") from None


def parse_number(text, key, kind=float):
    try:
        number = kind(text)
    except ValueError:
        raise UsageError(f"{key}={text!r} is not a number") from None
    if key != "offset" and number < 0:
        raise UsageError(f"{key}={text!r} must not be negative")
    return number


class Listener:
    """One --listen argument: where, how to answer, and its listening socket."""

    def __init__(self, argument):
        self.argument = argument
        where, sep, how = argument.partition("=")
        host, colon, port = where.rpartition(":")
        if not sep or not colon or not host or not how:
            raise UsageError(f"--listen {argument!r}: expected ADDR:PORT=MODE[,key=value...]")
        try:
            self.port = int(port)
        except ValueError:
            raise UsageError(f"--listen {argument!r}: bad port {port!r}") from None
        if not 0 <= self.port <= 65535:
            raise UsageError(f"--listen {argument!r}: bad port {port!r}")
        self.host = host
        mode, *options = how.split(",")
        if mode not in MODES:
            raise UsageError(f"--listen {argument!r}: unknown mode {mode!r}")
        self.mode = mode
        allowed, required = MODES[mode]
        keys = {}
        for option in options:
            key, eq, value = option.partition("=")
            if not eq or key not in allowed | {"delay"}:
                raise UsageError(f"--listen {argument!r}: mode {mode} takes no {option!r}")
            keys[key] = value
        missing = required - keys.keys()
        if missing:
            raise UsageError(f"--listen {argument!r}: mode {mode} needs {', '.join(sorted(missing))}")

        self.delay = parse_number(keys.get("delay", "0"), "delay")
        self.offset = parse_number(keys.get("offset", "0"), "offset")
        self.pause = parse_number(keys.get("pause", "1"), "pause")
        self.hold = parse_number(keys.get("hold", "0"), "hold")
        self.at = parse_number(keys.get("at", "2"), "at", int)
        self.value = parse_hex(keys["value"], "value") if "value" in keys else None
        if mode == "fixed" and len(self.value) != 4:
            raise UsageError(f"--listen {argument!r}: fixed needs exactly 4 bytes")
        if mode == "flood" and self.value == b"":
            raise UsageError(f"--listen {argument!r}: flood needs at least one byte")
        self.sock = None

    @property
    def address(self):
        host, port = self.sock.getsockname()[:2]
        return f"{host}:{port}"

    def open(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind((self.host.strip("[]"), self.port))
        except OSError as error:
            raise UsageError(f"--listen {self.argument!r}: {error.strerror}") from None
        if self.mode != "refuse":
            self.sock.listen(16)
            self.sock.settimeout(POLL)
        log(f"{self.mode} on {self.address}")

    def reply(self):
        """The bytes a replying mode sends, fixed at the moment of the reply."""
        if self.value is not None:
            return self.value
        now = time.time()
        # The moment, so that a test can tell the true time from the whole second sent.
        log(f"{self.mode} on {self.address}: the time of {now:.3f}")
        return current_time_bytes(self.offset, now)


class Server:
    def __init__(self, listeners):
        self.listeners = listeners
        self.stopping = threading.Event()
        self.threads = []
        self.connections = set()
        self.lock = threading.Lock()

    def start(self):
        for listener in self.listeners:
            listener.open()
        for listener in self.listeners:
            if listener.mode != "refuse":
                self.spawn(self.accept_loop, listener)

    def stop(self):
        self.stopping.set()
        with self.lock:
            for conn in list(self.connections):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self.threads:
            thread.join(5)
        for listener in self.listeners:
            listener.sock.close()

    def spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)

    def accept_loop(self, listener):
        while not self.stopping.is_set():
            try:
                conn, peer = listener.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            log(f"{listener.mode} on {listener.address}: connection from {peer[0]}:{peer[1]}")
            self.spawn(self.serve, listener, conn)

    def serve(self, listener, conn):
        with self.lock:
            self.connections.add(conn)
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.settimeout(POLL)
            if self.wait(listener.delay):
                getattr(self, "answer_" + listener.mode)(listener, conn)
        except OSError as error:
            log(f"{listener.mode} on {listener.address}: {error}")
        finally:
            with self.lock:
                self.connections.discard(conn)
            conn.close()

    def wait(self, seconds):
        """Sleeps, but not past a stop. True when the full time has passed."""
        return not self.stopping.wait(seconds) if seconds > 0 else not self.stopping.is_set()

    def send(self, conn, data):
        view = memoryview(data)
        while view and not self.stopping.is_set():
            try:
                view = view[conn.send(view):]
            except socket.timeout:
                continue

    @staticmethod
    def finish(conn):
        # Orderly close: the peer sees the end of the data, then the connection end.
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def answer_time(self, listener, conn):
        self.send(conn, listener.reply())
        if self.wait(listener.hold):
            self.finish(conn)

    answer_fixed = answer_time
    answer_bytes = answer_time

    def answer_split(self, listener, conn):
        data = listener.reply()
        self.send(conn, data[:listener.at])
        if self.wait(listener.pause):
            self.send(conn, data[listener.at:])
            self.finish(conn)

    def answer_empty(self, listener, conn):
        self.finish(conn)

    def answer_silent(self, listener, conn):
        # Hold the connection until the peer goes away; whatever it sends is dropped.
        while not self.stopping.is_set():
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue

    def answer_reset(self, listener, conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def answer_flood(self, listener, conn):
        pattern = listener.reply()
        chunk = pattern * (FLOOD_CHUNK // len(pattern) + 1)
        sent = 0
        try:
            while not self.stopping.is_set():
                try:
                    sent += conn.send(chunk)
                except socket.timeout:
                    continue
        except OSError:
            pass  # the peer went away: that is how a flood ends
        log(f"flood on {listener.address}: {sent} bytes sent")


def parse_arguments(argv):
    if "--" in argv:
        split = argv.index("--")
        argv, command = argv[:split], argv[split + 1:]
        if not command:
            raise UsageError("nothing to run after --")
    else:
        command = None
    arguments = []
    args = iter(argv)
    for arg in args:
        if arg == "--listen":
            argument = next(args, None)
            if argument is None:
                raise UsageError("--listen needs ADDR:PORT=MODE")
            arguments.append(argument)
        elif arg.startswith("--listen="):
            arguments.append(arg[len("--listen="):])
        elif arg in ("-h", "--help"):
            print(__doc__)
            sys.exit(0)
        else:
            raise UsageError(f"unknown argument {arg!r}")
    if not arguments:
        raise UsageError("at least one --listen is needed")
    return [Listener(argument) for argument in arguments], command


def exit_code(returncode):
    return 128 - returncode if returncode < 0 else returncode


def main(argv):
    try:
        listeners, command = parse_arguments(argv)
        server = Server(listeners)
        server.start()
    except UsageError as error:
        print(f"rfc868_server: {error}", file=sys.stderr)
        return 2

    stop = threading.Event()
    child = None

    def on_signal(signum, frame):
        stop.set()
        if child is not None and child.poll() is None:
            child.send_signal(signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        if command is None:
            print("ready", flush=True)
            while not stop.wait(POLL):
                pass
            return 0
        env = dict(os.environ, RFC868_LISTEN=" ".join(l.address for l in listeners))
        try:
            child = subprocess.Popen(command, env=env)
        except OSError as error:
            print(f"rfc868_server: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
            return 127
        return exit_code(child.wait())
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
