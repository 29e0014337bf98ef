"""Edits that make a true report wrong, as a wrong tool or a careless script
does: the judge must never call the result exact. Each takes a report's
text and the two allocation lines, and gives the edited text, or None where
the report has nothing the edit changes. The judge's own tests apply them to
reports written in each format, the detector tests to the tools' real
reports."""

import re


# A line of run_iteration.cpp as a report names it: `run_iteration.cpp:26`,
# or in memcheck's XML `<file>run_iteration.cpp</file> <line>26</line>`.
_AT = r"(run_iteration\.cpp(?::|</file>\s*<line>))"


def _swap(text, first, second):
    """Each line `first` of run_iteration.cpp made `second`, and the other way."""
    pattern = re.compile(rf"{_AT}({first}|{second})\b")
    return pattern.sub(lambda match: match.group(1) + str(second if match.group(2) == str(first) else first), text)


def _present(text, lines):
    """The two lines as the report names them: the allocation lines, or in
    mtrace's optimised lines the next ones; None where it names neither."""
    for shift in (0, 1):
        small, large = lines[0] + shift, lines[1] + shift
        if all(re.search(rf"{_AT}{line}\b", text) for line in (small, large)):
            return small, large
    return None


def sites_swapped(text, lines):
    present = _present(text, lines)
    return _swap(text, *present) if present else None


def one_site_for_both(text, lines):
    present = _present(text, lines)
    return re.sub(rf"{_AT}{present[1]}\b", rf"\g<1>{present[0]}", text) if present else None


def _first(pattern, replace, text):
    edited = re.sub(pattern, replace, text, count=1, flags=re.M)
    return edited if edited != text else None


def summary_raised(text, _):
    """A summary of 21 blocks, 5000 bytes more, over the true records."""
    return (_first(r"(definitely lost: )52,000 bytes in 20 blocks", r"\g<1>57,000 bytes in 21 blocks", text)
            or _first(r"(SUMMARY: \w+: )52000 byte\(s\) leaked in 20 allocation", r"\g<1>57000 byte(s) leaked in "
                      r"21 allocation", text)
            or _first(r"(detected leaks of )(\d+) bytes in (\d+) objects",
                      lambda match: f"{match.group(1)}{int(match.group(2)) + 5000} bytes in "
                                    f"{int(match.group(3)) + 1} objects", text)
            or _first(r"^(total memory leaked: )([\d.]+)K$",
                      lambda match: f"{match.group(1)}{float(match.group(2)) + 5:.2f}K", text)
            or _last_heap_raised(text)
            or _first(r"^(totals: )(\d+)", lambda match: f"{match.group(1)}{int(match.group(2)) + 5000}", text))


def _last_heap_raised(text):
    """massif's last snapshot's heap, 5000 bytes more."""
    last = list(re.finditer(r"^mem_heap_B=(\d+)$", text, re.M))[-1:]
    if not last or "heap_tree=detailed" not in text[last[0].end():]:
        return None
    return f"{text[:last[0].start(1)]}{int(last[0].group(1)) + 5000}{text[last[0].end(1):]}"


def record_raised(text, _):
    """The 200-byte record counting an eleventh block."""
    return (_first(r"2,000 bytes in 10 blocks are", "2,200 bytes in 11 blocks are", text)
            or _first(r"leak of 2000 byte\(s\) in 10 object", "leak of 2200 byte(s) in 11 object", text)
            or _first(r"Leak of 2000 bytes in 10 objects", "Leak of 2200 bytes in 11 objects", text)
            or _first(r"<leakedbytes>2000</leakedbytes>(\s*)<leakedblocks>10<",
                      r"<leakedbytes>2200</leakedbytes>\g<1><leakedblocks>11<", text))


def record_duplicated(text, _):
    """The first record written twice."""
    valgrind = re.search(r"^==\d+== [\d,]+ bytes in [\d,]+ blocks are definitely lost in loss record .*?\n"
                         r"(?:==\d+==  .*\n)*", text, re.M)
    if valgrind:
        return text[:valgrind.end()] + valgrind.group(0) + text[valgrind.end():]
    lsan = re.search(r"^Direct leak of .*\n(?: +#.*\n)*\n?(?:Objects leaked above:\n(?:0x.*\n)*\n?)?", text, re.M)
    if lsan:
        return text[:lsan.end()] + lsan.group(0) + text[lsan.end():]
    return None


def second_loss_record(text, _):
    """A second `loss record 2 of 2`, other than the first: record 1 renumbered."""
    first = re.search(r"^(==\d+== [\d,]+ bytes in [\d,]+ blocks are \w+ lost in loss record )1( of \d+\n)"
                      r"((?:==\d+==  .*\n)*)", text, re.M)
    if not first or "loss record 2 of" not in text:
        return None
    return text + f"{first.group(1)}2{first.group(2)}{first.group(3)}"


def record_past_the_last(text, _):
    """memcheck's last loss record numbered one past its count."""
    return _first(r"(loss record )(\d+)( of )\2$", lambda match: f"{match.group(1)}{int(match.group(2)) + 1}"
                  f"{match.group(3)}{match.group(2)}", text)


def heading_raised(text, _):
    """heaptrack_print's first record 1K larger (where it merges backtraces,
    the heading above them)."""
    return _first(r"^(\d+)(\.\d+K leaked over \d+ calls from)$", lambda match: f"{int(match.group(1)) + 1}"
                  f"{match.group(2)}", text)


def indirectly_lost(text, _):
    """The 5000-byte record taken for blocks reached through another."""
    return (_first(r"(50,000 bytes in 10 blocks are )definitely lost", r"\g<1>indirectly lost", text)
            or _first(r"^Direct (leak of 50000 byte)", r"Indirect \g<1>", text)
            or _first(r"<kind>Leak_DefinitelyLost</kind>", "<kind>Leak_IndirectlyLost</kind>", text))


def two_runs(text, _):
    """A second run's report after the first, as `>>` or `cat` makes it."""
    second = re.sub(r"^(==|--)(\d+)(==|--)", lambda match: f"{match.group(1)}{int(match.group(2)) + 1}"
                    f"{match.group(3)}", text, flags=re.M)
    return text + second


def namespaced(text, _):
    """run_iteration made alt::run_iteration, wherever the report names the
    function: another function, whose blocks are not the known answer's."""
    edited = re.sub(r"(?<![\w:/\\.!])run_iteration(?=\(| *$| *<|\s*\[)", "alt::run_iteration", text, flags=re.M)
    edited = re.sub(r"(?<=!)run_iteration\b", "alt::run_iteration", edited)  # Windows tools' module!function
    return edited if edited != text else None


def other_directory(text, _):
    """src/run_iteration.cpp made src/alt/run_iteration.cpp, where the
    report names the file's directory: another file."""
    edited = re.sub(r"([/\\])src([/\\])run_iteration\.cpp", r"\1src\2alt\2run_iteration.cpp", text)
    edited = re.sub(r"(<dir>[^<]*[/\\]src)(</dir>\s*<file>run_iteration\.cpp<)", r"\1/alt\2", edited)
    return edited if edited != text else None


def another_function(text, _):
    """A 300-byte leak of another function's added to LeakSanitizer's
    report, with its SUMMARY raised to hold it."""
    summary = re.search(r"^SUMMARY: (\w+): (\d+) byte\(s\) leaked in (\d+) allocation\(s\)\.$", text, re.M)
    if not summary:
        return None
    record = ("Direct leak of 300 byte(s) in 1 object(s) allocated from:\n"
              "    #0 0x7f8aec8b89cf in malloc ../../../../src/libsanitizer/lsan/lsan_interceptors.cpp:75\n"
              "    #1 0x55ff3abd7500 in helper() /src/helper.cpp:5\n"
              "    #2 0x55ff3abd7600 in main /src/main.cpp:16\n\n")
    raised = (f"SUMMARY: {summary.group(1)}: {int(summary.group(2)) + 300} byte(s) leaked in "
              f"{int(summary.group(3)) + 1} allocation(s).")
    return text[:summary.start()] + record + raised + text[summary.end():]


# Each edit, as the tests name it.
EDITS = {
    "sites swapped": sites_swapped,
    "one site for both sizes": one_site_for_both,
    "a summary of 21 blocks": summary_raised,
    "a record of 11 blocks": record_raised,
    "a record written twice": record_duplicated,
    "a second loss record 2": second_loss_record,
    "a loss record past the last": record_past_the_last,
    "a heaptrack record 1K larger": heading_raised,
    "5000 bytes indirectly lost": indirectly_lost,
    "two runs in one file": two_runs,
    "alt::run_iteration": namespaced,
    "src/alt/run_iteration.cpp": other_directory,
    "a leak of another function": another_function,
}


def refuted(judge_text, text, lines):
    """(edit name, what the judge said) for each edit that applies to `text`
    and that `judge_text` (text -> verdict word, or None where refused)
    calls exact."""
    wrong = []
    for name, edit in EDITS.items():
        edited = edit(text, lines)
        if edited is not None:
            word = judge_text(edited)
            if word == "exact":
                wrong.append(name)
    return wrong
