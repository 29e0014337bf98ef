"""The tools under the other Pythons of this machine (pythons.py finds
them): the tools' tests run under the oldest Python 3 the tools support
(so that a name or a syntax of a newer Python in tools/ fails there), as
the suite's configure registered them; and under each older one every
command stops with one line and status 2."""

import json
import os
import re
import subprocess
import sys
import unittest

import facts
import pythons
import suite
from suite import options

# The tests of tools/, which the suite runs under the oldest Python they support.
TOOLS_TESTS = ("test_verdict.py", "test_run_mode.py", "test_suppressions.py", "test_heap_walk.py",
               "test_tool_commands.py")
TIMEOUT = 60  # seconds for ctest -N or one command, far more than one takes


def registered():
    """{test: its command} of this tree's tests."""
    tree = os.path.dirname(os.path.abspath(options.exe))
    # Without BLOCKLEAK_SKIP_REPORT: no skip report after the listing, no new stamp for this run's.
    env = {name: value for name, value in os.environ.items() if name != "BLOCKLEAK_SKIP_REPORT"}
    listing = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=TIMEOUT, check=True, env=env)
    return {test["name"]: test.get("command", []) for test in json.loads(listing.stdout)["tests"]}


class Pythons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.found = pythons.interpreters()

    def test_tools_tests_registered_under_the_oldest_supported(self):
        """Each test of a script of TOOLS_TESTS runs under the oldest Python
        the tools support, where one older than the suite's own is
        installed; else under the suite's own, and that is a skip."""
        oldest = pythons.oldest_supported(self.found)
        commands = registered()
        for script in TOOLS_TESTS:
            with self.subTest(script):
                tests = {name: command[0] for name, command in commands.items()
                         if any(os.path.basename(word) == script for word in command[1:3])}
                self.assertTrue(tests, f"no test runs {script}")
                expected = oldest[1] if oldest else sys.executable
                self.assertEqual({name: os.path.realpath(python) for name, python in tests.items()},
                                 {name: os.path.realpath(expected) for name in tests},
                                 "not the Python found here (configured where other Pythons were installed?)")
        if not oldest:
            own = tuple(sys.version_info[:2])
            suite.skip(f"no Python older than the suite's own {pythons.name(own)} and at least "
                       f"{pythons.name(facts.OLDEST_PYTHON)} is installed (python3.N on PATH, pyenv): "
                       f"the tools' tests ran under {pythons.name(own)} only")

    def test_older_pythons_stop_at_one_line(self):
        older = sorted(version for version in self.found if version < facts.OLDEST_PYTHON)
        if not older:
            suite.skip(f"no Python 3 older than {pythons.name(facts.OLDEST_PYTHON)} is installed "
                       "(python3.N on PATH, pyenv)")
        for version in older:
            for tool in suite.tool_commands():
                for arguments in (["--version"], ["no-such-lines", "no-such-report"]):
                    with self.subTest(python=pythons.name(version), tool=os.path.basename(tool), arguments=arguments):
                        # -B: -E drops PYTHONPYCACHEPREFIX (3.7 knows none), and no bytecode goes in tools/.
                        run = subprocess.run([self.found[version], "-B", "-E", "-S", tool, *arguments],
                                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                             timeout=TIMEOUT, check=False)
                        self.assertEqual((run.returncode, run.stdout), (facts.CANNOT, ""), run.stderr)
                        self.assertRegex(run.stderr, rf"\A{re.escape(os.path.basename(tool))}: needs Python "
                                                     rf"{pythons.name(facts.OLDEST_PYTHON)} or later; this is "
                                                     rf"Python {pythons.name(version)} \([^\n]*\)\n\Z")


if __name__ == "__main__":
    suite.main()
