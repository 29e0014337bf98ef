"""The command that re-measures the catalogue, tests/remeasure.py, on a
small page of its own whose rows need no leak tool: the program's lines,
turned into a plain list of blocks by awk, stand for a tool's report. A row
holds only when the judge's verdict and every grep line agree with it; rows
that cannot run here are named, not failed."""

import contextlib
import io
import os
import re
import tempfile
import unittest

import remeasure
import suite
from suite import options

LIST = ("./build/blockleak < /dev/null > build/lines.txt && "
        "awk '/^0x/ { print $2, 200; print $3, 5000 }' build/lines.txt > build/report.txt")
SHORT = LIST.replace("print $3, 5000", "if (NR > 2) print $3, 5000")  # one 5000-byte block left out
PAGE = f"""# A page

| tool | command; grep | what it says | verdict |
|---|---|---|---|
| [a list](#a-list) | `{LIST}`; grep 10 × `5000` `200` | the 20 blocks | exact |
| a list, claimed wrong | `{LIST}` | the 20 blocks | not exact |
| a list, a grep line wrong | `{LIST}`; grep `4096` | the 20 blocks | exact |
| a list, a count wrong | `{LIST}`; grep 9 × `5000` | the 20 blocks | exact |
| a short list | `{SHORT}`; grep 9 × `5000` | 19 blocks | not exact: one missing |
| a list without the judge's word | `{LIST}` | the 20 blocks | right |
| a tool not installed | `no-such-tool-of-blockleak ./build/blockleak < /dev/null > build/lines.txt 2> build/report.txt` | | exact |
| a tool for two terminals | see its section | | exact |
| a build of its own | `cmake -B build/other && cmake --build build/other && ./build/other/blockleak < /dev/null > build/lines.txt 2> build/report.txt` | | exact |

Text after the table.
"""


class Remeasure(unittest.TestCase):
    def test_each_row_holds_or_is_named(self):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(options.exe))) as scratch:
            page = os.path.join(scratch, "page.md")
            with open(page, "w", encoding="utf-8") as file:
                file.write(PAGE)
            output = io.StringIO()
            with contextlib.redirect_stdout(output):
                status = remeasure.main(["--exe", options.exe, "--page", page, "--jobs", "2",
                                         "--scratch", os.path.join(scratch, "runs")])
        printed = output.getvalue()
        self.assertEqual(status, 1, printed)  # rows that do not hold
        outcome = {name: status for status, name in
                   re.findall(r"^(holds|DIFFERS|skipped): ([^:\n]+)", printed, re.M)}
        self.assertEqual(outcome, {
            "a list": "holds", "a short list": "holds",
            "a list, claimed wrong": "DIFFERS", "a list, a grep line wrong": "DIFFERS",
            "a list, a count wrong": "DIFFERS", "a list without the judge's word": "DIFFERS",
            "a tool not installed": "skipped", "a tool for two terminals": "skipped",
            "a build of its own": "skipped"}, printed)
        self.assertIn("no-such-tool-of-blockleak is not installed", printed)
        self.assertRegex(printed, r"`5000`: 10 lines, the page says 9")

    def test_grep_finds_whole_words(self):
        """As `grep -Fw`: not inside a longer number or word, and each line
        counted once."""
        text = "50.00K leaked over 10 calls from:\n12.00K leaked over 10 calls from\n2.00K and 2.00K\n"
        self.assertEqual(remeasure.grep_count(text, "2.00K leaked over 10 calls from"), 0)
        self.assertEqual(remeasure.grep_count(text, "50.00K leaked over 10 calls from"), 1)
        self.assertEqual(remeasure.grep_count(text, "2.00K"), 1)
        self.assertEqual(remeasure.grep_count(text, "calls from"), 2)

    def test_the_catalogue_reads(self):
        """Every row of the catalogue with a command has the judge's word
        first in its verdict, and a report to judge."""
        with open(remeasure.PAGE, encoding="utf-8") as page:
            rows = remeasure.read_rows(page.read())
        self.assertTrue(rows)
        for row in rows:
            if row.command:
                self.assertTrue(row.word, row)
                self.assertIn("build/lines.txt", row.command, row)


if __name__ == "__main__":
    suite.main()
