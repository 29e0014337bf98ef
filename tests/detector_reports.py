"""Readers for what the leak detectors report: valgrind memcheck's loss
records and block lists, LeakSanitizer's leak records and leaked objects,
and heaptrack's leak list; and the reports of valgrind's other tools and of
glibc's mtrace."""

import json
import re
from dataclasses import dataclass, field
from xml.etree import ElementTree

PROGRAM_SOURCES = ("run_iteration.cpp", "main.cpp")
# The program's stack under the allocator, innermost first; the names are
# there in every build, the sources only with debug information.
PROGRAM_STACK = ["run_iteration()", "main"]


@dataclass
class LossRecord:
    kind: str               # "definitely lost", "still reachable", "Direct", ...
    size: int               # bytes in all its blocks
    blocks: int
    frames: list = field(default_factory=list)  # (function, location), allocator first
    addresses: dict = field(default_factory=dict)  # address -> size, where listed

    def allocated_at(self):
        """The frame that called the allocator."""
        return self.frames[1] if len(self.frames) > 1 else ("", "")

    def from_program(self):
        function, location = self.allocated_at()
        return function in PROGRAM_STACK or any(source in location for source in PROGRAM_SOURCES)


def check_program_stack(test, record, line, with_lines):
    """The record's blocks came from run_iteration, called from main, and,
    when `with_lines` (the build keeps debug information), from `line` of
    run_iteration.cpp; a detector may add the column."""
    test.assertEqual([function for function, _ in record.frames[1:3]], PROGRAM_STACK, record)
    if with_lines:
        test.assertRegex(record.allocated_at()[1],
                         rf"(?:^|[\s/])run_iteration\.cpp:{line}(?::\d+)?(?:\s|$)", record)


def _number(text):
    return int(text.replace(",", ""))


_VALGRIND_RECORD = re.compile(
    r"==\d+== ([\d,]+) (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes in ([\d,]+) blocks are "
    r"(definitely lost|indirectly lost|possibly lost|still reachable) in loss record (\d+) of \d+")
_VALGRIND_FRAME = re.compile(r"==\d+== +(?:at|by) 0x[0-9A-Fa-f]+: (.*?)(?: \((.*)\))?$")
_VALGRIND_BLOCK = re.compile(r"==\d+== (0x[0-9A-Fa-f]+)\[(\d+)\]")


def valgrind_records(text):
    """Loss records by number, with their stacks and, where block_list has
    printed them, their blocks."""
    records, current = {}, None
    for line in text.splitlines():
        match = _VALGRIND_RECORD.match(line)
        if match:
            size, blocks, kind, number = match.groups()
            current = records.setdefault(int(number), LossRecord(kind, _number(size), _number(blocks)))
            collecting_frames = not current.frames
            continue
        if current is None:
            continue
        frame = _VALGRIND_FRAME.match(line)
        if frame and collecting_frames:
            current.frames.append((frame.group(1), frame.group(2) or ""))
            continue
        block = _VALGRIND_BLOCK.match(line)
        if block:
            current.addresses[int(block.group(1), 16)] = int(block.group(2))
    return records


def valgrind_summary(text):
    return {kind: (_number(size), _number(blocks)) for kind, size, blocks in re.findall(
        r"(definitely lost|indirectly lost|possibly lost|still reachable): ([\d,]+) bytes in ([\d,]+) blocks",
        text)}


_LSAN_RECORD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
_LSAN_FRAME = re.compile(r"^ +#\d+ 0x[0-9a-f]+ in (\S+(?:\(\))?) ?(.*)$")
_LSAN_OBJECT = re.compile(r"^(0x[0-9a-f]+) \((\d+) bytes\)$")


def lsan_records(text):
    """LeakSanitizer's leak records, with their objects when report_objects is set."""
    records, current = [], None
    for line in text.splitlines():
        match = _LSAN_RECORD.match(line)
        if match:
            current = LossRecord(match.group(1), int(match.group(2)), int(match.group(3)))
            records.append(current)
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
    return records


_HEAPTRACK_RECORD = re.compile(r"^([\d.]+)([KMG]?)B? leaked over (\d+) calls from$")


def heaptrack_leaks(text):
    """heaptrack_print's leak list (printed unmerged), each with its stack;
    heaptrack's sizes are rounded to three digits."""
    records, current, section = [], None, False
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.strip() == "MEMORY LEAKS":
            section = True
            continue
        if not section:
            continue
        match = _HEAPTRACK_RECORD.match(line)
        if match:
            value, unit, calls = match.groups()
            size = round(float(value) * {"": 1, "K": 1e3, "M": 1e6, "G": 1e9}[unit])
            current = LossRecord("leaked", size, int(calls), frames=[("(allocator)", "")])
            records.append(current)
        elif current is not None and line.startswith("  ") and not line.startswith("    "):
            location = ""
            for detail in lines[index + 1:index + 3]:
                if detail.startswith("    "):
                    location += detail.strip() + " "
            current.frames.append((line.strip(), location.strip()))
        elif not line.strip():
            current = None
        if line.startswith("total runtime"):
            break
    return records


def _valgrind_frame(text):
    """A frame as valgrind's other tools write it: `0x109362: run_iteration()
    (run_iteration.cpp:26)`, as (function, location)."""
    match = re.match(r"0x[0-9A-Fa-f]+: (.*?)(?: \((.*)\))?$", text)
    return (match.group(1), match.group(2) or "") if match else (text, "")


def memcheck_xml_records(text):
    """The loss records of memcheck's --xml=yes report, each kind as the XML
    names it (Leak_DefinitelyLost, ...); other errors come with size 0."""
    records = []
    for error in ElementTree.fromstring(text).iter("error"):
        frames = []
        for frame in error.iter("frame"):
            location = frame.findtext("obj", "")
            if frame.find("file") is not None:
                location = f"{frame.findtext('dir', '')}/{frame.findtext('file')}:{frame.findtext('line')}"
            frames.append((frame.findtext("fn", "???"), location))
        records.append(LossRecord(error.findtext("kind"), int(error.findtext("xwhat/leakedbytes", "0")),
                                  int(error.findtext("xwhat/leakedblocks", "0")), frames))
    return records


def dhat_at_end(text):
    """DHAT's allocation points with blocks still live when the program
    ended, from its JSON file."""
    profile = json.loads(text)
    frames = profile["ftbl"]
    return [LossRecord("at t-end", point["eb"], point["ebk"],
                       [_valgrind_frame(frames[index]) for index in point["fs"]])
            for point in profile["pps"] if point["ebk"]]


def massif_last_snapshot(text):
    """massif's last snapshot: the bytes on the heap, and, when the snapshot
    is a detailed one, its allocation sites still holding bytes, each with
    the chain of its callers."""
    snapshot = text.split("\nsnapshot=")[-1]
    heap = int(re.search(r"^mem_heap_B=(\d+)$", snapshot, re.M).group(1))
    nodes = [(len(indent), int(size), place) for indent, size, place in
             re.findall(r"^( *)n\d+: (\d+) (.*)$", snapshot, re.M)]
    sites = []
    for index, (depth, size, place) in enumerate(nodes):
        if depth != 1 or not size:
            continue
        site = LossRecord("heap", size, 0, [("(allocator)", ""), _valgrind_frame(place)])
        for caller_depth, _, caller in nodes[index + 1:]:
            if caller_depth != len(site.frames):
                break
            site.frames.append(_valgrind_frame(caller))
        sites.append(site)
    return heap, sites


def xtree_leaks(text):
    """memcheck's --xtree-leak=yes file (callgrind's format): each stack
    that holds blocks, allocator first, and the totals, as kind -> (bytes,
    blocks) for the four kinds memcheck reports."""
    events = re.search(r"^events: (.*)$", text, re.M).group(1).split()
    names = {"file": {}, "function": {}}

    def name(key, value):
        """callgrind names a file or a function once, as `(id) name`, then
        as `(id)`; files and functions count their ids apart."""
        match = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not match:
            return value
        known = names["function" if key in ("fn", "cfn") else "file"]
        if match.group(2) is not None:
            known[match.group(1)] = match.group(2)
        return known[match.group(1)]

    def kinds(costs):
        cost = dict(zip(events, costs))
        return {kind: (cost[size], cost[blocks]) for kind, size, blocks in (
            ("still reachable", "RB", "RBk"), ("possibly lost", "PB", "PBk"),
            ("indirectly lost", "IB", "IBk"), ("definitely lost", "DB", "DBk"))}

    records = []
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
                records.append(LossRecord(kind, size, blocks, [(where["fn"], "")] + callers[::-1]))
    totals = kinds([int(number) for number in re.search(r"^totals: (.*)$", text, re.M).group(1).split()])
    return records, totals


_MTRACE_BLOCK = re.compile(r"^(0x[0-9a-f]+) +(0x[0-9a-f]+) +at (.*)$")


def mtrace_not_freed(text):
    """glibc's mtrace script's "Memory not freed" list: each block's
    address, size and the place that called the allocator (`??:?` where the
    build has no debug information)."""
    return [(int(address, 16), int(size, 16), caller) for address, size, caller in
            (match.groups() for match in map(_MTRACE_BLOCK.match,
                                             text.split("Memory not freed:", 1)[-1].splitlines())
             if match)]
