"""The program with the signal_at_call library preloaded
(tests/signal_at_call.cpp, given as --helper): its command, and the calls
the library logged."""

import os
import shutil

import program
import suite
from suite import options


def command(*settings, before=()):
    """The program with the library preloaded (`settings` its environment),
    after the words of `before`; skips the case where the library is not
    built for this tree."""
    if not options.helper or not os.path.exists(options.helper):
        suite.skip("the signal_at_call library is not built for this tree")
    preload = f"LD_PRELOAD={program.preload(options.helper)}"
    return [*before, shutil.which("env"), preload, *settings] + program.command()


def calls_logged(log):
    """The calls that the library logged to the file `log`: (number, name,
    detail) each."""
    with open(log, encoding="ascii") as lines:
        return [(int(number), name, detail) for number, name, detail in
                (line.rstrip("\n").split(" ", 2) for line in lines)]


def logged(log, name, detail=None):
    """How many calls of `name` with `detail` (any, if None) the library
    has logged; none before it has logged anything."""
    if not os.path.exists(log):
        return 0
    return sum(event == name and detail in (None, what) for _, event, what in calls_logged(log))
