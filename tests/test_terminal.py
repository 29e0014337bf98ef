"""The program on a terminal: the lines come first, then the prompt, and one
key ends the wait. On POSIX, where the program does the wait itself, also
that the terminal is left exactly as it was found, whichever way it ends."""

import re
import signal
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


class TerminalLeftAsFound(unittest.TestCase):
    def setUp(self):
        if options.platform != "posix":
            self.skipTest("the Windows console needs no handler of the program's")

    def test_ending_signal_kills_and_restores_the_terminal(self):
        cases = [
            ("Ctrl-C", signal.SIGINT, lambda t: t.send(b"\x03")),
            ("Ctrl-\\", signal.SIGQUIT, lambda t: t.send(b"\x1c")),
            ("SIGTERM", signal.SIGTERM, lambda t: t.signal(signal.SIGTERM)),
            ("SIGHUP", signal.SIGHUP, lambda t: t.signal(signal.SIGHUP)),
        ]
        for name, signal_number, deliver in cases:
            with self.subTest(name), bt.Terminal() as terminal:
                wait_for_prompt(self, terminal)
                deliver(terminal)
                self.assertEqual(terminal.wait(), -signal_number)
                self.assertEqual(terminal.mode(), terminal.original_mode)

    def test_ctrl_z_then_fg_resumes_the_wait(self):
        with bt.Terminal() as terminal:
            wait_for_prompt(self, terminal)
            terminal.send(b"\x1a")
            terminal.wait_until(terminal.stopped, "stopping on Ctrl-Z")
            self.assertEqual(terminal.mode(), terminal.original_mode, "stopped in key mode")
            # What fg does for a job that is still the terminal's foreground.
            terminal.signal(signal.SIGCONT)
            terminal.wait_until(lambda: bt.in_key_mode(terminal.mode()), "key mode again")
            self.assertTrue(terminal.running())
            terminal.send(b"k")
            self.assertEqual(terminal.wait(), 0)
            self.assertEqual(terminal.mode(), terminal.original_mode)


if __name__ == "__main__":
    bt.main()
