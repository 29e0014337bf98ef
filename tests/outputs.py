"""Where the program's standard output can go, for tables of cases: each
kind runs the program with its output there and gives back what arrived,
where it can be read back."""

import os
import select
import tempfile

import program

READABLE = ("a pipe", "a file", "a terminal")
UNWRITABLE = ("/dev/full", "a pipe whose reader is gone", "closed")


def _read_terminal(master):
    """What the terminal's other side wrote, up to its close."""
    output = b""
    while True:
        ready, _, _ = select.select([master], [], [], program.TIMEOUT)
        if not ready:
            raise AssertionError(f"no end of output on the terminal; got {output!r}")
        try:
            data = os.read(master, 4096)
        except OSError:  # the other side has closed
            data = b""
        if not data:
            return output.replace(b"\r\n", b"\n")
        output += data


def run_to(kind, **run):
    """The program run with standard output to `kind` (`run` goes to
    program.run): the completed run, and what arrived, None for the kinds
    that cannot be read back."""
    if kind == "a pipe":
        result = program.run(**run)
        return result, result.stdout
    if kind == "a file":
        with tempfile.TemporaryFile() as output:
            result = program.run(stdout=output, **run)
            output.seek(0)
            return result, output.read()
    if kind == "a terminal":
        master, slave = os.openpty()
        try:
            with os.fdopen(slave, "wb") as terminal:
                result = program.run(stdout=terminal, **run)
            return result, _read_terminal(master)
        finally:
            os.close(master)
    if kind == "/dev/full":
        with open("/dev/full", "wb") as full:
            return program.run(stdout=full, **run), None
    if kind == "a pipe whose reader is gone":
        reader, writer = os.pipe()
        os.close(reader)
        try:
            return program.run(stdout=writer, **run), None
        finally:
            os.close(writer)
    if kind == "closed":
        return program.run(stdout=None, preexec_fn=lambda: os.close(1), **run), None
    raise ValueError(kind)


