"""The judge's --run (tools/run_mode.py): it runs the program under a tool
command, finds the tool's report (standard error, the @REPORT@ file, or
that file with the tool's process id added), judges it as the judge
judges two files, and refuses with status 2 what it cannot judge. The
tool is tests/fake_tool.py, which reports the printed blocks as a plain
list, or all but one."""

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

import suite
import verdict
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


# A tool that hangs: a shell that cleans up as it ends (it removes the file
# `marker`, as heaptrack removes its FIFO), waiting on a child of its own
# whose process id it writes to `child`.
HANGING = ["sh", "-c", "trap 'rm -f \"$0/marker\"' EXIT; touch \"$0/marker\"; sleep 300 & echo $! > \"$0/child\"; wait $!"]


def ended(pid):
    """Whether the process `pid` has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class RunMode(unittest.TestCase):
    def judge(self, judge_options, command, keep, program=None):
        """The judge's --run, in this process (a Python of its own would be
        most of a case's time; test_help_shows_the_command starts the
        command): its status and what it printed."""
        if "--timeout" not in judge_options:  # a hung tool fails the case
            judge_options = [*judge_options, "--timeout", str(TIMEOUT)]
        stdout, stderr = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            try:
                status = verdict.main([*judge_options, "--run", "--program", program or options.exe, "--keep", keep,
                                       "--", *command])
            except SystemExit as done:  # argparse's errors
                status = done.code
        return subprocess.CompletedProcess([], status, stdout.getvalue(), stderr.getvalue())

    def assertRefused(self, run, *words):
        """Status 2, one JSON refusal naming `words`, and no traceback."""
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        reason = json.loads(run.stdout)["reason"]
        for word in words:
            self.assertIn(word, reason)
        return reason

    def test_refusals_name_their_cause(self):
        with tempfile.TemporaryDirectory() as scratch:
            a_file = os.path.join(scratch, "a-file")
            with open(a_file, "w", encoding="utf-8"):
                pass
            missing = os.path.join(scratch, "no-such-blockleak")
            # (case, --keep, --program, words in the reason, words it must not hold)
            for case, keep, program, words, not_words in [
                    ("--keep naming a file", a_file, None, ("--keep", a_file), ()),
                    ("--keep where no directory can be made", os.path.join(a_file, "kept"), None,
                     ("--keep", "kept"), ("fake_tool", "python")),
                    ("--program missing", os.path.join(scratch, "kept"), missing, ("--program", missing),
                     ("fake_tool", "plain list"))]:
                with self.subTest(case):
                    reason = self.assertRefused(self.judge(["--json"], TOOL, keep, program), *words)
                    for word in not_words:
                        self.assertNotIn(word, reason)

    def test_refused_reports_exit_2(self):
        for case, text in [("an empty report", ""), ("a report in no format", "hello\n"),
                           ("the tool's fatal error", "==1==LeakSanitizer has encountered a fatal error.\n")]:
            with self.subTest(case), tempfile.TemporaryDirectory() as keep:
                tool = [sys.executable, "-S", "-c", f"import sys; sys.stderr.write({text!r})", "@BLOCKLEAK@"]
                self.assertRefused(self.judge(["--json"], tool, keep))

    def test_a_kept_directory_used_again(self):
        with tempfile.TemporaryDirectory() as keep:
            self.assertEqual(self.judge([], TOOL + ["--log", "@REPORT@", "--log-pid", "@BLOCKLEAK@"], keep).returncode,
                             0)
            for case, command in [("no report written", [sys.executable, "-S", "-c", "pass", "@REPORT@"]),
                                  ("a tool that is not there", ["no-such-tool-here", "@REPORT@"])]:
                with self.subTest(case):
                    self.assertRefused(self.judge(["--json", "--report", "file"], command, keep))
                    self.assertEqual(sorted(name for name in os.listdir(keep) if name.startswith("report.txt")),
                                     [], "an earlier run's report is still there")

    def test_timeout_ends_the_tools_process_group(self):
        with tempfile.TemporaryDirectory() as scratch:
            # Time enough for the shell to start its child on a loaded machine.
            run = self.judge(["--json", "--timeout", "3"], HANGING + [scratch], scratch)
            self.assertRefused(run, "timed out")
            with open(os.path.join(scratch, "child"), encoding="ascii") as child:
                pid = int(child.read())
            self.assertTrue(ended(pid), f"the tool's child {pid} still runs")
            self.assertFalse(os.path.exists(os.path.join(scratch, "marker")), "the tool had no chance to clean up")

    def test_tcmalloc_heap_dumps_stay_in_the_scratch_directory(self):
        with tempfile.TemporaryDirectory() as keep:
            record = os.path.join(keep, "dump-directory")
            tool = ["sh", "-c", 'printf %s "$HEAP_CHECK_DUMP_DIRECTORY" > "$0"; exec "$@"', record] + TOOL
            self.assertEqual(self.judge([], tool + ["@BLOCKLEAK@"], keep).returncode, 0)
            with open(record, encoding="utf-8") as written:
                directory = written.read()
        self.assertTrue(os.path.isabs(directory), repr(directory))
        self.assertFalse(os.path.exists(directory), f"{directory} is left behind")

    def test_help_shows_the_command(self):
        run = subprocess.run([sys.executable, "-S", VERDICT, "--run", "--help"], capture_output=True, text=True,
                             timeout=TIMEOUT, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        usage = run.stdout.split("\n\n")[0]
        self.assertIn("-- TOOL COMMAND", usage)
        for word in ("@BLOCKLEAK@", "@REPORT@", "--keep", "--timeout"):
            self.assertIn(word, run.stdout)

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
