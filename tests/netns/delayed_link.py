#!/usr/bin/env python3
"""A link with a delay in each direction between this network namespace (the client's) and
a second one made for the server, both made by the test: a tap device on each side, joined
by Debian's vde2 (a vde_switch on the client's tap, a wirefilter between the switch and the
server's tap, which holds each packet for the delay of its direction). The kernel here has
no netem, so the delay cannot come from tc.

Both ends get loopback-range addresses (127.0.38.0/24) on their taps: each namespace's own
loopback keeps only 127.0.0.1, so that these addresses go over the link, and the kernel is
told to route them there (route_localnet). Nothing leaves the two namespaces.

    link = DelayedLink(scratch)      # in a namespace of the test's own, as root
    link.set_delay(client_to_server_ms, server_to_client_ms)
    link.in_server(["python3", ...]) # the command prefix that runs in the server's namespace
    link.close()
"""

import os
import subprocess
import time

CLIENT_ADDRESS = "127.0.38.1"
SERVER_ADDRESS = "127.0.38.2"
PREFIX = 24
CLIENT_TAP, SERVER_TAP = "tt-client", "tt-server"
# Fixed hardware addresses, entered on each side for the other: no ARP exchange crosses the
# delayed link before the first connection and adds its own round trip.
CLIENT_MAC, SERVER_MAC = "02:00:7f:00:26:01", "02:00:7f:00:26:02"


def run(*command):
    subprocess.run(command, check=True, capture_output=True, text=True)


def interfaces():
    with open("/proc/net/dev") as file:
        return sorted(line.split(":", 1)[0].strip() for line in file.readlines()[2:])


class DelayedLink:
    def __init__(self, scratch):
        self.scratch = scratch
        self.processes = []
        self.filter = None
        try:
            # The server's namespace lasts as long as this process that holds it.
            self.holder = subprocess.Popen(["unshare", "-n", "--", "sleep", "infinity"])
            self.processes.append(self.holder)
            self._wait_for_own_namespace()
            self._tap(CLIENT_TAP, CLIENT_MAC, CLIENT_ADDRESS, SERVER_ADDRESS, SERVER_MAC, [])
            self._tap(SERVER_TAP, SERVER_MAC, SERVER_ADDRESS, CLIENT_ADDRESS, CLIENT_MAC, self.in_server([]))
            self.switch_socket = os.path.join(scratch, "switch")
            self.switch = self._start(["vde_switch", "--hub", "--tap", CLIENT_TAP, "--sock", self.switch_socket],
                                      "vde_switch.log")
            deadline = time.monotonic() + 10
            while not os.path.exists(os.path.join(self.switch_socket, "ctl")):
                if self.switch.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("vde_switch did not start: " + self._log("vde_switch.log"))
                time.sleep(0.05)
        except BaseException:
            self.close()
            raise

    def _wait_for_own_namespace(self):
        mine = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        while True:
            try:
                if os.readlink(f"/proc/{self.holder.pid}/ns/net") != mine:
                    return
            except FileNotFoundError:
                pass
            if self.holder.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the server's namespace was not made")
            time.sleep(0.02)

    def in_server(self, command):
        """The command, to run in the server's namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--", *command]

    @staticmethod
    def _tap(name, mac, address, peer, peer_mac, prefix):
        for command in (["ip", "link", "set", "lo", "up"],
                        # 127.0.0.0/8 on the loopback would take the link's addresses too.
                        ["ip", "addr", "del", "127.0.0.1/8", "dev", "lo"],
                        ["ip", "addr", "add", "127.0.0.1/32", "dev", "lo"],
                        ["sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1"],
                        ["ip", "tuntap", "add", name, "mode", "tap"],
                        ["sysctl", "-q", "-w", f"net.ipv4.conf.{name}.route_localnet=1"],
                        ["ip", "link", "set", name, "address", mac],
                        ["ip", "addr", "add", f"{address}/{PREFIX}", "dev", name],
                        ["ip", "link", "set", name, "up"],
                        ["ip", "neigh", "replace", peer, "lladdr", peer_mac, "dev", name, "nud", "permanent"]):
            run(*prefix, *command)

    def _start(self, command, log):
        with open(os.path.join(self.scratch, log), "ab") as output:
            # Both read commands on their standard input and end when it closes: a pipe
            # that stays open until they are stopped.
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def _log(self, name):
        with open(os.path.join(self.scratch, name), errors="replace") as file:
            return file.read()

    def set_delay(self, client_to_server_ms, server_to_client_ms):
        """A new wirefilter with these delays (L is the switch, the client's side)."""
        self._stop_filter()
        self.filter = self._start(
            self.in_server(["wirefilter", "-v", f"{self.switch_socket}:tap://{SERVER_TAP}",
                            "-d", f"LR{client_to_server_ms}", "-d", f"RL{server_to_client_ms}"]), "wirefilter.log")
        # It is joined once the switch has a second port; give it the moment it takes.
        time.sleep(0.5)
        if self.filter.poll() is not None:
            raise AssertionError("wirefilter ended: " + self._log("wirefilter.log"))

    def _stop_filter(self):
        if self.filter is not None:
            self._stop(self.filter)
            self.processes.remove(self.filter)
            self.filter = None

    @staticmethod
    def _stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process.stdin:
            process.stdin.close()

    def close(self):
        self.filter = None
        for process in reversed(self.processes):
            self._stop(process)
        self.processes = []
