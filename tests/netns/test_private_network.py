#!/usr/bin/env python3
"""The guard of the tests that need the private network: inside only with loopback alone
and the test hosts file."""

import os
import tempfile
import unittest

import private_network

LOOPBACK = "lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
ETHERNET = "eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
with open(os.path.join(private_network.HERE, "hosts")) as file:
    TEST_HOSTS = file.read()


class Guard(unittest.TestCase):
    def write(self, name, text):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def test_inside_only_with_loopback_alone_and_the_test_hosts(self):
        header = "Inter-|   Receive\n face |bytes\n"
        cases = [
            ("the session's namespace", LOOPBACK, TEST_HOSTS + "127.0.1.1\tbox\n", True),
            ("another interface", LOOPBACK + ETHERNET, TEST_HOSTS, False),
            ("the system's hosts file", LOOPBACK, "127.0.0.1\tlocalhost\n", False),
            ("one name missing", LOOPBACK, TEST_HOSTS.replace("utcnist2.colorado.edu", ""), False),
            ("a name elsewhere", LOOPBACK, TEST_HOSTS.replace("127.0.37.1\t", "192.0.2.1\t"), False),
            ("no interface list (Windows), the test hosts", None, TEST_HOSTS, True),
            ("no interface list (Windows), its own hosts", None, "127.0.0.1 localhost\n", False),
        ]
        for name, interfaces, hosts, inside in cases:
            with self.subTest(name):
                listed = self.write("dev", header + interfaces) if interfaces else self.write("dev", "") + ".none"
                why = private_network.why_outside(listed, self.write("hosts", hosts))
                self.assertEqual(why is None, inside, why)

    def test_the_refusal_names_the_test_and_says_how_to_run_it(self):
        refused = private_network.refusal("some_test", interfaces=self.write("dev", "a\nb\n" + ETHERNET))
        self.assertIn("some_test needs the tests' private network", refused)
        self.assertIn("tools/test -R", refused)

    def test_the_test_command_runs_inside_it(self):
        self.assertIsNone(private_network.why_outside())


if __name__ == "__main__":
    unittest.main(verbosity=2)
