"""The program on a terminal: the lines come first, then the prompt, and one
key ends the wait. On POSIX, where the program does the wait itself, also
that the terminal is left exactly as it was found (or as the user set it
while the program was stopped), whichever way the program ends, stops or
resumes, and that it ends as the signal that ended it would have."""

import os
import re
import shlex
import shutil
import signal
import termios
import unittest

import blockleak_test as bt
from blockleak_test import options


def wait_for_prompt(test, terminal):
    """Waits until the lines and then the prompt are out and the program
    waits for its key."""
    # Ten address lines, then more text on the terminal: the prompt.
    line = bt.line_pattern(b"\n").pattern
    lines_then_prompt = re.compile(b"^(?P<lines>(?:" + line + b"){10})(?P<prompt>.*\\S)", re.S)
    match = terminal.read_until(lines_then_prompt)
    bt.check_addresses(test, bt.parse_lines(match.group("lines").replace(b"\n", bt.newline())))
    if options.platform == "posix":
        test.assertEqual(match.group("prompt"), bt.POSIX_PROMPT.rstrip())
        terminal.wait_until(lambda: bt.in_key_mode(terminal.mode()), "key mode")
    test.assertTrue(terminal.running(), "not waiting for a key")


def check_key_ends_it(test, terminal, mode=None):
    """One key ends the wait: status 0, the newline after the prompt, and the
    terminal in `mode` (as found, unless given)."""
    terminal.send(b"k")
    test.assertEqual(terminal.wait(), 0)
    test.assertTrue(terminal.drain().endswith(bt.POSIX_PROMPT + b"\n"), terminal.output)
    test.assertEqual(terminal.mode(), terminal.original_mode if mode is None else mode)


def changed_mode(mode):
    """`mode` as a user might change it with stty: kill echoed as a newline."""
    changed = list(mode)
    changed[3] ^= termios.ECHOK
    return changed


def signals(*names):
    """The signals of `names` that this system has."""
    return [getattr(signal, name) for name in names if hasattr(signal, name)]


class OneKey(unittest.TestCase):
    def test_one_key_ends_the_wait(self):
        keys = [b"q", b" "]
        if options.platform == "posix":
            keys += [b"\x04", b"\x1b"]  # Ctrl-D and Escape are keys like any other
        for key in keys:
            with self.subTest(key=key), bt.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.send(key)
                self.assertEqual(terminal.wait(), 0)
                output = terminal.drain()
                if options.platform == "posix":
                    # No echo of the key; the newline after the prompt ends the output.
                    self.assertTrue(output.endswith(bt.POSIX_PROMPT + b"\n"), output)
                    self.assertEqual(terminal.mode(), terminal.original_mode)


class PosixCase(unittest.TestCase):
    def setUp(self):
        if options.platform != "posix":
            self.skipTest("the Windows console needs no handler of the program's")


class KeyReadWhole(PosixCase):
    def test_every_byte_of_one_key_is_read(self):
        keys = [
            ("Up", b"\x1b[A"), ("F5", b"\x1b[15~"), ("F1", b"\x1bOP"), ("Alt-x", b"\x1bx"),
            ("two-byte character", "é".encode()), ("three-byte character", "€".encode()),
            ("four-byte character", "\U0001F600".encode()), ("pasted text", b"echo pasted"),
        ]
        for name, key in keys:
            with self.subTest(name), bt.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.send(key)
                self.assertEqual(terminal.wait(), 0)
                self.assertEqual(terminal.mode(), terminal.original_mode)
                self.assertEqual(terminal.pending_input(), b"", "left for the next reader")


class EndingSignals(PosixCase):
    def test_signal_ends_it_as_its_default_would_and_restores_the_terminal(self):
        typed = [("Ctrl-C", signal.SIGINT, b"\x03"), ("Ctrl-\\", signal.SIGQUIT, b"\x1c")]
        sent = signals("SIGTERM", "SIGHUP", "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGABRT", "SIGSEGV",
                       "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP", "SIGSYS", "SIGXCPU", "SIGXFSZ",
                       "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSTKFLT", "SIGRTMIN", "SIGRTMAX")
        cases = typed + [(signal.Signals(number).name, number, None) for number in sent]
        for name, signal_number, key in cases:
            with self.subTest(name), bt.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                if key is None:
                    terminal.signal(signal_number)
                else:
                    terminal.send(key)
                self.assertEqual(terminal.wait(), -signal_number)
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_signal_that_ends_nothing_leaves_the_wait_on(self):
        # SIGPIPE the program ignores itself: a broken pipe must not end it.
        for signal_number in signals("SIGWINCH", "SIGCHLD", "SIGURG", "SIGCONT", "SIGPIPE"):
            with self.subTest(signal.Signals(signal_number).name), bt.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                terminal.signal(signal_number)
                self.assertTrue(bt.in_key_mode(terminal.mode()))
                check_key_ends_it(self, terminal)

    def test_signal_ignored_from_the_start_stays_ignored(self):
        cases = [("Ctrl-C", signal.SIGINT, b"\x03"), ("Ctrl-\\", signal.SIGQUIT, b"\x1c"),
                 ("Ctrl-Z", signal.SIGTSTP, b"\x1a"), ("SIGTERM", signal.SIGTERM, None),
                 ("SIGHUP", signal.SIGHUP, None), ("SIGUSR1", signal.SIGUSR1, None)]
        for name, signal_number, key in cases:
            with self.subTest(name), bt.Terminal(ignore=[signal_number]) as terminal:
                wait_for_prompt(self, terminal)
                if key is None:
                    terminal.signal(signal_number)
                else:
                    terminal.send(key)
                # Had the signal acted, the program would have ended (or
                # stopped) before it read the key that follows.
                check_key_ends_it(self, terminal)


class StopAndContinue(PosixCase):
    def test_stopped_with_the_terminal_as_found_and_resumed_in_key_mode(self):
        cases = [("Ctrl-Z", signal.SIGTSTP, lambda t: t.send(b"\x1a")),
                 ("SIGTSTP", signal.SIGTSTP, lambda t: t.signal(signal.SIGTSTP)),
                 ("SIGTTIN", signal.SIGTTIN, lambda t: t.signal(signal.SIGTTIN)),
                 ("SIGTTOU", signal.SIGTTOU, lambda t: t.signal(signal.SIGTTOU)),
                 # SIGSTOP cannot be caught: the terminal stays in key mode
                 # while stopped, so the user's change is what the shell
                 # would do, give itself echo and line mode back.
                 ("SIGSTOP", signal.SIGSTOP, lambda t: t.signal(signal.SIGSTOP))]
        for name, signal_number, stop in cases:
            with self.subTest(name), bt.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                stop(terminal)
                self.assertEqual(terminal.next_stop(), signal_number)
                if signal_number != signal.SIGSTOP:
                    self.assertEqual(terminal.mode(), terminal.original_mode, "stopped in key mode")
                # The user changes the terminal while the program is stopped;
                # what fg does for a job that is still the terminal's foreground.
                users_mode = changed_mode(terminal.original_mode)
                terminal.set_mode(users_mode)
                terminal.signal(signal.SIGCONT)
                terminal.wait_until(lambda: bt.in_key_mode(terminal.mode()), "key mode again")
                self.assertTrue(terminal.running())
                check_key_ends_it(self, terminal, users_mode)

    def test_ending_signal_while_stopped(self):
        # What the shell's kill does to a stopped job: the signal, then SIGCONT.
        with bt.Terminal() as terminal:
            wait_for_prompt(self, terminal)
            terminal.send(b"\x1a")
            self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
            terminal.signal(signal.SIGTERM)
            terminal.signal(signal.SIGCONT)
            self.assertEqual(terminal.wait(), -signal.SIGTERM)
            self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_bursts_of_stop_and_continue(self):
        with bt.Terminal() as terminal:
            wait_for_prompt(self, terminal)
            for _ in range(2000):
                terminal.signal(signal.SIGTSTP)
                terminal.signal(signal.SIGCONT)
            # The last signal was SIGCONT: running, and waiting in key mode.
            terminal.wait_until(lambda: not terminal.stopped() and bt.in_key_mode(terminal.mode()),
                                "running in key mode after the burst")
            check_key_ends_it(self, terminal)
        for attempt in range(10):
            with self.subTest(stop_after_the_key=attempt), bt.Terminal() as terminal:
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
    def test_nonblocking_terminal_is_waited_on(self):
        with bt.Terminal(nonblocking=True) as terminal:
            wait_for_prompt(self, terminal)
            check_key_ends_it(self, terminal)

    def test_background_start_leaves_the_terminal_alone(self):
        cases = [("as from a shell", []),
                 ("SIGTTOU ignored", [signal.SIGTTOU])]
        for name, ignore in cases:
            with self.subTest(name), bt.Terminal(ignore=ignore, background=True) as terminal:
                terminal.read_until(re.compile(re.escape(bt.POSIX_PROMPT)))
                # Stopped by reading its terminal from the background, as any job is.
                self.assertEqual(terminal.next_stop(), signal.SIGTTIN)
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_background_start_that_may_not_read_ends_the_wait(self):
        # SIGTTIN ignored: the terminal cannot be read from the background.
        with bt.Terminal(ignore=[signal.SIGTTIN, signal.SIGTTOU], background=True) as terminal:
            self.assertEqual(terminal.wait(), 0)
            self.assertTrue(terminal.drain().endswith(bt.POSIX_PROMPT + b"\n"), terminal.output)
            self.assertEqual(terminal.mode(), terminal.original_mode)


class FromAnInteractiveShell(PosixCase):
    """Job control as a user has it. bash gives itself its own terminal mode
    back when a job stops or dies; dash does not, so there the terminal shows
    exactly what the program left."""

    def shells(self):
        found = [name for name in ("dash", "bash") if shutil.which(name)]
        if not found:
            self.skipTest("neither dash nor bash is installed")
        return found

    def start(self, shell, line):
        shell.type(line)
        pid = shell.job()
        shell.wait_until(lambda: bt.in_key_mode(shell.mode()), "key mode")
        return pid

    def start_then_ctrl_z(self, shell):
        """The program waiting in the foreground, then stopped by Ctrl-Z."""
        pid = self.start(shell, shlex.join(bt.command()))
        shell.send(b"\x1a")
        shell.wait_until(lambda: bt.process_state(pid) == "T", "stopping on Ctrl-Z")
        return pid

    def test_ctrl_z_then_kill(self):
        for name in self.shells():
            with self.subTest(shell=name), bt.Shell(name) as shell:
                pid = self.start_then_ctrl_z(shell)
                self.assertEqual(shell.mode(), shell.shell_mode)
                # bash's kill continues a stopped job after the signal; with
                # dash, as for any stopped process, that is left to the user.
                shell.type("kill %1; kill -CONT %1 2>/dev/null")
                shell.wait_until(lambda: bt.process_state(pid) in ("Z", None), "ending on kill %1")
                shell.type("jobs")
                shell.expect(rb"Terminated")
                self.assertEqual(shell.mode(), shell.shell_mode)

    def test_ctrl_z_then_fg(self):
        for name in self.shells():
            with self.subTest(shell=name), bt.Shell(name) as shell:
                self.start_then_ctrl_z(shell)
                shell.expect(re.escape(shell.PROMPT))
                shell.type("fg")
                shell.wait_until(lambda: bt.in_key_mode(shell.mode()), "key mode after fg")
                shell.send(b"k")
                shell.expect(re.escape(b"\n" + shell.PROMPT))
                self.assertEqual(shell.status(), 0)
                self.assertEqual(shell.mode(), shell.shell_mode)

    def test_background_start_then_fg(self):
        program = shlex.join(bt.command())
        for how in (program, f"(trap '' TTOU; exec {program})"):
            for name in self.shells():
                with self.subTest(how, shell=name), bt.Shell(name) as shell:
                    shell.type(how + " &")
                    shell.expect(re.escape(bt.POSIX_PROMPT))  # past the shell's prompt after the line
                    pid = shell.job()
                    shell.wait_until(lambda: bt.process_state(pid) == "T", "stopping in the background")
                    self.assertEqual(shell.mode(), shell.shell_mode)
                    shell.type("fg")
                    shell.wait_until(lambda: bt.in_key_mode(shell.mode()), "key mode after fg")
                    shell.send(b"k")
                    # The prompt came before fg; the newline after the key now.
                    shell.expect(re.escape(b"\n" + shell.PROMPT))
                    self.assertEqual(shell.status(), 0)
                    self.assertEqual(shell.mode(), shell.shell_mode)


if __name__ == "__main__":
    bt.main()
