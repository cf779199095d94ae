#!/usr/bin/env python3
"""One fetch of a program, driven as a user would, with screenshots (used by tools/demo);
or a screenshot of the program's window after its start (used by tools/run).

    demo.py pellicor|orvane SCREENSHOT_DIR [--docs DOCS_DIR]
    demo.py --window pellicor|orvane SCREENSHOT.png

The fetch runs inside the test session: the built-in server names lead to a local test
server that sends the current time. The window needs a display and Wine only."""

import os
import subprocess
import sys
import time

import blackbox
from blackbox import Driver, serve, windows_path

MARGIN = 16
CAPTIONS = {"pellicor": "Beispiel zu basPellicor", "orvane": "Form2"}
PROGRAMS = {"pellicor": "TT_PELLICOR", "orvane": "TT_ORVANE"}


def rect(driver, **window):
    return [int(v) for v in driver("rect", **window)]


def screenshot(path, *rects):
    """Saves the part of the screen that holds the given windows."""
    left = max(min(r[0] for r in rects) - MARGIN, 0)
    top = max(min(r[1] for r in rects) - MARGIN, 0)
    right = max(r[2] for r in rects) + MARGIN
    bottom = max(r[3] for r in rects) + MARGIN
    time.sleep(0.5)  # let the last paint reach the screen
    subprocess.run(["import", "-window", "root", "-display", os.environ["DISPLAY"],
                    "-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage", path], check=True)


def window_shot(program, path):
    """Starts the program, saves its window as it shows it after the start, and closes it."""
    title = CAPTIONS[program]
    with Driver() as driver:
        pid = driver("launch", ("exe", windows_path(blackbox.required_path(PROGRAMS[program]))))[0]
        driver("wait", pid=pid, title=title, timeout=20)
        screenshot(path, rect(driver, pid=pid, title=title))
        driver("close", pid=pid, title=title)
        driver("gone", pid=pid, timeout=15)


class Demo:
    def __init__(self, program, shots, docs):
        self.program = program
        self.shots = shots
        self.docs = docs
        self.saved = []
        os.makedirs(shots, exist_ok=True)
        if docs:
            os.makedirs(docs, exist_ok=True)

    def rect(self, driver, **window):
        return rect(driver, **window)

    def screenshot(self, name, *rects, docs=None):
        """Saves a screenshot; with --docs also as docs/<docs>, the name the README shows."""
        path = os.path.join(self.shots, f"{self.program}-{name}.png")
        screenshot(path, *rects)
        self.saved.append(path)
        if docs and self.docs:
            target = os.path.join(self.docs, docs)
            subprocess.run(["cp", path, target], check=True)
            self.saved.append(target)

    def pellicor(self, driver):
        name, title = "time-a-g.nist.gov", CAPTIONS["pellicor"]
        pid = driver("launch", ("exe", windows_path(blackbox.required_path("TT_PELLICOR"))))[0]
        driver("wait", pid=pid, title=title, timeout=20)
        window = dict(pid=pid, title=title)
        with serve(name, "time"):
            driver("select", value=name, **{"class": "ComboBox"}, **window)
            driver("check", value=1, text="System-Uhr synchronisieren", **window)
            self.screenshot("1-window", self.rect(driver, **window), docs="pellicor.png")
            driver("click", text="Zeit abrufen", **window)
            box, text, *_ = driver("msgbox", pid=pid, title="Pellicor", timeout=15)
            print(f"demo: Pellicor says: {text!r}")
            self.screenshot("2-result", self.rect(driver, **window), self.rect(driver, hwnd=box),
                            docs="pellicor-result.png")
            driver("dismiss", hwnd=box)
        driver("click", text="Beenden", **window)
        driver("gone", pid=pid, timeout=15)

    def orvane(self, driver):
        title = CAPTIONS["orvane"]
        pid = driver("launch", ("exe", windows_path(blackbox.required_path("TT_ORVANE"))))[0]
        driver("wait", pid=pid, title=title, timeout=20)
        window = dict(pid=pid, title=title)
        name = driver("selection", **{"class": "ComboBox"}, **window)[1]
        with serve(name, "time"):
            before = driver("text", **{"class": "Edit"}, **window)[0]
            self.screenshot("1-window", self.rect(driver, **window))
            driver("click", text="Get Time", **window)
            time.sleep(0.5)
            deadline = time.monotonic() + 15
            while driver("enabled", text="Get Time", **window) != ["1"]:
                if time.monotonic() > deadline:
                    raise SystemExit("demo: the fetch did not end")
                time.sleep(0.2)
            after = driver("text", **{"class": "Edit"}, **window)[0]
            print(f"demo: Orvane asked {name}; its clock reads {before!r} before and {after!r} after")
            self.screenshot("2-result", self.rect(driver, **window), docs="orvane.png")
        driver("click", text="Quit", **window)
        driver("gone", pid=pid, timeout=15)

    def run(self):
        with Driver() as driver:
            getattr(self, self.program)(driver)
        for path in self.saved:
            print(f"demo: saved {path}")


def main(argv):
    if len(argv) == 3 and argv[0] == "--window" and argv[1] in CAPTIONS:
        window_shot(argv[1], argv[2])
        return 0
    if len(argv) not in (2, 4) or argv[0] not in ("pellicor", "orvane") or (len(argv) == 4 and argv[2] != "--docs"):
        print(__doc__, file=sys.stderr)
        return 2
    Demo(argv[0], argv[1], argv[3] if len(argv) == 4 else None).run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
