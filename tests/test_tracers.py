"""Tools that trace every allocation and free give the known answer once
each allocation is paired with its free: the blocks left are the printed
ones, ten of 200 and ten of 5000 bytes. --tool picks the tool from TOOLS:
ltrace and uftrace, which trace the program's library calls, and glibc's
mtrace, each run as docs/detectors.md runs it."""

import glob
import os
import re
import subprocess

import detector_checks
import program
import suite
from suite import options
import verdict


def run_tool(tool_command, env=None):
    return program.run(whole_command=tool_command + program.command(), env=env)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def check_trace(test, result, trace, malloc_line, mallocs, row, report=None):
    """A run under a call tracer: the program ran as without it, the trace
    holds `mallocs` lines that match `malloc_line`, the blocks the judge
    finds allocated and never freed are the printed ones, and the
    catalogue's `row` holds for the report (the trace, unless given)."""
    rows = program.check_finished(test, result)
    test.assertEqual(len(re.findall(malloc_line, trace, re.M)), mallocs, trace)
    test.assertEqual(detector_checks.left_in(verdict.read_calls(trace)), program.printed_blocks(rows))
    detector_checks.check_page_row(test, row, rows, trace if report is None else report)


def ltrace(test, scratch):
    trace = os.path.join(scratch, "ltrace.txt")
    result = run_tool(["ltrace", "-e", "malloc+free", "-o", trace])
    name = re.escape(os.path.basename(options.exe))
    # The program's own calls only: the C library's buffer is taken inside it.
    check_trace(test, result, read(trace), rf"^{name}->malloc\(\d+\) += 0x[0-9a-f]+$", 30, "ltrace")


def uftrace(test, scratch):
    data = os.path.join(scratch, "uftrace.data")
    result = run_tool(["uftrace", "record", "--force", "-a", "--no-sched", "-d", data])
    replay = subprocess.run(["uftrace", "replay", "-d", data, "-F", "malloc", "-F", "free"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=program.TIMEOUT, check=True)
    # The row has the judge read one call a line.
    check_trace(test, result, replay.stdout, r"\| malloc\(\d+\) = 0x[0-9a-f]+;$", 30, "uftrace",
                re.sub(r"(?m)^.*\| ", "", replay.stdout))


def mtrace(test, scratch):
    """glibc traces allocations only once mtrace() is called, which the
    helper's constructor does; the tracing itself is in libc_malloc_debug,
    preloaded first. The mtrace script names each caller by its return
    address, so an allocation shows at its own line or, where the optimiser
    puts the next statement's code right after the call, at the next."""
    # The trace names the program as it was started, and the script reads
    # the trace's fields split at spaces and puts the program's path into
    # shell commands as it is: named from here, the tree's own directories
    # stay out of both.
    exe = os.path.relpath(options.exe)
    if re.search(r"\s", exe):
        suite.skip(f"the mtrace script cannot read a program whose path holds a space ({exe})")
    trace = os.path.join(scratch, "mtrace.txt")
    result = program.run(whole_command=[exe], env=dict(os.environ, MALLOC_TRACE=trace,
                         LD_PRELOAD=program.preload("libc_malloc_debug.so.0", options.helper)))
    rows = program.check_finished(test, result)
    test.assertEqual(result.stderr, b"")
    listed = subprocess.run(["mtrace", exe, trace], capture_output=True, text=True,
                            timeout=program.TIMEOUT, check=False)
    test.assertEqual(listed.returncode, 1, listed)  # the script's status when blocks are left
    detector_checks.check_page_row(test, "glibc mtrace", rows, listed.stdout)
    blocks = [(address, size, record.frames[0] if record.frames else ("", ""))
              for record in verdict.read_mtrace(listed.stdout).records
              for address, size in record.addresses.items()]
    test.assertEqual(len(blocks), program.TOTAL_BLOCKS, listed.stdout)
    test.assertEqual({address: size for address, size, _ in blocks}, program.printed_blocks(rows), listed.stdout)
    if program.has_debug_info():
        for size, line in zip(program.SIZES, program.allocation_lines()):
            callers = {caller_line(*caller) for _, block_size, caller in blocks if block_size == size}
            test.assertEqual(len(callers), 1, callers)
            test.assertRegex(callers.pop(), rf"/src/run_iteration\.cpp:(?:{line}|{line + 1})$")


def load_address():
    """Where the program's first segment is loaded when it is no
    position-independent executable (ELF type ET_EXEC), else None."""
    with open(options.exe, "rb") as elf:
        header = elf.read(64)
        wide = header[4] == 2
        if int.from_bytes(header[16:18], "little") != 2:  # ET_EXEC
            return None
        offset, size, count = ((int.from_bytes(header[32:40], "little"), int.from_bytes(header[54:56], "little"),
                                int.from_bytes(header[56:58], "little")) if wide else
                               (int.from_bytes(header[28:32], "little"), int.from_bytes(header[42:44], "little"),
                                int.from_bytes(header[44:46], "little")))
        addresses = []
        for index in range(count):
            elf.seek(offset + index * size)
            entry = elf.read(size)
            if int.from_bytes(entry[0:4], "little") == 1:  # PT_LOAD
                addresses.append(int.from_bytes(entry[16:24] if wide else entry[8:12], "little"))
        return min(addresses)


def caller_line(address, place):
    """The `file:line` of an mtrace caller. glibc writes each caller as its
    offset from the start of the program's first segment; the script hands
    that to addr2line as it is, which names the line in a
    position-independent program only. In any other (`-no-pie`; Debian's
    clang-13 links so by default) the script prints the offset: it is
    placed here, from where the program is loaded."""
    if place or not address:
        return place
    base = load_address()
    if base is None:
        return address
    found = subprocess.run(["addr2line", "-e", options.exe, f"{int(address, 16) + base:#x}"],
                           capture_output=True, text=True, timeout=program.TIMEOUT, check=True).stdout
    return found.split()[0] if found.split() else address


def require_mtrace():
    suite.require_tool("mtrace", "the mtrace script reads glibc's trace (libc-devtools)")
    if not os.path.exists(options.helper):
        suite.skip(f"{options.helper}, which starts glibc's trace, has not been built")
    word_size = program.address_size()
    if not any(program.elf_address_size(path) == word_size for path in
               glob.glob("/usr/lib*/libc_malloc_debug.so.0") + glob.glob("/usr/lib/*/libc_malloc_debug.so.0")):
        suite.skip(f"no {8 * word_size}-bit libc_malloc_debug.so.0 (glibc 2.34 or later) is installed")


def require_uftrace():
    suite.require_tool("uftrace", "it records the program's library calls")
    if program.address_size() == 4:
        suite.skip("uftrace 0.13 does not end after a 32-bit program it records has ended")
    if re.search(r"\s", os.path.realpath(options.exe)):
        suite.skip(f"uftrace 0.13 records no call of a program whose path holds a space ({options.exe})")


# Each tool: its case, and what must hold before it can run.
TOOLS = {
    "ltrace": (ltrace, lambda: suite.require_tool("ltrace", "it traces the program's library calls")),
    "uftrace": (uftrace, require_uftrace),
    "mtrace": (mtrace, require_mtrace),
}


class KnownAnswer(suite.ToolCase):
    TOOLS = TOOLS


if __name__ == "__main__":
    suite.tool_main(TOOLS)
