"""tools/check_suppressions.py on a table of suppression files: what each
hides of the program's 20 blocks and of the C library's stdout buffer,
under memcheck, LeakSanitizer (GCC's runtime preloaded) and heaptrack; and
its status, 0 only for a file that hides the buffer and nothing else."""

import os
import shutil
import tempfile
import unittest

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
TOOLS = {"memcheck": "valgrind", "heaptrack": "heaptrack"}


class SuppressionFiles(unittest.TestCase):
    def test_cases(self):
        scratch = tempfile.mkdtemp(prefix="blockleak-suppressions-")
        self.addCleanup(shutil.rmtree, scratch)
        missing = {tool: f"{name} is not installed" for tool, name in TOOLS.items() if shutil.which(name) is None}
        if program.address_size() == 4:  # heaptrack would wait for ever, and leave its fifo in /tmp
            missing["heaptrack"] = "heaptrack's preload library is 64-bit and cannot trace a 32-bit program"
            missing["lsan"] = "GCC has no 32-bit liblsan.so.0 (LeakSanitizer alone is for 64-bit programs)"
        elif check_suppressions.liblsan() is None:
            missing["lsan"] = "GCC's liblsan.so.0 is not installed"
        if all(tool in missing for tool, _, _, _ in CASES):
            suite.skip("; ".join(missing.values()))
        for number, (tool, text, hidden, buffer) in enumerate(CASES):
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
                status = check_suppressions.main([tool, path, "--program", options.exe])
                self.assertEqual(status, 0 if hidden == NONE and buffer is not False else 1)


if __name__ == "__main__":
    suite.main()
