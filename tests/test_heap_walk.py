"""The glibc heap walk of the waiting program (tools/heap_walk.py) against
docs/heap-layout.md: on a terminal and with the output to a file, the walk
finds the chunks of the page's table in order, its report is judged
`exact`, main_arena.top points where the page says, and the picture marks
exactly the 20 printed blocks; the page's picture of this word size too."""

import contextlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import heap_picture
import heap_walk
import program
import suite
import terminals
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


def judge(test, scratch, rows, report):
    """tools/verdict.py's word on the walk's report, as a user runs it."""
    lines, judged = os.path.join(scratch, "judged-lines.txt"), os.path.join(scratch, "report.txt")
    with open(lines, "w", encoding="ascii") as text:
        text.write("".join(" ".join(f"{address:#x}" for address in row) + "\n" for row in rows))
    with open(judged, "w", encoding="ascii") as text:
        text.write(report)
    result = subprocess.run([sys.executable, "-S", os.path.join(_TOOLS, "verdict.py"), "--json", lines, judged],
                            capture_output=True, text=True, timeout=program.TIMEOUT, check=False)
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    verdict = json.loads(result.stdout)
    test.assertEqual((verdict["verdict"], verdict["format"], verdict["basis"]), ("exact", "plain", "by address"))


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
        judge(self, self.scratch, rows, result.stdout)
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

    def test_the_pages_picture(self):
        path = os.path.join(options.source_dir, "docs", f"heap-glibc-{self.bits}.svg")
        self.assertIn(f"({os.path.basename(path)})", page(), "the page shows its picture")
        with open(path, encoding="utf-8") as drawn:
            root = heap_picture.check_picture(self, drawn.read())
        self.assertIsNotNone(root.find(f"{heap_picture.SVG}g[@id='main_arena.top']"), "main_arena.top marked")


if __name__ == "__main__":
    suite.main()
