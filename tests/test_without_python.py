"""The program builds and runs on a machine without the suite's tools: a
tree configured with Python hidden builds the program, and its test run
passes with every Python test skipped, each with its reason."""

import os
import re
import shutil
import subprocess
import unittest

import blockleak_test as bt
from blockleak_test import options

STEP_TIMEOUT = 300  # seconds for one configure, build or test run


def step(args, cwd):
    return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=STEP_TIMEOUT, check=False)


class WithoutPython(unittest.TestCase):
    def test_builds_runs_and_skips_the_python_tests(self):
        tree = os.path.join(options.source_dir, "build", "no-python")
        shutil.rmtree(tree, ignore_errors=True)
        configure = step(["cmake", "-S", options.source_dir, "-B", tree,
                          "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"], options.source_dir)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        for name in ("posix.output", "other-builds"):
            self.assertIn(f"{name} will be skipped: python3 is not installed", configure.stdout)
        build = step(["cmake", "--build", tree], options.source_dir)
        self.assertEqual(build.returncode, 0, build.stdout + build.stderr)

        program = bt.run(whole_command=[os.path.join(tree, "blockleak")])
        bt.check_good_run(self, program)

        tests = step(["ctest", "--test-dir", tree, "-E", "^skipped$"], tree)
        self.assertEqual(tests.returncode, 0, tests.stdout + tests.stderr)
        results = dict(re.findall(r"Test +#\d+: (\S+) \.+ *(\*\*\*Skipped|Passed)", tests.stdout))
        self.assertEqual(results.get("posix.output"), "***Skipped", tests.stdout)
        # Only tests that need no Python may have run.
        ran = {name for name, outcome in results.items() if outcome == "Passed"}
        self.assertLessEqual(ran, {"lint.clang-tidy", "lint.cppcheck"}, tests.stdout)

        report = step(["ctest", "--test-dir", tree, "-R", "^skipped$", "-V"], tree)
        self.assertIn("posix.output: python3 is not installed", report.stdout)
        for name, outcome in results.items():
            if outcome == "***Skipped":
                self.assertRegex(report.stdout, rf"  {re.escape(name)}: \S", name)


if __name__ == "__main__":
    bt.main()
