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


ROWS = {  # name: (the table's verdict and status, the block's lines, the outcome)
    "list": ("exact | 0", [RUN, LIST, "# verdict: exact", "# 10 lines: 5000", "# a line: 200"], "holds"),
    "list, short": ("not exact | 0", [RUN, SHORT, "# verdict: not exact", "# 9 lines: 5000"], "holds"),
    "list, a status": ("exact | 0", [RUN, "false  # status 1", LIST, "# verdict: exact"], "holds"),
    "list, verdict changed": ("not exact | 0", [RUN, LIST, "# verdict: not exact"], "DIFFERS"),
    "list, grep line changed": ("exact | 0", [RUN, LIST, "# verdict: exact", "# a line: 4096"], "DIFFERS"),
    "list, count changed": ("exact | 0", [RUN, LIST, "# verdict: exact", "# 9 lines: 5000"], "DIFFERS"),
    "list, status changed": ("exact | 1", [RUN, LIST.replace("# status 0", "# status 1"), "# verdict: exact"],
                             "DIFFERS"),
    "list, table's status changed": ("exact | 1", [RUN, LIST, "# verdict: exact"], "DIFFERS"),
    "list, table's verdict changed": ("totals only | 0", [RUN, LIST, "# verdict: exact"], "DIFFERS"),
    "list, program misspelt": ("exact | 0", [RUN.replace("blockleak", "blockleek"), LIST, "# verdict: exact"],
                               "DIFFERS"),
    "list, tool misspelt": ("exact | 0", [RUN, "awkk" + LIST[3:], "# verdict: exact"], "DIFFERS"),
    "list, tree not made": ("exact | 0", [RUN.replace("build/blockleak", "build/other/blockleak"), LIST,
                                          "# verdict: exact"], "DIFFERS"),
    "list, tool not installed": ("exact | 0", [RUN, LIST, "# verdict: exact"], "skipped"),
    "list, a tree of its own": ("exact | 0", ["cmake -B build/other -DBLOCKLEAK_NO_SUCH_OPTION=1  # status 0",
                                              RUN, LIST, "# verdict: exact"], "skipped"),
}
NOT_INSTALLED = "(needs no-such-package-of-blockleak)"


def page():
    table = ["| tool | setup | verdict | status in CI |", "|---|---|---|---|"]
    blocks = []
    for name, (cells, lines, _) in ROWS.items():
        tool, _, setup = name.partition(", ")
        table.append(f"| {tool if not setup else ''} | {setup} | {cells} |")
        blocks.append(block(name, *lines, needs=NOT_INSTALLED if "not installed" in name else NEEDS))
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
        status, printed = remeasure_page(page())
        self.assertEqual(status, 1, printed)  # rows that do not hold
        outcome = {}
        for found, name in re.findall(r"^(holds|DIFFERS|skipped): ([^:\n]+)", printed, re.M):
            outcome.setdefault(name, set()).add(found)
        expected = {name: {row[2]} for name, row in ROWS.items()}
        expected["list, a row no section has"] = {"DIFFERS"}
        # A row whose table cell differs is named for the table, and holds as measured.
        for name in ("list, table's status changed", "list, table's verdict changed"):
            expected[name] = {"DIFFERS", "holds"}
        self.assertEqual(outcome, expected, printed)
        for figure in (r"`5000`: 10 lines, the page says 9", r"`4096`: 0 lines, the page says one or more",
                       r"status of command 2: the page says 1, measured 0",
                       r"status of command 1: the page says 0, measured 127 \(\./build/blockleek",
                       r"status of command 2: the page says 0, measured 127 \(awkk",
                       r"status of command 1: the page says 0, measured 127 \(\./build/other/blockleak",
                       r"verdict: the page says not exact, the judge exact",
                       r"status: the table says 1, the row's block 0",
                       r"verdict: the table says 'totals only', the row's block 'exact'",
                       r"list, tool not installed: no-such-package-of-blockleak is not installed",
                       r"list, a tree of its own: it builds a tree of its own"):
            self.assertRegex(printed, figure)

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
        for row in rows:
            if row.verdict:
                self.assertTrue(any("build/lines.txt" in command.text for command in row.commands), row)


if __name__ == "__main__":
    suite.main()
