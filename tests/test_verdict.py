"""The judge, tools/verdict.py, on small reports in each tool's format: the
exact answer, a block missing, a block extra, a size wrong, and the C
library's stdout buffer, which is no block of the program's. Each report is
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

import suite
import verdict

SMALL, LARGE = verdict.SMALL, verdict.LARGE
# Ten lines as the program prints them: record, 200-byte block, 5000-byte block.
ROWS = [(0x5600000002a0, 0x560000001000 + 0x100 * i, 0x560000010000 + 0x1400 * i) for i in range(10)]
LINES = "Press any key to continue . . . \n" + "".join(f"{r:#x} {s:#x} {b:#x}\n" for r, s, b in ROWS)
SMALL_SITE = ("run_iteration()", "run_iteration.cpp:26")
LARGE_SITE = ("run_iteration()", "run_iteration.cpp:27")
RECORD_SITE = ("run_iteration()", "run_iteration.cpp:25")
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
                   f"{number} of {len(records)}")
        out.append("==42==    at 0x483877F: malloc (vg_replace_malloc.c:307)")
        out.append(f"==42==    by 0x1092C2: {site[0]} ({site[1]})")
        out.append("==42==    by 0x109194: main (main.cpp:15)")
        if with_blocks:
            out += [f"==42== {address:#X}[{size}]".replace("0X", "0x") for address, size in entries]
        out.append("==42== ")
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
        out.append(f"    #1 0x55ff3abd747c in {site[0]} /src/{site[1]}")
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
    out += ["", "MOST TEMPORARY ALLOCATIONS", "total runtime: 0.01s."]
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
    """As ltrace writes them; with another prefix, as uftrace replay does."""
    out = [f"{prefix}malloc(16) = {ROWS[0][0]:#x}", f"{prefix}free({ROWS[0][0]:#x}){end}"]
    out += [f"{prefix}malloc({size}) = {address:#x}" for address, size, _ in blocks]
    return "\n".join(out) + "\n"


def in_two_parts(blocks, prefix, end, entry, between, returned):
    """As calls() writes them, with the record's calls and each 5000-byte
    allocation in two parts, as a call that something happens within is
    written: `entry` and `returned` are formats of the call's name,
    arguments and result."""
    out = []
    for line in calls(blocks, prefix, end).splitlines():
        name, arguments, result = re.fullmatch(re.escape(prefix) + r"(\w+)\((.*)\) = ([^;]*);?", line).groups()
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


# Each case: what it does to the 20 blocks, the verdict's word, and which
# of its lists must name something.
CASES = {
    "exact": (lambda blocks: blocks, verdict.EXACT, ()),
    "one missing": (missing, verdict.NOT_EXACT, ("missing",)),
    "one extra": (extra, verdict.NOT_EXACT, ("extra",)),
    "a wrong size": (wrong_size, verdict.NOT_EXACT, ("wrong",)),
    "the stdout buffer": (with_buffer, verdict.EXACT, ("others",)),
}


def run_judge(report, format_name=None):
    """The judge run as a user runs it, in this process: its status and output."""
    with tempfile.TemporaryDirectory() as scratch:
        paths = [os.path.join(scratch, name) for name in ("lines.txt", "report.txt")]
        for path, text in zip(paths, (LINES, report)):
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        output = io.StringIO()
        with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
            status = verdict.main(paths + (["--format", format_name] if format_name else []))
        return status, output.getvalue()


class EachFormat(unittest.TestCase):
    def test_cases(self):
        for name, (format_name, write, by_address) in FORMATS.items():
            for case, (change, word, named) in CASES.items():
                if name == "plain without sizes" and case in ("a wrong size", "the stdout buffer"):
                    continue  # no sizes to tell (see TheStdoutBuffer)
                with self.subTest(format=name, case=case):
                    report = write(change(known_blocks()))
                    self.assertEqual(verdict.detect_format(report), format_name, report)
                    judged = verdict.judge(verdict.printed_rows(LINES), verdict.read_report(report))
                    self.assertEqual(judged.word, word, "\n".join(judged.lines()) + "\n" + report)
                    self.assertEqual(judged.basis == "by address", by_address, judged.basis)
                    for kind in ("missing", "extra", "wrong"):
                        self.assertEqual(bool(getattr(judged, kind)), kind in named,
                                         f"{kind}: " + "\n".join(judged.lines()))
                    if case == "the stdout buffer":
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
                for report in (lsan(blocks), valgrind(blocks), dmalloc(blocks)):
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

    def test_blocks_of_other_libraries_are_named_not_counted(self):
        """A preloaded runtime's own block, at a site of its own, is no
        block of the program's."""
        blocks = known_blocks() + [(0x560000060000, 81920, ("std::__throw_ios_failure", "libstdc++.so.6"))]
        judged = verdict.judge(ROWS, verdict.read_report(lsan(blocks)))
        self.assertTrue(judged.exact(), judged.lines())
        self.assertIn("81920", judged.others[0])

    def test_an_empty_report_misses_every_block(self):
        judged = verdict.judge(ROWS, verdict.read_report(""))
        self.assertEqual(judged.word, verdict.NOT_EXACT)
        self.assertEqual(judged.missing, ["10 blocks of 200 bytes (0 of 10 listed)",
                                          "10 blocks of 5000 bytes (0 of 10 listed)"])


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
