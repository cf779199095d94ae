#!/usr/bin/env python3
"""The UI driver against a small window of known behaviour (fixture_window.cpp)."""

import subprocess
import tempfile

import blackbox
from blackbox import DriverError


class Driver(blackbox.ProgramCase):
    program_variable = "TT_FIXTURE"
    caption = "uidriver fixture"
    needs_private_network = False  # the fixture makes no connection
    message_caption = "Fixture"

    def test_reads_the_controls(self):
        self.launch()
        self.assertEqual(self.control("items", **{"class": "ComboBox"}), ["alpha", "beta", "gamma"])
        self.assertEqual(self.control("selection", **{"class": "ComboBox"}), ["-1", ""])
        self.assertEqual(self.control("checked", text="Häkchen"), ["0"])
        self.assertEqual(self.control("text", **{"class": "Edit"}), ["fest"])
        self.assertEqual(self.control("enabled", text="Ende"), ["1"])
        style = int(self.control("style", **{"class": "Edit"})[0], 16)
        self.assertTrue(style & 0x0800, "the text box is not read-only")  # ES_READONLY
        self.control("type", value="xyz", **{"class": "Edit"})
        self.assertEqual(self.control("text", **{"class": "Edit"}), ["fest"])

    def test_drives_the_window_as_a_user_would(self):
        # Each row: what the user does before pressing the button, and what the box then says.
        rows = [
            ([], "click", "Nichts gewählt", "red"),
            ([("select", "beta")], "click", "Auswahl: beta\r\nHäkchen: 0", "blue"),
            ([("check", "1")], "enter", "Auswahl: beta\r\nHäkchen: 1", "blue"),
            ([("select", "gamma"), ("check", "0")], "enter", "Auswahl: gamma\r\nHäkchen: 0", "blue"),
        ]
        self.launch()
        for actions, press, message, icon in rows:
            with self.subTest(actions=actions, press=press):
                for action, value in actions:
                    if action == "select":
                        self.control("select", value=value, **{"class": "ComboBox"})
                        self.assertEqual(self.control("selection", **{"class": "ComboBox"})[1], value)
                    else:
                        self.control("check", value=value, text="Häkchen")
                        self.assertEqual(self.control("checked", text="Häkchen"), [value])
                if press == "click":
                    self.control("click", text="Los")
                else:
                    self.control("key", value="enter")
                self.assertEqual(self.expect_message(prefix=message[:5], icon=icon), message)
                self.expect_no_message(0.3)

    def test_each_way_out_ends_the_program_with_its_exit_code(self):
        rows = [("escape key", "7"), ("Ende button", "7"), ("close box", "3"), ("WM_CLOSE", "3")]
        for way, code in rows:
            with self.subTest(way):
                self.launch()
                if way == "escape key":
                    self.control("key", value="escape")
                elif way == "Ende button":
                    self.control("click", text="Ende")
                elif way == "close box":
                    self.control("close", how="box")
                else:
                    self.control("close", how="message")
                self.assertEqual(self.expect_gone(), code)

    def test_reports_what_it_cannot_find_or_do(self):
        self.launch()
        failures = [
            ("no such entry", lambda: self.control("select", value="delta", **{"class": "ComboBox"}), "no entry 'delta'"),
            ("no such control", lambda: self.control("click", text="Weiter"), "no control"),
            ("not a combo box", lambda: self.control("items", text="Los"), "is no combo box"),
            ("no message box", lambda: self.driver("msgbox", pid=self.pid, timeout=0.3), "no message box"),
            ("still running", lambda: self.driver("gone", pid=self.pid, timeout=0.3), "is still there"),
            ("no window", lambda: self.driver("wait", title="not there", timeout=0.3), "no window"),
            ("unknown command", lambda: self.driver("frobnicate"), "unknown command"),
        ]
        for what, action, reason in failures:
            with self.subTest(what), self.assertRaisesRegex(DriverError, reason):
                action()
        # A modal message box disables its owner: nothing there can be pressed meanwhile.
        self.control("click", text="Los")
        box = self.driver("msgbox", pid=self.pid, timeout=5)[0]
        for what, action in [("click", lambda: self.control("click", text="Los")),
                             ("check", lambda: self.control("check", value=1, text="Häkchen")),
                             ("key", lambda: self.control("key", value="escape"))]:
            with self.subTest(what), self.assertRaisesRegex(DriverError, "is disabled"):
                action()
        self.driver("dismiss", hwnd=box)
    def test_single_command_mode_answers_with_an_exit_code(self):
        driver = blackbox.required_path("TT_UIDRIVER")
        rows = [(["windows"], 0, "ok"), (["wait", "title=not there", "timeout=0"], 1, "error"),
                (["frobnicate"], 2, "error"), (["wait", "title"], 2, "error")]
        for args, code, status in rows:
            with self.subTest(args):
                # Wait for the process, not for the end of its output: Wine's helper
                # processes may hold the pipe open.
                with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
                    process = subprocess.Popen(blackbox.windows_command(driver, *args), stdout=output, stderr=errors,
                                               env=blackbox.telling_environment())
                    exit_code = process.wait(60)
                    output.seek(0)
                    errors.seek(0)
                    answer = output.read().decode(errors="replace")
                    printed = errors.read().decode(errors="replace")
                    self.assertEqual(exit_code, code, f"answer {answer!r}, standard error {printed!r}")
                    self.assertTrue(answer.startswith(status), answer)


if __name__ == "__main__":
    blackbox.main()
