"""Readers for what the leak detectors report: valgrind memcheck's loss
records and block lists, LeakSanitizer's leak records and leaked objects,
and heaptrack's leak list."""

import re
from dataclasses import dataclass, field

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
