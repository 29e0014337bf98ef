"""GCC's static analyzer finds both leaks without running the program: one
-Wanalyzer-malloc-leak warning for each block, each traced back to its
allocation line. --helper is the GCC to analyse with."""

import os
import re
import subprocess
import tempfile
import unittest

import program
import suite
from suite import options

LEAK = re.compile(r"^(?:.*/)?run_iteration\.cpp:\d+:\d+: warning: .*\[-Wanalyzer-malloc-leak\]$")
ALLOCATED = re.compile(r"^(?:.*/)?run_iteration\.cpp:(\d+):\d+: note: \(\d+\) allocated here$")


class Analyzer(unittest.TestCase):
    def test_both_allocation_lines(self):
        source = os.path.join(options.source_dir, "src", "run_iteration.cpp")
        with tempfile.TemporaryDirectory() as scratch:
            # Each step of a path on a line of its own, with its place;
            # plain text, whatever the terminal.
            compiled = subprocess.run(
                [options.helper, "-std=c++17", "-O2", "-fanalyzer", "-fdiagnostics-path-format=separate-events",
                 "-fdiagnostics-color=never", "-c", source, "-o", os.path.join(scratch, "run_iteration.o")],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"),
                timeout=program.TIMEOUT, check=False)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        lines = compiled.stderr.splitlines()
        self.assertEqual(len([line for line in lines if LEAK.match(line)]), 2, compiled.stderr)
        allocated = sorted(int(match.group(1)) for match in map(ALLOCATED.match, lines) if match)
        self.assertEqual(allocated, sorted(program.allocation_lines()), compiled.stderr)


def require_gcc():
    if not options.helper:
        suite.skip("the tree's compiler is not GCC 10 or later, which has -fanalyzer")


if __name__ == "__main__":
    suite.main(require_gcc)
