"""What the detector tests check of a tool's report beyond the judge's
verdict: the program's stack at each site, and the line of each allocation
where the build keeps debug information."""

import re

import program
import remeasure
import report_edits
import verdict

# The program's stack under the allocator, innermost first; the names are
# there in every build, the sources only with debug information.
PROGRAM_STACK = ["run_iteration", "main"]


def check_exact(test, rows, report, basis=None):
    """The judge's verdict on `report` (a verdict.Report) for the run that
    printed `rows` is exact, judged by `basis` where given."""
    judged = verdict.judge(rows, report)
    test.assertTrue(judged.exact(), "\n".join(judged.lines()))
    if basis is not None:
        test.assertEqual(judged.basis, basis)
    return judged


def run_past_coincidence(run, struck, retries):
    """What run() gives, run again up to `retries` times while struck(what
    it gave): a conservative scan that now and then takes some unrelated
    word for a pointer into a block. A program that kept a block would show
    it in every run, and the callers check the run given in full."""
    for _ in range(retries):
        outcome = run()
        if not struck(outcome):
            return outcome
    return run()


def _name(function):
    """A frame's function without its parameters: tools write
    `run_iteration()` or `run_iteration`."""
    return re.sub(r"\(.*$", "", function)


def check_program_stack(test, record, line, with_lines=None):
    """The record's blocks came from run_iteration, called from main, and,
    when `with_lines` (the build keeps debug information, unless told), from
    `line` of run_iteration.cpp; a tool may add the column, and Clang's
    debug information names the file by its path from the source tree."""
    if with_lines is None:
        with_lines = program.has_debug_info()
    stack = [frame for frame in record.frames if not verdict.ALLOCATOR.match(frame[0])]
    test.assertEqual([_name(function) for function, _ in stack[:2]], PROGRAM_STACK, record)
    if with_lines:
        test.assertRegex(stack[0][1], rf"(?:^|[\s/(])run_iteration\.cpp:{line}(?::\d+)?(?:[\s)]|$)", record)


def check_sites(test, records, counts_blocks=True):
    """Two records, 10 blocks of 200 and 10 of 5000 bytes (the bytes alone
    where the tool counts no blocks), each allocated at its own line of
    run_iteration, called from main."""
    records = sorted(records, key=lambda record: record.size)
    test.assertEqual([(record.size, record.blocks if counts_blocks else program.ITERATIONS)
                      for record in records], program.LEAKS, records)
    for record, line in zip(records, program.allocation_lines()):
        check_program_stack(test, record, line)


def check_page_row(test, name, rows, report_text):
    """The catalogue's row `name` holds for this report: its grep lines,
    and the judge's verdict. The test's run may differ from the row's
    command in what the report adds (more kinds shown, another output);
    what the row claims must hold all the same, in every build."""
    with open(remeasure.PAGE, encoding="utf-8") as page:
        found = [row for row in remeasure.read_page(page.read())[0] if row.name == name]
    test.assertEqual(len(found), 1, f"no one row {name!r} in {remeasure.PAGE}")
    row, tool = found[0], name  # tool: the name the messages below give
    for needle, wanted in row.greps:
        # The rows are the 64-bit program's: the record, two pointers, is
        # smaller in a 32-bit build, and so the total memcheck gives (the
        # blocks, the ten records and the 4096-byte stdout buffer).
        record = 2 * program.address_size()
        total = program.TOTAL_BYTES + program.ITERATIONS * record + 4096
        needle = needle.replace("malloc(16)", f"malloc({record})").replace("56,256 bytes allocated",
                                                                            f"{total:,} bytes allocated")
        count = remeasure.grep_count(report_text, needle)
        if wanted is None:
            test.assertGreater(count, 0, f"{tool}: the page's grep line {needle!r}\n{report_text}")
        else:
            test.assertEqual(count, wanted, f"{tool}: the page's grep line {needle!r}\n{report_text}")
    judged = verdict.judge(rows, verdict.read_report(report_text))
    test.assertEqual(judged.word, row.verdict, "\n".join(judged.lines()))
    if judged.exact():
        check_edits_refuted(test, rows, report_text)
    return judged


def check_edits_refuted(test, rows, report_text):
    """No edit of report_edits makes this true report wrong and still exact."""
    def word(text):
        try:
            return verdict.judge(rows, verdict.read_report(text)).word
        except verdict.Unreadable:
            return verdict.REFUSED
    test.assertEqual(report_edits.refuted(word, report_text, program.allocation_lines()), [],
                     "edits of the report the judge still calls exact")


def left_in(report):
    """Every block a verdict.Report lists by address: address -> size."""
    return {address: size for record in report.records for address, size in record.addresses.items()}
