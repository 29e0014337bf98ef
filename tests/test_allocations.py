"""The program's allocations and releases as they really happen, recorded by
a preloaded shim, and what the program does when an allocation fails."""

import os
import re
import select
import subprocess
import unittest

import program
import suite
from suite import options

EVENT = re.compile(rb"@@ (\w+) 0x([0-9a-f]+) 0x([0-9a-f]+) (own|lib)$")


def record_size():
    """A BlockPair: two of the program's own addresses."""
    return 2 * program.address_size()


def shim_environment(**extra):
    return dict(os.environ, LD_PRELOAD=options.shim, **extra)


def traced_run_on_terminal():
    """Runs the program with standard output on a terminal, where each line
    is written before printf returns, so the shim's records and the lines
    come out in the order they happen. Returns the exit status and the
    output lines."""
    master, slave = os.openpty()
    try:
        process = subprocess.Popen(program.command(), stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=subprocess.PIPE, env=shim_environment(BLOCKLEAK_TRACE="1"))
        os.close(slave)
        output = b""
        while True:
            ready, _, _ = select.select([master], [], [], program.TIMEOUT)
            if not ready:
                process.kill()
                raise AssertionError(f"no end of output; got {output!r}")
            try:
                data = os.read(master, 4096)
            except OSError:  # the terminal's other side has closed
                data = b""
            if not data:
                break
            output += data
        status = process.wait(program.TIMEOUT)
        process.stderr.close()
        return status, output.replace(b"\r", b"").split(b"\n")
    finally:
        os.close(master)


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
                self.assertRegex(result.stderr, rb"^blockleak: cannot allocate the block record[^\n]*\n$")
                # No wait, so no prompt; the lines printed so far still arrive.
                rows = program.parse_lines(result.stdout)
                self.assertEqual(len(rows), lines_before)
                self.assertNotIn(0, [address for row in rows for address in row])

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


if __name__ == "__main__":
    suite.main()
