#!/usr/bin/env python3
"""A walk of blockleak's heap while it waits, chunk by chunk, as a heap
walker sees it; and a picture of it.

    tools/heap_walk.py PID LINES [--svg FILE]
    tools/heap_walk.py --run PROGRAM [--lines FILE] [--svg FILE]
    tools/heap_walk.py --windows SNAPSHOT LINES [--svg FILE]

With PID, the waiting program's glibc heap (its `[heap]` mapping, read
through /proc/PID/mem) is walked from its start to the top chunk by the
chunks' size fields, at once; LINES is the file with the program's ten
lines (`-` for standard input). With output to a file the program writes
its lines only as it ends: the walk is taken first, then waits for them.
Reading another process needs the right to trace it (the same user, and
under Yama's ptrace_scope 1 its parent or root).

With --run, the program (a POSIX build, or a Windows exe under Wine) is
started with its output to a file, walked at its prompt and let go on; its
lines are kept in FILE if given. For an exe, the suite's snapshot helper
in the exe's build tree (tests/heap_snapshot.exe, with tests/heap_walk.dll)
walks the heap msvcrt's malloc uses, from inside the exe, with its Wine
prefix (wine-prefix in the tree); --windows reads such a snapshot.

The report on standard output is one the judge, tools/verdict.py, reads:
each chunk on a `#` comment line (its address, its size with the
allocator's header, what it is), then the program's blocks, one a line,
address and size. With --svg the heap is drawn too. Exit status: 0 when
the walk found the 20 printed blocks, 1 otherwise, 2 where no walk could
be made.
"""

import facts  # first: it stops an older Python with one line

import argparse
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Optional
from xml.sax.saxutils import escape

from facts import ITERATIONS, LARGE, SMALL, printed_rows

TCACHE_BINS = 64
WAIT = 600  # seconds: how long the walk waits for the prompt and for the lines

class WalkError(Exception):
    """No walk can be made: no such process, no right to read it, no glibc heap."""


@dataclass
class Chunk:
    address: int   # of the chunk: its header, where the allocator's size field lies
    size: int      # with the header
    kind: str      # cache, record, block, stdout-buffer, top, other (crt on Windows)
    what: str = ""
    block: int = 0          # the printed address, for a block: its number 1..20 below
    number: int = 0
    printed_size: int = 0


@dataclass
class Walk:
    allocator: str       # "glibc" or "windows"
    bits: int
    process: int
    start: int
    end: int
    chunks: list = field(default_factory=list)
    arena_top: Optional[int] = None   # what main_arena.top holds, where it could be read
    arena_top_why: str = ""        # why not, where it could not


# --- ELF files: the C library's symbols -------------------------------------------------

class Elf:
    """The parts of an ELF file a walk needs: its class, build id, load
    address and symbols."""

    def __init__(self, path):
        with open(path, "rb") as elf:
            self.data = elf.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] not in (1, 2):
            raise WalkError(f"{path} is not an ELF file")
        self.bits = 32 * self.data[4]
        self.word = "I" if self.bits == 32 else "Q"
        header = "<HHIIIIIHHHHHH" if self.bits == 32 else "<HHIQQQIHHHHHH"
        (_, _, _, _, self.phoff, self.shoff, _, _, self.phentsize, self.phnum,
         self.shentsize, self.shnum, self.shstrndx) = struct.unpack_from(header, self.data, 16)
        self.sections = [self._section(index) for index in range(self.shnum)]

    def _section(self, index):
        layout = "<IIIIIIIIII" if self.bits == 32 else "<IIQQQQIIQQ"
        name, kind, _, _, offset, size, link, _, _, entsize = struct.unpack_from(
            layout, self.data, self.shoff + index * self.shentsize)
        return {"name": name, "type": kind, "offset": offset, "size": size, "link": link, "entsize": entsize}

    def _string(self, section, offset):
        start = self.sections[section]["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def first_load(self):
        """The virtual address of the first loaded segment, page-aligned."""
        for index in range(self.phnum):
            offset = self.phoff + index * self.phentsize
            kind = struct.unpack_from("<I", self.data, offset)[0]
            if kind == 1:  # PT_LOAD
                vaddr = struct.unpack_from("<I" if self.bits == 32 else "<Q", self.data,
                                           offset + (8 if self.bits == 32 else 16))[0]
                return vaddr & ~0xFFF
        return 0

    def build_id(self):
        for section in self.sections:
            if section["type"] != 7:  # SHT_NOTE
                continue
            offset, end = section["offset"], section["offset"] + section["size"]
            while offset + 12 <= end:
                name_size, desc_size, kind = struct.unpack_from("<III", self.data, offset)
                name = self.data[offset + 12:offset + 12 + name_size]
                desc = offset + 12 + (name_size + 3) // 4 * 4
                if kind == 3 and name.rstrip(b"\0") == b"GNU":  # NT_GNU_BUILD_ID
                    return self.data[desc:desc + desc_size].hex()
                offset = desc + (desc_size + 3) // 4 * 4
        return None

    def symbols(self, wanted, kind):
        """{name: (value, size)} of the symbols in `wanted`, from the symbol
        table of `kind` (2 for .symtab, 11 for .dynsym)."""
        found = {}
        layout, entry = ("<IIIBBH", 16) if self.bits == 32 else ("<IBBHQQ", 24)
        for section in self.sections:
            if section["type"] != kind:
                continue
            for offset in range(section["offset"], section["offset"] + section["size"], entry):
                fields = struct.unpack_from(layout, self.data, offset)
                if self.bits == 32:
                    name, value, size = fields[0], fields[1], fields[2]
                else:
                    name, value, size = fields[0], fields[4], fields[5]
                text = self._string(section["link"], name)
                if text in wanted and value:
                    found[text] = (value, size)
        return found


# --- the process ----------------------------------------------------------------------

def _mappings(pid):
    try:
        with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
            lines = maps.read().splitlines()
    except FileNotFoundError as error:
        raise WalkError(f"no process {pid}") from error
    except PermissionError as error:
        raise WalkError(f"process {pid} may not be read from here: {error}") from error
    mappings = []
    for line in lines:
        fields = line.split(maxsplit=5)
        start, end = (int(part, 16) for part in fields[0].split("-"))
        mappings.append((start, end, int(fields[2], 16), fields[5].strip() if len(fields) > 5 else ""))
    return mappings


def _read(pid, address, size):
    try:
        with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
            mem.seek(address)
            return mem.read(size)
    except PermissionError as error:
        raise WalkError(f"process {pid} may not be read from here ({error}); it takes the right to "
                        "trace it: see kernel.yama.ptrace_scope, or run as root") from error
    except OSError as error:
        raise WalkError(f"cannot read {size} bytes at {address:#x} of process {pid}: {error}") from error


def _library(pid, mappings):
    """The C library the process has loaded: its path (as the process sees
    it, through /proc/PID/root) and its load address."""
    for start, _, offset, path in mappings:
        if offset == 0 and re.search(r"/libc(?:\.so\.6|-[\d.]+\.so)$", path):
            for candidate in (f"/proc/{pid}/root{path}", path):
                if os.path.exists(candidate):
                    return candidate, start
    raise WalkError(f"process {pid} has no glibc loaded")


def _debug_file(libc):
    """glibc's detached debug information for `libc` (libc6-dbg), by its build id."""
    build_id = libc.build_id()
    if build_id is None:
        return None
    path = f"/usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug"
    return path if os.path.exists(path) else None


def _arena_top(pid, libc, base, debug_path):
    """What main_arena.top holds. main_arena is no exported symbol: it is
    in the debug information's symbol table. top is the field after the
    fast bins, whose count differs between word sizes, so it is found from
    the end of struct malloc_state: after it come last_remainder, 254 bin
    pointers, a map of four ints, then five words (next, next_free,
    attached_threads, system_mem, max_system_mem)."""
    symbols = Elf(debug_path).symbols({"main_arena"}, 2)
    if "main_arena" not in symbols:
        return None, f"{debug_path} has no main_arena"
    address, size = symbols["main_arena"]
    word = libc.bits // 8
    offset = size - (1 + 254 + 5) * word - 4 * 4 - word
    data = _read(pid, base + address + offset, word)
    return struct.unpack("<" + libc.word, data)[0], ""


def _stdout_buffer(pid, libc, base):
    """Where stdout's buffer starts and how long it is (its FILE's
    _IO_buf_base and _IO_buf_end: the seventh and eighth pointers after the
    flags); (0, 0) where it has none yet."""
    symbols = libc.symbols({"_IO_2_1_stdout_"}, 11)
    if "_IO_2_1_stdout_" not in symbols:
        return 0, 0
    word = libc.bits // 8
    data = _read(pid, base + symbols["_IO_2_1_stdout_"][0] + word * 7, 2 * word)
    start, end = struct.unpack("<2" + libc.word, data)
    return start, end - start


def walk_glibc(pid):
    """The chunks of the [heap] mapping of process `pid`, from its first to
    the top chunk, by their size fields; not yet told apart (kind "other",
    the last "top")."""
    mappings = _mappings(pid)
    heap = next(((start, end) for start, end, _, path in mappings if path == "[heap]"), None)
    if heap is None:
        raise WalkError(f"process {pid} has no [heap] mapping (has it allocated anything yet?)")
    path, base = _library(pid, mappings)
    libc = Elf(path)
    base -= libc.first_load()
    bits, word = libc.bits, libc.bits // 8
    start, end = heap
    memory = _read(pid, start, end - start)
    walk = Walk("glibc", bits, pid, start, end)

    # The first chunk is placed so that its memory is aligned to 16 bytes
    # (MALLOC_ALIGNMENT on both word sizes).
    address = start + (-(start + 2 * word) % 16)
    while True:
        if address + 2 * word > end:
            raise WalkError(f"the walk left the heap at {address:#x} (its end is {end:#x})")
        size_field = struct.unpack_from("<" + libc.word, memory, address - start + word)[0]
        size = size_field & ~7
        if size < 2 * word or address + size > end:
            raise WalkError(f"the chunk at {address:#x} has a size field of {size_field:#x}, "
                            f"not a chunk inside the heap {start:#x}-{end:#x}")
        walk.chunks.append(Chunk(address, size, "other"))
        if address + size == end:
            break
        address += size
    walk.chunks[-1].kind = "top"

    debug_path = _debug_file(libc)
    if debug_path is None:
        walk.arena_top_why = ("glibc's debug information is not installed "
                              f"(libc6-dbg{':i386' if bits == 32 else ''})")
    else:
        walk.arena_top, walk.arena_top_why = _arena_top(pid, libc, base, debug_path)
    buffer, length = _stdout_buffer(pid, libc, base)
    for chunk in walk.chunks:
        if buffer and chunk.address + 2 * word == buffer:
            chunk.kind, chunk.printed_size = "stdout-buffer", length
    return walk


def request_size(bits, requested):
    """The chunk glibc takes for a malloc of `requested` bytes."""
    word = bits // 8
    return max(4 * word, (requested + word + 15) & ~15)


def classify(walk, rows):
    """Tells the walk's chunks apart by the program's printed lines: its
    blocks, the freed record; the first chunk, of the per-thread cache's
    size, is the cache."""
    word = walk.bits // 8
    blocks = {}
    for line, row in enumerate(rows, 1):
        blocks[row[1]] = (2 * line - 1, line, SMALL)
        blocks[row[2]] = (2 * line, line, LARGE)
    records = {row[0] for row in rows}
    cache = request_size(walk.bits, TCACHE_BINS * 2 + TCACHE_BINS * word)
    for index, chunk in enumerate(walk.chunks):
        memory = chunk.address + 2 * word
        if memory in blocks:
            chunk.number, line, size = blocks[memory]
            chunk.kind, chunk.block, chunk.printed_size = "block", memory, size
            chunk.what = f"block {chunk.number}: {memory:#x}, line {line}'s {size}-byte block"
            if chunk.size != request_size(walk.bits, size):
                chunk.what += f" (a {size}-byte block takes a {request_size(walk.bits, size)}-byte chunk)"
        elif chunk.kind == "stdout-buffer":
            chunk.what = f"the stdout buffer, {chunk.printed_size} bytes at {memory:#x}"
        elif chunk.kind == "top":
            chunk.what = "the top chunk (free)"
        elif memory in records:
            chunk.kind, chunk.what = "record", f"the freed record {memory:#x}, kept in the per-thread cache"
        elif index == 0 and chunk.size == cache:
            chunk.kind, chunk.what = "cache", "glibc's per-thread cache (tcache_perthread_struct)"
        else:
            chunk.what = "not the program's"
    return walk


# --- the Windows heap, as the snapshot helper walks it ----------------------------------

def read_windows_snapshot(path, rows, bits=None):
    """The busy blocks of the heap msvcrt's malloc uses, from the snapshot
    helper's file (`crt-heap HANDLE`, `block ADDRESS SIZE HEAP HEAD`, in
    hex), told apart by the printed lines: the program's blocks, the
    stdout buffer (holding the first line, where the output is a file),
    the C runtime's own."""
    crt_heap, blocks, registers = None, [], set()
    with open(path, encoding="ascii") as snapshot:
        for line in snapshot:
            kind, _, rest = line.rstrip("\n").partition(" ")
            fields = rest.split()
            if kind == "unsupported":
                raise WalkError(f"no heap snapshot here: {rest}")
            if kind == "register":
                registers.add(fields[0])
            elif kind == "crt-heap":
                crt_heap = int(fields[0], 16)
            elif kind == "block":
                blocks.append((int(fields[0], 16), int(fields[1], 16), int(fields[2], 16),
                               bytes.fromhex(fields[3]) if len(fields) > 3 else b""))
    if not crt_heap:
        raise WalkError(f"{path} names no heap of the C runtime's")
    if bits is None:  # the main thread's registers tell the exe's word size
        bits = 64 if "rip" in registers else 32
    crt = sorted((address, size, head) for address, size, heap, head in blocks if heap == crt_heap)
    walk = Walk("windows", bits, 0, crt[0][0] if crt else 0, crt[-1][0] + crt[-1][1] if crt else 0)
    printed = {}
    for line, row in enumerate(rows, 1):
        printed[row[1]] = (2 * line - 1, line, SMALL)
        printed[row[2]] = (2 * line, line, LARGE)
    records = {row[0] for row in rows}
    digits = bits // 4
    first_line = b" ".join(b"%0*X" % (digits, address) for address in rows[0]) if rows else b"-"
    for address, size, head in crt:
        chunk = Chunk(address, size, "crt", "the C runtime's")
        if address in printed:
            chunk.number, line, wanted = printed[address]
            chunk.kind, chunk.block, chunk.printed_size = "block", address, wanted
            chunk.what = f"block {chunk.number}: {address:#x}, line {line}'s {wanted}-byte block"
        elif head and head[:len(first_line)] == first_line[:len(head)]:
            chunk.kind, chunk.what = "stdout-buffer", "the stdout buffer, holding the lines not yet written"
        elif address in records:
            chunk.what = "the C runtime's, at the freed record's address"
        walk.chunks.append(chunk)
    return walk


# --- the report -------------------------------------------------------------------------

def report(walk):
    """The walk as text the judge reads: the chunks as comments, then the
    program's blocks."""
    width = 2 + (12 if walk.bits == 64 else 8)  # user-space addresses
    if walk.allocator == "glibc":
        out = [f"# blockleak's heap: glibc, {walk.bits}-bit, process {walk.process}",
               f"# [heap] {walk.start:#x}-{walk.end:#x}, {walk.end - walk.start} bytes, "
               f"{len(walk.chunks)} chunks"]
    else:
        out = [f"# blockleak's heap: Windows, {walk.bits}-bit, msvcrt's heap, "
               f"{len(walk.chunks)} busy blocks (a block's size without its header)"]
    out.append(f"# {'chunk' if walk.allocator == 'glibc' else 'block':<{width}} {'size':>7}  {'kind':<13} what")
    for chunk in walk.chunks:
        out.append(f"# {f'{chunk.address:#x}':<{width}} {chunk.size:>7}  {chunk.kind:<13} {chunk.what}")
    top = arena_top_line(walk)
    if top:
        out.append(f"# {top}")
    out.append("# The program's blocks, for tools/verdict.py: address, bytes")
    for chunk in sorted((chunk for chunk in walk.chunks if chunk.kind == "block"), key=lambda c: c.number):
        out.append(f"{chunk.block:#x} {usable(walk, chunk)}")
    return "\n".join(out) + "\n"


def usable(walk, chunk):
    """A block's size as the program asked for it, where its chunk is the
    one glibc takes for that; else what the chunk holds."""
    if walk.allocator != "glibc":
        return chunk.size
    if chunk.size == request_size(walk.bits, chunk.printed_size):
        return chunk.printed_size
    return chunk.size - walk.bits // 8


def arena_top_line(walk):
    if walk.allocator != "glibc":
        return ""
    if walk.arena_top is None:
        return f"main_arena.top: not read, {walk.arena_top_why}"
    return f"main_arena.top: {walk.arena_top:#x}, {where(walk, walk.arena_top)}"


def where(walk, address):
    """Where `address` lies, in the words of the walk's chunks."""
    for chunk in walk.chunks:
        if chunk.kind == "block" and chunk.block <= address <= chunk.block + chunk.printed_size:
            offset = address - chunk.block
            place = "just past its end" if offset == chunk.printed_size else "inside it"
            return f"{offset} bytes into block {chunk.number} ({chunk.block:#x}), {place}"
    for chunk in walk.chunks:
        if chunk.address == address:
            return f"the start of the {chunk.kind} chunk"
    return "in no chunk of the walk"


_CHUNK_LINE = re.compile(r"^# (0x[0-9a-f]+) +(\d+)  (\S+) +(.*)$")
_TOP_LINE = re.compile(r"^# main_arena\.top: (?:(0x[0-9a-f]+), (.*)|not read, (.*))$")


def read_report(text):
    """The chunks of a report, as (address, size, kind, what), and what the
    report says of main_arena.top: (address or None, where or why not)."""
    chunks = [(int(m.group(1), 16), int(m.group(2)), m.group(3), m.group(4))
              for m in map(_CHUNK_LINE.match, text.splitlines()) if m]
    top = next((m for m in map(_TOP_LINE.match, text.splitlines()) if m), None)
    arena = (None, "") if top is None else (
        (int(top.group(1), 16), top.group(2)) if top.group(1) else (None, top.group(3)))
    return chunks, arena


# --- the picture ------------------------------------------------------------------------

COLOURS = {"block": "#d1495b", "cache": "#8fb8de", "record": "#b8b8b8", "stdout-buffer": "#edae49",
           "top": "#eeeeee", "other": "#cccccc", "crt": "#a9c5a0"}
NAMES = {"cache": "the per-thread cache", "record": "the freed record", "stdout-buffer": "the stdout buffer",
         "top": "the top chunk (free)", "other": "not the program's", "crt": "the C runtime's"}
MIN_HEIGHT, SCALE = 14, 1.0  # a box is SCALE * sqrt(bytes) high, at least MIN_HEIGHT


def box_height(size):
    return max(MIN_HEIGHT, SCALE * math.sqrt(size))


def draw(walk, rows, title):
    """The walk as an SVG picture: addresses down the page, each chunk a box
    whose height grows with the square root of its size, the program's
    blocks in one colour with their printed addresses, main_arena.top
    marked where it points. The printed lines are kept in it, so that the
    picture can be checked against them."""
    left, box_x, box_w, label_x = 20, 170, 150, 335
    y = top_margin = 92
    width = 900
    body = []
    for index, chunk in enumerate(walk.chunks):
        height = box_height(chunk.size)
        colour = COLOURS[chunk.kind]
        if chunk.kind == "block":
            label = f"block {chunk.number}: {printed(walk, chunk.block)}, {chunk.printed_size} bytes"
            ident = f' id="block-{chunk.block:#x}" class="block"'
        else:
            label = f"{chunk.what if chunk.kind == 'crt' else NAMES[chunk.kind]}, {chunk.size} bytes"
            ident = f' class="{chunk.kind}"'
        dash = ' stroke-dasharray="4 3"' if chunk.kind == "top" else ""
        body.append(f'<rect{ident} x="{box_x}" y="{y:.1f}" width="{box_w}" height="{height:.1f}" '
                    f'fill="{colour}" stroke="#333"{dash}><title>{escape(chunk.what or label)}</title></rect>')
        body.append(f'<text x="{box_x - 8}" y="{y + 11:.1f}" text-anchor="end" class="mono">'
                    f'{printed(walk, chunk.address)}</text>')
        body.append(f'<text x="{label_x}" y="{y + min(height, 24) / 2 + 4:.1f}">{escape(label)}</text>')
        y += height
        if walk.allocator == "windows" and index + 1 < len(walk.chunks):
            gap = walk.chunks[index + 1].address - (chunk.address + chunk.size)
            if gap > 64:
                body.append(f'<text x="{box_x + box_w / 2}" y="{y + 10:.1f}" text-anchor="middle" '
                            f'class="gap">{gap} bytes not busy</text>')
                y += 14
    marker = _arena_marker(walk, box_x, box_w, top_margin)
    height = y + 40
    legend = [f'<text x="{left}" y="24" class="title">{escape(title)}</text>',
              f'<text x="{left}" y="44">Addresses grow downwards. A box is as high as the square root of its '
              f'size in bytes ({MIN_HEIGHT} px at least),</text>',
              f'<text x="{left}" y="60">so that the small chunks stay visible: heights are not '
              f'proportional to sizes. Sizes {"with" if walk.allocator == "glibc" else "without"} '
              f'the allocator\'s header.</text>']
    swatches, x = [], left
    for kind in ["block"] + [kind for kind in NAMES if any(c.kind == kind for c in walk.chunks)]:
        name = "the program's 20 blocks" if kind == "block" else NAMES[kind]
        swatches.append(f'<rect x="{x}" y="70" width="12" height="12" fill="{COLOURS[kind]}" stroke="#333"/>'
                        f'<text x="{x + 16}" y="80">{escape(name)}</text>')
        x += 24 + 6.2 * len(name)
    lines = "\n".join(" ".join(f"{address:#x}" for address in row) for row in rows)
    return "\n".join(
        ['<?xml version="1.0" encoding="UTF-8"?>',
         f'<svg xmlns="http://www.w3.org/2000/svg" width="{max(width, x)}" height="{height:.0f}" '
         f'viewBox="0 0 {max(width, x)} {height:.0f}" font-family="sans-serif" font-size="12">',
         f'<title>{escape(title)}</title>',
         f'<desc id="printed-lines">{escape(lines)}</desc>',
         '<style>.mono { font-family: monospace; font-size: 11px; } .title { font-size: 15px; '
         'font-weight: bold; } .gap { font-size: 10px; fill: #555; } .marker { fill: #a00; }</style>',
         f'<rect width="100%" height="100%" fill="#ffffff"/>']
        + legend + swatches + body + marker + ["</svg>", ""])


def printed(walk, address):
    """An address as the program prints it (%p)."""
    return f"{address:#x}" if walk.allocator == "glibc" else f"{address:0{walk.bits // 4}X}"


def _arena_marker(walk, box_x, box_w, top_margin):
    """A line across the picture where main_arena.top points, as far into
    its chunk's box as it is into the chunk, and beside it the bytes around
    that address magnified: the block it points into or just past, and the
    top chunk's header, which begins there."""
    if walk.allocator != "glibc":
        return []
    target = walk.arena_top if walk.arena_top is not None else walk.chunks[-1].address
    y = top_margin
    for chunk in walk.chunks:
        height = box_height(chunk.size)
        if chunk.address <= target < chunk.address + chunk.size:
            y += height * (target - chunk.address) / chunk.size
            break
        y += height
    if walk.arena_top is None:
        text = f"main_arena.top: not read ({walk.arena_top_why}); the top chunk starts here"
    else:
        text = f"main_arena.top = {walk.arena_top:#x}: {where(walk, walk.arena_top)}"
    x = box_x + box_w + 16
    out = [f'<g id="main_arena.top"><line x1="{box_x - 150}" y1="{y:.1f}" x2="{box_x + box_w + 12}" '
           f'y2="{y:.1f}" stroke="#a00" stroke-width="2"/>',
           f'<line x1="{box_x + box_w + 12}" y1="{y:.1f}" x2="{x}" y2="{y + 34:.1f}" stroke="#a00"/>',
           f'<text x="{x}" y="{y + 40:.1f}" class="marker">{escape(text)}</text>']

    # The magnified bytes: 20 either side of the address, 12 px a byte.
    word, scale, span = walk.bits // 8, 12, 20
    first = target - span
    row1, row2 = y + 64, y + 96

    def at(address):
        return x + (min(max(address, first), target + span) - first) * scale
    for chunk in walk.chunks:
        if chunk.kind == "block" and chunk.block < target + span and chunk.block + chunk.printed_size > first:
            end = chunk.block + chunk.printed_size
            out.append(f'<rect x="{at(chunk.block):.1f}" y="{row1:.1f}" width="{at(end) - at(chunk.block):.1f}" '
                       f'height="16" fill="{COLOURS["block"]}" stroke="#333"/>')
            out.append(f'<text x="{at(chunk.block) + 4:.1f}" y="{row1 - 4:.1f}">block {chunk.number}: its last '
                       f'{end - first} bytes ({end:#x} is its end)</text>')
        if chunk.address + chunk.size > first and chunk.address < target + span:
            out.append(f'<rect x="{at(chunk.address):.1f}" y="{row2:.1f}" '
                       f'width="{at(chunk.address + chunk.size) - at(chunk.address):.1f}" height="16" '
                       f'fill="{COLOURS[chunk.kind]}" stroke="#333"/>')
        if chunk.address == target:
            for name, offset in (("prev_size", 0), ("size", word)):
                out.append(f'<rect x="{at(target + offset):.1f}" y="{row2:.1f}" width="{word * scale}" '
                           f'height="16" fill="none" stroke="#333"/>'
                           f'<text x="{at(target + offset) + 2:.1f}" y="{row2 + 12:.1f}" font-size="9">'
                           f'{name}</text>')
            out.append(f'<text x="{at(target) + 2:.1f}" y="{row2 + 30:.1f}">the {chunk.kind} chunk\'s header '
                       f'starts at main_arena.top</text>')
    out.append(f'<text x="{x}" y="{row2 - 6:.1f}" font-size="10">chunks:</text>')
    out.append(f'<line x1="{at(target):.1f}" y1="{row1 - 2:.1f}" x2="{at(target):.1f}" y2="{row2 + 18:.1f}" '
               f'stroke="#a00" stroke-width="2"/>')
    out.append(f'<text x="{x}" y="{row2 + 46:.1f}" font-size="10">magnified: the {2 * span} bytes around '
               f'main_arena.top, {scale} px a byte</text></g>')
    return out


# --- running the program ----------------------------------------------------------------

PROMPT = b"Press any key to continue . . ."


def _wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise WalkError(f"{what} did not happen within {timeout} s")
        time.sleep(0.02)


def run_posix(program, lines_path):
    """Starts the program with its output to `lines_path`, walks it at its
    prompt, then ends its wait. Returns the walk and the printed lines."""
    with open(lines_path, "wb") as output:
        process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=output)
    try:
        def prompted():
            if process.poll() is not None:
                raise WalkError(f"{program} ended with status {process.returncode} before its prompt")
            with open(lines_path, "rb") as written:
                return PROMPT in written.read()
        _wait_for(prompted, "the program's prompt")
        walk = walk_glibc(process.pid)
        process.stdin.close()
        process.wait(WAIT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    with open(lines_path, encoding="ascii", errors="replace") as written:
        return walk, printed_rows(written.read())


def run_windows(exe, lines_path):
    """The exe under Wine, walked by the snapshot helper of its build tree."""
    tree = os.path.dirname(os.path.abspath(exe))
    helper, dll = (os.path.join(tree, "tests", name) for name in ("heap_snapshot.exe", "heap_walk.dll"))
    for needed in (helper, dll):
        if not os.path.exists(needed):
            raise WalkError(f"{needed} has not been built (it is built with the exe's tree)")
    with open(exe, "rb") as image:
        bits = 64 if b"PE\0\0d\x86" in image.read(4096) else 32  # the x86-64 machine type
    wine = "wine" if bits == 32 else next((path for path in ("/usr/lib/wine/wine64", "/usr/lib64/wine/wine64")
                                           if os.path.exists(path)), "wine64")
    environment = dict(os.environ, WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(tree, "wine-prefix")),
                       WINEDEBUG="-all", WINEARCH="win32" if bits == 32 else "win64",
                       WINEDLLOVERRIDES="winemenubuilder.exe=d")

    def windows(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")
    snapshot = lines_path + ".snapshot"
    with open(lines_path, "wb") as output:
        try:
            status = subprocess.run([wine, helper] + [windows(path) for path in (snapshot, dll, exe)],
                                    stdin=subprocess.DEVNULL, stdout=output, env=environment,
                                    timeout=WAIT, check=False).returncode
        except FileNotFoundError as error:
            raise WalkError(f"Wine is not installed ({error})") from error
    if status != 0 or not os.path.exists(snapshot):
        raise WalkError(f"the snapshot helper ended with status {status} and no snapshot")
    with open(lines_path, encoding="ascii", errors="replace") as written:
        rows = printed_rows(written.read())
    walk = read_windows_snapshot(snapshot, rows, bits)
    os.remove(snapshot)
    return walk, rows


def _lines_from(path, walked):
    """The program's lines from `path`; with output to a file the program
    writes them only as it ends, so they are waited for."""
    if path == "-":
        return printed_rows(sys.stdin.read())
    rows = []

    def complete():
        nonlocal rows
        with open(path, encoding="ascii", errors="replace") as lines:
            rows = printed_rows(lines.read())
        return len(rows) >= ITERATIONS
    if not complete():
        print(f"heap_walk: the heap of {walked} is read; waiting for its ten lines in {path} "
              "(press a key in the program's terminal)", file=sys.stderr)
        _wait_for(complete, f"ten lines in {path}")
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description="Walks blockleak's heap while it waits, chunk by chunk.")
    parser.add_argument("arguments", nargs="*", metavar="PID LINES",
                        help="the waiting program's process id and the file with its ten lines "
                        "(- for standard input); with --windows, LINES alone")
    parser.add_argument("--run", metavar="PROGRAM", help="start the program (or a Windows exe, under Wine) "
                        "with its output to a file, and walk it at its prompt")
    parser.add_argument("--windows", metavar="SNAPSHOT", help="a snapshot of the Windows exe's heap, "
                        "as tests/heap_snapshot.exe writes it (then LINES alone)")
    parser.add_argument("--lines", dest="keep_lines", metavar="FILE", help="with --run: keep the lines in FILE")
    parser.add_argument("--svg", metavar="FILE", help="draw the heap into FILE")
    parser.add_argument("--title", help="the picture's title")
    facts.add_version(parser)
    arguments = parser.parse_args(argv)
    try:
        if arguments.run:
            with tempfile.TemporaryDirectory() as scratch:
                lines_path = arguments.keep_lines or os.path.join(scratch, "lines.txt")
                run = run_windows if arguments.run.lower().endswith(".exe") else run_posix
                walk, rows = run(arguments.run, lines_path)
        elif arguments.windows:
            if len(arguments.arguments) != 1:
                parser.error("--windows SNAPSHOT takes the file with the exe's lines")
            rows = _lines_from(arguments.arguments[0], "the exe")
            walk = read_windows_snapshot(arguments.windows, rows)
        else:
            if len(arguments.arguments) != 2 or not arguments.arguments[0].isdigit():
                parser.error("give PID and LINES, or --run PROGRAM")
            pid = int(arguments.arguments[0])
            walk = walk_glibc(pid)
            rows = _lines_from(arguments.arguments[1], f"process {pid}")
    except (WalkError, OSError, subprocess.TimeoutExpired) as error:
        print(f"heap_walk: {error}", file=sys.stderr)
        return facts.CANNOT
    if len(rows) != ITERATIONS:
        print(f"heap_walk: the program prints {ITERATIONS} lines of three addresses; found {len(rows)}",
              file=sys.stderr)
        return facts.CANNOT
    if walk.allocator == "glibc":
        classify(walk, rows)
    sys.stdout.write(report(walk))
    if arguments.svg:
        title = arguments.title or (f"blockleak's heap while it waits: glibc, {walk.bits}-bit"
                                    if walk.allocator == "glibc" else
                                    f"blockleak.exe's heap while it waits: msvcrt under Wine, {walk.bits}-bit")
        with open(arguments.svg, "w", encoding="utf-8") as picture:
            picture.write(draw(walk, rows, title))
    found = sum(1 for chunk in walk.chunks if chunk.kind == "block")
    return 0 if found == facts.BLOCKS else 1


if __name__ == "__main__":
    facts.run(main)
