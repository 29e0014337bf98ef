"""More of the leak tools a Linux user has at hand give the known answer,
each run as a user runs it: memcheck's XML report (what CI integrations
parse) and its xtree of leaks, DHAT, massif, and glibc's mtrace. --tool
picks the one to run from TOOLS; each checks the tool's numbers and, where
the tool names blocks, that they are the printed blocks."""

import glob
import os
import subprocess
import tempfile
import unittest

import program
import suite
from suite import options
import detector_reports as reports
import test_valgrind


def run_valgrind(scratch, tool_options):
    """The program under valgrind, and valgrind's log; the tool's own
    files are named in tool_options, inside `scratch`. The case is skipped
    where valgrind cannot start the program."""
    log = os.path.join(scratch, "valgrind.log")
    result = program.run(whole_command=["valgrind", f"--log-file={log}"] + tool_options + program.command())
    text = read(log) if os.path.exists(log) else ""
    test_valgrind.skip_unless_started(result.stderr.decode() + text)
    return result, text


def read(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


def check_sites(test, records, counts_blocks=True):
    """Two records, 10 blocks of 200 and 10 of 5000 bytes (the bytes alone
    where the tool does not count blocks), each allocated in run_iteration
    (at its own line where the build keeps debug information) called from
    main."""
    records = sorted(records, key=lambda record: record.size)
    test.assertEqual([(record.size, record.blocks if counts_blocks else program.ITERATIONS) for record in records],
                     program.LEAKS, records)
    for record, line in zip(records, program.allocation_lines()):
        reports.check_program_stack(test, record, line, program.has_debug_info())


def check_run(test, result):
    """The program ran to its end as it does without any tool."""
    test.assertEqual(result.returncode, 0, result.stderr)
    program.check_addresses(test, program.split_after_prompt(result.stdout)[1])


def memcheck_xml(test, scratch):
    xml = os.path.join(scratch, "memcheck.xml")

    def run():
        return run_valgrind(scratch, ["--leak-check=full", "--xml=yes", f"--xml-file={xml}"]
                            + test_valgrind.heap_above_4gib()) + (read(xml),)

    result, _, report = test_valgrind.without_coincidence(
        run, lambda outcome: "<kind>Leak_PossiblyLost</kind>" in outcome[2])
    check_run(test, result)
    # Leaks are memcheck's only findings: one error for each record.
    records = reports.memcheck_xml_records(report)
    test.assertEqual({record.kind for record in records}, {"Leak_DefinitelyLost"}, report)
    check_sites(test, records)


def memcheck_xtree(test, scratch):
    tree = os.path.join(scratch, "xtleak.kcg")

    def run():
        return run_valgrind(scratch, ["--xtree-leak=yes", f"--xtree-leak-file={tree}"]
                            + test_valgrind.heap_above_4gib()) + (read(tree),)

    result, _, report = test_valgrind.without_coincidence(
        run, lambda outcome: reports.xtree_leaks(outcome[2])[1]["possibly lost"] != (0, 0))
    check_run(test, result)
    records, totals = reports.xtree_leaks(report)
    test.assertEqual(totals, {"definitely lost": program.TOTAL, "indirectly lost": (0, 0),
                              "possibly lost": (0, 0), "still reachable": (0, 0)}, report)
    check_sites(test, records)
    test.assertEqual({record.kind for record in records}, {"definitely lost"})


def dhat(test, scratch):
    profile = os.path.join(scratch, "dhat.out")
    result, log = run_valgrind(scratch, ["--tool=dhat", f"--dhat-out-file={profile}"])
    check_run(test, result)
    # In all the program's 30 blocks and the stdout buffer (valgrind frees
    # the buffer at exit); at the end only the 20.
    test.assertRegex(log, r"Total: +[\d,]+ bytes in 31 blocks")
    test.assertRegex(log, rf"At t-end: +{program.TOTAL_BYTES:,} bytes in {program.TOTAL_BLOCKS} blocks")
    check_sites(test, reports.dhat_at_end(read(profile)))


def massif(test, scratch):
    profile = os.path.join(scratch, "massif.out")
    # Every snapshot detailed, so that the last one names its sites.
    result, _ = run_valgrind(scratch, ["--tool=massif", "--detailed-freq=1", f"--massif-out-file={profile}"])
    check_run(test, result)
    heap, sites = reports.massif_last_snapshot(read(profile))
    test.assertEqual(heap, program.TOTAL_BYTES)
    check_sites(test, sites, counts_blocks=False)


def mtrace(test, scratch):
    """glibc traces allocations only once mtrace() is called, which the
    helper's constructor does; the tracing itself is in libc_malloc_debug,
    preloaded first. The mtrace script names each caller by its return
    address, so an allocation shows at its own line or, where the optimiser
    puts the next statement's code right after the call, at the next."""
    trace = os.path.join(scratch, "mtrace.txt")
    result = program.run(env=dict(os.environ, MALLOC_TRACE=trace,
                                  LD_PRELOAD=f"libc_malloc_debug.so.0 {options.helper}"))
    check_run(test, result)
    test.assertEqual(result.stderr, b"")
    listed = subprocess.run(["mtrace", options.exe, trace], capture_output=True, text=True,
                            timeout=program.TIMEOUT, check=False)
    test.assertEqual(listed.returncode, 1, listed)  # the script's status when blocks are left
    blocks = reports.mtrace_not_freed(listed.stdout)
    printed = program.printed_blocks(program.split_after_prompt(result.stdout)[1])
    test.assertEqual(len(blocks), 20, listed.stdout)
    test.assertEqual({address: size for address, size, _ in blocks}, printed, listed.stdout)
    if program.has_debug_info():
        for size, line in zip(program.SIZES, program.allocation_lines()):
            callers = {caller for _, block_size, caller in blocks if block_size == size}
            test.assertEqual(len(callers), 1, callers)
            test.assertRegex(callers.pop(), rf"/src/run_iteration\.cpp:(?:{line}|{line + 1})$")


def require_valgrind():
    suite.require_tool("valgrind", f"{options.tool} is one of valgrind's tools")


def require_mtrace():
    suite.require_tool("mtrace", "the mtrace script reads glibc's trace (libc-devtools)")
    if not os.path.exists(options.helper):
        suite.skip(f"{options.helper}, which starts glibc's trace, has not been built")
    word_size = program.address_size()
    if not any(program.elf_address_size(path) == word_size for path in
               glob.glob("/usr/lib*/libc_malloc_debug.so.0") + glob.glob("/usr/lib/*/libc_malloc_debug.so.0")):
        suite.skip(f"no {8 * word_size}-bit libc_malloc_debug.so.0 (glibc 2.34 or later) is installed")


# Each tool: its case, and what must hold before it can run.
TOOLS = {
    "memcheck-xml": (memcheck_xml, require_valgrind),
    "memcheck-xtree": (memcheck_xtree, require_valgrind),
    "dhat": (dhat, require_valgrind),
    "massif": (massif, require_valgrind),
    "mtrace": (mtrace, require_mtrace),
}


class KnownAnswer(unittest.TestCase):
    def test_known_answer(self):
        with tempfile.TemporaryDirectory() as scratch:
            TOOLS[options.tool][0](self, scratch)


if __name__ == "__main__":
    suite.main(lambda: TOOLS[options.tool][1]())
