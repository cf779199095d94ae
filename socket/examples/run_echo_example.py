#!/usr/bin/env python3
"""Runs the echo example programs against each other.

    run_echo_example.py ECHO_SERVER ECHO_CLIENT [RUNNER...]

RUNNER is what runs a Windows program here (wine), nothing on Windows. The
server listens on 127.0.30.5:7007 and is told to stop after the clients; the
clients run at the same time, each sends its line and must print its echo.
"""

import queue
import subprocess
import sys
import threading

ADDRESS, PORT = "127.0.30.5", "7007"
LINES = ["hello", "a second client, at the same time", "x" * 3000]
TIMEOUT = 60


def main():
    server_exe, client_exe, runner = sys.argv[1], sys.argv[2], sys.argv[3:]
    server = subprocess.Popen(
        runner + [server_exe, PORT, ADDRESS, "--clients", str(len(LINES))],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    output = queue.Queue()
    reader = threading.Thread(target=lambda: [output.put(line.rstrip("\r\n")) for line in server.stdout],
                              daemon=True)
    reader.start()
    try:
        first = output.get(timeout=TIMEOUT)
        print("server:", first)
        if first != f"Listening on {ADDRESS}:{PORT}":
            return fail("the server did not start listening")

        clients = [subprocess.Popen(runner + [client_exe, ADDRESS, PORT, line], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, text=True) for line in LINES]
        failed = False
        for line, client in zip(LINES, clients):
            out, _ = client.communicate(timeout=TIMEOUT)
            shown = out.replace(line, f"<{len(line)} characters>") if len(line) > 80 else out
            print(f"client ({client.returncode}):", shown.strip().replace("\n", " | "))
            if client.returncode != 0 or f"Echo: {line}\n" not in out.replace("\r\n", "\n"):
                failed = True
        if failed:
            return fail("a client did not get its echo")

        code = server.wait(timeout=TIMEOUT)
        reader.join(timeout=TIMEOUT)
        lines = []
        while not output.empty():
            lines.append(output.get())
        for line in lines:
            print("server:", line)
        connected = [line for line in lines if line.startswith("Client ") and " connected from " in line]
        left = [line for line in lines if line.startswith("Client ") and " left after " in line]
        if code != 0 or len(connected) != len(LINES) or len(left) != len(LINES) or lines[-1:] != ["Stopped"]:
            return fail(f"the server did not serve every client and stop (exit code {code})")
        expected = sorted(len(line) + 1 for line in LINES)
        echoed = sorted(int(line.split(" left after ")[1].split()[0]) for line in left)
        if echoed != expected:
            return fail(f"the server echoed {echoed} bytes, expected {expected}")
        print("ok")
        return 0
    except (queue.Empty, subprocess.TimeoutExpired):
        return fail("timed out")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def fail(reason):
    print("FAILED:", reason)
    return 1


if __name__ == "__main__":
    sys.exit(main())
