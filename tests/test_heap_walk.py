"""The glibc heap walk of the waiting program (tools/heap_walk.py) against
docs/heap-layout.md: on a terminal and with the output to a file, the walk
finds the chunks of the page's table in order, its report is judged
`exact`, main_arena.top points where the page says, and the picture marks
exactly the 20 printed blocks; the page's picture of this word size too.
Then the walk under malloc's tunables and checking and another allocator,
each saying what the heap holds; the program changed (tests/heap_variants),
each change judged `not exact` from the walk, naming its chunk; and the
walk refusing, at once, what it cannot walk."""

import contextlib
import dataclasses
import io
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import heap_picture
import heap_walk
import program
import suite
import terminals
import verdict
from suite import options

OUTPUTS = ("output to a file", "on a terminal")
_TOOLS = os.path.join(os.path.dirname(os.path.abspath(heap_walk.__file__)))


def page():
    with open(os.path.join(options.source_dir, "docs", "heap-layout.md"), encoding="utf-8") as text:
        return text.read()


def _table_rows(text, first_header):
    """The rows, as lists of cells, of the page's table whose first header
    cell is `first_header`."""
    lines = text.splitlines()
    start = next(index for index, line in enumerate(lines) if line.startswith(f"| {first_header} |"))
    header = [cell.strip() for cell in lines[start].strip("|").split("|")]
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append(dict(zip(header, (cell.strip() for cell in line.strip("|").split("|")))))
    return rows


def documented_chunks(bits, output):
    """The chunks the page's table lists for this word size and output, in
    order, as "kind size" ("block N size" for the program's blocks; the top
    chunk's size is "the rest")."""
    column = f"{bits}-bit, {output}"
    chunks, blocks = [], 0
    for row in _table_rows(page(), "kind"):
        kind, cell = row["kind"].strip("`"), row[column]
        repeat = re.search(r"× (\d+)$", cell)
        sizes = cell[:repeat.start()] if repeat else cell
        for _ in range(int(repeat.group(1)) if repeat else 1):
            for size in sizes.split(","):
                if kind == "block":
                    blocks += 1
                    chunks.append(f"block {blocks} {size.strip()}")
                else:
                    chunks.append(f"{kind} {size.strip()}")
    return chunks


def documented_arena_top(bits):
    row = next(row for row in _table_rows(page(), "`main_arena.top`") if "block 20" in row["`main_arena.top`"])
    return int(row[f"{bits}-bit"])


def walked_chunks(chunks):
    """The report's chunks in the page's terms: the top chunk's size as
    "the rest", each block numbered."""
    named = []
    for _, size, kind, what in chunks:
        if kind == "block":
            number = re.match(r"block (\d+):", what).group(1)
            named.append(f"block {number} {size}")
        else:
            named.append(f"{kind} {'the rest' if kind == 'top' else size}")
    return named


def walk_waiting(output, scratch):
    """Runs the program on a terminal, with its output there or to a file,
    walks its heap at the prompt (from this process: the program's
    ancestor may read it wherever a process may be traced at all), then
    presses the key. Returns the walk and the printed lines."""
    lines_path = os.path.join(scratch, "lines.txt")
    to_file = output == "output to a file"
    with terminals.Terminal(stdout=lines_path if to_file else None) as terminal:
        if to_file:
            def prompted():
                if not os.path.exists(lines_path):  # not yet opened for the program
                    return False
                with open(lines_path, "rb") as written:
                    return program.POSIX_PROMPT in written.read()
            terminal.wait_until(prompted, "the prompt in the file")
        else:
            terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
        try:
            walk = heap_walk.walk_glibc(terminal.pid)
        except heap_walk.WalkError as error:
            if "may not be read" in str(error):
                suite.skip(f"the waiting process cannot be read here ({error})")
            raise
        terminal.send(b"k")
        status = terminal.wait()
        if to_file:
            with open(lines_path, "rb") as written:
                text = written.read()
        else:
            text = terminal.drain()
    if status != 0:
        raise AssertionError(f"the program ended with status {status}: {text!r}")
    return walk, heap_walk.printed_rows(text.decode("ascii", "replace"))


def judge(test, scratch, rows, report, wanted="exact", basis="by address, sizes known to the chunk",
          as_a_user=False):
    """tools/verdict.py's word on the walk's report, from its command line:
    the verdict and basis wanted. With as_a_user=True it runs as a user
    runs it, else in this process (a Python start less). Returns the
    verdict as JSON."""
    lines, judged = os.path.join(scratch, "judged-lines.txt"), os.path.join(scratch, "report.txt")
    with open(lines, "w", encoding="ascii") as text:
        text.write("".join(" ".join(f"{address:#x}" for address in row) + "\n" for row in rows))
    with open(judged, "w", encoding="ascii") as text:
        text.write(report)
    if as_a_user:
        result = subprocess.run([sys.executable, "-S", os.path.join(_TOOLS, "verdict.py"), "--json", lines, judged],
                                capture_output=True, text=True, timeout=program.TIMEOUT, check=False)
        status, out, err = result.returncode, result.stdout, result.stderr
    else:
        with contextlib.redirect_stdout(io.StringIO()) as said, contextlib.redirect_stderr(io.StringIO()) as errors:
            status = verdict.main(["--json", lines, judged])
        out, err = said.getvalue(), errors.getvalue()
    test.assertEqual(status, 0 if wanted == "exact" else 1, out + err)
    said = json.loads(out)
    test.assertEqual((said["verdict"], said["format"], said["basis"]), (wanted, "plain", basis), report)
    return said


def walk_run(exe, scratch, environment=(), name="run"):
    """`tools/heap_walk.py --run EXE` as a user runs it, with `environment`
    added to this one's, drawing the heap too. Returns its result, the
    printed lines and the picture's text ("" where none was drawn)."""
    lines, picture = (os.path.join(scratch, f"{name}-{what}") for what in ("lines.txt", "heap.svg"))
    for stale in (lines, picture):
        with contextlib.suppress(FileNotFoundError):
            os.remove(stale)
    result = subprocess.run([sys.executable, "-S", os.path.join(_TOOLS, "heap_walk.py"), "--run", exe,
                             "--lines", lines, "--svg", picture],
                            capture_output=True, text=True, timeout=program.TIMEOUT, check=False,
                            env=dict(os.environ, **dict(environment)))
    rows, drawn = [], ""
    if os.path.exists(lines):
        with open(lines, "rb") as written:
            rows = program.split_after_prompt(written.read())[1]
    if os.path.exists(picture):
        with open(picture, encoding="utf-8") as text:
            drawn = text.read()
    return result, rows, drawn


def preloaded_missing(result):
    """The library of LD_PRELOAD that the dynamic loader could not load for
    this word size, "" where it loaded."""
    missing = re.search(r"object '([^']+)' from LD_PRELOAD cannot be preloaded", result.stderr)
    return missing.group(1) if missing else ""


CHECKING = {"LD_PRELOAD": "libc_malloc_debug.so.0", "MALLOC_CHECK_": "3"}
_RECORD = r"^# 0x[0-9a-f]+ +(?:16|32)  "
# The walk's --run under each environment: its status, and what it must
# say, where glibc's debug information (libc6-dbg) lets it read main_arena
# and where not.
ENVIRONMENTS = (
    ("default", {}, 0, [_RECORD + r"free +the record of lines 1-10, in the per-thread cache \(\d+-byte bin\)$"],
     None),
    ("tcache_count=0", {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"}, 0,
     [_RECORD + r"free +the record of lines 1-10, in main_arena's fast bin 0$"],
     [_RECORD + r"unread +the record of lines 1-10, in use or in a fast bin: not read$",
      r"^# state not read: 1 chunk \(0x[0-9a-f]+\), main_arena's fast bins are not read: glibc's debug"]),
    ("tcache_count=0:mxfast=0", {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"}, 0,
     [_RECORD + r"free +the record of lines 1-10, in main_arena's unsorted bin$"],
     [_RECORD + r"free +the record of lines 1-10, free \(the next chunk's PREV_INUSE is clear\)$"]),
    ("top_pad=0", {"GLIBC_TUNABLES": "glibc.malloc.top_pad=0"}, 0,
     [r"^# 0x[0-9a-f]+ +\d{1,4}  top +the top chunk \(free\)$"], None),
    ("top_pad=0:mmap_threshold=4096", {"GLIBC_TUNABLES": "glibc.malloc.top_pad=0:glibc.malloc.mmap_threshold=4096"}, 0,
     [r"^# 0x[0-9a-f]+ +\d+  block +block 20: 0x[0-9a-f]+, line 10's 5000-byte block \(mmapped\)$",
      r"^# 0x[0-9a-f]+ +\d+  stdout-buffer the stdout buffer, 4096 bytes .*\(mmapped\)$"], None),
    ("malloc checking", CHECKING, 0,
     [r"^# malloc's checking is on \(MALLOC_CHECK_=3\)", r"line 1's 200-byte block; 200 bytes asked for",
      r"line 10's 5000-byte block; 5000 bytes asked for"], None),
    ("glibc.malloc.check=3", {"LD_PRELOAD": "libc_malloc_debug.so.0", "GLIBC_TUNABLES": "glibc.malloc.check=3"}, 0,
     [r"^# malloc's checking is on \(glibc\.malloc\.check=3\)"], None),
    # On 32-bit [heap] is then two adjacent mappings, read as one.
    ("hugetlb=1", {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}, 0,
     [r"^# \[heap\] 0x[0-9a-f]+-0x[0-9a-f]+, \d{7,} bytes, 24 chunks"], None),
    ("jemalloc preloaded", {"LD_PRELOAD": "libjemalloc.so.2"}, 2,
     [r"^heap_walk: process \d+ has jemalloc loaded \(.*libjemalloc\.so\.2\): its blocks are not in glibc's"],
     None),
)

# The program changed (tests/heap_variants, BLOCKLEAK_VARIANT), in an
# environment: the list the judge reads must make it `not exact`, naming
# the chunk: (its variant, the environment, the verdict's list that names
# it, the chunk's address from the lines, or None for one no line prints).
VARIANTS = (
    ("one block more", "one-more", {}, "extra", None),
    # Without checking a 199-byte block's chunk is a 200-byte one's: only
    # the check bytes tell the size asked for.
    ("a 199-byte block", "199", CHECKING, "wrong_size", lambda rows: rows[0][1]),
    ("a 300-byte block", "300", {}, "wrong_size", lambda rows: rows[0][1]),
    ("the last block freed", "last-freed", {}, "missing", lambda rows: rows[-1][2]),
)


class HeapWalk(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.bits = 8 * program.address_size()
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def check_walk(self, walk, rows, output):
        """The walk's report against the page: the chunks in order, the
        judge's word, main_arena.top, the picture."""
        program.check_addresses(self, rows)
        heap_walk.classify(walk, rows)
        report = heap_walk.report(walk)
        chunks, (arena_top, arena_where) = heap_walk.read_report(report)
        self.assertEqual(walked_chunks(chunks), documented_chunks(self.bits, output),
                         f"the chunks the walk finds against docs/heap-layout.md's table ({output})")
        self.assertEqual(chunks[-1][0] + chunks[-1][1], walk.end, "the top chunk ends where the heap does")
        judge(self, self.scratch, rows, report)
        if arena_top is None:
            suite.skip_part(f"main_arena.top is not checked: {arena_where}")
        else:
            self.assertEqual(arena_top, chunks[-1][0], "main_arena.top is the top chunk's address")
            self.assertEqual(arena_top - rows[-1][2], documented_arena_top(self.bits),
                             f"bytes from block 20 to main_arena.top; the walk says {arena_where}")
        root = heap_picture.check_picture(self, heap_walk.draw(walk, rows, "a test"), rows)
        # As drawn without glibc's debug information: the longer note still on the sheet.
        unread = dataclasses.replace(walk, arena_top=None, arena_top_why="glibc's debug information is "
                                     "not installed (libc6-dbg)")
        heap_picture.check_picture(self, heap_walk.draw(unread, rows, "a test"), rows)
        if arena_top is not None:
            marker = root.find(f"{heap_picture.SVG}g[@id='main_arena.top']")
            said = " ".join(text.text for text in marker.iter(f"{heap_picture.SVG}text"))
            self.assertIn(f"{documented_arena_top(self.bits)} bytes into block 20", said, "the picture's marker")

    def test_walk_at_the_wait(self):
        for output in OUTPUTS:
            with self.subTest(output):
                walk, rows = walk_waiting(output, self.scratch)
                self.check_walk(walk, rows, output)

    def test_the_pages_command(self):
        # As the page runs it: the walk starts the program itself, and
        # draws it.
        lines, picture = (os.path.join(self.scratch, name) for name in ("run-lines.txt", "heap.svg"))
        result = subprocess.run([sys.executable, "-S", os.path.join(_TOOLS, "heap_walk.py"), "--run", options.exe,
                                 "--lines", lines, "--svg", picture],
                                capture_output=True, text=True, timeout=program.TIMEOUT, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(lines, "rb") as written:
            rows = program.split_after_prompt(written.read())[1]
        chunks, _ = heap_walk.read_report(result.stdout)
        self.assertEqual(walked_chunks(chunks), documented_chunks(self.bits, OUTPUTS[0]))
        judge(self, self.scratch, rows, result.stdout, as_a_user=True)
        with open(picture, encoding="utf-8") as drawn:
            heap_picture.check_picture(self, drawn.read(), rows)

    def test_exit_status(self):
        # 1 where the printed blocks are not where the lines say (lines of
        # another run), 2 where there is no process to walk.
        with terminals.Terminal() as terminal:
            terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
            rows = heap_walk.printed_rows(terminal.output.decode("ascii", "replace"))
            program.check_addresses(self, rows)
            other = os.path.join(self.scratch, "other-lines.txt")
            with open(other, "w", encoding="ascii") as text:
                text.write("".join(f"{row[0]:#x} {row[1] + 16:#x} {row[2] + 16:#x}\n" for row in rows))
            with open(os.devnull, "w", encoding="ascii") as quiet, contextlib.redirect_stdout(quiet):
                self.assertEqual(heap_walk.main([str(terminal.pid), other]), 1)
            terminal.send(b"k")
            self.assertEqual(terminal.wait(), 0)
        with contextlib.redirect_stderr(io.StringIO()) as said:
            self.assertEqual(heap_walk.main([str(terminal.pid), other]), 2)
        self.assertIn(f"no process {terminal.pid}", said.getvalue())

    def test_environments(self):
        for name, environment, status, said, said_without_symbols in ENVIRONMENTS:
            if name == "hugetlb=1" and self.bits != 32:
                continue  # a 64-bit [heap] stays one mapping
            with self.subTest(name):
                result, rows, drawn = walk_run(options.exe, self.scratch, environment, "environment")
                missing = preloaded_missing(result)
                if missing:
                    suite.skip_part(f"{missing} is not installed for this word size")
                    continue
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if said_without_symbols is not None and "# main_arena.top: not read" in result.stdout:
                    said = said_without_symbols
                for wanted in said:
                    self.assertRegex(result.stdout + result.stderr, re.compile(wanted, re.M))
                if status == 0:
                    judge(self, self.scratch, rows, result.stdout,
                          basis="by address" if "libc_malloc_debug" in environment.get("LD_PRELOAD", "")
                          else "by address, sizes known to the chunk")
                    heap_picture.check_picture(self, drawn, rows)

    def test_variants(self):
        variants = os.path.join(os.path.dirname(os.path.abspath(options.exe)), "tests", "heap_variants")
        if not os.path.exists(variants):
            suite.skip(f"{variants} is not built (the program's tree builds it)")
        for name, variant, environment, named_in, address in VARIANTS:
            with self.subTest(name):
                result, rows, _ = walk_run(variants, self.scratch, dict(environment, BLOCKLEAK_VARIANT=variant),
                                           "variant")
                missing = preloaded_missing(result)
                if missing:
                    suite.skip_part(f"{missing} is not installed for this word size")
                    continue
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                said = judge(self, self.scratch, rows, result.stdout, "not exact",
                             "by address" if environment else "by address, sizes known to the chunk")
                named = [item.split()[0].rstrip(":") for item in said[named_in]]
                self.assertEqual(len(named), 1, said)
                if address is None:
                    # Where no line prints it, the walk's own line names it.
                    self.assertRegex(result.stdout, rf"block +the program's, at {named[0]}, printed by no line")
                else:
                    self.assertEqual(named, [f"{address(rows):#x}"], said)
                    self.assertIn(named[0], result.stdout)

    def test_refusals(self):
        # Each at once, with its reason: the walk never waits for what
        # cannot come.
        empty = os.path.join(self.scratch, "no-lines.txt")
        open(empty, "w", encoding="ascii").close()
        with contextlib.redirect_stderr(io.StringIO()) as said:
            self.assertEqual(heap_walk.main(["--windows", os.path.join(self.scratch, "none"), empty]), 2)
        self.assertIn("holds 0 of the exe's ten lines", said.getvalue())
        with subprocess.Popen(program.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE) as ended:
            program.read_bounded(ended.stdout, len(program.POSIX_PROMPT))
            ended.stdin.close()
            program.wait_until(lambda: program.process_state(ended.pid) == "Z", "the program's end")
            with contextlib.redirect_stderr(io.StringIO()) as said:
                self.assertEqual(heap_walk.main([str(ended.pid), empty]), 2)
            self.assertIn(f"process {ended.pid} has ended (a zombie", said.getvalue())
        if not shutil.which("valgrind"):
            suite.skip_part("valgrind is not installed (the walk of a program under valgrind)")
            return
        valgrind = ["valgrind", "--tool=none", "-q", options.exe]
        with program.waiting_on_pipes(valgrind) as waiting, contextlib.redirect_stderr(io.StringIO()) as said:
            self.assertEqual(heap_walk.main([str(waiting.pid), empty]), 2)
            self.assertIn("runs under valgrind", said.getvalue())

    def test_sanitizer_builds(self):
        # The sanitizer builds of other trees, refused at once: GCC's
        # runtime is a library of its own, Clang's is linked into the
        # program. Run on its own test, after the trees are built.
        if options.tool != "sanitizers":
            raise unittest.SkipTest("run by the test that builds the sanitizer trees first")
        empty = os.path.join(self.scratch, "no-lines.txt")
        open(empty, "w", encoding="ascii").close()
        asan, clang_asan = (os.path.join(options.source_dir, "build", *tree, "blockleak")
                            for tree in (("asan",), ("toolchains", "clang-asan")))
        for name, exe, why in (("the asan build", asan, "has AddressSanitizer loaded"),
                               ("Clang's asan build", clang_asan, "is built with a sanitizer")):
            if not os.path.exists(exe):
                suite.skip_part(f"{exe} is not there ({name})")
                continue
            with self.subTest(name), program.waiting_on_pipes([exe]) as waiting, \
                    contextlib.redirect_stderr(io.StringIO()) as said:
                self.assertEqual(heap_walk.main([str(waiting.pid), empty]), 2)
                self.assertIn(why, said.getvalue())

    def test_waiting_for_the_lines(self):
        # The walk reads the heap at once, then waits for the lines while
        # the program runs: it stops once the program ends, and Ctrl-C ends
        # it, with no traceback.
        for ending, status, said in (("the program ends", 2, "has ended, and "),
                                     ("Ctrl-C", 130, "heap_walk: interrupted")):
            with self.subTest(ending):
                lines, empty = (os.path.join(self.scratch, name) for name in ("waiting-lines.txt", "no-lines.txt"))
                open(empty, "w", encoding="ascii").close()
                with open(lines, "wb") as output, subprocess.Popen(program.command(), stdin=subprocess.PIPE,
                                                                   stdout=output) as waiting:
                    program.wait_until(lambda: os.path.getsize(lines) > 0, "the prompt in the file")
                    walk = subprocess.Popen([sys.executable, "-S", os.path.join(_TOOLS, "heap_walk.py"),
                                             str(waiting.pid), empty],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    try:
                        err, deadline = "", time.monotonic() + program.step_timeout()
                        while "waiting for its ten lines" not in err and time.monotonic() < deadline:
                            if select.select([walk.stderr], [], [], deadline - time.monotonic())[0]:
                                read = os.read(walk.stderr.fileno(), 4096).decode("utf-8", "replace")
                                if not read:
                                    break
                                err += read
                        self.assertIn("waiting for its ten lines", err)
                        if ending == "Ctrl-C":
                            walk.send_signal(signal.SIGINT)
                        else:
                            waiting.kill()
                            waiting.wait()
                        self.assertEqual(walk.wait(program.TIMEOUT), status)
                        err += walk.stderr.read().decode("utf-8", "replace")
                    finally:
                        if walk.poll() is None:
                            walk.kill()
                        walk.wait()
                        walk.stderr.close()
                        waiting.kill()
                self.assertIn(said, err)
                self.assertNotIn("Traceback", err)

    def test_console_lines(self):
        # The exe's lines as Wine's console writes them on a terminal.
        rows = [(0x00B2_0000 + 32 * line, 0x00B3_0000 + 256 * line, 0x00B4_0000 + 8192 * line)
                for line in range(10)]
        text = "\x1b[?25l\x1b[2JPress any key to continue . . . \r\r\n" + "".join(
            "\x1b[K" + " ".join(f"{address:08X}" for address in row) + "\r\r\n" for row in rows) + "\x1b[?25h"
        self.assertEqual(heap_walk.printed_rows(text), rows)
        self.assertEqual(verdict.printed_rows(text), rows, "the judge reads them as the walk does")

    def test_the_pages_picture(self):
        path = os.path.join(options.source_dir, "docs", f"heap-glibc-{self.bits}.svg")
        self.assertIn(f"({os.path.basename(path)})", page(), "the page shows its picture")
        with open(path, encoding="utf-8") as drawn:
            root = heap_picture.check_picture(self, drawn.read())
        self.assertIsNotNone(root.find(f"{heap_picture.SVG}g[@id='main_arena.top']"), "main_arena.top marked")


if __name__ == "__main__":
    suite.main()
