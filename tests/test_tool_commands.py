"""What every command of tools/ does alike: --version names the project's
version, a closed standard output (`| head`) ends the command quietly, and
the judge's LINES, like its REPORT, may be "-" for standard input."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import facts
import program
import suite
from suite import options

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
VERDICT = os.path.join(TOOLS, "verdict.py")
TIMEOUT = 60


def project_version():
    with open(os.path.join(options.source_dir, "CMakeLists.txt"), encoding="utf-8") as lists:
        return re.search(r"project\(blockleak VERSION ([\d.]+)", lists.read()).group(1)


def run_tool(arguments, **streams):
    return subprocess.run([sys.executable, "-S", *arguments], capture_output="stdout" not in streams, text=True,
                          timeout=TIMEOUT, check=False, **streams)


def closed_pipe_run(arguments, stdin_text=""):
    """(status, standard error) of a command whose standard output is a pipe
    nobody reads any more, as `| head` leaves it."""
    reader, writer = os.pipe()
    os.close(reader)
    with tempfile.TemporaryFile("w+") as stdin, tempfile.TemporaryFile("w+") as stderr:
        stdin.write(stdin_text)
        stdin.seek(0)
        try:
            run = subprocess.run([sys.executable, "-S", *arguments], stdin=stdin, stdout=writer, stderr=stderr,
                                 timeout=TIMEOUT, check=False)
        finally:
            os.close(writer)
        stderr.seek(0)
        return run.returncode, stderr.read()


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run = program.run()
        cls.lines = run.stdout.decode("ascii", "replace")
        rows = facts.printed_rows(cls.lines)
        assert len(rows) == facts.ITERATIONS, cls.lines
        # The known answer as a plain list: the judge says exact of it.
        cls.report = "".join(f"{row[1]:#x} {facts.SMALL}\n{row[2]:#x} {facts.LARGE}\n" for row in rows)

    def test_version(self):
        for tool in suite.tool_commands():
            with self.subTest(os.path.basename(tool)):
                run = run_tool([tool, "--version"])
                self.assertEqual((run.returncode, run.stdout.strip(), run.stderr),
                                 (0, f"{os.path.basename(tool)} {project_version()}", ""))

    def test_closed_standard_output(self):
        cases = [(os.path.basename(tool), [tool, option], 0)
                 for tool in suite.tool_commands() for option in ("--help", "--version")]
        with tempfile.TemporaryDirectory() as scratch:
            lines, report = os.path.join(scratch, "lines.txt"), os.path.join(scratch, "report.txt")
            for path, text in ((lines, self.lines), (report, self.report)):
                with open(path, "w", encoding="utf-8") as file:
                    file.write(text)
            cases += [("verdict, a verdict", [VERDICT, lines, report], 0),
                      ("verdict, a verdict as JSON", [VERDICT, "--json", lines, report], 0),
                      ("heap_walk, a walk", [os.path.join(TOOLS, "heap_walk.py"), "--run", options.exe], 0)]
            for case, arguments, status in cases:
                with self.subTest(case, arguments=arguments[1:]):
                    self.assertEqual(closed_pipe_run(arguments), (status, ""))

    def test_standard_input(self):
        with tempfile.TemporaryDirectory() as scratch:
            lines, report = os.path.join(scratch, "lines.txt"), os.path.join(scratch, "report.txt")
            for path, text in ((lines, self.lines), (report, self.report)):
                with open(path, "w", encoding="utf-8") as file:
                    file.write(text)
            # (case, arguments, what standard input holds, status, words in the output)
            for case, arguments, stdin, status, words in [
                    ("LINES from standard input", ["-", report], self.lines, 0, "exact:"),
                    ("REPORT from standard input", [lines, "-"], self.report, 0, "exact:"),
                    ("both from standard input", ["-", "-"], self.lines + self.report, 2, "both"),
            ]:
                with self.subTest(case):
                    run = run_tool([VERDICT, *arguments], input=stdin)
                    self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                    self.assertIn(words, run.stdout + run.stderr)
                    self.assertNotIn("Traceback", run.stderr)

    def test_pages_name_the_oldest_python(self):
        oldest = "Python {}.{} or later".format(*facts.OLDEST_PYTHON)
        pages = ["README.md"] + [os.path.join("docs", "man", "blockleak-" + os.path.splitext(os.path.basename(tool))[0]
                                 .replace("_", "-") + ".1") for tool in suite.tool_commands()]
        for page in pages:
            path = os.path.join(options.source_dir, page)
            if not os.path.exists(path):
                continue  # a tool without a man page of its own
            with self.subTest(page), open(path, encoding="utf-8") as text:
                self.assertIn(oldest, re.sub(r"\s+", " ", text.read()))


if __name__ == "__main__":
    suite.main()
