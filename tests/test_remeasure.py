"""The command that re-measures the catalogue, tests/remeasure.py, on a
small page of its own whose rows need no leak tool: the program's lines,
turned into a plain list of blocks by awk, stand for a tool's report. A row
holds only when every figure it states holds: each command's status, the
judge's verdict, every grep line, and the table's verdict and status. A
broken command fails its row; only a package that is not installed, or a
tree of its own without --builds, skips it."""

import contextlib
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import remeasure
import suite
from suite import options

RUN = "./build/blockleak < /dev/null > build/lines.txt  # status 0"
LIST = "awk '/^0x/ { print $2, 200; print $3, 5000 }' build/lines.txt > build/report.txt  # status 0"
SHORT = LIST.replace("print $3, 5000", "if (NR > 2) print $3, 5000")  # one 5000-byte block left out
NEEDS = "(needs bash)"  # a package every Debian system has


def block(name, *lines, needs=NEEDS):
    return "\n".join(["```sh", f"# row: {name} {needs}", *lines, "```", ""])


GREP = "# 10 lines: 5000"
SAYS = "echo 'the tool ran' > build/report.txt  # status 0"  # a report that is no leak report

ROWS = {  # name: (the table's verdict and status, the block's lines, the outcome)
    "list": ("exact | 0", [RUN, LIST, "# verdict: exact", "# 10 lines: 5000", "# a line: 200"], "holds"),
    "list, short": ("not exact | 0", [RUN, SHORT, "# verdict: not exact", "# 9 lines: 5000"], "holds"),
    "list, a status": ("exact | 0", [RUN, "false  # status 1", LIST, "# verdict: exact", GREP], "holds"),
    "list, verdict changed": ("not exact | 0", [RUN, LIST, "# verdict: not exact", GREP], "DIFFERS"),
    "list, grep line changed": ("exact | 0", [RUN, LIST, "# verdict: exact", "# a line: 4096"], "DIFFERS"),
    "list, count changed": ("exact | 0", [RUN, LIST, "# verdict: exact", "# 9 lines: 5000"], "DIFFERS"),
    "list, status changed": ("exact | 1", [RUN, LIST.replace("# status 0", "# status 1"), "# verdict: exact", GREP],
                             "DIFFERS"),
    "list, table's status changed": ("exact | 1", [RUN, LIST, "# verdict: exact", GREP], "DIFFERS"),
    "list, table's verdict changed": ("totals only | 0", [RUN, LIST, "# verdict: exact", GREP], "DIFFERS"),
    "list, program misspelt": ("exact | 0", [RUN.replace("blockleak", "blockleek"), LIST, "# verdict: exact", GREP],
                               "DIFFERS"),
    "list, tool misspelt": ("exact | 0", [RUN, "awkk" + LIST[3:], "# verdict: exact", GREP], "DIFFERS"),
    "list, tree not made": ("exact | 0", [RUN.replace("build/blockleak", "build/other/blockleak"), LIST,
                                          "# verdict: exact", GREP], "DIFFERS"),
    "list, tool not installed": ("exact | 0", [RUN, LIST, "# verdict: exact", GREP], "skipped"),
    "list, package misspelt": ("exact | 0", [RUN, LIST, "# verdict: exact", GREP], "DIFFERS"),
    "list, a tree of its own": ("exact | 0", ["cmake -B build/other -DBLOCKLEAK_NO_SUCH_OPTION=1  # status 0",
                                              RUN, LIST, "# verdict: exact", GREP], "skipped"),
    # Only `no line:` greps: they hold on an empty report too.
    "list, no positive check": ("exact | 0", [RUN, LIST, "# verdict: exact", "# no line: lost"], "DIFFERS"),
    # A number in a `no line:` grep holds whatever the number is.
    "list, a number in no line": ("exact | 0", [RUN, LIST, "# verdict: exact", GREP, "# no line: 4096"], "DIFFERS"),
    "tool, no line found": ("— | 0", [SAYS, "# a line: the tool ran", "# no line: ran"], "DIFFERS"),
    "tool, refused where exact is written": ("exact | 0", [RUN, SAYS, "# verdict: exact", "# a line: the tool ran"],
                                             "DIFFERS"),
    # The option the row is named after: without it, a figure must change.
    "list, SKIP=2": ("not exact | 0", [RUN, "SKIP=2 " + SHORT.replace("NR > 2", "NR > ENVIRON[\"SKIP\"]"),
                                       "# verdict: not exact", "# 9 lines: 5000"], "holds"),
    "list, UNREAD=1": ("exact | 0", [RUN, "UNREAD=1 " + LIST, "# verdict: exact", GREP], "DIFFERS"),
    # The table's status is the tool's: plumbing after it does not count,
    # and a tool left in the background and ended hangs a CI job.
    "list, plumbing last": ("exact | 1", [RUN, LIST, "grep -q 4096 build/report.txt  # status 1",
                                          "cp build/report.txt build/copy.txt  # status 0", "# verdict: exact", GREP],
                            "holds"),
    "list, hangs": ("exact | hangs", [RUN, LIST, "sleep 60 &", "kill $!  # status 0", "# verdict: exact", GREP],
                    "holds"),
}
NOT_INSTALLED = "(needs no-such-package-of-blockleak)"


def known_not_installed():
    """A package the archive knows and this machine has not installed, or
    None where apt cannot tell."""
    if shutil.which("apt-cache") is None:
        return None
    names = subprocess.run(["apt-cache", "pkgnames", "lib"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           check=False).stdout.decode().split()
    for name in sorted(names)[:200]:
        if not remeasure.package_installed(name):
            return name
    return None


def page(not_installed):
    table = ["| tool | setup | verdict | status in CI |", "|---|---|---|---|"]
    blocks = []
    for name, (cells, lines, _) in ROWS.items():
        tool, _, setup = name.partition(", ")
        table.append(f"| {tool} | {setup} | {cells} |")
        needs = NEEDS
        if "not installed" in name:
            needs = f"(needs {not_installed})"
        elif name == "list, package misspelt":
            needs = NOT_INSTALLED
        blocks.append(block(name, *lines, needs=needs))
    table.append("| list | a row no section has | exact | 0 |")
    return "# A page\n\n" + "\n".join(table) + "\n\nText.\n\n" + "\n".join(blocks)


def remeasure_page(text, *arguments):
    """remeasure.py's status and output on `text`, in a scratch directory."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(options.exe))) as scratch:
        path = os.path.join(scratch, "page.md")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = remeasure.main(["--exe", options.exe, "--page", path, "--jobs", "4",
                                     "--scratch", os.path.join(scratch, "runs"), *arguments])
    return status, output.getvalue()


class Remeasure(unittest.TestCase):
    def setUp(self):
        if shutil.which("dpkg-query") is None:
            suite.skip("dpkg-query is not installed: the rows name Debian's packages")

    def test_each_row_holds_or_is_named(self):
        not_installed = known_not_installed()
        if not_installed is None:
            suite.skip("apt-cache knows no package that is not installed here (no archive lists)")
        status, printed = remeasure_page(page(not_installed))
        self.assertEqual(status, 1, printed)  # rows that do not hold
        outcome = {}
        for found, name in re.findall(r"^(holds|DIFFERS|skipped): ([^:\n]+)", printed, re.M):
            outcome.setdefault(name, set()).add(found)
        expected = {name: {row[2]} for name, row in ROWS.items()}
        expected["list, a row no section has"] = {"DIFFERS"}
        # A row the page gets wrong is named for it, and holds as measured.
        for name in ("list, table's status changed", "list, table's verdict changed", "list, no positive check",
                     "list, a number in no line"):
            expected[name] = {"DIFFERS", "holds"}
        expected["list, package misspelt"] = {"DIFFERS", "skipped"}
        self.assertEqual(outcome, expected, printed)
        for figure in (r"`5000`: 10 lines, the page says 9", r"`4096`: 0 lines, the page says one or more",
                       r"status of command 2: the page says 1, measured 0",
                       r"status of command 1: the page says 0, measured 127 \(\./build/blockleek",
                       r"status of command 2: the page says 0, measured 127 \(awkk",
                       r"status of command 1: the page says 0, measured 127 \(\./build/other/blockleak",
                       r"verdict: the page says not exact, the judge exact",
                       r"status: the table says 1, the row's tool 0",
                       r"verdict: the table says 'totals only', the row's block 'exact'",
                       rf"list, tool not installed: {re.escape(not_installed)} is not installed",
                       r"list, a tree of its own: it builds a tree of its own",
                       r"DIFFERS: list, package misspelt\n  needs no-such-package-of-blockleak, a package the "
                       r"archive does not know",
                       r"DIFFERS: list, no positive check\n  no grep line holds only when its tool ran",
                       r"DIFFERS: list, a number in no line\n  `no line: 4096` holds whatever its number is",
                       r"DIFFERS: tool, no line found\n  `ran`: 1 lines, the page says none",
                       r"verdict: the page says exact, the judge refused",
                       r"DIFFERS: list, UNREAD=1\n  without UNREAD=1 every figure of the row holds too"):
            self.assertRegex(printed, figure)

    def test_the_page_structure(self):
        """A row block moved under another section than the table links
        it to, a table row given twice, a link to no heading, a figure in
        a sentence that no row of its section checks, and a shell sample
        that does not read or runs no tool of a row fail."""
        row = block("list", RUN, LIST, "# verdict: exact", GREP)
        table = "| tool | setup | verdict | status in CI |\n|---|---|---|---|\n"
        cases = {  # what: (the page, what the re-measure prints)
            "in place": (f"# P\n\n{table}| [list](#the-list) | | exact | 0 |\n\n## The list\n\n{row}", None),
            "moved": (f"# P\n\n{table}| [list](#the-list) | | exact | 0 |\n\n## The list\n\n## Other\n\n{row}",
                      "the table links it to #the-list, its block is under #other"),
            "no heading": (f"# P\n\n{table}| [list](#the-lists) | | exact | 0 |\n\n## The list\n\n{row}",
                           "the table links it to #the-lists"),
            "a figure its rows check": (f"# P\n\n{table}| [list](#the-list) | | exact | 0 |\n\n## The list\n\n"
                                        f"Ten lines say 5000, as the row counts.\n\n{row}", None),
            "a figure no row checks": (f"# P\n\n{table}| [list](#the-list) | | exact | 0 |\n\n## The list\n\n"
                                       f"It lists 5001 bytes.\n\n{row}",
                                       "5001: a figure no row of its section checks"),
            "a sample": (f"# P\n\n{table}| list | | exact | 0 |\n\n```sh\nawk '{{ print }}' build/lines.txt\n```\n\n{row}",
                         None),
            "a sample that does not read": (f"# P\n\n{table}| list | | exact | 0 |\n\n```sh\nawk 'x' (\n```\n\n{row}",
                                            "the sample does not read as shell"),
            "a sample of no row's tool": (f"# P\n\n{table}| list | | exact | 0 |\n\n```sh\nsed 1q build/lines.txt\n"
                                          f"```\n\n{row}", "the sample runs no tool that a row runs"),
            "twice": (f"# P\n\n{table}| list | | exact | 0 |\n| list | | exact | 0 |\n\n{row}",
                      "the table names it twice"),
        }
        for what, (text, message) in cases.items():
            with self.subTest(what):
                status, printed = remeasure_page(text)
                if message is None:
                    self.assertEqual(status, 0, printed)
                else:
                    self.assertEqual(status, 1, printed)
                    self.assertIn(message, printed)
        status, printed = remeasure_page(f"# P\n\n{table}| list | | exact | 0 |\n\n{row}\n{row}")
        self.assertIn("two rows are named 'list'", printed)

    def test_rows_that_build_the_same_tree(self):
        """Rows whose first command builds the same tree share one build of
        it: each row gets its files, and its own figures still fail it."""
        build = "cmake -E make_directory build/t && cmake -E echo 5000 > build/t/list  # status 0"
        rows = {"tree": ("cat", "# a line: 5000"), "tree, changed": ("sort", "# a line: 4096")}
        text = "| tool | setup | verdict | status in CI |\n|---|---|---|---|\n| tree | | — | 0 |\n| | changed | — | 0 |\n\n"
        text += "\n".join(block(name, build, f"{read} build/t/list > build/report.txt  # status 0", grep)
                          for name, (read, grep) in rows.items())
        status, printed = remeasure_page(text, "--builds")
        self.assertEqual(status, 1, printed)
        self.assertRegex(printed, r"(?m)^holds: tree$")
        self.assertRegex(printed, r"(?m)^DIFFERS: tree, changed\n  `4096`: 0 lines, the page says one or more$")

    def test_a_row_that_does_not_read(self):
        """Text in a row's block that is no status, verdict or grep line, and
        a command without its status: the page does not read."""
        for lines in ([RUN, LIST, "# verdict: exact", "# about 20 blocks"], [RUN, LIST.split("  #")[0]],
                      [RUN, LIST, "# verdict: right"]):
            text = "| tool | setup | verdict | status in CI |\n|---|---|---|---|\n| list | | exact | 0 |\n\n"
            status, printed = remeasure_page(text + block("list", *lines))
            self.assertEqual(status, 1, printed)
            self.assertIn("the page does not read", printed)

    def test_grep_finds_whole_words(self):
        """As `grep -Fw`: not inside a longer number or word, and each line
        counted once."""
        text = "50.00K leaked over 10 calls from:\n12.00K leaked over 10 calls from\n2.00K and 2.00K\n"
        self.assertEqual(remeasure.grep_count(text, "2.00K leaked over 10 calls from"), 0)
        self.assertEqual(remeasure.grep_count(text, "50.00K leaked over 10 calls from"), 1)
        self.assertEqual(remeasure.grep_count(text, "2.00K"), 1)
        self.assertEqual(remeasure.grep_count(text, "calls from"), 2)

    def test_the_catalogue_reads(self):
        """Every row of the catalogue has a status for each command and a
        line in the table; one that runs the program leaves its lines for
        the judge."""
        with open(remeasure.PAGE, encoding="utf-8") as file:
            rows, table = remeasure.read_page(file.read())
        self.assertTrue(rows)
        self.assertEqual(remeasure.table_differences(rows, table), [])
        with open(remeasure.PAGE, encoding="utf-8") as file:
            self.assertEqual(remeasure.page_problems(remeasure.parse_page(file.read())), [])
        for row in rows:
            if row.verdict:
                self.assertTrue(any("build/lines.txt" in command.text for command in row.commands), row)


if __name__ == "__main__":
    suite.main()
