"""More of the leak tools a Linux user has at hand give the known answer,
each run as a user runs it: memcheck's XML report (what CI integrations
parse) and its xtree of leaks, DHAT, massif, and glibc's mtrace. --tool
picks the one to run from TOOLS; each checks the tool's numbers and, where
the tool names blocks, that they are the printed blocks."""

import glob
import os
import subprocess

import detector_checks
import program
import suite
from suite import options
import test_valgrind
import verdict


run_valgrind = test_valgrind.run_valgrind


def read(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


check_sites = detector_checks.check_sites


def memcheck_xml(test, scratch):
    xml = os.path.join(scratch, "memcheck.xml")

    def run():
        return run_valgrind(scratch, ["--leak-check=full", "--xml=yes", f"--xml-file={xml}"]
                            + test_valgrind.heap_above_4gib()) + (read(xml),)

    result, _, report = test_valgrind.without_coincidence(
        run, lambda outcome: "<kind>Leak_PossiblyLost</kind>" in outcome[2])
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind memcheck, --xml=yes", rows, report)
    # Leaks are memcheck's only findings: one error for each record.
    records = verdict.read_valgrind_xml(report).records
    test.assertEqual({record.kind for record in records}, {"Leak_DefinitelyLost"}, report)
    check_sites(test, records)


def memcheck_xtree(test, scratch):
    tree = os.path.join(scratch, "xtleak.kcg")

    def run():
        return run_valgrind(scratch, ["--xtree-leak=yes", f"--xtree-leak-file={tree}"]
                            + test_valgrind.heap_above_4gib()) + (read(tree),)

    result, _, report = test_valgrind.without_coincidence(
        run, lambda outcome: verdict.read_xtree(outcome[2]).totals["possibly lost"] != (0, 0))
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind memcheck, --xtree-leak=yes", rows, report)
    read_tree = verdict.read_xtree(report)
    records, totals = read_tree.records, read_tree.totals
    test.assertEqual(totals, {"definitely lost": program.TOTAL, "indirectly lost": (0, 0),
                              "possibly lost": (0, 0), "still reachable": (0, 0)}, report)
    check_sites(test, records)
    test.assertEqual({record.kind for record in records}, {"definitely lost"})


def dhat(test, scratch):
    profile = os.path.join(scratch, "dhat.out")
    result, log = run_valgrind(scratch, ["--tool=dhat", f"--dhat-out-file={profile}"])
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind DHAT", rows, read(profile))
    # In all the program's 30 blocks and the stdout buffer (valgrind frees
    # the buffer at exit); at the end only the 20.
    test.assertRegex(log, r"Total: +[\d,]+ bytes in 31 blocks")
    test.assertRegex(log, rf"At t-end: +{program.TOTAL_BYTES:,} bytes in {program.TOTAL_BLOCKS} blocks")
    check_sites(test, verdict.read_dhat(read(profile)).records)


def massif(test, scratch):
    profile = os.path.join(scratch, "massif.out")
    # Every snapshot detailed, so that the last one names its sites.
    result, _ = run_valgrind(scratch, ["--tool=massif", "--detailed-freq=1", f"--massif-out-file={profile}"])
    rows = program.check_finished(test, result)
    detector_checks.check_page_row(test, "valgrind massif, --detailed-freq=1", rows, read(profile))
    snapshot = verdict.read_massif(read(profile))
    test.assertEqual(snapshot.totals["heap"][0], program.TOTAL_BYTES)
    check_sites(test, snapshot.records, counts_blocks=False)


def mtrace(test, scratch):
    """glibc traces allocations only once mtrace() is called, which the
    helper's constructor does; the tracing itself is in libc_malloc_debug,
    preloaded first. The mtrace script names each caller by its return
    address, so an allocation shows at its own line or, where the optimiser
    puts the next statement's code right after the call, at the next."""
    trace = os.path.join(scratch, "mtrace.txt")
    result = program.run(env=dict(os.environ, MALLOC_TRACE=trace,
                                  LD_PRELOAD=f"libc_malloc_debug.so.0 {options.helper}"))
    rows = program.check_finished(test, result)
    test.assertEqual(result.stderr, b"")
    listed = subprocess.run(["mtrace", options.exe, trace], capture_output=True, text=True,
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


def require_valgrind():
    suite.require_tool("valgrind", f"{options.tool} is one of valgrind's tools")


def require_mtrace():
    suite.require_tool("mtrace", "the mtrace script reads glibc's trace (libc-devtools)")
    if not os.path.exists(options.helper):
        suite.skip(f"{options.helper}, which starts glibc's trace, has not been built")
    word_size = program.address_size()
    if not any(program.elf_address_size(path) == word_size for path in
               glob.glob("/usr/lib*/libc_malloc_debug.so.0") + glob.glob("/usr/lib/*/libc_malloc_debug.so.0")):
        suite.skip(f"no {8 * word_size}-bit libc_malloc_debug.so.0 (glibc 2.34 or later) is installed")


# Each tool: its case, and what must hold before it can run.
TOOLS = {
    "memcheck-xml": (memcheck_xml, require_valgrind),
    "memcheck-xtree": (memcheck_xtree, require_valgrind),
    "dhat": (dhat, require_valgrind),
    "massif": (massif, require_valgrind),
    "mtrace": (mtrace, require_mtrace),
}


class KnownAnswer(suite.ToolCase):
    TOOLS = TOOLS


if __name__ == "__main__":
    suite.tool_main(TOOLS)
