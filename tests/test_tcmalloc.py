"""tcmalloc, preloaded: its heap checker, a conservative scanner that checks
at exit, gives the known answer at the two allocation sites, the objects it
names are the printed blocks, and the ten lines still arrive although the
checker ends the process from its exit hook; and while the program waits,
nothing of the program's own refers to the blocks."""

import functools
import glob
import os
import re
import signal
import subprocess
import tempfile
import unittest

import detector_checks
import program
import suite
import tcmalloc_symbols
import verdict
from suite import options
from scan_checks import ScanChecks

# A leak and its stack's first two frames, as addresses (PPROF_PATH below)
_LEAK = re.compile(r"^Leak of (\d+) bytes in (\d+) objects allocated from:\n"
                   r"\t@ ([0-9a-f]+).*\n\t@ ([0-9a-f]+)", re.M)
_OBJECT = re.compile(r"^leaked (\d+) byte object (0x[0-9a-f]+)$", re.M)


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
    def run_checked(self, stdout, identify):
        """The run's result, and the heap profile the checker leaves."""
        with tempfile.TemporaryDirectory() as dumps:
            # PPROF_PATH: the frames as addresses (no pprof), named in check
            env = dict(os.environ, LD_PRELOAD=tcmalloc_library(), HEAPCHECK="normal",
                       HEAP_CHECK_DUMP_DIRECTORY=dumps, PPROF_PATH="false")
            if identify:
                env["HEAP_CHECK_IDENTIFY_LEAKS"] = "1"
            result = program.run(stdout=stdout, env=env)
            profiles = glob.glob(os.path.join(dumps, "*.heap"))
            self.assertEqual(len(profiles), 1, result.stderr.decode())
            with open(profiles[0], encoding="ascii") as profile:
                return result, profile.read()

    def check(self, result, profile, output, identified):
        report = result.stderr.decode()
        # The checker's own way to end a program that leaks: status 1, or
        # an abort once it has named the leaked objects.
        self.assertEqual(result.returncode, -signal.SIGABRT if identified else 1, report)
        self.assertIn(f"Leak check _main_ detected leaks of {program.TOTAL_BYTES} bytes in "
                      f"{program.TOTAL_BLOCKS} objects", report)
        leaks = [(int(size), int(count), int(site, 16), int(caller, 16))
                 for size, count, site, caller in _LEAK.findall(report)]
        frames = tcmalloc_symbols.frames(profile, [address for leak in leaks for address in leak[2:]])
        detector_checks.check_sites(self, [verdict.Record("leak", size, count, [frames[site], frames[caller]])
                                           for size, count, site, caller in leaks])
        named = {int(address, 16): int(size) for size, address in _OBJECT.findall(report)}

        before, rows = program.split_after_prompt(output)
        self.assertEqual(before, program.POSIX_PROMPT + b"\n")
        program.check_addresses(self, rows)
        self.assertEqual(named, program.printed_blocks(rows) if identified else {})
        judged = detector_checks.check_page_row(self, "tcmalloc, HEAPCHECK=normal", rows, report)
        self.assertEqual(judged.basis == "by address", identified)

    def test_leaked_objects_named_output_to_a_pipe(self):
        result, profile = without_stray_word(lambda: self.run_checked(subprocess.PIPE, identify=True))
        self.check(result, profile, result.stdout, identified=True)

    def test_output_to_a_file(self):
        def run():
            with tempfile.TemporaryFile() as output:
                result, profile = self.run_checked(output, identify=False)
                output.seek(0)
                return result, profile, output.read()

        result, profile, lines = without_stray_word(run)
        self.check(result, profile, lines, identified=False)


def without_stray_word(run):
    """What run() gives, run again up to twice where the 32-bit checker
    found blocks reachable. tcmalloc hands out each block with its free
    list's link to the next still in its first word, and the program never
    writes its blocks: one word anywhere that the checker takes for a
    pointer to or into a block keeps it live, and the blocks its link leads
    to. Among the 32-bit program's words that happens now and then
    (docs/detectors.md)."""
    def missed_blocks(outcome):
        return (f"detected leaks of {program.TOTAL_BYTES} bytes in {program.TOTAL_BLOCKS} objects"
                not in outcome[0].stderr.decode())

    return detector_checks.run_past_coincidence(run, missed_blocks, 2 if program.address_size() == 4 else 0)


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
