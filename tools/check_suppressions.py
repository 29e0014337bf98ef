#!/usr/bin/env python3
"""Whether a suppression file for a leak tool hides exactly the C library's
stdout buffer and nothing of blockleak's own 20 blocks.

    tools/check_suppressions.py TOOL FILE [--program PATH]

TOOL is memcheck (a valgrind suppression file), lsan (LeakSanitizer's
`leak:` lines) or heaptrack (heaptrack_print's `leak:` lines, with its
built-in suppressions turned off, so that only the file's count). The
program runs under the tool with the file, its standard input /dev/null,
and the judge, verdict.py, reads the report: the program's blocks that are
missing from it, and what the tool counts as suppressed (memcheck's
`suppressed:`, LeakSanitizer's `Suppressions used:`, heaptrack_print's
`suppressed leaks:`). LeakSanitizer never reports the buffer (it is
reachable), so there a file that hides nothing of the program's passes.

The program is the installed blockleak beside the command, else the
default build's (build/blockleak beside tools/), unless --program names
one; for lsan a program without a sanitizer gets GCC's
liblsan.so.0 preloaded (one with a sanitizer, linked in or as a shared
library, runs with its own). A file the tool cannot take is not checked:
the tool's own line is quoted. Exit status: 0 when the file hides the
buffer (or, under LeakSanitizer, nothing) and none of the program's
blocks, 1 otherwise, 2 where the tool cannot be run, did not take the
file, or its report cannot be read.
"""

import facts  # first: it stops an older Python with one line

import argparse
import os
import re
import shutil
import subprocess
import tempfile

import run_mode
import verdict

TIMEOUT = 120  # seconds for the run under the tool


def liblsan():
    compiler = shutil.which("g++") or shutil.which("gcc")
    if compiler:
        found = subprocess.run([compiler, "-print-file-name=liblsan.so.0"], capture_output=True, text=True,
                               check=False, timeout=30).stdout.strip()
        if os.path.isabs(found) and os.path.exists(found):
            return found
    return None


# What a program with a sanitizer's runtime holds: the runtime itself, linked
# in (its messages), or the name of its shared library (GCC's default).
SANITIZER_MARKS = (b"LeakSanitizer", b"libasan.so", b"liblsan.so", b"libtsan.so", b"libhwasan.so",
                   b"libclang_rt.asan", b"libclang_rt.lsan")

# Each tool's own line where it did not take the file or did not run: the
# check quotes it instead of reading a report that is not there.
TOOL_FAILURES = {
    "memcheck": re.compile(r"^==\d+== FATAL: .*(?:\n==\d+== {3,}\S.*)*", re.M),
    "lsan": re.compile(r"^.*Sanitizer: failed to parse suppressions.*$|"
                       r"^==\d+==\w*Sanitizer has encountered a fatal error.*$|"
                       r"^==\d+==ASan runtime does not come first.*$|"
                       r"^ERROR: ld\.so: object .* cannot be preloaded.*$", re.M),
    "heaptrack": re.compile(r"^invalid suppression line: .*$|^failed to open suppression file: .*$", re.M),
}


class CannotCheck(Exception):
    """The tool did not run with the file as asked: status 2."""


def has_sanitizer(path):
    """Whether the program has a sanitizer's runtime, linked in or as a
    shared library it needs: then none is preloaded."""
    with open(path, "rb") as program:
        data = program.read()
    return any(mark in data for mark in SANITIZER_MARKS)


def tool_failure(tool, text):
    """The tool's own words where it did not take the file or did not run, else None."""
    match = TOOL_FAILURES[tool].search(text)
    return re.sub(r"\n==\d+== +", " ", match.group(0)).strip() if match else None


def run_under(tool, suppressions, program, scratch):
    """Runs the program under the tool with the file: (its lines, its
    report). Raises OSError where the tool is missing, CannotCheck where it
    did not run with the file."""
    program, scratch = os.path.abspath(program), os.path.abspath(scratch)  # the tool runs in scratch
    lines_path, report_path = os.path.join(scratch, "lines.txt"), os.path.join(scratch, "report.txt")
    environment = dict(os.environ)
    if tool == "memcheck":
        command = [["valgrind", "--leak-check=full", "--show-leak-kinds=all", "--run-libc-freeres=no", f"--suppressions={suppressions}",
                    f"--log-file={report_path}", program]]
    elif tool == "lsan":
        # Quoted: the runtime splits its options at spaces and colons.
        environment["LSAN_OPTIONS"] = f'suppressions="{suppressions}":print_suppressions=1:report_objects=1'
        environment["ASAN_OPTIONS"] = "detect_leaks=1"
        if not has_sanitizer(program):
            library = liblsan()
            if library is None:
                raise OSError("no liblsan.so.0 to preload (GCC's, from the package liblsan0)")
            environment["LD_PRELOAD"] = library
        command = [[program]]
    else:
        # heaptrack's script splits the path -o names at spaces: the name
        # alone, run where the trace goes.
        trace = os.path.join(scratch, "heaptrack.blockleak")
        command = [["heaptrack", "-o", os.path.basename(trace), program],
                   ["heaptrack_print", "-f", trace + ".zst", "--print-leaks", "1", "--suppressions", suppressions,
                    "--disable-builtin-suppressions"]]
    for tool_name in {words[0] for words in command}:
        if shutil.which(tool_name) is None and not os.path.exists(tool_name):
            raise OSError(f"{tool_name} is not installed")
    with open(lines_path, "wb") as lines, open(os.path.join(scratch, "stderr.txt"), "wb") as stderr:
        subprocess.run(command[0], stdin=subprocess.DEVNULL, stdout=lines, stderr=stderr, env=environment,
                       cwd=scratch, timeout=TIMEOUT, check=False)
    if tool == "lsan":
        shutil.copyfile(os.path.join(scratch, "stderr.txt"), report_path)
    elif tool == "heaptrack":
        with open(report_path, "wb") as report, open(os.path.join(scratch, "stderr.txt"), "ab") as stderr:
            subprocess.run(command[1], stdin=subprocess.DEVNULL, stdout=report, stderr=stderr,
                           timeout=TIMEOUT, check=False)
    texts = []
    for path in (lines_path, report_path, os.path.join(scratch, "stderr.txt")):
        with open(path, encoding="utf-8", errors="replace") as file:
            texts.append(file.read())
    failure = tool_failure(tool, texts[1] + "\n" + texts[2])
    if failure:
        raise CannotCheck(f"{tool} did not run with the file as asked; it says: {failure}")
    return texts[:2]


def hidden(tool, lines_text, report_text):
    """(the program's blocks hidden, {size: count}; whether the buffer was
    hidden, None where the tool cannot say), from the judge's verdict."""
    rows = facts.printed_rows(lines_text)
    report = verdict.read_report(report_text)
    judged = verdict.judge(rows, report)
    missing = {size: 0 for size in (facts.SMALL, facts.LARGE)}
    for item in judged.missing:
        for size in missing:
            if item.endswith(f"({size} bytes)"):
                missing[size] += 1
            elif f" of {size} bytes (" in item:
                missing[size] += int(item.split()[0])
    program = {size: missing[size] + judged.hidden.get(size, 0) for size in missing}
    buffer = None if tool == "lsan" else bool(judged.buffer.endswith("suppressed"))
    return program, buffer


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool", choices=("memcheck", "lsan", "heaptrack"))
    parser.add_argument("file", help="the suppression file")
    parser.add_argument("--program", default=run_mode.default_program(),
                        help="the program to run (default: the installed one, else the default build's)")
    facts.add_version(parser)
    options = parser.parse_args(argv)
    try:
        if not options.program or not os.path.exists(options.program):
            raise OSError("no blockleak program found: name it with --program")
        if not os.path.exists(options.file):
            raise OSError(f"{options.file}: no such file")
        with tempfile.TemporaryDirectory() as scratch:
            lines_text, report_text = run_under(options.tool, os.path.abspath(options.file), options.program, scratch)
        program, buffer = hidden(options.tool, lines_text, report_text)
    except (OSError, subprocess.SubprocessError, CannotCheck, verdict.Unreadable) as error:
        return facts.refuse(str(error), tool="check_suppressions", doing="check")
    count = sum(program.values())
    parts = ", ".join(f"{number} of {size} bytes" for size, number in program.items() if number)
    print(f"{options.tool}: the file hides {count} of the program's {facts.BLOCKS} blocks"
          f"{f' ({parts})' if parts else ''}; the stdout buffer: "
          + {True: "hidden", False: "not hidden", None: "never reported by this tool"}[buffer])
    good = count == 0 and buffer is not False
    print("good: it hides the stdout buffer and nothing of the program's" if good else
          "wrong: it should hide the stdout buffer and nothing of the program's")
    return 0 if good else 1


if __name__ == "__main__":
    facts.run(main)
