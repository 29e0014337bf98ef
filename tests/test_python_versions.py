"""The tools under the other Pythons of this machine: the tools' tests run
again under the oldest Python 3 the tools support (so that a name or a
syntax of a newer Python in tools/ fails there), and under each older one
every command stops with one line and status 2. The interpreters are
python3.N on PATH and the versions of pyenv (`pyenv root`, $PYENV_ROOT)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import facts
import suite
from suite import options

HERE = os.path.dirname(os.path.abspath(__file__))
# The tests of tools/, run again under the oldest Python they support.
TOOLS_TESTS = ("test_verdict.py", "test_run_mode.py", "test_suppressions.py", "test_heap_walk.py",
               "test_tool_commands.py")
TIMEOUT = 300  # seconds for one of those scripts, far more than one takes


def _candidates():
    paths = [shutil.which(f"python3.{minor}") for minor in range(40)] + [shutil.which("python3")]
    roots = [os.environ.get("PYENV_ROOT", "")]
    pyenv = shutil.which("pyenv")
    if pyenv:
        roots.append(subprocess.run([pyenv, "root"], capture_output=True, text=True, timeout=30,
                                    check=False).stdout.strip())
    for root in filter(None, roots):
        paths += sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))
    return [path for path in dict.fromkeys(paths) if path]


def interpreters():
    """{(3, minor): path} of the Python 3 interpreters that start here (a
    version manager's shim for a version it has not selected does not)."""
    found = {}
    for path in _candidates():
        try:
            probe = subprocess.run([path, "-E", "-S", "-c", "import sys; print(*sys.version_info[:2])"],
                                   capture_output=True, text=True, timeout=30, check=False)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0 and re.fullmatch(r"3 \d+\n", probe.stdout):
            found.setdefault(tuple(map(int, probe.stdout.split())), path)
    return found


def name(version):
    return ".".join(map(str, version))


class Pythons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.found = interpreters()

    def test_tools_tests_under_the_oldest_supported(self):
        supported = sorted(version for version in self.found if version >= facts.OLDEST_PYTHON)
        own = tuple(sys.version_info[:2])
        if not supported or supported[0] >= own:
            suite.skip(f"no Python older than the suite's own {name(own)} and at least "
                       f"{name(facts.OLDEST_PYTHON)} is installed (python3.N on PATH, pyenv)")
        oldest = self.found[supported[0]]
        arguments = ["--exe", options.exe, "--platform", options.platform, f"--emulator={options.emulator}",
                     "--source-dir", options.source_dir, "--build-type", options.build_type]

        def run(script):
            return script, subprocess.run([oldest, "-S", os.path.join(HERE, script), *arguments],
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                          timeout=TIMEOUT, check=False)
        with ThreadPoolExecutor(len(TOOLS_TESTS)) as pool:
            runs = list(pool.map(run, TOOLS_TESTS))
        for script, result in runs:
            with self.subTest(script, python=name(supported[0])):
                if result.returncode == suite.SKIP:
                    suite.skip_part(f"{script} under Python {name(supported[0])}: {result.stdout.strip()}")
                    continue
                self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])

    def test_older_pythons_stop_at_one_line(self):
        older = sorted(version for version in self.found if version < facts.OLDEST_PYTHON)
        if not older:
            suite.skip(f"no Python 3 older than {name(facts.OLDEST_PYTHON)} is installed (python3.N on PATH, pyenv)")
        for version in older:
            for tool in suite.tool_commands():
                for arguments in (["--version"], ["no-such-lines", "no-such-report"]):
                    with self.subTest(python=name(version), tool=os.path.basename(tool), arguments=arguments):
                        # -B: -E drops PYTHONPYCACHEPREFIX (3.7 knows none), and no bytecode goes in tools/.
                        run = subprocess.run([self.found[version], "-B", "-E", "-S", tool, *arguments],
                                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                             timeout=60, check=False)
                        self.assertEqual((run.returncode, run.stdout), (facts.CANNOT, ""), run.stderr)
                        self.assertRegex(run.stderr, rf"\A{re.escape(os.path.basename(tool))}: needs Python "
                                                     rf"{name(facts.OLDEST_PYTHON)} or later; this is Python "
                                                     rf"{name(version)} \([^\n]*\)\n\Z")


if __name__ == "__main__":
    suite.main()
