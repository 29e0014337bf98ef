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
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile

PROGRAM, REPORT = "@BLOCKLEAK@", "@REPORT@"
GRACE = 5  # seconds a timed-out tool has to clean up once what it started has ended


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


def _group_members(group):
    """The processes of a process group but its leader, where /proc lists them."""
    members = []
    for name in os.listdir("/proc") if os.path.isdir("/proc") else []:
        if name.isdigit() and int(name) != group:
            try:
                if os.getpgid(int(name)) == group:
                    members.append(int(name))
            except OSError:
                pass
    return members


def _end_group(run):
    """Ends the tool's process group: first what the tool started (the
    program, a helper), so that a tool that is a shell script runs its own
    clean-up (heaptrack removes its FIFO), then whatever is left."""
    members = _group_members(run.pid)
    for member in members:
        with contextlib.suppress(OSError):
            os.kill(member, signal.SIGTERM)
    if members:
        with contextlib.suppress(subprocess.TimeoutExpired):
            run.wait(timeout=GRACE)
    with contextlib.suppress(OSError):
        os.killpg(run.pid, signal.SIGKILL)


def _run(command, out, err, timeout, environment):
    """Runs the tool in its own process group, with no terminal input: its
    status. At the timeout the whole group ends, and TimeoutExpired."""
    group = {"start_new_session": True} if os.name == "posix" else {}
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=environment,
                          **group) as run:
        try:
            return run.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            if group:
                _end_group(run)
            else:
                run.kill()
            run.wait()
            raise


def _parser():
    parser = argparse.ArgumentParser(
        prog=f"{os.path.basename(sys.argv[0])} --run", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [JUDGE OPTIONS] [--report stderr|file] [--program PATH] [--keep DIR] "
              "[--timeout SECONDS] -- TOOL COMMAND...")
    parser.add_argument("--run", action="store_true", required=True,
                        help=f"run {PROGRAM} under TOOL COMMAND and judge the run")
    parser.add_argument("--report", choices=("stderr", "file"),
                        help=f"where the report is (default: file where the command names {REPORT}, else stderr)")
    parser.add_argument("--program", metavar="PATH", default=None,
                        help="the program to run (default: the installed blockleak)")
    parser.add_argument("--keep", metavar="DIR", help="keep lines.txt, report.txt and stderr.txt in DIR")
    parser.add_argument("--timeout", metavar="SECONDS", type=float, default=300,
                        help="seconds the run may take (default 300); then the tool's whole process group ends")
    facts.add_version(parser)
    return parser


def main(argv, judge):
    """Runs the command and returns judge(judge options + [lines, report])'s status."""
    head, command = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, [])
    options, judge_options = _parser().parse_known_args(head)
    as_json = "--json" in judge_options
    if not command:
        return facts.refuse("--run needs the tool's command after --", as_json)
    report_mode = options.report or ("file" if any(REPORT in word for word in command) else "stderr")
    if report_mode == "file" and not any(REPORT in word for word in command):
        return facts.refuse(f"--report file needs {REPORT} in the command, where the tool writes its report", as_json)
    program = options.program or default_program()
    if not program:
        return facts.refuse("no blockleak program found: name it with --program", as_json)
    if not os.path.isfile(program):
        return facts.refuse(f"--program {program}: no such program", as_json)
    if not any(PROGRAM in word for word in command):
        command = command + [PROGRAM]

    with tempfile.TemporaryDirectory() as scratch:
        keep = os.path.abspath(options.keep) if options.keep else scratch
        lines, report, stderr = (os.path.join(keep, name) for name in ("lines.txt", "report.txt", "stderr.txt"))
        if os.path.exists(keep) and not os.path.isdir(keep):
            return facts.refuse(f"--keep {options.keep} is a file, not a directory", as_json)
        try:
            os.makedirs(keep, exist_ok=True)
            # What an earlier run kept there is not this run's.
            for stale in [lines, stderr] + glob.glob(glob.escape(report) + "*"):
                if os.path.lexists(stale):
                    os.remove(stale)
            out, err = open(lines, "wb"), open(stderr, "wb")
        except OSError as error:
            return facts.refuse(f"--keep {options.keep}: cannot keep the run's files there: "
                                f"{error.strerror or error}", as_json)
        command = [word.replace(PROGRAM, program).replace(REPORT, report) for word in command]
        # The tcmalloc heap checker's heap profiles go to the scratch directory, removed with it, not to /tmp.
        environment = dict(os.environ, HEAP_CHECK_DUMP_DIRECTORY=scratch)
        try:
            with out, err:
                status = _run(command, out, err, options.timeout, environment)
        except subprocess.TimeoutExpired:
            return facts.refuse(f"{command[0]}: the run took more than {options.timeout:g} s (timed out); "
                                "its process group was ended", as_json)
        except OSError as error:
            return facts.refuse(f"{command[0]}: {error}", as_json)
        if report_mode == "stderr":
            shutil.copyfile(stderr, report)
        else:
            with open(stderr, encoding="utf-8", errors="replace") as tool_errors:
                sys.stderr.write(tool_errors.read())
            text = _report_written(report)
            if text is None:
                return facts.refuse(f"the tool wrote no report where {REPORT} said ({report}); "
                                    f"it exited with status {status}", as_json)
            with open(report, "w", encoding="utf-8") as whole:
                whole.write(text)
        print(f"ran: {subprocess.list2cmdline(command)} (exit status {status})", file=sys.stderr)
        return judge(judge_options + [lines, report])
