"""The gates "In CI" in docs/detectors.md lists, each run on the program
and on a build of it that frees every block at exit (--helper): a tool's
own status fails the first and passes the second; the judge's status
after a tool passes the first and fails the second, as it checks that the
tool finds the known answer. The section's two lists must name exactly
the gates here, so that moving a tool from one list to the other fails."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import remeasure
import suite
from suite import options

LIBRARIES = "/usr/lib/x86_64-linux-gnu"
RUN = "{exe} < /dev/null > lines.txt"

# The tool as the section names it: (the commands that must be there, the
# gate's commands; its status is the last one's).
LEAK_GATES = {
    "memcheck": (["valgrind"], f"valgrind -q --leak-check=full --error-exitcode=1 --aspace-minaddr=0x100000000 {RUN}"),
    "LeakSanitizer": ([f"{LIBRARIES}/libasan.so.8"], f"LD_PRELOAD={LIBRARIES}/libasan.so.8 {RUN} 2> report.txt"),
    "tcmalloc's heap checker": ([f"{LIBRARIES}/libtcmalloc.so.4"],
                                f"HEAPCHECK=normal HEAP_CHECK_DUMP_DIRECTORY=. LD_PRELOAD={LIBRARIES}/libtcmalloc.so.4 {RUN} "
                                "2> report.txt"),
    "glibc's mtrace script": (["mtrace"], "MALLOC_TRACE=trace.txt LD_PRELOAD='libc_malloc_debug.so.0 {mtrace_start}' "
                                          f"{RUN} && mtrace {{exe}} trace.txt"),
}
JUDGE_GATES = {  # each makes lines.txt and report.txt for the judge
    "heaptrack": (["heaptrack"], f"heaptrack -o trace {RUN} && heaptrack_print -f trace.zst --print-leaks 1 > report.txt"),
    "DHAT": (["valgrind"], f"valgrind --tool=dhat --dhat-out-file=report.txt --log-file=dhat.txt {RUN}"),
    "massif": (["valgrind"], "valgrind --tool=massif --detailed-freq=1 --massif-out-file=report.txt "
                             f"--log-file=massif.txt {RUN}"),
    "mtrace": (["mtrace"], "MALLOC_TRACE=trace.txt LD_PRELOAD='libc_malloc_debug.so.0 {mtrace_start}' "
                           f"{RUN} && mtrace {{exe}} trace.txt > report.txt; true"),
    "ltrace": (["ltrace"], f"ltrace -e malloc+free -o report.txt {RUN}"),
    "uftrace": (["uftrace"], f"uftrace record --force -a --no-sched -d trace {RUN} && "
                             "uftrace replay -d trace -F malloc -F free > report.txt"),
}


def page_text():
    with open(remeasure.PAGE, encoding="utf-8") as page:
        return page.read()


def section_lists(text):
    """The tools each of the section's two lists names, in bold."""
    section = text.split("\n## In CI\n", 1)[1].split("\n## ", 1)[0]
    leaks, _, judged = section.partition("\nGates by the judge after the tool")
    leaks = leaks.partition("\nGates that fail on the leaks:")[2]
    judged = judged.split("\n\n", 1)[0]
    return [re.findall(r"\*\*([^*]+)\*\*", part) for part in (leaks, judged)]


def there(need):
    return os.path.exists(need) if need.startswith("/") else shutil.which(need) is not None


def gate_status(commands, exe, scratch):
    """The status of the gate's last command, run in a scratch directory."""
    os.makedirs(scratch)
    # Named from the scratch directory, as the page's commands name build/:
    # a shell, the dynamic loader and the mtrace script split them at spaces.
    script = commands.format(exe=os.path.relpath(exe, scratch),
                             mtrace_start=os.path.relpath(os.path.abspath(options.shim), scratch))
    result = subprocess.run(["bash", "-c", script], cwd=scratch, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120, check=False,
                            env=dict(os.environ, TMPDIR=scratch, HEAP_CHECK_DUMP_DIRECTORY=scratch))
    return result.returncode, result.stdout.decode(errors="replace")


def judge_status(scratch):
    return remeasure.run_judge(os.path.join(scratch, "lines.txt"), os.path.join(scratch, "report.txt"))


class Gates(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(options.helper):
            suite.skip(f"{options.helper}, the program that frees every block, has not been built")
        self.scratch = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(options.exe)))
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_the_section_names_these_gates(self):
        text = page_text()
        self.assertEqual(section_lists(text), [list(LEAK_GATES), list(JUDGE_GATES)])
        # A tool moved to the other list, as a changed statement would: no longer these gates.
        moved = text.replace("- **tcmalloc's heap checker** with", "- tcmalloc's heap checker with", 1).replace(
            "leaks: **heaptrack**,", "leaks: **tcmalloc's heap checker**, **heaptrack**,", 1)
        self.assertNotEqual(moved, text)
        self.assertNotEqual(section_lists(moved), [list(LEAK_GATES), list(JUDGE_GATES)])

    def run_gates(self, gates, status):
        ran = 0
        for name, (needs, commands) in gates.items():
            missing = [need for need in needs if not there(need)]
            if missing:
                suite.skip_part(f"the {name} gate: {', '.join(missing)} is not installed")
                continue
            if name == "uftrace" and re.search(r"\s", os.path.realpath(options.exe)):
                suite.skip_part("the uftrace gate: uftrace 0.13 records no call of a program whose path holds a space")
                continue
            ran += 1
            for exe, leaks in ((os.path.abspath(options.exe), True), (os.path.abspath(options.helper), False)):
                with self.subTest(name, leaks=leaks):
                    scratch = os.path.join(self.scratch, f"{len(os.listdir(self.scratch))}")
                    found, printed = status(commands, exe, scratch)
                    self.assertEqual(found != 0, leaks == (gates is LEAK_GATES), f"{name} on {exe}: {printed}")
        if not ran:
            suite.skip("none of the gates' tools is installed")

    def test_a_tool_gate_fails_the_leaks(self):
        self.run_gates(LEAK_GATES, gate_status)

    def test_the_judge_after_a_tool_wants_the_known_answer(self):
        def status(commands, exe, scratch):
            ran, printed = gate_status(commands, exe, scratch)
            if ran:
                return ran, printed
            return judge_status(scratch)
        self.run_gates(JUDGE_GATES, status)


if __name__ == "__main__":
    suite.main()
