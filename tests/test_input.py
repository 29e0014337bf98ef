"""The wait when standard input is not a terminal: it ends on one byte, at
end of file, or when the input cannot be read, and not before."""

import fcntl
import os
import signal
import subprocess
import sys
import termios
import unittest

import blockleak_test as bt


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
                    bt.check_good_run(self, bt.run(**how))
        finally:
            os.close(write_only)
            os.close(directory)

    def test_one_byte_ends_the_wait_while_input_stays_open(self):
        # Non-blocking, as a parent may leave it: no byte yet is no end.
        for name, blocking in [("blocking", True), ("non-blocking", False)]:
            with self.subTest(name):
                self.check_one_byte_ends_the_wait(preexec_fn=lambda blocking=blocking: os.set_blocking(0, blocking))

    def check_one_byte_ends_the_wait(self, preexec_fn):
        process = subprocess.Popen(bt.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        try:
            # The prompt goes out straight away; the lines wait in the buffer.
            prompt = bt.read_bounded(process.stdout, len(bt.POSIX_PROMPT))
            self.assertEqual(prompt, bt.POSIX_PROMPT)
            process.stdin.write(b"xy")
            process.stdin.flush()
            rest = bt.read_bounded(process.stdout)
            self.assertEqual(process.wait(bt.TIMEOUT), 0)
            bt.check_good_run(
                self, subprocess.CompletedProcess(process.args, 0, prompt + rest, process.stderr.read()))
            # It waited for the input and took one byte of it, no more.
            unread = bytearray(4)
            fcntl.ioctl(process.stdin.fileno(), termios.FIONREAD, unread)
            self.assertEqual(int.from_bytes(unread, sys.byteorder), 1)
        finally:
            process.kill()
            process.wait(bt.TIMEOUT)
            process.stdin.close()
            process.stdout.close()
            process.stderr.close()

    def test_signals_while_nothing_has_come(self):
        # A signal that ends the program while it waits must not lose the
        # lines still held for the pipe; a stop stops it, and the wait goes
        # on once it is continued.
        def stop_continue_then_byte(process):
            process.send_signal(signal.SIGTSTP)
            bt.wait_until(lambda: bt.process_state(process.pid) == "T", "stopping on SIGTSTP")
            process.send_signal(signal.SIGCONT)
            bt.wait_until(lambda: bt.process_state(process.pid) != "T", "running on after SIGCONT")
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
                process = subprocess.Popen(bt.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, preexec_fn=os.setpgrp)
                try:
                    self.assertEqual(bt.read_bounded(process.stdout, len(bt.POSIX_PROMPT)), bt.POSIX_PROMPT)
                    # The prompt goes out before the wait catches its signals.
                    bt.wait_until(lambda: catches(process.pid, signal.SIGTERM), "the signals caught")
                    act(process)
                    rest = bt.read_bounded(process.stdout)
                    self.assertEqual(process.wait(bt.TIMEOUT), status)
                    if status == 0:
                        self.assertEqual(rest[:1], b"\n")
                        rest = rest[1:]
                    bt.check_addresses(self, bt.parse_lines(rest))
                finally:
                    process.kill()
                    process.wait(bt.TIMEOUT)
                    for stream in (process.stdin, process.stdout, process.stderr):
                        stream.close()


def catches(pid, signal_number):
    """Whether process `pid` has a handler for `signal_number`."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        caught = next(line for line in status if line.startswith("SigCgt:"))
    return int(caught.split()[1], 16) >> (signal_number - 1) & 1 == 1


if __name__ == "__main__":
    bt.main()
