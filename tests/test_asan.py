"""The AddressSanitizer build, and with --tool lsan a build with
LeakSanitizer alone: LeakSanitizer's report gives the known answer, its
leaked objects are the printed blocks, and the ten lines arrive even though
the sanitizer ends the process from its own exit hook."""

import os
import re
import subprocess
import tempfile
import unittest

import detector_checks
import program
import suite
from suite import options
import verdict

# The runtime each build links, as its summary names it, and the exit
# status it gives a program that leaks: AddressSanitizer's own, or
# LeakSanitizer's.
SANITIZERS = {"asan": ("AddressSanitizer", 1), "lsan": ("LeakSanitizer", 23)}
# Each build's row in the catalogue.
ROWS = {"asan": "LeakSanitizer, the asan build", "lsan": "LeakSanitizer, -fsanitize=leak"}


def unsymbolized(report):
    """Where the runtime named no function, only modules and offsets (it
    found no llvm-symbolizer, as Clang's runtime needs), why, with the
    package to install; else None."""
    frames = re.findall(r"^ +#\d+ 0x[0-9a-f]+ +(.*)$", report, re.M)
    if not frames or any(not frame.startswith("(") for frame in frames):
        return None
    return ("the sanitizer runtime named no function in its report, only modules and offsets: "
            "it found no llvm-symbolizer on PATH (install llvm)")


def run_sanitized(stdout):
    env = dict(os.environ, LSAN_OPTIONS="report_objects=1", ASAN_OPTIONS="detect_leaks=1")
    return program.run(stdout=stdout, env=env)


class LeakSanitizer(unittest.TestCase):
    def check_report(self, result, output):
        report = result.stderr.decode()
        if unsymbolized(report):
            suite.skip(unsymbolized(report))
        runtime, status = SANITIZERS[options.tool or "asan"]
        # The leaks set the sanitizer's exit status; nothing else but the
        # leak report may appear.
        self.assertEqual(result.returncode, status, report)
        self.assertEqual(report.count("ERROR: "), 1, report)
        self.assertIn("ERROR: LeakSanitizer: detected memory leaks", report)
        self.assertIn(f"SUMMARY: {runtime}: {program.TOTAL_BYTES} byte(s) leaked in "
                      f"{program.TOTAL_BLOCKS} allocation(s).", report)

        records = sorted(verdict.read_lsan(report).records, key=lambda r: r.size)
        self.assertEqual([r.kind for r in records], ["Direct", "Direct"])
        detector_checks.check_sites(self, records)

        # The lines are delivered, after the prompt, and name the leaked objects.
        before, rows = program.split_after_prompt(output)
        self.assertEqual(before, program.POSIX_PROMPT + b"\n")
        program.check_addresses(self, rows)
        printed = program.printed_blocks(rows)
        self.assertEqual(records[0].addresses | records[1].addresses, printed)
        detector_checks.check_page_row(self, ROWS[options.tool or "asan"], rows, report)

    def test_output_to_a_pipe(self):
        result = run_sanitized(subprocess.PIPE)
        self.check_report(result, result.stdout)

    def test_output_to_a_file(self):
        with tempfile.TemporaryFile() as output:
            result = run_sanitized(output)
            output.seek(0)
            self.check_report(result, output.read())


    def test_without_symbolizer_a_skip(self):
        # A runtime that cannot name its frames (as symbolize=0 makes it)
        # is a skip that names the package, never a failed site check.
        for symbolize, skipped in (("1", False), ("0", True)):
            with self.subTest(symbolize=symbolize):
                result = program.run(env=dict(os.environ, LSAN_OPTIONS=f"symbolize={symbolize}",
                                              ASAN_OPTIONS="detect_leaks=1"))
                reason = unsymbolized(result.stderr.decode())
                self.assertEqual(bool(reason), skipped, result.stderr.decode())
                if skipped:
                    self.assertIn("install llvm", reason)

if __name__ == "__main__":
    suite.main()
