"""A live heap snapshot of the Windows exe while it waits in pause, taken as
a Windows heap tool takes one: heap_snapshot.exe (a user tool, beside the
exe) walks every heap of the process with HeapWalk from inside it (through
heap_snapshot_probe.dll) and reads the main thread's registers and live
stack from outside. The known answer: the
20 printed addresses are busy blocks of exactly 200 and 5000 bytes in the
heap that msvcrt's malloc uses, everything else there is the C runtime's
own, no copy of the 20 addresses is left in the main thread's live stack or
registers, and after the key the program still ends as always."""

import collections
import os
import re
import subprocess
import sys
import tempfile
import unittest

import heap_picture
import heap_walk
import program
import suite
import terminals
from suite import options

Block = collections.namedtuple("Block", "address size heap head")
Snapshot = collections.namedtuple("Snapshot", "crt_heap heaps blocks words")

ADDRESS_DIGITS = {"windows": 8, "windows-x64": 16}
STDOUT_BUFFER = 4096  # msvcrt's buffer for standard output on a file or pipe


def record_size():
    """sizeof(BlockPair): two addresses, each of half as many bytes as it has digits."""
    return 2 * (ADDRESS_DIGITS[options.platform] // 2)


def read_snapshot(path):
    """The helper's results, None if it left none; skips the whole script
    where it could take no snapshot."""
    crt_heap, heaps, blocks, words = None, [], [], []
    if not os.path.exists(path):
        return None
    with open(path, encoding="ascii") as results:
        for line in results:
            kind, _, rest = line.rstrip("\n").partition(" ")
            fields = rest.split()
            if kind == "unsupported":
                suite.skip(f"no heap snapshot of the waiting exe here: {rest}")
            elif kind == "crt-heap":
                crt_heap = int(fields[0], 16)
            elif kind == "heap":
                heaps.append(int(fields[0], 16))
            elif kind == "block":
                address, size, heap = (int(field, 16) for field in fields[:3])
                blocks.append(Block(address, size, heap, bytes.fromhex(fields[3])))
            elif kind == "register":
                words.append((f"register {fields[0]}", int(fields[1], 16)))
            elif kind == "stack":
                words.append((f"stack pointer + {fields[0]}", int(fields[1], 16)))
    return None if crt_heap is None else Snapshot(crt_heap, heaps, blocks, words)


def snapshot_command(results):
    """The exe started by the helper, which writes its snapshot to `results`."""
    dll = os.path.join(os.path.dirname(options.heap_snapshot), "heap_snapshot_probe.dll")
    return program.helper_command(options.heap_snapshot,
                                  [program.windows_path(path) for path in (results, dll, options.exe)])


def on_a_console(command):
    """Exit status and what the terminal showed."""
    with terminals.Terminal(whole_command=command) as terminal:
        status = terminal.wait()
        return status, terminal.drain()


def to_a_file(command):
    """The run's result and what it wrote to the file."""
    with tempfile.TemporaryFile() as output:
        result = program.run(whole_command=command, stdout=output)
        output.seek(0)
        return result, output.read()


class HeapAtTheWait(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # Both snapshots are taken here, before any test: where none can be
        # taken the script must end as skipped, which it cannot from inside
        # a test.
        scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(scratch.cleanup)
        cls.runs, cls.results = {}, {}
        for name, run in (("console", on_a_console), ("file", to_a_file)):
            results = cls.results[name] = os.path.join(scratch.name, name + ".txt")
            cls.runs[name] = run(snapshot_command(results)) + (read_snapshot(results),)

    def check_snapshot(self, snapshot, rows, output_pending):
        self.assertIsNotNone(snapshot, "the helper wrote no snapshot")
        self.assertNotEqual(snapshot.crt_heap, 0, "msvcrt names no heap of its own")
        self.assertIn(snapshot.crt_heap, snapshot.heaps)
        crt = [block for block in snapshot.blocks if block.heap == snapshot.crt_heap]

        # The 20 printed blocks, exactly, and nothing else of the program's:
        # no other block of their sizes, no record left behind.
        program_sized = sorted((f"{block.address:#x}", block.size) for block in crt
                               if block.size in program.SIZES)
        printed = sorted((f"{address:#x}", size) for address, size in program.printed_blocks(rows).items())
        self.assertEqual(program_sized, printed, "the blocks of 200 and 5000 bytes in the C runtime's heap")
        records = {row[0] for row in rows}
        kept = [f"{block.address:#x}" for block in crt if block.address in records and block.size == record_size()]
        self.assertEqual(kept, [], "records still allocated")

        # The C runtime's buffer for standard output holds the lines still
        # to be written; on a console nothing is pending.
        digits = ADDRESS_DIGITS[options.platform]
        first_line = b" ".join(b"%0*X" % (digits, address) for address in rows[0]) + b"\n"
        shown = min(len(first_line), len(snapshot.blocks[0].head))
        buffers = [block.size for block in crt if block.head[:shown] == first_line[:shown]]
        self.assertEqual(buffers, [STDOUT_BUFFER] if output_pending else [])

        # A conservative scanner starts from the live stack and the
        # registers: no word there may point into one of the 20 blocks.
        leaked = program.printed_blocks(rows).items()
        copies = [f"{where}: {value:#x}" for where, value in snapshot.words
                  if any(start <= value < start + size for start, size in leaked)]
        self.assertEqual(copies, [], "copies of the block addresses in the main thread's stack or registers")

    def console_rows(self):
        status, output, _ = self.runs["console"]
        self.assertEqual(status, 0, output)
        line = program.line_pattern(b"\n").pattern
        match = re.match(b"(?P<lines>(?:" + line + b"){%d})(?P<prompt>.*\\S)" % program.ITERATIONS, output, re.S)
        self.assertIsNotNone(match, output)
        rows = program.parse_lines(match.group("lines").replace(b"\n", program.newline()))
        program.check_addresses(self, rows)
        return rows

    def test_on_a_console(self):
        self.check_snapshot(self.runs["console"][2], self.console_rows(), output_pending=False)

    def test_output_to_a_file(self):
        result, output, snapshot = self.runs["file"]
        program.check_good_run(self, result, output)
        self.check_snapshot(snapshot, program.split_after_prompt(output)[1], output_pending=True)

    def test_the_walks_picture(self):
        # tools/heap_walk.py draws the C runtime's heap from the snapshot:
        # the 20 blocks marked, the stdout buffer where output is pending.
        for name, rows in (("console", self.console_rows()),
                           ("file", program.split_after_prompt(self.runs["file"][1])[1])):
            with self.subTest(name):
                walk = heap_walk.read_windows_snapshot(self.results[name], rows)
                kinds = [chunk.kind for chunk in walk.chunks]
                self.assertEqual((kinds.count("block"), kinds.count("stdout-buffer")), (20, int(name == "file")))
                heap_picture.check_picture(self, heap_walk.draw(walk, rows, "a test"), rows)
        if options.platform == "windows":
            path = os.path.join(options.source_dir, "docs", "heap-windows-x86.svg")
            with open(path, encoding="utf-8") as drawn:
                heap_picture.check_picture(self, drawn.read())

    def test_installed_beside_the_exe(self):
        # A user's tool: installed beside the exe (as the ZIP holds it),
        # where tools/heap_walk.py --run finds it.
        cmake = suite.require_tool("cmake", "it installs the tree")
        tree = os.path.dirname(os.path.abspath(options.exe))
        with tempfile.TemporaryDirectory() as prefix:
            installed = subprocess.run([cmake, "--install", tree, "--prefix", prefix, "--component", "program"],
                                       capture_output=True, text=True, timeout=program.TIMEOUT, check=False)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            bin_dir = os.path.join(prefix, "bin")
            self.assertEqual(sorted(os.listdir(bin_dir)),
                             ["blockleak.exe", "heap_snapshot.exe", "heap_snapshot_probe.dll"])
            walked = subprocess.run([sys.executable, "-S", os.path.join(os.path.dirname(heap_walk.__file__),
                                                                        "heap_walk.py"),
                                     "--run", os.path.join(bin_dir, "blockleak.exe")],
                                    capture_output=True, text=True, timeout=program.TIMEOUT, check=False)
            self.assertEqual(walked.returncode, 0, walked.stdout + walked.stderr)
            self.assertIn("msvcrt's heap", walked.stdout)


if __name__ == "__main__":
    suite.main()
