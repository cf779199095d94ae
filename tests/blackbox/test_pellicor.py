#!/usr/bin/env python3
"""Pellicor.exe as a user sees it, against the test server behind its built-in names.

Each case serves on the addresses of its own server names; tests/blackbox/CMakeLists.txt
locks them, so cases that share no name run side by side."""

import datetime
import re
import time

import blackbox
from blackbox import Stopwatch, required_path, serve, windows_path

SERVERS = sorted(["time-a-wwv.nist.gov", "time-b-wwv.nist.gov", "time-c-wwv.nist.gov", "time-d-wwv.nist.gov",
                  "time-a-g.nist.gov", "time-b-g.nist.gov", "time-c-g.nist.gov", "time-d-g.nist.gov"])

GO, EXIT, SYNCHRONIZE = "Zeit abrufen", "Beenden", "System-Uhr synchronisieren"
NO_DATA = "Keine Daten vom Server empfangen!"
INVALID = "FEHLER: Keinen gültigen Wert vom Server empfangen!\r\n"
BUSY = "Die Funktion wird bereits ausgeführt!"
SUCCESS = re.compile(r"Zeit wurde abgerufen!\r\nUTC-Datum: (\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")
QUESTION = "Die Zeit des Servers weicht stark von der Uhr dieses Computers ab.\r\n\r\nUTC-Zeit des Servers: "
QUESTION_TEXT = re.compile(re.escape(QUESTION) + r"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)\r\n"
                           r"Die Uhr dieses Computers geht (.*) (nach|vor)\.\r\n\r\nSystem-Uhr trotzdem stellen\?")
YES, NO = 6, 7  # IDYES, IDNO

# Wine refuses to set the clock and logs the difference it was asked for (err:sync).
WINEDEBUG = "WINEDEBUG=-all,err+sync"


class PellicorCase(blackbox.ProgramCase):
    program_variable = "TT_PELLICOR"
    caption = "Beispiel zu basPellicor"
    message_caption = "Pellicor"

    def start(self):
        return self.launch(WINEDEBUG)

    def fetch(self, name, synchronize=False, press="click"):
        """Chooses the server, sets the check box and starts a fetch; returns a stopwatch."""
        self.control("select", value=name, **{"class": "ComboBox"})
        self.control("check", value=int(synchronize), text=SYNCHRONIZE)
        watch = Stopwatch()
        self.press(press)
        return watch

    def press(self, how="click"):
        if how == "click":
            self.control("click", text=GO)
        else:
            self.control("key", value=how)

    def exit_enabled(self):
        return self.control("enabled", text=EXIT) == ["1"]


class Start(PellicorCase):
    def test_nothing_happens_while_no_server_is_chosen(self):
        self.start()
        self.assertEqual(self.control("items", **{"class": "ComboBox"}), SERVERS)
        self.assertEqual(self.control("selection", **{"class": "ComboBox"}), ["-1", ""])
        self.assertEqual(self.control("checked", text=SYNCHRONIZE), ["0"])
        for how in ("click", "enter"):
            with self.subTest(how):
                self.press(how)
                self.expect_no_message(2)
                self.assertTrue(self.exit_enabled())
        self.assertEqual(self.clock_requests(), [])

    def test_each_way_out_ends_the_program(self):
        for way in ("escape", "exit button", "close box"):
            with self.subTest(way):
                self.start()
                if way == "escape":
                    self.control("key", value="escape")
                elif way == "exit button":
                    self.control("click", text=EXIT)
                else:
                    self.control("close")
                self.assertEqual(self.expect_gone(), "0")


class Accessible(PellicorCase):
    def test_every_control_has_a_name_for_screen_readers(self):
        # Through the accessibility interface screen readers use (each control's client
        # object); the list, which shows its choice, is named by its label.
        self.start()
        rows = [({"text": "Zeit-Server:"}, "Zeit-Server:"),
                ({"class": "ComboBox"}, "Zeit-Server:"),
                ({"text": SYNCHRONIZE}, SYNCHRONIZE),
                ({"text": GO}, GO),
                ({"text": EXIT}, EXIT)]
        self.assertEqual(len(self.control("controls")), len(rows), "a control without a row here")
        for control, name in rows:
            with self.subTest(name=name):
                self.assertEqual(self.control("accname", **control)[0], name)
        # With a server chosen, the list is still named by its label.
        self.control("select", value="time-a-g.nist.gov", **{"class": "ComboBox"})
        self.assertEqual(self.control("accname", **{"class": "ComboBox"})[0], "Zeit-Server:")


class Success(PellicorCase):
    NAME = "time-a-g.nist.gov"

    def test_the_date_received_is_shown_in_utc(self):
        # Each row: server mode, how the fetch is started, the date shown.
        rows = [
            ("fixed,value=FFFFFFFF", "click", "07.02.2036 06:28:15"),
            # The 32-bit count wraps in 2036; the next era goes on from there.
            ("fixed,value=00000000", "enter", "07.02.2036 06:28:16"),
            ("fixed,value=20A0B0C3", "click", "12.06.2053 22:33:39"),
            # Half of the four seconds between connection and reply is added.
            ("fixed,value=00000000,delay=4", "click", "07.02.2036 06:28:18"),
        ]
        self.start()
        windows = self.own_windows()
        for mode, press, shown in rows:
            with self.subTest(mode), serve(self.NAME, mode):
                self.fetch(self.NAME, press=press)
                text = self.expect_message(prefix="Zeit wurde abgerufen!", icon="blue")
                self.assertEqual(text, "Zeit wurde abgerufen!\r\nUTC-Datum: " + shown)
                self.expect_windows(windows)
                self.assertTrue(self.exit_enabled())
        self.assertEqual(self.clock_requests(), [], "the clock was set with the box cleared")

    def test_with_the_box_ticked_the_clock_is_set_to_the_server_time(self):
        self.start()
        offset = 7200
        with serve(self.NAME, f"time,offset={offset}"):
            self.fetch(self.NAME, synchronize=True)
            text = self.expect_message(prefix="Zeit wurde abgerufen!", icon="blue")
            expected = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            expected += datetime.timedelta(seconds=offset)
            shown = datetime.datetime.strptime(SUCCESS.fullmatch(text).group(1), "%d.%m.%Y %H:%M:%S")
            self.assertLess(abs((shown - expected).total_seconds()), 3, text)
        requests = self.clock_requests()
        self.assertEqual(len(requests), 1, requests)
        self.assertAlmostEqual(requests[0], offset * 1000, delta=2500)


class NoData(PellicorCase):
    """No byte within the wait limit: the message comes after ten seconds, not before."""

    def check(self, name, mode):
        self.start()
        windows = self.own_windows()
        with serve(name, mode):
            watch = self.fetch(name, synchronize=True)
            self.expect_no_message(8)
            self.assertFalse(self.exit_enabled(), "the fetch is over before the ten seconds")
            self.expect_message(NO_DATA, icon="red", timeout=10)
            self.assertGreaterEqual(watch(), 9.5)
        self.expect_windows(windows)
        self.assertTrue(self.exit_enabled())
        self.assertEqual(self.clock_requests(), [])

    def test_silent(self):
        self.check("time-b-g.nist.gov", "silent")

    def test_refused(self):
        self.check("time-c-g.nist.gov", "refuse")

    def test_closed_without_data(self):
        self.check("time-d-g.nist.gov", "empty")

    def test_reset(self):
        self.check("time-a-wwv.nist.gov", "reset")


class Invalid(PellicorCase):
    NAME = "time-b-wwv.nist.gov"

    def test_an_unusable_reply_is_refused(self):
        # Not four bytes, or a time before the build date.
        rows = [
            "bytes,value=C39452",
            "bytes,value=C39452A000",
            # The first write alone ends the wait.
            "split,value=C39452A0,at=2,pause=3",
            # A server that never stops sending is cut off within the wait limit.
            "flood,value=C39452A0",
            # No correct server sends a time before the program was built: 2003, 1990.
            "fixed,value=C39452A0",
            "fixed,value=A9491C00",
        ]
        self.start()
        windows = self.own_windows()
        for mode in rows:
            with self.subTest(mode), serve(self.NAME, mode):
                self.fetch(self.NAME, synchronize=True)
                self.expect_message(prefix=INVALID, icon="red")
                self.expect_windows(windows)
                self.assertTrue(self.exit_enabled())
        self.assertEqual(self.clock_requests(), [], "the clock was set from an invalid reply")


class LargeStep(PellicorCase):
    """A step of more than 15 hours from a clock at or after the build date (Wine's clock is
    the host's) is the user's to allow, for that fetch only; No is the default."""
    NAME = "time-c-g.nist.gov"

    def question(self, answer):
        """Waits for the question and answers it; returns the server's time and the difference."""
        box, shown, colour, painted = self.driver("msgbox", pid=self.pid, title=self.message_caption,
                                                  prefix=QUESTION, timeout=15)
        self.driver("dismiss", hwnd=box, **({} if answer is None else {"id": answer}))
        self.assertEqual(painted, "shown")
        self.assertEqual(colour, "yellow")
        match = QUESTION_TEXT.fullmatch(shown)
        self.assertIsNotNone(match, shown)
        return match.group(1), match.group(2) + " " + match.group(3)

    def test_the_user_decides_each_time_no_by_default(self):
        # 3 days, 2 hours and 30 s ahead; 15 hours, 10 minutes and 30 s ahead. (A server behind
        # by as much would send a time before the build date, the day of the build.)
        days, hours = 3 * 86400 + 7200 + 30, 15 * 3600 + 600 + 30
        self.start()
        for offset, difference, answer, sets in [(days, "3 Tage und 2 Stunden nach", YES, True),
                                                 (days, "3 Tage und 2 Stunden nach", None, False),
                                                 (hours, "15 Stunden und 10 Minuten nach", NO, False),
                                                 (hours, "15 Stunden und 10 Minuten nach", YES, True)]:
            with self.subTest(offset=offset, answer=answer), serve(self.NAME, f"time,offset={offset}"):
                before = len(self.clock_requests())
                self.fetch(self.NAME, synchronize=True)
                server_time, said = self.question(answer)
                expected = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
                expected += datetime.timedelta(seconds=offset)
                told = datetime.datetime.strptime(server_time, "%d.%m.%Y %H:%M:%S")
                self.assertLess(abs((told - expected).total_seconds()), 3, server_time)
                self.assertEqual(said, difference)
                # The date received is shown whatever the answer.
                self.expect_message(prefix="Zeit wurde abgerufen!", icon="blue")
                requests = self.clock_requests()[before:]
                if sets:
                    self.assertEqual(len(requests), 1, requests)
                    self.assertAlmostEqual(requests[0], offset * 1000, delta=2500)
                else:
                    self.assertEqual(requests, [], "the clock was set although the user said No")

    def test_without_the_box_ticked_nothing_is_asked(self):
        self.start()
        with serve(self.NAME, f"time,offset={400 * 86400}"):
            self.fetch(self.NAME, synchronize=False)
            self.expect_message(prefix="Zeit wurde abgerufen!", icon="blue")
        self.assertEqual(self.clock_requests(), [])


class Busy(PellicorCase):
    NAME = "time-c-wwv.nist.gov"

    def test_a_running_fetch_turns_away_a_second_press_escape_and_the_close_box(self):
        self.start()
        with serve(self.NAME, "silent"):
            self.fetch(self.NAME)
            self.eventually(self.exit_enabled, False, what="Beenden enabled during the fetch")
            for how in ("click", "enter"):
                with self.subTest(how):
                    self.press(how)
                    self.expect_message(BUSY, icon="red", timeout=5)
            for attempt in ("escape", "close box"):
                with self.subTest(attempt):
                    if attempt == "escape":
                        self.control("key", value="escape")
                    else:
                        self.control("close")
                    self.expect_no_message(1)
                    self.driver("wait", pid=self.pid, title=self.caption, timeout=0)
            self.expect_message(NO_DATA, icon="red")
        self.assertTrue(self.exit_enabled())
        self.control("close")
        self.assertEqual(self.expect_gone(), "0")


class HeldOpen(PellicorCase):
    """The busy box left open while the fetch goes on behind it."""
    NAME = "time-d-wwv.nist.gov"

    def test_a_reply_that_comes_meanwhile_is_corrected_by_its_own_delay(self):
        self.start()
        offset, delay = 7200, 2
        with serve(self.NAME, f"time,offset={offset},delay={delay}") as server:
            self.fetch(self.NAME, synchronize=True)
            self.press()
            # Open from before the reply until long after it: half of the 2 s to the reply
            # is added, not half of the time the box stayed open.
            self.expect_message(BUSY, icon="red", while_shown=lambda: time.sleep(8))
            text = self.expect_message(prefix="Zeit wurde abgerufen!", icon="blue")
        moments = [float(m.group(1)) for line in server.log if (m := re.search(r"the time of (\d+\.\d+)", line))]
        self.assertEqual(len(moments), 1, "".join(server.log))
        value = int(moments[0] + offset)
        shown = datetime.datetime.strptime(SUCCESS.fullmatch(text).group(1), "%d.%m.%Y %H:%M:%S")
        shown = shown.replace(tzinfo=datetime.timezone.utc).timestamp()
        self.assertEqual(shown - value, delay // 2, text)
        # The clock is set after the box, to the server's time then as the program can know
        # it: the value read plus half the delay plus the time since the reply. Wine logs
        # the difference to its own clock, which the server's runs ahead of by the offset;
        # the value left out the part of a second after its whole second.
        expected = (offset + delay / 2 - (moments[0] + offset - value)) * 1000
        requests = self.clock_requests()
        self.assertEqual(len(requests), 1, requests)
        self.assertAlmostEqual(requests[0], expected, delta=800)

    def test_the_connection_is_given_up_at_the_limit_and_the_message_follows(self):
        self.start()
        with serve(self.NAME, "silent") as server:
            watch = self.fetch(self.NAME)
            self.press()
            ended = []

            def until_the_server_sees_the_end():
                while watch() < 16 and not ended:
                    if any("silent on" in line and "reset" in line for line in server.log):
                        ended.append(watch())
                    time.sleep(0.1)

            self.expect_message(BUSY, icon="red", while_shown=until_the_server_sees_the_end)
            self.assertTrue(ended, "the connection lasted while the box was open:\n" + "".join(server.log))
            self.assertGreater(ended[0], 9.5)
            self.assertLess(ended[0], 12)
            self.expect_message(NO_DATA, icon="red", timeout=5)
        self.assertTrue(self.exit_enabled())


class SwitchedAway(PellicorCase):
    NAME = "time-b-wwv.nist.gov"

    def test_the_box_of_a_fetch_belongs_to_its_window_after_the_user_switched_to_another_program(self):
        self.start()
        with serve(self.NAME, "bytes,value=C39452,delay=3"):
            self.fetch(self.NAME)
            other = self.driver("launch", exe=windows_path(required_path("TT_FIXTURE")))[0]
            self.addCleanup(self.driver, "gone", pid=other, timeout=15)
            self.addCleanup(self.driver, "close", pid=other, title="uidriver fixture")
            self.driver("wait", pid=other, title="uidriver fixture", timeout=20)
            # Owned by the window, the box keeps it from being used until it is closed.
            self.expect_message(prefix=INVALID, icon="red",
                                while_shown=lambda: self.assertEqual(self.control("enabled"), ["0"]))
        self.eventually(lambda: self.control("enabled"), ["1"], what="the window after the box")


if __name__ == "__main__":
    blackbox.main()
