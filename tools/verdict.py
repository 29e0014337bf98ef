#!/usr/bin/env python3
"""The verdict on a leak tool's report of one run of blockleak.

    tools/verdict.py LINES REPORT [--format FORMAT] [--json] [--source DIR]
    tools/verdict.py [--format FORMAT] [--json] --run [...] -- TOOL COMMAND

LINES holds the program's ten lines of three addresses (anything else in
the file is passed over), REPORT the tool's report of the same run ("-"
for standard input). "exact" (status 0): the report lists the 20 printed
blocks, 10 of 200 and 10 of 5000 bytes, at their lines, and nothing else
leaked; "totals only" or "not exact" (status 1), naming what is missing,
extra, of a wrong size, at a wrong site, suppressed or contradicted;
refused (status 2): the input cannot be judged, and why.

Every block the report lists as leaked is the program's and must be one
of the 20 at its line, unless the report shows it is not leaked (still
reachable, possibly or indirectly lost) or is the C library's stdout
buffer: 1, 2, 4 or 8 KiB at a stack through stdio, or in traced calls
the first printf's allocation never freed. A size alone is no evidence;
anything else is extra, and the verdict says whose it looks like.
The rules in full: blockleak-verdict(1).

Sites: the 200-byte blocks come from the line of run_iteration.cpp that
calls malloc(small_size), the 5000-byte blocks from the next, in
run_iteration called from main. The lines are read from the source tree
beside the judge (or --source), else from the installed known-answer.json,
else the ones this file keeps. Where a
report names lines, a block at another line is at a wrong site; where it
names only functions, the functions are judged; where it names none, the
verdict says so. mtrace names the line of the return address, which may be
the next one.

Each report is checked against itself: its summaries against its records
(memcheck's LEAK SUMMARY and in use at exit, LeakSanitizer's SUMMARY and
objects, the tcmalloc checker's total and objects, heaptrack_print's total
leaked), a record or a block listed twice, memcheck's loss records. Blocks
of the program's that a report lists as indirectly lost, possibly lost or
reachable are missing. Where a report counts what suppressions hid
(memcheck's suppressed:, LeakSanitizer's Suppressions used:,
heaptrack_print's suppressed leaks:), those of the program's 20 are named
as suppressed, not missing.

In full: every block a report lists as leaked (or, for tools that list
every block not freed, every such block) is the program's and must be one of the 20 at
its line, unless the report shows otherwise: it classes the block as not
leaked (still reachable, possibly lost, in use by a reference), or shows
it to be the C library's stdout buffer. The buffer is one block of 1024,
2048, 4096 or 8192 bytes (glibc takes the output's st_blksize, at most
BUFSIZ: 1024 on a terminal, 4096 on most files and pipes) at a stack
through stdio: _IO_file_doallocate or _IO_doallocbuf, or frames of the C
library up to printf (where the report names modules only, the C
library's frames called from the program's); in a trace of calls, the
allocation that follows the first line's three, not made by the program
(ltrace's `blockleak->` is), and not freed. A size alone is no evidence.
Anything else is extra, whatever it names: another function or file of
the program's, a run_iteration of another namespace or directory, a frame
without a symbol, the C library, the loader, another library, the tool's
own runtime; the verdict says whose it looks like.

Where the report lists blocks by address (LeakSanitizer with
report_objects=1, valgrind's block_list, the tcmalloc checker with
HEAP_CHECK_IDENTIFY_LEAKS=1, mtrace, dmalloc, traced calls, a plain list),
each printed block is looked up, and a record of the program's that only
counts blocks is extra; where it gives only records of so many blocks and
bytes at a site, the counts are judged, and a record whose blocks cannot
be told apart by size leaves the verdict at "totals only".

Dr. Memory's results.txt and the C runtime debug heap's leak dump are read
from their documented formats, and checked on samples written from them
only: none of those tools runs in the test suite.

A plain list is one block a line: an address (0x and hex digits, or eight
or sixteen hex digits) and optionally its size, as `0x55d4c2a3c2c0 200`,
`0x55d4c2a3c2c0[200]` or `0x55d4c2a3c2c0 (200 bytes)`; `#` starts a
comment. Any other line means the report is in no format the judge reads.
"""

import facts  # first: it stops an older Python with one line

import argparse
import json
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Callable, Optional
from xml.etree import ElementTree

import run_mode
from facts import ITERATIONS, LARGE, REFUSED, SMALL, printed_rows
# The allocator's own frames, which some tools list above its caller.
ALLOCATOR = re.compile(r"^(?:[\w.]+!)?(?:__interceptor_|__GI___libc_|__libc_|tc_|je_|replace_|___?)?"
                       r"(?:malloc|calloc|realloc|operator new(?:\[\])?)\b")
# The kinds of record that say a block is not (or not surely) leaked, and
# those that no block of the program's may be: it has no pointers into its
# blocks, so none is reached through another.
NOT_LOST = {"still reachable", "possibly lost", "Leak_StillReachable", "Leak_PossiblyLost",
            "indirectly lost", "Indirect", "Leak_IndirectlyLost"}
NEVER = {"indirectly lost", "Indirect", "Leak_IndirectlyLost"}
UNKNOWN_FUNCTIONS = ("", "??", "???", "unknown")

EXACT, TOTALS_ONLY, NOT_EXACT = "exact", "totals only", "not exact"
JSON_VERSION = facts.JSON_VERSION

# The lines of run_iteration.cpp that allocate each size, where neither the
# source tree beside the judge nor an installed known-answer.json is at hand.
# The suite checks them against the source.
SOURCE_FILE = "run_iteration.cpp"
ALLOCATION_LINES = {SMALL: 26, LARGE: 27}
_HERE = os.path.dirname(os.path.realpath(__file__))  # an installed command is a link to it
_SOURCE = os.path.join(os.path.dirname(_HERE), "src")
_KNOWN_ANSWER = os.path.join(os.path.dirname(_HERE), "known-answer.json")  # installed: in share/blockleak/


class Unreadable(ValueError):
    """A report the judge cannot read, or will not judge: status 2."""


def allocation_lines(source=_SOURCE, known_answer=_KNOWN_ANSWER):
    """{size: line} of the two `malloc(` lines of run_iteration.cpp in the
    source directory `source`; else those of the installed known answer
    (where its build named lines); else ALLOCATION_LINES."""
    found = {}
    try:
        with open(os.path.join(source, SOURCE_FILE), encoding="utf-8") as text:
            for number, line in enumerate(text, 1):
                match = re.search(r"\bmalloc\((small|large)_size\)", line)
                if match:
                    found[SMALL if match.group(1) == "small" else LARGE] = number
    except OSError:
        try:
            with open(known_answer, encoding="utf-8") as answer:
                found = {group["size"]: group["site"]["line"] for group in json.load(answer)["groups"]}
        except (OSError, ValueError, KeyError, TypeError):
            pass
    if sorted(found) == [SMALL, LARGE] and all(isinstance(line, int) for line in found.values()):
        return found
    return dict(ALLOCATION_LINES)


def _function(name):
    """A frame's function without parameters, clone suffix or module, its
    namespaces kept (alt::run_iteration is not run_iteration); "" where
    unknown (`??`, a bare address)."""
    name = re.sub(r"\s*\[clone .*\]$", "", name.strip()).split("!")[-1]  # Windows tools: module!function
    if name in UNKNOWN_FUNCTIONS or re.fullmatch(r"0x[0-9a-fA-F]+", name):
        return ""
    return re.match(r"[\w:~]*", name).group(0)


# Whose a frame is, by what the report shows of it: the module it lies in,
# or the function's own name where the tool names no module. A frame in
# none of these, with a function named, is the program's.
_RUNTIME = re.compile(r"(?:^|[/\\(\s])(?:lib(?:[almt]san|hwasan|ubsan|tcmalloc|profiler|heaptrack|dmalloc|jemalloc"
                      r"|mimalloc|duma|efence|leaktracer|gc|c_malloc_debug)[\w.+-]*\.so|vgpreload_[\w-]+\.so"
                      r"|(?:drmemorylib|dynamorio)\.dll)|^(?:__(?:asan|lsan|sanitizer|interceptor|ubsan)_"
                      r"|__(?:asan|lsan|sanitizer)::|tcmalloc::|MallocHook|HeapLeakChecker|heaptrack_|vg_)", re.I)
_LOADER = re.compile(r"(?:^|[/\\(\s])ld(?:-linux[\w.-]*|-[\d.]+)?\.so(?:\.\d+)?|^_dl_|^dl_main$")
_LIBC = re.compile(r"(?:^|[/\\(\s])libc(?:\.so(?:\.6)?|-[\d.]+\.so)\b|^_IO_|^__libc_|^__GI_|^_?_?printf$"
                   r"|(?:^|[/\\(\s])(?:msvcrt|ucrtbase)\w*\.dll", re.I)
_LIBRARY = re.compile(r"\.(?:so(?:\.[\d.]+)?|dll|dylib)\b", re.I)
_SOURCE_LINE = re.compile(r"\.(?:cpp|cc|cxx|c|h|hpp)[:(]\d+")
WHOSE = {"runtime": "the tool's own runtime's", "loader": "the dynamic loader's", "libc": "the C library's",
         "library": "another library's", "unsymbolised": "the program's, at a frame without a symbol",
         "program": "the program's", "unknown": "at a frame the report does not name"}


def whose_frame(function, location):
    """A key of WHOSE for a frame (function, location)."""
    name = _function(function)
    for key, pattern in (("runtime", _RUNTIME), ("loader", _LOADER), ("libc", _LIBC)):
        if pattern.search(location) or pattern.search(name):
            return key
    if _LIBRARY.search(location):
        return "library"
    if name or _SOURCE_LINE.search(location):
        return "program"
    if location.strip(" ()?:") and not re.fullmatch(r"0x[0-9a-fA-F]+|.*\bunknown\b.*", location.strip()):
        return "unsymbolised"  # a module of no library's: the program's executable
    return "unknown"


# Where the report shows the C library's stdio taking a block: glibc's
# stdout buffer, taken in the first printf.
_STDIO_ALLOCATION = re.compile(r"^(?:__GI_)?_IO_(?:file_doallocate|doallocbuf)$|^_IO_new_file_doallocate$")
_PRINTF = re.compile(r"^(?:__GI_|_IO_|__)?v?f?printf(?:_chk|_internal)?$|^__vfprintf_internal$|^printf_positional$")


@dataclass
class Record:
    """What a tool reports of blocks allocated at one place: so many blocks
    (None where it counts none) and bytes in all, or single blocks by
    address."""
    kind: str
    size: Optional[int]
    blocks: Optional[int]
    frames: list = field(default_factory=list)  # (function, location), innermost first
    addresses: dict = field(default_factory=dict)  # address -> size (None where not given)
    rounding: float = 0  # how far the size may be from the true one
    covered: bool = False  # its blocks are listed by address in another record
    return_lines: bool = False  # the line given is the return address's (mtrace): it may be the next

    def stack(self):
        """The frames from the allocator's caller out: the allocator's own
        frames left out, and the tool's runtime's under them, unless the
        stack holds nothing else (a block of the tool's own)."""
        start = 0
        while start < len(self.frames) and ALLOCATOR.match(self.frames[start][0]):
            start += 1
        inner = start
        while inner < len(self.frames) and whose_frame(*self.frames[inner]) == "runtime":
            inner += 1
        return self.frames[inner:] if inner < len(self.frames) else self.frames[start:]

    def site(self):
        """The frame that called the allocator, ("", "") where unknown."""
        stack = self.stack()
        return stack[0] if stack else ("", "")

    allocated_at = site

    def whose(self):
        """A key of WHOSE for the site; None where the report names none."""
        if self.kind == "crt block":  # the debug C runtime's own block
            return "libc"
        stack = self.stack()
        return whose_frame(*stack[0]) if stack else None

    def from_program(self):
        """Whether the site is the program's (True) or a library's (False);
        None where the report names no site, or a frame it cannot place."""
        return {None: None, "unknown": None, "program": True, "unsymbolised": True}.get(self.whose(), False)

    def stdio(self):
        """Whether the stack shows the C library's stdio taking the block:
        _IO_file_doallocate or _IO_doallocbuf; or frames of the C library
        from the allocator's caller to printf; or, where the report names no
        function (only modules), frames of the C library called from the
        program's, whose only call into it there is printf. The debug C
        runtime marks its own blocks (crt blocks)."""
        if self.kind == "crt block":
            return True
        stack = self.stack()
        names = [_function(function) for function, _ in stack]
        if any(_STDIO_ALLOCATION.match(name) for name in names):
            return True
        libc = 0
        while libc < len(stack) and whose_frame(*stack[libc]) == "libc":
            libc += 1
        if not libc or libc == len(stack):
            return False
        if any(_PRINTF.match(name) for name in names[:libc]):
            return True
        return not any(names) and whose_frame(*stack[libc]) in ("program", "unsymbolised")

    def lost(self):
        return self.kind not in NOT_LOST


@dataclass
class Report:
    format: str
    records: list = field(default_factory=list)
    totals: dict = field(default_factory=dict)  # what the tool sums up, where it does
    problems: list = field(default_factory=list)  # where the report contradicts itself
    suppressed: Optional[tuple] = None  # (bytes or None, blocks or None) a suppression hid
    calls: Optional[list] = None  # a trace's allocations in order: [address, size, caller or None, freed]
    said: bool = False  # it says something of the heap even without records ("No memory leaks.")
    chunk_bits: int = 0  # a glibc heap walk's word size, where its sizes are its chunks' usable bytes

    def check_sum(self, what, records, total):
        """A problem where `total` (bytes, blocks) is not what `records` add up to."""
        found = (sum(record.size for record in records), sum(record.blocks for record in records))
        if total is not None and tuple(total) != found:
            self.problems.append(f"{what} says {total[0]} bytes in {total[1]} blocks; "
                                 f"its records add up to {found[0]} bytes in {found[1]} blocks")


# The known site's file as a report names it: alone, or in a directory
# src/ (src/alt/run_iteration.cpp is another file).
_NAMED_FILE = re.compile(r"(?:^|[\s(])((?:[^\s(]*[/\\])?)run_iteration\.cpp:(\d+)")


def known_line(location):
    """The line of src/run_iteration.cpp a location names, or None."""
    match = _NAMED_FILE.search(location)
    if not match or match.group(1) and not re.search(r"(?:^|[/\\])src[/\\]$", match.group(1)):
        return None
    return int(match.group(2))


def judge_site(record, size, lines):
    """How far the report names where the record's blocks of `size` were
    allocated ("line", "function" or None), and what is wrong there ("" if
    nothing): at the line of `lines` for the size, in run_iteration (no
    other namespace's), called from main."""
    frames = record.stack()
    if not frames:
        return None, ""
    function, location = frames[0]
    name = _function(function)
    expected = lines[size]
    line = known_line(location)
    owner = whose_frame(function, location)
    if owner not in ("program", "unsymbolised", "unknown"):
        return "function", f"at {function or location}, {WHOSE[owner]}"
    if line is not None:
        level = "line"
        if line not in ((expected, expected + 1) if record.return_lines else (expected,)):
            return level, (f"at {SOURCE_FILE}:{line}, where the {size}-byte blocks are allocated "
                           f"at line {expected}")
    elif _SOURCE_LINE.search(location):
        return "line", f"at {location}, where the {size}-byte blocks are allocated at src/{SOURCE_FILE}:{expected}"
    elif name:
        level = "function"
    else:
        return None, ""
    if name and name != "run_iteration":
        return level, f"in {name}, where the {size}-byte blocks are allocated in run_iteration"
    caller = _function(frames[1][0]) if len(frames) > 1 else ""
    if caller and caller != "main":
        return level, f"run_iteration called from {caller}, where main calls it"
    return level, ""


def printed_blocks(rows):
    """The leaked blocks the lines name, each with its size."""
    return {row[1]: SMALL for row in rows} | {row[2]: LARGE for row in rows}


def _number(text):
    return int(text.replace(",", ""))


# valgrind's text: a log, or what vgdb's leak_check and block_list print.
_VALGRIND_RECORD = re.compile(
    r"==\d+== ([\d,]+) (?:\(([\d,]+) direct, [\d,]+ indirect\) )?bytes in ([\d,]+) blocks are "
    r"(definitely lost|indirectly lost|possibly lost|still reachable) in loss record ([\d,]+) of ([\d,]+)")
_VALGRIND_FRAME = re.compile(r"==\d+== +(?:at|by) 0x[0-9A-Fa-f]+: (.*?)(?: \((.*)\))?$")
_VALGRIND_BLOCK = re.compile(r"==\d+== +(0x[0-9A-Fa-f]+)\[(\d+)\]")
_VALGRIND_SUMMARY = re.compile(
    r"(definitely lost|indirectly lost|possibly lost|still reachable|suppressed): ([\d,]+) bytes in ([\d,]+) blocks")


def read_valgrind(text):
    """memcheck's loss records, with the blocks block_list lists under them,
    and its summaries, checked against the records."""
    records, seen, current, frames_open = {}, {}, None, False
    direct, of = {}, set()
    report = Report("valgrind")
    for line in text.splitlines():
        match = _VALGRIND_RECORD.match(line)
        if match:
            size, direct_size, blocks, kind, number, records_in_all = match.groups()
            header = (size, blocks, kind)
            of.add(records_in_all)
            number = _number(number)
            if not 1 <= number <= _number(records_in_all):
                report.problems.append(f"loss record {number} of {records_in_all} is no record of so many")
            if number in records and seen[number][0] != header:
                report.problems.append(f"loss record {number} of {records_in_all} is listed twice, "
                                       "with other counts")
            seen.setdefault(number, [header, 0])[1] += 1
            current = records.setdefault(number, Record(kind, _number(size), _number(blocks)))
            direct[number] = _number(direct_size or size)
            frames_open = not current.frames
            continue
        if current is None:
            continue
        frame = _VALGRIND_FRAME.match(line)
        if frame and frames_open:
            current.frames.append((frame.group(1), frame.group(2) or ""))
            continue
        frames_open = False
        block = _VALGRIND_BLOCK.match(line)
        if block:
            current.addresses[int(block.group(1), 16)] = int(block.group(2))
    for number, (_, times) in seen.items():
        if times > 1:
            report.problems.append(f"loss record {number} is listed {times} times")
    if len(of) > 1:
        report.problems.append(f"the loss records are numbered of {' and of '.join(sorted(of))}")
    totals = {kind: (_number(size), _number(blocks)) for kind, size, blocks in _VALGRIND_SUMMARY.findall(text)}
    report.records, report.totals = [records[number] for number in sorted(records)], totals
    for number, record in records.items():
        if record.addresses and direct[number] == record.size and (
                len(record.addresses) != record.blocks or sum(record.addresses.values()) != record.size):
            report.problems.append(f"loss record {number} counts {record.size} bytes in {record.blocks} "
                                   f"blocks, and lists {len(record.addresses)} blocks of "
                                   f"{sum(record.addresses.values())} bytes")
    for kind in {record.kind for record in records.values()}:
        if kind in totals:
            found = [number for number, record in records.items() if record.kind == kind]
            report.check_sum(f"the summary's {kind}", [Record(kind, direct[number], records[number].blocks)
                                                       for number in found], totals[kind])
    in_use = _in_use_at_exit(text, report, totals)
    if "suppressed" in totals:
        report.suppressed = totals["suppressed"]
    report.said = bool(totals or in_use or "no leaks are possible" in text)
    at_end = re.search(r"==\d+== At t-end: +([\d,]+) bytes in ([\d,]+) blocks", text)
    if not records and at_end:  # DHAT's summary
        report.records.append(Record("at t-end", _number(at_end.group(1)), _number(at_end.group(2))))
    elif not records and "definitely lost" in totals:  # the summary alone, without --leak-check=full
        for kind in ("definitely lost", "indirectly lost"):
            if totals.get(kind, (0, 0))[1]:
                report.records.append(Record(kind, *totals[kind]))
    return report


def _in_use_at_exit(text, report, totals):
    """memcheck's `in use at exit`, checked against its LEAK SUMMARY."""
    in_use = re.search(r"==\d+== +in use at exit: ([\d,]+) bytes in ([\d,]+) blocks", text)
    if in_use and len(totals) == 5:
        report.check_sum("in use at exit", [Record(kind, *counts) for kind, counts in totals.items()],
                         (_number(in_use.group(1)), _number(in_use.group(2))))
    return in_use and (_number(in_use.group(1)), _number(in_use.group(2)))


def read_valgrind_xml(text):
    report = Report("valgrind-xml", said=True)
    for error in ElementTree.fromstring(text).iter("error"):
        frames = []
        for frame in error.iter("frame"):
            location = frame.findtext("obj", "")
            if frame.find("file") is not None:
                path = "/".join(part for part in (frame.findtext("dir"), frame.findtext("file")) if part)
                location = f"{path}:{frame.findtext('line')}"
            frames.append((frame.findtext("fn", "???"), location))
        kind = error.findtext("kind")
        if not kind.startswith("Leak_"):
            raise Unreadable(f"memcheck found an error that is no leak: {kind}")
        record = Record(kind, int(error.findtext("xwhat/leakedbytes", "0")),
                        int(error.findtext("xwhat/leakedblocks", "0")), frames)
        said = re.match(r"([\d,]+) (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes in ([\d,]+) blocks are "
                        r"(\w+ ?\w+)", error.findtext("xwhat/text", ""))
        if said and ((_number(said.group(1)), _number(said.group(2))) != (record.size, record.blocks)
                     or said.group(3).title().replace(" ", "") != kind[len("Leak_"):]):
            report.problems.append(f"a record's text says {said.group(0)}; its counts are {record.size} "
                                   f"bytes in {record.blocks} blocks, {kind}")
        report.records.append(record)
    return report


_LSAN_RECORD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
# A frame: `in function file:line`, or with symbolize=0 the module alone,
# `(/path/blockleak+0x36cc)`.
_LSAN_FRAME = re.compile(r"^ +#\d+ 0x[0-9a-f]+ (?:in (\S+(?:\(\))?) ?(.*)| +\((.*)\))$")
_LSAN_OBJECT = re.compile(r"^(0x[0-9a-f]+) \((\d+) bytes\)$")


def read_lsan(text):
    """LeakSanitizer's records, with the objects report_objects=1 lists
    under them, its SUMMARY and the suppressions it used, checked against
    the records."""
    report, current = Report("lsan"), None
    for line in text.splitlines():
        match = _LSAN_RECORD.match(line)
        if match:
            current = Record(match.group(1), int(match.group(2)), int(match.group(3)))
            report.records.append(current)
            continue
        if current is None:
            continue
        frame = _LSAN_FRAME.match(line)
        if frame and not current.addresses:
            current.frames.append((frame.group(1) or "", frame.group(2) or frame.group(3) or ""))
            continue
        leaked = _LSAN_OBJECT.match(line)
        if leaked:
            if int(leaked.group(1), 16) in current.addresses:
                report.problems.append(f"{leaked.group(1)} is listed twice under one record")
            current.addresses[int(leaked.group(1), 16)] = int(leaked.group(2))
    for record in report.records:
        if record.addresses and (len(record.addresses), sum(record.addresses.values())) != (record.blocks,
                                                                                           record.size):
            report.problems.append(f"a record of {record.size} byte(s) in {record.blocks} object(s) lists "
                                   f"{len(record.addresses)} objects of {sum(record.addresses.values())} bytes")
    stacks = [(record.kind, record.size, record.blocks, tuple(record.frames)) for record in report.records]
    if len(set(stacks)) < len(stacks):
        report.problems.append("a record is listed twice, at the same stack")
    summary = re.search(r"SUMMARY: \w+: (\d+) byte\(s\) leaked in (\d+) allocation\(s\)", text)
    if summary:
        report.totals["leaked"] = (int(summary.group(1)), int(summary.group(2)))
        report.check_sum("its SUMMARY", report.records, report.totals["leaked"])
    used = re.search(r"^Suppressions used:\n *count +bytes +template\n((?: *\d+ +\d+ .*\n?)*)", text, re.M)
    if used:
        counts = [line.split()[:2] for line in used.group(1).splitlines()]
        report.suppressed = (sum(int(size) for _, size in counts), sum(int(count) for count, _ in counts))
    # Its first line alone is no report: it says nothing where nothing leaked.
    report.said = report.said or bool(report.totals) or report.suppressed is not None
    return report


_HEAPTRACK_RECORD = re.compile(r"^([\d.]+)([KMG]?)B? leaked over (\d+) calls from(:?)$")
_UNITS = {"": 1, "K": 1000, "M": 1000 ** 2, "G": 1000 ** 3}


def _rounding(value, unit):
    """How far heaptrack_print's `value` of `unit` may be from the true
    size: half its last digit's worth."""
    decimals = len(value.partition(".")[2])
    return 0.5 * 10 ** -decimals * _UNITS[unit] if decimals or unit else 0


def read_heaptrack(text):
    """heaptrack_print's MEMORY LEAKS: a heading for each place, its frames
    below it, and, where it merges backtraces (its default), a record for
    each backtrace under it, ending in a colon, with the callers below; each
    counts the calls made there. The sizes are rounded to their unit's
    decimals shown."""
    report, heading, record, inside = Report("heaptrack"), None, None, False
    below_heading = {}  # id of a heading -> (the heading, its backtraces' records)
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.strip() == "MEMORY LEAKS":
            inside = True
            continue
        if not inside:
            continue
        if line and not line.startswith(" ") and line.isupper():
            break  # the next section
        match = _HEAPTRACK_RECORD.match(line)
        if match:
            value, unit, calls, colon = match.groups()
            record = Record("leaked", round(float(value) * _UNITS[unit]), int(calls),
                            rounding=_rounding(value, unit))
            if colon and heading is not None:
                heading.covered = True  # the heading stands for its backtraces, listed below it
                record.frames = heading.frames[:1]
                below_heading.setdefault(id(heading), (heading, []))[1].append(record)
            else:
                heading = record
            report.records.append(record)
            continue
        stripped = line.strip()
        if record is None or not stripped or stripped.startswith(("at ", "in ")):
            continue
        # A frame's function, then `at file:line` and `in module` where known.
        below = [line.strip() for line in lines[index + 1:index + 3]]
        at = below[0][3:] if below and below[0].startswith("at ") else ""
        module = next((line[3:] for line in below[:1 + bool(at)] if line.startswith("in ")), "")
        record.frames.append((stripped, f"{at} in {module}".strip() if module else at))
    report.records = [record for record in report.records if not record.covered]
    for heading, backtraces in below_heading.values():
        # Its calls count the freed ones too (a Release build's one place
        # holds the records'); its bytes are its backtraces'.
        size = sum(record.size for record in backtraces)
        if abs(size - heading.size) > heading.rounding + sum(record.rounding for record in backtraces) + 1e-6:
            report.problems.append(f"a heading of {heading.size} bytes leaked holds backtraces of {size} bytes")
    for name, key in (("total memory leaked", "leaked"), ("suppressed leaks", "suppressed")):
        match = re.search(rf"^{name}: ([\d.]+)([KMG]?)B?$", text, re.M)
        if match:
            value, unit = match.groups()
            report.totals[key] = (round(float(value) * _UNITS[unit]), None)
            report.said = True
            rounding = _rounding(value, unit)
            if key == "suppressed":
                report.suppressed = (report.totals[key][0], None)
            elif inside:
                found = sum(record.size for record in report.records)
                if abs(found - report.totals[key][0]) > rounding + sum(r.rounding for r in report.records) + 1e-6:
                    report.problems.append(f"it says {value}{unit}B leaked in all; its records add up to "
                                           f"{found} bytes")
    return report


_TCMALLOC_RECORD = re.compile(r"^Leak of (\d+) bytes in (\d+) objects allocated from:$")
_TCMALLOC_FRAME = re.compile(r"^\s+@ ([0-9a-fx]+)(?: (.*))?$")
_TCMALLOC_OBJECT = re.compile(r"^leaked (\d+) byte object (0x[0-9a-f]+)$")


def read_tcmalloc(text):
    """The heap checker's leaks (HEAPCHECK=normal, or draconian), and the
    objects it names with HEAP_CHECK_IDENTIFY_LEAKS=1; the frames are named
    only where PPROF_PATH finds pprof."""
    report, current, objects = Report("tcmalloc"), None, {}
    for line in text.splitlines():
        match = _TCMALLOC_RECORD.match(line)
        if match:
            current = Record("leak", int(match.group(1)), int(match.group(2)))
            report.records.append(current)
            continue
        frame = _TCMALLOC_FRAME.match(line)
        if frame and current is not None:
            address = frame.group(1) if frame.group(1).startswith("0x") else "0x" + frame.group(1)
            current.frames.append((frame.group(2) or address, ""))
            continue
        current = None
        leaked = _TCMALLOC_OBJECT.match(line)
        if leaked:
            objects[int(leaked.group(2), 16)] = int(leaked.group(1))
    summary = re.search(r"detected leaks of (\d+) bytes in (\d+) objects", text)
    report.said = summary is not None or "No leaks found" in text
    if summary:
        report.totals["leaked"] = (int(summary.group(1)), int(summary.group(2)))
        if len(report.records) < 20:  # it shows at most 20 records (HEAP_CHECK_MAX_LEAKS)
            report.check_sum("its summary", report.records, report.totals["leaked"])
    if objects:  # named one by one, apart from their records
        listed = Record("leak", sum(objects.values()), len(objects), addresses=objects)
        if summary:
            report.check_sum("its summary", [listed], report.totals["leaked"])
        for record in report.records:
            record.covered = True
        report.records.append(listed)
    return report


_PROFILE_RECORD = re.compile(r"^\s*(\d+):\s+(\d+) \[\s*\d+:\s+\d+\] @((?: 0x[0-9a-f]+)*)$", re.M)
_MAPPING = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s+(\S.*)$", re.M)


def read_tcmalloc_profile(text):
    """A tcmalloc heap profile (HEAPPROFILE): the objects in use at each
    stack, each address placed in a module by the profile's own map of the
    process (the frames are named by module alone)."""
    mappings = [(int(start, 16), int(end, 16), path) for start, end, path in _MAPPING.findall(text)]
    report = Report("tcmalloc-profile", said=True)
    for objects, size, stack in _PROFILE_RECORD.findall(text):
        if not int(objects):
            continue
        frames = []
        for word in stack.split():
            address = int(word, 16)
            path = next((path for start, end, path in mappings if start <= address < end), "")
            frames.append((f"{address:#x}", path))
        report.records.append(Record("in use", int(size), int(objects), frames))
    return report


_MTRACE_BLOCK = re.compile(r"^(0x[0-9a-f]+) +(0x[0-9a-f]+) +at (.*)$")


def read_mtrace(text):
    """The mtrace script's "Memory not freed" list: each block's address, size
    and the caller, as a line (`??:?` without debug information, a bare
    address where the script cannot place it)."""
    report = Report("mtrace", said=True)
    for line in text.split("Memory not freed:", 1)[-1].splitlines():
        match = _MTRACE_BLOCK.match(line.strip())
        if match:
            address, size, caller = match.groups()
            caller = caller.strip()
            if caller in ("??:?", ""):
                frames = []
            elif re.fullmatch(r"0x[0-9a-f]+", caller):  # an address the script could not place
                frames = [(caller, "")]
            else:
                frames = [("", caller)]
            report.records.append(Record("not freed", int(size, 16), 1, frames, {int(address, 16): int(size, 16)},
                                         return_lines=True))
    return report


_DMALLOC_BLOCK = re.compile(r"not freed: '(0x[0-9a-f]+)(?:\|s\d+)?' \((\d+) bytes\)(?: from '(.*)')?")


def read_dmalloc(text):
    """dmalloc's log of the pointers not freed (its tag log-non-free); it
    names a caller only for a program built with dmalloc's header."""
    report = Report("dmalloc", said=True)
    for address, size, caller in _DMALLOC_BLOCK.findall(text):
        frames = [] if caller in ("", "unknown") or caller.startswith("ra=") else [("", caller)]
        report.records.append(Record("not freed", int(size), 1, frames, {int(address, 16): int(size)}))
    return report


_CALL = re.compile(r"\b(malloc|calloc|realloc|free)\(([^)]*)\)(?:\s*=\s*(0x[0-9a-fA-F]+|\(nil\)|0))?")
# A call that something happens within, a signal under ltrace or a
# pre-emption under uftrace, is written in two parts with lines between:
# ltrace's `malloc(200 <unfinished ...>` (or `<no return ...>`) and
# `<... malloc resumed> ) = 0x...`, uftrace's `malloc(200) {` and
# `} = 0x...; /* malloc */`.
_ENTRY = re.compile(r"\b(malloc|calloc|realloc|free)\(([^)]*?)(?: <(?:unfinished|no return) \.\.\.>|\) \{)$")
_RESUMED = re.compile(r"<\.\.\. (malloc|calloc|realloc|free) resumed>.*\)(?:\s*=\s*(0x[0-9a-fA-F]+))?")
_RETURNED = re.compile(r"^[^|]*\|? *\}(?: = (0x[0-9a-fA-F]+))?.* /\* (malloc|calloc|realloc|free) \*/$")


def read_calls(text):
    """Traced allocator calls, as ltrace, `uftrace replay` (with the
    arguments and return values recorded) and valgrind's --trace-malloc=yes
    write them (`malloc(200) = 0x...`, `free(0x...)`), each on a line or in
    two parts: the blocks allocated and not freed. ltrace names the caller
    (`blockleak->malloc`, `libc.so.6->malloc`): a block's one frame, the
    program's or a library's."""
    live, calls, entered = {}, [], {}

    def called(name, arguments, result, caller):
        words = [word.strip() for word in arguments.split(",")]
        if name in ("free", "realloc") and words[0].startswith("0x"):
            freed = live.pop(int(words[0], 16), None)
            if freed is not None:
                freed[3] = True
        if name != "free" and result and result.startswith("0x"):
            size = int(words[-1], 0) if name != "calloc" else int(words[0], 0) * int(words[1], 0)
            if int(result, 16) in live:
                raise Unreadable(f"{result} is allocated twice with no free between: the trace holds more "
                                 "than one run, or misses a call")
            live[int(result, 16)] = [int(result, 16), size, caller, False]
            calls.append(live[int(result, 16)])

    for line in text.splitlines():
        entry, resumed, returned = _ENTRY.search(line), _RESUMED.search(line), _RETURNED.search(line)
        named = re.search(r"(\S+)->(?:malloc|calloc|realloc|free)\(", line)
        caller = named.group(1) if named else None
        if entry:
            entered[entry.group(1)] = (entry.group(2), caller)
        elif resumed and resumed.group(1) in entered:
            arguments, caller = entered.pop(resumed.group(1))
            called(resumed.group(1), arguments, resumed.group(2), caller)
        elif returned and returned.group(2) in entered:
            arguments, caller = entered.pop(returned.group(2))
            called(returned.group(2), arguments, returned.group(1), caller)
        else:
            for call in _CALL.findall(line):
                called(*call, caller)
    report = Report("calls", [Record("not freed", size, 1, [("", caller)] if caller else [], {address: size})
                              for address, size, caller, _ in live.values()], calls=calls, said=bool(calls))
    # valgrind's --trace-malloc=yes log ends in its summaries of the same run.
    totals = {kind: (_number(size), _number(blocks)) for kind, size, blocks in _VALGRIND_SUMMARY.findall(text)}
    in_use = _in_use_at_exit(text, report, totals)
    if in_use:
        report.check_sum("in use at exit", report.records, in_use)
    return report


_PLAIN = re.compile(r"^\s*(0x[0-9a-fA-F]+|[0-9A-Fa-f]{8}|[0-9A-Fa-f]{16})"
                    r"(?:\[(\d+|0x[0-9a-fA-F]+)\]|\s+\((\d+|0x[0-9a-fA-F]+) bytes\)|\s+(\d+|0x[0-9a-fA-F]+))?\s*$")


def read_plain(text):
    """One block a line: its address and, if given, its size (in decimal, or
    in hex with 0x), as `0x55d4c2a3c2c0 200`, `0x55d4c2a3c2c0[200]` or
    `0x55d4c2a3c2c0 (200 bytes)`; `#` starts a comment, blank lines are
    passed over. Any other line: no plain list."""
    report, seen = Report("plain"), set()
    for number, line in enumerate(text.splitlines(), 1):
        chunks = re.match(r"# sizes known to the chunk: glibc, (32|64)-bit", line)
        report.chunk_bits = int(chunks.group(1)) if chunks else report.chunk_bits
        line = line.split("#", 1)[0]
        if not line.strip():
            continue
        match = _PLAIN.match(line)
        if not match:
            raise Unreadable(f"line {number} is no block of a plain list (an address and its size): "
                             f"{line.strip()[:80]!r}")
        address = int(match.group(1), 16)
        size = next((int(group, 16 if group[:2] in ("0x", "0X") else 10) for group in match.groups()[1:] if group),
                    None)
        if address in seen:
            report.problems.append(f"{match.group(1)} is listed twice")
        seen.add(address)
        report.records.append(Record("listed", size, 1, addresses={address: size}))
    return report


_DRMEMORY_ERROR = re.compile(r"^Error #(\d+): (LEAK|POSSIBLE LEAK) (\d+) direct bytes (0x[0-9a-fA-F]+)-0x[0-9a-fA-F]+"
                             r" \+ (\d+) indirect bytes$")
_DRMEMORY_FRAME = re.compile(r"^# ?\d+ (\S+)\s*(?:\[(.*)\])?\s*$")


def read_drmemory(text):
    """Dr. Memory's results.txt: an error for each leak, its first block's
    size and address and its frames (`# 1 blockleak.exe!run_iteration
    [C:\\src\\run_iteration.cpp:26]`), and in its final summary how many
    times each error recurred (DUPLICATE ERROR COUNTS) and the leaks in all.
    Read from its documented format only: no test runs Dr. Memory."""
    report, errors, current = Report("drmemory", said="ERRORS FOUND:" in text), {}, None
    for line in text.splitlines():
        match = _DRMEMORY_ERROR.match(line.strip())
        if match:
            number, kind, size, _, indirect = match.groups()
            if number in errors:
                report.problems.append(f"error #{number} is listed twice")
            current = errors[number] = Record("leak" if kind == "LEAK" else "possibly lost", int(size), 1)
            if int(indirect):
                report.problems.append(f"error #{number} counts {indirect} indirect bytes")
            continue
        frame = _DRMEMORY_FRAME.match(line.strip())
        if frame and current is not None:
            current.frames.append((frame.group(1), frame.group(2) or ""))
        elif not line.strip():
            current = None
    duplicates = re.search(r"^DUPLICATE ERROR COUNTS:\n((?:\s+Error # *\d+: +\d+\n?)*)", text, re.M)
    for number, count in re.findall(r"Error # *(\d+): +(\d+)", duplicates.group(1) if duplicates else ""):
        if number not in errors:
            report.problems.append(f"error #{number} is counted among the duplicates, and not listed")
            continue
        errors[number].blocks = int(count)  # every time it occurred, the first among them
        errors[number].size *= int(count)
    report.records = list(errors.values())
    for kind, name in (("leak", "leak"), ("possibly lost", "possible leak")):
        total = re.search(rf"^\s*(\d+) unique, +(\d+) total, +(\d+) byte\(s\) of {name}\(s\)$", text, re.M)
        if total:
            found = [record for record in report.records if record.kind == kind]
            report.check_sum(f"its summary of {name}s", found, (int(total.group(3)), int(total.group(2))))
            if int(total.group(1)) != len(found):
                report.problems.append(f"its summary counts {total.group(1)} unique {name}s; "
                                       f"it lists {len(found)}")
    return report


_CRT_BLOCK = re.compile(r"^(?:(.+)\((\d+)\) : )?\{(\d+)\} (normal|client|crt|ignore) block at (0x[0-9A-Fa-f]+), "
                        r"(\d+) bytes long\.$")


def read_crt_dump(text):
    """The C runtime debug heap's leak dump (_CrtDumpMemoryLeaks, or the
    _CRTDBG_LEAK_CHECK_DF check at exit): `{87} normal block at 0x00A81F18,
    200 bytes long.`, after `file(line) : ` where the program was built with
    _CRTDBG_MAP_ALLOC. The C runtime's own blocks are crt blocks. Read from
    its documented format only: no test runs the debug C runtime."""
    report = Report("crt-dump", said="Detected memory leaks!" in text or "Object dump complete." in text)
    for line in text.splitlines():
        match = _CRT_BLOCK.match(line.strip())
        if match:
            source, line_number, _, kind, address, size = match.groups()
            frames = [("", f"{source}:{line_number}")] if source else []
            report.records.append(Record(f"{kind} block", int(size), 1, frames, {int(address, 16): int(size)}))
    return report


def _valgrind_frame(text):
    """A frame as valgrind's other tools write it, `0x109362: run_iteration()
    (run_iteration.cpp:26)`, as (function, location)."""
    match = re.match(r"0x[0-9A-Fa-f]+: (.*?)(?: \((.*)\))?$", text)
    return (match.group(1), match.group(2) or "") if match else (text, "")


def read_dhat(text):
    """DHAT's JSON file: the allocation points with blocks live at the end."""
    profile = json.loads(text)
    frames = profile["ftbl"]
    return Report("dhat", said=True, records=[Record("at t-end", point["eb"], point["ebk"],
                                  [_valgrind_frame(frames[index]) for index in point["fs"]])
                           for point in profile["pps"] if point["ebk"]])


def read_massif(text):
    """massif's file: its last snapshot, the heap at exit, by site where the
    snapshot is detailed (--detailed-freq=1), else the total. massif counts
    bytes, not blocks."""
    snapshot = text.split("\nsnapshot=")[-1]
    heap = int(re.search(r"^mem_heap_B=(\d+)$", snapshot, re.M).group(1))
    nodes = [(len(indent), int(size), place) for indent, size, place in
             re.findall(r"^( *)n\d+: (\d+) (.*)$", snapshot, re.M)]
    report = Report("massif", totals={"heap": (heap, None)})
    for index, (depth, size, place) in enumerate(nodes):
        if depth != 1 or not size:
            continue
        if place.startswith("in ") and "places" in place:  # bytes massif names no site for: extra all the same
            report.records.append(Record("heap", size, None, [("", f"unknown: {place.split(',')[0]} below "
                                                                   "massif's threshold")]))
            continue
        record = Record("heap", size, None, [_valgrind_frame(place)])
        for caller_depth, _, caller in (nodes[below] for below in range(index + 1, len(nodes))):
            if caller_depth != len(record.frames) + 1:
                break
            record.frames.append(_valgrind_frame(caller))
        report.records.append(record)
    if not nodes and heap:
        report.records.append(Record("heap", heap, None))
    elif sum(record.size for record in report.records) != heap:
        report.problems.append(f"its last snapshot holds {heap} bytes; its tree adds up to "
                               f"{sum(record.size for record in report.records)}")
    return report


def read_xtree(text):
    """memcheck's --xtree-leak=yes file (callgrind's format): each stack that
    holds blocks, of each of the four kinds memcheck reports; or valgrind's
    --xtree-memory=full file: each stack that holds blocks in use."""
    events = re.search(r"^events: (.*)$", text, re.M).group(1).split()
    names = {"file": {}, "function": {}}

    def name(key, value):
        """callgrind names a file or a function once, as `(id) name`, then as
        `(id)`; files and functions count their ids apart."""
        match = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not match:
            return value
        known = names["function" if key in ("fn", "cfn") else "file"]
        if match.group(2) is not None:
            known[match.group(1)] = match.group(2)
        return known[match.group(1)]

    # --xtree-leak=yes counts the four kinds of leak; --xtree-memory=full
    # what is in use (at exit, in the file written then).
    shown = (("still reachable", "RB", "RBk"), ("possibly lost", "PB", "PBk"),
             ("indirectly lost", "IB", "IBk"), ("definitely lost", "DB", "DBk"))
    if "curB" in events:
        shown = (("in use", "curB", "curBk"),)

    def kinds(costs):
        cost = dict(zip(events, costs))
        return {kind: (cost.get(size, 0), cost.get(blocks, 0)) for kind, size, blocks in shown}

    report = Report("xtree")
    for stack in re.split(r"\n\s*\n", text.split("\nevents:", 1)[1]):
        callers, where, costs, call = [], {}, None, False
        for line in stack.splitlines():
            key, _, value = line.partition("=")
            if key in ("fl", "fi", "fe", "fn", "cfi", "cfl", "cfn") and value:
                where[key] = name(key, value)
            elif key == "calls":
                call = True
            elif re.match(r"\d+(?: \d+)*$", line):
                numbers = [int(number) for number in line.split()]
                if call:
                    callers.append((where["fn"], f"{where['fl']}:{numbers[0]}"))
                    call = False
                costs = numbers[1:]
        if costs is None or not callers:
            continue
        for kind, (size, blocks) in kinds(costs).items():
            if blocks:
                report.records.append(Record(kind, size, blocks, [(where["fn"], "")] + callers[::-1]))
    report.totals = kinds([int(number) for number in re.search(r"^totals: (.*)$", text, re.M).group(1).split()])
    for kind, total in report.totals.items():
        report.check_sum(f"its totals of {kind}", [record for record in report.records if record.kind == kind], total)
    return report


def _plain_list(text):
    try:
        read_plain(text)
    except Unreadable:
        return False
    return True


@dataclass(frozen=True)
class Format:
    """A format the judge reads: the name --format takes, what it is, how it
    is recognised (a test of the report's text with its comment lines taken
    out, so that a comment never chooses the format), the lines each of
    which starts one run's report, and its reader."""
    name: str
    what: str
    recognise: Callable
    run_starts: tuple
    read: Callable


def _head(text):
    return text.lstrip()[:4000]


# Every format the judge reads, in the order detect_format tries them. A
# format is added here and nowhere else: detect_format, the count of runs,
# --format's choices and --help's list come from this table, and the suite
# holds the man page's list and the README's to it.
FORMATS = (
    Format("valgrind-xml", "valgrind's XML (--xml=yes)",
           lambda text: _head(text).startswith("<?xml") and "<valgrindoutput>" in _head(text),
           (r"<valgrindoutput>",), read_valgrind_xml),
    Format("dhat", "DHAT's JSON file", lambda text: _head(text).startswith("{") and '"dhatFileVersion"' in _head(text),
           (r'"dhatFileVersion"',), read_dhat),
    Format("massif", "massif's file", lambda text: re.search(r"^desc:.*\n^cmd:.*\n^time_unit:", text, re.M) is not None,
           (r"^desc:",), read_massif),
    Format("xtree", "memcheck's or valgrind's xtree file (--xtree-leak=yes, --xtree-memory=full)",
           lambda text: re.search(r"^events: ", text, re.M) is not None and "fn=" in text, (r"^events: ",), read_xtree),
    Format("calls", "traced allocator calls (ltrace, uftrace replay, valgrind --trace-malloc=yes)",
           lambda text: re.search(r"(?:^|[\s>|])(?:malloc|calloc|realloc)\([^)]*\)\s*=\s*0x", text, re.M) is not None,
           (r"^\+\+\+ exited",), read_calls),
    Format("valgrind", "memcheck's text (a log, or vgdb's leak_check and block_list)",
           lambda text: re.search(r"^==\d+== ", text, re.M) is not None,
           (r"^==\d+== HEAP SUMMARY:$", r"^==\d+== LEAK SUMMARY:$"), read_valgrind),
    Format("lsan", "LeakSanitizer's report",
           lambda text: re.search(r"LeakSanitizer", text) is not None or _LSAN_RECORD.search(text) is not None
           or re.search(r"^Suppressions used:\n *count +bytes +template$", text, re.M) is not None,
           (r"^SUMMARY: \w+: \d+ byte",), read_lsan),
    Format("heaptrack", "heaptrack_print's output",
           lambda text: "MEMORY LEAKS" in text or re.search(r"leaked over \d+ calls from", text) is not None,
           (r"^MEMORY LEAKS$", r"^total runtime:"), read_heaptrack),
    Format("tcmalloc-profile", "a tcmalloc heap profile (HEAPPROFILE)",
           lambda text: _head(text).startswith("heap profile:"), (r"^heap profile:",), read_tcmalloc_profile),
    Format("tcmalloc", "the tcmalloc heap checker's report (HEAPCHECK)",
           lambda text: re.search(r"^(?:Leak check \S+ |Leak of \d+ bytes in |leaked \d+ byte object )", text, re.M)
           is not None, (r"^Leak check \S+ detected|^No leaks found",), read_tcmalloc),
    Format("mtrace", "the mtrace script's output", lambda text: "Memory not freed:" in text
           or text.strip() == "No memory leaks.", (r"^Memory not freed:$|^No memory leaks\.$",), read_mtrace),
    Format("dmalloc", "dmalloc's log (log-non-free)", lambda text: "not freed: '" in text or "Dmalloc version" in text,
           (r"Dmalloc version",), read_dmalloc),
    Format("drmemory", "Dr. Memory's results.txt (from its documented format)",
           lambda text: re.search(r"^Dr\. Memory version |^Error #\d+: |^DUPLICATE ERROR COUNTS:", text, re.M)
           is not None, (r"^Dr\. Memory version ", r"^FINAL SUMMARY:"), read_drmemory),
    Format("crt-dump", "the C runtime debug heap's leak dump (from its documented format)",
           lambda text: re.search(r"^Detected memory leaks!|\{\d+\} (?:normal|client|crt) block at 0x", text, re.M)
           is not None, (r"^Detected memory leaks!",), read_crt_dump),
    # Last: any other line makes a report no plain list. A heap walk's
    # report (tools/heap_walk.py) is one, after its header.
    Format("plain", "a plain list of blocks, one a line: an address, with or without its size", _plain_list,
           (r"^# blockleak's heap: ",), read_plain),
)
FORMAT = {form.name: form for form in FORMATS}


# Formats the judge does not read, as each begins: what to run instead.
UNREAD = [
    (re.compile(r"^= Start$|^@ .*[+-] 0x[0-9a-f]+", re.M),
     "glibc's raw MALLOC_TRACE file: run the mtrace script on it (mtrace PROGRAM FILE) and give its output"),
    (re.compile(r"^heap_v2/", re.M),
     "a jemalloc heap profile: run jeprof on it (jeprof --text --show_bytes PROGRAM FILE), "
     "or give another tool's report"),
    (re.compile(r"<jemalloc>: Leak approximation summary"),
     "jemalloc's approximate summary: run jeprof on the heap file it wrote "
     "(jeprof --text --show_bytes PROGRAM FILE), or give another tool's report"),
    (re.compile(r"^// Debug library initialized|^\+ +[0-9A-F]+ \( *[0-9A-F]+ - *[0-9A-F]+\)", re.M),
     "a UMDH comparison"),
    (re.compile(r"LeakTracer|^# (?:leak|LeakCheck)", re.M), "LeakTracer's file"),
    (re.compile(r"Memory usage summary:"), "glibc's memusage: calls and bytes, no leaks"),
    (re.compile(r"^v [0-9a-f]+ [0-9a-f]+$\n^X ", re.M),
     "heaptrack's trace: run heaptrack_print on it (heaptrack_print -f FILE --print-leaks 1) and give its output"),
]

# A tool's own line that says it did not run, or stopped before it could
# report: the report is refused, quoting the line.
DID_NOT_RUN = re.compile(r"^.*(?:LeakSanitizer has encountered a fatal error"
                         r"|\w*Sanitizer: failed to (?:parse|read) suppressions|LeakSanitizer does not work under ptrace"
                         r"|==\d+== FATAL:|^valgrind: .*(?:FATAL|[Ff]ailed)"
                         r"|from LD_PRELOAD cannot be preloaded|Sanitizer CHECK failed).*$", re.M)


def _uncommented(text):
    return re.sub(r"^[ \t]*#.*$", "", text, flags=re.M)


def detect_format(text):
    """The name of the format of a report, from what only that tool writes
    (never from a comment); "" where no format the judge reads fits."""
    uncommented = _uncommented(text)
    found = next((form.name for form in FORMATS[:-1] if form.recognise(uncommented)), "")
    if found or any(pattern.search(text) for pattern, _ in UNREAD):
        return found
    return "plain" if _plain_list(text) else ""


def runs(text):
    """{format: how many runs} that a report holds, for each format whose
    run starts it holds; valgrind's line prefixes count a run a process."""
    found = {}
    for form in FORMATS:
        count = max(len(re.findall(pattern, text, re.M)) for pattern in form.run_starts)
        if count:
            found[form.name] = count
    pids = set(re.findall(r"^(?:==|--)(\d+)(?:==|--)", text, re.M))
    if len(pids) > 1:
        found["valgrind"] = max(found.get("valgrind", 0), len(pids))
    return found


def read_report(text, format_name=None):
    """The report read in its format (found by itself unless given); raises
    Unreadable where it is in no format the judge reads, not in the format
    given, holds more than one run, says the tool did not run, or holds
    nothing to judge."""
    if not text.strip():
        raise Unreadable("the report is empty: the tool wrote nothing, or somewhere else")
    stopped = DID_NOT_RUN.search(text)
    if stopped:
        raise Unreadable(f"the tool did not run, or stopped before its report; it says: {stopped.group(0).strip()}")
    found = detect_format(text)
    if format_name is None:
        format_name = found
    if not format_name:
        hint = next((hint for pattern, hint in UNREAD if pattern.search(text)), "")
        if not hint:
            try:
                read_plain(text)
            except Unreadable as error:
                hint = f"as a plain list, {error}"
        raise Unreadable(f"the report is in no format the judge reads{': ' + hint if hint else ''}")
    if format_name not in FORMAT:
        raise Unreadable(f"no format {format_name!r}: the judge reads {', '.join(form.name for form in FORMATS)}")
    looks = "" if found == format_name else f" (it looks like {found or 'no format the judge reads'})"
    if not FORMAT[format_name].recognise(_uncommented(text)):
        raise Unreadable(f"the report is not in the format {format_name}: nothing in it is what that tool "
                         f"writes{looks}")
    held = runs(text)
    if sum(held.values()) > 1:
        raise Unreadable(f"the report holds {sum(held.values())} runs "
                         f"({', '.join(f'{count} of {name}' for name, count in held.items())}): "
                         "give the report of the one run whose lines you give")
    try:
        report = FORMAT[format_name].read(text)
    except Unreadable:
        raise
    except (ValueError, KeyError, IndexError, AttributeError, TypeError, ElementTree.ParseError) as error:
        raise Unreadable(f"the report cannot be read as {format_name}{looks}: "
                         f"{error.__class__.__name__}: {error}") from error
    if not report.records and not report.totals and not report.said:
        last = next((line.strip() for line in reversed(text.splitlines()) if line.strip()), "")
        raise Unreadable(f"the report, read as {format_name}, holds no record of a block and no summary{looks}; "
                         f"its last line: {last}")
    return report


# glibc gives stdout's buffer the output's st_blksize, at most BUFSIZ (8192):
# 1024 on a terminal, 4096 on most files and pipes.
BUFFER_SIZES = (1024, 2048, 4096, 8192)


def is_stdout_buffer(record, size):
    """Whether a block of `size` in `record` is shown to be the C library's
    stdout buffer: one of its sizes, at a stack through stdio (see
    Record.stdio). A size alone is no evidence."""
    return any(_near(size, buffer, record.rounding) for buffer in BUFFER_SIZES) and record.stdio()


def looks(record):
    """Whose an extra record looks like, as the verdict says it."""
    owner = record.whose()
    return f": {WHOSE[owner]}" if owner else ""


SITE_WORDING = {"line": "sites by line", "function": "sites by function: the report names no lines",
                None: "sites not judged: the report names none"}


@dataclass
class Verdict:
    word: str
    basis: str  # what the report let the blocks be judged by
    missing: list = field(default_factory=list)
    extra: list = field(default_factory=list)
    wrong: list = field(default_factory=list)
    wrong_site: list = field(default_factory=list)
    inconsistent: list = field(default_factory=list)  # where the report contradicts itself
    suppressed: list = field(default_factory=list)
    mixed: list = field(default_factory=list)
    others: list = field(default_factory=list)  # listed, not the program's (no fault)
    sites: Optional[str] = None  # how far the sites were judged: "line", "function" or None
    format: str = ""
    buffer: str = ""  # the stdout buffer, as the report gives it ("" where not seen)
    hidden: dict = field(default_factory=dict)  # size -> the program's blocks a suppression hid
    suppressed_counts: Optional[tuple] = None
    rounding: int = 0  # how many bytes the report's rounding leaves each size uncertain by

    def rounded(self):
        return f"sizes to \u00b1{self.rounding} bytes, as the report rounds them" if self.rounding else ""

    def exact(self):
        return self.word == EXACT

    def faults(self):
        return self.missing or self.extra or self.wrong or self.wrong_site or self.inconsistent or any(
            self.hidden.values())

    def lines(self):
        blocks = f"the {2 * ITERATIONS} printed blocks, " if self.basis.startswith("by address") else ""
        what = {EXACT: f"exact: {blocks}{ITERATIONS} of {SMALL} and {ITERATIONS} of {LARGE} bytes, "
                       "and nothing else of the program's",
                TOTALS_ONLY: "totals only: as many blocks and bytes as the program leaked, "
                             "in records that do not tell the two sizes apart",
                NOT_EXACT: "not exact"}[self.word]
        out = [f"{what} ({'; '.join(filter(None, (self.basis, self.rounded(), SITE_WORDING[self.sites])))})"]
        out += [f"inconsistent: {item}" for item in self.inconsistent]
        out += [f"missing: {item}" for item in self.missing]
        out += [f"suppressed: {item}" for item in self.suppressed]
        out += [f"extra: {item}" for item in self.extra]
        out += [f"wrong size: {item}" for item in self.wrong]
        out += [f"wrong site: {item}" for item in self.wrong_site]
        out += [f"sizes not told apart: {item}" for item in self.mixed]
        out += [f"not the program's: {item}" for item in self.others]
        return out

    def as_json(self):
        return {"version": JSON_VERSION, "verdict": self.word, "format": self.format, "basis": self.basis,
                "sizes_within": self.rounding or None, "sites": self.sites,
                "missing": self.missing, "extra": self.extra, "wrong_size": self.wrong,
                "wrong_site": self.wrong_site, "inconsistent": self.inconsistent,
                "suppressed": None if self.suppressed_counts is None else {
                    "bytes": self.suppressed_counts[0], "blocks": self.suppressed_counts[1],
                    "of_the_program": {str(size): count for size, count in self.hidden.items()}},
                "sizes_not_told_apart": self.mixed, "stdout_buffer": self.buffer or None,
                "not_the_programs": self.others}


def _place(record):
    function, location = record.site()
    if re.fullmatch(r"0x[0-9a-fA-F]+", function) and location:
        return f" at {function} in {location}"
    return f" at {function or location}" if function or location else ""


def _blocks(count, size):
    return f"{count} block{'s' if count != 1 else ''} of {size} bytes"


_SITE_ORDER = {"line": 2, "function": 1, None: 0}


def judge(rows, report, lines=None):
    """The verdict on `report` (what read_report gives) for a run that
    printed `rows`, with the allocation lines `lines` ({size: line}, those
    of the source beside the judge unless given)."""
    if len(rows) != ITERATIONS:
        raise Unreadable(f"the program prints {ITERATIONS} lines of three addresses; found {len(rows)}")
    blocks = [address for row in rows for address in row[1:]]
    if len(set(blocks)) != len(blocks):
        again = sorted({f"{address:#x}" for address in blocks if blocks.count(address) > 1})
        raise Unreadable(f"the lines repeat a block's address ({', '.join(again)}): the program's 20 blocks "
                         "are never freed, so their addresses are distinct; these are not its lines")
    lines = lines or allocation_lines()
    if any(record.addresses for record in report.records):
        verdict = _judge_addresses(rows, report, lines)
    else:
        verdict = _judge_counts(report, lines)
    verdict.format = report.format
    verdict.rounding = round(max([record.rounding for record in report.records] + [0]))
    verdict.inconsistent += report.problems
    _account_suppressed(verdict, report)
    if verdict.faults():
        verdict.word = NOT_EXACT
    elif verdict.mixed:
        verdict.word = TOTALS_ONLY
    return verdict


class _Sites:
    """The sites judged so far: the weakest level, and what is wrong."""

    def __init__(self, verdict, lines):
        self.verdict, self.lines, self.level = verdict, lines, "line"
        self.judged, self.shifts, self.wrong = False, {}, {}

    def check(self, record, size, count):
        level, wrong = judge_site(record, size, self.lines)
        self.judged = True
        at = known_line(record.site()[1])
        if record.return_lines and at is not None and not wrong:  # both sizes one line late, or neither
            self.shifts.setdefault(at - self.lines[size], set()).add(size)
        if _SITE_ORDER[level] < _SITE_ORDER[self.level]:
            self.level = level
        if wrong:
            key = (size, _place(record), wrong)
            self.wrong[key] = self.wrong.get(key, 0) + count

    def done(self):
        self.verdict.sites = self.level if self.judged else None
        self.verdict.wrong_site += [f"{_blocks(count, size)}{place}: {wrong}"
                                    for (size, place, wrong), count in self.wrong.items()]
        if len(self.shifts) > 1:
            late = ", ".join(f"{size}-byte" for size in sorted(self.shifts.get(1, ())))
            self.verdict.wrong_site.append(f"the {late} blocks at the line after their allocation's, "
                                           "the others at their allocation's line: one of them is elsewhere")


def _buffer_in_trace(rows, report):
    """Where a trace of calls gives their order: the address the C library's
    stdout buffer has, taken inside the first printf, after the first
    iteration's three allocations; None where the trace shows it freed or
    shows no such call, or gives no order."""
    if report.calls is None:
        return None
    order = [call[0] for call in report.calls]
    if rows[0][2] not in order:
        return None
    following = order.index(rows[0][2]) + 1
    if following >= len(report.calls):
        return None
    address, size, caller, freed = report.calls[following]
    if caller and whose_frame("", caller) != "libc" or size not in BUFFER_SIZES or address in {word for row in rows for word in row}:
        return None
    return None if freed else address


def _size_fault(report, listed, printed):
    """What is wrong with a block listed with `listed` bytes that printed
    says is one of `printed`; "" where nothing is. A glibc heap walk knows
    a block's size only to its chunk: it lists the usable bytes of a chunk
    of the heap, (size + word + 15) & ~15 bytes, four words at least, less
    the one word of its header; or of a chunk of a mapping of its own,
    whole pages less 16 bytes."""
    if not report.chunk_bits:
        return "" if listed == printed else f"{listed} bytes, printed as a {printed}-byte block"
    word = report.chunk_bits // 8
    chunk = max(4 * word, (printed + word + 15) & ~15)
    if listed == chunk - word or printed <= listed < printed + 4096 and (listed + 16) % 4096 == 0:
        return ""
    return (f"a chunk of {listed} usable bytes, printed as a {printed}-byte block, which takes a {chunk}-byte "
            f"chunk of {chunk - word} usable bytes")


def _judge_addresses(rows, report, lines):
    """Every block listed as leaked is one of the printed ones, at its size
    and site, or the stdout buffer by evidence; anything else is extra."""
    printed = printed_blocks(rows)
    basis = "by address, sizes known to the chunk" if report.chunk_bits else "by address"
    verdict, seen, listed, buffer_seen = Verdict(EXACT, basis), set(), set(), False
    sites = _Sites(verdict, lines)
    buffer = _buffer_in_trace(rows, report)
    for record in report.records:
        if not record.addresses:
            if record.covered:  # its blocks are listed by address elsewhere: its site is judged
                each = record.size // record.blocks if record.blocks else None
                if each in (SMALL, LARGE) and record.size == each * record.blocks and record.lost():
                    sites.check(record, each, record.blocks)
            elif record.lost() or record.kind in NEVER:
                verdict.extra.append(f"{record.size} bytes in {record.blocks or '?'} blocks{_place(record)}: "
                                     f"counted, its blocks not listed{looks(record)}")
            continue
        found = {SMALL: 0, LARGE: 0}
        for address, size in sorted(record.addresses.items()):
            if address in listed:
                verdict.inconsistent.append(f"{address:#x} is listed in two records")
            listed.add(address)
            if address in printed:
                seen.add(address)
                if not record.lost():
                    verdict.missing.append(f"{address:#x} ({printed[address]} bytes): listed as {record.kind}")
                elif size is not None and _size_fault(report, size, printed[address]):
                    verdict.wrong.append(f"{address:#x}: {_size_fault(report, size, printed[address])}")
                else:
                    found[printed[address]] += 1
            elif not buffer_seen and size is not None and record.kind not in NEVER and (
                    address == buffer if report.calls is not None else is_stdout_buffer(record, size)):
                buffer_seen = True
                verdict.buffer = f"{address:#x} ({size} bytes{_place(record)})"
                verdict.others.append(f"{verdict.buffer}: the C library's stdout buffer")
            elif not record.lost() and record.kind not in NEVER:
                verdict.others.append(f"{address:#x} ({size} bytes{_place(record)}): {record.kind}")
            else:
                verdict.extra.append(f"{address:#x} ({'size not given' if size is None else f'{size} bytes'}"
                                     f"{_place(record)}{'' if record.lost() else ': ' + record.kind}"
                                     f"{looks(record)})")
        for size, count in found.items():
            if count:
                sites.check(record, size, count)
    sites.done()
    verdict.missing += [f"{address:#x} ({printed[address]} bytes)" for address in sorted(printed)
                        if address not in seen]
    return verdict


def _at_known_site(record):
    """Whether the record's site is run_iteration's, by line or function."""
    function, location = record.site()
    return known_line(location) is not None or _function(function) == "run_iteration"


def _near(value, target, rounding):
    return abs(value - target) <= rounding + 1e-9


def _judge_counts(report, lines):
    counted = all(record.blocks is not None for record in report.records)
    verdict = Verdict(EXACT, "by count: the report lists no addresses" if counted else
                      "by bytes: the report counts no blocks")
    sites = _Sites(verdict, lines)
    found = {SMALL: 0, LARGE: 0}
    owed = {SMALL: 0, LARGE: 0}  # blocks listed at a wrong size, by the size they should have
    buffer_seen, unresolved = False, []
    for record in report.records:
        single = record.blocks in (1, None)
        if single and not buffer_seen and record.kind not in NEVER and is_stdout_buffer(record, record.size):
            buffer_seen = True
            verdict.buffer = f"{'about ' if record.rounding else ''}{record.size} bytes{_place(record)}"
            verdict.others.append(f"{verdict.buffer}: the C library's stdout buffer")
            continue
        if not record.lost() and record.kind not in NEVER and record.stack() and not _at_known_site(record):
            # Not leaked, by the report, and not where the program allocates.
            verdict.others.append(f"{record.size} bytes in {record.blocks or '?'} blocks{_place(record)}: "
                                  f"{record.kind}")
            continue
        if record.blocks is None:  # bytes alone: a site holds ten blocks of one size, or both
            sizes = [size for size in (SMALL, LARGE) if _near(record.size, ITERATIONS * size, record.rounding)]
            count, blocks = (ITERATIONS, sizes[0]) if sizes else (None, None)
            if count is None and _near(record.size, ITERATIONS * (SMALL + LARGE), record.rounding):
                verdict.mixed.append(f"{record.size} bytes{_place(record)}")
                found[SMALL] += ITERATIONS
                found[LARGE] += ITERATIONS
                continue
        else:
            count = record.blocks
            blocks = next((size for size in (SMALL, LARGE)
                           if _near(record.size, count * size, record.rounding)), None)
        if blocks is None and count:
            # Ten of each at one site, as with one frame kept.
            large = (record.size - SMALL * count) / (LARGE - SMALL)
            if record.blocks is not None and abs(large - round(large)) * (LARGE - SMALL) <= record.rounding \
                    and 0 < round(large) < count and record.lost():
                found[LARGE] += round(large)
                found[SMALL] += count - round(large)
                verdict.mixed.append(f"{record.size} bytes in {count} blocks{_place(record)}")
                continue
        if blocks is None:
            unresolved.append((record, count))
            continue
        if not record.lost():
            verdict.missing.append(f"{_blocks(count, blocks)}{_place(record)}: listed as {record.kind}")
            owed[blocks] += count
            continue
        sites.check(record, blocks, count)
        found[blocks] += count
    for record, count in unresolved:
        # Blocks of a size neither allocated: the program's blocks at a
        # wrong size, where as many of the nearer size are lacking, else more.
        each = record.size / count if count else record.size
        expected = min((SMALL, LARGE), key=lambda size: abs(size - each))
        if count and ITERATIONS - found[expected] - owed[expected] >= count:
            verdict.wrong.append(f"{record.size} bytes in {count} blocks{_place(record)}, "
                                 f"where {count} of {expected} bytes were allocated")
            owed[expected] += count
        else:
            verdict.extra.append(f"{record.size} bytes in {count or '?'} blocks{_place(record)}"
                                 f"{'' if record.lost() else ': ' + record.kind}{looks(record)}")
    sites.done()
    for size in (SMALL, LARGE):
        short = ITERATIONS - found[size] - owed[size]
        if short > 0:
            verdict.missing.append(f"{_blocks(short, size)} ({found[size]} of {ITERATIONS} listed)")
        elif found[size] > ITERATIONS:
            verdict.extra.append(f"{_blocks(found[size] - ITERATIONS, size)} "
                                 f"({found[size]} listed, {ITERATIONS} allocated)")
    return verdict


def _hidden(size, blocks, rounding):
    """The suppressed (bytes, blocks) as the stdout buffer (its size, or 0)
    and so many of each of the program's sizes: (buffer, small, large), or
    None where no such sum gives them."""
    for buffer in (0,) + BUFFER_SIZES:
        for large in range(ITERATIONS + 1):
            for small in range(ITERATIONS + 1):
                if blocks is not None and small + large + bool(buffer) != blocks:
                    continue
                if _near(size, buffer + small * SMALL + large * LARGE, rounding):
                    return buffer, small, large
    return None


def _account_suppressed(verdict, report):
    """Blocks a suppression hid are not missing: the verdict names them, and
    how many of the program's they are."""
    if report.suppressed is None:
        return
    size, blocks = report.suppressed
    verdict.suppressed_counts = report.suppressed
    if not size and not blocks:
        return
    rounding = 5 if report.format == "heaptrack" else 0  # heaptrack_print rounds to 0.01K
    hidden = _hidden(size, blocks, rounding) if size is not None else None
    counted = f"{'about ' if rounding else ''}{size} bytes" + (f" in {blocks} blocks" if blocks is not None else "")
    if hidden is None:
        verdict.suppressed.append(f"{counted}, which are not the program's blocks and the stdout buffer")
        verdict.inconsistent.append(f"the suppressed {counted} are no sum of the program's blocks")
        return
    buffer, small, large = hidden
    verdict.hidden = {SMALL: small, LARGE: large}
    parts = [_blocks(count, size) for count, size in ((small, SMALL), (large, LARGE)) if count]
    verdict.suppressed.append(f"{counted}: {small + large} of the program's {2 * ITERATIONS} blocks"
                              f"{' (' + ', '.join(parts) + ')' if parts else ''}"
                              f"{', and the C library stdout buffer' if buffer else ''}")
    if buffer and not verdict.buffer:
        verdict.buffer = f"{buffer} bytes, suppressed"
    for hidden_size, count in verdict.hidden.items():
        # Each block a suppression hid is one a count or a list misses.
        for index, item in enumerate(list(verdict.missing)):
            if count <= 0:
                break
            whole = re.fullmatch(rf"(\d+) blocks? of {hidden_size} bytes \((\d+) of {ITERATIONS} listed\)", item)
            if whole:
                short = int(whole.group(1)) - count
                verdict.missing.remove(item)
                if short > 0:
                    verdict.missing.insert(index, f"{_blocks(short, hidden_size)} "
                                                  f"({whole.group(2)} of {ITERATIONS} listed)")
                count = 0
            elif item.endswith(f"({hidden_size} bytes)"):
                verdict.missing.remove(item)
                count -= 1
        if count > 0:
            verdict.inconsistent.append(f"a suppression hid {_blocks(verdict.hidden[hidden_size], hidden_size)}, "
                                        "more than are missing")


def decode(data, what="the report"):
    """The text of a file's bytes: UTF-8, or UTF-16 after its byte-order
    mark (what PowerShell's > writes); a compressed file is refused, with
    what to run where known."""
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return data.decode("utf-16", errors="replace")
    if data.startswith(b"\x1f\x8b"):
        raise Unreadable(f"{what} is compressed (gzip): give it uncompressed (gunzip -c FILE); if it is heaptrack's "
                         "trace, run heaptrack_print -f FILE --print-leaks 1 and give its output")
    if data.startswith(b"\x28\xb5\x2f\xfd"):
        raise Unreadable(f"{what} is compressed (zstd), as heaptrack writes its trace: run heaptrack_print -f FILE "
                         "--print-leaks 1 and give its output")
    return data.decode("utf-8-sig", errors="replace")


def read_input(path, what):
    """The text of the file `path`, of standard input where it is "-"."""
    if path == "-":
        return decode(sys.stdin.buffer.read(), what)
    with open(path, "rb") as file:
        return decode(file.read(), what)


def _formats_help():
    return "formats (--format):\n" + "\n".join(f"  {form.name:<17} {form.what}" for form in FORMATS)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if run_mode.requested(argv):  # the program run here, under a tool: run_mode.py
        return run_mode.main(argv, main)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\nSites:", 1)[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=_formats_help())
    parser.add_argument("lines", help="the program's output: its ten lines of three addresses, - for standard input")
    parser.add_argument("report", help="the tool's report, - for standard input")
    parser.add_argument("--format", metavar="FORMAT",
                        help="the report's format, one of the list below (found by itself if left out)")
    parser.add_argument("--json", action="store_true", help="print the verdict as one JSON object")
    parser.add_argument("--source", default=_SOURCE,
                        help="the src/ directory whose allocation lines the sites are judged by "
                             f"(default: the one beside the judge; without it, lines "
                             f"{ALLOCATION_LINES[SMALL]} and {ALLOCATION_LINES[LARGE]})")
    facts.add_version(parser)
    options = parser.parse_args(argv)
    try:
        if options.lines == options.report == "-":
            raise Unreadable("LINES and REPORT cannot both be standard input")
        rows = printed_rows(read_input(options.lines, "the lines' file"))
        text = read_input(options.report, "the report")
        verdict = judge(rows, read_report(text, options.format), allocation_lines(options.source))
    except (OSError, Unreadable) as error:
        return facts.refuse(str(error), options.json)
    if options.json:
        print(json.dumps(verdict.as_json()))
    else:
        print(f"read as: {verdict.format}")
        print("\n".join(verdict.lines()))
    return 0 if verdict.exact() else 1


if __name__ == "__main__":
    facts.run(main)
