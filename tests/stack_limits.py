"""Runs under a small stack limit (ulimit -s), in a layout that does not
change from run to run (no address randomisation, an environment of
padding alone), so that the room left below main is the same in every
run and is set by the padding alone."""

import ctypes
import os
import re
import resource
import subprocess
import tempfile

import program
import suite
from suite import options

ADDR_NO_RANDOMIZE = 0x0040000
PADDING_STEP = 256  # bytes; the clear's two sizes and the page are multiples
_libc = ctypes.CDLL(None, use_errno=True)


def limited(limit):
    """A preexec_fn: the stack limit `limit` bytes (None: left as it is),
    addresses not randomised."""
    def prepare():
        _libc.personality(_libc.personality(0xffffffff) | ADDR_NO_RANDOMIZE)
        if limit is not None:
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))
    return prepare


def padded_environment(padding, **extra):
    """`extra` and `padding` bytes of padding, in variables of at most 64
    KiB (the kernel takes no string longer than 128 KiB)."""
    chunk = 64 * 1024
    return dict(extra, **{f"PAD{start // chunk}": "x" * min(chunk, padding - start)
                          for start in range(0, padding, chunk)})


def run(command, limit, padding, **extra):
    """`command` run under `limit` with `padding` bytes of environment;
    None where the kernel refuses an environment that large for the limit."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=padded_environment(padding, **extra), preexec_fn=limited(limit),
                              timeout=program.TIMEOUT, check=False)
    except OSError:  # E2BIG
        return None


class PlainProgram:
    """bench/plain.c, the same work without the program's stack clear or
    wait, built for the program's word size in a directory of the build
    tree, removed on exit."""

    def __enter__(self):
        compiler = os.environ.get("CC", "cc")
        self.directory = tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(options.exe)))
        self.path = os.path.join(self.directory.name, "plain")
        width = ["-m32"] if program.address_size() == 4 else []
        try:
            subprocess.run([compiler, "-O2", *width, "-o", self.path,
                            os.path.join(options.source_dir, "bench", "plain.c")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
        except (OSError, subprocess.CalledProcessError) as error:
            self.directory.cleanup()
            suite.skip(f"the plain C program cannot be built here ({compiler}: {error})")
        return self

    def __exit__(self, *exception):
        self.directory.cleanup()


def touches_every_page(limit, padding):
    """Whether the program, waiting under `limit` with `padding` bytes of
    environment, has touched every page of its stack (the kernel maps the
    whole limit at the start when it is that small): the deep clear near
    its switch does, reaching the last page, the shallow one does not."""
    try:
        with program.waiting_on_pipes(env=padded_environment(padding), preexec_fn=limited(limit)) as process:
            with open(f"/proc/{process.pid}/smaps", encoding="ascii") as smaps:
                entry = smaps.read().split(" [stack]\n", 1)[1]
    except AssertionError as error:  # died before its prompt
        raise AssertionError(f"padding {padding}: {error}") from error
    sizes = dict(re.findall(r"^(Size|Rss): +(\d+) kB$", entry, re.MULTILINE)[:2])
    return sizes["Rss"] == sizes["Size"]


def check_survives_where_plain_does(test, plain, limit, **extra):
    """Every padding under `limit` in which the plain C program runs, the
    program runs too, to its end: what it does with its stack besides
    (the clear of the stale stack) fits in whatever room is left. Both are
    given the variables `extra`."""
    survived = 0
    for padding in range(0, limit, PADDING_STEP):
        plain_run = run([plain.path], limit, padding, **extra)
        if plain_run is None or plain_run.returncode != 0:
            continue
        survived += 1
        result = run(program.command(), limit, padding, **extra)
        test.assertEqual(result.returncode, 0, f"padding {padding}: {result.stderr!r}")
        test.assertEqual(len(program.split_after_prompt(result.stdout)[1]), program.ITERATIONS)
    # The sweep reaches where the room runs out for the plain program too.
    test.assertGreater(survived, 0)
    test.assertLess(survived, len(range(0, limit, PADDING_STEP)))
