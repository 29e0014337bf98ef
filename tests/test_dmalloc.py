"""dmalloc, preloaded, lists the blocks never freed at exit: the printed
ones and the C library's stdout buffer, each run as docs/detectors.md runs
it."""

import glob
import os

import detector_checks
import program
import suite
import verdict


def run_tool(tool_command, env=None):
    return program.run(whole_command=tool_command + program.command(), env=env)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def dmalloc(test, scratch):
    log = os.path.join(scratch, "dmalloc.log")
    result = run_tool([], env=dict(os.environ, DMALLOC_OPTIONS=f"log-non-free,log={log}",
                                   LD_PRELOAD="libdmalloc.so.5"))
    rows = program.check_finished(test, result)
    printed = program.printed_blocks(rows)
    report = read(log)
    left = detector_checks.left_in(verdict.read_dmalloc(report))
    # The printed blocks and one more, the C library's stdout buffer (4096
    # bytes for a pipe).
    test.assertEqual({address: size for address, size in left.items() if address in printed}, printed, report)
    test.assertEqual([size for address, size in left.items() if address not in printed], [4096], report)
    detector_checks.check_page_row(test, "dmalloc", rows, report)


def require_dmalloc():
    if not glob.glob("/usr/lib*/libdmalloc.so.5") + glob.glob("/usr/lib/*/libdmalloc.so.5"):
        suite.skip("libdmalloc.so.5 is not installed (libdmalloc5)")


TOOLS = {"dmalloc": (dmalloc, require_dmalloc)}


class KnownAnswer(suite.ToolCase):
    TOOLS = TOOLS


if __name__ == "__main__":
    suite.tool_main(TOOLS)
