"""The frames of tcmalloc's reports named as google-pprof names them, in
place of pprof itself, a Perl script that costs more than the runs it
reads. addr2line places each raw address in the process's own map, the
MAPPED_LIBRARIES section of the heap profile the checker leaves. A frame
is a return address, looked up at its call, the byte before it, so that
the line is the call's; its name is the function that holds the call (the
outermost of an inline chain) in pprof's short form, `??` where no file of
the process holds it."""

import collections
import re
import subprocess

ET_EXEC = 2  # e_type of an executable linked at fixed addresses
INLINED_BY = " (inlined by) "  # addr2line's mark for a caller of the line above


def short_name(function):
    """pprof's short form of a demangled name: `f(int) const` and `f<int>`
    are both `f`, and `void ns::f()` is `ns::f`."""
    for pattern in (r"\([^()]*\)(\s*const)?", r"<[^<>]*>"):  # innermost first, until none is left
        count = 1
        while count:
            function, count = re.subn(pattern, "", function)
    return re.sub(r"^.*\s+(\w+::)", r"\1", function)


def _load_bias(path, start):
    """What to take from a run-time address to get the one the file links:
    a position-independent executable or a library is linked at 0 and
    loaded where its first mapping (file offset 0) starts."""
    with open(path, "rb") as elf:
        e_type = elf.read(18)[16]
    return 0 if e_type == ET_EXEC else start


def _place(maps, addresses):
    """{file: {return address: its call's address in that file}} for the
    calls in a file's executable mapping."""
    mappings = []  # (low, high, permissions, path)
    first = {}  # path -> where its first mapping starts
    for line in maps:
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and fields[5].startswith("/"):
            low, high = (int(bound, 16) for bound in fields[0].split("-"))
            mappings.append((low, high, fields[1], fields[5]))
            if int(fields[2], 16) == 0:
                first.setdefault(fields[5], low)
    placed = collections.defaultdict(dict)
    for address in addresses:
        call = address - 1
        for low, high, permissions, path in mappings:
            if low <= call < high and "x" in permissions and path in first:
                placed[path][address] = call - _load_bias(path, first[path])
                break
    return placed


def _frames_in(path, offsets):
    """{return address: (name, "FILE:LINE")} for `offsets` ({return
    address: its call's address in the file})."""
    lines = subprocess.run(["addr2line", "--demangle", "--functions", "--inlines", "--pretty-print",
                            "--addresses", "--exe", path] + [f"{offset:#x}" for offset in offsets.values()],
                           check=True, capture_output=True, text=True, timeout=60).stdout.splitlines()
    outermost = []  # "NAME at FILE:LINE" for each address
    for line in lines:
        if line.startswith(INLINED_BY):
            outermost[-1] = line[len(INLINED_BY):]
        else:
            outermost.append(line.split(": ", 1)[1])
    if len(outermost) != len(offsets):
        raise ValueError(f"addr2line named {len(outermost)} of {len(offsets)} addresses in {path}:\n"
                         + "\n".join(lines))
    named = {}
    for address, frame in zip(offsets, outermost):
        name, at, location = frame.partition(" at ")
        if not at:  # `?? ??:0`, neither known
            name, _, location = frame.partition(" ")
        named[address] = (short_name(name), location)
    return named


def frames(profile, addresses):
    """{address: (name, "FILE:LINE")} for return addresses of the process
    whose heap profile (its text) is `profile`."""
    maps = profile.split("\nMAPPED_LIBRARIES:\n", 1)[1].splitlines()
    named = dict.fromkeys(addresses, ("??", ""))
    for path, offsets in _place(maps, addresses).items():
        named.update(_frames_in(path, offsets))
    return named
