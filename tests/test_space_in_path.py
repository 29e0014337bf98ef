"""The source tree at a path that holds a space: build.space_tree copied it
into build/with space/ and built it there (--exe is that copy's program),
and here the copy's own suite runs the tests that hand the tree's paths to
other tools, one for each way such a path reaches a tool that splits it at
spaces. The rest of the suite does nothing with the tree's paths that
these do not; it stays out, so that this test stays cheap. Each must pass
there, or be skipped with its reason."""

import os
import re
import subprocess
import unittest

import suite
from suite import options

TIMEOUT = 300  # seconds for the copy's tests

# The copy's test: the way the tree's paths reach a tool in it.
CASES = {
    "posix.heap_walk": "the job launcher's settings, its stdout=FILE among them",
    "detectors.mtrace": "a library of the tree in LD_PRELOAD; the mtrace script's trace and shell commands",
    "detectors.heaptrack": "heaptrack's script, which splits the path -o names",
    "detectors.suppressions": "check_suppressions.py's heaptrack trace and LeakSanitizer's options",
    "detectors.remeasure": "the catalogue's rows, run by a shell in the tree",
    "detectors.uftrace": "a tool that cannot take such a path: skipped, with that reason",
}


class SpaceInPath(unittest.TestCase):
    def test_the_copy_passes(self):
        copy = os.path.dirname(os.path.dirname(os.path.abspath(options.exe)))
        self.assertRegex(copy, r"\s", "the copy's path holds no space")
        names = "|".join(re.escape(name) for name in CASES)
        run = subprocess.run(["ctest", "--preset", "default", "-R", f"^({names})$"], cwd=copy,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                             check=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        ran = dict(re.findall(r"Test +#\d+: (\S+) \.+\**\s*(Passed|Skipped)", run.stdout))
        self.assertEqual(sorted(ran), sorted(CASES), run.stdout)
        for name in sorted(name for name, outcome in ran.items() if outcome == "Skipped"):
            with open(os.path.join(copy, "build", "skipped", f"{name}.txt"), encoding="utf-8") as reason:
                suite.skip_part(f"in the copy, {name}: {reason.read().strip()}")


if __name__ == "__main__":
    suite.main()
