"""valgrind memcheck gives the known answer: at exit, and while the program
waits for its key, through memcheck's gdbserver."""

import contextlib
import os
import re
import signal
import subprocess
import tempfile
import unittest

import detector_checks
import program
import suite
import terminals
import verdict


def heap_above_4gib():
    """memcheck takes any word in the process that points into a block for a
    pointer to it. The dynamic loader keeps the cycles its relocations took
    (relocate_time) in its data, and valgrind's heap lies low, near 78
    million as a number: now and then that count falls inside a block, which
    then counts as "possibly lost". A heap above 4 GiB lies beyond any such
    count. A 32-bit program's heap cannot go there."""
    return ["--aspace-minaddr=0x100000000"] if program.address_size() == 8 else []


def report_has_possibly_lost(outcome):
    """Whether memcheck's report, which an outcome starts with, has a block
    "possibly lost"."""
    return verdict.read_valgrind(outcome[0]).totals.get("possibly lost", (0, 0)) != (0, 0)


def without_coincidence(run, possibly_lost=report_has_possibly_lost):
    """What run() gives, run again, where the heap stays below 4 GiB, when
    possibly_lost(what it gave) (see heap_above_4gib). The program never
    holds a pointer into a block's inside: a reference of its own would point
    at a block's start, make the block "still reachable", and show in every
    run, so each attempt is still checked in full."""
    return detector_checks.run_past_coincidence(run, possibly_lost, 0 if heap_above_4gib() else 2)


def check_known_answer(test, records):
    """Two definitely lost records, 10 blocks of 200 and 10 of 5000 bytes,
    each allocated in run_iteration (at its own line, where the build keeps
    debug information), called from main; any other record is a block the C
    library took for itself."""
    lost = [r for r in records if r.kind == "definitely lost"]
    detector_checks.check_sites(test, lost)
    lost.sort(key=lambda r: r.size)
    others = [r for r in records if r not in lost]
    for record in others:
        test.assertEqual(record.kind, "still reachable", record)
        test.assertFalse(record.from_program(), record)
    return lost, others


def memcheck_at_exit():
    """memcheck's report at exit, and the run."""
    with tempfile.TemporaryDirectory() as scratch:
        result, report = run_valgrind(scratch, ["--leak-check=full", "--show-leak-kinds=all",
                                                "--errors-for-leak-kinds=none", "--error-exitcode=99"]
                                      + heap_above_4gib())
        _started["program"] = True
        return report, result


@contextlib.contextmanager
def memcheck_waiting(scratch):
    """The program under memcheck, waiting for its key on a pipe, and
    monitor(*words), which sends memcheck monitor commands through vgdb
    and gives its answer."""
    prefix = os.path.join(scratch, "vgdb")
    memcheck = ["valgrind", "--vgdb=yes", f"--vgdb-prefix={prefix}",
                f"--log-file={os.path.join(scratch, 'memcheck.log')}"] + heap_above_4gib()
    # The prompt is out, straight to the pipe: the program waits.
    with program.waiting_on_pipes(memcheck + program.command()) as process:
        def monitor(*words):
            return subprocess.run(["vgdb", f"--vgdb-prefix={prefix}", f"--pid={process.pid}"]
                                  + list(words), stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=program.TIMEOUT, check=True).stdout

        yield process, monitor


def end_wait(process):
    """Ends the wait of a program under memcheck_waiting: its lines and its
    exit status."""
    process.stdin.close()  # end of input ends the wait
    _, rows = program.split_after_prompt(program.POSIX_PROMPT + program.read_bounded(process.stdout))
    return rows, process.wait(program.TIMEOUT)


def leak_check_while_waiting():
    """memcheck's leak check while the program waits, its records with
    their blocks, the program's lines, and its exit status."""
    require_valgrind_to_start()
    with tempfile.TemporaryDirectory() as scratch, memcheck_waiting(scratch) as (process, monitor):
        check = monitor("leak_check", "full", "reachable", "any")
        records = len(verdict.read_valgrind(check).records)
        blocks = monitor("block_list", f"1..{records}")
        if process.poll() is not None:
            raise AssertionError("the program stopped waiting")
        return (check, blocks) + end_wait(process)


class MemcheckAtExit(unittest.TestCase):
    def test_known_answer_and_no_other_error(self):
        report, result = without_coincidence(memcheck_at_exit)
        # Leaks aside, memcheck found nothing: no invalid access, no use of
        # uninitialised memory (those would make the status 99).
        self.assertEqual(result.returncode, 0, report)
        self.assertIn("ERROR SUMMARY: 0 errors from 0 contexts", report)
        read = verdict.read_valgrind(report)
        summary = read.totals
        self.assertEqual(summary["definitely lost"], program.TOTAL, report)
        self.assertEqual(summary["indirectly lost"], (0, 0))
        self.assertEqual(summary["possibly lost"], (0, 0))
        # Ten records, twenty blocks and the standard output buffer; the
        # records are freed, and valgrind frees the buffer at exit.
        self.assertRegex(report, r"total heap usage: 31 allocs, 11 frees,")
        check_known_answer(self, read.records)
        _, rows = program.split_after_prompt(result.stdout)
        program.check_addresses(self, rows)
        detector_checks.check_page_row(self, "valgrind memcheck, --leak-check=full", rows, report)


class MemcheckWhileWaiting(unittest.TestCase):
    def test_gdbserver_sees_the_printed_blocks_lost_during_the_wait(self):
        suite.require_tool("vgdb", "it queries memcheck while the program waits")
        check, blocks, rows, status = without_coincidence(leak_check_while_waiting)
        self.assertEqual(verdict.read_valgrind(check).totals["definitely lost"], program.TOTAL, check)
        self.assertEqual(status, 0)

        read = verdict.read_valgrind(blocks)
        lost, others = check_known_answer(self, read.records)
        program.check_addresses(self, rows)
        printed = program.printed_blocks(rows)
        listed = lost[0].addresses | lost[1].addresses
        self.assertEqual(listed, printed)
        # Besides them, only the C library's buffer for standard output.
        self.assertEqual([(r.blocks, r.allocated_at()[0]) for r in others], [(1, "_IO_file_doallocate")])
        self.assertEqual(len(others[0].addresses), 1)
        judged = detector_checks.check_exact(self, rows, read, basis="by address")
        self.assertEqual(len(judged.others), 1, judged.lines())


class QuietUnderValgrind(unittest.TestCase):
    def test_no_warning_the_program_causes(self):
        # An ioctl valgrind does not know, or a handler for a signal it keeps
        # for itself, shows as a warning in every user's report.
        require_valgrind_to_start()

        def on_null(scratch, log):
            program.run(whole_command=["valgrind", f"--log-file={log}"] + program.command())

        def on_pipe(scratch, log):
            del log
            with memcheck_waiting(scratch) as (process, _):
                program.wait_until(lambda: program.catches(process.pid, signal.SIGTERM), "the signals caught")
                end_wait(process)

        def on_terminal(scratch, log):
            del scratch
            with terminals.Terminal(whole_command=["valgrind", f"--log-file={log}"] + program.command()) as terminal:
                terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                terminal.send(b"k")
                self.assertEqual(terminal.wait(program.TIMEOUT), 0)

        for name, run in [("/dev/null", on_null), ("a pipe", on_pipe), ("a terminal", on_terminal)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                log = os.path.join(scratch, "memcheck.log")
                run(scratch, log)
                with open(log, encoding="utf-8") as report:
                    warnings = [line for line in report if "Warning:" in line]
                self.assertEqual(warnings, [])


def skip_unless_started(output):
    """valgrind starts a program only with a tool for its architecture and
    with the symbols of its dynamic loader, which for a 32-bit program on a
    64-bit system come from a package of their own; `output` is what
    valgrind wrote, on standard error and in its log."""
    package = "libc6-dbg:i386" if program.address_size() == 4 else "libc6-dbg"
    if "Fatal error at startup: a function redirection" in output:
        suite.skip(f"valgrind cannot start the program without the dynamic loader's symbols (install {package})")
    if "failed to start tool" in output:
        suite.skip(f"valgrind has no tool for this program's architecture: {output.strip()}")


def run_valgrind(scratch, tool_options):
    """The program under valgrind, and valgrind's log; the tool's own
    files are named in tool_options, inside `scratch`. The case is skipped
    where valgrind cannot start the program."""
    log = os.path.join(scratch, "valgrind.log")
    result = program.run(whole_command=["valgrind", f"--log-file={log}"] + tool_options + program.command())
    text = ""
    if os.path.exists(log):
        with open(log, encoding="utf-8") as report:
            text = report.read()
    skip_unless_started(result.stderr.decode() + text)
    return result, text


# Whether a run of this script has seen valgrind start the program; the
# run at exit, the first case, tells, and the probe is needed only without it.
_started = {"program": False}


def require_valgrind_to_start():
    if _started["program"]:
        return
    probe = subprocess.run(["valgrind", "-q", "--leak-check=no"] + program.command(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=program.TIMEOUT, check=False)
    skip_unless_started(probe.stderr.decode())
    _started["program"] = True


if __name__ == "__main__":
    suite.require_tool("valgrind", "memcheck is the detector under test")
    suite.main()
