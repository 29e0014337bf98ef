"""Reads a running process the way a conservative leak scanner does: its
registers (through ptrace, the process stopped for the moment) and the
memory of its mappings (through /proc/PID/mem), as words of the program's
own width."""

import ctypes
import ctypes.util
import errno
import os
import struct
from dataclasses import dataclass

PTRACE_GETREGS = 12
PTRACE_GETFPREGS = 14
PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207

# struct user_regs_struct on x86-64: 27 registers of 8 bytes; a 32-bit
# tracee's registers come back in the same form, zero-extended.
_GENERAL_REGISTERS = ("r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs "
                      "eflags rsp ss fs_base gs_base ds es fs gs").split()
_FPREGS_SIZE = 512  # struct user_fpregs_struct, the FXSAVE area
_XMM_OFFSET, _XMM_COUNT = 160, 16

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


class NotPermitted(Exception):
    """The process may not be traced from here (ptrace_scope, a sandbox)."""


@dataclass
class Mapping:
    start: int
    end: int
    permissions: str
    path: str


@dataclass
class Snapshot:
    registers: dict      # name -> value, xmm registers as xmm0.0, xmm0.1, ...
    mappings: list       # Mapping, as /proc/PID/maps lists them
    memory: dict         # start of mapping -> its bytes, for the readable ones


def _ptrace(request, pid, address=0, data=0):
    if _libc.ptrace(request, pid, ctypes.c_void_p(address), ctypes.c_void_p(data)) == -1:
        error = ctypes.get_errno()
        raise OSError(error, f"ptrace({request}) on {pid}: {os.strerror(error)}")


def _mappings(pid):
    mappings = []
    with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            start, end = (int(part, 16) for part in fields[0].split("-"))
            mappings.append(Mapping(start, end, fields[1], fields[5].strip() if len(fields) > 5 else ""))
    return mappings


def _registers(pid, word_size):
    general = (ctypes.c_ulonglong * len(_GENERAL_REGISTERS))()
    _ptrace(PTRACE_GETREGS, pid, 0, ctypes.addressof(general))
    registers = dict(zip(_GENERAL_REGISTERS, general))
    fpregs = ctypes.create_string_buffer(_FPREGS_SIZE)
    _ptrace(PTRACE_GETFPREGS, pid, 0, ctypes.addressof(fpregs))
    for number in range(_XMM_COUNT):
        lanes = fpregs.raw[_XMM_OFFSET + 16 * number:_XMM_OFFSET + 16 * (number + 1)]
        for lane, value in enumerate(words(lanes, word_size)):
            registers[f"xmm{number}.{lane}"] = value
    return registers


def snapshot(pid, word_size):
    """Stops the process for as long as it takes to read its registers and
    every readable mapping, then lets it go on where it was (a wait in a
    system call carries on as if nothing had happened)."""
    try:
        _ptrace(PTRACE_SEIZE, pid)
    except OSError as error:
        if error.errno in (errno.EPERM, errno.EACCES):
            raise NotPermitted(str(error)) from error
        raise
    try:
        _ptrace(PTRACE_INTERRUPT, pid)
        os.waitpid(pid, 0)  # the process may not be this one's child: __WALL is implied for tracees
        registers = _registers(pid, word_size)
        mappings = _mappings(pid)
        memory = {}
        with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
            for mapping in mappings:
                if not mapping.permissions.startswith("r"):
                    continue
                try:
                    mem.seek(mapping.start)
                    memory[mapping.start] = mem.read(mapping.end - mapping.start)
                except OSError:
                    pass  # [vvar] and the like cannot be read
    finally:
        _ptrace(PTRACE_DETACH, pid)
    return Snapshot(registers, mappings, memory)


def words(data, word_size):
    """The aligned words of `data`, as a conservative scanner reads them."""
    usable = len(data) - len(data) % word_size
    return struct.unpack(f"<{usable // word_size}{'Q' if word_size == 8 else 'I'}", data[:usable])


def find_words(data, wanted, word_size):
    """Offsets of the aligned words of `data` that are in `wanted`."""
    return [index * word_size for index, word in enumerate(words(data, word_size)) if word in wanted]

