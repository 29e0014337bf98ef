#!/usr/bin/env python3
"""A walk of blockleak's heap while it waits, chunk by chunk, as a heap
walker sees it; and a picture of it.

    tools/heap_walk.py PID LINES [--svg FILE]
    tools/heap_walk.py --run PROGRAM [--lines FILE] [--svg FILE]
    tools/heap_walk.py --windows SNAPSHOT LINES [--svg FILE]

With PID, the waiting program's glibc heap is walked: its `[heap]`
mapping, read through /proc/PID/mem, from its start to the top chunk by
the chunks' size fields, and the chunks of a mapping of their own. Which
chunks are in use, and which are glibc's own, is read from the heap (and
from main_arena where glibc's debug information is installed); every other
chunk in use is the program's. LINES is the file with the program's ten
lines (`-` for standard input): they only name the chunks they print.
Where LINES is the program's output, the walk waits for its prompt there
first, and for its lines, written as it ends, after. Reading another
process needs the right to trace it (the same user, and under Yama's
ptrace_scope 1 its parent or root).

With --run, the program (a POSIX build, or a Windows exe under Wine) is
started with its output to a file, walked at its prompt and let go on; its
lines are kept in FILE if given. For an exe, the heap snapshot tool
(heap_snapshot.exe, with heap_snapshot_probe.dll: installed beside the
exe, built in its tree's tools/heap_snapshot) walks the heap msvcrt's malloc uses, from
inside the exe, with its tree's Wine prefix (wine-prefix) unless
WINEPREFIX is set; --windows reads such a snapshot.

The report on standard output is one the judge, tools/verdict.py, reads:
each chunk on a `#` comment line (its address, its size with the
allocator's header, what it is), then the program's blocks, one a line,
address and size: on glibc the usable bytes of its chunk (the size asked
for, where malloc's check bytes tell it). With --svg the heap is drawn
too. Exit status: 0 when the program's blocks are the 20 printed ones,
each in the chunk its size takes, 1 otherwise, 2 where no walk could be
made.
"""

import facts  # first: it stops an older Python with one line

import argparse
import math
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
import html
from typing import Optional

from facts import ITERATIONS, LARGE, SMALL, printed_rows

TCACHE_BINS = 64
WAIT = 600  # seconds: how long the walk waits for the prompt and for the lines

class WalkError(Exception):
    """No walk can be made: no such process, no right to read it, no glibc heap."""


@dataclass
class Chunk:
    address: int   # of the chunk: its header, where the allocator's size field lies
    size: int      # with the header
    kind: str      # cache, block, free, unread, stdout-buffer, stdin-buffer, top (crt on Windows)
    what: str = ""
    block: int = 0          # where its memory starts (for a printed block, the printed address)
    number: int = 0         # a printed block's number, 1..20 in the order printed; 0 for any other
    printed_size: int = 0   # a printed block's size as printed; a buffer's as its FILE says
    state: str = ""         # in use, or where it lies free (the per-thread cache, a bin)
    mmapped: bool = False   # a chunk of its own mapping (IS_MMAPPED), outside [heap]
    usable: int = 0         # the bytes the program may use: what malloc_usable_size says
    requested: Optional[int] = None  # what was asked for, where malloc's check bytes tell it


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
    unread_why: str = ""           # why some chunks' state could not be read
    checking: str = ""             # how malloc's own checking is on ("" where it is off)
    flags: list = field(default_factory=list)  # printed blocks that are free or missing


def escape(text):
    """`text` as SVG's character data."""
    return html.escape(text, quote=False)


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

# Allocators and tools that take malloc from glibc, as their libraries are
# named in /proc/PID/maps: with one of them, glibc's heap holds nothing of
# the program's.
FOREIGN = [(re.compile(pattern), name) for pattern, name in (
    (r"/libjemalloc[^/]*$", "jemalloc"), (r"/libtcmalloc[^/]*$", "tcmalloc"),
    (r"/libmimalloc[^/]*$", "mimalloc"), (r"/libasan[^/]*$", "AddressSanitizer"),
    (r"/libhwasan[^/]*$", "HWAddressSanitizer"), (r"/libtsan[^/]*$", "ThreadSanitizer"),
    (r"/vgpreload_[^/]*$", "valgrind"), (r"/libdmalloc[^/]*$", "dmalloc"),
    (r"/libefence[^/]*$", "Electric Fence"), (r"/libduma[^/]*$", "DUMA"))]


def _state(pid):
    """The one-letter state of process `pid` (Z for ended, not yet waited
    for), or None where there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def _mappings(pid):
    state = _state(pid)
    if state in ("Z", "X"):
        raise WalkError(f"process {pid} has ended (a zombie its parent has not waited for): "
                        "its memory is gone")
    try:
        with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
            lines = maps.read().splitlines()
    except (FileNotFoundError, ProcessLookupError) as error:
        raise WalkError(f"no process {pid}") from error
    except PermissionError as error:
        raise WalkError(f"process {pid} may not be read from here: {error}") from error
    mappings = []
    for line in lines:
        fields = line.split(maxsplit=5)
        start, end = (int(part, 16) for part in fields[0].split("-"))
        mappings.append((start, end, int(fields[2], 16), fields[5].strip() if len(fields) > 5 else "", fields[1]))
    for _, _, _, path, _ in mappings:
        for pattern, name in FOREIGN:
            if pattern.search(path) and name == "valgrind":
                raise WalkError(f"process {pid} runs under valgrind ({path} is loaded): "
                                "valgrind keeps the program's heap in memory of its own, and this walk reads "
                                "glibc's [heap] only")
            if pattern.search(path):
                raise WalkError(f"process {pid} has {name} loaded ({path}): its blocks are not in glibc's "
                                "heap, and this walk reads glibc's only")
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


def _library(pid, mappings, name=r"/libc(?:\.so\.6|-[\d.]+\.so)$"):
    """The C library (or the library `name` matches) the process has
    loaded: its path (as the process sees it, through /proc/PID/root) and
    its load address."""
    for start, _, offset, path, _ in mappings:
        if offset == 0 and re.search(name, path):
            for candidate in (f"/proc/{pid}/root{path}", path):
                if os.path.exists(candidate):
                    return candidate, start
    raise WalkError(f"process {pid} has no glibc loaded")


def _no_heap(pid):
    """Why process `pid` has no [heap]: a sanitizer linked into the program
    (Clang links AddressSanitizer's runtime in), or nothing allocated yet."""
    try:
        exe = Elf(f"/proc/{pid}/exe")
        sanitized = exe.symbols({"__asan_init", "__hwasan_init", "__tsan_init", "__msan_init"}, 11) or \
            exe.symbols({"__asan_init", "__hwasan_init", "__tsan_init", "__msan_init"}, 2)
    except (OSError, WalkError):
        sanitized = {}
    if sanitized:
        return (f"process {pid} is built with a sanitizer ({', '.join(sorted(sanitized))}): its allocator "
                "is the sanitizer's, not glibc's, and this walk reads glibc's only")
    return f"process {pid} has no [heap] mapping: glibc's malloc has taken nothing from it yet"


def _debug_file(libc):
    """glibc's detached debug information for `libc` (libc6-dbg), by its build id."""
    build_id = libc.build_id()
    if build_id is None:
        return None
    path = f"/usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug"
    return path if os.path.exists(path) else None


class _Memory:
    """Words of the process, from the heap's copy where it holds them."""

    def __init__(self, pid, bits, start, data):
        self.pid, self.word, self.start, self.data = pid, bits // 8, start, data
        self.format = "<I" if bits == 32 else "<Q"

    def word_at(self, address):
        offset = address - self.start
        if 0 <= offset <= len(self.data) - self.word:
            return struct.unpack_from(self.format, self.data, offset)[0]
        return struct.unpack(self.format, _read(self.pid, address, self.word))[0]

    def bytes_at(self, address, size):
        offset = address - self.start
        if 0 <= offset and offset + size <= len(self.data):
            return self.data[offset:offset + size]
        return _read(self.pid, address, size)


def _arena(memory, base, debug_path):
    """main_arena's fast bins, top and bins: (address of fastbinsY, their
    count, address of top, address of bins), or a string saying why not.
    main_arena is no exported symbol: it is in the debug information's
    symbol table. top follows the fast bins, whose count differs between
    word sizes, so it is found from the end of struct malloc_state: after
    it come last_remainder, 254 bin pointers, a map of four ints, then five
    words (next, next_free, attached_threads, system_mem, max_system_mem).
    The fast bins start after three ints (mutex, flags, have_fastchunks),
    at the next word."""
    symbols = Elf(debug_path).symbols({"main_arena"}, 2)
    if "main_arena" not in symbols:
        return f"{debug_path} has no main_arena"
    address, size = symbols["main_arena"]
    word = memory.word
    arena = base + address
    top = arena + size - (1 + 254 + 5) * word - 4 * 4 - word
    fast = arena + (12 + word - 1) // word * word
    return fast, (top - fast) // word, top, top + 2 * word


def _file_buffers(memory, libc, base):
    """{buffer start: (FILE name, length)} of stdin's and stdout's buffers
    (their FILE's _IO_buf_base and _IO_buf_end: the seventh and eighth
    pointers after the flags), where they have one."""
    names = {"_IO_2_1_stdout_": "stdout", "_IO_2_1_stdin_": "stdin"}
    buffers = {}
    for symbol, (value, _) in libc.symbols(set(names), 11).items():
        start = memory.word_at(base + value + memory.word * 7)
        end = memory.word_at(base + value + memory.word * 8)
        if start:
            buffers[start] = (names[symbol], end - start)
    return buffers


def _tcache(walk, memory):
    """The per-thread cache, where the first chunk is one: its size is that
    of tcache_perthread_struct (64 counts of two bytes, 64 entries), and
    each entry is empty with a count of 0 or the memory of a chunk of its
    bin's size. Returns {chunk address: bin size} of the chunks it holds:
    each entry's `next` is kept as (its own address >> 12) ^ next."""
    word, first = memory.word, walk.chunks[0]
    if first.size != request_size(walk.bits, TCACHE_BINS * 2 + TCACHE_BINS * word):
        return None
    counts = struct.unpack_from(f"<{TCACHE_BINS}H", memory.bytes_at(first.address + 2 * word, 2 * TCACHE_BINS))
    heads = struct.unpack_from(f"<{TCACHE_BINS}{memory.format[1]}",
                               memory.bytes_at(first.address + 2 * word + 2 * TCACHE_BINS, word * TCACHE_BINS))
    sizes = {chunk.address: chunk.size for chunk in walk.chunks}
    held = {}
    for index, (count, head) in enumerate(zip(counts, heads)):
        bin_size = index * 16 + 4 * word
        if (count == 0) != (head == 0):
            return None
        entry = head
        for _ in range(count):
            if sizes.get(entry - 2 * word) != bin_size:
                return None
            held[entry - 2 * word] = bin_size
            entry = memory.word_at(entry) ^ (entry >> 12)
            if entry == 0:
                break
    first.kind, first.state = "cache", "in use"
    first.what = (f"glibc's per-thread cache (tcache_perthread_struct): {sum(counts)} "
                  f"chunk{'s' if sum(counts) != 1 else ''} kept")
    return held


def _arena_bins(walk, memory, arena):
    """{chunk address: where it lies} for the chunks main_arena's fast bins
    and bins hold. A fast bin's list is kept as a tcache entry's is; a
    bin's list is plain, and ends at the bin itself."""
    fast, count, _, bins = arena
    word, held = memory.word, {}
    for index in range(count):
        chunk, seen = memory.word_at(fast + index * word), 0
        while chunk and seen < 100000:
            held[chunk] = f"in main_arena's fast bin {index}"
            chunk = memory.word_at(chunk + 2 * word) ^ ((chunk + 2 * word) >> 12)
            seen += 1
    for index in range(1, 127):
        head = bins + (index - 1) * 2 * word - 2 * word
        chunk, seen = memory.word_at(head + 2 * word), 0
        name = "unsorted bin" if index == 1 else (
            f"small bin {index}" if index < 64 else f"large bin {index}")
        while chunk != head and chunk and seen < 100000:
            held[chunk] = f"in main_arena's {name}"
            chunk = memory.word_at(chunk + 2 * word)
            seen += 1
    return held


def _checking(pid, mappings):
    """How malloc's own checking is on (libc_malloc_debug.so with
    MALLOC_CHECK_ or glibc.malloc.check), "" where it is off."""
    if not any("/libc_malloc_debug.so" in path for _, _, _, path, _ in mappings):
        return ""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            variables = environ.read().split(b"\0")
    except OSError:
        return ""
    for variable in variables:
        name, _, value = variable.decode("ascii", "replace").partition("=")
        if name == "MALLOC_CHECK_" and value.strip("0 "):
            return f"MALLOC_CHECK_={value}"
        if name == "GLIBC_TUNABLES":
            check = re.search(r"(?:^|:)glibc\.malloc\.check=(\d+)", value)
            if check and int(check.group(1)):
                return f"glibc.malloc.check={check.group(1)}"
    return ""


def _requested(memory, chunk):
    """The size asked for, from the bytes malloc's checking writes after
    it: from the chunk's last usable byte back, a chain of lengths that
    ends at a magic byte made from the chunk's address. None where the
    chain does not hold."""
    magic = ((chunk.address >> 3) ^ (chunk.address >> 11)) & 0xFF
    magic += magic == 1
    data = memory.bytes_at(chunk.address + 2 * memory.word, chunk.usable)
    offset = chunk.usable - 1
    while offset >= 0 and data[offset] != magic:
        if data[offset] == 0:
            return None
        offset -= data[offset]
    return offset if offset >= 0 else None


def _mmapped(memory, mappings, page=4096):
    """The chunks of their own mapping (IS_MMAPPED) in the process's
    anonymous writable mappings: at a page's start, or on 32-bit 8 bytes
    in (its prev_size holding that correction), a header whose size has
    only IS_MMAPPED of its flag bits and ends at a page's end."""
    word, found = memory.word, []
    for start, end, _, path, modes in mappings:
        if path or not modes.startswith("rw") or end - start > 64 << 20:
            continue
        try:
            data = _read(memory.pid, start, end - start)
        except WalkError:
            continue
        offset = 0
        while offset + page <= len(data):
            for correction in (0, 8) if word == 4 else (0,):
                prev, size = struct.unpack_from(f"<2{memory.format[1]}", data, offset + correction)
                if prev == correction and size & 7 == 2 and size >= page - correction and \
                        (correction + size - 2) % page == 0 and offset + correction + size - 2 <= len(data):
                    found.append(Chunk(start + offset + correction, size - 2, "block", mmapped=True))
                    offset += correction + size - 2
                    break
            else:
                offset += page
    return found


def walk_glibc(pid):
    """The chunks of process `pid`'s heap: the [heap] mapping (adjacent ones
    read as one) from its first to the top chunk by their size fields, and
    the chunks of their own mappings; each told in use or free by the heap
    itself, glibc's own named by what points at them, the rest the
    program's."""
    mappings = _mappings(pid)
    heaps = sorted((start, end) for start, end, _, path, _ in mappings if path == "[heap]")
    if not heaps:
        raise WalkError(_no_heap(pid))
    start, end = heaps[0]
    for next_start, next_end in heaps[1:]:
        if next_start == end:
            end = next_end
    path, base = _library(pid, mappings)
    libc = Elf(path)
    base -= libc.first_load()
    bits, word = libc.bits, libc.bits // 8
    memory = _Memory(pid, bits, start, _read(pid, start, end - start))
    walk = Walk("glibc", bits, pid, start, end)

    # The first chunk is placed so that its memory is aligned to 16 bytes
    # (MALLOC_ALIGNMENT on both word sizes).
    address = start + (-(start + 2 * word) % 16)
    fields = []
    while True:
        if address + 2 * word > end:
            raise WalkError(f"the walk left the heap at {address:#x} (its end is {end:#x})")
        size_field = memory.word_at(address + word)
        size = size_field & ~7
        if size < 2 * word or address + size > end:
            raise WalkError(f"the chunk at {address:#x} has a size field of {size_field:#x}, "
                            f"not a chunk inside the heap {start:#x}-{end:#x}")
        walk.chunks.append(Chunk(address, size, "block"))
        fields.append(size_field)
        if address + size == end:
            break
        address += size
    top = walk.chunks[-1]
    top.kind, top.state, top.what = "top", "free", "the top chunk (free)"
    walk.checking = _checking(pid, mappings)

    # In use or free: the next chunk's PREV_INUSE says free for a chunk in a
    # bin; a chunk in the per-thread cache or a fast bin keeps it set.
    held = _tcache(walk, memory)
    cached = {address: f"in the per-thread cache ({size}-byte bin)" for address, size in (held or {}).items()}
    # With malloc's checking on, libc_malloc_debug.so's own copy of the
    # allocator, with an arena of its own, takes the blocks.
    arena_library, arena_base = libc, base
    if walk.checking:
        debug_library = _library(pid, mappings, r"/libc_malloc_debug\.so(?:\.0)?$")
        arena_library = Elf(debug_library[0])
        arena_base = debug_library[1] - arena_library.first_load()
    debug_path = _debug_file(arena_library)
    binned = {}
    if debug_path is None:
        walk.arena_top_why = ("glibc's debug information is not installed "
                              f"(libc6-dbg{':i386' if bits == 32 else ''})")
    else:
        arena = _arena(memory, arena_base, debug_path)
        if isinstance(arena, str):
            walk.arena_top_why = arena
        else:
            walk.arena_top = memory.word_at(arena[2])
            binned = _arena_bins(walk, memory, arena)
    if not binned and walk.arena_top is None:
        walk.unread_why = f"main_arena's fast bins are not read: {walk.arena_top_why}"
    fast_limit = 160 if bits == 64 else 80  # the largest fast bin's chunks (mxfast at its most)
    for index, chunk in enumerate(walk.chunks[:-1]):
        prev_inuse = fields[index + 1] & 1
        if chunk.kind == "cache":
            continue
        where = cached.get(chunk.address) or binned.get(chunk.address)
        if where:
            chunk.kind, chunk.state = "free", where
        elif not prev_inuse:
            chunk.kind, chunk.state = "free", "free (the next chunk's PREV_INUSE is clear)"
        elif walk.unread_why and chunk.size <= fast_limit:
            chunk.kind, chunk.state = "unread", "in use or in a fast bin: not read"
        else:
            chunk.state = "in use"
    if held is None and walk.chunks[0].size == request_size(bits, TCACHE_BINS * 2 + TCACHE_BINS * word):
        walk.unread_why = (walk.unread_why + "; " if walk.unread_why else "") + \
            "the first chunk is no per-thread cache: its entries are not read"

    walk.chunks += _mmapped(memory, mappings)
    buffers = _file_buffers(memory, libc, base)
    for chunk in walk.chunks:
        chunk.block = chunk.address + 2 * word
        if chunk.mmapped:
            chunk.state, chunk.usable = "in use (mmapped)", chunk.size - 2 * word
        else:
            chunk.usable = chunk.size - word
        if chunk.block in buffers and chunk.kind != "free":
            name, length = buffers[chunk.block]
            chunk.kind, chunk.printed_size = f"{name}-buffer", length
            chunk.what = f"the {name} buffer, {length} bytes at {chunk.block:#x} ({name}'s FILE points here)"
        if walk.checking and chunk.kind in ("block", "stdout-buffer", "stdin-buffer"):
            chunk.requested = _requested(memory, chunk)
    return walk


def request_size(bits, requested):
    """The chunk glibc takes from the heap for a malloc of `requested` bytes."""
    word = bits // 8
    return max(4 * word, (requested + word + 15) & ~15)


def classify(walk, rows):
    """Labels the walk's chunks by the program's printed lines ("line 3's
    200-byte block") and flags a printed block that is free or in no chunk;
    the lines decide nothing of what a chunk is."""
    word = walk.bits // 8
    printed, records = {}, {}
    for line, row in enumerate(rows, 1):
        printed[row[1]] = (2 * line - 1, line, SMALL)
        printed[row[2]] = (2 * line, line, LARGE)
        records.setdefault(row[0], []).append(line)
    walk.flags = []
    for chunk in walk.chunks:
        if chunk.kind == "cache" or chunk.kind == "top" and chunk.block not in printed:
            continue
        if chunk.block in printed:
            chunk.number, line, size = printed[chunk.block]
            chunk.printed_size = size
            label = f"line {line}'s {size}-byte block"
            if chunk.kind == "block":
                chunk.what = f"block {chunk.number}: {chunk.block:#x}, {label}"
                if not walk.checking and chunk.size != request_size(walk.bits, size) and not chunk.mmapped:
                    chunk.what += f" (a {size}-byte block takes a {request_size(walk.bits, size)}-byte chunk)"
            else:
                chunk.what = f"{label}, {chunk.state}"
                state = "free, the start of the top chunk" if chunk.kind == "top" else chunk.state
                walk.flags.append(f"{chunk.block:#x}, {label}: not in use ({state})")
        elif chunk.block in records:
            lines = records[chunk.block]
            span = f"{lines[0]}-{lines[-1]}" if len(lines) > 1 else f"{lines[0]}"
            chunk.what = f"the record of line{'s' if len(lines) > 1 else ''} {span}, {chunk.state}"
        elif chunk.kind == "block":
            chunk.what = f"the program's, at {chunk.block:#x}, printed by no line ({chunk.state})"
        elif chunk.kind in ("free", "unread"):
            chunk.what = chunk.state
        if chunk.requested is not None:
            chunk.what += f"; {chunk.requested} bytes asked for (malloc's check bytes)"
    starts = {chunk.block for chunk in walk.chunks}
    for address, (_, line, size) in sorted(printed.items()):
        if address in starts:
            continue
        inside = next((chunk for chunk in walk.chunks if chunk.address <= address < chunk.address + chunk.size),
                      None)
        where = (f"inside the {inside.kind} chunk at {inside.address:#x}" if inside else
                 "in no chunk of the heap or of a mapping of its own")
        walk.flags.append(f"{address:#x}, line {line}'s {size}-byte block: missing, {where}")
    return walk


def programs_blocks(walk):
    """The chunks in use that are the program's: the printed ones in the
    order printed, then the others by address."""
    blocks = [chunk for chunk in walk.chunks if chunk.kind == "block"]
    return sorted(blocks, key=lambda chunk: (chunk.number == 0, chunk.number, chunk.address))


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
    program's blocks: every chunk in use that is not glibc's own."""
    width = 2 + (12 if walk.bits == 64 else 8)  # user-space addresses
    if walk.allocator == "glibc":
        mapped = sum(1 for chunk in walk.chunks if chunk.mmapped)
        out = [f"# blockleak's heap: glibc, {walk.bits}-bit, process {walk.process}",
               f"# [heap] {walk.start:#x}-{walk.end:#x}, {walk.end - walk.start} bytes, "
               f"{len(walk.chunks) - mapped} chunks; {mapped} chunks of a mapping of their own (mmapped)"]
        if walk.checking:
            out.append(f"# malloc's checking is on ({walk.checking}): a check byte follows each block, "
                       "and the size asked for is read back from it")
    else:
        out = [f"# blockleak's heap: Windows, {walk.bits}-bit, msvcrt's heap, "
               f"{len(walk.chunks)} busy blocks (a block's size without its header)"]
    out.append(f"# {'chunk' if walk.allocator == 'glibc' else 'block':<{width}} {'size':>7}  {'kind':<13} what")
    for chunk in walk.chunks:
        what = chunk.what + (" (mmapped)" if chunk.mmapped else "")
        out.append(f"# {f'{chunk.address:#x}':<{width}} {chunk.size:>7}  {chunk.kind:<13} {what}")
    top = arena_top_line(walk)
    if top:
        out.append(f"# {top}")
    unread = [chunk for chunk in walk.chunks if chunk.kind == "unread"]
    if unread:
        out.append(f"# state not read: {len(unread)} chunk{'s' if len(unread) != 1 else ''} "
                   f"({', '.join(f'{chunk.address:#x}' for chunk in unread)}), {walk.unread_why}")
    out += [f"# printed, not in use: {flag}" for flag in walk.flags]
    blocks = programs_blocks(walk) if walk.allocator == "glibc" else [
        chunk for chunk in walk.chunks if chunk.kind == "block"]
    out.append("# The program's blocks, for tools/verdict.py: address, bytes")
    if walk.allocator == "glibc" and not asked_for(walk):
        out.append(f"# sizes known to the chunk: glibc, {walk.bits}-bit (each block's size is the usable "
                   "bytes of its chunk)")
    for chunk in blocks:
        out.append(f"{chunk.block:#x} {usable(walk, chunk)}")
    return "\n".join(out) + "\n"


def asked_for(walk):
    """Whether malloc's check bytes gave the size asked for of every block."""
    blocks = programs_blocks(walk)
    return bool(walk.checking) and bool(blocks) and all(chunk.requested is not None for chunk in blocks)


def usable(walk, chunk):
    """A block's size as the list gives it: on glibc what its chunk holds
    for the program (the size asked for, where the check bytes tell it);
    on Windows the busy block's size."""
    if walk.allocator != "glibc":
        return chunk.size
    return chunk.requested if asked_for(walk) else chunk.usable


def walked_exactly(walk, rows):
    """Whether the program's chunks are the printed blocks and no others,
    each of a chunk its printed size takes."""
    if walk.allocator != "glibc":
        return sum(1 for chunk in walk.chunks if chunk.kind == "block") == facts.BLOCKS
    wanted = {row[1]: SMALL for row in rows}
    wanted.update({row[2]: LARGE for row in rows})
    found = {chunk.block: usable(walk, chunk) for chunk in programs_blocks(walk)}
    if set(found) != set(wanted):
        return False
    if asked_for(walk):
        return found == wanted
    return all(chunk.usable >= wanted[chunk.block] and (
        chunk.mmapped or chunk.size == request_size(walk.bits, wanted[chunk.block]))
        for chunk in programs_blocks(walk))


def arena_top_line(walk):
    if walk.allocator != "glibc":
        return ""
    if walk.arena_top is None:
        return f"main_arena.top: not read, {walk.arena_top_why}"
    return f"main_arena.top: {walk.arena_top:#x}, {where(walk, walk.arena_top)}"


def where(walk, address):
    """Where `address` lies, in the words of the walk's chunks."""
    for chunk in walk.chunks:
        if chunk.kind == "block" and chunk.number and chunk.block <= address <= chunk.block + chunk.printed_size:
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

COLOURS = {"block": "#d1495b", "cache": "#8fb8de", "free": "#b8b8b8", "unread": "#f4d35e",
           "stdout-buffer": "#edae49", "stdin-buffer": "#edae49", "top": "#eeeeee", "crt": "#a9c5a0"}
NAMES = {"cache": "the per-thread cache", "free": "free", "unread": "state not read",
         "stdout-buffer": "the stdout buffer", "stdin-buffer": "the stdin buffer", "top": "the top chunk (free)",
         "crt": "the C runtime's"}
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
    body = []
    for index, chunk in enumerate(walk.chunks):
        height = box_height(chunk.size)
        colour = COLOURS[chunk.kind]
        if chunk.kind == "block" and chunk.number:
            label = f"block {chunk.number}: {printed(walk, chunk.block)}, {chunk.printed_size} bytes"
            ident = f' id="block-{chunk.block:#x}" class="block"'
        elif chunk.kind == "block":
            label = f"the program's, printed by no line: {printed(walk, chunk.block)}, {chunk.size} bytes"
            ident = ' class="unprinted"'
        else:
            label = f"{chunk.what if chunk.kind == 'crt' else NAMES[chunk.kind]}, {chunk.size} bytes"
            ident = f' class="{chunk.kind}"'
        dash = ' stroke-dasharray="4 3"' if chunk.kind == "top" else ""
        body.append(f'<rect{ident} x="{box_x}" y="{y:.1f}" width="{box_w}" height="{height:.1f}" '
                    f'fill="{colour}" stroke="#333"{dash}><title>{escape(chunk.what or label)}</title></rect>')
        body.append(f'<text x="{box_x - 8}" y="{y + 11:.1f}" text-anchor="end" class="mono">'
                    f'{printed(walk, chunk.address)}</text>')
        body.append(f'<text x="{label_x}" y="{y + min(height, 24) / 2 + 4:.1f}">{escape(label)}</text>')
        if chunk.mmapped:
            body[-1] = body[-1].replace("</text>", " (mmapped)</text>")
        y += height
        if walk.allocator == "glibc" and index + 1 < len(walk.chunks) and walk.chunks[index + 1].mmapped \
                and not chunk.mmapped:
            body.append(f'<text x="{box_x + box_w / 2}" y="{y + 10:.1f}" text-anchor="middle" '
                        'class="gap">below: chunks of a mapping of their own, outside [heap]</text>')
            y += 14
        if walk.allocator == "windows" and index + 1 < len(walk.chunks):
            gap = walk.chunks[index + 1].address - (chunk.address + chunk.size)
            if gap > 64:
                body.append(f'<text x="{box_x + box_w / 2}" y="{y + 10:.1f}" text-anchor="middle" '
                            f'class="gap">{gap} bytes not busy</text>')
                y += 14
    marker = _arena_marker(walk, box_x, box_w, top_margin)
    legend = [f'<text x="{left}" y="24" class="title">{escape(title)}</text>',
              f'<text x="{left}" y="44">Addresses grow downwards. A box is as high as the square root of its '
              f'size in bytes ({MIN_HEIGHT} px at least),</text>',
              f'<text x="{left}" y="60">so that the small chunks stay visible: heights are not '
              f'proportional to sizes. Sizes {"with" if walk.allocator == "glibc" else "without"} '
              f'the allocator\'s header.</text>']
    swatches, x = [], left
    blocks = sum(1 for chunk in walk.chunks if chunk.kind == "block")
    for kind in ["block"] + [kind for kind in NAMES if any(c.kind == kind for c in walk.chunks)]:
        name = f"the program's {blocks} block{'s' if blocks != 1 else ''}" if kind == "block" else NAMES[kind]
        swatches.append(f'<rect x="{x}" y="70" width="12" height="12" fill="{COLOURS[kind]}" stroke="#333"/>'
                        f'<text x="{x + 16}" y="80">{escape(name)}</text>')
        x += 24 + 6.2 * len(name)
    lines = "\n".join(" ".join(f"{address:#x}" for address in row) for row in rows)
    width, height = sheet(legend + swatches + body + marker, 20)
    return "\n".join(
        ['<?xml version="1.0" encoding="UTF-8"?>',
         f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
         f'viewBox="0 0 {width:.0f} {height:.0f}" font-family="sans-serif" font-size="12">',
         f'<title>{escape(title)}</title>',
         f'<desc id="printed-lines">{escape(lines)}</desc>',
         '<style>.mono { font-family: monospace; font-size: 11px; } .title { font-size: 15px; '
         'font-weight: bold; } .gap { font-size: 10px; fill: #555; } .marker { fill: #a00; }</style>',
         f'<rect width="100%" height="100%" fill="#ffffff"/>']
        + legend + swatches + body + marker + ["</svg>", ""])


FONT_SIZES = {"mono": 11, "title": 15, "gap": 10}  # px, by class; 12 elsewhere
_ELEMENT = re.compile(r'<(rect|line|text)\b([^>]*)>(?:([^<]*)</text>)?')
_ATTRIBUTE = re.compile(r'([\w-]+)="([^"]*)"')


def extent(name, attributes, text=""):
    """The box (left, top, right, bottom) an element of the picture takes;
    a text's width is taken as 0.6 of its font size a character, more than
    a sans-serif or monospace face needs."""
    def number(key):
        value = attributes.get(key, "0")
        return 0.0 if value.endswith("%") else float(value)
    if name == "rect":
        return number("x"), number("y"), number("x") + number("width"), number("y") + number("height")
    if name == "line":
        xs, ys = (number("x1"), number("x2")), (number("y1"), number("y2"))
        return min(xs), min(ys), max(xs), max(ys)
    size = float(attributes.get("font-size", FONT_SIZES.get(attributes.get("class", ""), 12)))
    width = 0.6 * size * len(html.unescape(text))
    anchor = attributes.get("text-anchor", "start")
    left = number("x") - {"start": 0, "middle": width / 2, "end": width}[anchor]
    return left, number("y") - size, left + width, number("y") + size / 4


def elements(text):
    """The rects, lines and texts of SVG `text`: (name, attributes, text)."""
    return [(match.group(1), dict(_ATTRIBUTE.findall(match.group(2))), match.group(3) or "")
            for match in _ELEMENT.finditer(text)]


def sheet(parts, margin):
    """The width and height of a sheet that holds every one of `parts`
    (SVG elements), with `margin` to the right and below."""
    boxes = [extent(*element) for element in elements("\n".join(parts))]
    return max(box[2] for box in boxes) + margin, max(box[3] for box in boxes) + margin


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
    # Installed beside the exe; in the exe's build tree, in its own folder.
    tool = next((folder for folder in (tree, os.path.join(tree, "tools", "heap_snapshot"))
                 if os.path.exists(os.path.join(folder, "heap_snapshot.exe"))), tree)
    helper, dll = (os.path.join(tool, name) for name in ("heap_snapshot.exe", "heap_snapshot_probe.dll"))
    for needed in (helper, dll):
        if not os.path.exists(needed):
            raise WalkError(f"{needed} is not there (it is installed beside the exe, and built in the "
                            "exe's tree in tools/heap_snapshot)")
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


def _at_prompt(pid, path):
    """Where the file `path` is process `pid`'s standard output, waits
    while it runs until the file holds its prompt: the program has then
    taken its blocks."""
    try:
        if path == "-" or not os.path.samefile(f"/proc/{pid}/fd/1", path):
            return
    except OSError:  # no such process, or one not ours: the walk says which
        return

    def prompted():
        with open(path, "rb") as written:
            return PROMPT in written.read() or _state(pid) in (None, "Z", "X")
    _wait_for(prompted, f"the prompt in {path}")


def _lines_from(path, pid=None):
    """The program's lines from `path`; with output to a file the program
    writes them only as it ends, so they are waited for while process
    `pid` runs (not at all without one)."""
    if path == "-":
        return printed_rows(sys.stdin.read())
    rows = []

    def complete():
        nonlocal rows
        for _ in range(2):  # once more where it ended: it may have written them meanwhile
            with open(path, encoding="ascii", errors="replace") as lines:
                rows = printed_rows(lines.read())
            if len(rows) >= ITERATIONS or _state(pid) not in (None, "Z", "X"):
                return len(rows) >= ITERATIONS
        raise WalkError(f"process {pid} has ended, and {path} holds {len(rows)} of its ten lines")
    if pid is None or complete():
        with open(path, encoding="ascii", errors="replace") as lines:
            return printed_rows(lines.read())
    print(f"heap_walk: the heap of process {pid} is read; waiting for its ten lines in {path} "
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
                        "as heap_snapshot.exe writes it (then LINES alone)")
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
            rows = _lines_from(arguments.arguments[0])
            if len(rows) != ITERATIONS:  # the exe has ended: no more will come
                raise WalkError(f"{arguments.arguments[0]} holds {len(rows)} of the exe's ten lines")
            walk = read_windows_snapshot(arguments.windows, rows)
        else:
            if len(arguments.arguments) != 2 or not arguments.arguments[0].isdigit():
                parser.error("give PID and LINES, or --run PROGRAM")
            pid = int(arguments.arguments[0])
            _at_prompt(pid, arguments.arguments[1])
            walk = walk_glibc(pid)
            rows = _lines_from(arguments.arguments[1], pid)
    except (WalkError, OSError, subprocess.TimeoutExpired) as error:
        print(f"heap_walk: {error}", file=sys.stderr)
        return facts.CANNOT
    except KeyboardInterrupt:
        print("heap_walk: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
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
    return 0 if walked_exactly(walk, rows) else 1


if __name__ == "__main__":
    facts.run(main)
