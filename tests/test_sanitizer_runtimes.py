"""The program with a sanitizer's runtime in it. Preloaded into the
default build, GCC's LeakSanitizer and AddressSanitizer runtimes give the
known answer; with --tool asan-build, in the AddressSanitizer build, a
signal that the runtime handles itself (SIGSEGV, SIGBUS, SIGFPE sent from
outside) still finds the terminal restored, and the runtime's own report
still comes."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import program
import suite
import terminals
from suite import options

VERDICT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "verdict.py")

# The runtime's file, its name in the report's summary, and the exit
# status it gives a program that leaks.
RUNTIMES = [("liblsan.so.0", "LeakSanitizer", 23), ("libasan.so.8", "AddressSanitizer", 1)]


def runtime_path(name):
    """Where the compiler keeps `name` for a program of this build's word
    size, or None."""
    compiler = shutil.which("g++") or shutil.which("gcc")
    if compiler is None:
        return None
    word = ["-m32"] if program.address_size() == 4 else []
    found = subprocess.run([compiler, *word, f"-print-file-name={name}"], capture_output=True, text=True,
                           check=False).stdout.strip()
    return os.path.realpath(found) if os.path.isabs(found) and os.path.exists(found) else None


class PreloadedRuntime(unittest.TestCase):
    def setUp(self):
        if options.tool:
            self.skipTest("the preloaded runtimes are for the default build")

    def test_known_answer(self):
        here = tempfile.mkdtemp(prefix="blockleak-sanitizer-")
        self.addCleanup(shutil.rmtree, here)
        for name, summary, status in RUNTIMES:
            with self.subTest(name):
                path = runtime_path(name)
                if path is None:
                    bits = 8 * program.address_size()
                    suite.skip(f"GCC has no {bits}-bit {name} here"
                               + (" (LeakSanitizer alone is for 64-bit programs)" if bits == 32 and
                                  "lsan" in name else ""))
                lines, report = os.path.join(here, "lines.txt"), os.path.join(here, "report.txt")
                env = dict(os.environ, LD_PRELOAD=path, LSAN_OPTIONS="report_objects=1",
                           ASAN_OPTIONS="detect_leaks=1")
                with open(lines, "wb") as output, open(report, "wb") as errors:
                    result = subprocess.run(program.command(), stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=errors, env=env, timeout=program.TIMEOUT, check=False)
                with open(report, encoding="utf-8", errors="replace") as errors:
                    text = errors.read()
                self.assertEqual(result.returncode, status, text)
                self.assertIn(f"SUMMARY: {summary}: {program.TOTAL_BYTES} byte(s) leaked in "
                              f"{program.TOTAL_BLOCKS} allocation(s).", text)
                verdict = subprocess.run([sys.executable, "-S", VERDICT, lines, report], capture_output=True,
                                         text=True, timeout=program.TIMEOUT, check=False)
                self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)


class SignalTheRuntimeHandles(unittest.TestCase):
    def setUp(self):
        if options.tool != "asan-build":
            self.skipTest("for the AddressSanitizer build")

    def test_terminal_restored_before_the_runtime_reports(self):
        for signal_number in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE):
            with self.subTest(signal.Signals(signal_number).name), terminals.Terminal() as terminal:
                terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                terminal.signal(signal_number)
                self.assertEqual(terminal.wait(), 1)  # the runtime's report, and its exit
                self.assertIn(b"ERROR: AddressSanitizer", terminal.drain())
                self.assertEqual(terminal.mode(), terminal.original_mode)


if __name__ == "__main__":
    suite.main()
