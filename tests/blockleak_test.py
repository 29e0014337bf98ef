"""Shared helpers for the blockleak tests: running the program (natively or
through an emulator such as Wine), reading its ten lines, and driving it on a
pseudo-terminal. Every wait here is bounded, so a hang fails the test."""

import argparse
import contextlib
import ctypes
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
TIMEOUT = 60  # seconds; generous for a first Wine start, never reached by a passing run


def step_timeout():
    """The bound on one step of a case on a terminal: what a first Wine start
    needs under an emulator, a few seconds natively, where a step that takes
    longer has failed, so that a failing case fails fast."""
    return TIMEOUT if options.emulator else 10

POSIX_PROMPT = b"Press any key to continue . . . "
SMALL, LARGE = 200, 5000  # the sizes of the two blocks each iteration leaks

_ADDRESS = {
    # glibc's %p: 0x and lower-case hex digits, no more than the program's
    # addresses have (see address_size), a null address as (nil)
    "posix": rb"0x[0-9a-f]{1,%d}|\(nil\)",
    # the Windows C runtime's %p: eight upper-case digits, no prefix;
    # sixteen in the 64-bit exe
    "windows": rb"[0-9A-F]{8}",
    "windows-x64": rb"[0-9A-F]{16}",
}
_NEWLINE = {"posix": b"\n", "windows": b"\r\n", "windows-x64": b"\r\n"}

options = argparse.Namespace()


def main(precondition=None):
    """Parse the options every test script takes, then run its tests;
    `precondition`, when given, runs first and may skip them all."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--platform", choices=sorted(_ADDRESS), required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--source-dir", default="")
    parser.add_argument("--shim", default="")
    parser.add_argument("--comspec-helper", default="")
    parser.add_argument("--test-name", default="")
    parser.add_argument("--skip-report", default="")
    parser.add_argument("--build-type", default="RelWithDebInfo")
    parser.add_argument("--heap-snapshot", default="")
    parser.add_argument("--tool", default="")  # for scripts that hold several tools' cases
    parser.add_argument("--helper", default="")  # a library that a tool's case preloads
    # Anything else names the tests to run, as unittest takes them.
    _, selected = parser.parse_known_args(namespace=options)
    if _skip_report_path():  # a reason left by an earlier run no longer holds
        with contextlib.suppress(FileNotFoundError):
            os.remove(_skip_report_path())
    if not os.path.exists(options.exe):
        skip(f"{options.exe} has not been built")
    if precondition is not None:
        precondition()
    _cases["running"] = True
    result = unittest.main(argv=[sys.argv[0], "-v"] + selected, exit=False).result
    reasons = "; ".join(_cases["skipped"])
    if reasons and result.wasSuccessful() and len(result.skipped) >= result.testsRun:
        _report_skip(reasons)
        sys.exit(SKIP)
    if reasons:
        _report_skip(reasons + " (those cases only; the others ran)")
    sys.exit(0 if result.wasSuccessful() else 1)


# Once the tests run, skip() skips a case (or a class) and keeps its reason.
_cases = {"running": False, "skipped": []}


def skip(reason):
    """Skips the whole script, with its reason kept for the skip report;
    once the tests run, skips the current test case (or class), and the
    script counts as skipped only if every case was."""
    if _cases["running"]:
        _cases["skipped"].append(reason)
        raise unittest.SkipTest(reason)
    _report_skip(reason)
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def skip_part(reason):
    """Keeps `reason` for the skip report where a part of a case is left
    out (the cases of a shell that is not installed) and the rest runs."""
    if _cases["running"] and reason not in _cases["skipped"]:
        _cases["skipped"].append(reason)


def _report_skip(reason):
    if _skip_report_path():
        with open(_skip_report_path(), "w", encoding="utf-8") as report:
            report.write(reason + "\n")


def _skip_report_path():
    if not (options.skip_report and options.test_name):
        return ""
    return os.path.join(options.skip_report, options.test_name + ".txt")


def require_tool(name, why):
    path = shutil.which(name)
    if path is None:
        skip(f"{name} is not installed ({why})")
    return path


def elf_address_size(path):
    """The width in bytes of the addresses (4 or 8) of the ELF file `path`,
    from its header's class; None for any other file."""
    with open(path, "rb") as elf:
        ident = elf.read(5)
    return 4 * ident[4] if ident[:4] == b"\x7fELF" and ident[4] in (1, 2) else None


def address_size():
    """The width in bytes of the program's addresses (4 or 8); a POSIX build
    is an ELF file."""
    size = elf_address_size(options.exe)
    if size is None:
        raise AssertionError(f"{options.exe} is not a 32- or 64-bit ELF file")
    return size


def has_debug_info():
    """Whether the build type keeps debug information, so that detectors can
    name file and line and not only the function."""
    return options.build_type.lower() in ("debug", "relwithdebinfo")


def command(args=()):
    return _emulator() + [options.exe] + list(args)


def _emulator():
    return options.emulator.split(";") if options.emulator else []


def windows_path(path):
    """`path` as the Windows exe sees it: under Wine the Unix root is drive Z:."""
    if not options.emulator:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def comspec_command(comspec):
    """The Windows exe started with COMSPEC unset (None) or set to `comspec`
    in its Windows environment, where Wine would otherwise set it."""
    how = ["unset"] if comspec is None else ["set", comspec]
    return _emulator() + [options.comspec_helper] + how + [windows_path(options.exe)]


def helper_command(helper, args):
    """A Windows test helper, itself run by the emulator, with `args`."""
    return _emulator() + [helper] + list(args)


def base_environment():
    """The smallest environment the program can be started in: nothing for a
    native run, what Wine itself needs under an emulator."""
    if not options.emulator:
        return {}
    keep = ("PATH", "HOME", "WINEPREFIX", "WINEDEBUG", "WINEARCH", "DISPLAY", "LANG")
    return {name: os.environ[name] for name in keep if name in os.environ}


def run(args=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=None,
        preexec_fn=None, timeout=TIMEOUT, whole_command=None):
    if env is None:
        env = dict(os.environ)
    return subprocess.run(whole_command or command(args), stdin=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, env=env,
                          preexec_fn=preexec_fn, timeout=timeout, check=False)


def newline():
    return _NEWLINE[options.platform]


def line_pattern(newline_bytes=None):
    """One line of three addresses, ended by the platform's newline or by
    `newline_bytes`."""
    address = _ADDRESS[options.platform]
    if options.platform == "posix":
        address %= 2 * address_size()
    return re.compile(b"(" + address + b") (" + address + b") (" + address + b")"
                      + re.escape(newline_bytes or newline()))


def parse_address(text):
    if text == b"(nil)":
        return 0
    return int(text, 16)


def parse_lines(data):
    """Reads lines of three addresses that make up all of `data`; raises
    AssertionError naming the first byte that is not part of such a line."""
    pattern = line_pattern()
    rows, position = [], 0
    while position < len(data):
        match = pattern.match(data, position)
        if match is None:
            raise AssertionError(f"not a line of three addresses at byte {position}: "
                                 f"{data[position:position + 60]!r}")
        rows.append(tuple(parse_address(match.group(i)) for i in (1, 2, 3)))
        position = match.end()
    return rows


def split_after_prompt(data):
    """For output to a file or pipe: the wait's prompt first, then the ten lines,
    written at exit. Returns (what came before the lines, the lines)."""
    match = re.search(b"(?:" + line_pattern().pattern + b")+$", data)
    if match is None:
        return data, []
    return data[:match.start()], parse_lines(data[match.start():])


def check_good_run(test, result, stdout=None):
    """A run that went well, with output to a file or pipe: status 0, nothing
    on standard error, the wait's prompt and then, written at exit, exactly
    ten lines of three addresses. Returns what came before the lines."""
    test.assertEqual(result.returncode, 0, result.stderr)
    test.assertEqual(result.stderr, b"")
    stdout = result.stdout if stdout is None else stdout
    before, rows = split_after_prompt(stdout)
    check_addresses(test, rows)
    if options.platform == "posix":
        test.assertEqual(before, POSIX_PROMPT + b"\n")
    else:
        # The pause command's own prompt, whatever its wording, precedes
        # the lines: they stay in the buffer until exit.
        test.assertNotEqual(before.strip(), b"", stdout)
    return before


def printed_blocks(rows):
    """The leaked blocks the lines name, each with its size."""
    return {row[1]: SMALL for row in rows} | {row[2]: LARGE for row in rows}


def check_addresses(test, rows):
    """The address properties every successful run has."""
    test.assertEqual(len(rows), 10, rows)
    for row in rows:
        test.assertEqual(len(set(row)), 3, f"addresses on one line are not distinct: {row}")
        test.assertNotIn(0, row)
    blocks = [address for row in rows for address in row[1:]]
    test.assertEqual(len(set(blocks)), 20, "a block address repeats across lines")


def source_line(path, pattern):
    """The 1-based number of the one line of `path` that matches `pattern`."""
    with open(path, encoding="utf-8") as source:
        found = [number for number, text in enumerate(source, 1) if re.search(pattern, text)]
    if len(found) != 1:
        raise AssertionError(f"{pattern!r} matches lines {found} of {path}")
    return found[0]


def allocation_lines():
    """Where run_iteration allocates its 200-byte and its 5000-byte block.
    The documentation quotes these lines, and main's call, as the detectors
    print them; a number there that the source no longer has fails here."""
    source = os.path.join(options.source_dir, "src")
    lines = (source_line(os.path.join(source, "run_iteration.cpp"), r"small_block\s*=.*malloc"),
             source_line(os.path.join(source, "run_iteration.cpp"), r"large_block\s*=.*malloc"))
    call = source_line(os.path.join(source, "main.cpp"), r"^\s*run_iteration\(\);")
    _check_documented_lines({"run_iteration.cpp": set(lines), "main.cpp": {call}},
                            {"run_iteration.cpp": {line + 1 for line in lines}})
    return lines


# A line of mtrace's "Memory not freed" list: mtrace names the line of each
# allocation's return address, in an optimised build the line after it.
_MTRACE_LINE = re.compile(r"^0x[0-9a-f]+\s+0x[0-9a-f]+\s+at ")


def _check_documented_lines(lines_of, returns_of):
    """Every `FILE:LINE` of the program's sources in README.md and docs/
    names one of `lines_of[FILE]`, or, in a line of mtrace's list, one of
    `returns_of[FILE]`."""
    docs = os.path.join(options.source_dir, "docs")
    pages = [os.path.join(options.source_dir, "README.md")]
    pages += [os.path.join(docs, name) for name in sorted(os.listdir(docs)) if name.endswith(".md")]
    quoted = re.compile(r"\b(%s):(\d+)" % "|".join(re.escape(name) for name in lines_of))
    for page in pages:
        with open(page, encoding="utf-8") as text:
            for number, line in enumerate(text, 1):
                for name, documented in quoted.findall(line):
                    allowed = set(lines_of[name])
                    if _MTRACE_LINE.match(line):
                        allowed |= returns_of.get(name, set())
                    if int(documented) not in allowed:
                        raise AssertionError(
                            f"{os.path.relpath(page, options.source_dir)}:{number} quotes {name}:{documented}, "
                            f"but the source has those lines at {sorted(lines_of[name])}")


# Stands in for an interactive shell: leads the terminal's session and runs
# the program as a job in a process group of its own, in the foreground
# unless told otherwise, so that job control (Ctrl-Z, then fg) works on it
# as it does from a shell; with "leader" the program leads a session of its
# own on the terminal instead. Dispositions are reset as a shell's would be
# (Python ignores SIGPIPE and SIGXFSZ), then set as the settings ask. Every
# stop of the job is reported, with its signal, after the job's pid.
_JOB_LAUNCHER = r"""
import fcntl, os, resource, signal, sys, termios
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
report = int(sys.argv[1])
settings = dict(setting.partition("=")[::2] for setting in sys.argv[2].split())
pid = os.fork()
if pid == 0:
    os.close(report)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    if "leader" in settings:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    else:
        os.setpgid(0, 0)
    if "background" not in settings:
        os.tcsetpgrp(0, os.getpid())
    for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    for number in settings.get("ignore", "").split(",") if settings.get("ignore") else []:
        signal.signal(int(number), signal.SIG_IGN)
    if "nonblocking" in settings:
        os.set_blocking(0, False)
    if "stdout" in settings:
        output = os.open(settings["stdout"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(output, 1)
        os.close(output)
    if "nofile" in settings:
        limit = int(settings["nofile"])
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    os.execvp(sys.argv[3], sys.argv[3:])
os.write(report, b"%d\n" % pid)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        break
    os.write(report, b"stopped %d\n" % os.WSTOPSIG(status))
os._exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))
"""


def visible(output):
    """Terminal output without the escapes and carriage returns that a
    terminal layer (the line discipline, Wine's console) adds."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", output)


def _take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def process_state(pid):
    """The one-letter state of a process (T for stopped, Z for ended and
    not yet waited for), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return None


def _processes():
    """(pid, parent pid, session) of every process."""
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", encoding="ascii") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            yield int(name), int(fields[1]), int(fields[3])


class PseudoTerminal:
    """A pseudo-terminal whose other side the test holds: what is written to
    it, what it shows, and its mode."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.output = b""
        self.original_mode = termios.tcgetattr(self.slave)

    def close(self):
        if self.master is not None:
            os.close(self.master)
        os.close(self.slave)

    def hang_up(self):
        """Closes the test's side, as a terminal emulator does when its window
        is closed: the terminal hangs up."""
        os.close(self.master)
        self.master = None

    def running(self):
        raise NotImplementedError

    def mode(self):
        return termios.tcgetattr(self.slave)

    def set_mode(self, mode):
        termios.tcsetattr(self.slave, termios.TCSANOW, mode)

    def read_until(self, wanted, timeout=None, start=0):
        """Reads the terminal until `wanted`, a compiled pattern, matches
        what is visible from `start` on; fails the test if it has not within
        the timeout."""
        deadline = time.monotonic() + (timeout or step_timeout())
        while True:
            match = wanted.search(visible(self.output), start)
            if match:
                return match
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._read_some(remaining):
                raise AssertionError(f"{wanted.pattern!r} not seen on the terminal; got {self.output!r}")

    def drain(self):
        """Reads what the program wrote once it has ended."""
        while self._read_some(0.2):
            pass
        return visible(self.output)

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError as error:
            if error.errno == errno.EIO:  # every slave side closed
                return False
            raise
        self.output += data
        return bool(data)

    def send(self, data):
        """Types `data`, all of it, however much the terminal takes at a time."""
        deadline = time.monotonic() + step_timeout()
        while data:
            _, ready, _ = select.select([], [self.master], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise AssertionError(f"the terminal takes no more input; {len(data)} bytes left")
            data = data[os.write(self.master, data):]

    def send_in_pieces(self, pieces, gap):
        """Types each of `pieces` in turn, `gap` seconds apart."""
        for number, piece in enumerate(pieces):
            if number:
                time.sleep(gap)
            self.send(piece)

    def pending_input(self):
        """What is left for the next reader of the terminal: a newline is
        typed, and the line read back without it. Only once the terminal is
        back in line mode."""
        self.send(b"\n")
        pending = b""
        # What was left comes back as a line of its own, without a newline.
        while not pending.endswith(b"\n"):
            ready, _, _ = select.select([self.slave], [], [], step_timeout())
            if not ready:
                raise AssertionError(f"the terminal gives no whole line back; got {pending!r}")
            pending += os.read(self.slave, 4096)
        return pending[:-1]

    def wait_until(self, predicate, what, timeout=None):
        wait_until(predicate, what, timeout, lambda: not self.running(),
                   lambda: f"terminal mode {self.mode()}")


class Terminal(PseudoTerminal):
    """The program as a job on a pseudo-terminal of its own, the way it runs
    from an interactive shell: in the foreground, or with background=True
    in the background; `ignore` lists signals it starts with ignored, and
    nonblocking=True leaves its standard input non-blocking. With
    leader=True the program leads the terminal's session itself; `stdout`
    names a file for its standard output; `nofile` limits its descriptors.
    `whole_command` runs instead of the program (a helper that runs it, say)."""

    def __init__(self, ignore=(), nonblocking=False, background=False, whole_command=None,
                 leader=False, stdout=None, nofile=None):
        super().__init__()
        settings = [f"ignore={','.join(str(int(number)) for number in ignore)}"] if ignore else []
        settings += ["nonblocking"] * nonblocking + ["background"] * background + ["leader"] * leader
        settings += [f"stdout={stdout}"] * (stdout is not None) + [f"nofile={nofile}"] * (nofile is not None)
        report_read, report_write = os.pipe()
        self.launcher = subprocess.Popen(
            [sys.executable, "-c", _JOB_LAUNCHER, str(report_write), " ".join(settings)]
            + (whole_command or command()),
            stdin=self.slave, stdout=self.slave, stderr=self.slave, start_new_session=True,
            preexec_fn=None if leader else _take_terminal, pass_fds=(report_write,))
        os.close(report_write)
        self.report = os.fdopen(report_read, "rb")
        self.pid = int(self._report_line())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.launcher.poll() is None:
            # The program may have ended while its launcher is still
            # reporting it.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.pid, signal.SIGKILL)
            self.launcher.wait(TIMEOUT)
        elif process_state(self.pid) is not None:
            # The program outlived its launcher (the session leader died),
            # and was handed to this process (see adopt_orphans) or to init.
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
            with contextlib.suppress(ChildProcessError):
                os.waitpid(self.pid, 0)
        self.report.close()
        self.close()

    def _report_line(self, or_end=False):
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.report], [], [], step_timeout())
            if not ready:
                raise AssertionError(f"no report from the launcher; got {line!r}")
            byte = os.read(self.report.fileno(), 1)
            if not byte and or_end and not line:
                return None
            if not byte:
                raise AssertionError(f"the launcher ended its report early; got {line!r}")
            line += byte
        return line

    def next_stop(self, or_end=False):
        """The signal that stopped the program next; with or_end=True, None
        if the program ends first."""
        line = self._report_line(or_end)
        return None if line is None else int(line.split()[1])

    def running(self):
        return self.launcher.poll() is None

    def stopped(self):
        return process_state(self.pid) == "T"

    def signal(self, signal_number):
        os.kill(self.pid, signal_number)

    def wait(self, timeout=None):
        """The program's exit status, or minus the signal that killed it."""
        status = self.launcher.wait(timeout or step_timeout())
        return 128 - status if status > 128 else status


class Shell(PseudoTerminal):
    """An interactive shell, dash, bash, zsh or mksh (without line editing
    or start-up files), leading a pseudo-terminal's session: job control
    exactly as a user has it."""

    PROMPT = b"@ready@ "
    ARGUMENTS = {
        "dash": ["-i"], "bash": ["--norc", "--noprofile", "--noediting", "-i"],
        # No line editor, and no padding of a partial last line before the prompt.
        "zsh": ["-f", "+Z", "+o", "promptsp", "+o", "promptcr", "-i"],
        # mksh takes PS1 from the file that ENV names, not from the environment.
        "mksh": ["+o", "emacs", "+o", "vi", "-i"],
    }

    def __init__(self, name):
        super().__init__()
        self.rc_dir = tempfile.mkdtemp(prefix="blockleak-shell-")
        rc_file = os.path.join(self.rc_dir, "rc")
        with open(rc_file, "w", encoding="ascii") as rc:
            rc.write(f"PS1='{self.PROMPT.decode()}'\n")
        environment = {"PATH": os.environ.get("PATH", os.defpath), "PS1": self.PROMPT.decode(),
                       "HOME": "/", "TERM": "dumb", "ENV": rc_file}
        arguments = self.ARGUMENTS[name]
        self.shell = subprocess.Popen(
            [shutil.which(name)] + arguments, stdin=self.slave, stdout=self.slave, stderr=self.slave,
            start_new_session=True, preexec_fn=_take_terminal, env=environment)
        self.seen = 0
        self.expect(re.escape(self.PROMPT))
        self.shell_mode = self.mode()  # what the shell leaves the terminal in at its prompt

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for pid, _, session in list(_processes()):
            if session == self.shell.pid:
                os.kill(pid, signal.SIGKILL)
        self.shell.wait(TIMEOUT)
        shutil.rmtree(self.rc_dir)
        self.close()

    def running(self):
        return self.shell.poll() is None

    def expect(self, pattern):
        """Reads on until `pattern` appears after what was expected last."""
        match = self.read_until(re.compile(pattern, re.S), start=self.seen)
        self.seen = match.end()
        return match

    def type(self, line):
        self.send(line.encode() + b"\n")

    def status(self):
        """$? of the last command, once the shell is back at its prompt."""
        self.type("echo @status $?")
        status = int(self.expect(rb"@status (\d+)\n").group(1))
        self.expect(re.escape(self.PROMPT))
        return status

    def job(self):
        """The pid of the shell's one child, the job it runs."""
        found = []
        self.wait_until(lambda: found.extend(pid for pid, parent, _ in _processes()
                                             if parent == self.shell.pid) or found, "a job")
        return found[0]


def in_key_mode(mode):
    """Canonical mode, echo and the extended keys off, signal keys on, one
    byte at a time."""
    lflag, cc = mode[3], mode[6]
    return (not lflag & (termios.ICANON | termios.ECHO | termios.IEXTEN) and lflag & termios.ISIG
            and cc[termios.VMIN] in (1, b"\x01") and cc[termios.VTIME] in (0, b"\x00"))


def adopt_orphans():
    """Makes this process the one that orphaned descendants are given to, so
    that it can wait for a program whose parent has died, and see how it
    ended (Linux's PR_SET_CHILD_SUBREAPER)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:
        skip("this system cannot hand orphans to the test (prctl PR_SET_CHILD_SUBREAPER)")


def wait_until(predicate, what, timeout=None, gone=lambda: False, state=lambda: ""):
    """Waits until `predicate()` holds, for `timeout` (a step's) at most;
    fails the test naming `what`, at once once `gone()` holds, with
    `state()` said too."""
    deadline = time.monotonic() + (timeout or step_timeout())
    while not predicate():
        if time.monotonic() > deadline or gone():
            raise AssertionError(f"{what} did not happen; {state()}")
        time.sleep(0.01)


def wait_for_orphan(pid):
    """The exit status of `pid`, a descendant given to this process, or
    minus the signal that ended it."""
    deadline = time.monotonic() + step_timeout()
    while time.monotonic() < deadline:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:  # its parent is still dying, and has not handed it on yet
            done = 0
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    raise AssertionError(f"process {pid} still running (state {process_state(pid)})")


def read_bounded(stream, size=None, timeout=TIMEOUT):
    """Reads `size` bytes from a pipe, or everything up to its end when size
    is None; fails the test if that takes longer than the timeout."""
    deadline = time.monotonic() + timeout
    data = b""
    while size is None or len(data) < size:
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([stream], [], [], max(remaining, 0))
        if not ready:
            raise AssertionError(f"pipe still open after {timeout} s; read {data!r}")
        chunk = os.read(stream.fileno(), 4096 if size is None else size - len(data))
        if not chunk:
            break
        data += chunk
    return data
