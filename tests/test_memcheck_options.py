"""memcheck's other views of the same heap give the known answer, each run
as docs/detectors.md runs it; --tool picks one from TOOLS:
--run-libc-freeres=no, which leaves the C library's stdout buffer to be
found still reachable beside the two lost records; --xtree-memory=full, the
heap in use at exit; and, while the program waits, vgdb's who_points_at,
which finds nothing pointing at or into any of the 20 blocks."""

import os
import re
import subprocess

import detector_checks
import program
import suite
from suite import options
import test_valgrind
import verdict


def valgrind(scratch, tool_options):
    """The program under valgrind, its heap above 4 GiB, with valgrind's log."""
    return test_valgrind.run_valgrind(scratch, tool_options + test_valgrind.heap_above_4gib())


def without_libc_freeres(test, scratch):
    def run():
        return valgrind(scratch, ["--leak-check=full", "--show-leak-kinds=all", "--run-libc-freeres=no"])[::-1]

    report, result = test_valgrind.without_coincidence(run)
    program.check_finished(test, result)
    # The buffer is no longer freed at exit: one free fewer, and the
    # buffer, 4096 bytes for a pipe, found still reachable from the stream.
    test.assertRegex(report, r"total heap usage: 31 allocs, 10 frees,")
    _, others = test_valgrind.check_known_answer(test, verdict.read_valgrind(report).records)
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
    annotated = subprocess.run(["callgrind_annotate", "--show=curB,curBk", tree], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=program.TIMEOUT, check=True).stdout
    test.assertRegex(annotated, r"52,000 \(100\.0%\) 20 \(100\.0%\)  PROGRAM TOTALS")
    # All of it under main's one call of run_iteration.
    test.assertRegex(annotated, r"(?m)^52,000 \(100\.0%\) 20 \(100\.0%\) +run_iteration\(\);$")


def who_points_at(test, scratch):
    def attempt():
        with test_valgrind.memcheck_waiting(scratch) as (process, monitor):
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
            return (blocks, pointers, to_buffer) + test_valgrind.end_wait(process)

    blocks, pointers, to_buffer, rows, status = test_valgrind.without_coincidence(
        attempt, lambda outcome: any(outcome[1].values()))
    test.assertEqual(status, 0)
    program.check_addresses(test, rows)
    test.assertEqual(blocks, program.printed_blocks(rows))
    test.assertEqual({address: found for address, found in pointers.items() if found}, {})
    # The search does find pointers where there are some: the stream's own
    # to its buffer.
    test.assertNotEqual(to_buffer, [])


def require_vgdb():
    suite.require_tool("valgrind", "memcheck is the detector under test")
    suite.require_tool("vgdb", "it queries memcheck while the program waits")


# Each tool: its case, and what must hold before it can run.
TOOLS = {
    "memcheck-libc-freeres": (without_libc_freeres,
                              lambda: suite.require_tool("valgrind", "memcheck is the detector under test")),
    "memcheck-xtree-memory": (xtree_memory,
                              lambda: suite.require_tool("callgrind_annotate", "it reads memcheck's xtree")),
    "vgdb-who-points-at": (who_points_at, require_vgdb),
}


class KnownAnswer(suite.ToolCase):
    TOOLS = TOOLS


if __name__ == "__main__":
    suite.tool_main(TOOLS)
