"""The program's allocations and releases as they really happen, recorded by
a preloaded shim; what the program does when an allocation fails; and,
with the shim leaving copies of the blocks' addresses in the dead stack or
hiding where the stack ends, what the clear of the stale stack covers."""

import os
import re
import subprocess
import unittest

import outputs
import program
import stack_limits
import suite
from suite import options
from scan_checks import ScanChecks

EVENT = re.compile(rb"@@ (\w+) 0x([0-9a-f]+) 0x([0-9a-f]+) (own|lib)$")
# What glibc's malloc sets errno to when it fails, as perror words it.
RECORD_FAILURE = b"blockleak: cannot allocate the block record: Cannot allocate memory\n"


def record_size():
    """A BlockPair: two of the program's own addresses."""
    return 2 * program.address_size()


def shim_environment(**extra):
    return dict(os.environ, LD_PRELOAD=program.preload(options.shim), **extra)


def traced_run_on_terminal():
    """Runs the program with standard output on a terminal, where each line
    is written before printf returns, so the shim's records and the lines
    come out in the order they happen. Returns the exit status and the
    output lines."""
    result, output = outputs.run_to("a terminal", env=shim_environment(BLOCKLEAK_TRACE="1"))
    return result.returncode, output.split(b"\n")


class AllocationTrace(unittest.TestCase):
    def test_three_allocations_and_one_release_per_iteration(self):
        status, lines = traced_run_on_terminal()
        self.assertEqual(status, 0)
        events, program_lines, library_blocks = [], [], []
        for line in lines:
            event = EVENT.match(line)
            if event is None:
                if line.strip():
                    program_lines.append(line)
                    events.append(("line", line))
                continue
            what, size, block, origin = event.groups()
            if origin == b"lib":
                library_blocks.append((what, int(size, 16), int(block, 16), len(program_lines)))
            else:
                events.append((what.decode(), int(size, 16), int(block, 16)))
        # The one thing the C library takes for itself: the buffer of
        # standard output, while the first line is printed, and kept.
        self.assertEqual(len(library_blocks), 1, library_blocks)
        self.assertEqual(library_blocks[0][0], b"malloc")
        self.assertEqual(library_blocks[0][3], 0, "stdout's buffer taken after the first line")

        self.assertEqual(program_lines[-1], program.POSIX_PROMPT)
        rows = program.parse_lines(b"".join(line + b"\n" for line in program_lines[:-1]))
        program.check_addresses(self, rows)
        expected = []
        for record, small, large in rows:
            expected += [("malloc", record_size(), record), ("malloc", program.SMALL, small),
                         ("malloc", program.LARGE, large), ("line", b"%#x %#x %#x" % (record, small, large)),
                         ("free", 0, record)]
        expected.append(("line", program_lines[-1]))
        self.assertEqual(events, expected)


class FailedAllocation(unittest.TestCase):
    def run_failing(self, fail):
        return program.run(env=shim_environment(BLOCKLEAK_FAIL=fail))

    def test_record_allocation_failing_stops_the_program(self):
        for name, fail, lines_before in [("the first record", f"{record_size()}:1", 0),
                                         ("the fourth record", f"{record_size()}:4", 3)]:
            with self.subTest(name):
                result = self.run_failing(fail)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, RECORD_FAILURE)
                # No wait, so no prompt; the lines printed so far still arrive.
                rows = program.parse_lines(result.stdout)
                self.assertEqual(len(rows), lines_before)
                self.assertNotIn(0, [address for row in rows for address in row])

    def test_record_allocation_failing_wherever_output_goes(self):
        # The flush of the lines before the message meets the full device or
        # the broken pipe; the message still names the allocation's error.
        for kind in ("a terminal", "a file", "/dev/full", "a pipe whose reader is gone"):
            with self.subTest(kind):
                result, output = outputs.run_to(kind, env=shim_environment(BLOCKLEAK_FAIL=f"{record_size()}:4"))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, RECORD_FAILURE)
                if output is not None:
                    self.assertEqual(len(program.parse_lines(output)), 3)

    def test_record_allocation_failing_with_both_outputs_broken_pipes(self):
        # The message and the lines meet readers that have gone: the status
        # is still 1, not death by SIGPIPE.
        for name, fail in [("the first record", f"{record_size()}:1"), ("the fourth record", f"{record_size()}:4")]:
            with self.subTest(name):
                pipes = [os.pipe(), os.pipe()]
                for reader, _ in pipes:
                    os.close(reader)
                try:
                    status = subprocess.run(program.command(), stdin=subprocess.DEVNULL, stdout=pipes[0][1],
                                            stderr=pipes[1][1], env=shim_environment(BLOCKLEAK_FAIL=fail),
                                            timeout=program.TIMEOUT, check=False).returncode
                finally:
                    for _, writer in pipes:
                        os.close(writer)
                self.assertEqual(status, 1)

    def test_block_allocation_failing_prints_a_null_address(self):
        for name, fail, column, failing_lines in [("every small block", f"{program.SMALL}", 1, range(program.ITERATIONS)),
                                                  ("the third large block", f"{program.LARGE}:3", 2, [2])]:
            with self.subTest(name):
                result = self.run_failing(fail)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                before, rows = program.split_after_prompt(result.stdout)
                self.assertEqual(before, program.POSIX_PROMPT + b"\n")
                self.assertEqual(len(rows), program.ITERATIONS)
                self.assertIn(b"(nil)", result.stdout)
                for number, row in enumerate(rows):
                    nulls = [index for index, address in enumerate(row) if address == 0]
                    self.assertEqual(nulls, [column] if number in failing_lines else [], row)


class StaleStack(ScanChecks, unittest.TestCase):
    """The shim leaves a copy of each block's address as deep below the
    allocation as a detector's hook writes (bench/stack_depth measures how
    deep; docs/detectors.md has the figures); by the wait the clear has
    covered it, also where the stack has room for the shallow clear only."""

    def stack_copies(self, depth, limit=None, padding=0):
        env = stack_limits.padded_environment(padding, LD_PRELOAD=program.preload(options.shim), BLOCKLEAK_STALE_DEPTH=str(depth))
        snapshot, blocks, _ = self.scan(env, preexec_fn=stack_limits.limited(limit))
        return self.copies(snapshot, blocks, [mapping for mapping in snapshot.mappings if mapping.path == "[stack]"])

    def test_copies_as_deep_as_the_deepest_detector_writes_are_cleared(self):
        # On the shallow clear's stack most such copies are overwritten by
        # the wait's own frames anyway, but not all: a row of depths.
        for name, limit, padding, depths in [
                ("a roomy stack, up to heaptrack's 8 KiB", None, 0, range(4096, 8193, 1024)),
                ("16 KiB, 4 taken by the environment, up to 3.75 KiB", 16 * 1024, 4 * 1024,
                 range(2048, 3841, 128))]:
            for depth in depths:
                with self.subTest(name, depth=depth):
                    self.assertEqual(self.stack_copies(depth, limit, padding), [])

    def test_copies_below_the_clear_are_found(self):
        # What the other test sees depends on the shim's copies being where
        # a scan finds them.
        self.assertNotEqual(self.stack_copies(32 * 1024), [])


class UnknownStackTop(unittest.TestCase):
    """Where the C library cannot tell where the stack ends (no AT_EXECFN),
    nothing below main is sure: the program clears nothing, and runs in
    every layout in which the plain C program runs."""

    def test_every_layout_the_plain_program_survives(self):
        with stack_limits.PlainProgram() as plain:
            for limit in (16 * 1024, 24 * 1024):
                with self.subTest(limit=limit):
                    stack_limits.check_survives_where_plain_does(
                        self, plain, limit, LD_PRELOAD=program.preload(options.shim), BLOCKLEAK_HIDE_STACK_TOP="1")


if __name__ == "__main__":
    suite.main()
