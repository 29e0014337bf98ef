"""valgrind's tools give the known answer, each run as docs/detectors.md
runs it; --tool picks one from TOOLS: memcheck at exit and, through its
gdbserver, while the program waits; memcheck's XML report (what CI
integrations parse), its xtree of leaks and of memory, its report without
the C library's clean-up (--run-libc-freeres=no, which leaves the stdout
buffer still reachable beside the two lost records), its trace of every
call, and vgdb's who_points_at, which finds nothing pointing at or into any
of the 20 blocks; DHAT and massif."""

import os
import re
import signal
import subprocess
import tempfile

import detector_checks
import program
import suite
from suite import options
import terminals
import valgrind_runs
import verdict


def memcheck_at_exit():
    """memcheck's report at exit, and the run."""
    with tempfile.TemporaryDirectory() as scratch:
        result, report = valgrind_runs.run_valgrind(
            scratch, ["--leak-check=full", "--show-leak-kinds=all", "--errors-for-leak-kinds=none",
                      "--error-exitcode=99"] + valgrind_runs.heap_above_4gib())
        return report, result


def leak_check_while_waiting():
    """memcheck's leak check while the program waits, its records with
    their blocks, the program's lines, and its exit status."""
    valgrind_runs.require_valgrind_to_start()
    with tempfile.TemporaryDirectory() as scratch, valgrind_runs.memcheck_waiting(scratch) as (process, monitor):
        check = monitor("leak_check", "full", "reachable", "any")
        records = len(verdict.read_valgrind(check).records)
        blocks = monitor("block_list", f"1..{records}")
        if process.poll() is not None:
            raise AssertionError("the program stopped waiting")
        return (check, blocks) + valgrind_runs.end_wait(process)


def check_quiet(test):
    """No warning the program causes in memcheck's log, its output to
    /dev/null, a pipe or a terminal: an ioctl valgrind does not know, or a
    handler for a signal it keeps for itself, shows in every user's report."""
    valgrind_runs.require_valgrind_to_start()

    def on_null(scratch, log):
        del scratch
        program.run(whole_command=["valgrind", f"--log-file={log}"] + program.command())

    def on_pipe(scratch, log):
        del log
        with valgrind_runs.memcheck_waiting(scratch) as (process, _):
            program.wait_until(lambda: program.catches(process.pid, signal.SIGTERM), "the signals caught")
            valgrind_runs.end_wait(process)

    def on_terminal(scratch, log):
        del scratch
        with terminals.Terminal(whole_command=["valgrind", f"--log-file={log}"] + program.command()) as terminal:
            terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
            terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
            terminal.send(b"k")
            test.assertEqual(terminal.wait(program.TIMEOUT), 0)

    for name, run in [("/dev/null", on_null), ("a pipe", on_pipe), ("a terminal", on_terminal)]:
        with test.subTest(name), tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "memcheck.log")
            run(scratch, log)
            with open(log, encoding="utf-8") as report:
                warnings = [line for line in report if "Warning:" in line]
            test.assertEqual(warnings, [])


def memcheck(test, _):
    """The known answer and no other error at exit; through memcheck's
    gdbserver, the printed blocks lost during the wait; and no warning in
    its log."""
    report, result = valgrind_runs.without_coincidence(memcheck_at_exit)
    # Leaks aside, memcheck found nothing: no invalid access, no use of
    # uninitialised memory (those would make the status 99).
    test.assertEqual(result.returncode, 0, report)
    test.assertIn("ERROR SUMMARY: 0 errors from 0 contexts", report)
    read_report = verdict.read_valgrind(report)
    summary = read_report.totals
    test.assertEqual(summary["definitely lost"], program.TOTAL, report)
    test.assertEqual(summary["indirectly lost"], (0, 0))
    test.assertEqual(summary["possibly lost"], (0, 0))
    # Ten records, twenty blocks and the standard output buffer; the
    # records are freed, and valgrind frees the buffer at exit.
    test.assertRegex(report, r"total heap usage: 31 allocs, 11 frees,")
    valgrind_runs.check_known_answer(test, read_report.records)
    _, rows = program.split_after_prompt(result.stdout)
    program.check_addresses(test, rows)
    detector_checks.check_page_row(test, "valgrind memcheck, --leak-check=full", rows, report)

    check, blocks, rows, status = valgrind_runs.without_coincidence(leak_check_while_waiting)
    test.assertEqual(verdict.read_valgrind(check).totals["definitely lost"], program.TOTAL, check)
    test.assertEqual(status, 0)
    read_blocks = verdict.read_valgrind(blocks)
    lost, others = valgrind_runs.check_known_answer(test, read_blocks.records)
    program.check_addresses(test, rows)
    test.assertEqual(lost[0].addresses | lost[1].addresses, program.printed_blocks(rows))
    # Besides them, only the C library's buffer for standard output.
    test.assertEqual([(r.blocks, r.allocated_at()[0]) for r in others], [(1, "_IO_file_doallocate")])
    test.assertEqual(len(others[0].addresses), 1)
    judged = detector_checks.check_exact(test, rows, read_blocks, basis="by address")
    test.assertEqual(len(judged.others), 1, judged.lines())
    check_quiet(test)


def read(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


def memcheck_xml(test, scratch):
    xml = os.path.join(scratch, "memcheck.xml")

    def run():
        return valgrind_runs.run_valgrind(scratch, ["--leak-check=full", "--xml=yes", f"--xml-file={xml}"]
                            + valgrind_runs.heap_above_4gib()) + (read(xml),)

    result, _, report = valgrind_runs.without_coincidence(
        run, lambda outcome: "<kind>Leak_PossiblyLost</kind>" in outcome[2])
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind memcheck, --xml=yes", rows, report)
    # Leaks are memcheck's only findings: one error for each record.
    records = verdict.read_valgrind_xml(report).records
    test.assertEqual({record.kind for record in records}, {"Leak_DefinitelyLost"}, report)
    detector_checks.check_sites(test, records)


def memcheck_xtree(test, scratch):
    tree = os.path.join(scratch, "xtleak.kcg")

    def run():
        return valgrind_runs.run_valgrind(scratch, ["--xtree-leak=yes", f"--xtree-leak-file={tree}"]
                            + valgrind_runs.heap_above_4gib()) + (read(tree),)

    result, _, report = valgrind_runs.without_coincidence(
        run, lambda outcome: verdict.read_xtree(outcome[2]).totals["possibly lost"] != (0, 0))
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind memcheck, --xtree-leak=yes", rows, report)
    read_tree = verdict.read_xtree(report)
    records, totals = read_tree.records, read_tree.totals
    test.assertEqual(totals, {"definitely lost": program.TOTAL, "indirectly lost": (0, 0),
                              "possibly lost": (0, 0), "still reachable": (0, 0)}, report)
    detector_checks.check_sites(test, records)
    test.assertEqual({record.kind for record in records}, {"definitely lost"})


def dhat(test, scratch):
    profile = os.path.join(scratch, "dhat.out")
    result, log = valgrind_runs.run_valgrind(scratch, ["--tool=dhat", f"--dhat-out-file={profile}"])
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind DHAT", rows, read(profile))
    # In all the program's 30 blocks and the stdout buffer (valgrind frees
    # the buffer at exit); at the end only the 20.
    test.assertRegex(log, r"Total: +[\d,]+ bytes in 31 blocks")
    test.assertRegex(log, rf"At t-end: +{program.TOTAL_BYTES:,} bytes in {program.TOTAL_BLOCKS} blocks")
    detector_checks.check_sites(test, verdict.read_dhat(read(profile)).records)


def massif(test, scratch):
    profile = os.path.join(scratch, "massif.out")
    # Every snapshot detailed, so that the last one names its sites.
    result, _ = valgrind_runs.run_valgrind(scratch, ["--tool=massif", "--detailed-freq=1", f"--massif-out-file={profile}"])
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind massif, --detailed-freq=1", rows, read(profile))
    snapshot = verdict.read_massif(read(profile))
    test.assertEqual(snapshot.totals["heap"][0], program.TOTAL_BYTES)
    detector_checks.check_sites(test, snapshot.records, counts_blocks=False)


def valgrind(scratch, tool_options):
    """The program under valgrind, its heap above 4 GiB, with valgrind's log."""
    return valgrind_runs.run_valgrind(scratch, tool_options + valgrind_runs.heap_above_4gib())


def without_libc_freeres(test, scratch):
    def run():
        return valgrind(scratch, ["--leak-check=full", "--show-leak-kinds=all", "--run-libc-freeres=no"])[::-1]

    report, result = valgrind_runs.without_coincidence(run)
    program.check_finished(test, result)
    # The buffer is no longer freed at exit: one free fewer, and the
    # buffer, 4096 bytes for a pipe, found still reachable from the stream.
    test.assertRegex(report, r"total heap usage: 31 allocs, 10 frees,")
    _, others = valgrind_runs.check_known_answer(test, verdict.read_valgrind(report).records)
    test.assertEqual([(r.size, r.blocks, r.allocated_at()[0]) for r in others],
                     [(4096, 1, "_IO_file_doallocate")], report)
    _, rows = program.split_after_prompt(result.stdout)
    detector_checks.check_page_row(test, "valgrind memcheck, --run-libc-freeres=no", rows, report)


def xtree_memory(test, scratch):
    tree = os.path.join(scratch, "xtmemory.kcg")
    result, _ = valgrind(scratch, ["--xtree-memory=full", f"--xtree-memory-file={tree}"])
    program.check_finished(test, result)
    with open(tree, encoding="utf-8") as text:
        profile = text.read()
    events = re.search(r"^events: (.*)$", profile, re.M).group(1).split()
    totals = dict(zip(events, map(int, re.search(r"^totals: (.*)$", profile, re.M).group(1).split())))
    # In use at exit: the 20 blocks alone. In all: the program's 30 blocks
    # and the stdout buffer; freed: the records and the buffer.
    test.assertEqual((totals["curB"], totals["curBk"]), program.TOTAL, profile)
    test.assertEqual((totals["totBk"], totals["totFdBk"]), (31, 11), profile)
    # From the source tree, as the build's debug information names it.
    annotated = subprocess.run(["callgrind_annotate", "--show=curB,curBk", tree], stdin=subprocess.DEVNULL,
                               cwd=options.source_dir, capture_output=True, text=True, timeout=program.TIMEOUT,
                               check=True).stdout
    test.assertRegex(annotated, r"52,000 \(100\.0%\) 20 \(100\.0%\)  PROGRAM TOTALS")
    # All of it under main's one call of run_iteration.
    test.assertRegex(annotated, r"(?m)^52,000 \(100\.0%\) 20 \(100\.0%\) +run_iteration\(\);$")


def who_points_at(test, scratch):
    def attempt():
        with valgrind_runs.memcheck_waiting(scratch) as (process, monitor):
            records = verdict.read_valgrind(monitor("leak_check", "full", "reachable", "any")).records
            records = verdict.read_valgrind(monitor("block_list", f"1..{len(records)}")).records
            blocks = {address: size for record in records if record.kind == "definitely lost"
                      for address, size in record.addresses.items()}
            # One search for each block, and one for the stream's buffer,
            # in one call: each search's heading, then the pointers found.
            buffer = [address for record in records if record.kind == "still reachable"
                      for address in record.addresses]
            searches = list(blocks.items()) + [(address, 1) for address in buffer]
            words = []
            for address, size in searches:
                words += ["-c", "who_points_at", hex(address), str(size)]
            found = re.split(r"^==\d+== Searching for pointers (?:to|pointing in \d+ bytes from) (0x[0-9a-f]+)$",
                             monitor(*words[1:]), flags=re.M)[1:]
            pointers = {int(address, 16): re.findall(r"^==\d+== \*(0x[0-9a-f]+) points at ", text, re.M)
                        for address, text in zip(found[::2], found[1::2])}
            test.assertEqual(set(pointers), {address for address, _ in searches})
            to_buffer = pointers.pop(buffer[0], []) if buffer else []
            return (blocks, pointers, to_buffer) + valgrind_runs.end_wait(process)

    blocks, pointers, to_buffer, rows, status = valgrind_runs.without_coincidence(
        attempt, lambda outcome: any(outcome[1].values()))
    test.assertEqual(status, 0)
    program.check_addresses(test, rows)
    test.assertEqual(blocks, program.printed_blocks(rows))
    test.assertEqual({address: found for address, found in pointers.items() if found}, {})
    # The search does find pointers where there are some: the stream's own
    # to its buffer.
    test.assertNotEqual(to_buffer, [])


def memcheck_trace_malloc(test, scratch):
    result, trace = valgrind_runs.run_valgrind(scratch, ["--trace-malloc=yes"])
    # The program's 30 allocations and the stdout buffer, which valgrind
    # frees at exit with the records; nothing else is allocated.
    rows = program.check_finished(test, result)
    test.assertEqual(len(re.findall(r"^--\d+-- malloc\(\d+\) = 0x[0-9A-F]+$", trace, re.M)), 31, trace)
    test.assertEqual(detector_checks.left_in(verdict.read_calls(trace)), program.printed_blocks(rows))
    detector_checks.check_page_row(test, "valgrind memcheck, --trace-malloc=yes", rows, trace)


def require(*tools):
    def check():
        suite.require_tool("valgrind", f"{options.tool} is one of valgrind's tools")
        for tool, why in tools:
            suite.require_tool(tool, why)
    return check


VGDB = ("vgdb", "it queries memcheck while the program waits")
# Each tool: its case, and what must hold before it can run.
TOOLS = {
    "memcheck": (memcheck, require(VGDB)),
    "memcheck-xml": (memcheck_xml, require()),
    "memcheck-xtree": (memcheck_xtree, require()),
    "memcheck-xtree-memory": (xtree_memory, require(("callgrind_annotate", "it reads memcheck's xtree"))),
    "memcheck-libc-freeres": (without_libc_freeres, require()),
    "memcheck-trace-malloc": (memcheck_trace_malloc, require()),
    "vgdb-who-points-at": (who_points_at, require(VGDB)),
    "dhat": (dhat, require()),
    "massif": (massif, require()),
}


class KnownAnswer(suite.ToolCase):
    TOOLS = TOOLS


if __name__ == "__main__":
    suite.tool_main(TOOLS)
