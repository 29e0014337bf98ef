"""The judge's --run: it runs the program itself under a tool's command,
keeps the program's lines and the tool's report, and judges them as
verdict.py judges two files.

    verdict.py [JUDGE OPTIONS] --run [--report stderr|file] [--program PATH]
               [--keep DIR] [--timeout SECONDS] -- TOOL COMMAND...

In the command, @BLOCKLEAK@ stands for the program (put at the end where
the command does not name it) and @REPORT@ for the file the tool writes
its report to; without @REPORT@ the report is the tool's standard error.
"""

import facts  # first: it stops an older Python with one line

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM, REPORT = "@BLOCKLEAK@", "@REPORT@"


def requested(argv):
    """Whether the judge's arguments ask for a run (before any "--")."""
    return "--run" in (argv[:argv.index("--")] if "--" in argv else argv)


def default_program():
    """The blockleak installed beside the command that runs (bin/), the one
    a source tree builds beside tools/, else the one on PATH."""
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    source_tree = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "build")
    for directory in (here, source_tree):
        for name in ("blockleak", "blockleak.exe"):
            if os.path.isfile(os.path.join(directory, name)):
                return os.path.join(directory, name)
    return shutil.which("blockleak")


def _report_written(path):
    """The report the tool wrote at `path`, or at `path`.PID and the like
    (LeakSanitizer's log_path, valgrind's %p), all of them in order."""
    found = [path] if os.path.exists(path) else sorted(glob.glob(glob.escape(path) + ".*"))
    if not found:
        return None
    text = []
    for name in found:
        with open(name, encoding="utf-8", errors="replace") as report:
            text.append(report.read())
    return "".join(text)


def main(argv, judge):
    """Runs the command and returns judge(judge options + [lines, report])'s status."""
    head, command = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, [])
    parser = argparse.ArgumentParser(prog="verdict --run", description=__doc__.split("\n\n")[0])
    parser.add_argument("--run", action="store_true", required=True)
    parser.add_argument("--report", choices=("stderr", "file"),
                        help="where the report is (default: file where the command names @REPORT@, else stderr)")
    parser.add_argument("--program", default=None, help="the program to run (default: the installed blockleak)")
    parser.add_argument("--keep", metavar="DIR", help="keep lines.txt, report.txt and stderr.txt in DIR")
    parser.add_argument("--timeout", type=float, default=300, help="seconds the run may take (default 300)")
    options, judge_options = parser.parse_known_args(head)
    as_json = "--json" in judge_options
    if not command:
        return facts.refuse("--run needs the tool's command after --", as_json)
    report_mode = options.report or ("file" if any(REPORT in word for word in command) else "stderr")
    if report_mode == "file" and not any(REPORT in word for word in command):
        return facts.refuse(f"--report file needs {REPORT} in the command, where the tool writes its report", as_json)
    program = options.program or default_program()
    if not program:
        return facts.refuse("no blockleak program found: name it with --program", as_json)
    if not any(PROGRAM in word for word in command):
        command = command + [PROGRAM]

    with tempfile.TemporaryDirectory() as scratch:
        keep = os.path.abspath(options.keep) if options.keep else scratch
        os.makedirs(keep, exist_ok=True)
        lines, report, stderr = (os.path.join(keep, name) for name in ("lines.txt", "report.txt", "stderr.txt"))
        for stale in glob.glob(glob.escape(report) + "*"):
            os.remove(stale)
        command = [word.replace(PROGRAM, program).replace(REPORT, report) for word in command]
        try:
            with open(lines, "wb") as out, open(stderr, "wb") as err:
                run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     timeout=options.timeout, check=False)
        except (OSError, subprocess.TimeoutExpired) as error:
            return facts.refuse(f"{command[0]}: {error}", as_json)
        if report_mode == "stderr":
            shutil.copyfile(stderr, report)
        else:
            with open(stderr, encoding="utf-8", errors="replace") as err:
                sys.stderr.write(err.read())
            text = _report_written(report)
            if text is None:
                return facts.refuse(f"the tool wrote no report where @REPORT@ said ({report}); "
                             f"it exited with status {run.returncode}", as_json)
            with open(report, "w", encoding="utf-8") as whole:
                whole.write(text)
        print(f"ran: {subprocess.list2cmdline(command)} (exit status {run.returncode})", file=sys.stderr)
        return judge(judge_options + [lines, report])
