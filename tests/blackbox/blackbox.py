"""Support for the black-box suites: the UI driver, the test server and the programs.

The suites run inside the test session (tools/session): Wine, Xvfb and the hosts file that
points the built-in server names at 127.0.37.x are already there. Paths come from the
environment: TT_UIDRIVER (uidriver.exe), TT_PELLICOR, TT_ORVANE, TT_FIXTURE (the
programs) and TT_TEST_SERVER (rfc868_server.py).
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netns"))
import private_network  # noqa: E402

# The command that runs a Windows program here: Wine, or nothing on Windows itself.
WINE = os.environ.get("TT_WINE", "wine")
HERE = os.path.dirname(os.path.abspath(__file__))
TEST_SERVER = os.environ.get("TT_TEST_SERVER", os.path.join(HERE, "..", "server", "rfc868_server.py"))

# The addresses behind the built-in server names (tests/netns/hosts).
ADDRESSES = {
    "time.nist.gov": "127.0.37.1",
    "time-a-g.nist.gov": "127.0.37.2",
    "time-b-g.nist.gov": "127.0.37.3",
    "time-c-g.nist.gov": "127.0.37.4",
    "time-d-g.nist.gov": "127.0.37.5",
    "time-e-g.nist.gov": "127.0.37.6",
    "time-a-wwv.nist.gov": "127.0.37.7",
    "time-b-wwv.nist.gov": "127.0.37.8",
    "time-c-wwv.nist.gov": "127.0.37.9",
    "time-d-wwv.nist.gov": "127.0.37.10",
    "utcnist.colorado.edu": "127.0.37.11",
}


def windows_command(exe, *args):
    return ([WINE] if WINE else []) + [exe, *args]


def windows_path(path):
    """The path as a Wine program sees it (drive Z: is the Unix root)."""
    if not WINE:
        return os.path.abspath(path)
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def telling_environment():
    """This environment with Wine's error messages on: a Wine process that ends while it is
    being started tells why only there."""
    return dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "-all") + ",err+all")


def required_path(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        raise AssertionError(f"{variable} does not name an existing file")
    return path


class DriverError(AssertionError):
    pass


def _escape(field):
    return str(field).replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")


def _unescape(field):
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), field)


class Driver:
    """One uidriver process under Wine, taking commands on its standard input.

    Programs it launches share its standard error, which is collected in `log`
    (Wine's debug output of those programs lands there). Wine's error messages are on
    for the driver and for the programs it launches without a WINEDEBUG of their own."""

    def __init__(self, exe=None):
        exe = exe or required_path("TT_UIDRIVER")
        self.process = subprocess.Popen(windows_command(exe, "-"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=telling_environment())
        self.log = []
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        first = self.process.stdout.readline().decode("utf-8", "replace")
        if not first:
            why = self._why_ended()
            self.close()
            raise DriverError(f"Wine ended the driver before it ran: {why}")
        if first != "ready\n":
            self.close()
            raise DriverError(f"the driver began with {first!r} instead of 'ready'")

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.decode("utf-8", "replace").rstrip("\n"))

    def __call__(self, command, *pairs, **keys):
        """Runs one command. Keys go as key=value; `pairs` allows a key more than once."""
        fields = [command] + [f"{k}={v}" for k, v in pairs] + [f"{k}={v}" for k, v in keys.items()]
        line = "\t".join(_escape(f) for f in fields) + "\n"
        try:
            self.process.stdin.write(line.encode("utf-8"))
            self.process.stdin.flush()
            answer = self.process.stdout.readline().decode("utf-8")
        except (BrokenPipeError, OSError) as error:
            raise DriverError(f"the driver is gone ({error})") from None
        if not answer:
            raise DriverError(f"the driver ended during {command}: {self._why_ended()}")
        status, *results = [_unescape(f) for f in answer.rstrip("\n").split("\t")]
        if status != "ok":
            raise DriverError(f"{command}: {' '.join(results)}")
        return results

    def _why_ended(self):
        """Its exit code and the end of what it and Wine printed, once both are there."""
        try:
            code = self.process.wait(10)
        except subprocess.TimeoutExpired:
            code = None
        # Programs it launched share its standard error and may keep it open: then only
        # wait a moment for the reader to take what is in the pipe.
        self._reader.join(2)
        if code is None:
            status = "it closed its output but is still running"
        elif code < 0:
            try:
                status = f"killed by {signal.Signals(-code).name}"
            except ValueError:
                status = f"killed by signal {-code}"
        else:
            status = f"exit code {code}"
        printed = "\n".join(self.log[-40:]) or "(nothing on its standard error)"
        return f"{status}; its standard error:\n{printed}"

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        if self.process.poll() is None:
            wait_or_kill(self.process, 15)
        self._reader.join(2)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_or_kill(process, seconds):
    """Waits for a process to end by itself, and kills it when it takes longer."""
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class TestServer:
    """The RFC 868 test server, serving the given listeners until stopped. `prefix` runs it
    through another command (in another network namespace, say)."""

    def __init__(self, *listeners, prefix=()):
        args = [*prefix, sys.executable, TEST_SERVER]
        for listener in listeners:
            args += ["--listen", listener]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log = []
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        if self.process.stdout.readline() != "ready\n":
            self.process.wait(5)
            self._reader.join(2)
            raise AssertionError("the test server did not start:\n" + "".join(self.log))

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line)

    def connections(self):
        return sum("connection from" in line for line in self.log)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            wait_or_kill(self.process, 10)
        self._reader.join(2)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def serve(name, mode):
    """A test server answering on port 37 of the address behind a built-in name."""
    return TestServer(f"{ADDRESSES[name]}:37={mode}")


class Stopwatch:
    def __init__(self):
        self.start = time.monotonic()

    def __call__(self):
        return time.monotonic() - self.start


class ProgramCase(unittest.TestCase):
    """A case that starts one program through a fresh driver and ends both afterwards."""

    program_variable = None  # TT_PELLICOR, TT_ORVANE, ...
    caption = None  # the caption of the program's main window
    # The programs' fetches look up the built-in time-server names, which lead to the test
    # servers only inside the private network.
    needs_private_network = True

    def setUp(self):
        refused = self.needs_private_network and private_network.refusal(self.id())
        if refused:
            self.fail(refused)
        self.exe = required_path(self.program_variable)
        self.driver = Driver()
        self.addCleanup(self.driver.close)

    def launch(self, *env):
        """Starts the program with extra environment variables; returns its pid and window."""
        pairs = [("exe", windows_path(self.exe))] + [("env", e) for e in env]
        pid = self.driver("launch", *pairs)[0]
        self.addCleanup(self._end, pid)
        hwnd = self.driver("wait", pid=pid, title=self.caption, timeout=20)[0]
        self.pid = pid
        return pid, hwnd

    def _end(self, pid):
        # Whatever a failed case left open: dismiss message boxes, then close the window.
        try:
            self.driver("gone", pid=pid, timeout=0)
            return
        except DriverError:
            pass
        for _ in range(5):
            try:
                box = self.driver("wait", pid=pid, wclass="#32770", timeout=0)[0]
                self.driver("dismiss", hwnd=box)
            except DriverError:
                break
        try:
            self.driver("close", pid=pid, title=self.caption)
            self.driver("gone", pid=pid, timeout=15)
        except DriverError:
            pass

    def expect_message(self, text=None, prefix=None, icon=None, timeout=15, caption=None, while_shown=None):
        """Waits for the program's message box, reads it and presses its button as a user
        would; returns its text. `while_shown` runs before the button is pressed. Then
        the box must have been painted (message and button readable) and, when `icon` is
        given, show an icon of that colour."""
        keys = {"pid": self.pid, "title": caption or self.message_caption, "timeout": timeout}
        if text is not None:
            keys["text"] = text
        if prefix is not None:
            keys["prefix"] = prefix
        box, shown, colour, painted = self.driver("msgbox", **keys)
        try:
            if while_shown:
                while_shown()
        finally:
            self.driver("dismiss", hwnd=box)
        self.assertEqual(painted, "shown", f"the message box {shown!r} was not painted")
        if icon is not None:
            self.assertEqual(colour, icon, f"the icon of the message box {shown!r}")
        return shown

    def own_windows(self):
        """The program's top-level windows, hidden ones too, without its message boxes."""
        found = set()
        for line in self.driver("windows", pid=self.pid):
            hwnd, _, rest = line.partition(" ")
            window_class = rest.split(" class=", 1)[1].split(" id=", 1)[0]
            if window_class != "#32770":
                found.add((hwnd, window_class))
        return found

    def expect_windows(self, expected):
        """Waits until the program has exactly the given top-level windows again: a fetch
        takes away the hidden windows it made."""
        self.eventually(self.own_windows, expected, what="the program's windows")

    def eventually(self, probe, expected, seconds=3, what="the window"):
        """Polls `probe` until it gives `expected`: the program handles a click or key
        a moment after the driver has posted it."""
        deadline = time.monotonic() + seconds
        while (found := probe()) != expected:
            self.assertLess(time.monotonic(), deadline, f"{what}: {found!r} instead of {expected!r}")
            time.sleep(0.05)

    def expect_no_message(self, seconds):
        self.driver("absent", pid=self.pid, wclass="#32770", timeout=seconds)

    def expect_gone(self, timeout=15):
        return self.driver("gone", pid=self.pid, timeout=timeout)[0]

    def control(self, command, *pairs, **keys):
        return self.driver(command, *pairs, pid=self.pid, title=self.caption, **keys)

    def clock_requests(self):
        """The differences in milliseconds that Wine logged for refused clock changes."""
        return [int(m.group(1)) for line in self.driver.log
                if (m := re.search(r"err:sync:NtSetSystemTime not allowed: difference (-?\d+) ms", line))]


def main():
    unittest.main(verbosity=2)
