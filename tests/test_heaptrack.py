"""heaptrack on the native build: the 20 leaked allocations come from
run_iteration; whatever else it lists leaked is the C library's."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import detector_checks
import program
import suite
import verdict


def preload_library():
    """The library heaptrack preloads into the program, where the heaptrack
    script expects it (beside it, in ../lib/heaptrack), or None."""
    script = os.path.realpath(shutil.which("heaptrack"))
    path = os.path.normpath(os.path.join(os.path.dirname(script), "..", "lib", "heaptrack",
                                         "libheaptrack_preload.so"))
    return path if os.path.exists(path) else None


def run_bounded(args, cwd=None):
    """Runs heaptrack in a session of its own: when the traced program never
    reports back, heaptrack waits for it for ever, and its helpers with it;
    the whole group goes on timeout."""
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True, cwd=cwd)
    try:
        output, stderr = process.communicate(timeout=program.TIMEOUT)
        return process.returncode, output, stderr
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(program.TIMEOUT)


class Heaptrack(unittest.TestCase):
    def test_leaks_from_run_iteration(self):
        suite.require_tool("heaptrack_print", "it reads heaptrack's data")
        with tempfile.TemporaryDirectory() as scratch:
            # Its script splits the path -o names at spaces: the name alone,
            # in the directory the trace goes to.
            status, output, stderr = run_bounded(["heaptrack", "-o", "trace"] + program.command(), cwd=scratch)
            self.assertEqual(status, 0, stderr)
            trace, = glob.glob(os.path.join(scratch, "trace*"))
            # As a user reads it: where the build has no line information,
            # its default output merges both sites under one heading, with a
            # record for each backtrace below it.
            printed = subprocess.run(["heaptrack_print", "-f", trace, "--print-leaks", "1"],
                                     capture_output=True, text=True, timeout=program.TIMEOUT, check=True).stdout
        rows = verdict.printed_rows(output.decode())  # heaptrack's own lines among them
        program.check_addresses(self, rows)
        detector_checks.check_page_row(self, "heaptrack", rows, printed)
        leaks = verdict.read_heaptrack(printed).records
        ours = [leak for leak in leaks if leak.from_program()]
        detector_checks.check_sites(self, ours)
        others = [leak for leak in leaks if leak not in ours]
        # Whatever else it lists is the C library's: its stdout buffer.
        self.assertEqual([(leak.blocks, leak.from_program()) for leak in others], [(1, False)], printed)


def require_matching_preload():
    """heaptrack traces through a library preloaded into the program; the
    dynamic loader ignores one of the other word size, and heaptrack then
    waits for a trace that never comes."""
    library = preload_library()
    if library is None:
        return  # let the run itself tell
    library_size, program_size = program.elf_address_size(library), program.address_size()
    if library_size is not None and library_size != program_size:
        suite.skip(f"heaptrack's preload library {library} is {8 * library_size}-bit and cannot be "
                   f"loaded into a {8 * program_size}-bit program")


if __name__ == "__main__":
    suite.require_tool("heaptrack", "heaptrack is the detector under test")
    suite.main(require_matching_preload)
