#!/usr/bin/env python3
"""Runs every row of the catalogue in docs/detectors.md on this machine and
prints, row by row, each figure the page states beside what it measured.

    tests/remeasure.py [--exe build/blockleak] [--row NAME] [--builds]

A row is a shell block in its tool's section whose first line names it,
with the Debian packages it needs:

    ```sh
    # row: valgrind memcheck, for scripts (needs valgrind)
    valgrind ... --log-file=build/report.txt ./build/blockleak < /dev/null > build/lines.txt  # status 0
    # verdict: exact
    # a line: definitely lost: 52,000 bytes in 20 blocks
    # 10 lines: malloc(200)
    # no line: possibly lost: 5,000 bytes
    ```

Each command ends with the exit status it gives with the 20 blocks leaked
(`# status N`), or with `&` (a process left in the background, as in a
second terminal). The commands run in order, in one shell. The verdict is
the first word of what the judge, tools/verdict.py, says of build/lines.txt
and build/report.txt (`refused` where it refuses); "a line", "N lines"
and "no line" count the report's lines that hold the text, as `grep -Fw`
does. A row with no verdict line runs no program to judge. Nothing else
may stand in a row's block, so that every figure in it is one that is
checked. The table at the top of the page gives each row's verdict and the
status of its last command again, by the row's name (its tool, then its
setup); the two must agree.

A row is skipped only where a package it needs is not installed (or the
machine lacks what it names: `a CPU with FLAG`, `the asan build`, `a path
without spaces` for the tree), or,
unless --builds, where it builds a tree of its own (a command that starts
with `cmake`). Any other trouble (a misspelt command, a program that is
not there, a figure that changed) fails the row, naming the figure.

--exe takes another 64-bit build (a Clang tree, another build type): the
page's commands name the 64-bit x86 libraries they preload.

Each row runs in a scratch directory of its own under the build tree
(build/remeasure/N), where build/blockleak is the program under test and
build/tests and build/asan are those of its tree, so that its files do not
meet another row's; rows that give the same commands share one run of
them, and rows that build the same tree first, one build of it. Exit
status: 0 when every row measured holds, 1 when one does not (or the page
cannot be read), 77 when none could be measured.
"""

import argparse
import concurrent.futures
import contextlib
import glob
import io
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass, field

sys.dont_write_bytecode = True  # nothing written into the source tree

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(SOURCE, "docs", "detectors.md")
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import verdict  # the judge, run in this process (see run_judge)
SKIPPED = 77
TIMEOUT = 120  # seconds for one row; a tool that hangs fails its row
BUILD_TIMEOUT = 600  # for a row that builds a tree of its own
# For a row without its option: one that waits this long for what the
# option brings differs already (the rows as written end within seconds).
VARIANT_TIMEOUT = 15
BUILDS = "it builds a tree of its own (--builds runs it)"
VERDICTS = ("exact", "totals only", "not exact", "refused")
JUDGE_REFUSES = 2  # the judge's status for a report it cannot read
NO_VERDICT = "—"  # in the table, for a row with no program to judge

_HEADER = re.compile(r"^# row: (.+?)(?: \(needs (.+)\))?$")
_STATUS = re.compile(r"^(.*\S)\s+# status (\d+)$")
_GREP = re.compile(r"^# (a line|no line|(\d+) lines): (.+)$")
_VERDICT = re.compile(r"^# verdict: (.+)$")


class PageError(Exception):
    """The page does not read as the re-measure needs it to."""


@dataclass
class Command:
    text: str
    status: int = None  # None: left in the background


@dataclass
class Row:
    name: str
    needs: list = field(default_factory=list)
    commands: list = field(default_factory=list)
    verdict: str = ""  # "" where there is no program to judge
    greps: list = field(default_factory=list)  # (text, wanted count or None for one or more)
    line: int = 0  # where its block starts on the page

    def last_status(self):
        return next((command.status for command in reversed(self.commands) if command.status is not None), None)

    def builds(self):
        return any(re.match(r"^(?:\S+=\S*\s+)*cmake\b", command.text) for command in self.commands)


def _row(lines, start):
    match = _HEADER.match(lines[0])
    row = Row(match.group(1), [need.strip() for need in (match.group(2) or "").split(",") if need.strip()],
              line=start)
    for offset, line in enumerate(lines[1:], 1):
        where = f"docs line {start + offset}, row {row.name!r}"
        if not line.strip():
            continue
        if line.startswith("#"):
            grep, verdict = _GREP.match(line), _VERDICT.match(line)
            if grep:
                kind, count, text = grep.groups()
                row.greps.append((text, None if kind == "a line" else 0 if kind == "no line" else int(count)))
            elif verdict and not row.verdict:
                if verdict.group(1) not in VERDICTS:
                    raise PageError(f"{where}: the verdict {verdict.group(1)!r} is none of {', '.join(VERDICTS)}")
                row.verdict = verdict.group(1)
            else:
                raise PageError(f"{where}: {line!r} is no status, verdict or grep line")
            continue
        status = _STATUS.match(line)
        if status:
            row.commands.append(Command(status.group(1), int(status.group(2))))
        elif line.rstrip().endswith("&") and not line.rstrip().endswith("&&"):
            row.commands.append(Command(line.rstrip()))
        else:
            raise PageError(f"{where}: the command {line!r} gives no `# status N`")
    if not row.commands:
        raise PageError(f"docs line {start}, row {row.name!r}: no command")
    return row


def _cells(line):
    """The cells of a table row as they read: links as their text, code
    spans as their code."""
    cells = re.split(r"(?<!\\)\|", line.strip().strip("|"))
    cells = [re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", cell.replace("\\|", "|")) for cell in cells]
    return [cell.replace("`", "").strip() for cell in cells]


def slug(heading):
    """A heading's anchor, as GitHub makes it."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip()).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


@dataclass
class Page:
    rows: list
    table: dict  # name: (verdict, status, its line on the page, the anchors its cells link to)
    anchors: dict = field(default_factory=dict)  # anchor: the line of its heading
    sections: dict = field(default_factory=dict)  # a row block's first line: the anchor of its section
    problems: list = field(default_factory=list)  # (what, where) the page gets wrong by its own rules
    lines: list = field(default_factory=list)
    samples: list = field(default_factory=list)  # (line, text) of each shell block that is no row


def read_page(page_text):
    """The rows' blocks, and the summary table: {name: (verdict, status)}."""
    page = parse_page(page_text)
    return page.rows, page.table


def parse_page(page_text):
    """The page's rows, its table, its headings' anchors and which section
    holds each row."""
    lines = page_text.splitlines()
    rows, table, index = [], {}, 0
    page = Page(rows, table, lines=lines)
    section = ""
    while index < len(lines):
        line = lines[index]
        heading = re.match(r"^#{1,6} (.+)$", line)
        if heading:
            anchor = base = slug(heading.group(1))
            number = 0
            while anchor in page.anchors:
                number += 1
                anchor = f"{base}-{number}"
            page.anchors[anchor] = index + 1
            section = anchor
        if line.lstrip().startswith("```"):  # a block, also one inside a list item
            indent = len(line) - len(line.lstrip())
            end = next((number for number in range(index + 1, len(lines))
                        if lines[number].lstrip().startswith("```")), len(lines))
            block = [text[indent:] for text in lines[index + 1:end]]
            if line.strip() == "```sh" and block and block[0].startswith("# row: "):
                rows.append(_row(block, index + 2))
                page.sections[index + 2] = section
            elif line.strip() in ("```sh", "```console"):
                commands = block if line.strip() == "```sh" else [text[2:] for text in block if text.startswith("$ ")]
                page.samples.append((index + 1, "\n".join(commands)))
            index = end + 1
            continue
        if line.startswith("| tool | setup | verdict | status in CI |"):
            tool = ""
            index += 2
            while index < len(lines) and lines[index].startswith("|"):
                cells = _cells(lines[index])
                if len(cells) != 4:
                    raise PageError(f"docs line {index + 1}: a table row of {len(cells)} cells, not 4")
                tool = cells[0] or tool
                name = f"{tool}, {cells[1]}" if cells[1] else tool
                links = [re.findall(r"\]\(#([^)]*)\)", cell) for cell in re.split(r"(?<!\\)\|", lines[index].strip().strip("|"))]
                if name in table:
                    page.problems.append((name, f"the table names it twice (docs lines {table[name][2]} and {index + 1})"))
                table[name] = (cells[2], cells[3], index + 1, links)
                index += 1
            continue
        index += 1
    names = [row.name for row in rows]
    for name in names:
        if names.count(name) > 1:
            raise PageError(f"two rows are named {name!r}")
    return page


# Commands that only move files and processes about: a row's status in CI
# is its tool's, the last command that is none of these.
PLUMBING = ("exec", "cp", "cat", "rm", "mkfifo", "echo", "kill", "sleep", "timeout", "true")
HANGS = "hangs"


def _first_word(text):
    words = [word for word in text.split() if not re.match(r"^\w+=", word)]
    return words[0] if words else ""


def tool_status(row):
    """The status a CI job sees from the row's tool: that of its last
    command that is not plumbing, or "hangs" where the tool is left in the
    background and ended by the row, never waited for."""
    waited = False
    for command in reversed(row.commands):
        if re.search(r"(?:^|[;&|]\s*)wait\b", command.text):
            if command.status is not None:
                return str(command.status)
            waited = True
        elif command.status is None:
            if not waited:
                return HANGS
        elif _first_word(command.text) not in PLUMBING:
            return str(command.status)
    return str(row.last_status())


def table_differences(rows, table):
    """Where the table and the rows' blocks disagree: (row name, what)."""
    found = []
    by_name = {row.name: row for row in rows}
    for name, (verdict, status, line, _) in table.items():
        row = by_name.get(name)
        if row is None:
            found.append((name, f"the table (docs line {line}) has a row that no section has"))
            continue
        if verdict != (row.verdict or NO_VERDICT):
            found.append((name, f"verdict: the table says {verdict!r}, the row's block {row.verdict or NO_VERDICT!r}"))
        if status != tool_status(row):
            found.append((name, f"status: the table says {status}, the row's tool {tool_status(row)}"))
    for row in rows:
        if row.name not in table:
            found.append((row.name, "the table at the top of the page has no row of that name"))
    return found


# A number of two digits or more, not part of a name (32-bit, clang-13,
# file.cpp:26, 0x1391, 2.36, NAME=12); "5000-byte" is a figure.
_FIGURE = re.compile(r"(?<![\w.,/:+=-])(?:\d{1,3}(?:,\d{3})+|\d{2,})(?=-byte|(?![\w.,/:-]|\.\d))")
_VERSION = re.compile(r"(?:GCC|Clang|Debian|gdb|LLVM|glibc|valgrind|Python|heaptrack|gperftools|jemalloc|dmalloc|"
                      r"ltrace|uftrace|version|clang|gcc)\s$")


def _numbers(text):
    return {number.replace(",", "") for number in re.findall(r"\d[\d,]*", text)}


# The known answer, which README.md gives and the suite measures: the
# blocks, their sizes and totals, the lines that allocate them and call
# run_iteration, and glibc's stdout buffer (on a file or pipe, and on a
# terminal).
KNOWN_ANSWER = {"10", "20", "200", "5000", "2000", "50000", "52000", "26", "27", "15", "4096", "1024"}


def _section_checks(page):
    """Each `## ` section's figures that its rows check: the numbers of
    their grep lines, their counts and statuses."""
    top, section, in_block = [], "", False
    for line in page.lines:
        if line.lstrip().startswith("```"):
            in_block = not in_block
        elif not in_block and line.startswith("## "):
            section = slug(line[3:])
        top.append(section)
    checked = {}
    for row in page.rows:
        numbers = checked.setdefault(top[row.line - 1], set())
        for needle, count in row.greps:
            numbers |= _numbers(needle) | ({str(count)} if count else set())
        numbers |= {str(command.status) for command in row.commands if command.status is not None}
    return checked


def prose_figures(lines):
    """The figures the page's sentences state, outside blocks, tables and
    headings: (line number, the figure, its section's anchor)."""
    found, in_block, section = [], False, ""
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            in_block = not in_block
            continue
        if in_block or line.startswith("|"):
            continue
        if re.match(r"^## ", line):
            section = slug(line[3:])
            continue
        if line.startswith("#"):
            continue
        text = re.sub(r"\]\([^)]*\)", "]", line)  # not a link's address
        for match in _FIGURE.finditer(text):
            if not _VERSION.search(text[:match.start()]):
                found.append((number, match.group(), section))
    return found


_SHELL_WORDS = {"do", "done", "while", "for", "if", "then", "fi", "read", "wait", "exit", "cd", "sh", "bash", "grep",
                "tr"}


def row_tools(rows):
    """The tools the rows run: their commands' first words, and the
    libraries they preload, but not the program or the plumbing."""
    tools = set()
    for row in rows:
        for command in row.commands:
            for part in re.split(r"&&|\|\||[|;]", command.text):
                word = _first_word(part.strip())
                if (re.fullmatch(r"[\w.+/-]+", word) and word not in PLUMBING and word not in _SHELL_WORDS
                        and not word.endswith("/blockleak")):
                    tools.add(word)
            # The libraries preloaded and the variables a tool reads.
            tools |= set(re.findall(r"LD_PRELOAD=\S*?([\w.+-]+\.so[.\d]*)", command.text))
            tools |= set(re.findall(r"(?:^|\s)([A-Z][A-Z0-9_]+)=", command.text)) - {"LD_PRELOAD"}
    return tools


def sample_problems(page):
    """A shell block that is no row must read as shell (`sh -n`) and run a
    tool that a row runs, so that a command users copy is one the suite
    keeps true."""
    found, tools = [], row_tools(page.rows)
    for line, text in page.samples:
        checked = subprocess.run(["sh", "-n"], input=text.encode(), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, check=False)
        if checked.returncode:
            said = checked.stdout.decode(errors="replace").strip().replace("\n", " ")
            found.append((f"docs line {line}", f"the sample does not read as shell: {said}"))
        words = set(re.split(r"[\s'\"=/|;&()$]+", text))
        if not any(word in tools or any(len(tool) >= 5 and tool in word for tool in tools) for word in words):
            found.append((f"docs line {line}", "the sample runs no tool that a row runs"))
    return found


def page_problems(page):
    """What the page gets wrong by its own rules: (row name, what)."""
    found = list(page.problems) + sample_problems(page)
    checked = _section_checks(page)
    for line, figure, section in prose_figures(page.lines):
        if figure.replace(",", "") not in checked.get(section, set()) | KNOWN_ANSWER:
            found.append((f"docs line {line}", f"{figure}: a figure no row of its section checks "
                                              "(give it a grep line, or let the sentence not state it)"))
    for row in page.rows:
        if not any(count is None or count > 0 for _, count in row.greps):
            found.append((row.name, "no grep line holds only when its tool ran as the row says "
                                    "(a line or N lines of what that tool and setup print)"))
        for needle, count in row.greps:
            if count == 0 and re.search(r"\d", needle):
                found.append((row.name, f"`no line: {needle}` holds whatever its number is: count the "
                                        "lines of the text before the number instead"))
        entry = page.table.get(row.name)
        if entry:
            cells = [links for links in entry[3] if links]
            own = entry[3][1] or entry[3][0] if len(entry[3]) > 1 else []
            section = page.sections.get(row.line, "")
            if own and own[0] != section:
                found.append((row.name, f"the table links it to #{own[0]}, its block is under #{section}"))
            for links in cells:
                for anchor in links:
                    if anchor not in page.anchors:
                        found.append((row.name, f"the table links to #{anchor}, which no heading has"))
    return found


_BEFORE = " =:,'\"/"  # what may stand before an option in a command
_OPTION = re.compile(r"^(?:-.*|.*[=_.()*].*|[A-Z][A-Z0-9_]{3,})$")


def _find_option(text, word):
    """Where `word` stands in the command as an option of its own: (start,
    end) of it with its value, or None."""
    for match in re.finditer(re.escape(word), text):
        start, end = match.span()
        if start and text[start - 1] not in _BEFORE:
            continue
        if re.search(r"\.so(?:\.\d+)*$", word):  # a library: with its directory
            while start and text[start - 1] not in " ='\"":
                start -= 1
        while end < len(text) and text[end] not in " ,'\":":
            end += 1
        if end < len(text) and text[end] == ":" and not re.search(r"[=:]", text[start:end]):
            end += 1  # name:value in a list of options
            while end < len(text) and text[end] not in " ,'\":":
                end += 1
        return start, end
    return None


def _drop(text, start, end):
    """The command with text[start:end] taken out, and one separator with it."""
    if end < len(text) and text[end] in ":,":
        return text[:start] + text[end + 1:]
    if start and text[start - 1] in ":, ":
        return text[:start - 1] + text[end:]
    return text[:start] + text[end:]


def without_option(row):
    """The row's commands without the option it is named after (its setup's
    last option that its commands give; for "X without Y", with Y added
    after X), and that option; None where it names no option or builds a
    tree of its own (its build without the option is the default one,
    which other rows measure)."""
    tool, _, setup = row.name.partition(", ")
    if not setup or row.builds():
        return None
    added = ""
    if " without " in setup:
        setup, added = setup.split(" without ", 1)
    words = [word.rstrip(",;") for word in setup.split() if _OPTION.match(word.rstrip(",;"))]
    for word in reversed(words):
        for number, command in enumerate(row.commands):
            found = _find_option(command.text, word)
            if not found:
                continue
            commands = list(row.commands)
            if added:
                text = command.text[:found[1]] + " " + added + command.text[found[1]:]
                what = f"with {added}"
            else:
                text = _drop(command.text, *found)
                what = f"without {command.text[found[0]:found[1]]}"
            commands[number] = Command(text, command.status)
            return Row(row.name, row.needs, commands, row.verdict, row.greps, row.line), what
    return None


_known = {}


def unknown_packages(names):
    """Of these Debian package names, those the package archive does not
    know (a misspelt name fails its row; one not installed skips it)."""
    names = [name for name in names if name not in _known and not package_installed(name)]
    # Without the archive's lists apt-cache knows only what is installed.
    if names and shutil.which("apt-cache") and glob.glob("/var/lib/apt/lists/*_Packages*"):
        # One call for all: apt-cache policy heads each package it knows
        # with "NAME:" and prints nothing for a name it does not.
        result = subprocess.run(["apt-cache", "policy", *names], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                check=False)
        known = set(re.findall(r"^(\S+):$", result.stdout.decode(errors="replace"), re.M))
        for name in names:
            _known[name] = name in known
    return [name for name in names if _known.get(name) is False]


_installed = {}


def package_installed(name):
    if name not in _installed:
        try:
            result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", name],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
            _installed[name] = result.stdout.decode().startswith("ii")
        except FileNotFoundError:  # not Debian: the rows' packages cannot be looked up
            _installed[name] = None
    return _installed[name]


def cpu_flags():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
            return set(next((line.split(":", 1)[1].split() for line in cpuinfo if line.startswith("flags")), []))
    except OSError:
        return set()


def _is_package(need):
    return not re.fullmatch(r"a CPU with \S+|the asan build|a path without spaces", need)


def why_not_run(row, builds, directory):
    """Why the row cannot be measured here, or "" where it can."""
    for need in row.needs:
        flag = re.fullmatch(r"a CPU with (\S+)", need)
        if flag:
            if flag.group(1) not in cpu_flags():
                return f"this CPU has no {flag.group(1)}"
        elif need == "a path without spaces":
            if re.search(r"\s", os.path.realpath(os.path.join(directory, "build", "blockleak"))):
                return "the program's path holds a space, which the row's tool cannot take"
        elif need == "the asan build":
            if not os.path.isdir(os.path.join(directory, "build", "asan")):
                return "build/asan has not been built (cmake --preset asan && cmake --build --preset asan)"
        else:
            installed = package_installed(need)
            if installed is None:
                return f"dpkg-query is not here to tell whether {need} is installed (the rows are Debian's)"
            if not installed:
                return f"{need} is not installed"
    if row.builds() and not builds:
        return BUILDS
    return ""


def prepare(directory, exe):
    """A scratch source tree: the sources linked in, and build/ holding the
    program under test and its tree's helpers."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(os.path.join(directory, "build", "tmp"))
    tree = os.path.dirname(os.path.abspath(exe))
    for name in os.listdir(SOURCE):
        path = os.path.join(SOURCE, name)
        # Not the trees: a build tree in the source tree (build-clang) would
        # get links back into itself. Nor .gitignore, which git will not
        # read through a link (and warns of, once for each row).
        if name in ("build", ".git", ".gitignore") or any(_under(place, path) for place in (tree, directory)):
            continue
        os.symlink(path, os.path.join(directory, name))
    links = {"blockleak": os.path.abspath(exe), "tests": os.path.join(tree, "tests"),
             "asan": os.path.join(SOURCE, "build", "asan")}
    for name, target in links.items():
        if os.path.exists(target):
            os.symlink(target, os.path.join(directory, "build", name))


def _under(path, directory):
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return os.path.commonpath([path, directory]) == directory


def _no_core_dumps():
    # The heap checker ends the process by abort once it has named the leaks.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_row(row, directory, timeout=None, first_difference=False):
    """Runs the row's commands in order in one shell in `directory`; their
    statuses (one for each command with a status that ran), and what went
    wrong running them ("" if nothing). With `first_difference`, the
    commands stop at the first status that is not the page's."""
    statuses = os.path.join(directory, "statuses")
    script = [f"exec 9> {shlex.quote(statuses)}"]
    for command in row.commands:
        script.append(command.text)
        if command.status is not None:
            script.append("status=$? && echo $status >&9")
            if first_difference:
                script.append(f"[ $status = {command.status} ] || exit 0")
    output_path = os.path.join(directory, "output.txt")
    with open(output_path, "wb") as output:
        process = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=directory, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=_no_core_dumps,
                                   env=dict(os.environ, TMPDIR=os.path.join(directory, "build", "tmp")))
        timeout = timeout or (BUILD_TIMEOUT if row.builds() else TIMEOUT)
        trouble = ""
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            trouble = f"no end after {timeout} s"
        finally:
            try:  # what the row left in the background ends with it
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    with open(statuses, encoding="ascii") as file:
        measured = [int(line) for line in file.read().split()]
    if trouble:
        with open(output_path, encoding="utf-8", errors="replace") as file:
            trouble += ": " + file.read().strip()[-300:]
    return measured, trouble


def _word_char(character):
    return character.isalnum() or character == "_"


def grep_count(text, needle):
    """How many lines hold `needle` as `grep -Fw` finds it: a match not
    next to a letter, digit or underscore on either side."""
    count = 0
    for line in text.splitlines():
        start = line.find(needle)
        while start >= 0:
            before = line[start - 1] if start else ""
            after = line[start + len(needle):start + len(needle) + 1]
            if not (before and _word_char(before)) and not (after and _word_char(after)):
                count += 1
                break
            start = line.find(needle, start + 1)
    return count


_judging = threading.Lock()


def run_judge(lines, report):
    """The status of `tools/verdict.py LINES REPORT`, and all it printed. It runs in this process: a Python of its own would take
    most of the time, to start. One at a time, as it prints to sys.stdout."""
    printed = io.StringIO()
    with _judging, contextlib.redirect_stdout(printed), contextlib.redirect_stderr(printed):
        try:
            status = verdict.main([lines, report])
        except SystemExit as done:  # argparse's errors
            status = done.code
    return status, printed.getvalue()


def judge(directory):
    """The judge's verdict on the row's two files, and all it printed."""
    status, printed = run_judge(*(os.path.join(directory, "build", name) for name in ("lines.txt", "report.txt")))
    printed = printed.strip()
    if status == JUDGE_REFUSES:
        return "refused", printed
    word = next((match.group(1) for match in re.finditer(r"^(exact|totals only|not exact)\b", printed, re.M)), "")
    return word or f"unread (status {status})", printed


@dataclass
class Measured:
    differences: list = field(default_factory=list)  # what differs, one figure each
    judged: str = ""  # the judge's words, to show


class SharedRuns:
    """One run for the commands that more than one row, or a row's run
    without its option, give: the same commands in the same tree give the
    same figures, each checked against its own row's. A shared run does
    not stop at the first status that differs, as the run of one row
    without its option may: it runs every command, for each row's figures."""

    def __init__(self, rows, timeouts, prepare_tree):
        """`timeouts`: {commands: the time they may take}; only the commands
        that more than one of `rows` give are shared, and the first command
        of rows that build a tree with it (`prepare_tree` makes a scratch
        tree for it)."""
        counted, firsts = {}, {}
        for row in rows:
            counted[_commands(row)] = counted.get(_commands(row), 0) + 1
            if Row("", commands=row.commands[:1]).builds():
                firsts[row.commands[0].text] = firsts.get(row.commands[0].text, 0) + 1
        self._timeouts = {commands: timeouts[commands] for commands, count in counted.items() if count > 1}
        self._builds = {first for first, count in firsts.items() if count > 1}
        self._prepare = prepare_tree
        self._runs, self._lock = {}, threading.Lock()

    def run(self, row, directory):
        """(directory, statuses, trouble) of the row's commands, run in
        `directory` by the first row to ask, or None where they are not
        shared."""
        commands = _commands(row)
        if commands not in self._timeouts:
            return None
        with self._lock:
            future = self._runs.get(commands)
            first = future is None
            if first:
                future = self._runs[commands] = concurrent.futures.Future()
        if first:
            try:
                future.set_result((directory, *run_row(row, directory, self._timeouts[commands])))
            except BaseException as error:  # the rows that wait for it fail too
                future.set_exception(error)
        return future.result()


    def tree(self, row, directory):
        """Where the row builds its tree with the same first command as
        another row and builds nothing after it: that command's statuses,
        and what went wrong, from one run of it, its files copied into
        `directory`; else None."""
        first = row.commands[0].text
        if first not in self._builds or Row("", commands=row.commands[1:]).builds():
            return None
        with self._lock:
            future = self._runs.get(first)
            if future is None:
                future = self._runs[first] = concurrent.futures.Future()
                owner = True
            else:
                owner = False
        if owner:
            try:
                built = f"{directory}-tree"
                self._prepare(built)
                future.set_result((built, *run_row(Row(row.name, commands=row.commands[:1]), built, BUILD_TIMEOUT)))
            except BaseException as error:
                future.set_exception(error)
        built, statuses, trouble = future.result()
        for name in os.listdir(os.path.join(built, "build")):
            path = os.path.join(built, "build", name)
            if not os.path.islink(path) and not os.path.exists(os.path.join(directory, "build", name)):
                (shutil.copytree if os.path.isdir(path) else shutil.copy2)(path, os.path.join(directory, "build", name),
                                                                           symlinks=True)
        return statuses, trouble


def _commands(row):
    return tuple(command.text for command in row.commands)


def measure(row, directory, timeout=None, first_difference=False, shared=None):
    measured = Measured()
    ran = shared.run(row, directory) if shared else None
    built = shared.tree(row, directory) if shared and not ran else None
    if ran:
        directory, statuses, trouble = ran
    elif built:
        rest = Row(row.name, row.needs, row.commands[1:], row.verdict, row.greps, row.line)
        statuses, trouble = run_row(rest, directory, timeout, first_difference)
        statuses, trouble = built[0] + statuses, built[1] or trouble
    else:
        statuses, trouble = run_row(row, directory, timeout, first_difference)
    if trouble:
        measured.differences.append(trouble)
    wanted = [command for command in row.commands if command.status is not None]
    for number, command in enumerate(wanted, 1):
        if number > len(statuses):
            if not trouble:
                measured.differences.append(f"command {number} did not run: {command.text}")
            break
        if statuses[number - 1] != command.status:
            measured.differences.append(f"status of command {number}: the page says {command.status}, "
                                        f"measured {statuses[number - 1]} ({command.text})")
    report_path = os.path.join(directory, "build", "report.txt")
    if row.greps or row.verdict:
        if not os.path.exists(report_path):
            measured.differences.append("the commands left no build/report.txt")
            return measured
        with open(report_path, encoding="utf-8", errors="replace") as file:
            report = file.read()
        for needle, wanted_count in row.greps:
            found = grep_count(report, needle)
            if (wanted_count is None and not found) or (wanted_count is not None and found != wanted_count):
                said = "one or more" if wanted_count is None else "none" if not wanted_count else wanted_count
                measured.differences.append(f"`{needle}`: {found} lines, the page says {said}")
    if row.verdict:
        word, measured.judged = judge(directory)
        if word != row.verdict:
            measured.differences.append(f"verdict: the page says {row.verdict}, the judge {word}")
    return measured


def main(argv=None):
    parser = argparse.ArgumentParser(description="Re-measure the catalogue in docs/detectors.md.")
    parser.add_argument("--exe", default=os.path.join(SOURCE, "build", "blockleak"),
                        help="the program under test (default: the default build's)")
    parser.add_argument("--row", action="append", default=[],
                        help="measure only the rows whose name holds this (again for more)")
    parser.add_argument("--builds", action="store_true", help="also the rows that build a tree of their own")
    parser.add_argument("--jobs", type=int, default=4, help="rows measured side by side")
    parser.add_argument("--page", default=PAGE, help="the page whose rows to measure (default: the catalogue)")
    parser.add_argument("--scratch", help="the directory for the rows' runs (default: remeasure beside the program)")
    parser.add_argument("--skip-report", default="", help=argparse.SUPPRESS)  # the test suite's
    parser.add_argument("--test-name", default="", help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if not os.path.exists(options.exe):
        print(f"{options.exe} has not been built")
        return SKIPPED
    with open(options.page, encoding="utf-8") as page:
        try:
            parsed = parse_page(page.read())
        except PageError as error:
            print(f"the page does not read: {error}")
            return 1
    rows, table = parsed.rows, parsed.table
    failed = 0
    unknown = set(unknown_packages(sorted({need for row in rows for need in row.needs if _is_package(need)})))
    problems = [(row.name, f"needs {name}, a package the archive does not know (apt-cache show)")
                for row in rows for name in row.needs if name in unknown]
    for name, what in table_differences(rows, table) + page_problems(parsed) + problems:
        print(f"DIFFERS: {name}\n  {what}")
        failed += 1
    rows = [row for row in rows if not options.row or any(name in row.name for name in options.row)]
    scratch = os.path.abspath(options.scratch or os.path.join(os.path.dirname(os.path.abspath(options.exe)), "remeasure"))
    shutil.rmtree(scratch, ignore_errors=True)

    plans, skipped = [], []
    for number, row in enumerate(rows, 1):
        directory = os.path.join(scratch, str(number))
        prepare(directory, options.exe)
        reason = why_not_run(row, options.builds, directory)
        if reason:
            skipped.append((row, reason))
            shutil.rmtree(directory)
        else:
            plans.append((row, directory))
    variants = {row.name: without_option(row) for row, _ in plans}
    timeouts = {_commands(variant[0]): VARIANT_TIMEOUT for variant in variants.values() if variant}
    timeouts.update({_commands(row): BUILD_TIMEOUT if row.builds() else TIMEOUT for row, _ in plans})
    shared = SharedRuns([row for row, _ in plans] + [variant[0] for variant in variants.values() if variant], timeouts,
                        lambda tree: prepare(tree, options.exe))

    def measure_both(row, directory):
        """The row as written, then without the option it is named after:
        that must change a figure the row states, or the row shows nothing
        of its option."""
        measured = measure(row, directory, shared=shared)
        variant = variants[row.name]
        if variant and not measured.differences:
            other = directory + "-without"
            prepare(other, options.exe)
            if not measure(variant[0], other, VARIANT_TIMEOUT, first_difference=True, shared=shared).differences:
                measured.differences.append(f"{variant[1]} every figure of the row holds too: "
                                            "the row shows nothing of what it is named after")
        return measured

    with concurrent.futures.ThreadPoolExecutor(max(1, options.jobs)) as pool:
        results = list(pool.map(lambda plan: measure_both(*plan), plans))

    for (row, _), measured in zip(plans, results):
        holds = not measured.differences
        failed += not holds
        print(f"{'holds' if holds else 'DIFFERS'}: {row.name}")
        for difference in measured.differences:
            print(f"  {difference}")
        if not holds and measured.judged:
            print("  the judge: " + "\n             ".join(measured.judged.splitlines()))
    for row, reason in skipped:
        print(f"skipped: {row.name}: {reason}")
    print(f"{len(plans) - sum(bool(m.differences) for m in results)} of {len(plans)} rows measured hold; "
          f"{len(skipped)} skipped")
    if options.skip_report and options.test_name:
        report = os.path.join(options.skip_report, options.test_name + ".txt")
        if os.path.exists(report):
            os.remove(report)
        missing = [(row, reason) for row, reason in skipped if reason != BUILDS]
        if missing:
            reasons = "; ".join(f"{row.name}: {reason}" for row, reason in missing)
            with open(report, "w", encoding="utf-8") as file:
                file.write(f"{reasons}{' (those rows only; the others ran)' if plans else ''}\n")
    if failed:
        return 1
    return 0 if plans else SKIPPED


if __name__ == "__main__":
    sys.exit(main())
