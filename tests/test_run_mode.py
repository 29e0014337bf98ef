"""The judge's --run (tools/run_mode.py): it runs the program under a tool
command, finds the tool's report (standard error, the @REPORT@ file, or
that file with the tool's process id added), judges it as the judge
judges two files, and refuses with status 2 what it cannot judge. The
tool is tests/fake_tool.py, which reports the printed blocks as a plain
list, or all but one."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import suite
from suite import options

HERE = os.path.dirname(os.path.abspath(__file__))
VERDICT = os.path.join(os.path.dirname(HERE), "tools", "verdict.py")
TOOL = [sys.executable, "-S", os.path.join(HERE, "fake_tool.py")]
TIMEOUT = 120  # seconds for one judged run

# (case, judge options, tool command, status, words in the verdict's output)
CASES = [
    ("report on stderr", [], TOOL + ["@BLOCKLEAK@"], 0, "exact:"),
    ("report in @REPORT@", [], TOOL + ["--log", "@REPORT@", "@BLOCKLEAK@"], 0, "exact:"),
    ("@REPORT@ with the tool's pid", [], TOOL + ["--log", "@REPORT@", "--log-pid", "@BLOCKLEAK@"], 0, "exact:"),
    ("program put last", ["--report", "stderr"], TOOL, 0, "exact:"),
    ("a block missing", [], TOOL + ["--drop", "3", "@BLOCKLEAK@"], 1, "not exact"),
    ("no report written", ["--report", "file"], [sys.executable, "-S", "-c", "pass", "@REPORT@"], 2,
     "wrote no report"),
    ("--report file without @REPORT@", ["--report", "file"], TOOL + ["@BLOCKLEAK@"], 2, "needs @REPORT@"),
    ("a tool that is not there", [], ["no-such-tool-here", "@BLOCKLEAK@"], 2, "no-such-tool-here"),
    ("a run out of time", ["--timeout", "1"], [sys.executable, "-S", "-c", "import time; time.sleep(30)"], 2,
     "timed out"),
    ("no command", [], [], 2, "needs the tool's command"),
]


class RunMode(unittest.TestCase):
    def judge(self, judge_options, command, keep):
        return subprocess.run([sys.executable, "-S", VERDICT, *judge_options, "--run", "--program", options.exe,
                               "--keep", keep, "--", *command],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                              check=False)

    def test_cases(self):
        for case, judge_options, command, status, words in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as keep:
                run = self.judge(judge_options, command, keep)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertIn(words, run.stdout + run.stderr)
                if status != 2:
                    for name in ("lines.txt", "report.txt"):
                        self.assertGreater(os.path.getsize(os.path.join(keep, name)), 0, name)

    def test_json_refusal(self):
        with tempfile.TemporaryDirectory() as keep:
            run = self.judge(["--json", "--report", "file"], [sys.executable, "-S", "-c", "pass", "@REPORT@"], keep)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(json.loads(run.stdout)["verdict"], "refused")

    def test_judge_options_pass_through(self):
        with tempfile.TemporaryDirectory() as keep:
            run = self.judge(["--json", "--format", "plain"], TOOL + ["@BLOCKLEAK@"], keep)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout)["verdict"], "exact")


if __name__ == "__main__":
    suite.main()
