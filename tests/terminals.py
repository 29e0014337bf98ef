"""Driving the program on a pseudo-terminal: as a job the way a shell runs
it (Terminal), or from a real interactive shell (Shell). Every wait here is
bounded, so that a hang fails the test."""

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
import tempfile
import termios
import time
import traceback

import job_launcher
from program import TIMEOUT, command, process_state, step_timeout, wait_until
from suite import skip



def visible(output):
    """Terminal output without the escapes and carriage returns that a
    terminal layer (the line discipline, Wine's console) adds."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", output)


def _take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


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


class _Launcher:
    """tests/job_launcher.py, run in a fork of this process rather than in a
    Python of its own (whose start costs more CPU than most cases spend):
    a session of its own, the slave its standard streams, only the report
    descriptor kept besides, and signal handlers as a new Python's. Waited
    for as subprocess.Popen is."""

    def __init__(self, slave, take_terminal, report, settings, args):
        self.pid, self.returncode = os.fork(), None
        if self.pid == 0:
            status = 1
            try:
                status = self._run(slave, take_terminal, report, settings, args)
            except KeyboardInterrupt:  # as a Python ends on Ctrl-C: by the signal
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.kill(os.getpid(), signal.SIGINT)
            except BaseException:  # the fork never returns into the test
                traceback.print_exc()
            finally:
                os._exit(status)

    @staticmethod
    def _run(slave, take_terminal, report, settings, args):
        for descriptor in (0, 1, 2):
            os.dup2(slave, descriptor)
        os.setsid()
        if take_terminal:
            _take_terminal()
        kept = {0, 1, 2, report}
        for descriptor in [int(name) for name in os.listdir("/proc/self/fd")]:
            if descriptor not in kept:
                with contextlib.suppress(OSError):
                    os.close(descriptor)
        for number in signal.valid_signals():
            with contextlib.suppress(OSError, ValueError):
                if callable(signal.getsignal(number)) and signal.getsignal(number) is not signal.default_int_handler:
                    signal.signal(number, signal.SIG_DFL)
        return job_launcher.launch(report, settings, args)

    def poll(self):
        if self.returncode is None:
            try:
                done, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                done, status = self.pid, 0
            if done:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        delay = 0.0005
        while self.poll() is None:
            if deadline is not None and time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(f"the job launcher (pid {self.pid})", timeout)
            time.sleep(delay if deadline is None else min(delay, max(deadline - time.monotonic(), 0)))
            delay = min(2 * delay, 0.05)
        return self.returncode

    def send_signal(self, number):
        if self.poll() is None:
            os.kill(self.pid, number)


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
        ended = False
        while True:
            match = wanted.search(visible(self.output), start)
            if match:
                return match
            remaining = deadline - time.monotonic()
            if remaining <= 0 or ended:
                how = "the program has ended" if ended else "timed out"
                raise AssertionError(f"{wanted.pattern!r} not seen on the terminal ({how}); got {self.output!r}")
            # In short slices: the test keeps the slave open, so a program
            # that has died leaves no end of file to see, only silence.
            got = self._read_some(min(remaining, 0.05))
            if got is None:
                raise AssertionError(f"{wanted.pattern!r} not seen: every slave side closed; got {self.output!r}")
            if not got and not self.running():
                # What it wrote before it ended is in the terminal already.
                while self._read_some(0):
                    pass
                ended = True

    def drain(self):
        """Reads what the program wrote once it has ended."""
        while self._read_some(0.2):
            pass
        return visible(self.output)

    def _read_some(self, timeout):
        """True if it read something within `timeout`, False if not, None
        once every slave side is closed."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError as error:
            if error.errno == errno.EIO:  # every slave side closed
                return None
            raise
        self.output += data
        return True if data else None

    def send(self, data):
        """Types `data`, all of it, however much the terminal takes at a time."""
        deadline = time.monotonic() + step_timeout()
        while data:
            _, ready, _ = select.select([], [self.master], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise AssertionError(f"the terminal takes no more input; {len(data)} bytes left")
            data = data[os.write(self.master, data):]

    def send_in_pieces(self, pieces, gap):
        """Types each of `pieces` in turn, `gap` seconds apart. Returns the
        longest time from the start of one piece to the end of the next:
        at most that passed between the two on the program's side."""
        starts, ends = [], []
        for number, piece in enumerate(pieces):
            if number:
                time.sleep(gap)
            starts.append(time.monotonic())
            self.send(piece)
            ends.append(time.monotonic())
        return max((end - start for start, end in zip(starts, ends[1:])), default=0.0)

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
        self.launcher = _Launcher(self.slave, not leader, report_write, settings, whole_command or command())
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


def in_cbreak_mode(mode):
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
