"""Running the program under valgrind, for the valgrind tests: a run at
exit with valgrind's log, the program waiting under memcheck with vgdb's
monitor commands, and the run again where memcheck's heap lies low enough
to meet a coincidence (see heap_above_4gib)."""

import contextlib
import os
import subprocess

import detector_checks
import program
import suite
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
    _started["program"] = True
    return result, text


# Whether this run has seen valgrind start the program: a run at exit
# tells, and the probe is needed only without one.
_started = {"program": False}


def require_valgrind_to_start():
    if _started["program"]:
        return
    probe = subprocess.run(["valgrind", "-q", "--leak-check=no"] + program.command(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=program.TIMEOUT, check=False)
    skip_unless_started(probe.stderr.decode())
    _started["program"] = True
