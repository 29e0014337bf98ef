"""The wait when standard input is not a terminal: it ends on one byte, at
end of file, or when the input cannot be read, and not before."""

import os
import subprocess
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
        process = subprocess.Popen(bt.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            # The prompt goes out straight away; the lines wait in the buffer.
            prompt = bt.read_bounded(process.stdout, len(bt.POSIX_PROMPT))
            self.assertEqual(prompt, bt.POSIX_PROMPT)
            self.assertIsNone(process.poll(), "ended before any input arrived")
            process.stdin.write(b"x")
            process.stdin.flush()
            rest = bt.read_bounded(process.stdout)
            self.assertEqual(process.wait(bt.TIMEOUT), 0)
            bt.check_good_run(
                self, subprocess.CompletedProcess(process.args, 0, prompt + rest, process.stderr.read()))
        finally:
            process.kill()
            process.wait(bt.TIMEOUT)
            process.stdin.close()
            process.stdout.close()
            process.stderr.close()


if __name__ == "__main__":
    bt.main()
