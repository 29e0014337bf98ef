"""tools/check_suppressions.py on a table of suppression files: what each
hides of the program's 20 blocks and of the C library's stdout buffer,
under memcheck, LeakSanitizer (GCC's runtime preloaded, or the ASan
build's own: --tool lsan runs the LeakSanitizer rows only) and heaptrack;
its status, 0 only for a file that hides the buffer and nothing else; and
a file the tool cannot take, refused with the tool's own words."""

import contextlib
import io
import os
import shutil
import tempfile
import unittest
from unittest import mock

import check_suppressions
import program
import suite
from suite import options

ALL = {200: 10, 5000: 10}
NONE = {200: 0, 5000: 0}
BUFFER_ONLY = "{\n   buffer\n   Memcheck:Leak\n   match-leak-kinds: reachable\n   fun:malloc\n   fun:_IO_file_doallocate\n}\n"
EVERY_MALLOC = "{\n   all\n   Memcheck:Leak\n   fun:malloc\n   ...\n}\n"

# The tool, the file's text, the program's blocks it hides, and whether it
# hides the buffer (None: the tool never reports it).
CASES = [
    ("lsan", "leak:libc.so*\n", ALL, None),
    ("lsan", "leak:main\n", ALL, None),
    ("lsan", "leak:_IO_file_doallocate\n", NONE, None),
    ("memcheck", EVERY_MALLOC, ALL, True),
    ("memcheck", BUFFER_ONLY, NONE, True),
    ("memcheck", "{\n   other\n   Memcheck:Leak\n   fun:no_such_function\n}\n", NONE, False),
    ("heaptrack", "leak:_IO_file_doallocate\n", NONE, True),
    ("heaptrack", "leak:run_iteration\n", ALL, True),  # the buffer's stack has run_iteration's printf
]
# Files the tool cannot take: (tool, text, the tool's words the refusal quotes).
UNREADABLE = [
    ("lsan", "no suppression here\n", "Sanitizer: failed to parse suppressions"),  # Leak- or Address-
    ("memcheck", "{\n   broken\n}\n", "FATAL: in suppressions file"),
    ("heaptrack", "no suppression here\n", "invalid suppression line: no suppression here"),
]
# What a tool says where it did not run, as the check quotes it: (tool, its
# output, the line quoted). Each from a run that failed so (LeakSanitizer
# under strace, liblsan preloaded into an ASan program, a preload not found).
FAILED_RUNS = [
    ("lsan", "==7==LeakSanitizer has encountered a fatal error.\n"
             "==7==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n",
     "==7==LeakSanitizer has encountered a fatal error."),
    ("lsan", "==9==ASan runtime does not come first in initial library list; you should either link runtime "
             "to your application or manually preload it with LD_PRELOAD.\n",
     "==9==ASan runtime does not come first in initial library list; you should either link runtime "
     "to your application or manually preload it with LD_PRELOAD."),
    ("lsan", "ERROR: ld.so: object '/no/liblsan.so.0' from LD_PRELOAD cannot be preloaded (cannot open shared "
             "object file): ignored.\n0x1 0x2 0x3\n",
     "ERROR: ld.so: object '/no/liblsan.so.0' from LD_PRELOAD cannot be preloaded (cannot open shared "
     "object file): ignored."),
    ("memcheck", "==5== FATAL: in suppressions file \"x.supp\" near line 3:\n==5==    malformed line\n"
                 "==5== exiting now.\n",
     '==5== FATAL: in suppressions file "x.supp" near line 3: malformed line'),
    ("heaptrack", "failed to open suppression file: x.supp\n", "failed to open suppression file: x.supp"),
    ("lsan", "=================================================================\n"
             "==3==ERROR: LeakSanitizer: detected memory leaks\n", None),
]
TOOLS = {"memcheck": "valgrind", "heaptrack": "heaptrack"}


def rows(table):
    """The table's rows for the tools this run is for (--tool: that one only)."""
    return [row for row in table if not options.tool or row[0] == options.tool]


def missing_tools():
    """{tool: why it cannot run here} for the tools of the table."""
    missing = {tool: f"{name} is not installed" for tool, name in TOOLS.items() if shutil.which(name) is None}
    if program.address_size() == 4:  # heaptrack would wait for ever, and leave its fifo in /tmp
        missing["heaptrack"] = "heaptrack's preload library is 64-bit and cannot trace a 32-bit program"
        missing["lsan"] = "GCC has no 32-bit liblsan.so.0 (LeakSanitizer alone is for 64-bit programs)"
    elif not check_suppressions.has_sanitizer(options.exe) and check_suppressions.liblsan() is None:
        missing["lsan"] = "GCC's liblsan.so.0 is not installed"
    return missing


class SuppressionFiles(unittest.TestCase):
    def test_cases(self):
        scratch = tempfile.mkdtemp(prefix="blockleak-suppressions-")
        self.addCleanup(shutil.rmtree, scratch)
        missing = missing_tools()
        if all(tool in missing for tool, _, _, _ in rows(CASES)):
            suite.skip("; ".join(missing.values()))
        for number, (tool, text, hidden, buffer) in enumerate(rows(CASES)):
            with self.subTest(tool=tool, file=text):
                if tool in missing:
                    suite.skip_part(missing[tool])
                    continue
                path = os.path.join(scratch, f"{number}.supp")
                with open(path, "w", encoding="utf-8") as file:
                    file.write(text)
                with tempfile.TemporaryDirectory(dir=scratch) as run:
                    lines, report = check_suppressions.run_under(tool, path, options.exe, run)
                self.assertEqual(check_suppressions.hidden(tool, lines, report), (hidden, buffer), report)
                # The command's status on that run: the tool's run is the
                # one above, once main asks for it with the same file.
                asked = []
                def the_run(*arguments):
                    asked.append(arguments[:3])
                    return lines, report
                with mock.patch.object(check_suppressions, "run_under", the_run), \
                        contextlib.redirect_stdout(io.StringIO()):
                    status = check_suppressions.main([tool, path, "--program", options.exe])
                self.assertEqual(asked, [(tool, os.path.abspath(path), options.exe)])
                self.assertEqual(status, 0 if hidden == NONE and buffer is not False else 1)

    def test_failed_runs_quoted(self):
        for tool, output, quoted in FAILED_RUNS:
            with self.subTest(tool=tool, output=output):
                self.assertEqual(check_suppressions.tool_failure(tool, output), quoted)

    def test_files_the_tool_cannot_take(self):
        missing = missing_tools()
        with tempfile.TemporaryDirectory() as scratch:
            for tool, text, words in rows(UNREADABLE):
                with self.subTest(tool=tool, file=text):
                    if tool in missing:
                        suite.skip_part(missing[tool])
                        continue
                    path = os.path.join(scratch, f"{tool}.supp")
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(text)
                    with tempfile.TemporaryFile("w+") as stderr, contextlib.redirect_stderr(stderr):
                        status = check_suppressions.main([tool, path, "--program", options.exe])
                        stderr.seek(0)
                        said = stderr.read()
                    self.assertEqual(status, 2, said)
                    self.assertIn("cannot check", said)
                    self.assertIn(words, said)


if __name__ == "__main__":
    suite.main()
