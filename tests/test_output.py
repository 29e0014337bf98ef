"""What the program writes to a file or pipe, and the exit status, whatever
its arguments and environment and wherever its output goes."""

import os
import resource
import tempfile
import unittest

import program
import suite
from suite import options


def on_posix():
    return options.platform == "posix"


class OutputToFileOrPipe(unittest.TestCase):
    def test_pipe(self):
        program.check_good_run(self, program.run())

    def test_file(self):
        with tempfile.TemporaryFile() as output:
            result = program.run(stdout=output)
            output.seek(0)
            program.check_good_run(self, result, output.read())

    def test_small_stack_limit(self):
        # A plain C program doing the same work runs in half of it; what the
        # program does with its stack besides (the clearing of what the
        # iterations used) must fit in the rest, or be cut down to fit.
        if not on_posix():
            self.skipTest("the Windows exe's stack size is fixed when it is linked")
        limit = 32 * 1024
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        program.check_good_run(self, program.run(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))))

    def test_arguments_and_environment_change_nothing(self):
        reference = program.split_after_prompt(program.run().stdout)[0]
        base = program.base_environment()
        cases = [
            ("no arguments, empty environment", [], {}),
            ("options", ["--help", "-v", "/?"], {}),
            ("many and odd arguments", ["", " ", "\u00e9\u4e2d", "x" * 4000] + ["a"] * 200, {}),
            ("unrelated variables", ["10"], {"BLOCKLEAK_ITERATIONS": "3", "LANG": "C",
                                              "MALLOC_CHECK_": "0"}),
        ]
        for name, args, extra in cases:
            with self.subTest(name):
                env = dict(base, **extra)
                before = program.check_good_run(self, program.run(args, env=env))
                if on_posix():
                    self.assertEqual(before, reference)


class CommandInterpreter(unittest.TestCase):
    """Whatever COMSPEC says, and whether the pause command runs at all (Wine,
    unlike Windows, does not fall back to cmd.exe), the program ends with
    status 0 after its ten lines."""

    def setUp(self):
        if on_posix():
            self.skipTest("only Windows reaches the command interpreter through COMSPEC")

    def test_comspec_unset_missing_or_empty(self):
        for name, comspec in [("unset", None), ("names no program", "C:\\no\\such\\shell.exe"),
                              ("empty", "")]:
            with self.subTest(name):
                result = program.run(whole_command=program.comspec_command(comspec))
                self.assertEqual(result.returncode, 0, result.stderr)
                _, rows = program.split_after_prompt(result.stdout)
                program.check_addresses(self, rows)


class OutputThatCannotBeWritten(unittest.TestCase):
    def setUp(self):
        if not on_posix():
            self.skipTest("checked on POSIX, where the streams can be broken from outside")

    def check_silent_success(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")

    def test_closed_standard_output(self):
        self.check_silent_success(program.run(stdout=None, preexec_fn=lambda: os.close(1)))

    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            self.check_silent_success(program.run(stdout=full))

    def test_reader_gone(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            self.check_silent_success(program.run(stdout=writer))
        finally:
            os.close(writer)


if __name__ == "__main__":
    suite.main()
