"""The program on a terminal: the lines come first, then the prompt, and one
key ends the wait. On POSIX, where the program does the wait itself, also
that the terminal is left exactly as it was found (or as the user set it
while the program was stopped), whichever way the program ends, stops or
resumes, and that it ends as the signal that ended it would have."""

import contextlib
import copy
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import at_a_call
import program
import suite
import terminals
from suite import options


def wait_for_prompt(test, terminal):
    """Waits until the lines and then the prompt are out and the program
    waits for its key."""
    # Ten address lines, then more text on the terminal: the prompt.
    line = program.line_pattern(b"\n").pattern
    lines_then_prompt = re.compile(b"^(?P<lines>(?:" + line + b"){%d})(?P<prompt>.*\\S)" % program.ITERATIONS, re.S)
    match = terminal.read_until(lines_then_prompt)
    program.check_addresses(test, program.parse_lines(match.group("lines").replace(b"\n", program.newline())))
    if options.platform == "posix":
        test.assertEqual(match.group("prompt"), program.POSIX_PROMPT.rstrip())
        terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
    test.assertTrue(terminal.running(), "not waiting for a key")


def check_key_ends_it(test, terminal, mode=None):
    """One key ends the wait: status 0, the newline after the prompt, and the
    terminal in `mode` (as found, unless given)."""
    terminal.send(b"k")
    test.assertEqual(terminal.wait(), 0)
    test.assertTrue(terminal.drain().endswith(program.POSIX_PROMPT + b"\n"), terminal.output)
    test.assertEqual(terminal.mode(), terminal.original_mode if mode is None else mode)


def send_key_or_signal(terminal, key, signal_number):
    """Types `key`, the one that sends the signal, or where it is None
    sends `signal_number` itself."""
    if key is None:
        terminal.signal(signal_number)
    else:
        terminal.send(key)


def changed_mode(mode):
    """`mode` as a user might change it with stty: kill echoed as a newline."""
    changed = list(mode)
    changed[3] ^= termios.ECHOK
    return changed


def signals(*names):
    """The signals of `names` that this system has."""
    return [getattr(signal, name) for name in names if hasattr(signal, name)]


def with_blocked(*blocked):
    """The program started with `blocked` signals blocked, as a parent may
    leave them across the exec."""
    numbers = ",".join(str(int(number)) for number in blocked)
    start = ("import os, sys, signal; signal.pthread_sigmask(signal.SIG_BLOCK, {%s}); "
             "os.execv(sys.argv[1], sys.argv[1:])" % numbers)
    return [sys.executable, "-c", start] + program.command()


def calls_with_a_key(test, log, before=()):
    """The program's calls, as the library numbers them, in a run that a
    key ends."""
    with terminals.Terminal(whole_command=at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}", before=before)) as terminal:
        wait_for_prompt(test, terminal)
        terminal.send(b"k")
        test.assertEqual(terminal.wait(), 0)
    return at_a_call.calls_logged(log)


class OneKey(unittest.TestCase):
    def test_one_key_ends_the_wait(self):
        keys = [b"q", b" "]
        if options.platform == "posix":
            keys += [b"\x04", b"\x1b"]  # Ctrl-D and Escape are keys like any other
        for key in keys:
            with self.subTest(key=key), terminals.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.send(key)
                self.assertEqual(terminal.wait(), 0)
                output = terminal.drain()
                if options.platform == "posix":
                    # No echo of the key; the newline after the prompt ends the output.
                    self.assertTrue(output.endswith(program.POSIX_PROMPT + b"\n"), output)
                    self.assertEqual(terminal.mode(), terminal.original_mode)


class PosixCase(unittest.TestCase):
    def setUp(self):
        if options.platform != "posix":
            self.skipTest("the Windows console needs no handler of the program's")


# A paste as a terminal multiplexer delivers it, in pieces, ending in a
# command the shell would run if any of it were left.
PASTE = b"x" * 20000 + b"\necho PASTE-LEAKED\n"
# The program's time for the rest of a key, from its last byte, in seconds.
KEYSEQ_TIMEOUT = 0.1


class KeyReadWhole(PosixCase):
    def test_every_byte_of_one_key_is_read(self):
        # (name, the pieces the bytes arrive in, seconds between pieces):
        # pieces well inside the keyseq timeout, a tenth of a second from
        # the last byte.
        keys = [
            ("Up", [b"\x1b[A"], 0), ("F5", [b"\x1b[15~"], 0), ("F1", [b"\x1bOP"], 0),
            ("Alt-x", [b"\x1bx"], 0), ("two-byte character", ["é".encode()], 0),
            ("three-byte character", ["€".encode()], 0), ("four-byte character", ["\U0001F600".encode()], 0),
            ("pasted text", [b"echo pasted"], 0),
            ("Up, Escape first", [b"\x1b", b"[A"], 0.04),
            ("two-byte character split", [b"\xc3", b"\xa9"], 0.04),
            ("paste in ten pieces", [b"echo %d    " % n for n in range(10)], 0.001),
            # Longer in all than the timeout: it runs from the last byte.
            ("paste in eight pieces 40 ms apart", [b"echo %d    " % n for n in range(8)], 0.04),
            ("paste of 20,000 bytes", [PASTE[i:i + 1000] for i in range(0, len(PASTE), 1000)], 0.005),
        ]
        for name, pieces, gap in keys:
            with self.subTest(name):
                for attempt in range(3):
                    with terminals.Terminal() as terminal:
                        wait_for_prompt(self, terminal)
                        if terminal.send_in_pieces(pieces, gap) >= KEYSEQ_TIMEOUT and attempt < 2:
                            continue  # a busy machine held the typist past the timeout: no such case
                        self.assertEqual(terminal.wait(), 0)
                        self.assertEqual(terminal.mode(), terminal.original_mode)
                        self.assertEqual(terminal.pending_input(), b"", "left for the next reader")
                        break

    def test_key_over_once_the_keyseq_timeout_has_passed(self):
        # An Escape alone ends the wait once the keyseq timeout has passed;
        # the rest, typed after that, is no part of the key but left for the
        # next reader.
        with terminals.Terminal() as terminal:
            wait_for_prompt(self, terminal)
            terminal.send(b"\x1b")
            self.assertEqual(terminal.wait(), 0)
            terminal.send(b"[A")
            self.assertEqual(terminal.pending_input(), b"[A", "left for the next reader")

    def test_read_minimum_and_time_found_are_restored(self):
        # The terminal found with a read minimum and time of its own, other
        # than cbreak mode's.
        line = ["sh", "-c", 'stty min 4 time 2 && exec "$0"', os.path.abspath(options.exe)]
        with terminals.Terminal(whole_command=line) as terminal:
            wait_for_prompt(self, terminal)
            expected = copy.deepcopy(terminal.original_mode)
            expected[6][termios.VMIN], expected[6][termios.VTIME] = b"\x04", b"\x02"
            check_key_ends_it(self, terminal, expected)

    def test_wake_ups_do_not_stretch_the_rest_of_a_key(self):
        # The time for the rest of a key runs from its last byte: an Escape
        # ends the wait even while SIGCONTs keep waking the program.
        with terminals.Terminal() as terminal:
            wait_for_prompt(self, terminal)
            terminal.send(b"\x1b")
            deadline = time.monotonic() + program.step_timeout()
            while terminal.running() and time.monotonic() < deadline:
                with contextlib.suppress(ProcessLookupError):  # ended and gone meanwhile
                    terminal.signal(signal.SIGCONT)
                time.sleep(0.02)
            self.assertFalse(terminal.running(), "still waiting for the rest of the key")
            self.assertEqual(terminal.wait(), 0)
            self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_terminal_on_standard_input_is_enough(self):
        # Standard input is the controlling terminal: the one-key wait needs
        # no more descriptors than the loader did to start it, and no
        # /dev/tty to open one from, nor one that is a terminal. Typed into
        # a line read, "ls" would be echoed and wait for Enter. With
        # standard output closed, the descriptors the program opens itself
        # must not take its place: the prompt is lost, the wait the same.
        empty = tempfile.mkdtemp(prefix="blockleak-no-dev-")
        self.addCleanup(os.rmdir, empty)

        def bound_over(source, target):
            return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', source, target,
                    *program.command()]

        cases = [("no descriptor to spare", {"nofile": 4}),
                 ("standard output closed", {"whole_command": ["sh", "-c", 'exec "$0" >&-',
                                                               *program.command()]}),
                 ("no /dev/tty", {"whole_command": bound_over(empty, "/dev")}),
                 ("/dev/tty not a terminal", {"whole_command": bound_over(os.devnull, "/dev/tty")})]
        for name, settings in cases:
            with self.subTest(name):
                if "unshare" in settings.get("whole_command", ()):
                    self.require_namespaces(empty)
                with terminals.Terminal(**settings) as terminal:
                    if name == "standard output closed":
                        terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                    else:
                        wait_for_prompt(self, terminal)
                    terminal.send(b"ls")
                    self.assertEqual(terminal.wait(), 0)
                    if name == "standard output closed":
                        self.assertEqual(terminal.drain(), b"", "output with standard output closed")
                    self.assertEqual(terminal.mode(), terminal.original_mode)
                    self.assertEqual(terminal.pending_input(), b"", "left for the next reader")

    def test_stop_after_another_reader_took_the_key_without_dev_tty(self):
        # Another reader takes the key between the program's sleep and its
        # read: without /dev/tty the terminal opened again by name is read,
        # never stuck, and Ctrl-Z stops the program, the terminal as found.
        # Without /proc too, standard input itself is read, and the stop
        # still reaches it, with the terminal left in cbreak mode then.
        empty = tempfile.mkdtemp(prefix="blockleak-no-dev-")
        self.addCleanup(os.rmdir, empty)
        self.require_namespaces(empty)
        logs = tempfile.mkdtemp(prefix="blockleak-calls-")
        self.addCleanup(shutil.rmtree, logs)
        read = [number for number, name, _ in calls_with_a_key(self, os.path.join(logs, "key.log"))
                if name == "read"][0]
        hide = 'mount --bind "$0" /dev && { [ "$1" = dev ] || mount --bind "$0" /proc; } && shift && exec "$@"'
        for hidden, stopped_mode in [("dev", "found"), ("dev and proc", "cbreak")]:
            with self.subTest(f"no {hidden}"):
                log = os.path.join(logs, f"{hidden}.log")
                command = at_a_call.command(f"BLOCKLEAK_SIGNAL_AT={read} 0 steal", f"BLOCKLEAK_SIGNAL_LOG={log}",
                                            before=["unshare", "--mount", "sh", "-c", hide, empty, hidden.split()[-1]])
                with terminals.Terminal(whole_command=command) as terminal:
                    wait_for_prompt(self, terminal)
                    terminal.send(b"k")
                    terminal.wait_until(lambda: at_a_call.logged(log, "read", None)
                                        and program.system_call(terminal.pid) in ("ppoll", "read"),
                                        "the program waiting again once the key was taken")
                    terminal.send(b"\x1a")
                    self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
                    if stopped_mode == "found":
                        self.assertEqual(terminal.mode(), terminal.original_mode)
                    else:
                        self.assertTrue(terminals.in_cbreak_mode(terminal.mode()))
                    terminal.signal(signal.SIGCONT)
                    terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
                    check_key_ends_it(self, terminal)

    def test_stop_without_the_stop_signal_descriptor(self):
        # Where signalfd is refused, the stop signals are left unblocked:
        # Ctrl-Z stops the program at once, in cbreak mode, as SIGSTOP
        # does, and after SIGCONT the wait goes on.
        with terminals.Terminal(whole_command=at_a_call.command("BLOCKLEAK_NO_SIGNALFD=1")) as terminal:
            wait_for_prompt(self, terminal)
            terminal.send(b"\x1a")
            self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
            self.assertTrue(terminals.in_cbreak_mode(terminal.mode()))
            terminal.signal(signal.SIGCONT)
            check_key_ends_it(self, terminal)

    def require_namespaces(self, empty):
        probe = subprocess.run(["unshare", "--mount", "mount", "--bind", empty, "/dev"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=program.step_timeout(),
                               check=False) if shutil.which("unshare") else None
        if probe is None or probe.returncode != 0:
            why = "unshare is not installed" if probe is None else probe.stderr.decode().strip()
            suite.skip(f"no mount namespace with an empty /dev here ({why})")


class EndingSignals(PosixCase):
    def test_signal_ends_it_as_its_default_would_and_restores_the_terminal(self):
        typed = [("Ctrl-C", signal.SIGINT, b"\x03"), ("Ctrl-\\", signal.SIGQUIT, b"\x1c")]
        sent = signals("SIGTERM", "SIGHUP", "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGABRT", "SIGSEGV",
                       "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP", "SIGSYS", "SIGXCPU", "SIGXFSZ",
                       "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSTKFLT")
        cases = typed + [(signal.Signals(number).name, number, None) for number in sent]
        for name, signal_number, key in cases:
            with self.subTest(name), terminals.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                send_key_or_signal(terminal, key, signal_number)
                self.assertEqual(terminal.wait(), -signal_number)
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_first_of_two_ending_signals_wins(self):
        # Sent close together, both are often pending when the program
        # looks; sent while it is stopped (by SIGSTOP, or by SIGTTIN in the
        # background, where it reads without sleeping first), both always
        # are. It dies by the first, as it would without the wait: the kernel
        # too delivers the lower-numbered of two pending signals first.
        hows = [("close together", False, None), ("while stopped", False, signal.SIGSTOP),
                ("while stopped in the background", True, signal.SIGTTIN)]
        for first, second in [(signal.SIGHUP, signal.SIGTERM), (signal.SIGINT, signal.SIGUSR2),
                              (signal.SIGQUIT, signal.SIGALRM)]:
            for how, background, stop in hows:
                with self.subTest(how, first=first.name, second=second.name), \
                        terminals.Terminal(background=background) as terminal:
                    if background:
                        terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
                    else:
                        wait_for_prompt(self, terminal)
                    if stop == signal.SIGSTOP:
                        terminal.signal(signal.SIGSTOP)
                    if stop is not None:
                        self.assertEqual(terminal.next_stop(), stop)
                    terminal.signal(first)
                    # Not stopped, the program may already have ended by the
                    # first when the second is sent: the first has won then.
                    with contextlib.suppress(ProcessLookupError):
                        terminal.signal(second)
                    if stop is not None:
                        terminal.signal(signal.SIGCONT)
                    self.assertEqual(terminal.wait(), -first)
                    self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_lines_reach_a_file_whatever_ends_the_wait(self):
        # A heap snapshot taken while the program waits is matched against
        # the addresses; ending it with Ctrl-C must not lose them.
        def stop_then_kill(terminal):
            terminal.send(b"\x1a")
            self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
            terminal.signal(signal.SIGTERM)
            terminal.signal(signal.SIGCONT)

        cases = [("key", 0, lambda t: t.send(b"k")), ("Ctrl-C", signal.SIGINT, lambda t: t.send(b"\x03")),
                 ("SIGTERM", signal.SIGTERM, lambda t: t.signal(signal.SIGTERM)),
                 ("SIGTERM while stopped", signal.SIGTERM, stop_then_kill)]
        for name, signal_number, end in cases:
            path = os.path.join(tempfile.mkdtemp(prefix="blockleak-lines-"), "lines.txt")
            self.addCleanup(shutil.rmtree, os.path.dirname(path))
            with self.subTest(name), terminals.Terminal(stdout=path) as terminal:
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                end(terminal)
                self.assertEqual(terminal.wait(), -signal_number)
                with open(path, "rb") as lines:
                    before, rows = program.split_after_prompt(lines.read())
                program.check_addresses(self, rows)
                # The newline after the prompt only when a key ended the wait.
                self.assertEqual(before, program.POSIX_PROMPT + b"\n" * (signal_number == 0))
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_ending_signal_while_output_is_stopped(self):
        # Ctrl-S stops the terminal's output, so the newline after the key
        # waits to be written, as any write would: SIGTERM ends the program
        # there at once, the terminal restored, and the first signal sent is
        # the one it dies by. Ctrl-Q lets the output go again.
        cases = [("Ctrl-S, a key, SIGTERM", b"k", signal.SIGTERM),
                 ("Ctrl-S, a key, SIGTERM, SIGHUP", b"k", signal.SIGTERM, signal.SIGHUP)]
        for name, key, *sent in cases:
            with self.subTest(name), terminals.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.send(b"\x13" + key)
                terminal.wait_until(lambda: terminal.mode() == terminal.original_mode, "the terminal restored")
                for signal_number in sent:
                    with contextlib.suppress(ProcessLookupError):
                        terminal.signal(signal_number)
                try:
                    self.assertEqual(terminal.wait(), -sent[0])
                finally:
                    terminal.send(b"\x11")
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_ending_signal_as_the_wait_ends(self):
        # The hang-up ends the read and sends SIGHUP at once: the program
        # must die by the signal, not end as if a key had come. Its lines
        # go to a file, as the terminal is gone.
        path = os.path.join(tempfile.mkdtemp(prefix="blockleak-lines-"), "lines.txt")
        self.addCleanup(shutil.rmtree, os.path.dirname(path))
        # With SIGHUP ignored the hang-up alone ends the wait, which must
        # not spin on a terminal that reports nothing but the hang-up.
        cases = [("hang-up", lambda t: t.hang_up(), -signal.SIGHUP, ()),
                 ("hang-up, SIGHUP ignored", lambda t: t.hang_up(), 0, [signal.SIGHUP]),
                 ("key, then SIGTERM", lambda t: (t.send(b"k"), t.signal(signal.SIGTERM)), -signal.SIGTERM, ())]
        for name, end, status, ignore in cases:
            with self.subTest(name), terminals.Terminal(leader=True, stdout=path, ignore=ignore) as terminal:
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                end(terminal)
                self.assertEqual(terminal.wait(), status)
                with open(path, "rb") as lines:
                    program.check_addresses(self, program.split_after_prompt(lines.read())[1])

    def test_session_leader_dying(self):
        # The shell that leads the session dies: the program loses its
        # controlling terminal and gets SIGHUP, and must still give the
        # terminal back before it dies by the signal.
        terminals.adopt_orphans()
        for signal_number in (signal.SIGKILL, signal.SIGHUP):
            with self.subTest(signal.Signals(signal_number).name), terminals.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.launcher.send_signal(signal_number)
                self.assertEqual(terminals.wait_for_orphan(terminal.pid), -signal.SIGHUP)
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_signal_that_ends_nothing_leaves_the_wait_on(self):
        # SIGPIPE the program ignores itself: a broken pipe must not end it.
        for signal_number in signals("SIGWINCH", "SIGCHLD", "SIGURG", "SIGCONT", "SIGPIPE"):
            with self.subTest(signal.Signals(signal_number).name), terminals.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.signal(signal_number)
                self.assertTrue(terminals.in_cbreak_mode(terminal.mode()))
                check_key_ends_it(self, terminal)

    def test_signal_ignored_from_the_start_stays_ignored(self):
        cases = [("Ctrl-C", signal.SIGINT, b"\x03"), ("Ctrl-\\", signal.SIGQUIT, b"\x1c"),
                 ("Ctrl-Z", signal.SIGTSTP, b"\x1a"), ("SIGTERM", signal.SIGTERM, None),
                 ("SIGHUP", signal.SIGHUP, None), ("SIGUSR1", signal.SIGUSR1, None)]
        for name, signal_number, key in cases:
            with self.subTest(name), terminals.Terminal(ignore=[signal_number]) as terminal:
                wait_for_prompt(self, terminal)
                send_key_or_signal(terminal, key, signal_number)
                # Had the signal acted, the program would have ended (or
                # stopped) before it read the key that follows.
                check_key_ends_it(self, terminal)


class ChangedFromOutside(PosixCase):
    def test_pager_on_the_same_terminal_keeps_its_mode(self):
        # `blockleak | less`: the pager's mode has cbreak mode's fields off
        # too, but is the pager's; the program must not put line mode and
        # echo back under it.
        pipeline = ["sh", "-c", '"$0" | "$1" -c "$2"', os.path.abspath(options.exe), sys.executable, _PAGER]
        with terminals.Terminal(whole_command=pipeline) as terminal:
            terminal.read_until(re.compile(b"@pager@"))
            terminal.send(b"k")
            self.assertEqual(terminal.wait(), 0, "the pager's mode was changed under it")

    def test_setting_changed_while_it_waits_is_kept(self):
        # As `stty -F /dev/pts/N ...` from another terminal does it: the mode
        # read, one setting changed, written back; the program's own changes
        # go, the other one stays. A SIGCONT wakes the program to look at
        # the mode before the key comes.
        def without_flow_control(mode):
            mode[0] &= ~termios.IXON

        def interrupt_on_ctrl_x(mode):
            mode[6][termios.VINTR] = b"\x18"

        def erase_on_ctrl_h(mode):
            mode[6][termios.VERASE] = b"\x08"

        def read_minimum_of_four(mode):
            # An int in cbreak mode, a byte in line mode, as Python gives them.
            mode[6][termios.VMIN] = 4 if isinstance(mode[6][termios.VMIN], int) else b"\x04"

        # With a read minimum of four, one key would not wake the program:
        # only the woken case, where it sets its own minimum again.
        cases = [(change, wake) for change in (without_flow_control, interrupt_on_ctrl_x, erase_on_ctrl_h)
                 for wake in (False, True)] + [(read_minimum_of_four, True)]
        for change, wake in cases:
            with self.subTest(change.__name__, woken=wake), terminals.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                mode = terminal.mode()
                change(mode)
                terminal.set_mode(mode)
                if wake:
                    terminal.signal(signal.SIGCONT)
                expected = copy.deepcopy(terminal.original_mode)
                change(expected)
                check_key_ends_it(self, terminal, expected)


class ForegroundGivenAway(PosixCase):
    def test_key_for_another_group_in_front_is_left_to_it(self):
        # Another process group takes the terminal while the program waits,
        # and a key comes: it is that group's, and the program, now in the
        # background, stops on its read with the terminal as found. Given
        # the terminal back and continued, it takes the key.
        directory = tempfile.mkdtemp(prefix="blockleak-giver-")
        self.addCleanup(shutil.rmtree, directory)
        pid_file = os.path.join(directory, "pid")
        giver = [sys.executable, "-c", _FOREGROUND_GIVER, pid_file] + program.command()
        with terminals.Terminal(whole_command=giver) as terminal:
            wait_for_prompt(self, terminal)
            terminal.wait_until(lambda: os.path.exists(pid_file), "the program's pid written")
            with open(pid_file, encoding="ascii") as kept:
                pid = int(kept.read())
            terminal.signal(signal.SIGUSR1)
            terminal.wait_until(lambda: len(set(foreground_group(pid))) == 2, "another group in front")
            terminal.send(b"k")
            terminal.wait_until(lambda: program.process_state(pid) in ("T", "Z", None), "the program stopped")
            self.assertEqual(program.process_state(pid), "T", "ended with the key of another group")
            self.assertEqual(terminal.mode(), terminal.original_mode)
            terminal.signal(signal.SIGUSR2)
            self.assertEqual(terminal.wait(), 0)
            self.assertEqual(terminal.mode(), terminal.original_mode)
            self.assertEqual(terminal.pending_input(), b"", "left for the next reader")


class StopAndContinue(PosixCase):
    def test_stopped_with_the_terminal_as_found_and_resumed_in_cbreak_mode(self):
        cases = [("Ctrl-Z", signal.SIGTSTP, lambda t: t.send(b"\x1a")),
                 ("SIGTSTP", signal.SIGTSTP, lambda t: t.signal(signal.SIGTSTP)),
                 ("SIGTTIN", signal.SIGTTIN, lambda t: t.signal(signal.SIGTTIN)),
                 ("SIGTTOU", signal.SIGTTOU, lambda t: t.signal(signal.SIGTTOU)),
                 # SIGSTOP cannot be caught: the terminal stays in cbreak mode
                 # while stopped, so the user's change is what the shell
                 # would do, give itself echo and line mode back.
                 ("SIGSTOP", signal.SIGSTOP, lambda t: t.signal(signal.SIGSTOP))]
        # SIGCONT, the wait's cue to set cbreak mode again, started ignored, or
        # blocked by the parent before the exec.
        cases = [(name, signal_number, stop, (), None) for name, signal_number, stop in cases]
        cases += [("SIGSTOP, SIGCONT ignored", signal.SIGSTOP, lambda t: t.signal(signal.SIGSTOP), [signal.SIGCONT],
                   None),
                  ("SIGSTOP, SIGCONT blocked", signal.SIGSTOP, lambda t: t.signal(signal.SIGSTOP), (),
                   with_blocked(signal.SIGCONT))]
        for name, signal_number, stop, ignore, whole_command in cases:
            with self.subTest(name), terminals.Terminal(ignore=ignore, whole_command=whole_command) as terminal:
                wait_for_prompt(self, terminal)
                stop(terminal)
                self.assertEqual(terminal.next_stop(), signal_number)
                if signal_number != signal.SIGSTOP:
                    self.assertEqual(terminal.mode(), terminal.original_mode, "stopped in cbreak mode")
                # The user changes the terminal while the program is stopped;
                # what fg does for a job that is still the terminal's foreground.
                users_mode = changed_mode(terminal.original_mode)
                terminal.set_mode(users_mode)
                terminal.signal(signal.SIGCONT)
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
                if signal_number != signal.SIGSTOP:
                    # A second stop, after the first fg, restores as the first.
                    stop(terminal)
                    self.assertEqual(terminal.next_stop(), signal_number)
                    self.assertEqual(terminal.mode(), users_mode, "stopped in cbreak mode the second time")
                    terminal.signal(signal.SIGCONT)
                    terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
                self.assertTrue(terminal.running())
                check_key_ends_it(self, terminal, users_mode)

    def test_ending_signal_while_stopped(self):
        # What the shell's kill does to a stopped job: the signal, then SIGCONT.
        with terminals.Terminal() as terminal:
            wait_for_prompt(self, terminal)
            terminal.send(b"\x1a")
            self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
            terminal.signal(signal.SIGTERM)
            terminal.signal(signal.SIGCONT)
            self.assertEqual(terminal.wait(), -signal.SIGTERM)
            self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_bursts_of_stop_and_continue(self):
        with terminals.Terminal() as terminal:
            wait_for_prompt(self, terminal)
            for _ in range(2000):
                terminal.signal(signal.SIGTSTP)
                terminal.signal(signal.SIGCONT)
            # The last signal was SIGCONT: running, and waiting in cbreak mode.
            terminal.wait_until(lambda: not terminal.stopped() and terminals.in_cbreak_mode(terminal.mode()),
                                "running in cbreak mode after the burst")
            check_key_ends_it(self, terminal)
        for attempt in range(10):
            with self.subTest(stop_after_the_key=attempt), terminals.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.send(b"k")
                try:
                    terminal.signal(signal.SIGTSTP)
                except ProcessLookupError:
                    pass  # ended and gone already
                # The stop comes before the key is read or after it (or, on a
                # slow day, after the program has ended): either way the
                # program stops with the terminal as found, and ends with
                # status 0 once continued.
                stop = terminal.next_stop(or_end=True)
                if stop is not None:
                    self.assertEqual(stop, signal.SIGTSTP)
                    self.assertEqual(terminal.mode(), terminal.original_mode)
                    terminal.signal(signal.SIGCONT)
                self.assertEqual(terminal.wait(), 0)
                self.assertEqual(terminal.mode(), terminal.original_mode)


class UnusualStarts(PosixCase):
    def test_many_descriptors_left_open(self):
        # The program's own descriptors then lie at 1024 and above, past
        # where select's sets end: a stop and a key still work.
        for highest in (1023, 1500):
            with self.subTest(highest=highest), terminals.Terminal(
                    whole_command=program.with_descriptors_open(program.command(), highest)) as terminal:
                wait_for_prompt(self, terminal)
                terminal.signal(signal.SIGTSTP)
                self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
                self.assertEqual(terminal.mode(), terminal.original_mode)
                terminal.signal(signal.SIGCONT)
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
                check_key_ends_it(self, terminal)

    def test_nonblocking_terminal_is_waited_on(self):
        with terminals.Terminal(nonblocking=True) as terminal:
            wait_for_prompt(self, terminal)
            check_key_ends_it(self, terminal)

    def test_background_start_leaves_the_terminal_alone(self):
        cases = [("as from a shell", []),
                 ("SIGTTOU ignored", [signal.SIGTTOU])]
        for name, ignore in cases:
            with self.subTest(name), terminals.Terminal(ignore=ignore, background=True) as terminal:
                terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
                # Stopped by reading its terminal from the background, as any job is.
                self.assertEqual(terminal.next_stop(), signal.SIGTTIN)
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_background_start_that_may_not_read_ends_the_wait(self):
        # SIGTTIN ignored: the terminal cannot be read from the background.
        with terminals.Terminal(ignore=[signal.SIGTTIN, signal.SIGTTOU], background=True) as terminal:
            self.assertEqual(terminal.wait(), 0)
            self.assertTrue(terminal.drain().endswith(program.POSIX_PROMPT + b"\n"), terminal.output)
            self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_input_that_cannot_be_read_ends_the_wait(self):
        # The controlling terminal opened write-only (`0>/dev/tty`) polls
        # readable and takes cbreak mode, but cannot be read; nohup gives
        # the program a write-only /dev/null (and its output to nohup.out).
        # Either ends the wait at once, the terminal untouched.
        here = tempfile.mkdtemp(prefix="blockleak-nohup-")
        self.addCleanup(shutil.rmtree, here)
        exe = os.path.abspath(options.exe)
        cases = [("0>/dev/tty", ["sh", "-c", 'exec "$0" 0>/dev/tty', exe])]
        if shutil.which("nohup"):
            cases.append(("nohup", ["sh", "-c", 'cd "$1" && exec nohup "$0"', exe, here]))
        for name, whole_command in cases:
            with self.subTest(name), terminals.Terminal(whole_command=whole_command) as terminal:
                self.assertEqual(terminal.wait(), 0)
                self.assertEqual(terminal.mode(), terminal.original_mode)
                terminal.send(b"q")
                self.assertEqual(terminal.pending_input(), b"q", "the key a later reader should have")

    def test_typeahead_is_discarded(self):
        # What was typed before the prompt (a stray Enter, the next command)
        # is not the key: the wait goes on until a key pressed after it.
        # Input that is not a terminal keeps its bytes (test_input.py).
        with TypedAhead(b"ls\n") as terminal:
            terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
            terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
            time.sleep(0.4)  # well past the time allowed for the rest of a key
            self.assertTrue(terminal.running(), "the typed-ahead line ended the wait")
            check_key_ends_it(self, terminal)

    def test_typeahead_discarded_when_a_signal_breaks_the_change_off(self):
        # A signal (SIGCONT here) while the change to cbreak mode waits for
        # output to drain breaks it off before the type-ahead is thrown
        # away: the change must be made again, or the typed-ahead line ends
        # the wait.
        logs = tempfile.mkdtemp(prefix="blockleak-calls-")
        self.addCleanup(shutil.rmtree, logs)
        events = calls_with_a_key(self, os.path.join(logs, "key.log"))
        flush = [number for number, name, what in events if (name, what) == ("tcsetattr", "flush")][0]
        log = os.path.join(logs, "stalled.log")
        command = at_a_call.command(f"BLOCKLEAK_SIGNAL_AT={flush} {int(signal.SIGCONT)} stall",
                                    f"BLOCKLEAK_SIGNAL_LOG={log}")
        with TypedAhead(b"ls\n", whole_command=command) as terminal:
            terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
            terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
            self.assertEqual(at_a_call.logged(log, "tcsetattr", "flush"), 2, "the change to cbreak mode not made again")
            check_key_ends_it(self, terminal)
            self.assertEqual(terminal.pending_input(), b"", "left for the next reader")

    def test_small_stack_has_room_for_the_signal_handler(self):
        # A stack limit of 16 KiB, addresses not randomised, and the
        # environment padded until there is just room for the wait: a key
        # still ends it, and the handler of a signal, whose frame holds the
        # registers' whole state, must not overflow the stack.
        suite.require_tool("setarch", "to turn address randomisation off")
        shell = shutil.which("dash") or "sh"

        def small_stack(pad):
            return ["setarch", os.uname().machine, "-R", "env", "-i", "PAD=" + " " * pad,
                    shell, "-c", 'ulimit -s 16 && exec "$@"', "sh"] + program.command()

        def key_ends_it(pad):
            with terminals.Terminal(whole_command=small_stack(pad)) as terminal:
                try:
                    # Without room it ends at once, by SIGSEGV.
                    terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)), timeout=3)
                    terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                except AssertionError:
                    return False
                terminal.send(b"k")
                return terminal.wait() == 0

        # The largest pad, in steps of 100 bytes, at which a key ends the wait.
        low, high = 0, 160
        if not key_ends_it(low):
            self.skipTest("no room for the wait under a 16 KiB stack here at all")
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if key_ends_it(middle * 100) else (low, middle)
        for name, signal_number in [("SIGTERM", signal.SIGTERM), ("SIGTSTP, then SIGCONT", signal.SIGTSTP)]:
            with self.subTest(name, pad=low * 100), \
                    terminals.Terminal(whole_command=small_stack(low * 100)) as terminal:
                terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                terminal.signal(signal_number)
                if signal_number == signal.SIGTSTP:
                    self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
                    terminal.signal(signal.SIGCONT)
                    terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
                    check_key_ends_it(self, terminal)
                else:
                    self.assertEqual(terminal.wait(), -signal_number)
                    self.assertEqual(terminal.mode(), terminal.original_mode)


def bytes_read(pid):
    """How many bytes process `pid` has read so far, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/io", encoding="ascii") as io:
            return int(next(line for line in io if line.startswith("rchar:")).split()[1])
    except (FileNotFoundError, ProcessLookupError, StopIteration):
        return None


# Stands in for the program's parent, with SIGHUP ignored, so that it
# outlives the shell; writes the program's pid, then its status (minus
# the signal that ended it), each to a file of its own.
_STATUS_KEEPER = r"""
import os, signal, sys
signal.signal(signal.SIGHUP, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    os.execv(sys.argv[2], sys.argv[2:])
def keep(name, value):
    with open(os.path.join(sys.argv[1], name + ".new"), "w") as kept:
        kept.write(str(value))
    os.rename(os.path.join(sys.argv[1], name + ".new"), os.path.join(sys.argv[1], name))
keep("pid", pid)
keep("status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


class StatusKept:
    """A directory for what _STATUS_KEEPER writes."""

    def __enter__(self):
        self.directory = tempfile.mkdtemp(prefix="blockleak-status-")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.directory)

    def command(self):
        return [sys.executable, "-c", _STATUS_KEEPER, self.directory] + program.command()

    def _read(self, name, what):
        path = os.path.join(self.directory, name)
        program.wait_until(lambda: os.path.exists(path), what)
        with open(path, encoding="ascii") as kept:
            return int(kept.read())

    def pid(self):
        return self._read("pid", "the program started")

    def status(self):
        return self._read("status", "the program ended")


# A pager as less is one: it saves the terminal's mode once the program
# has set cbreak mode (which it takes for the original), sets a mode of its
# own, reads its input to the end, then says whether its mode was kept.
_PAGER = r"""
import os, sys, termios, time
tty = os.open("/dev/tty", os.O_RDWR)
deadline = time.monotonic() + 10
while termios.tcgetattr(tty)[3] & termios.ICANON and time.monotonic() < deadline:
    time.sleep(0.01)
saved = termios.tcgetattr(tty)
mode = termios.tcgetattr(tty)
mode[3] &= ~(termios.ICANON | termios.ECHO | termios.ECHOE | termios.ECHOK | termios.ECHONL)
termios.tcsetattr(tty, termios.TCSADRAIN, mode)
os.write(tty, b"@pager@")
sys.stdin.buffer.read()
kept = termios.tcgetattr(tty)[3] & (termios.ICANON | termios.ECHO) == 0
termios.tcsetattr(tty, termios.TCSADRAIN, saved)
sys.exit(0 if kept else 1)
"""


# Stands in for a session's job that hands the terminal to another process
# group while the program, its child, waits: SIGUSR1 puts a group of one
# sleeping process in front (tcsetpgrp, as a session leader's job control
# does), SIGUSR2 takes the terminal back and continues its own group. Writes
# the program's pid to a file; exits with its status.
_FOREGROUND_GIVER = r"""
import os, signal, sys
others = []
def give(*_):
    other = os.fork()
    if other == 0:
        os.setpgid(0, 0)
        while True:
            signal.pause()
    os.setpgid(other, other)
    others.append(other)
    os.tcsetpgrp(0, other)
def take_back(*_):
    os.tcsetpgrp(0, os.getpgrp())
    os.kill(others.pop(), signal.SIGKILL)
    os.killpg(os.getpgrp(), signal.SIGCONT)
# Out of front, this process still hands the terminal on, and its group
# shares the program's stops.
for number in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP):
    signal.signal(number, signal.SIG_IGN)
signal.signal(signal.SIGUSR1, give)
signal.signal(signal.SIGUSR2, take_back)
pid = os.fork()
if pid == 0:
    for number in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    os.execv(sys.argv[2], sys.argv[2:])
with open(sys.argv[1] + ".new", "w") as kept:
    kept.write(str(pid))
os.rename(sys.argv[1] + ".new", sys.argv[1])
while True:
    done, status = os.waitpid(pid, 0)
    if done == pid:
        break
sys.exit(os.waitstatus_to_exitcode(status) % 256)
"""


def foreground_group(pid):
    """The process group in front of the terminal of process `pid`, and
    that process's own."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[5]), int(fields[2])


class TypedAheadTerminal(terminals.PseudoTerminal):
    """A terminal with `typed` already in its input when the program starts."""

    def __init__(self):
        super().__init__()
        self.send(self.typed)


class TypedAhead(terminals.Terminal, TypedAheadTerminal):
    def __init__(self, typed, **settings):
        self.typed = typed
        super().__init__(**settings)


class FromAnInteractiveShell(PosixCase):
    """Job control as a user has it, from every shell installed. bash gives
    itself its own terminal mode back when a job stops or dies; dash does
    not, so there the terminal shows exactly what the program left."""

    def shells(self):
        found = [name for name in terminals.Shell.ARGUMENTS if shutil.which(name)]
        if not found:
            suite.skip(f"none of {', '.join(terminals.Shell.ARGUMENTS)} is installed")
        missing = [name for name in terminals.Shell.ARGUMENTS if name not in found]
        if missing:
            suite.skip_part(f"{', '.join(missing)} not installed: the shell cases ran under "
                            f"{', '.join(found)} only")
        return found

    def start(self, shell, line):
        shell.type(line)
        pid = shell.job()
        shell.wait_until(lambda: terminals.in_cbreak_mode(shell.mode()), "cbreak mode")
        return pid

    def start_then_ctrl_z(self, shell):
        """The program waiting in the foreground, then stopped by Ctrl-Z."""
        pid = self.start(shell, shlex.join(program.command()))
        shell.send(b"\x1a")
        shell.wait_until(lambda: program.process_state(pid) == "T", "stopping on Ctrl-Z")
        return pid

    def test_ctrl_z_then_kill(self):
        for name in self.shells():
            with self.subTest(shell=name), terminals.Shell(name) as shell:
                pid = self.start_then_ctrl_z(shell)
                self.assertEqual(shell.mode(), shell.shell_mode)
                # bash's kill continues a stopped job after the signal; with
                # dash, as for any stopped process, that is left to the user.
                shell.type("kill %1; kill -CONT %1 2>/dev/null")
                shell.wait_until(lambda: program.process_state(pid) in ("Z", None), "ending on kill %1")
                shell.type("jobs")
                shell.expect(rb"(?i)terminated")
                self.assertEqual(shell.mode(), shell.shell_mode)

    def test_shell_dies_while_it_waits(self):
        # bash sends its jobs SIGHUP itself when hung up; when killed, as
        # with dash either way, the kernel sends it as the session leader
        # dies. The program, which has lost its terminal by then, still
        # gives it back before it dies by SIGHUP. Its status is kept by a
        # parent of its own that outlives the shell: zsh would otherwise
        # reap the job itself, and the test could not tell how it ended.
        for name in self.shells():
            for signal_number in (signal.SIGKILL, signal.SIGHUP):
                with self.subTest(signal.Signals(signal_number).name, shell=name), terminals.Shell(name) as shell, \
                        StatusKept() as kept:
                    shell.type(shlex.join(kept.command()))
                    kept.pid()
                    shell.wait_until(lambda: terminals.in_cbreak_mode(shell.mode()), "cbreak mode")
                    shell.shell.send_signal(signal_number)
                    self.assertEqual(kept.status(), -signal.SIGHUP)
                    self.assertEqual(shell.mode(), shell.shell_mode)

    def test_key_then_ctrl_z_then_bg(self):
        # The key is read, and Ctrl-Z comes within the time for the rest of
        # it: continued in the background, the wait is over and it ends,
        # rather than stop again for terminal input.
        for name in self.shells():
            with self.subTest(shell=name), terminals.Shell(name) as shell:
                pid = self.start(shell, shlex.join(program.command()))
                before = bytes_read(pid)
                shell.send(b"k")
                shell.wait_until(lambda: bytes_read(pid) != before, "the key read")
                shell.send(b"\x1a")
                shell.wait_until(lambda: program.process_state(pid) in ("T", "Z", None), "stopping on Ctrl-Z")
                if program.process_state(pid) != "T":
                    continue  # ended before Ctrl-Z came: nothing to see on this (slow) run
                shell.expect(re.escape(shell.PROMPT))
                shell.type("bg")
                shell.wait_until(lambda: program.process_state(pid) in ("Z", None), "ending in the background")
                self.assertEqual(shell.mode(), shell.shell_mode)

    def shell_with_tostop(self, shell):
        """`stty tostop` in `shell`; the mode it leaves."""
        shell.type("stty tostop")
        shell.expect(re.escape(shell.PROMPT))
        return shell.mode()

    def test_final_newline_under_tostop(self):
        # A key, then a stop within the time for the rest of it (the library
        # sends SIGTSTP as the program sleeps for that), then bg: the wait
        # is over, and the final newline is written unless the kernel would
        # stop the write (standard output the terminal, SIGTTOU neither
        # ignored nor blocked), which would leave the program stopped.
        logs = tempfile.mkdtemp(prefix="blockleak-tostop-")
        self.addCleanup(shutil.rmtree, logs)
        sleep = [number for number, name, what in calls_with_a_key(self, os.path.join(logs, "key.log"))
                 if (name, what) == ("ppoll", "bounded")][0]
        lines = os.path.join(logs, "lines.txt")
        blocked = [sys.executable, "-c", "import os, sys, signal; signal.pthread_sigmask(signal.SIG_BLOCK, "
                   "{signal.SIGTTOU}); os.execv(sys.argv[1], sys.argv[1:])"]
        # (row, the redirection, SIGTTOU ignored by the shell, what runs
        # the program, how many newlines are written)
        to_file = f" > {shlex.quote(lines)}"
        rows = [("output the terminal", "", False, [], 0), ("output a file", to_file, False, [], 1),
                ("output the terminal, SIGTTOU ignored", "", True, [], 1),
                ("output a file, SIGTTOU ignored", to_file, True, [], 1),
                ("output the terminal, SIGTTOU blocked", "", False, blocked, 1)]
        name = self.shells()[0]
        for row, redirect, trap, before, newlines in rows:
            with self.subTest(row, shell=name), terminals.Shell(name) as shell:
                mode = self.shell_with_tostop(shell)
                log = os.path.join(logs, "row.log")
                with contextlib.suppress(FileNotFoundError):
                    os.remove(log)
                command = at_a_call.command(f"BLOCKLEAK_SIGNAL_AT={sleep} {int(signal.SIGTSTP)} before",
                                            f"BLOCKLEAK_SIGNAL_LOG={log}", before=before)
                line = shlex.join(command) + redirect
                if trap:
                    line = f"(trap '' TTOU; exec {line})"
                pid = self.start(shell, line)
                shell.send(b"k")
                shell.wait_until(lambda: program.process_state(pid) == "T", "stopping within the key")
                shell.expect(re.escape(shell.PROMPT))
                shell.type("bg")
                shell.wait_until(lambda: program.process_state(pid) in ("Z", None), "ending in the background")
                self.assertEqual(at_a_call.logged(log, "write", "1 1"), newlines, "final newlines written")
                self.assertEqual(shell.mode(), mode)

    def test_prompt_from_the_background_under_tostop(self):
        # Output suspended (Ctrl-S) as the prompt is about to be written,
        # Ctrl-Z, bg, output resumed: under tostop the prompt's write from
        # the background must stop the program on SIGTTOU, as any job's
        # would, and the prompt show only after fg.
        logs = tempfile.mkdtemp(prefix="blockleak-tostop-")
        self.addCleanup(shutil.rmtree, logs)
        events = calls_with_a_key(self, os.path.join(logs, "key.log"))
        prompt = [number for number, name, what in events if (name, what) == ("write", "1 32")][0]
        prompt_wait = [number for number, name, _ in events if name == "ppoll" and number < prompt][-1]
        name = self.shells()[0]
        with terminals.Shell(name) as shell:
            mode = self.shell_with_tostop(shell)
            log = os.path.join(logs, "prompt.log")
            command = at_a_call.command(f"BLOCKLEAK_SIGNAL_AT={prompt_wait} 0 suspend", f"BLOCKLEAK_SIGNAL_LOG={log}")
            pid = self.start(shell, shlex.join(command))
            shell.wait_until(lambda: program.system_call(pid) == "ppoll" and at_a_call.logged(log, "ppoll", None),
                             "the prompt waiting for output to resume")
            shell.send(b"\x1a")
            shell.wait_until(lambda: program.process_state(pid) == "T", "stopping on Ctrl-Z")
            shell.type("bg")
            termios.tcflow(shell.slave, termios.TCOON)  # what the library suspended; Ctrl-Q does not
            shell.wait_until(lambda: at_a_call.logged(log, "write", "1 32") and program.process_state(pid) == "T",
                             "stopping again on the prompt's write")
            self.assertNotIn(program.POSIX_PROMPT, shell.drain(), "the prompt written from the background")
            shell.type("fg")
            shell.expect(re.escape(program.POSIX_PROMPT))
            shell.wait_until(lambda: terminals.in_cbreak_mode(shell.mode()), "cbreak mode after fg")
            shell.send(b"k")
            shell.wait_until(lambda: program.process_state(pid) in ("Z", None), "ending on the key")
            self.assertEqual(shell.status(), 0)
            self.assertEqual(shell.mode(), mode)

    def test_ctrl_z_then_fg(self):
        for name in self.shells():
            with self.subTest(shell=name), terminals.Shell(name) as shell:
                self.start_then_ctrl_z(shell)
                shell.expect(re.escape(shell.PROMPT))
                shell.type("fg")
                shell.wait_until(lambda: terminals.in_cbreak_mode(shell.mode()), "cbreak mode after fg")
                shell.send(b"k")
                shell.expect(re.escape(b"\n" + shell.PROMPT))
                self.assertEqual(shell.status(), 0)
                self.assertEqual(shell.mode(), shell.shell_mode)

    def test_sigstop_then_sigcont(self):
        # Stopped by SIGSTOP from outside, the program cannot give the
        # terminal back; the shell takes it. SIGCONT from outside lets the
        # program run on in the background, where its read stops it again.
        # If nobody has changed the mode meanwhile, it gives the terminal
        # back first, so a shell that does not restore its own (dash) has
        # echo. If a job in the foreground has set a mode of its own (a line
        # editor's or a pager's: no line mode, no echo, no carriage-return
        # mapping), it must not put line mode and echo back into that mode,
        # where Enter would then end no line.
        def foreground_job_sets_its_mode(shell):
            # Quoted, so that only the output, not the echoed line, matches.
            shell.type("stty -icanon -echo -icrnl min 1 time 0 && echo @raw'' && sleep 20")
            shell.expect(rb"@raw\n")
            return shell.mode()

        cases = [("nobody's mode to keep", lambda shell: shell.shell_mode),
                 ("a foreground job's mode", foreground_job_sets_its_mode)]
        for case, meanwhile in cases:
            for name in self.shells():
                with self.subTest(case, shell=name), terminals.Shell(name) as shell:
                    pid = self.start(shell, shlex.join(program.command()))
                    os.kill(pid, signal.SIGSTOP)
                    shell.wait_until(lambda: program.process_state(pid) == "T", "stopping on SIGSTOP")
                    shell.expect(re.escape(shell.PROMPT))
                    expected = meanwhile(shell)
                    os.kill(pid, signal.SIGCONT)
                    shell.wait_until(lambda: program.process_state(pid) == "T" and shell.mode() == expected,
                                     "stopping on its read in the background, the mode as expected")

    def test_background_start_then_fg(self):
        command_line = shlex.join(program.command())
        for how in (command_line, f"(trap '' TTOU; exec {command_line})"):
            for name in self.shells():
                with self.subTest(how, shell=name), terminals.Shell(name) as shell:
                    shell.type(how + " &")
                    shell.expect(re.escape(program.POSIX_PROMPT))  # past the shell's prompt after the line
                    pid = shell.job()
                    shell.wait_until(lambda: program.process_state(pid) == "T", "stopping in the background")
                    self.assertEqual(shell.mode(), shell.shell_mode)
                    shell.type("fg")
                    shell.wait_until(lambda: terminals.in_cbreak_mode(shell.mode()), "cbreak mode after fg")
                    # Continued in front, the stop signals are held again
                    # once the read that stopped it has come back: Ctrl-Z
                    # restores the terminal first (dash, which gives itself
                    # no mode of its own back, shows what the program left).
                    shell.send(b"\x1a")
                    shell.wait_until(lambda: program.process_state(pid) == "T", "stopping on Ctrl-Z after fg")
                    self.assertEqual(shell.mode(), shell.shell_mode, "stopped in cbreak mode")
                    shell.type("fg")
                    shell.wait_until(lambda: terminals.in_cbreak_mode(shell.mode()), "cbreak mode after fg")
                    shell.send(b"k")
                    # Not the shell's next prompt: a busy shell prints its
                    # prompt after the start only once fg is echoed. A
                    # command typed before the program has ended would come
                    # within the keyseq timeout and be read as part of the key.
                    shell.wait_until(lambda: program.process_state(pid) in ("Z", None), "ending on the key")
                    self.assertEqual(shell.status(), 0)
                    self.assertEqual(shell.mode(), shell.shell_mode)


if __name__ == "__main__":
    suite.main()
