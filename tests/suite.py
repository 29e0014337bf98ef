"""A test script's start: the options every one takes, its run, and the
skip bookkeeping (why a script or some of its cases did not run, kept for
the skip report)."""

import argparse
import contextlib
import os
import shutil
import sys
import tempfile
import unittest

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
PLATFORMS = ("posix", "windows", "windows-x64")

options = argparse.Namespace()


def main(precondition=None):
    """Parse the options every test script takes, then run its tests;
    `precondition`, when given, runs first and may skip them all."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--platform", choices=PLATFORMS, required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--source-dir", default="")
    parser.add_argument("--shim", default="")
    parser.add_argument("--comspec-helper", default="")
    parser.add_argument("--test-name", default="")
    parser.add_argument("--skip-report", default="")
    parser.add_argument("--build-type", default="RelWithDebInfo")
    parser.add_argument("--heap-snapshot", default="")
    parser.add_argument("--tool", default="")  # for scripts that hold several tools' cases
    parser.add_argument("--helper", default="")  # a library that a tool's case preloads
    parser.add_argument("--other-tree", default="")  # another build tree, of the same sources elsewhere
    parser.add_argument("--packages", default="")  # where setup tests made the packages, one folder each
    # Anything else names the tests to run, as unittest takes them.
    _, selected = parser.parse_known_args(namespace=options)
    if _skip_report_path():  # a reason left by an earlier run no longer holds
        with contextlib.suppress(FileNotFoundError):
            os.remove(_skip_report_path())
    if not os.path.exists(options.exe):
        skip(f"{options.exe} has not been built")
    if precondition is not None:
        precondition()
    _cases["running"] = True
    result = unittest.main(argv=[sys.argv[0], "-v"] + selected, exit=False).result
    reasons = "; ".join(dict.fromkeys(_cases["skipped"]))  # each reason once
    if reasons and result.wasSuccessful() and len(result.skipped) >= result.testsRun:
        _report_skip(reasons)
        sys.exit(SKIP)
    if reasons:
        _report_skip(reasons + " (those cases only; the others ran)")
    sys.exit(0 if result.wasSuccessful() else 1)


# Once the tests run, skip() skips a case (or a class) and keeps its reason.
_cases = {"running": False, "skipped": []}


def skip(reason):
    """Skips the whole script, with its reason kept for the skip report;
    once the tests run, skips the current test case (or class), and the
    script counts as skipped only if every case was."""
    if _cases["running"]:
        _cases["skipped"].append(reason)
        raise unittest.SkipTest(reason)
    _report_skip(reason)
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def skip_part(reason):
    """Keeps `reason` for the skip report where a part of a case is left
    out (the cases of a shell that is not installed) and the rest runs."""
    if _cases["running"] and reason not in _cases["skipped"]:
        _cases["skipped"].append(reason)


def tool_commands():
    """The user's tools, the files of tools/ that start with #! (each
    installed as a command)."""
    tools = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
    found = []
    for path in sorted(os.path.join(tools, name) for name in os.listdir(tools)):
        if os.path.isfile(path):
            with open(path, "rb") as tool:
                if tool.read(2) == b"#!":
                    found.append(path)
    return found


def one_package(folder):
    """The one package (.deb or .zip) that cpack made in `folder`."""
    packages = [name for name in os.listdir(folder) if name.endswith((".deb", ".zip"))]
    if len(packages) != 1:
        raise AssertionError(f"{folder} holds {packages}, not one package")
    return os.path.join(folder, packages[0])


def require_tool(name, why):
    path = shutil.which(name)
    if path is None:
        skip(f"{name} is not installed ({why})")
    return path


def _report_skip(reason):
    if _skip_report_path():
        with open(_skip_report_path(), "w", encoding="utf-8") as report:
            report.write(reason + "\n")


def _skip_report_path():
    if not (options.skip_report and options.test_name):
        return ""
    return os.path.join(options.skip_report, options.test_name + ".txt")


class ToolCase(unittest.TestCase):
    """The one test of a script that holds several tools' cases: TOOLS, set
    by the subclass, maps --tool to (case, precondition), and the case runs
    with a scratch directory. Run the script with tool_main(TOOLS)."""
    TOOLS = {}

    def test_known_answer(self):
        with tempfile.TemporaryDirectory() as scratch:
            self.TOOLS[options.tool][0](self, scratch)


def tool_main(tools):
    """main for a script of ToolCase: the tool's precondition first."""
    main(lambda: tools[options.tool][1]())
