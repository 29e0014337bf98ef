"""What blockleak's tools share, written once: the Python they need, the
program's line and its known answer's sizes and count, the status of a
refusal, --version, and a quiet end where standard output is closed.

Every tool imports this module before anything else, so that an older
Python stops at one line, before an import or a name it lacks fails with a
traceback. This module's first lines must therefore parse and run on any
Python 3.
"""

import sys

OLDEST_PYTHON = (3, 9)
CANNOT = 2  # the status of every tool where it cannot do its work: "cannot judge", "cannot check"

if sys.version_info < OLDEST_PYTHON:
    sys.stderr.write("%s: needs Python %d.%d or later; this is Python %d.%d (%s)\n" % (
        (sys.argv[0].replace("\\", "/").split("/")[-1] or "blockleak",) + OLDEST_PYTHON
        + tuple(sys.version_info[:2]) + (sys.executable,)))
    sys.exit(CANNOT)

# The rest only once the Python is known to be new enough.
import argparse
import json
import os
import re

SMALL, LARGE = 200, 5000  # the sizes of the two blocks each iteration leaks
ITERATIONS = 10
BLOCKS = 2 * ITERATIONS
REFUSED = "refused"  # the judge's word for a report it cannot read (status CANNOT)

# The program's line: three addresses as %p writes them (glibc: 0x and
# lower-case digits; the Windows C runtime: upper-case digits, no prefix),
# after the prompt where the output is a terminal.
ROW = re.compile(r"^(?:.*\. )?((?:0x)?[0-9A-Fa-f]+) ((?:0x)?[0-9A-Fa-f]+) ((?:0x)?[0-9A-Fa-f]+)\r?$")

_HERE = os.path.dirname(os.path.realpath(__file__))  # an installed command is a link to its tool


# A console's control sequences (Wine's on a terminal: CSI and OSC), and
# the carriage returns it ends lines with, one or two.
_CONTROLS = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]|\r")


def printed_rows(text):
    """The program's lines in `text`, as a file or a console holds them, each
    (first, 200-byte, 5000-byte) address."""
    return [tuple(int(word, 16) for word in match.groups())
            for match in map(ROW.match, _CONTROLS.sub("", text).splitlines()) if match]


def version():
    """This copy's version: the source tree's project() beside tools/, else
    the installed known-answer.json's (share/blockleak/ beside tools/)."""
    parent = os.path.dirname(_HERE)
    try:
        with open(os.path.join(parent, "CMakeLists.txt"), encoding="utf-8") as lists:
            match = re.search(r"project\(\s*blockleak\s+VERSION\s+([\w.]+)", lists.read())
        if match:
            return match.group(1)
    except OSError:
        pass
    try:
        with open(os.path.join(parent, "known-answer.json"), encoding="utf-8") as answer:
            return str(json.load(answer)["version"])
    except (OSError, ValueError, KeyError, TypeError):
        return "unknown"


def add_version(parser):
    """--version on an argparse parser: the command's name and this copy's version."""
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")


# The version of --json's object (its keys are in the man page): raised
# where a key changes its meaning or goes.
JSON_VERSION = 2


def refuse(message, as_json=False, tool="verdict", doing="judge"):
    """Says why the tool cannot do its work (as one JSON object too, where
    asked) and returns CANNOT."""
    if as_json:
        print(json.dumps({"version": JSON_VERSION, "verdict": REFUSED, "reason": message}))
    print(f"{tool}: cannot {doing}: {message}", file=sys.stderr)
    return CANNOT


class _Output:
    """Standard output that a reader may close (`| head`): from then on what
    the tool writes goes nowhere, and the tool ends as it would have."""

    def __init__(self, stream):
        self._stream = stream

    def _closed(self):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, self._stream.fileno())
        os.close(devnull)

    def write(self, text):
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            self._closed()
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._closed()

    def __getattr__(self, name):
        return getattr(self._stream, name)


def run(main):
    """Exits with main()'s status, also where standard output is closed."""
    if sys.stdout is not None:
        sys.stdout = _Output(sys.stdout)
    try:
        status = main()
    except SystemExit as done:  # argparse's --help, --version, errors
        status = done.code
    sys.stdout.flush()
    sys.exit(status)
