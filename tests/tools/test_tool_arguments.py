#!/usr/bin/env python3
"""The tools in tools/ print their usage for --help and refuse what they do not know, with
the usage and exit code 2, before they do anything (tools/format --dry-run once
reformatted the tree, tools/session --help ran --help as a command)."""

import os
import subprocess
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "tools")
# Outside the test session, as a user calls them (tools/session checks its arguments there).
ENVIRONMENT = {k: v for k, v in os.environ.items() if k not in ("TT_IN_NETNS", "TT_NO_RANDOM_LAYOUT")}


def run(tool, *arguments, **variables):
    return subprocess.run([os.path.join(TOOLS, tool), *arguments], capture_output=True, text=True, timeout=60,
                          env=dict(ENVIRONMENT, **variables), stdin=subprocess.DEVNULL)


class Arguments(unittest.TestCase):
    def test_help_prints_the_usage(self):
        for tool in ("format", "session", "clang-check", "test", "run", "demo", "hunt", "setup"):
            for flag in ("--help", "-h"):
                with self.subTest(tool=tool, flag=flag):
                    done = run(tool, flag)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("usage: tools/", done.stdout)

    def test_unknown_arguments_are_refused_with_the_usage(self):
        cases = [
            ("format", "--dry-run"), ("format", "--check", "extra"), ("format", "check"),
            ("session", "--bogus"), ("session", "-x", "true"),
            ("clang-check", "--bogus"),
            ("test", "--bogus"), ("test", "-R"), ("test", "-R", "x", "extra"),
            ("run", "--bogus"), ("run", "pellicor", "extra"),
            ("demo", "--bogus"), ("demo", "orvane", "--docs", "extra"),
            ("hunt", "--bogus"), ("hunt", "socket", "many"),
            ("setup", "--bogus"), ("setup", "--help", "extra"),
        ]
        for tool, *arguments in cases:
            with self.subTest(tool=tool, arguments=arguments):
                done = run(tool, *arguments)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("usage: tools/", done.stderr)

    def test_a_job_count_that_is_no_number_is_refused(self):
        # TT_JOBS caps both the build and the tests: a wrong one stops the test command first.
        for jobs in ("x", "0", "-1", "4x"):
            with self.subTest(jobs=jobs):
                done = run("test", TT_JOBS=jobs)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("usage: tools/", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
