#!/usr/bin/env python3
"""The verdict on a leak tool's report of one run of blockleak.

    tools/verdict.py LINES REPORT [--format FORMAT]

LINES holds what the program printed (its ten lines of three addresses;
anything else in the file is passed over), REPORT what the tool reported
about the same run ("-" for standard input). The verdict is "exact" when
the report lists the 20 printed blocks, at 200 and 5000 bytes, and nothing
else of the program's; else "not exact", naming the blocks missing, the
blocks extra and the sizes wrong, or "totals only" (see below). Exit status:
0 exact, 1 otherwise, 2 where the input cannot be read.

The C library's stdout buffer is no block of the program's: a block not
among the printed ones, of a power of two from 1 KiB to 1 MiB (glibc takes
the output's st_blksize: 1024 on a terminal, 4096 on most files and pipes),
at a site of the C library's where the report names one (never
run_iteration or main), at most one of them. Blocks at sites of other
libraries (a preloaded runtime's own) are named but are no fault either.

Where the report lists blocks by address (LeakSanitizer with
report_objects=1, valgrind's block_list, the tcmalloc checker with
HEAP_CHECK_IDENTIFY_LEAKS=1, mtrace, dmalloc, traced calls, a plain list),
each printed block is looked up; where it gives only records of so many
blocks and bytes at a site, the counts are judged, and a record whose
blocks cannot be told apart by size leaves the verdict at "totals only".
"""

import argparse
import json
import re
import sys
from dataclasses import dataclass, field
from xml.etree import ElementTree

import run_mode

SMALL, LARGE = 200, 5000  # the sizes of the two blocks each iteration leaks
ITERATIONS = 10
PROGRAM_FUNCTIONS = {"run_iteration", "main"}
PROGRAM_SOURCES = ("run_iteration.cpp", "main.cpp")
# The allocator's own frames, which some tools list above its caller.
ALLOCATOR = re.compile(r"^(?:__interceptor_|__GI___libc_|__libc_|tc_|je_|___?)?"
                       r"(?:malloc|calloc|realloc|operator new(?:\[\])?)\b")
# The kinds of record that say a block is not (or not surely) leaked.
NOT_LOST = {"still reachable", "possibly lost", "Leak_StillReachable", "Leak_PossiblyLost"}

EXACT, TOTALS_ONLY, NOT_EXACT = "exact", "totals only", "not exact"


@dataclass
class Record:
    """What a tool reports of blocks allocated at one place: so many blocks
    (None where it counts none) and bytes in all, or single blocks by
    address."""
    kind: str
    size: int | None
    blocks: int | None
    frames: list = field(default_factory=list)  # (function, location), innermost first
    addresses: dict = field(default_factory=dict)  # address -> size (None where not given)
    rounding: float = 0  # how far the size may be from the true one

    def site(self):
        """The frame that called the allocator, ("", "") where unknown."""
        for function, location in self.frames:
            if not ALLOCATOR.match(function):
                return function, location
        return "", ""

    allocated_at = site

    def from_program(self):
        """Whether the site is in the program; None where the report names
        no site."""
        function, location = self.site()
        if not function or function in ("???", "unknown") or re.fullmatch(r"0x[0-9a-fA-F]+", function):
            if any(source in location for source in PROGRAM_SOURCES):
                return True
            return False if re.search(r"\.so(?:\.[\d.]+)?$", location) else None
        name = re.sub(r"\s*\[clone .*\]$", "", function)
        name = re.match(r"[\w:~]*", name).group(0).split("::")[-1]
        return name in PROGRAM_FUNCTIONS or any(source in location for source in PROGRAM_SOURCES)

    def lost(self):
        return self.kind not in NOT_LOST


@dataclass
class Report:
    format: str
    records: list = field(default_factory=list)
    totals: dict = field(default_factory=dict)  # what the tool sums up, where it does


# The program's line: three addresses as %p writes them (glibc: 0x and
# lower-case digits; the Windows C runtime: upper-case digits, no prefix),
# after the prompt where the output is a terminal.
_ROW = re.compile(r"^(?:.*\. )?((?:0x)?[0-9A-Fa-f]+) ((?:0x)?[0-9A-Fa-f]+) ((?:0x)?[0-9A-Fa-f]+)\r?$")


def printed_rows(text):
    return [tuple(int(word, 16) for word in match.groups())
            for match in map(_ROW.match, text.splitlines()) if match]


def printed_blocks(rows):
    """The leaked blocks the lines name, each with its size."""
    return {row[1]: SMALL for row in rows} | {row[2]: LARGE for row in rows}


def _number(text):
    return int(text.replace(",", ""))


# valgrind's text: a log, or what vgdb's leak_check and block_list print.
_VALGRIND_RECORD = re.compile(
    r"==\d+== ([\d,]+) (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes in ([\d,]+) blocks are "
    r"(definitely lost|indirectly lost|possibly lost|still reachable) in loss record (\d+) of \d+")
_VALGRIND_FRAME = re.compile(r"==\d+== +(?:at|by) 0x[0-9A-Fa-f]+: (.*?)(?: \((.*)\))?$")
_VALGRIND_BLOCK = re.compile(r"==\d+== +(0x[0-9A-Fa-f]+)\[(\d+)\]")
_VALGRIND_SUMMARY = re.compile(
    r"(definitely lost|indirectly lost|possibly lost|still reachable): ([\d,]+) bytes in ([\d,]+) blocks")


def read_valgrind(text):
    records, current, frames_open = {}, None, False
    for line in text.splitlines():
        match = _VALGRIND_RECORD.match(line)
        if match:
            size, blocks, kind, number = match.groups()
            current = records.setdefault(int(number), Record(kind, _number(size), _number(blocks)))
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
    totals = {kind: (_number(size), _number(blocks)) for kind, size, blocks in _VALGRIND_SUMMARY.findall(text)}
    report = Report("valgrind", [records[number] for number in sorted(records)], totals)
    at_end = re.search(r"==\d+== At t-end: +([\d,]+) bytes in ([\d,]+) blocks", text)
    if not records and at_end:  # DHAT's summary
        report.records.append(Record("at t-end", _number(at_end.group(1)), _number(at_end.group(2))))
    elif not records and "definitely lost" in totals:  # the summary alone, without --leak-check=full
        for kind in ("definitely lost", "indirectly lost"):
            if totals.get(kind, (0, 0))[1]:
                report.records.append(Record(kind, *totals[kind]))
    return report


def read_valgrind_xml(text):
    report = Report("valgrind-xml")
    for error in ElementTree.fromstring(text).iter("error"):
        frames = []
        for frame in error.iter("frame"):
            location = frame.findtext("obj", "")
            if frame.find("file") is not None:
                location = f"{frame.findtext('dir', '')}/{frame.findtext('file')}:{frame.findtext('line')}"
            frames.append((frame.findtext("fn", "???"), location))
        kind = error.findtext("kind")
        if not kind.startswith("Leak_"):
            raise ValueError(f"memcheck found an error that is no leak: {kind}")
        report.records.append(Record(kind, int(error.findtext("xwhat/leakedbytes", "0")),
                                     int(error.findtext("xwhat/leakedblocks", "0")), frames))
    return report


_LSAN_RECORD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
_LSAN_FRAME = re.compile(r"^ +#\d+ 0x[0-9a-f]+ in (\S+(?:\(\))?) ?(.*)$")
_LSAN_OBJECT = re.compile(r"^(0x[0-9a-f]+) \((\d+) bytes\)$")


def read_lsan(text):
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
            current.frames.append((frame.group(1), frame.group(2)))
            continue
        leaked = _LSAN_OBJECT.match(line)
        if leaked:
            current.addresses[int(leaked.group(1), 16)] = int(leaked.group(2))
    summary = re.search(r"SUMMARY: \w+: (\d+) byte\(s\) leaked in (\d+) allocation\(s\)", text)
    if summary:
        report.totals["leaked"] = (int(summary.group(1)), int(summary.group(2)))
    return report


_HEAPTRACK_RECORD = re.compile(r"^([\d.]+)([KMG]?)B? leaked over (\d+) calls from(:?)$")
_UNITS = {"": 1, "K": 1000, "M": 1000 ** 2, "G": 1000 ** 3}


def read_heaptrack(text):
    """heaptrack_print's MEMORY LEAKS: a heading for each place, its frames
    below it, and, where it merges backtraces (its default), a record for
    each backtrace under it, ending in a colon, with the callers below; each
    counts the calls made there. The sizes are rounded to two decimals of
    their unit."""
    report, heading, record, inside = Report("heaptrack"), None, None, False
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
                            rounding=0.005 * _UNITS[unit] if "." in value else 0)
            if colon and heading is not None:
                if heading in report.records:  # the heading stands for its backtraces
                    report.records.remove(heading)
                record.frames = heading.frames[:1]
            else:
                heading = record
            report.records.append(record)
            continue
        stripped = line.strip()
        if record is None or not stripped or stripped.startswith(("at ", "in ")):
            continue
        following = lines[index + 1].strip() if index + 1 < len(lines) else ""
        record.frames.append((stripped, following[3:] if following.startswith("at ") else ""))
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
    if summary:
        report.totals["leaked"] = (int(summary.group(1)), int(summary.group(2)))
    if objects:  # named one by one, apart from their records
        report.records = [Record("leak", sum(objects.values()), len(objects), addresses=objects)]
    return report


_PROFILE_RECORD = re.compile(r"^\s*(\d+):\s+(\d+) \[\s*\d+:\s+\d+\] @((?: 0x[0-9a-f]+)*)$", re.M)
_MAPPING = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s+(\S.*)$", re.M)


def read_tcmalloc_profile(text):
    """A tcmalloc heap profile (HEAPPROFILE): the objects in use at each
    stack, whose innermost address is placed by the profile's own map of the
    process."""
    mappings = [(int(start, 16), int(end, 16), path) for start, end, path in _MAPPING.findall(text)]
    report = Report("tcmalloc-profile")
    for objects, size, stack in _PROFILE_RECORD.findall(text):
        if not int(objects):
            continue
        frames = []
        if stack.split():
            address = int(stack.split()[0], 16)
            path = next((path for start, end, path in mappings if start <= address < end), "")
            frames = [(f"{address:#x}", path)]
        report.records.append(Record("in use", int(size), int(objects), frames))
    return report


_MTRACE_BLOCK = re.compile(r"^(0x[0-9a-f]+) +(0x[0-9a-f]+) +at (.*)$")


def read_mtrace(text):
    """The mtrace script's "Memory not freed" list: each block's address, size
    and the caller, as a line (`??:?` without debug information, a bare
    address where the script cannot place it)."""
    report = Report("mtrace")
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
            report.records.append(Record("not freed", int(size, 16), 1, frames, {int(address, 16): int(size, 16)}))
    return report


_DMALLOC_BLOCK = re.compile(r"not freed: '(0x[0-9a-f]+)(?:\|s\d+)?' \((\d+) bytes\)(?: from '(.*)')?")


def read_dmalloc(text):
    """dmalloc's log of the pointers not freed (its tag log-non-free); it
    names a caller only for a program built with dmalloc's header."""
    report = Report("dmalloc")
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
    two parts: the blocks allocated and not freed."""
    live = {}
    entered = {}

    def called(name, arguments, result):
        words = [word.strip() for word in arguments.split(",")]
        if name in ("free", "realloc") and words[0].startswith("0x"):
            live.pop(int(words[0], 16), None)
        if name != "free" and result and result.startswith("0x"):
            size = int(words[-1], 0) if name != "calloc" else int(words[0], 0) * int(words[1], 0)
            live[int(result, 16)] = size

    for line in text.splitlines():
        entry, resumed, returned = _ENTRY.search(line), _RESUMED.search(line), _RETURNED.search(line)
        if entry:
            entered[entry.group(1)] = entry.group(2)
        elif resumed and resumed.group(1) in entered:
            called(resumed.group(1), entered.pop(resumed.group(1)), resumed.group(2))
        elif returned and returned.group(2) in entered:
            called(returned.group(2), entered.pop(returned.group(2)), returned.group(1))
        else:
            for call in _CALL.findall(line):
                called(*call)
    return Report("calls", [Record("not freed", size, 1, addresses={address: size})
                            for address, size in live.items()])


_PLAIN = re.compile(r"(?:^|[\s'\"])(0x[0-9a-fA-F]+|[0-9A-F]{8}|[0-9A-F]{16})\b[\]\[(),:\s]*(?:(0x[0-9a-fA-F]+|\d+)\b)?")


def read_plain(text):
    """One block a line: its address and, if given, its size (in decimal, or
    in hex with 0x), as `0x55d4c2a3c2c0 200`, `0x55d4c2a3c2c0[200]` or
    `0x55d4c2a3c2c0 (200 bytes)`."""
    report = Report("plain")
    for line in text.splitlines():
        match = _PLAIN.search(line)
        if not match:
            continue
        address = int(match.group(1), 16)
        size = int(match.group(2), 0) if match.group(2) else None
        report.records.append(Record("listed", size, 1, addresses={address: size}))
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
    return Report("dhat", [Record("at t-end", point["eb"], point["ebk"],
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
        if depth != 1 or not size or place.startswith("in ") and "places" in place:
            continue
        record = Record("heap", size, None, [_valgrind_frame(place)])
        for caller_depth, _, caller in nodes[index + 1:]:
            if caller_depth != len(record.frames) + 1:
                break
            record.frames.append(_valgrind_frame(caller))
        report.records.append(record)
    if not nodes and heap:
        report.records.append(Record("heap", heap, None))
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
    return report


READERS = {
    "valgrind": read_valgrind, "valgrind-xml": read_valgrind_xml, "lsan": read_lsan,
    "heaptrack": read_heaptrack, "tcmalloc": read_tcmalloc, "tcmalloc-profile": read_tcmalloc_profile,
    "mtrace": read_mtrace, "dmalloc": read_dmalloc, "calls": read_calls, "dhat": read_dhat,
    "massif": read_massif, "xtree": read_xtree, "plain": read_plain,
}


def detect_format(text):
    """The format of a report, from what only that tool writes."""
    head = text.lstrip()[:4000]
    checks = [
        ("valgrind-xml", head.startswith("<?xml") and "<valgrindoutput>" in head),
        ("dhat", head.startswith("{") and '"dhatFileVersion"' in head),
        ("massif", re.search(r"^desc:.*\n^cmd:.*\n^time_unit:", head, re.M) is not None),
        ("xtree", re.search(r"^events: ", text, re.M) is not None and "fn=" in text),
        ("calls", re.search(r"(?:^|[\s>|])(?:malloc|calloc|realloc)\([^)]*\)\s*=\s*0x", text, re.M)
         is not None),
        ("valgrind", re.search(r"^==\d+== ", text, re.M) is not None),
        ("lsan", "LeakSanitizer" in text or _LSAN_RECORD.search(text) is not None),
        ("heaptrack", "MEMORY LEAKS" in text or re.search(r"leaked over \d+ calls from", text) is not None),
        ("tcmalloc-profile", head.startswith("heap profile:")),
        ("tcmalloc", re.search(r"^(?:Leak check \S+ |Leak of \d+ bytes in |leaked \d+ byte object )",
                               text, re.M) is not None),
        ("mtrace", "Memory not freed:" in text or text.strip() == "No memory leaks."),
        ("dmalloc", "not freed: '" in text or "Dmalloc version" in text),
    ]
    return next((name for name, found in checks if found), "plain")


def read_report(text, format_name=None):
    return READERS[format_name or detect_format(text)](text)


def is_stdout_buffer(size, program):
    """A block the C library's stdout buffer may be: see the module's text."""
    return (size is not None and program is not True and 1024 <= size <= 1 << 20
            and size & (size - 1) == 0)


@dataclass
class Verdict:
    word: str
    basis: str  # what the report let the blocks be judged by
    missing: list = field(default_factory=list)
    extra: list = field(default_factory=list)
    wrong: list = field(default_factory=list)
    mixed: list = field(default_factory=list)
    others: list = field(default_factory=list)  # listed, not the program's (no fault)

    def exact(self):
        return self.word == EXACT

    def lines(self):
        blocks = f"the {2 * ITERATIONS} printed blocks, " if self.basis == "by address" else ""
        what = {EXACT: f"exact: {blocks}{ITERATIONS} of {SMALL} and {ITERATIONS} of {LARGE} bytes, "
                       "and nothing else of the program's",
                TOTALS_ONLY: "totals only: as many blocks and bytes as the program leaked, "
                             "in records that do not tell the two sizes apart",
                NOT_EXACT: "not exact"}[self.word]
        out = [f"{what} ({self.basis})"]
        out += [f"missing: {item}" for item in self.missing]
        out += [f"extra: {item}" for item in self.extra]
        out += [f"wrong size: {item}" for item in self.wrong]
        out += [f"sizes not told apart: {item}" for item in self.mixed]
        out += [f"not the program's: {item}" for item in self.others]
        return out


def _place(record):
    function, location = record.site()
    if re.fullmatch(r"0x[0-9a-fA-F]+", function) and location:
        return f" at {function} in {location}"
    return f" at {function or location}" if function or location else ""


def _blocks(count, size):
    return f"{count} block{'s' if count != 1 else ''} of {size} bytes"


def judge(rows, report):
    """The verdict on `report` (what read_report gives) for a run that
    printed `rows`."""
    if len(rows) != ITERATIONS:
        raise ValueError(f"the program prints {ITERATIONS} lines of three addresses; found {len(rows)}")
    if any(record.addresses for record in report.records):
        return _judge_addresses(printed_blocks(rows), report)
    return _judge_counts(report)


def _judge_addresses(printed, report):
    verdict, seen, buffer_seen = Verdict(EXACT, "by address"), set(), False
    for record in report.records:
        program = record.from_program()
        for address, size in sorted(record.addresses.items()):
            if address in printed:
                seen.add(address)
                if not record.lost():
                    verdict.missing.append(f"{address:#x} ({printed[address]} bytes): listed as {record.kind}")
                elif size is not None and size != printed[address]:
                    verdict.wrong.append(f"{address:#x}: {size} bytes, printed as a {printed[address]}-byte block")
            elif not buffer_seen and is_stdout_buffer(size, program):
                buffer_seen = True
                verdict.others.append(f"{address:#x} ({size} bytes{_place(record)}): "
                                      "the C library's stdout buffer")
            elif program is False or not record.lost():
                verdict.others.append(f"{address:#x} ({size} bytes{_place(record)}): {record.kind}")
            else:
                verdict.extra.append(f"{address:#x} ({'size not given' if size is None else f'{size} bytes'}"
                                     f"{_place(record)})")
    verdict.missing += [f"{address:#x} ({printed[address]} bytes)" for address in sorted(printed)
                        if address not in seen]
    if verdict.missing or verdict.extra or verdict.wrong:
        verdict.word = NOT_EXACT
    return verdict


def _near(value, target, rounding):
    return abs(value - target) <= rounding + 1e-9


def _judge_counts(report):
    counted = all(record.blocks is not None for record in report.records)
    verdict = Verdict(EXACT, "by count: the report lists no addresses" if counted else
                      "by bytes: the report counts no blocks")
    found = {SMALL: 0, LARGE: 0}
    owed = {SMALL: 0, LARGE: 0}  # blocks listed at a wrong size, by the size they should have
    buffer_seen, unresolved = False, []
    for record in report.records:
        program = record.from_program()
        single = record.blocks in (1, None)
        if single and not buffer_seen and any(is_stdout_buffer(1 << power, program) for power in range(10, 21)
                                              if _near(record.size, 1 << power, record.rounding)):
            buffer_seen = True
            verdict.others.append(f"{'about ' if record.rounding else ''}{record.size} bytes{_place(record)}: "
                                  "the C library's stdout buffer")
            continue
        if program is False:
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
                    and 0 < round(large) < count:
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
            verdict.extra.append(f"{record.size} bytes in {count or '?'} blocks{_place(record)}")
    for size in (SMALL, LARGE):
        short = ITERATIONS - found[size] - owed[size]
        if short > 0:
            verdict.missing.append(f"{_blocks(short, size)} ({found[size]} of {ITERATIONS} listed)")
        elif found[size] > ITERATIONS:
            verdict.extra.append(f"{_blocks(found[size] - ITERATIONS, size)} "
                                 f"({found[size]} listed, {ITERATIONS} allocated)")
    if verdict.missing or verdict.extra or verdict.wrong:
        verdict.word = NOT_EXACT
    elif verdict.mixed:
        verdict.word = TOTALS_ONLY
    return verdict


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if run_mode.requested(argv):  # the program run here, under a tool: run_mode.py
        return run_mode.main(argv, main)
    parser = argparse.ArgumentParser(
        description="Whether a leak tool's report of one run of blockleak gives the known answer.")
    parser.add_argument("lines", help="the program's output: its ten lines of three addresses")
    parser.add_argument("report", help="the tool's report, - for standard input")
    parser.add_argument("--format", choices=sorted(READERS), help="the report's format (found by itself if left out)")
    options = parser.parse_args(argv)
    try:
        with open(options.lines, encoding="utf-8", errors="replace") as lines:
            rows = printed_rows(lines.read())
        if options.report == "-":
            text = sys.stdin.read()
        else:
            with open(options.report, encoding="utf-8", errors="replace") as report:
                text = report.read()
        format_name = options.format or detect_format(text)
        verdict = judge(rows, READERS[format_name](text))
    except (OSError, ValueError, KeyError, AttributeError, ElementTree.ParseError) as error:
        print(f"verdict: cannot judge: {error}", file=sys.stderr)
        return 2
    print(f"read as: {format_name}")
    print("\n".join(verdict.lines()))
    return 0 if verdict.exact() else 1


if __name__ == "__main__":
    sys.exit(main())
