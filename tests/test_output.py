"""What the program writes to a file or pipe, and the exit status, whatever
its arguments and environment and wherever its output goes."""

import re
import shutil
import subprocess
import unittest

import outputs
import program
import stack_limits
import suite
from suite import options


def on_posix():
    return options.platform == "posix"


class LoadedLibraries(unittest.TestCase):
    def test_the_c_library_alone(self):
        # libstdc++ would put its start-up pool on the heap beside the
        # blocks, and libgcc_s (a 32-bit build's 64-bit division) is one
        # more library to load and to find stack room for.
        if not on_posix():
            # Not a skip: the exe's imports are held to the system's DLLs by its exe_format test.
            self.skipTest("an ELF program's libraries; the Windows exe's imports are checked by exe_format")
        if not shutil.which("readelf"):
            suite.skip("readelf is not installed (binutils): a POSIX build's libraries are not read")
        def readelf(*what):
            return subprocess.run(["readelf", "-W", *what, options.exe], capture_output=True, text=True,
                                  timeout=program.TIMEOUT, check=True).stdout
        if "__asan_init" in readelf("--dyn-syms"):
            suite.skip("a sanitizer build loads its runtime's libraries")
        self.assertEqual(re.findall(r"Shared library: \[([^]]+)\]", readelf("-d")), ["libc.so.6"])


class OutputToFileOrPipe(unittest.TestCase):
    def test_pipe_and_file(self):
        for kind in ("a pipe", "a file"):
            with self.subTest(kind):
                result, output = outputs.run_to(kind)
                program.check_good_run(self, result, output)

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
    def test_silent_success(self):
        if not on_posix():
            self.skipTest("checked on POSIX, where the streams can be broken from outside")
        for kind in outputs.UNWRITABLE:
            with self.subTest(kind):
                result, _ = outputs.run_to(kind)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")


class SmallStack(unittest.TestCase):
    """Under a small stack limit the clear of the stale stack is cut down to
    the room left, or left out: the program runs in every layout in which a
    plain C program doing the same work runs."""

    def setUp(self):
        if not on_posix():
            self.skipTest("the Windows exe's stack size is fixed when it is linked")

    def test_small_stack_limit(self):
        program.check_good_run(self, stack_limits.run(program.command(), 32 * 1024, 0))

    def test_roomy_limit_with_the_largest_environment(self):
        # From 1 MiB on the program takes the room for granted: the
        # environment cannot take more than a quarter of the limit.
        limit = 1024 * 1024
        low, high = 0, limit // 4
        while low < high:  # the largest padding the kernel takes
            middle = (low + high + 1) // 2
            result = stack_limits.run(program.command(), limit, middle)
            if result is None:
                high = middle - 1
            else:
                program.check_good_run(self, result)
                low = middle
        self.assertGreater(low, limit // 4 - 4096)

    def test_every_layout_the_plain_program_survives(self):
        # 16 and 24 KiB: room for the shallow clear only, then for the deep
        # one, as the environment shrinks; a limit just short of a page
        # multiple counts whole pages only.
        with stack_limits.PlainProgram() as plain:
            for limit in (16 * 1024, 20 * 1024 - 4, 24 * 1024):
                with self.subTest(limit=limit):
                    stack_limits.check_survives_where_plain_does(self, plain, limit)

    def test_layouts_where_the_deep_clear_gives_way(self):
        # Where the room left is just short of the deep clear's, the
        # shallow clear runs: the clearing frame's own words count too,
        # tens of bytes that only a layout in 16-byte steps meets. The
        # deep clear runs with no padding, the shallow one with a page.
        limit, step = 16 * 1024, 16
        low, high = 0, 4096
        self.assertTrue(stack_limits.touches_every_page(limit, low))
        self.assertFalse(stack_limits.touches_every_page(limit, high))
        while high - low > step:
            middle = (low + high) // 2 // step * step
            if stack_limits.touches_every_page(limit, middle):
                low = middle
            else:
                high = middle
        for padding in range(high - 4 * step, high + 20 * step, step):
            with self.subTest(padding=padding):
                program.check_good_run(self, stack_limits.run(program.command(), limit, padding))


if __name__ == "__main__":
    suite.main()
