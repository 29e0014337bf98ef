"""heaptrack on the native build: the 20 leaked allocations come from
run_iteration; whatever else it lists leaked is the C library's."""

import glob
import os
import subprocess
import tempfile
import unittest

import blockleak_test as bt
import detector_reports as reports


class Heaptrack(unittest.TestCase):
    def test_leaks_from_run_iteration(self):
        bt.require_tool("heaptrack_print", "it reads heaptrack's data")
        with tempfile.TemporaryDirectory() as scratch:
            result = subprocess.run(["heaptrack", "-o", os.path.join(scratch, "trace")] + bt.command(),
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=bt.TIMEOUT,
                                    check=False)
            self.assertEqual(result.returncode, 0, result.stderr)
            trace, = glob.glob(os.path.join(scratch, "trace*"))
            printed = subprocess.run(["heaptrack_print", "-f", trace, "--print-leaks", "1",
                                      "--merge-backtraces", "0", "--print-peaks", "0",
                                      "--print-allocators", "0", "--print-temporary", "0"],
                                     capture_output=True, text=True, timeout=bt.TIMEOUT, check=True).stdout
        leaks = reports.heaptrack_leaks(printed)
        ours = sorted((leak for leak in leaks if leak.from_program()), key=lambda leak: leak.size)
        self.assertEqual([(leak.size, leak.blocks) for leak in ours], [(2000, 10), (50000, 10)], printed)
        for leak, line in zip(ours, bt.allocation_lines()):
            function, location = leak.allocated_at()
            self.assertEqual(function, "run_iteration()")
            self.assertIn(f"run_iteration.cpp:{line}", location)
        others = [leak for leak in leaks if leak not in ours]
        for leak in others:
            self.assertIn("libc.so", leak.allocated_at()[1], leak)


if __name__ == "__main__":
    bt.require_tool("heaptrack", "heaptrack is the detector under test")
    bt.main()
