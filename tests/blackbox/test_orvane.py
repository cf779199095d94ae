#!/usr/bin/env python3
"""Orvane.exe as a user sees it, against the test server behind its built-in names.

Under Wine the clock cannot be set: Wine refuses and logs the difference it was asked for,
which must be the server's time. Each case serves on the addresses of its own server
names; tests/blackbox/CMakeLists.txt locks them, so cases that share no name run side by
side."""

import os
import re
import time
import unittest
import xml.etree.ElementTree as ElementTree

import blackbox
from blackbox import Stopwatch, required_path, serve
from portable_executable import PortableExecutable

SERVERS = ["time.nist.gov", "time-a-g.nist.gov", "time-b-g.nist.gov", "time-c-g.nist.gov", "time-d-g.nist.gov",
           "time-e-g.nist.gov", "time-a-wwv.nist.gov", "time-b-wwv.nist.gov", "time-c-wwv.nist.gov",
           "time-d-wwv.nist.gov", "utcnist.colorado.edu"]
GET, QUIT = "Get Time", "Quit"
WINEDEBUG = "WINEDEBUG=-all,err+sync"
# "ddd, dd. mmm. yyyy hh:nn:ss"
DATE_TIME = re.compile(r"(\w+), (\d\d)\. (\w+)\. (\d{4}) (\d\d):(\d\d):(\d\d)")


def no_answer(host):
    return f"Der Server '{host}' hat nicht oder falsch geantwortet."


def large_step(host):
    """The start of the question before a step of more than 15 hours."""
    return f"The server '{host}' gives the time "


IDYES, IDNO = 6, 7


class OrvaneCase(blackbox.ProgramCase):
    program_variable = "TT_ORVANE"
    caption = "Form2"
    message_caption = "Orvane"

    def start(self):
        return self.launch(WINEDEBUG)

    def fetch(self, host=None):
        """Chooses the server (the first one stays chosen when none is given) and clicks."""
        if host is not None:
            self.control("select", value=host, **{"class": "ComboBox"})
        watch = Stopwatch()
        self.control("click", text=GET)
        return watch

    def buttons(self):
        return [self.control("enabled", text=GET)[0], self.control("enabled", text=QUIT)[0]]

    def wait_until_idle(self, seconds):
        self.eventually(self.buttons, ["1", "1"], seconds, what="the buttons after the fetch")

    def answer_question(self, host, button=None):
        """Waits for the question before a large step, checks it and answers it: with the
        button of that id, or with the default (Enter) when none is given. Returns its text."""
        box, text, colour, painted = self.driver("msgbox", pid=self.pid, title=self.message_caption,
                                                 prefix=large_step(host), timeout=10)
        keys = {"hwnd": box} if button is None else {"hwnd": box, "id": button}
        self.driver("dismiss", **keys)
        self.assertEqual(painted, "shown", f"the question {text!r} was not painted")
        self.assertEqual(colour, "yellow", f"the icon of the question {text!r}")
        self.assertTrue(text.endswith("\n\nSet the clock anyway?"), text)
        return text

    def shown_time(self):
        """The text box's text, checked against the pattern, and its fields."""
        text = self.control("text", **{"class": "Edit"})[0]
        match = DATE_TIME.fullmatch(text)
        self.assertIsNotNone(match, f"{text!r} is not in the pattern 'ddd, dd. mmm. yyyy hh:nn:ss'")
        return text, match.groups()


def seconds_apart(shown, now):
    """How far the time of day shown (hh, nn, ss texts) is from a local time, in seconds."""
    hour, minute, second = (int(f) for f in shown)
    apart = (now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec - (hour * 3600 + minute * 60 + second)) % 86400
    return min(apart, 86400 - apart)


class Build(unittest.TestCase):
    """What the program file asks of Windows before any of its code runs."""

    def setUp(self):
        self.exe = PortableExecutable(required_path("TT_ORVANE"))

    def test_it_asks_for_the_rights_the_user_has_not_for_an_administrator(self):
        manifest = ElementTree.fromstring(self.exe.resource(24, 1))  # RT_MANIFEST, the process's own
        levels = manifest.findall(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels], [("highestAvailable", "false")])


class Start(OrvaneCase):
    def test_the_window_at_start(self):
        self.start()
        self.assertEqual(self.control("items", **{"class": "ComboBox"}), SERVERS)
        self.assertEqual(self.control("selection", **{"class": "ComboBox"}), ["0", SERVERS[0]])
        self.assertEqual(self.buttons(), ["1", "1"])
        text, (weekday, day, month, year, *clock) = self.shown_time()
        now = time.localtime()
        self.assertEqual((int(day), int(year)), (now.tm_mday, now.tm_year), text)
        self.assertLess(seconds_apart(clock, now), 30, text)
        if os.environ.get("LANG", "C").startswith(("C", "en")):
            self.assertEqual((weekday, month), (time.strftime("%a", now), time.strftime("%b", now)), text)

        style = int(self.control("style", **{"class": "Edit"})[0], 16)
        self.assertTrue(style & 0x0800, "the date and time can be edited")  # ES_READONLY
        self.control("type", value="x", **{"class": "Edit"})
        self.assertEqual(self.control("text", **{"class": "Edit"})[0], text)
        style = int(self.control("style", **{"class": "ComboBox"})[0], 16)
        self.assertEqual(style & 3, 3, "the server list takes typed text")  # CBS_DROPDOWNLIST
        self.control("click", text=QUIT)
        self.assertEqual(self.expect_gone(), "0")


class Success(OrvaneCase):
    HOST = SERVERS[0]

    def test_the_clock_is_set_to_the_server_time(self):
        self.start()
        windows = self.own_windows()
        # Behind only a minute: a time before the build date is never set, and the build
        # date may be today.
        for offset in (3600, -60):
            with self.subTest(offset=offset), serve(self.HOST, f"time,offset={offset}"):
                before = len(self.clock_requests())
                self.fetch()
                # Over as soon as the server has closed: well before the ten seconds.
                self.wait_until_idle(8)
                self.expect_no_message(1)
                requests = self.clock_requests()[before:]
                self.assertEqual(len(requests), 1, requests)
                self.assertAlmostEqual(requests[0], offset * 1000, delta=2500)
                # Wine kept the clock, so the text box shows the local time as it was.
                text, (*_, hour, minute, second) = self.shown_time()
                self.assertLess(seconds_apart((hour, minute, second), time.localtime()), 5, text)
                self.expect_windows(windows)


class HeldOpen(OrvaneCase):
    """A server that keeps the connection open after its reply: its time is that of the
    reply, so the clock gets the time since then as well."""

    HOST = SERVERS[6]

    def test_the_time_the_server_holds_the_connection_is_added(self):
        self.start()
        with serve(self.HOST, "time,offset=3600,hold=6"):
            watch = self.fetch(self.HOST)
            self.wait_until_idle(10)
            self.assertGreaterEqual(watch(), 5.5)
            self.expect_no_message(1)
            requests = self.clock_requests()
            self.assertEqual(len(requests), 1, requests)
            self.assertAlmostEqual(requests[0], 3600 * 1000, delta=1500)


class Accessible(OrvaneCase):
    """What a screen reader announces: every control has a name."""

    def test_every_control_has_a_name(self):
        self.start()
        names = {}
        for keys in ({"class": "ComboBox"}, {"class": "Edit"}, {"text": GET}, {"text": QUIT}):
            name, role = self.control("accname", **keys)
            names[tuple(keys.values())[0]] = name
        self.assertEqual(names["Edit"], "Local date and time")
        self.assertEqual((names[GET], names[QUIT]), (GET, QUIT))
        # Windows names a list by the label before it; Wine's accessibility names a list by
        # its text. Either way the hidden label comes right before the list.
        self.assertIn(names["ComboBox"], ("Time server", SERVERS[0]))
        controls = self.control("controls")
        classes = [re.search(r" class=(\S+)", line).group(1) for line in controls]
        texts = [line.split(" text=", 1)[1] for line in controls]
        at = classes.index("ComboBox")
        self.assertEqual((classes[at - 1], texts[at - 1]), ("Static", "Time server"), controls)


class NextEra(OrvaneCase):
    """From 2036-02-07 06:28:16 on the count of seconds starts again at 0. A time that far
    from the clock is set only when the user says so."""

    HOST = SERVERS[0]

    def test_a_reply_below_29491C00_sets_the_clock_in_the_counters_next_era(self):
        self.start()
        with serve(self.HOST, "fixed,value=29491BFF"):  # 2058-01-19 03:14:07
            self.fetch()
            text = self.answer_question(self.HOST, IDYES)
            self.assertIn("gives the time 2058-01-19 03:14:07 UTC.", text)
            self.assertIn("ahead of this computer's clock.", text)
            self.wait_until_idle(8)
            self.expect_no_message(1)
        self.assertEqual(len(self.clock_requests()), 1, self.clock_requests())


class LargeStep(OrvaneCase):
    """A step of more than 15 hours is the user's: asked, No by default, for one fetch."""

    HOST = SERVERS[8]

    def test_the_user_is_asked_and_the_answer_holds_for_that_fetch(self):
        self.start()
        windows = self.own_windows()
        with serve(self.HOST, "time,offset=172800"):  # two days ahead
            for answer, requests in ((None, 0), (IDYES, 1), (IDNO, 0)):
                with self.subTest(answer="default" if answer is None else answer):
                    before = self.clock_requests()
                    self.fetch(self.HOST)
                    text = self.answer_question(self.HOST, answer)
                    self.assertRegex(text, r"That is (2 days|1 day, 23 hours, 59 minutes and 59 seconds) ahead "
                                           r"of this computer's clock\.")
                    self.wait_until_idle(5)
                    self.expect_no_message(1)
                    found = self.clock_requests()[len(before):]
                    self.assertEqual(len(found), requests, found)
                    if requests:
                        self.assertAlmostEqual(found[0], 172800 * 1000, delta=1500)
                    self.expect_windows(windows)
        # Within 15 hours nobody is asked.
        with serve(self.HOST, "time,offset=53000"):
            before = len(self.clock_requests())
            self.fetch(self.HOST)
            self.wait_until_idle(8)
            self.expect_no_message(1)
            self.assertEqual(len(self.clock_requests()), before + 1)


class Quiet(OrvaneCase):
    """A reply that cannot be used: the fetch ends when the server closes, silently."""

    HOST = SERVERS[0]

    def test_an_unusable_reply_leaves_the_clock_alone_without_a_message(self):
        rows = [
            "bytes,value=C39452",
            "bytes,value=C39452A000",
            "empty",
            # Wine reports a reset connection as an orderly close (FD_CLOSE without an
            # error, then a receive of 0 bytes), so here it is a close without data.
            "reset",
            # Only the bytes of the second data event are kept.
            "split,value=C39452A0,at=2,pause=1",
            # Before the program was built: 1990-01-01, 2003-09-23.
            "fixed,value=A9491C00",
            "fixed,value=C31AF196",
        ]
        self.start()
        windows = self.own_windows()
        for mode in rows:
            with self.subTest(mode), serve(self.HOST, mode):
                self.fetch()
                # Over as soon as the server has closed: well before the ten seconds.
                self.wait_until_idle(8)
                self.expect_no_message(1)
                self.expect_windows(windows)
        self.assertEqual(self.clock_requests(), [])


class NoAnswer(OrvaneCase):
    """No close from the server within ten seconds: the message comes then, not before."""

    def check(self, host, mode):
        self.start()
        windows = self.own_windows()
        with serve(host, mode):
            watch = self.fetch(host)
            self.expect_no_message(8)
            self.assertEqual(self.buttons(), ["0", "0"], "the fetch is over before the ten seconds")
            self.expect_message(no_answer(host), icon="blue", timeout=10,
                                while_shown=lambda: self.assertEqual(self.buttons(), ["0", "0"]))
            self.assertGreaterEqual(watch(), 9.5)
            self.wait_until_idle(3)
            self.expect_windows(windows)
        self.assertEqual(self.clock_requests(), [])

    def test_silent(self):
        self.check("time-e-g.nist.gov", "silent")

    def test_refused(self):
        self.check("utcnist.colorado.edu", "refuse")

    def test_flood(self):
        self.check("time-d-g.nist.gov", "flood,value=C39452A0")


class Closing(OrvaneCase):
    HOST = "time-b-g.nist.gov"

    def test_closing_is_refused_during_a_fetch_and_obeyed_after_it(self):
        self.start()
        with serve(self.HOST, "silent"):
            self.fetch(self.HOST)
            self.eventually(self.buttons, ["0", "0"], what="the buttons during the fetch")
            for how in ("box", "message"):
                with self.subTest(how):
                    self.control("close", how=how)
                    self.expect_no_message(1)
                    self.driver("wait", pid=self.pid, title=self.caption, timeout=0)
            # The list stays usable; the running fetch keeps its server.
            self.control("select", value=SERVERS[-1], **{"class": "ComboBox"})
            self.assertEqual(self.control("selection", **{"class": "ComboBox"})[1], SERVERS[-1])
            self.expect_message(no_answer(self.HOST))
            self.wait_until_idle(3)
        self.control("close")
        self.assertEqual(self.expect_gone(), "0")



class Keys(OrvaneCase):
    """Enter presses a button only while it has the focus: in the server list it sets nothing."""

    HOST = SERVERS[9]

    def test_enter_in_the_list_starts_no_fetch_and_on_get_time_it_does(self):
        self.start()
        with serve(self.HOST, "time,offset=3600") as server:
            # The list has the focus at start: a key moves its selection.
            self.control("select", value=SERVERS[8], **{"class": "ComboBox"})
            self.control("key", value="down")
            self.eventually(lambda: self.control("selection", **{"class": "ComboBox"}), ["9", self.HOST],
                            what="the list after the down key")
            self.control("key", value="enter")
            time.sleep(2)
            self.assertEqual(self.buttons(), ["1", "1"])
            self.assertEqual((server.connections(), self.clock_requests()), (0, []), "Enter in the list fetched")

            for key in ("tab", "tab", "enter"):  # to the text box, to Get Time, and press it
                self.control("key", value=key)
            self.eventually(lambda: len(self.clock_requests()), 1, 8, what="the clock requests after Enter")
            self.wait_until_idle(3)
            self.assertEqual(server.connections(), 1)


if __name__ == "__main__":
    blackbox.main()
