"""The program builds and runs on a machine without the suite's tools: a
tree configured with Python hidden builds the program, and its test run
passes with every Python test skipped, each with its reason and its
labels."""

import os
import re
import shutil
import subprocess
import unittest

import program
import suite
from suite import options

STEP_TIMEOUT = 300  # seconds for one configure, build or test run


def step(args, cwd, env=None):
    return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=STEP_TIMEOUT, check=False, env=env)


def listed_tests(tree, *selection):
    listing = step(["ctest", "--test-dir", tree, "-N", *selection], tree)
    return set(re.findall(r"Test +#\d+: (\S+)", listing.stdout))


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

        run = program.run(whole_command=[os.path.join(tree, "blockleak")])
        program.check_good_run(self, run)

        tests = step(["ctest", "--test-dir", tree], tree)
        self.assertEqual(tests.returncode, 0, tests.stdout + tests.stderr)
        results = dict(re.findall(r"Test +#\d+: (\S+) \.+ *(\*\*\*Skipped|Passed)", tests.stdout))
        self.assertEqual(results.get("posix.output"), "***Skipped", tests.stdout)
        # Only tests that need no Python may have run.
        ran = {name for name, outcome in results.items() if outcome == "Passed"}
        self.assertLessEqual(ran, {"lint.clang-tidy", "lint.cppcheck"}, tests.stdout)

        # The skip report as the test preset "skipped" prints it: its own
        # lines and nothing else, one a skipped test.
        self.check_report(tree, results)

        # A skipped test keeps the labels it would have had, so that a run
        # of one label still shows it as skipped.
        self.assertEqual(listed_tests(tree, "-L", "."), listed_tests(tree))
        self.assertIn("detectors.valgrind", listed_tests(tree, "-L", "^detectors$"))

        # After a run of one label, only that run's skips; after ctest -N
        # (as listed_tests runs it), none.
        one_label = step(["ctest", "--test-dir", tree, "-L", "^toolchains$"], tree,
                         env=dict(os.environ, BLOCKLEAK_SKIP_REPORT="run"))
        label_results = dict(re.findall(r"Test +#\d+: (\S+) \.+ *(\*\*\*Skipped|Passed)", one_label.stdout))
        self.assertLess(len(label_results), len(results), one_label.stdout)
        self.check_report(tree, label_results)
        listing = step(["ctest", "--test-dir", tree, "-N", "-L", "^toolchains$"], tree,
                       env=dict(os.environ, BLOCKLEAK_SKIP_REPORT="run"))
        self.assertEqual(listing.stdout.splitlines()[-1:], ["No test was skipped."], listing.stdout)

    def check_report(self, tree, results):
        report = step(["ctest", "--test-dir", tree, "--quiet", "-R", "^$"], tree,
                      env=dict(os.environ, BLOCKLEAK_SKIP_REPORT="report"))
        skipped = sorted(name for name, outcome in results.items() if outcome == "***Skipped")
        lines = report.stdout.splitlines()
        self.assertEqual(lines[:1], [f"{len(skipped)} test(s) skipped:"], report.stdout)
        self.assertEqual(sorted(line.split(":")[0].strip() for line in lines[1:]), skipped, report.stdout)
        if "posix.output" in skipped:
            self.assertIn("  posix.output: python3 is not installed (the test is a Python script)", lines)

if __name__ == "__main__":
    suite.main()
