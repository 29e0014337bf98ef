"""tcmalloc, preloaded: its heap checker, a conservative scanner that checks
at exit, gives the known answer, the objects it names are the printed
blocks, and the ten lines still arrive although the checker ends the
process from its exit hook; and while the program waits, nothing of the
program's own refers to the blocks."""

import functools
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import detector_checks
import program
import suite
from suite import options
from test_scan import ScanChecks

_LEAK = re.compile(r"^Leak of (\d+) bytes in (\d+) objects allocated from:$", re.M)
_FIRST_FRAMES = re.compile(r"^Leak of \d+ bytes .*\n\t@ [0-9a-f]+ (\S+)\n\t@ [0-9a-f]+ (\S+)$", re.M)
_OBJECT = re.compile(r"^leaked (\d+) byte object (0x[0-9a-f]+)$", re.M)
# pprof names the frames of each leak, in one run of the two: the stacks are
# the same wherever the lines go, and pprof takes a second of CPU a run.
# The checker runs it through a wrapper that removes the file pprof leaves
# in /tmp.
PPROF = shutil.which("google-pprof") or shutil.which("pprof")
PPROF_WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pprof_symbols.py")


@functools.cache
def tcmalloc_library():
    """tcmalloc (with its heap checker) for the program's word size."""
    word_size = program.address_size()
    for path in glob.glob("/usr/lib/*/libtcmalloc.so.4") + glob.glob("/usr/lib*/libtcmalloc.so.4"):
        if program.elf_address_size(path) == word_size:
            return path
    return suite.skip(f"no {8 * word_size}-bit libtcmalloc (google-perftools) is installed")


def setUpModule():  # pylint: disable=invalid-name
    tcmalloc_library()  # the whole script is skipped without it


class HeapChecker(unittest.TestCase):
    def run_checked(self, stdout, identify, symbolise):
        with tempfile.TemporaryDirectory() as dumps:
            env = dict(os.environ, LD_PRELOAD=tcmalloc_library(), HEAPCHECK="normal",
                       HEAP_CHECK_DUMP_DIRECTORY=dumps)
            if identify:
                env["HEAP_CHECK_IDENTIFY_LEAKS"] = "1"
            if symbolise and PPROF:
                env.update(PPROF_PATH=PPROF_WRAPPER, BLOCKLEAK_PPROF=PPROF)
            else:
                env["PPROF_PATH"] = "false"  # frames as addresses, and no pprof found on PATH
            return program.run(stdout=stdout, env=env)

    def check(self, result, output, identified, symbolised):
        report = result.stderr.decode()
        # The checker's own way to end a program that leaks: status 1, or
        # an abort once it has named the leaked objects.
        self.assertEqual(result.returncode, -signal.SIGABRT if identified else 1, report)
        self.assertIn(f"Leak check _main_ detected leaks of {program.TOTAL_BYTES} bytes in "
                      f"{program.TOTAL_BLOCKS} objects", report)
        self.assertEqual(sorted((int(size), int(count)) for size, count in _LEAK.findall(report)),
                         program.LEAKS, report)
        if symbolised and PPROF:
            self.assertEqual(_FIRST_FRAMES.findall(report), [("run_iteration", "main")] * 2, report)
        named = {int(address, 16): int(size) for size, address in _OBJECT.findall(report)}

        before, rows = program.split_after_prompt(output)
        self.assertEqual(before, program.POSIX_PROMPT + b"\n")
        program.check_addresses(self, rows)
        self.assertEqual(named, program.printed_blocks(rows) if identified else {})
        judged = detector_checks.check_page_row(self, "tcmalloc's heap checker, `HEAPCHECK=normal`", rows, report)
        self.assertEqual(judged.basis == "by address", identified)

    def test_leaked_objects_named_output_to_a_pipe(self):
        result = self.run_checked(subprocess.PIPE, identify=True, symbolise=True)
        self.check(result, result.stdout, identified=True, symbolised=True)

    def test_output_to_a_file(self):
        with tempfile.TemporaryFile() as output:
            result = self.run_checked(output, identify=False, symbolise=False)
            output.seek(0)
            self.check(result, output.read(), identified=False, symbolised=False)


class ScanUnderTcmalloc(ScanChecks, unittest.TestCase):
    def test_nothing_of_the_program_refers_to_the_blocks(self):
        snapshot, blocks, records = self.scan(dict(os.environ, LD_PRELOAD=tcmalloc_library()))
        self.check_registers(snapshot, blocks)
        # The allocator's own bookkeeping points at its blocks by right; the
        # program's places are its stack and its own data and bss.
        exe = os.path.realpath(options.exe)
        own = [m for m in snapshot.mappings if m.path in (exe, "[stack]")]
        self.assertIn("[stack]", [m.path for m in own])
        self.assertEqual(self.copies(snapshot, blocks, own), [])
        # And the freed records, in the allocator's memory: tcmalloc keeps a
        # freed object's words as they were, but for its free list's link,
        # so what the program left in a record (two words, the blocks'
        # addresses) is still there to be found.
        left = {f"{record:#x}": [f"{word:#x}" for word in self.words_at(snapshot, record, 2) if word in blocks]
                for record in records}
        self.assertEqual({record: words for record, words in left.items() if words}, {},
                         "freed records hold block addresses")


if __name__ == "__main__":
    suite.main()
