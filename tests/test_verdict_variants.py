"""The judge on real reports of small variants of the program, built here
from tests/variants: one more block from another function in another
file, a run_iteration of another namespace and directory, one more block
of a stdout buffer's size from the program itself, and a block freed and
handed out again. Each is run under memcheck (its text, XML and xtree
files), LeakSanitizer and tcmalloc, and the 300 bytes under DHAT, massif,
memcheck's xtree of memory and heaptrack too; none of them gives the
known answer, and the plain variant, as a control, does."""

import concurrent.futures
import contextlib
import ctypes
import glob
import os
import platform
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

import program
import suite
import verdict

VARIANTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "variants")

# Each variant: its macros, what the judge must say of its reports (the
# list of the verdict that names it and a word of that entry, or "refused"
# and a word of the reason), and whether the reports that name no sites
# show it too: LeakSanitizer's with symbolize=0, tcmalloc's.
CASES = {
    "the control": ([], ("exact", ""), True),
    "helper()'s 300 bytes": (["HELPER"], ("extra", "300"), True),
    "alt::run_iteration": (["ALT"], ("wrong_site", "alt"), False),
    "one more 8192 bytes": (["EXTRA_SIZE=8192"], ("extra", "8192"), True),
    "one more 1024 bytes": (["EXTRA_SIZE=1024"], ("extra", "1024"), True),
    "a block freed and handed out again": (["FREE_AGAIN"], ("refused", "repeat"), True),
}
SOURCES = ["main.cpp", "src/run_iteration.cpp", "src/helper.cpp", "src/alt/run_iteration.cpp"]


_COMPILING = threading.Lock()
_COMPILED = {}


def compiled(scratch, source, macros):
    """The object of `source`, compiled once in `scratch` for each set of
    the macros it names: the variants share the rest."""
    with open(os.path.join(VARIANTS, source), encoding="utf-8") as text:
        named = re.findall(r"\w+", text.read())
    macros = [macro for macro in macros if macro.split("=")[0] in named]
    path = os.path.join(scratch, re.sub(r"\W+", "_", " ".join([source] + macros)) + ".o")
    with _COMPILING:
        once = _COMPILED.setdefault(path, threading.Lock())
    with once:
        if not os.path.exists(path):
            subprocess.run(["g++", "-std=c++17", "-g", "-O0", "-c", "-o", path] + [f"-D{macro}" for macro in macros]
                           + [os.path.join(VARIANTS, source)], check=True, capture_output=True,
                           timeout=program.TIMEOUT)
    return path


def build(scratch, name, macros, flags):
    """The variant's program: every source, the macros defined, linked with
    `flags` (-fsanitize=leak only changes what GCC links in)."""
    exe = os.path.join(scratch, re.sub(r"\W+", "_", name + flags))  # no shell's or tool's special characters
    subprocess.run(["g++", "-o", exe] + flags.split() + [compiled(scratch, source, macros) for source in SOURCES],
                   check=True, capture_output=True, timeout=program.TIMEOUT)
    return exe


def memcheck(exe):
    """(lines, {format: report}): the text, XML and xtree files of three
    runs (each of the others takes the leaks from the text)."""
    reports = {}
    for suffix, options in (("txt", ["--log-file={}.txt"]), ("xml", ["--xml=yes", "--xml-file={}.xml"]),
                            ("xtree", ["--log-file={}.log", "--xtree-leak=yes", "--xtree-leak-file={}.xtree"])):
        run = subprocess.run(["valgrind", "--leak-check=full", "--freelist-vol=0"] + [option.format(exe) for option in options] + [exe],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=program.TIMEOUT,
                             check=True)
        with open(f"{exe}.{suffix}", encoding="utf-8") as report:
            reports[suffix] = report.read()
    return run.stdout, reports


def site_namers(exe):
    """(lines, {format: report}) of the other tools that name sites: DHAT,
    massif, memcheck's xtree of memory in use, and heaptrack where it is
    installed."""
    reports = {}
    for form, options in (("dhat", ["--tool=dhat", "--dhat-out-file={}.dhat"]),
                          ("massif", ["--tool=massif", "--detailed-freq=1", "--massif-out-file={}.massif"]),
                          ("xtree-memory", ["--xtree-memory=full", "--xtree-memory-file={}.xtree-memory"])):
        run = subprocess.run(["valgrind", f"--log-file={exe}.{form}.log"] + [option.format(exe) for option in options]
                             + [exe], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=program.TIMEOUT, check=True)
        with open(f"{exe}.{form}", encoding="utf-8") as report:
            reports[form] = report.read()
    if shutil.which("heaptrack") and shutil.which("heaptrack_print"):
        # heaptrack's script splits the path -o names at spaces: a name, in the exe's directory.
        process = subprocess.Popen(["heaptrack", "-o", f"{os.path.basename(exe)}.heaptrack", exe],
                                   cwd=os.path.dirname(exe), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            process.wait(program.TIMEOUT)
        finally:  # a heaptrack whose program never reports back waits for ever, with its helpers
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
        trace, = glob.glob(f"{exe}.heaptrack*")
        reports["heaptrack"] = subprocess.run(["heaptrack_print", "-f", trace, "--print-leaks", "1"],
                                              capture_output=True, text=True, timeout=program.TIMEOUT,
                                              check=True).stdout
    else:
        suite.skip_part("heaptrack is not installed")
    return run.stdout, reports


def leak_sanitizer(exe, unsymbolised):
    """(lines, {format: report}): LeakSanitizer's, and where asked its
    report with symbolize=0 (the frames name modules alone)."""
    reports = {}
    for form, options in (("lsan", ""), ("lsan symbolize=0", "symbolize=0"))[:1 + unsymbolised]:
        run = subprocess.run([exe], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=program.TIMEOUT, check=False, env=dict(os.environ, LSAN_OPTIONS=options))
        reports[form] = run.stderr
    return run.stdout, reports


def tcmalloc(exe, scratch):
    """(lines, {format: report}): tcmalloc's heap checker (its frames as
    addresses) and its heap profile at exit; none where libtcmalloc is not
    installed."""
    library = next((path for path in glob.glob("/usr/lib/*/libtcmalloc.so.4")
                    if program.elf_address_size(path) == program.elf_address_size(exe)), None)
    if library is None:
        return "", {}
    prefix = os.path.join(scratch, os.path.basename(exe) + ".profile")
    reports = {}
    for form, settings in (("tcmalloc", {"HEAPCHECK": "normal", "HEAP_CHECK_DUMP_DIRECTORY": scratch,
                                         "PPROF_PATH": "false"}),
                           ("tcmalloc-profile", {"HEAPPROFILE": prefix})):
        run = subprocess.run([exe], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=program.TIMEOUT,
                             check=False, env=dict(os.environ, LD_PRELOAD=library, **settings))
        reports[form] = run.stderr
    profiles = sorted(glob.glob(prefix + ".*.heap"))
    with open(profiles[-1], encoding="utf-8", errors="replace") as profile:
        reports["tcmalloc-profile"] = profile.read()
    return run.stdout, reports


class _Filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_Filter))]


def without_ptrace():
    """In the child before its exec: a seccomp filter that fails every
    ptrace call (x86-64's number 101) with EPERM, as a container's profile
    may; everything else is let through."""
    libc = ctypes.CDLL(None, use_errno=True)
    rules = (_Filter * 4)(_Filter(0x20, 0, 0, 0),  # the call's number
                          _Filter(0x15, 0, 1, 101),  # ptrace?
                          _Filter(0x06, 0, 0, 0x00050000 | 1),  # then fail it, EPERM
                          _Filter(0x06, 0, 0, 0x7fff0000))  # else allow it
    rules_program = _Program(4, rules)
    if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(22, 2, ctypes.byref(rules_program), 0, 0):  # no new privileges; filter
        raise OSError(ctypes.get_errno(), "seccomp")


class Variants(unittest.TestCase):
    def test_leak_sanitizer_that_cannot_run(self):
        """LeakSanitizer needs ptrace: under strace, or where a seccomp filter
        denies it, it writes only that it failed, and the judge refuses
        that report as a run of a tool that did not run."""
        suite.require_tool("g++", "it builds the variants")
        with tempfile.TemporaryDirectory() as scratch:
            exe = build(scratch, "control", [], "-fsanitize=leak")
            ways = {}
            if shutil.which("strace"):
                ways["under strace"] = ([shutil.which("strace"), "-f", "-o", os.devnull, exe], None)
            else:
                suite.skip_part("strace is not installed")
            if platform.system() == "Linux" and platform.machine() == "x86_64":
                ways["ptrace denied"] = ([exe], without_ptrace)
            for name, (command, before) in ways.items():
                with self.subTest(name):
                    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                         timeout=program.TIMEOUT, check=False, preexec_fn=before)
                    with self.assertRaisesRegex(verdict.Unreadable, "did not run.*LeakSanitizer has encountered a "
                                                                    "fatal error"):
                        verdict.judge(verdict.printed_rows(run.stdout), verdict.read_report(run.stderr))
            # Without either, it runs.
            run = subprocess.run([exe], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=program.TIMEOUT, check=False)
            if "LeakSanitizer has encountered a fatal error" in run.stderr:
                suite.skip_part("LeakSanitizer cannot run here (it needs ptrace)")
            else:
                self.assertTrue(verdict.judge(verdict.printed_rows(run.stdout), verdict.read_report(run.stderr),
                                              verdict.allocation_lines(os.path.join(VARIANTS, "src"))).exact())

    def test_cases(self):
        suite.require_tool("g++", "it builds the variants")
        suite.require_tool("valgrind", "it reports on the variants")
        lines = verdict.allocation_lines(os.path.join(VARIANTS, "src"))
        with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(4) as pool:
            def runs(name, macros, unsymbolised):
                plain = build(scratch, name, macros, "")
                return [memcheck(plain), leak_sanitizer(build(scratch, name, macros, "-fsanitize=leak"), unsymbolised),
                        tcmalloc(plain, scratch) if unsymbolised else ("", {}),
                        site_namers(plain) if "HELPER" in macros else ("", {})]
            started = {name: pool.submit(runs, name, macros, unsymbolised)
                       for name, (macros, _, unsymbolised) in CASES.items()}
            for name, (_, (says, word), _) in CASES.items():
                for output, reports in started[name].result():
                    for form, text in reports.items():
                        with self.subTest(name, format=form):
                            if "LeakSanitizer has encountered a fatal error" in text:
                                suite.skip_part("LeakSanitizer cannot run here (it needs ptrace)")
                                continue
                            rows = verdict.printed_rows(output)
                            if says == "refused":
                                with self.assertRaisesRegex(verdict.Unreadable, word):
                                    verdict.judge(rows, verdict.read_report(text), lines)
                                continue
                            judged = verdict.judge(rows, verdict.read_report(text), lines)
                            self.assertEqual(judged.exact(), says == "exact", "\n".join(judged.lines()) + text)
                            if says != "exact":
                                self.assertTrue(any(word in item for item in getattr(judged, says)),
                                                "\n".join(judged.lines()))


if __name__ == "__main__":
    suite.main()
