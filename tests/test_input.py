"""The wait when standard input is not a terminal: it ends on one byte, at
end of file, or when the input cannot be read, and not before."""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import termios
import unittest

import program
import suite


def signal_taken(pid):
    """Whether process `pid` sleeps again with no signal pending: the last
    one sent has been handled."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        pending = [int(line.split()[1], 16) for line in status if line.startswith(("SigPnd:", "ShdPnd:"))]
    return not any(pending) and program.system_call(pid) == "ppoll"


class WaitWithoutTerminal(unittest.TestCase):
    def test_input_that_ends_the_wait_at_once(self):
        # A write-only input never polls readable, and so must be told by
        # how it was opened: the write end of a pipe (`0>&1 | cat`), a FIFO
        # opened for writing, nohup's /dev/null.
        fifo_dir = tempfile.mkdtemp(prefix="blockleak-fifo-")
        self.addCleanup(shutil.rmtree, fifo_dir)
        fifo = os.path.join(fifo_dir, "fifo")
        os.mkfifo(fifo)
        fifo_reader = os.open(fifo, os.O_RDWR)  # so that opening it write-only does not wait
        fifo_writer = os.open(fifo, os.O_WRONLY)
        pipe_reader, pipe_writer = os.pipe()
        write_only = os.open(os.devnull, os.O_WRONLY)
        directory = os.open("/", os.O_RDONLY)
        cases = [
            ("end of file", {"stdin": subprocess.DEVNULL}),
            ("closed", {"stdin": None, "preexec_fn": lambda: os.close(0)}),
            ("not open for reading", {"stdin": write_only}),
            ("a directory", {"stdin": directory}),
            ("the write end of a pipe", {"stdin": pipe_writer}),
            ("a FIFO opened write-only", {"stdin": fifo_writer}),
        ]
        try:
            for name, how in cases:
                with self.subTest(name):
                    program.check_good_run(self, program.run(timeout=program.step_timeout(), **how))
        finally:
            for descriptor in (write_only, directory, pipe_reader, pipe_writer, fifo_reader, fifo_writer):
                os.close(descriptor)

    def test_one_byte_ends_the_wait_while_input_stays_open(self):
        # Non-blocking, as a parent may leave it: no byte yet is no end.
        # Another pty's master answers tcgetpgrp for its own slave, but is
        # no terminal of the program's: one byte, as from a pipe.
        for name, blocking in [("blocking", True), ("non-blocking", False)]:
            with self.subTest(name):
                self.check_one_byte_ends_the_wait(preexec_fn=lambda blocking=blocking: os.set_blocking(0, blocking))
        # Descriptors up to 1023 and past it left open by the parent: the
        # program's own come above them, where select's sets end.
        for highest in (1023, 1500):
            with self.subTest(f"descriptors 3 to {highest} open"):
                self.check_one_byte_ends_the_wait(whole_command=program.with_descriptors_open(
                    program.command(), highest))
        # The master of the program's own controlling terminal answers for
        # that terminal too, but is no terminal to put in cbreak mode.
        for name, own in [("another pty's master", False), ("its own terminal's master", True)]:
            master, slave = os.openpty()
            try:
                with self.subTest(name):
                    original = termios.tcgetattr(slave)
                    self.check_one_byte_ends_the_wait(
                        stdin=master, writer=slave,
                        preexec_fn=(lambda: (os.setsid(), fcntl.ioctl(slave, termios.TIOCSCTTY, 0))) if own else None)
                    self.assertEqual(termios.tcgetattr(slave), original, "the terminal's mode changed")
            finally:
                os.close(master)
                os.close(slave)

    def test_one_byte_taken_before_end_of_file(self):
        # A pipe whose writer has gone, with bytes still in it (`printf xy |`):
        # one of them is read, as from any input.
        reader, writer = os.pipe()
        try:
            os.write(writer, b"xy")
            os.close(writer)
            writer = None
            result = program.run(stdin=reader, timeout=program.step_timeout())
            program.check_good_run(self, result)
            self.assertEqual(program.unread_bytes(reader), 1)
        finally:
            os.close(reader)
            if writer is not None:
                os.close(writer)

    def check_one_byte_ends_the_wait(self, preexec_fn=None, stdin=None, writer=None, whole_command=None):
        # The prompt goes out straight away; the lines wait in the buffer.
        if stdin is None:
            with program.waiting_on_pipes(whole_command, preexec_fn=preexec_fn) as process:
                program.wait_until(lambda: program.system_call(process.pid) not in ("running", ""), "the program asleep")
                process.stdin.write(b"xy")
                process.stdin.flush()
                self.check_one_byte_taken(process, process.stdin.fileno())
            return
        with subprocess.Popen(program.command(), stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=preexec_fn) as process:
            try:
                self.assertEqual(program.read_bounded(process.stdout, len(program.POSIX_PROMPT)),
                                 program.POSIX_PROMPT)
                program.wait_until(lambda: program.system_call(process.pid) not in ("running", ""), "the program asleep")
                os.write(writer, b"xy")
                self.check_one_byte_taken(process, stdin)
            finally:
                if process.poll() is None:
                    process.kill()

    def check_one_byte_taken(self, process, input_descriptor):
        rest = program.read_bounded(process.stdout)
        self.assertEqual(process.wait(program.TIMEOUT), 0)
        program.check_good_run(self, subprocess.CompletedProcess(
            process.args, 0, program.POSIX_PROMPT + rest, process.stderr.read()))
        # It waited for the input and took one byte of it, no more.
        self.assertEqual(program.unread_bytes(input_descriptor), 1)

    def test_signals_while_nothing_has_come(self):
        # A signal that ends the program while it waits must not lose the
        # lines still held for the pipe; a stop stops it, and the wait goes
        # on once it is continued.
        def stop_continue(process):
            process.send_signal(signal.SIGTSTP)
            program.wait_until(lambda: program.process_state(process.pid) == "T", "stopping on SIGTSTP")
            process.send_signal(signal.SIGCONT)
            program.wait_until(lambda: program.process_state(process.pid) != "T", "running on after SIGCONT")

        def stop_continue_then_byte(process):
            stop_continue(process)
            process.stdin.write(b"x")
            process.stdin.flush()

        def stop_continue_then_end(process):
            stop_continue(process)
            process.stdin.close()

        def continue_then_end(process):
            process.send_signal(signal.SIGCONT)
            program.wait_until(lambda: signal_taken(process.pid), "the SIGCONT taken")
            process.stdin.close()

        # A signal the wait goes on after, then end of input: the wait ends
        # there, as at any end of input, and sleeps again on nothing else.
        cases = [(signal.SIGTERM.name, -signal.SIGTERM, lambda p: p.send_signal(signal.SIGTERM)),
                 (signal.SIGINT.name, -signal.SIGINT, lambda p: p.send_signal(signal.SIGINT)),
                 (signal.SIGHUP.name, -signal.SIGHUP, lambda p: p.send_signal(signal.SIGHUP)),
                 ("SIGTSTP, SIGCONT, a byte", 0, stop_continue_then_byte),
                 ("SIGTSTP, SIGCONT, end of input", 0, stop_continue_then_end),
                 ("SIGCONT, end of input", 0, continue_then_end)]
        for name, status, act in cases:
            with self.subTest(name):
                # A group of its own beside this one's: the kernel discards a
                # stop signal sent to an orphaned group (this one's may be, run
                # from a detached session), as it would for the program.
                with program.waiting_on_pipes(preexec_fn=os.setpgrp) as process:
                    # The prompt goes out before the wait catches its signals.
                    program.wait_until(lambda: program.catches(process.pid, signal.SIGTERM), "the signals caught")
                    act(process)
                    rest = program.read_bounded(process.stdout)
                    self.assertEqual(process.wait(program.TIMEOUT), status)
                    if status == 0:
                        self.assertEqual(rest[:1], b"\n")
                        rest = rest[1:]
                    program.check_addresses(self, program.parse_lines(rest))

    def test_second_signal_while_the_lines_wait_for_their_reader(self):
        # Standard output a pipe that another writer has filled: the write
        # of the lines that the first signal starts waits for the reader,
        # and a second signal must end the program there, by the first.
        with program.waiting_on_pipes(preexec_fn=os.setpgrp) as process:
            program.wait_until(lambda: program.catches(process.pid, signal.SIGTERM), "the signals caught")
            # A writer of its own on the same pipe, that can fill it without waiting.
            other_writer = os.open(f"/proc/{process.pid}/fd/1", os.O_WRONLY | os.O_NONBLOCK)
            try:
                with contextlib.suppress(BlockingIOError):
                    while True:
                        os.write(other_writer, b"." * 4096)
                process.send_signal(signal.SIGTERM)
                program.wait_until(lambda: program.system_call(process.pid) in ("write", ""),
                                   "the write of the lines waiting for the reader")
                process.send_signal(signal.SIGINT)
                self.assertEqual(process.wait(program.step_timeout()), -signal.SIGTERM)
            finally:
                os.close(other_writer)


if __name__ == "__main__":
    suite.main()
