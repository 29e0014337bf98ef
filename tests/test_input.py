"""The wait when standard input is not a terminal: it ends on one byte, at
end of file, or when the input cannot be read, and not before."""

import fcntl
import os
import signal
import subprocess
import sys
import termios
import unittest

import program
import suite


class WaitWithoutTerminal(unittest.TestCase):
    def test_input_that_ends_the_wait_at_once(self):
        write_only = os.open(os.devnull, os.O_WRONLY)
        directory = os.open("/", os.O_RDONLY)
        cases = [
            ("end of file", {"stdin": subprocess.DEVNULL}),
            ("closed", {"stdin": None, "preexec_fn": lambda: os.close(0)}),
            ("not open for reading", {"stdin": write_only}),
            ("a directory", {"stdin": directory}),
        ]
        try:
            for name, how in cases:
                with self.subTest(name):
                    program.check_good_run(self, program.run(**how))
        finally:
            os.close(write_only)
            os.close(directory)

    def test_one_byte_ends_the_wait_while_input_stays_open(self):
        # Non-blocking, as a parent may leave it: no byte yet is no end.
        for name, blocking in [("blocking", True), ("non-blocking", False)]:
            with self.subTest(name):
                self.check_one_byte_ends_the_wait(preexec_fn=lambda blocking=blocking: os.set_blocking(0, blocking))

    def check_one_byte_ends_the_wait(self, preexec_fn):
        # The prompt goes out straight away; the lines wait in the buffer.
        with program.waiting_on_pipes(preexec_fn=preexec_fn) as process:
            process.stdin.write(b"xy")
            process.stdin.flush()
            rest = program.read_bounded(process.stdout)
            self.assertEqual(process.wait(program.TIMEOUT), 0)
            program.check_good_run(self, subprocess.CompletedProcess(
                process.args, 0, program.POSIX_PROMPT + rest, process.stderr.read()))
            # It waited for the input and took one byte of it, no more.
            unread = bytearray(4)
            fcntl.ioctl(process.stdin.fileno(), termios.FIONREAD, unread)
            self.assertEqual(int.from_bytes(unread, sys.byteorder), 1)

    def test_signals_while_nothing_has_come(self):
        # A signal that ends the program while it waits must not lose the
        # lines still held for the pipe; a stop stops it, and the wait goes
        # on once it is continued.
        def stop_continue_then_byte(process):
            process.send_signal(signal.SIGTSTP)
            program.wait_until(lambda: program.process_state(process.pid) == "T", "stopping on SIGTSTP")
            process.send_signal(signal.SIGCONT)
            program.wait_until(lambda: program.process_state(process.pid) != "T", "running on after SIGCONT")
            process.stdin.write(b"x")
            process.stdin.flush()

        cases = [(signal.SIGTERM.name, -signal.SIGTERM, lambda p: p.send_signal(signal.SIGTERM)),
                 (signal.SIGINT.name, -signal.SIGINT, lambda p: p.send_signal(signal.SIGINT)),
                 (signal.SIGHUP.name, -signal.SIGHUP, lambda p: p.send_signal(signal.SIGHUP)),
                 ("SIGTSTP, SIGCONT, a byte", 0, stop_continue_then_byte)]
        for name, status, act in cases:
            with self.subTest(name):
                # A group of its own beside this one's: the kernel discards a
                # stop signal sent to an orphaned group (this one's may be, run
                # from a detached session), as it would for the program.
                with program.waiting_on_pipes(preexec_fn=os.setpgrp) as process:
                    # The prompt goes out before the wait catches its signals.
                    program.wait_until(lambda: catches(process.pid, signal.SIGTERM), "the signals caught")
                    act(process)
                    rest = program.read_bounded(process.stdout)
                    self.assertEqual(process.wait(program.TIMEOUT), status)
                    if status == 0:
                        self.assertEqual(rest[:1], b"\n")
                        rest = rest[1:]
                    program.check_addresses(self, program.parse_lines(rest))


def catches(pid, signal_number):
    """Whether process `pid` has a handler for `signal_number`."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        caught = next(line for line in status if line.startswith("SigCgt:"))
    return int(caught.split()[1], 16) >> (signal_number - 1) & 1 == 1


if __name__ == "__main__":
    suite.main()
