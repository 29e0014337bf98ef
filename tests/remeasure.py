#!/usr/bin/env python3
"""Runs every row of the catalogue in docs/detectors.md on this machine and
prints, row by row, what the page claims beside what it measured: the
verdict (tools/verdict.py's first word) and the lines to grep. Rows whose
tool is not installed, or that build a tree of their own (unless --builds),
or that need a second terminal, are named as skipped.

    tests/remeasure.py [--exe build/blockleak] [--row NAME] [--builds]

--exe takes another 64-bit build (a Clang tree, another build type): the
page's commands name the 64-bit x86 libraries they preload.

Each row runs in a scratch directory of its own under the build tree
(build/remeasure/N), where build/blockleak is the program under test and
build/tests and build/asan are those of its tree, so that its files do not
meet another row's. Exit status: 0 when every row measured holds, 1 when
one does not, 77 when none could be measured.
"""

import argparse
import concurrent.futures
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
from dataclasses import dataclass, field

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import verdict  # pylint: disable=wrong-import-position

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(SOURCE, "docs", "detectors.md")
SKIPPED = 77
TIMEOUT = 60  # seconds for one row; a tool that hangs fails its row
UNATTENDED = "no command runs it unattended (see its section)"
BUILDS = "it builds a tree of its own (--builds runs it)"
VERDICTS = f"`{verdict.EXACT}`, `{verdict.TOTALS_ONLY}`, `{verdict.NOT_EXACT}` or `{verdict.REFUSED}`"


@dataclass
class Row:
    tool: str
    says: str
    command: str  # "" where no command runs the row unattended
    greps: list = field(default_factory=list)  # (line, count or None)
    claim: str = ""  # the verdict as the page words it
    word: str = ""  # its first word: the judge's


def _text(cell):
    """A cell as it reads: links as their text."""
    return re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", cell).strip()


def _cells(line):
    """The cells of a table row; `\\|` inside code is a bar of the cell's."""
    cells = re.split(r"(?<!\\)\|", line.strip().strip("|"))
    return [cell.replace("\\|", "|").strip() for cell in cells]


def read_rows(page_text):
    """The catalogue's rows: its first table, the one with the command column."""
    lines = page_text.splitlines()
    start = next(index for index, line in enumerate(lines) if line.startswith("| tool | command"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        tool, command_cell, says, claim = _cells(line)
        command, _, grep_part = command_cell.partition("; grep ")
        spans = re.findall(r"`([^`]*)`", command)
        runnable = spans[0] if spans and "build/report.txt" in spans[0] else ""
        greps = [(text, int(count) if count else None)
                 for count, text in re.findall(r"(?:(\d+) × )?`([^`]*)`", grep_part)]
        word = next((word for word in (verdict.TOTALS_ONLY, verdict.NOT_EXACT, verdict.EXACT, verdict.REFUSED)
                     if claim.startswith(word)), "")
        rows.append(Row(_text(tool), _text(says), runnable, greps, _text(claim), word))
    return rows


def _simple_commands(command):
    """The words of each simple command in a row's `a && b` command line."""
    lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    commands = [[]]
    for token in lexer:
        if token in ("&&", "||", ";", "|", "&"):
            commands.append([])
        else:
            commands[-1].append(token)
    return [words for words in commands if words]


def why_not_run(row, builds, directory):
    """Why the row cannot be measured here, or "" where it can."""
    if not row.command:
        return UNATTENDED
    built = False  # a program the command builds first is not there yet
    for words in _simple_commands(row.command):
        while words and re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]):
            name, _, value = words.pop(0).partition("=")
            if name == "LD_PRELOAD":
                for library in value.split():
                    if library.startswith("/") and not os.path.exists(library):
                        return f"{library} is not installed"
                    if "/" in library and not os.path.exists(os.path.join(directory, library)):
                        return f"{library} has not been built"
        if not words:
            continue
        if words[0] == "cmake":
            if not builds:
                return BUILDS
            built = True
        if "/" in words[0]:
            if not built and not os.path.exists(os.path.join(directory, words[0])):
                return f"{words[0]} has not been built"
        elif shutil.which(words[0]) is None:
            return f"{words[0]} is not installed"
    return ""


def prepare(directory, exe):
    """A scratch source tree: the sources linked in, and build/ holding the
    program under test and its tree's helpers."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(os.path.join(directory, "build"))
    for name in os.listdir(SOURCE):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(directory, name))
    tree = os.path.dirname(os.path.abspath(exe))
    links = {"blockleak": os.path.abspath(exe), "tests": os.path.join(tree, "tests"),
             "asan": os.path.join(SOURCE, "build", "asan")}
    for name, target in links.items():
        if os.path.exists(target):
            os.symlink(target, os.path.join(directory, "build", name))


def _no_core_dumps():
    # The heap checker ends the process by abort once it has named the leaks.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_row(row, directory):
    """Runs the row's command in `directory`; the program's lines, the
    report, and what went wrong running it ("" if nothing)."""
    process = subprocess.Popen(["bash", "-c", row.command], cwd=directory, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                               preexec_fn=_no_core_dumps)
    trouble = ""
    try:
        output, _ = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        trouble = f"no end after {TIMEOUT} s"
        output = b""
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
    texts = []
    for name in ("lines.txt", "report.txt"):
        path = os.path.join(directory, "build", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as file:
                texts.append(file.read())
        else:
            texts.append("")
            trouble = trouble or f"no build/{name}: {output.decode(errors='replace').strip()[-300:]}"
    return texts[0], texts[1], trouble


def _word_char(character):
    return character.isalnum() or character == "_"


def grep_count(text, needle):
    """How many lines hold `needle` as `grep -Fw` finds it: a match not
    next to a letter, digit or underscore on either side."""
    count = 0
    for line in text.splitlines():
        start = line.find(needle)
        while start >= 0:
            before = line[start - 1] if start else ""
            after = line[start + len(needle):start + len(needle) + 1]
            if not (before and _word_char(before)) and not (after and _word_char(after)):
                count += 1
                break
            start = line.find(needle, start + 1)
    return count


@dataclass
class Measured:
    word: str = ""
    verdict_lines: list = field(default_factory=list)
    failed_greps: list = field(default_factory=list)  # (line, wanted, found)
    trouble: str = ""

    def holds(self, row):
        return not self.trouble and self.word == row.word and not self.failed_greps


def measure(row, directory):
    if not row.word:
        return Measured(trouble=f"the page's verdict starts with none of {VERDICTS}")
    lines, report, trouble = run_row(row, directory)
    measured = Measured(trouble=trouble)
    if trouble:
        return measured
    for needle, wanted in row.greps:
        found = grep_count(report, needle)
        if (wanted is None and not found) or (wanted is not None and found != wanted):
            measured.failed_greps.append((needle, wanted, found))
    try:
        judged = verdict.judge(verdict.printed_rows(lines), verdict.read_report(report))
    except verdict.Unreadable as error:  # the judge's status 2
        measured.word, measured.verdict_lines = verdict.REFUSED, [f"{verdict.REFUSED}: {error}"]
        return measured
    except Exception as error:  # pylint: disable=broad-except  # a fault of the judge's: the row still prints
        measured.trouble = f"the judge failed: {error.__class__.__name__}: {error}"
        return measured
    measured.word, measured.verdict_lines = judged.word, judged.lines()
    return measured


def main(argv=None):
    parser = argparse.ArgumentParser(description="Re-measure the catalogue in docs/detectors.md.")
    parser.add_argument("--exe", default=os.path.join(SOURCE, "build", "blockleak"),
                        help="the program under test (default: the default build's)")
    parser.add_argument("--row", action="append", default=[],
                        help="measure only the rows whose tool names this (again for more)")
    parser.add_argument("--builds", action="store_true", help="also the rows that build a tree of their own")
    parser.add_argument("--jobs", type=int, default=4, help="rows measured side by side")
    parser.add_argument("--page", default=PAGE, help="the page whose table to measure (default: the catalogue)")
    parser.add_argument("--scratch", help="the directory for the rows' runs (default: remeasure beside the program)")
    parser.add_argument("--skip-report", default="", help=argparse.SUPPRESS)  # the test suite's
    parser.add_argument("--test-name", default="", help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if not os.path.exists(options.exe):
        print(f"{options.exe} has not been built")
        return SKIPPED
    with open(options.page, encoding="utf-8") as page:
        rows = read_rows(page.read())
    rows = [row for row in rows if not options.row or any(name in row.tool for name in options.row)]
    scratch = options.scratch or os.path.join(os.path.dirname(os.path.abspath(options.exe)), "remeasure")
    shutil.rmtree(scratch, ignore_errors=True)

    plans, skipped = [], []
    for number, row in enumerate(rows, 1):
        directory = os.path.join(scratch, str(number))
        prepare(directory, options.exe)
        reason = why_not_run(row, options.builds, directory)
        if reason:
            skipped.append((row, reason))
            shutil.rmtree(directory)
        else:
            plans.append((row, directory))
    with concurrent.futures.ThreadPoolExecutor(max(1, options.jobs)) as pool:
        results = list(pool.map(lambda plan: measure(*plan), plans))

    failed = 0
    for (row, _), measured in zip(plans, results):
        holds = measured.holds(row)
        failed += not holds
        print(f"{'holds' if holds else 'DIFFERS'}: {row.tool}")
        print(f"  page:     {row.claim}; says {row.says}")
        if measured.trouble:
            print(f"  measured: {measured.trouble}")
            continue
        print(f"  measured: {measured.verdict_lines[0]}")
        for line in measured.verdict_lines[1:]:
            print(f"            {line}")
        greps = len(row.greps)
        print(f"  grep:     {greps - len(measured.failed_greps)} of {greps} lines hold")
        for needle, wanted, found in measured.failed_greps:
            print(f"            `{needle}`: {found} lines, the page says {wanted or 'one or more'}")
    for row, reason in skipped:
        print(f"skipped: {row.tool}: {reason}")
    print(f"{len(plans) - failed} of {len(plans)} rows measured hold; {len(skipped)} skipped")
    if options.skip_report and options.test_name:
        report = os.path.join(options.skip_report, options.test_name + ".txt")
        if os.path.exists(report):
            os.remove(report)
        # For the suite's list of what did not run, and why: the rows whose
        # tool or build is missing here, not those no test runs.
        missing = [(row, reason) for row, reason in skipped if reason not in (UNATTENDED, BUILDS)]
        if missing:
            reasons = "; ".join(f"{row.tool}: {reason}" for row, reason in missing)
            with open(report, "w", encoding="utf-8") as file:
                file.write(f"{reasons}{' (those rows only; the others ran)' if plans else ''}\n")
    if not plans:
        return SKIPPED
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
