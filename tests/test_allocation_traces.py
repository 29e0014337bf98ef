"""Tools that list every allocation and free, or every block left at exit,
give the known answer once each allocation is paired with its free: the
blocks left are the printed ones, ten of 200 and ten of 5000 bytes. --tool
picks the tool from TOOLS: memcheck's --trace-malloc=yes, ltrace, uftrace
and dmalloc, each run as docs/detectors.md runs it."""

import glob
import os
import re
import subprocess

import detector_checks
import program
import suite
from suite import options
import test_valgrind
import verdict


def left_in(report):
    """Every block a verdict.Report lists by address: address -> size."""
    return {address: size for record in report.records for address, size in record.addresses.items()}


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
    test.assertEqual(left_in(verdict.read_calls(trace)), program.printed_blocks(rows))
    detector_checks.check_page_row(test, row, rows, trace if report is None else report)


def memcheck_trace_malloc(test, scratch):
    result, trace = test_valgrind.run_valgrind(scratch, ["--trace-malloc=yes"])
    # The program's 30 allocations and the stdout buffer, which valgrind
    # frees at exit with the records; nothing else is allocated.
    check_trace(test, result, trace, r"^--\d+-- malloc\(\d+\) = 0x[0-9A-F]+$", 31,
                "valgrind memcheck, --trace-malloc=yes")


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


def dmalloc(test, scratch):
    log = os.path.join(scratch, "dmalloc.log")
    result = run_tool([], env=dict(os.environ, DMALLOC_OPTIONS=f"log-non-free,log={log}",
                                   LD_PRELOAD="libdmalloc.so.5"))
    rows = program.check_finished(test, result)
    printed = program.printed_blocks(rows)
    report = read(log)
    left = left_in(verdict.read_dmalloc(report))
    # The printed blocks and one more, the C library's stdout buffer (4096
    # bytes for a pipe).
    test.assertEqual({address: size for address, size in left.items() if address in printed}, printed, report)
    test.assertEqual([size for address, size in left.items() if address not in printed], [4096], report)
    detector_checks.check_page_row(test, "dmalloc", rows, report)


def require_dmalloc():
    if not glob.glob("/usr/lib*/libdmalloc.so.5") + glob.glob("/usr/lib/*/libdmalloc.so.5"):
        suite.skip("libdmalloc.so.5 is not installed (libdmalloc5)")


# Each tool: its case, and what must hold before it can run.
TOOLS = {
    "memcheck-trace-malloc": (memcheck_trace_malloc,
                              lambda: suite.require_tool("valgrind", "memcheck writes the trace")),
    "ltrace": (ltrace, lambda: suite.require_tool("ltrace", "it traces the program's library calls")),
    "uftrace": (uftrace, lambda: suite.require_tool("uftrace", "it records the program's library calls")),
    "dmalloc": (dmalloc, require_dmalloc),
}


class UnfreedBlocks(suite.ToolCase):
    TOOLS = TOOLS


if __name__ == "__main__":
    suite.tool_main(TOOLS)
