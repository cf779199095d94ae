#!/usr/bin/env python3
"""Both programs across a real link with a delay in each direction: the program under Wine
in one network namespace, the test server in another, joined by a vde2 wirefilter
(tests/netns/delayed_link.py). The built-in server names lead to the server's end of the
link.

Started in the test session (tools/session), a case makes its own namespaces: it runs
itself again in a network and mount namespace of its own with a session of its own there
(Xvfb, and a wineserver on the prefix wineprefix-link in the build tree, since Wine makes
its sockets in the wineserver's namespace). Outside the test session it refuses to run, as
every black-box case does.

Wine refuses to set the clock and logs the difference it was asked for: the server runs
an exact offset ahead of the true time, so the difference is the error of the clock set,
plus that offset."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns"))
import delayed_link  # noqa: E402
import private_network  # noqa: E402

INSIDE = "TT_LINK_NAMESPACES"


def run_inside():
    """From the test session: the same command again, in namespaces of its own."""
    refused = private_network.refusal("test_link")
    if refused:
        sys.exit(refused)
    build = os.environ.get("TT_BUILD_DIR", os.path.join(ROOT, "build", "mingw"))
    environment = dict(os.environ, TT_IN_NETNS="1", TT_WINEPREFIX=os.path.join(build, "wineprefix-link"),
                       TT_BUILD_DIR=build, **{INSIDE: "1"})
    os.execvpe("unshare", ["unshare", "-mn", "--", os.path.join(ROOT, "tools", "session"), sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], environment)


if not os.environ.get(INSIDE):
    run_inside()

import blackbox  # noqa: E402
from test_orvane import OrvaneCase, no_answer  # noqa: E402
from test_pellicor import NO_DATA, PellicorCase  # noqa: E402

OFFSET = 30  # seconds the server runs ahead of the true time
HELD = 9800  # ms the reply's path holds every packet: past the programs' ten-second limit
link = None
scratch = tempfile.mkdtemp()


def setUpModule():
    global link
    # A namespace this process made: nothing but its loopback before the link.
    if delayed_link.interfaces() != ["lo"]:
        raise AssertionError(f"not in a fresh network namespace: {delayed_link.interfaces()}")
    try:
        link = delayed_link.DelayedLink(scratch)
        # Every built-in name leads to the server's end of the link.
        hosts = os.path.join(scratch, "hosts")
        with open(hosts, "w") as file:
            file.write("127.0.0.1\tlocalhost\n")
            for name in blackbox.ADDRESSES:
                file.write(f"{delayed_link.SERVER_ADDRESS}\t{name}\n")
        subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if link:
        link.close()
    subprocess.run(["umount", "/etc/hosts"], capture_output=True)  # the one laid over it here
    shutil.rmtree(scratch, ignore_errors=True)


def server(mode):
    return blackbox.TestServer(f"{delayed_link.SERVER_ADDRESS}:37={mode}", prefix=link.in_server([]))


def moments(server_log):
    """The moments (Unix time, to the millisecond) of the replies the server sent."""
    return [float(m.group(1)) for line in server_log if (m := re.search(r"the time of (\d+\.\d+)", line))]


class OnTheLink:
    """Checked in the namespaces of the case's own, where the link is the only way out."""

    needs_private_network = False

    def setUp(self):
        found = delayed_link.interfaces()
        if found != sorted(["lo", delayed_link.CLIENT_TAP]):
            self.fail(f"{self.id()} runs only on its own link, not beside {found}")
        super().setUp()

    def given_up_without_setting_the_clock(self, watch, expect_message):
        """The message at the limit; and the reply, which comes after, sets nothing."""
        self.expect_no_message(8)
        expect_message()
        self.assertGreaterEqual(watch(), 9.5)
        self.assertLess(watch(), 12)
        # The connection is made once the server's answer to it has been held on the way;
        # the reply the server then sends is held as long again.
        self.expect_no_message(2 * HELD / 1000 + 1.5 - watch())
        self.assertEqual(self.clock_requests(), [], "the reply that came after the limit set the clock")


class PellicorLink(OnTheLink, PellicorCase):
    NAME = "time-a-g.nist.gov"

    def test_pellicor_sets_the_clock_as_an_ideal_client_sets_it(self):
        # Each row: the delay from the program to the server and back, in ms. An ideal
        # client sets the server's value + 0.5 s for the second the value cuts off + half
        # the round trip + the time since the reply. Half the round trip is the reply's way
        # only on a symmetric link: there the clock comes within 0.5 s of the true time.
        rows = [(400, 400), (0, 400), (400, 0)]
        self.start()
        with server(f"time,offset={OFFSET}") as test_server:
            for to_server, to_client in rows:
                with self.subTest(to_server=to_server, to_client=to_client):
                    link.set_delay(to_server, to_client)
                    before, sent = len(self.clock_requests()), len(moments(test_server.log))
                    self.fetch(self.NAME, synchronize=True)
                    self.expect_message(prefix="Zeit wurde abgerufen!", icon="blue")
                    requests, replies = self.clock_requests()[before:], moments(test_server.log)[sent:]
                    self.assertEqual((len(requests), len(replies)), (1, 1), "".join(test_server.log))
                    cut_off = replies[0] - int(replies[0])  # the value sent is int(moment) + OFFSET
                    ideal = (OFFSET - cut_off + 0.5 + (to_server + to_client) / 2000 - to_client / 1000) * 1000
                    print(f"link {to_server}/{to_client} ms: the clock {requests[0] - OFFSET * 1000} ms off the "
                          f"true time, an ideal client's {ideal - OFFSET * 1000:.0f} ms", flush=True)
                    self.assertAlmostEqual(requests[0], ideal, delta=100,
                                           msg=f"the clock {requests[0] - OFFSET * 1000} ms off the true time, an "
                                               f"ideal client's {ideal - OFFSET * 1000:.0f} ms")
                    if to_server == to_client:
                        # 30 ms for what Wine and the link take beyond their delays.
                        self.assertLessEqual(abs(requests[0] - OFFSET * 1000), 530,
                                             f"the clock {requests[0] - OFFSET * 1000} ms off the true time")

    def test_pellicor_gives_up_a_reply_held_on_its_way_past_the_limit(self):
        self.start()
        link.set_delay(0, HELD)
        with server(f"time,offset={OFFSET}") as test_server:
            watch = self.fetch(self.NAME, synchronize=True)
            self.given_up_without_setting_the_clock(watch, lambda: self.expect_message(NO_DATA, icon="red",
                                                                                      timeout=10))
            self.assertEqual(test_server.connections(), 1, "".join(test_server.log))
        self.assertTrue(self.exit_enabled())


class OrvaneLink(OnTheLink, OrvaneCase):
    HOST = "time.nist.gov"

    def test_orvane_gives_up_a_reply_held_on_its_way_past_the_limit(self):
        self.start()
        link.set_delay(0, HELD)
        with server(f"time,offset={OFFSET}") as test_server:
            watch = self.fetch(self.HOST)
            self.given_up_without_setting_the_clock(watch, lambda: self.expect_message(no_answer(self.HOST),
                                                                                      icon="blue", timeout=10))
            self.assertEqual(test_server.connections(), 1, "".join(test_server.log))
        self.wait_until_idle(3)


if __name__ == "__main__":
    blackbox.main()
