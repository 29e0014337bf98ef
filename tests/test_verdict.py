"""The judge, tools/verdict.py, on small reports in each tool's format: the
exact answer, a block missing, a block extra, a size wrong, and the C
library's stdout buffer, which is no block of the program's; the edits of
report_edits that make a report wrong (sites, counts, records twice, two
runs); what it refuses; the buffer's rule; suppressions. Each report is
written from one list of blocks, as that tool would write it."""

import contextlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import program
import report_edits
import suite
import verdict

SMALL, LARGE = verdict.SMALL, verdict.LARGE
# Ten lines as the program prints them: record, 200-byte block, 5000-byte block.
ROWS = [(0x5600000002a0, 0x560000001000 + 0x100 * i, 0x560000010000 + 0x1400 * i) for i in range(10)]
LINES = "Press any key to continue . . . \n" + "".join(f"{r:#x} {s:#x} {b:#x}\n" for r, s, b in ROWS)
LINES_AT = verdict.allocation_lines()  # {size: line} of the source beside the judge
SMALL_SITE = ("run_iteration()", f"run_iteration.cpp:{LINES_AT[SMALL]}")
LARGE_SITE = ("run_iteration()", f"run_iteration.cpp:{LINES_AT[LARGE]}")
RECORD_SITE = ("run_iteration()", f"run_iteration.cpp:{LINES_AT[SMALL] - 10}")
BUFFER_SITE = ("_IO_file_doallocate", "filedoalloc.c:101")
BUFFER = 0x560000040000


def known_blocks():
    """(address, size, site) of the 20 blocks, as every tool should list them."""
    return [(s, SMALL, SMALL_SITE) for _, s, _ in ROWS] + [(b, LARGE, LARGE_SITE) for _, _, b in ROWS]


def groups(blocks):
    """The blocks by site, as tools that count blocks make their records."""
    found = {}
    for address, size, site in blocks:
        found.setdefault(site, []).append((address, size))
    return list(found.items())


def _kind(site):
    return "still reachable" if site == BUFFER_SITE else "definitely lost"


def valgrind(blocks, with_blocks=False):
    out, records = [], groups(blocks)
    for number, (site, entries) in enumerate(records, 1):
        total = sum(size for _, size in entries)
        out.append(f"==42== {total:,} bytes in {len(entries)} blocks are {_kind(site)} in loss record "
                   f"{number:,} of {len(records):,}")
        out.append("==42==    at 0x483877F: malloc (vg_replace_malloc.c:307)")
        out.append(f"==42==    by 0x1092C2: {site[0]} ({site[1]})")
        out.append("==42==    by 0x109194: main (main.cpp:15)")
        if with_blocks:
            out += [f"==42== {address:#X}[{size}]".replace("0X", "0x") for address, size in entries]
        out.append("==42== ")
    kinds = {kind: [block for block in blocks if _kind(block[2]) == kind]
             for kind in ("definitely lost", "indirectly lost", "possibly lost", "still reachable", "suppressed")}
    out.append("==42== LEAK SUMMARY:")
    out += [f"==42==    {kind}: {sum(size for _, size, _ in found):,} bytes in {len(found)} blocks"
            for kind, found in kinds.items()]
    return "\n".join(out) + "\n"


def valgrind_xml(blocks):
    errors = "".join(
        f"<error><kind>Leak_{'StillReachable' if site == BUFFER_SITE else 'DefinitelyLost'}</kind><xwhat>"
        f"<leakedbytes>{sum(size for _, size in entries)}</leakedbytes><leakedblocks>{len(entries)}"
        f"</leakedblocks></xwhat><stack><frame><fn>malloc</fn></frame><frame><fn>{site[0]}</fn>"
        f"<file>{site[1].split(':')[0]}</file><line>{site[1].split(':')[1]}</line></frame></stack></error>"
        for site, entries in groups(blocks))
    return f'<?xml version="1.0"?>\n<valgrindoutput>{errors}</valgrindoutput>\n'


def lsan(blocks):
    out = ["==42==ERROR: LeakSanitizer: detected memory leaks", ""]
    for site, entries in groups(blocks):
        out.append(f"Direct leak of {sum(size for _, size in entries)} byte(s) in {len(entries)} object(s) "
                   "allocated from:")
        out.append("    #0 0x7f8aec8b89cf in __interceptor_malloc asan_malloc_linux.cpp:69")
        out.append(f"    #1 0x55ff3abd747c in {site[0]} /src/{site[1]}" if site[0] else
                   f"    #1 0x55ff3abd747c  ({site[1]})")  # symbolize=0: the module alone
        out += ["", "Objects leaked above:"] + [f"{address:#x} ({size} bytes)" for address, size in entries] + [""]
    total = sum(size for _, size, _ in blocks)
    out.append(f"SUMMARY: AddressSanitizer: {total} byte(s) leaked in {len(blocks)} allocation(s).")
    return "\n".join(out) + "\n"


def heaptrack(blocks, merged=True):
    out = ["reading file...", "MEMORY LEAKS"]
    for site, entries in groups(blocks):
        size = sum(size for _, size in entries)
        total = f"{size / 1000:.2f}K" if size >= 1000 else f"{size}B"
        total += f" leaked over {len(entries)} calls from"
        if merged:
            out += [total, site[0], f"  at /src/{site[1]}", total + ":", "    main", ""]
        else:
            out += [total, f"  {site[0]}", f"    at /src/{site[1]}", "  main", ""]
    out += ["", "MOST TEMPORARY ALLOCATIONS", "total runtime: 0.01s.",
            f"total memory leaked: {sum(size for _, size, _ in blocks) / 1000:.2f}K"]
    return "\n".join(out) + "\n"


def tcmalloc(blocks):
    out = [f"Leak check _main_ detected leaks of {sum(s for _, s, _ in blocks)} bytes in {len(blocks)} objects"]
    for site, entries in groups(blocks):
        out += [f"Leak of {sum(size for _, size in entries)} bytes in {len(entries)} objects allocated from:",
                f"\t@ 560cfba2d2d3 {site[0].rstrip('()')}", "\t@ 560cfba2d195 main"]
    out += [f"leaked {size} byte object {address:#x}" for address, size, _ in blocks]
    return "\n".join(out) + "\n"


def mtrace(blocks):
    out = ["", "Memory not freed:", "-----------------", "           Address     Size     Caller"]
    out += [f"{address:#018x} {size:#8x}  at /src/{site[1]}" for address, size, site in blocks]
    return "\n".join(out) + "\n"


def dmalloc(blocks):
    out = ["1797797424: 41: Dmalloc version '5.5.2' from 'http://dmalloc.com/'"]
    out += [f"1797797424: 41:  not freed: '{address:#x}|s1' ({size} bytes) from 'unknown'"
            for address, size, _ in blocks]
    return "\n".join(out) + "\n"


def calls(blocks, prefix="blockleak->", end=" = <void>"):
    """As ltrace writes them; with another prefix, as uftrace replay does.
    The C library's calls (the stdout buffer's) come where it makes them,
    after the first line's blocks, named as its own."""
    library = prefix.replace("blockleak->", "libc.so.6->")
    out = [f"{prefix}malloc(16) = {ROWS[0][0]:#x}", f"{prefix}free({ROWS[0][0]:#x}){end}"]
    ours = [f"{prefix}malloc({size}) = {address:#x}" for address, size, site in blocks if site != BUFFER_SITE]
    theirs = [f"{library}malloc({size}) = {address:#x}" for address, size, site in blocks if site == BUFFER_SITE]
    after = next((index + 1 for index, line in enumerate(ours) if line.endswith(f" = {ROWS[0][2]:#x}")), len(ours))
    return "\n".join(out + ours[:after] + theirs + ours[after:]) + "\n"


def in_two_parts(blocks, prefix, end, entry, between, returned):
    """As calls() writes them, with the record's calls and each 5000-byte
    allocation in two parts, as a call that something happens within is
    written: `entry` and `returned` are formats of the call's name,
    arguments and result."""
    out = []
    for line in calls(blocks, prefix, end).splitlines():
        ours = re.fullmatch(re.escape(prefix) + r"(\w+)\((.*)\) = ([^;]*);?", line)
        if ours is None:  # the C library's call
            out.append(line)
            continue
        name, arguments, result = ours.groups()
        if arguments in ("16", f"{ROWS[0][0]:#x}", str(LARGE)):
            fields = {"name": name, "arguments": arguments, "result": result}
            out += [entry.format(**fields), between, returned.format(**fields)]
        else:
            out.append(line)
    return "\n".join(out) + "\n"


def ltrace_signalled(blocks):
    return in_two_parts(blocks, "blockleak->", " = <void>", "blockleak->{name}({arguments} <no return ...>",
                        "--- SIGWINCH (Window changed) ---",
                        "<... {name} resumed> )                           = {result}")


def uftrace_preempted(blocks):
    prefix = "   0.140 us [ 11369] | "
    return in_two_parts(blocks, prefix, " = <void>;", "            [ 11369] | {name}({arguments}) {{",
                        "   1.525 ms [ 11369] |   /* linux:schedule (pre-empted) */",
                        "   1.553 ms [ 11369] | }} = {result}; /* {name} */").replace("} = <void>;", "}")


def plain(blocks, sizes=True):
    return "".join(f"{address:#x} {size}\n" if sizes else f"{address:#x}\n" for address, size, _ in blocks)


def dhat(blocks):
    frames = ["[root]", "0x4848899: malloc (vg_replace_malloc.c:381)"]
    points = []
    for site, entries in groups(blocks):
        frames.append(f"0x1092C2: {site[0]} ({site[1]})")
        points.append({"eb": sum(size for _, size in entries), "ebk": len(entries), "fs": [1, len(frames) - 1]})
    points.append({"eb": 0, "ebk": 0, "fs": [1]})
    return json.dumps({"dhatFileVersion": 2, "pps": points, "ftbl": frames})


def drmemory(blocks):
    """Dr. Memory's results.txt, as its documentation shows it: an error for
    each stack and size, its first block named, the rest counted as
    duplicates; the Windows paths of its frames."""
    found = {}
    for address, size, site in blocks:
        found.setdefault((site, size), []).append(address)
    out = ["Dr. Memory version 2.6.0 build 0 built on Sep 22 2023 15:06:05", "Windows version: WinVer=105",
           'Dr. Memory results for pid 2316: "blockleak.exe"', ""]
    duplicates, kinds = [], {"leak": [0, 0, 0], "possible leak": [0, 0, 0]}
    for number, ((site, size), addresses) in enumerate(found.items(), 1):
        kind = "POSSIBLE LEAK" if site == BUFFER_SITE else "LEAK"
        out += [f"Error #{number}: {kind} {size} direct bytes {addresses[0]:#010x}-{addresses[0] + size:#010x}"
                " + 0 indirect bytes",
                "# 0 replace_malloc                     [d:\\a\\drmemory\\common\\alloc_replace.c:2580]",
                f"# 1 blockleak.exe!{site[0].rstrip('()')}     [C:\\src\\{site[1].replace('/', chr(92))}]",
                "# 2 blockleak.exe!main               [C:\\src\\main.cpp:15]", ""]
        if len(addresses) > 1:
            duplicates.append(f"\tError # {number:3}: {len(addresses):6}")
        counts = kinds["possible leak" if site == BUFFER_SITE else "leak"]
        counts[0] += 1
        counts[1] += len(addresses)
        counts[2] += size * len(addresses)
    out += ["=" * 75, "FINAL SUMMARY:", "", "DUPLICATE ERROR COUNTS:"] + duplicates + ["", "ERRORS FOUND:"]
    out += [f"  {unique:5} unique, {total:5} total, {size:6} byte(s) of {kind}(s)"
            for kind, (unique, total, size) in kinds.items()]
    return "\n".join(out) + "\n"


def crt_dump(blocks, files=True):
    """The C runtime debug heap's dump, newest block first, with the file and
    line of each allocation where the program maps malloc to _malloc_dbg."""
    out = ["Detected memory leaks!", "Dumping objects ->"]
    for number, (address, size, site) in reversed(list(enumerate(blocks, 80))):
        kind = "crt" if site == BUFFER_SITE else "normal"
        place = f"C:\\src\\{site[1].replace(':', '(')}) : " if files and kind == "normal" else ""
        out += [f"{place}{{{number}}} {kind} block at {address:#010X}, {size} bytes long.".replace("0X", "0x"),
                " Data: <                > CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD "]
    out.append("Object dump complete.")
    return "\n".join(out) + "\n"


# Each format: its name as --format takes it, how it is written, and
# whether it lists blocks one by one (by address) or counts them.
FORMATS = {
    "valgrind": ("valgrind", valgrind, False),
    "valgrind block_list": ("valgrind", lambda blocks: valgrind(blocks, with_blocks=True), True),
    "valgrind-xml": ("valgrind-xml", valgrind_xml, False),
    "lsan": ("lsan", lsan, True),
    "heaptrack": ("heaptrack", heaptrack, False),
    "heaptrack unmerged": ("heaptrack", lambda blocks: heaptrack(blocks, merged=False), False),
    "tcmalloc": ("tcmalloc", tcmalloc, True),
    "mtrace": ("mtrace", mtrace, True),
    "dmalloc": ("dmalloc", dmalloc, True),
    "calls": ("calls", calls, True),
    "ltrace -i": ("calls", lambda blocks: calls(blocks, "[0x55f6cc16b391] blockleak->"), True),
    "uftrace replay": ("calls", lambda blocks: calls(blocks, "   0.140 us [ 11369] | ", ";"), True),
    "ltrace, calls a signal lands in": ("calls", ltrace_signalled, True),
    "uftrace replay, calls pre-empted": ("calls", uftrace_preempted, True),
    "plain": ("plain", plain, True),
    "plain without sizes": ("plain", lambda blocks: plain(blocks, sizes=False), True),
    "dhat": ("dhat", dhat, False),
    "Dr. Memory (a sample)": ("drmemory", drmemory, False),
    "C runtime debug heap dump (a sample)": ("crt-dump", crt_dump, True),
    "C runtime debug heap dump, no files (a sample)": ("crt-dump", lambda blocks: crt_dump(blocks, False), True),
}


def missing(blocks):
    return blocks[:-1]


def extra(blocks):
    """A record left allocated: its address is printed, but as a record's."""
    return blocks + [(ROWS[-1][0], 16, RECORD_SITE)]


def wrong_size(blocks):
    address, _, site = blocks[0]
    return [(address, 224, site)] + blocks[1:]


def with_buffer(blocks):
    return blocks + [(BUFFER, 4096, BUFFER_SITE)]


# Formats that name no stack of the buffer's (tcmalloc's objects, mtrace's
# and dmalloc's callers, a plain list): there a block of its size is only a
# size, no evidence, and it is extra.
NO_STDIO_STACK = {"tcmalloc", "mtrace", "dmalloc", "plain"}

# Each case: what it does to the 20 blocks, the verdict's word, and which
# of its lists must name something.
CASES = {
    "exact": (lambda blocks: blocks, verdict.EXACT, ()),
    "one missing": (missing, verdict.NOT_EXACT, ("missing",)),
    "one extra": (extra, verdict.NOT_EXACT, ("extra",)),
    "a wrong size": (wrong_size, verdict.NOT_EXACT, ("wrong",)),
    "the stdout buffer": (with_buffer, verdict.EXACT, ("others",)),
}


def run_judge(report, format_name=None, *options, lines=LINES):
    """The judge run as a user runs it, in this process: its status and output."""
    with tempfile.TemporaryDirectory() as scratch:
        paths = [os.path.join(scratch, name) for name in ("lines.txt", "report.txt")]
        for path, text in zip(paths, (lines, report)):
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        output = io.StringIO()
        with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
            status = verdict.main(paths + (["--format", format_name] if format_name else []) + list(options))
        return status, output.getvalue()


class EachFormat(unittest.TestCase):
    def test_cases(self):
        for name, (format_name, write, by_address) in FORMATS.items():
            for case, (change, word, named) in CASES.items():
                if name == "plain without sizes" and case in ("a wrong size", "the stdout buffer"):
                    continue  # no sizes to tell (see TheStdoutBuffer)
                if case == "the stdout buffer" and format_name in NO_STDIO_STACK:
                    word, named = verdict.NOT_EXACT, ("extra",)
                with self.subTest(format=name, case=case):
                    report = write(change(known_blocks()))
                    self.assertEqual(verdict.detect_format(report), format_name, report)
                    judged = verdict.judge(verdict.printed_rows(LINES), verdict.read_report(report))
                    self.assertEqual(judged.word, word, "\n".join(judged.lines()) + "\n" + report)
                    self.assertEqual(judged.basis == "by address", by_address, judged.basis)
                    for kind in ("missing", "extra", "wrong"):
                        self.assertEqual(bool(getattr(judged, kind)), kind in named,
                                         f"{kind}: " + "\n".join(judged.lines()))
                    if case == "the stdout buffer" and word == verdict.EXACT:
                        self.assertIn("stdout buffer", judged.others[0])
                    status, _ = run_judge(report)
                    self.assertEqual(status, 0 if word == verdict.EXACT else 1)

    def test_a_listed_block_named_by_address(self):
        """Where the report lists blocks, the verdict names the one missing,
        the one extra and the one whose size is wrong."""
        small, large = ROWS[0][1], ROWS[-1][2]
        for change, kind, address in ((missing, "missing", large), (extra, "extra", ROWS[-1][0]),
                                      (wrong_size, "wrong", small)):
            with self.subTest(kind=kind):
                judged = verdict.judge(ROWS, verdict.read_report(lsan(change(known_blocks()))))
                self.assertEqual(len(getattr(judged, kind)), 1, judged.lines())
                self.assertIn(f"{address:#x}", getattr(judged, kind)[0])


class TheStdoutBuffer(unittest.TestCase):
    """The buffer is told apart by address, size and site; anything else of
    that size is the program's."""

    def test_one_buffer_of_a_terminal_or_a_file(self):
        for size in (1024, 4096):
            with self.subTest(size=size):
                blocks = known_blocks() + [(BUFFER, size, BUFFER_SITE)]
                for report in (lsan(blocks), valgrind(blocks), heaptrack(blocks)):
                    self.assertTrue(verdict.judge(ROWS, verdict.read_report(report)).exact(), report)

    def test_not_the_buffer(self):
        cases = {
            "allocated by the program": [(BUFFER, 4096, SMALL_SITE)],
            "a second one": [(BUFFER, 4096, BUFFER_SITE), (BUFFER + 0x2000, 4096, BUFFER_SITE)],
            "no buffer's size": [(BUFFER, 4000, ("??", ""))],
        }
        for name, added in cases.items():
            with self.subTest(name):
                judged = verdict.judge(ROWS, verdict.read_report(plain(known_blocks() + added)
                                                                 if name != "allocated by the program"
                                                                 else lsan(known_blocks() + added)))
                self.assertEqual(judged.word, verdict.NOT_EXACT, judged.lines())
                self.assertTrue(judged.extra, judged.lines())

    def test_a_block_without_size_is_no_buffer(self):
        judged = verdict.judge(ROWS, verdict.read_report(plain(with_buffer(known_blocks()), sizes=False)))
        self.assertEqual(judged.word, verdict.NOT_EXACT)
        self.assertEqual(len(judged.extra), 1, judged.lines())

    def test_a_printed_block_is_never_the_buffer(self):
        """A printed address listed at 4096 bytes is the program's block at a
        wrong size."""
        address = ROWS[3][1]
        blocks = [(a, 4096 if a == address else s, site) for a, s, site in known_blocks()]
        judged = verdict.judge(ROWS, verdict.read_report(plain(blocks)))
        self.assertEqual(judged.word, verdict.NOT_EXACT)
        self.assertEqual(len(judged.wrong), 1, judged.lines())


class Records(unittest.TestCase):
    def test_one_record_of_both_sizes_gives_totals_only(self):
        """With one frame kept, memcheck puts all 20 blocks in one record: the
        totals hold, the sizes cannot be told apart."""
        report = ("==7== 52,000 bytes in 20 blocks are definitely lost in loss record 1 of 1\n"
                  "==7==    at 0x483877F: malloc (vg_replace_malloc.c:307)\n")
        judged = verdict.judge(ROWS, verdict.read_report(report))
        self.assertEqual(judged.word, verdict.TOTALS_ONLY, judged.lines())
        status, _ = run_judge(report)
        self.assertEqual(status, 1)

    def test_possibly_lost_is_not_lost(self):
        """A block memcheck takes for reached through an interior pointer."""
        report = valgrind(known_blocks()).replace(
            "50,000 bytes in 10 blocks are definitely lost", "50,000 bytes in 10 blocks are possibly lost")
        judged = verdict.judge(ROWS, verdict.read_report(report))
        self.assertEqual(judged.word, verdict.NOT_EXACT)
        self.assertIn("possibly lost", judged.missing[0])

    def test_summaries_that_say_nothing_leaked(self):
        """A report that holds no record, but says nothing leaked, is judged."""
        for report in ("No memory leaks.\n", "==7== LEAK SUMMARY:\n==7==    definitely lost: 0 bytes in 0 blocks\n"):
            with self.subTest(report=report):
                judged = verdict.judge(ROWS, verdict.read_report(report))
                self.assertEqual(judged.missing, ["10 blocks of 200 bytes (0 of 10 listed)",
                                                  "10 blocks of 5000 bytes (0 of 10 listed)"])


class TheRule(unittest.TestCase):
    """Every block reported as leaked is the program's, and one of the 20 at
    its line, unless the report shows it is not leaked or is the stdout
    buffer; whatever else it is, it is extra, and the verdict says whose it
    looks like."""

    # Each case: the block added to the 20, the formats it is written in,
    # and what the verdict's extra says of it.
    CASES = {
        "another function of the program, another file":
            ((0x560000050000, 300, ("helper()", "src/helper.cpp:5")),
             (valgrind, valgrind_xml, lsan, heaptrack, tcmalloc, dhat, drmemory, mtrace, crt_dump), "300 bytes"),
        "8192 bytes from the program": ((BUFFER, 8192, ("run_iteration()", f"run_iteration.cpp:{LINES_AT[LARGE] + 1}")), (lsan, valgrind, heaptrack, tcmalloc), "819"),
        "1024 bytes at an unsymbolised frame of the program":
            ((BUFFER, 1024, ("", "/build/blockleak+0x1459")), (lsan,), "without a symbol"),
        "1024 bytes at an unknown frame": ((BUFFER, 1024, ("??", "")), (valgrind, tcmalloc), "1024"),
        "the loader's": ((BUFFER, 1024, ("_dl_allocate_tls", "ld-linux-x86-64.so.2")), (lsan,), "loader's"),
        "a library's call, traced": ((BUFFER, 300, ("", "")), (lambda blocks: calls(blocks).replace(
            "blockleak->malloc(300)", "libstdc++.so.6->malloc(300)"),), "another library's"),
        "the tool's own runtime's": ((BUFFER, 64, ("", "/usr/lib/x86_64-linux-gnu/liblsan.so.0+0x1f2e1")), (lsan,),
                                     "tool's own runtime's"),
        "a library's": ((BUFFER, 81920, ("std::__throw_ios_failure", "libstdc++.so.6")), (lsan,),
                        "another library's"),
        "the C library's, not stdio": ((BUFFER, 4096, ("__GI_setlocale", "libc.so.6")), (lsan,), "C library's"),
        "a buffer's size alone": ((BUFFER, 4096, BUFFER_SITE), (dmalloc, plain, mtrace, tcmalloc), "4096"),
    }

    def test_extra(self):
        for name, (block, writers, says) in self.CASES.items():
            for write in writers:
                with self.subTest(name, format=write.__name__):
                    judged = verdict.judge(ROWS, verdict.read_report(write(known_blocks() + [block])))
                    self.assertEqual(judged.word, verdict.NOT_EXACT, judged.lines())
                    self.assertEqual(len(judged.extra), 1, judged.lines())
                    self.assertIn(says, judged.extra[0], judged.lines())
                    self.assertEqual(judged.buffer, "", judged.lines())
                    if write is lsan:  # --json gives the same lists
                        given = json.loads(run_judge(write(known_blocks() + [block]), None, "--json")[1])
                        self.assertEqual((given["extra"], given["missing"]), (judged.extra, []))

    def test_many_extra_records(self):
        """Ten thousand records of another function: all extra."""
        extra = [(0x570000000000 + 0x200 * i, 300, ("helper()", f"src/helper.cpp:{5 + i}")) for i in range(10000)]
        judged = verdict.judge(ROWS, verdict.read_report(lsan(known_blocks() + extra)))
        self.assertEqual((judged.word, len(judged.extra)), (verdict.NOT_EXACT, 10000))

    def test_namespaces_and_directories_kept(self):
        """alt::run_iteration, or a run_iteration.cpp in another directory,
        is another site, as is main with no caller named."""
        cases = {"alt::run_iteration": ("alt::run_iteration()", SMALL_SITE[1]),
                 "src/alt/run_iteration.cpp": ("run_iteration()", f"src/alt/{SMALL_SITE[1]}"),
                 "main": ("main", ""),
                 "another file, by function only": ("run_iteration()", f"helper.cpp:{LINES_AT[SMALL]}")}
        for name, site in cases.items():
            for write in (lsan, valgrind, heaptrack):
                with self.subTest(name, format=write.__name__):
                    blocks = [(a, size, site if size == SMALL else where) for a, size, where in known_blocks()]
                    judged = verdict.judge(ROWS, verdict.read_report(write(blocks)))
                    self.assertEqual(judged.word, verdict.NOT_EXACT, judged.lines())
                    self.assertTrue(judged.wrong_site, judged.lines())

    def test_the_buffer_by_its_modules(self):
        """LeakSanitizer with symbolize=0 names modules only: the buffer is a
        block of the C library's called from the program."""
        report = lsan(known_blocks()).replace("SUMMARY: AddressSanitizer: 52000 byte(s) leaked in 20", (
            "Direct leak of 4096 byte(s) in 1 object(s) allocated from:\n"
            "    #0 0x7f04ea6b89cf  (/lib/x86_64-linux-gnu/liblsan.so.0+0xb89cf)\n"
            "    #1 0x7f04ea4b1a05  (/lib/x86_64-linux-gnu/libc.so.6+0x78a05)\n"
            "    #2 0x7f04ea4bf0c4  (/lib/x86_64-linux-gnu/libc.so.6+0x860c4)\n"
            "    #3 0x5611af1976cc  (/build/blockleak+0x36cc)\n\n"
            f"Objects leaked above:\n{BUFFER:#x} (4096 bytes)\n\n"
            "SUMMARY: AddressSanitizer: 56096 byte(s) leaked in 21"))
        judged = verdict.judge(ROWS, verdict.read_report(report))
        self.assertTrue(judged.exact(), judged.lines())
        self.assertIn("4096", judged.buffer)
        # The same block called from the tool's runtime, or from nothing named, is extra.
        for frame in ("(/lib/x86_64-linux-gnu/liblsan.so.0+0x1000)", "(<unknown module>)"):
            with self.subTest(frame):
                judged = verdict.judge(ROWS, verdict.read_report(report.replace("(/build/blockleak+0x36cc)", frame)))
                self.assertEqual(len(judged.extra), 1, judged.lines())


def _edited(format_name, write):
    """The exact report in a format, and each edit of report_edits that
    applies to it."""
    report = write(known_blocks())
    return report, {name: edit(report, (LINES_AT[SMALL], LINES_AT[LARGE]))
                    for name, edit in report_edits.EDITS.items()}


class WrongReports(unittest.TestCase):
    """Each edit of a true report that makes it wrong is not exact, naming
    what is wrong, or refused; and every format has edits that apply."""

    # What each edit must make the judge say: the verdict's lists one of
    # which must name something, or None for refused.
    SAYS = {"sites swapped": ("wrong_site",), "one site for both sizes": ("wrong_site",),
            "a summary of 21 blocks": ("inconsistent",),
            "a record of 11 blocks": ("inconsistent", "extra"),  # extra where no summary or text tells
            "a record written twice": ("inconsistent",), "a second loss record 2": ("inconsistent",),
            "a loss record past the last": ("inconsistent",),
            "a heaptrack record 1K larger": ("inconsistent", "wrong", "extra"),
            "5000 bytes indirectly lost": ("missing",), "two runs in one file": None,
            "alt::run_iteration": ("wrong_site",), "src/alt/run_iteration.cpp": ("wrong_site",),
            "a leak of another function": ("extra",)}

    def test_edits(self):
        for name, (format_name, write, _) in FORMATS.items():
            report, edits = _edited(format_name, write)
            self.assertTrue(verdict.judge(ROWS, verdict.read_report(report)).exact())
            for edit, edited in edits.items():
                if edited is None:
                    continue
                with self.subTest(format=name, edit=edit):
                    says = ("inconsistent",) if format_name == "plain" and edit == "two runs in one file" \
                        else self.SAYS[edit]
                    if says is None or format_name == "dhat" and edit == "two runs in one file":
                        with self.assertRaises(verdict.Unreadable):
                            verdict.read_report(edited)
                        self.assertEqual(run_judge(edited)[0], 2)
                        continue
                    judged = verdict.judge(ROWS, verdict.read_report(edited))
                    self.assertEqual(judged.word, verdict.NOT_EXACT, "\n".join(judged.lines()) + "\n" + edited)
                    self.assertTrue(any(getattr(judged, kind) for kind in says), judged.lines())

    def test_sites_by_block(self):
        """The sites swapped in the blocks themselves: wrong where the format
        names sites, else exact with the verdict saying none are named."""
        for name, (format_name, write, _) in FORMATS.items():
            blocks = [(address, size, LARGE_SITE if site == SMALL_SITE else SMALL_SITE)
                      for address, size, site in known_blocks()]
            with self.subTest(format=name):
                judged = verdict.judge(ROWS, verdict.read_report(write(blocks)))
                self.assertEqual(judged.exact(), judged.sites is None, judged.lines())
                self.assertIn(verdict.SITE_WORDING[judged.sites], judged.lines()[0])
                if not judged.exact():  # mtrace's 200-byte line may be the 5000-byte one's, one late
                    self.assertEqual(len(judged.wrong_site), 1 if format_name == "mtrace" else 2, judged.lines())

    def test_sites_by_function(self):
        """Without lines (a Release build) the function and its caller are
        judged: another function, or run_iteration called from elsewhere."""
        base = valgrind(known_blocks()).replace(f" ({SMALL_SITE[1]})", " (in /build/blockleak)").replace(
            f" ({LARGE_SITE[1]})", " (in /build/blockleak)")
        cases = {"exact": (base, True), "another function": (base.replace("run_iteration()", "helper()", 1), False),
                 "another caller": (base.replace("main (main.cpp:15)", "start (main.cpp:15)", 1), False)}
        for name, (report, exact) in cases.items():
            with self.subTest(name):
                judged = verdict.judge(ROWS, verdict.read_report(report))
                self.assertEqual(judged.sites, "function")
                self.assertEqual(judged.exact(), exact, judged.lines())

    def test_mtrace_lines_one_late(self):
        """mtrace names the return address's line: both one late is exact,
        one of them late alone is not."""
        late = [(a, size, ("", f"run_iteration.cpp:{LINES_AT[size] + 1}")) for a, size, _ in known_blocks()]
        self.assertTrue(verdict.judge(ROWS, verdict.read_report(mtrace(late))).exact())
        mixed = [(a, size, ("", f"run_iteration.cpp:{LINES_AT[SMALL] + 1}")) for a, size, _ in known_blocks()]
        judged = verdict.judge(ROWS, verdict.read_report(mtrace(mixed)))
        self.assertEqual(judged.word, verdict.NOT_EXACT)
        self.assertTrue(judged.wrong_site, judged.lines())

    def test_counted_records_beside_listed_blocks(self):
        """A record of the program's that only counts its blocks, in a report
        that lists blocks, is extra."""
        report = valgrind(known_blocks(), with_blocks=True) + (
            "==42== 160 bytes in 10 blocks are definitely lost in loss record 3 of 3\n"
            f"==42==    at 0x483877F: malloc (vg_replace_malloc.c:307)\n==42==    by 0x1092C2: {RECORD_SITE[0]} "
            f"({RECORD_SITE[1]})\n").replace(" of 2\n", " of 3\n")
        judged = verdict.judge(ROWS, verdict.read_report(report))
        self.assertEqual(judged.word, verdict.NOT_EXACT)
        self.assertTrue(any("160 bytes in 10 blocks" in item for item in judged.extra), judged.lines())

    def test_an_eleventh_block_of_a_leaked_size(self):
        for write in (lsan, valgrind, heaptrack, tcmalloc):
            with self.subTest(write.__name__):
                judged = verdict.judge(ROWS, verdict.read_report(write(known_blocks() + [(BUFFER, SMALL, SMALL_SITE)])))
                self.assertEqual(judged.word, verdict.NOT_EXACT)
                self.assertTrue(judged.extra, judged.lines())

    def test_lines_after_the_prompt(self):
        """A run ended by a signal: its first line on the prompt's."""
        self.assertEqual(verdict.printed_rows(LINES.replace(" \n", " ", 1)), ROWS)

    def test_the_fallback_lines_are_the_sources(self):
        """The lines an installed judge keeps are those of the source."""
        self.assertEqual(verdict.ALLOCATION_LINES, dict(zip((SMALL, LARGE), program.allocation_lines())))
        self.assertEqual(verdict.allocation_lines(os.devnull, os.devnull), verdict.ALLOCATION_LINES)
        with tempfile.NamedTemporaryFile("w", suffix=".json") as answer:  # as an install writes it
            json.dump({"groups": [{"size": SMALL, "site": {"line": 40}}, {"size": LARGE, "site": {"line": 41}}]},
                      answer)
            answer.flush()
            self.assertEqual(verdict.allocation_lines(os.devnull, answer.name), {SMALL: 40, LARGE: 41})


class Refused(unittest.TestCase):
    """What the judge cannot read is refused, status 2, saying why, with
    what to run instead where it knows."""

    CASES = {
        "an empty file": ("", None, "empty"),
        "only comments": ("# initializing new memory with 0xAA\n\n", None, "no record"),
        "a line of no plain list": (plain(known_blocks()) + "total: 0x14 blocks\n", None, "line 21"),
        "glibc's raw MALLOC_TRACE": ("= Start\n@ ./build/blockleak:[0x1092c2] + 0x55d4c2a3c2c0 0xc8\n= End\n",
                                     None, "mtrace"),
        "a jemalloc heap file": ("heap_v2/524288\n  t*: 28: 106056 [0: 0]\n", None, "jeprof"),
        "a UMDH comparison": ("// Debug library initialized ...\n+     7D0 (   7D0 -     0)      A allocs\tBackTrace1\n",
                              None, "UMDH"),
        "LeakTracer's file": ("# LeakTracer report diff_utc_mktime: 1\n# leak      0 Bytes\n", None, "LeakTracer"),
        "a wrong --format": (lsan(known_blocks()), "heaptrack", "not in the format heaptrack"),
        "a format not known": (lsan(known_blocks()), "purify", "no format"),
        "a reader that raises": ("desc: (none)\ncmd: ./build/blockleak\ntime_unit: i\n#-----------\n", None,
                                 "massif"),
        "a report holding two runs": (lsan(known_blocks()) * 2, None, "2 runs"),
        "calls of two runs": (calls(known_blocks()) + calls(known_blocks()), None, "more than one run"),
    }

    def test_cases(self):
        for name, (report, format_name, says) in self.CASES.items():
            with self.subTest(name):
                status, output = run_judge(report, format_name)
                self.assertEqual(status, 2, output)
                self.assertIn(says, output)
                self.assertNotIn("Traceback", output)
                status, output = run_judge(report, format_name, "--json")
                self.assertEqual((status, json.loads(output.splitlines()[0])["verdict"]), (2, verdict.REFUSED))


class TheStdoutBufferRule(unittest.TestCase):
    """Only what glibc takes for it, where and when it takes it."""

    def test_cases(self):
        unknown = ("??", "")
        cases = {
            "8192 bytes": ([(BUFFER, 8192, BUFFER_SITE)], lsan, True),
            "2048 bytes": ([(BUFFER, 2048, BUFFER_SITE)], lsan, True),
            "16384 bytes": ([(BUFFER, 16384, unknown)], dmalloc, False),
            "1 MiB": ([(BUFFER, 1 << 20, unknown)], dmalloc, False),
            "at a frame ??": ([(BUFFER, 4000, unknown)], lsan, False),
            "ten blocks of 1 KiB": ([(BUFFER + 0x400 * i, 1024, unknown) for i in range(10)], valgrind, False),
            "indirectly lost": ([(BUFFER, 4096, BUFFER_SITE)], lambda blocks: valgrind(blocks).replace(
                "are still reachable", "are indirectly lost"), False),
        }
        for name, (added, write, exact) in cases.items():
            with self.subTest(name):
                judged = verdict.judge(ROWS, verdict.read_report(write(known_blocks() + added)))
                self.assertEqual(judged.exact(), exact, judged.lines())

    def test_traced_calls(self):
        """The program's own malloc(4096): named as its call by ltrace, or
        left where valgrind's trace shows the buffer freed, or made at
        another point of the run."""
        program_block = known_blocks() + [(BUFFER, 4096, SMALL_SITE)]
        ours = calls(program_block)
        freed = re.sub(r"(malloc\(4096\) = (0x[0-9a-f]+)\n)", r"\1free(\2)\n", calls(with_buffer(known_blocks())))
        freed += f"malloc(4096) = {BUFFER + 0x2000:#x}\n"
        late = calls(known_blocks()) + f"malloc(4096) = {BUFFER:#x}\n"
        # The buffer freed, and its address handed out again to the program.
        again = re.sub(r"(malloc\(4096\) = (0x[0-9a-f]+)\n)", r"\1free(\2)\n", calls(with_buffer(known_blocks())))
        again += f"malloc(4096) = {BUFFER:#x}\n"
        for name, report in (("blockleak->malloc(4096)", ours), ("the buffer freed", freed), ("later", late),
                             ("its address handed out again", again)):
            with self.subTest(name):
                judged = verdict.judge(ROWS, verdict.read_report(report))
                self.assertEqual(judged.word, verdict.NOT_EXACT, report)
                self.assertEqual(len(judged.extra), 1, judged.lines())
        self.assertTrue(verdict.judge(ROWS, verdict.read_report(calls(with_buffer(known_blocks())))).exact())


class Lists(unittest.TestCase):
    """What a trace frees, and a plain list's forms."""

    def test_realloc_frees_the_old_block(self):
        report = calls(known_blocks()) + "malloc(64) = 0x570000000000\nrealloc(0x570000000000, 128) = 0x570000001000\n" \
                                         "free(0x570000001000)\n"
        self.assertTrue(verdict.judge(ROWS, verdict.read_report(report)).exact(), report)

    def test_plain_forms(self):
        for name, line in (("hex sizes", "{address:#x} {size:#x}"), ("brackets", "{address:#x}[{size}]"),
                           ("bytes", "{address:#x} ({size} bytes)"), ("sixteen digits", "{address:016x} {size}"),
                           ("leading zeros", "{address:#x} {size:06}")):
            with self.subTest(name):
                report = "".join(line.format(address=address, size=size) + "\n" for address, size, _ in known_blocks())
                status, output = run_judge(report)
                self.assertEqual(status, 0, output)


class Readers(unittest.TestCase):
    """What each reader must read as the tool writes it."""

    def test_memcheck_numbers_past_999(self):
        """memcheck writes `loss record 1,099 of 1,100`."""
        extra = [(0x570000000000 + 0x200 * i, 300, ("helper()", f"helper.cpp:{5 + i}")) for i in range(1100)]
        report = valgrind(known_blocks() + extra)
        self.assertIn("loss record 1,099 of 1,102", report)
        judged = verdict.judge(ROWS, verdict.read_report(report))
        self.assertEqual((len(judged.extra), judged.inconsistent), (1100, []), judged.lines()[:3])

    def test_rounded_sizes_said(self):
        """heaptrack_print's 2.00K is 1,995 to 2,004 bytes: the verdict says
        so, in its text and its JSON; exact counts say nothing of it."""
        small = [(a, 199 if a == ROWS[0][1] else size, site) for a, size, site in known_blocks()]
        for report, within in ((heaptrack(small), 5), (lsan(known_blocks()), None)):
            with self.subTest(within=within):
                status, output = run_judge(report)
                self.assertEqual(status, 0, output)
                self.assertEqual("sizes to \u00b15 bytes, as the report rounds them" in output, within is not None)
                given = json.loads(run_judge(report, None, "--json")[1])
                self.assertEqual((given["sizes_within"], given["version"]), (within, verdict.JSON_VERSION))


class Refusals(unittest.TestCase):
    """Reports the judge must refuse (status 2), with the reason it gives."""

    SAYS = {
        "tcmalloc, then heaptrack": (tcmalloc(known_blocks()) + heaptrack(known_blocks()), None, "2 runs"),
        "LeakSanitizer, then tcmalloc": (lsan(known_blocks()) + tcmalloc(known_blocks()), None, "2 runs"),
        "mtrace, then dmalloc": (mtrace(known_blocks()) + dmalloc(known_blocks()), None, "2 runs"),
        "massif, then memcheck": ("desc: (none)\ncmd: ./build/blockleak\ntime_unit: i\n#-----------\nsnapshot=0\n"
                                  "mem_heap_B=0\n" + valgrind(known_blocks()), None, "2 runs"),
        "ltrace, then a heap walk": (calls(known_blocks()) + "+++ exited (status 0) +++\n# blockleak's heap: glibc, "
                                     "64-bit, process 7\n" + plain(known_blocks()), None, "2 runs"),
        "--format mtrace on LeakSanitizer's": (lsan(known_blocks()), "mtrace", "not in the format mtrace"),
        "--format dmalloc on LeakSanitizer's": (lsan(known_blocks()), "dmalloc", "not in the format dmalloc"),
        "--format tcmalloc-profile on memcheck's": (valgrind(known_blocks()), "tcmalloc-profile", "not in the format"),
        "LeakSanitizer that could not run": (
            "==22455==LeakSanitizer has encountered a fatal error.\n==22455==HINT: For debugging, try setting "
            "environment variable LSAN_OPTIONS=verbosity=1:log_threads=1\n==22455==HINT: LeakSanitizer does not "
            "work under ptrace (strace, gdb, etc)\n", None, "did not run, or stopped before its report; it says: "
            "==22455==LeakSanitizer has encountered a fatal error."),
        "suppressions LeakSanitizer cannot parse": ("AddressSanitizer: failed to parse suppressions\n", None,
                                                    "it says: AddressSanitizer: failed to parse suppressions"),
        "valgrind's FATAL": ('==7== FATAL: in suppressions file "build/x.supp" near line 3:\n', None,
                             'it says: ==7== FATAL: in suppressions file "build/x.supp" near line 3:'),
        "a failed LD_PRELOAD": ("ERROR: ld.so: object 'libtcmalloc.so.4' from LD_PRELOAD cannot be preloaded "
                                "(cannot open shared object file): ignored.\n", None, "it says: ERROR: ld.so: object "
                                "'libtcmalloc.so.4' from LD_PRELOAD cannot be preloaded (cannot open shared object "
                                "file): ignored."),
        "heaptrack's raw trace": ("v 10400 3\nX /build/blockleak\nI 1000 5e23ab\n", None, "run heaptrack_print"),
        "memcheck's header alone": ("==7== Memcheck, a memory error detector\n==7== Command: ./build/blockleak\n",
                                    None, "its last line: ==7== Command: ./build/blockleak"),
        "LeakSanitizer's first line alone": ("==7==ERROR: LeakSanitizer: detected memory leaks\n", None,
                                             "its last line: ==7==ERROR: LeakSanitizer: detected memory leaks"),
    }

    def test_cases(self):
        for name, (report, format_name, says) in self.SAYS.items():
            with self.subTest(name):
                status, output = run_judge(report, format_name)
                self.assertEqual(status, 2, output)
                self.assertIn(says, output)

    def test_comments_never_choose_the_format(self):
        for comment in ("# LeakSanitizer", "# malloc(200) = 0x1", "# MEMORY LEAKS", "# Memory not freed:"):
            with self.subTest(comment):
                report = f"{comment}\n" + plain(known_blocks())
                self.assertEqual(verdict.detect_format(report), "plain")
                self.assertEqual(run_judge(report)[0], 0)


class Encodings(unittest.TestCase):
    """A report as a file holds it: UTF-16 with its byte-order mark, as
    PowerShell's > writes it, is read; a compressed one is refused, saying
    so."""

    def test_cases(self):
        import gzip
        text = lsan(known_blocks())
        cases = {"UTF-16 with its mark": ("\ufeff".encode("utf-16-le") + text.encode("utf-16-le"), 0, "exact"),
                 "UTF-8 with its mark": (b"\xef\xbb\xbf" + text.encode(), 0, "exact"),
                 "gzip": (gzip.compress(text.encode()), 2, "compressed (gzip)"),
                 "heaptrack's trace": (b"\x28\xb5\x2f\xfd" + bytes(40), 2, "heaptrack_print")}
        for name, (data, status, says) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                paths = [os.path.join(scratch, name) for name in ("lines.txt", "report.txt")]
                for path, content in zip(paths, (LINES.encode("utf-16"), data)):
                    with open(path, "wb") as file:
                        file.write(content)
                output = io.StringIO()
                with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
                    self.assertEqual(verdict.main(paths), status, output.getvalue())
                self.assertIn(says, output.getvalue())


class TheLines(unittest.TestCase):
    """Lines that are not one run's ten of this program are refused."""

    def test_cases(self):
        reused = ROWS[:9] + [(ROWS[9][0], ROWS[0][1], ROWS[9][2])]  # a block freed and handed out again
        cases = {"twenty lines": (ROWS * 2, "found 20"), "nine lines": (ROWS[:9], "found 9"),
                 "an address printed twice": (reused, "repeat")}
        for name, (rows, says) in cases.items():
            with self.subTest(name):
                with self.assertRaisesRegex(verdict.Unreadable, says):
                    verdict.judge(rows, verdict.read_report(lsan(known_blocks())))
                for report in (lsan(known_blocks()), calls(known_blocks())):
                    status, output = run_judge(report, None, lines="".join(f"{r:#x} {s:#x} {b:#x}\n" for r, s, b in rows))
                    self.assertEqual(status, 2, output)
                    self.assertIn(says, output)


class Suppressions(unittest.TestCase):
    """Blocks a suppression hid are named as suppressed, not missing."""

    def test_cases(self):
        small = [block for block in known_blocks() if block[1] == SMALL]
        large = [block for block in known_blocks() if block[1] == LARGE]
        memcheck = valgrind(large).replace("suppressed: 0 bytes in 0 blocks", "suppressed: 2,000 bytes in 10 blocks")
        buffer_only = valgrind(known_blocks()).replace("suppressed: 0 bytes in 0 blocks",
                                                       "suppressed: 4,096 bytes in 1 blocks")
        sanitizer = lsan(large).replace("SUMMARY", "Suppressions used:\n  count      bytes template\n"
                                                   "     10       2000 _IO_file_doallocate\n\nSUMMARY")
        tracked = heaptrack(small) + "suppressed leaks: 54.10K\n"
        cases = {"memcheck, the 200-byte blocks": (memcheck, {SMALL: 10, LARGE: 0}),
                 "memcheck, the buffer": (buffer_only, {SMALL: 0, LARGE: 0}),
                 "LeakSanitizer": (sanitizer, {SMALL: 10, LARGE: 0}),
                 "heaptrack, the 5000-byte blocks and the buffer": (tracked, {SMALL: 0, LARGE: 10})}
        for name, (report, hidden) in cases.items():
            with self.subTest(name):
                judged = verdict.judge(ROWS, verdict.read_report(report))
                self.assertEqual(judged.hidden, hidden, judged.lines())
                self.assertEqual(judged.missing, [], judged.lines())
                self.assertEqual(judged.exact(), not any(hidden.values()), judged.lines())
                self.assertIn(f"{sum(hidden.values())} of the program's 20 blocks", judged.suppressed[0])
                self.assertEqual(run_judge(report, None, "--json")[1].count("\n"), 1)


class TheFormatTable(unittest.TestCase):
    """The formats and the JSON keys, as the man page and the README list
    them, are the judge's own."""

    @staticmethod
    def _page(name):
        with open(os.path.join(suite.options.source_dir, name), encoding="utf-8") as page:
            return page.read()

    def test_lists_of_formats(self):
        table = [(form.name, form.what) for form in verdict.FORMATS]
        man = self._page("docs/man/blockleak-verdict.1")
        section = man.split(".SH FORMATS\n", 1)[1].split("\n.SH ", 1)[0].replace("\\-", "-")
        self.assertEqual(re.findall(r"^\.TP\n\.B (\S+)\n(.*)$", section, re.M), table)
        self.assertEqual(re.findall(r"^- `([\w-]+)`: (.*)$", self._page("README.md"), re.M), table)
        output = io.StringIO()
        with contextlib.redirect_stdout(output), self.assertRaises(SystemExit):
            verdict.main(["--help"])
        self.assertEqual([name for name, _ in table if f"  {name} " in output.getvalue()], [name for name, _ in table])

    def test_json_keys(self):
        man = self._page("docs/man/blockleak-verdict.1").split(".SH JSON\n", 1)[1].split("\n.SH ", 1)[0]
        documented = [key for keys in re.findall(r"^\.TP\n\.BR? (.*)$", man, re.M)
                      for key in re.findall(r"[a-z_]+", keys.replace('" "', " "))]
        judged = verdict.judge(ROWS, verdict.read_report(lsan(known_blocks())))
        self.assertEqual(sorted(documented), sorted(judged.as_json()))
        self.assertIn(f"the version of these keys: {verdict.JSON_VERSION}.", man)
        # A refusal's object, as the man page's last paragraph lists it.
        refused = man.split("A refused report gives an object of", 1)[1]
        output = io.StringIO()
        with contextlib.redirect_stdout(output), contextlib.redirect_stderr(io.StringIO()):
            verdict.main(["--json", "--format", "mtrace", os.devnull, os.devnull])
        self.assertEqual(sorted(re.findall(r"^\.BR? ([a-z_]+)", refused, re.M)), sorted(json.loads(output.getvalue())))


class TheCommand(unittest.TestCase):
    def test_as_a_user_runs_it(self):
        """A script of its own, its report from standard input, its status
        the verdict's."""
        script = os.path.join(os.path.dirname(os.path.abspath(verdict.__file__)), "verdict.py")
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as lines:
            lines.write(LINES)
            lines.flush()
            for report, status in ((lsan(known_blocks()), 0), (lsan(missing(known_blocks())), 1)):
                result = subprocess.run([sys.executable, script, lines.name, "-"], input=report, text=True,
                                        capture_output=True, timeout=30, check=False)
                self.assertEqual(result.returncode, status, result)
                self.assertTrue(result.stdout.splitlines()[1].startswith(("exact", "not exact")), result.stdout)

    def test_input_it_cannot_judge(self):
        """Without the program's ten lines there is nothing to judge by."""
        status, output = run_judge(lsan(known_blocks()).replace("\n", "\n"))
        self.assertEqual(status, 0, output)
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as lines, \
                contextlib.redirect_stderr(io.StringIO()):
            lines.write(LINES.split("\n", 3)[1])
            lines.flush()
            self.assertEqual(verdict.main([lines.name, os.devnull]), 2)


if __name__ == "__main__":
    suite.main()
