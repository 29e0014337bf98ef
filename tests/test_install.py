"""The project as a user installs it: `cmake --install` of this tree into a
prefix under build/ puts the program, the judge as a command, the known
answer as data, the man pages, the licence, the documents and the
pkg-config file under the GNU directories; a detector project's
CMakeLists.txt (tests/consumer) finds it with find_package, and its tests,
one a tool setup with the verdict it expects, pass as set up and fail with
each setup broken or its tool not installed (Installed). docs/ci.md's CI
jobs, their shell steps run as written (CiJob)."""

import json
import os
import re
import shlex
import shutil
import subprocess
import unittest

import program
import suite
from suite import options

STEP_TIMEOUT = 300  # seconds for one install, configure or test run
MAN_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "CAVEATS")
# The consumer's tool setups as it has them, then broken, each setup in
# turn: every verdict another than the one expected, then every tool (the
# command, the preloaded runtime) not installed, then a tool that hangs
# past its TIMEOUT: (what is set, the tests run, {test: (outcome, what its
# output says)}).
GOOD = {"verdict.version": "Passed", "memcheck": "Passed", "memcheck.summary": "Passed", "nulgrind": "Passed", "lsan": "Passed",
        "lsan.max_leaks": "Passed", "absent": "Skipped"}
NOT_EXPECTED = 'the verdict is "{}"; this setup expects "{}"'
CONSUMER_CASES = [
    ("as they should be", [], "", {test: (outcome, "") for test, outcome in GOOD.items()}),
    ("another verdict", ["-DMEMCHECK_LEAK_CHECK=--leak-check=summary", "-DMEMCHECK_SUMMARY=--leak-check=full",
                         "-DNULGRIND=--tool=memcheck", "-DLSAN_OPTIONS=max_leaks=1",
                         "-DLSAN_FEW_OPTIONS=detect_leaks=1", "-DABSENT_MISSING=fail"],
     "^(memcheck|nulgrind|lsan|absent)", {
        "memcheck": ("Failed", NOT_EXPECTED.format("totals only", "exact")),
        "memcheck.summary": ("Failed", NOT_EXPECTED.format("exact", "totals only")),
        "nulgrind": ("Failed", NOT_EXPECTED.format("totals only", "refused")),
        "lsan": ("Failed", NOT_EXPECTED.format("not exact", "exact")),
        "lsan.max_leaks": ("Failed", NOT_EXPECTED.format("exact", "not exact")),
        "absent": ("Failed", "blockleak-absent-tool is not installed: the tool did not run")}),
    ("not installed", ["-DLSAN_RUNTIME=libblockleak-absent.so", "-DABSENT_TOOL=env;blockleak-absent-tool",
                       "-DABSENT_MISSING=fail"], "^(lsan|absent)", {
        "lsan": ("Failed", "the preloaded libblockleak-absent.so is not installed"),
        "lsan.max_leaks": ("Failed", "the preloaded libblockleak-absent.so is not installed"),
        "absent": ("Failed", "the command of env (a shell's or env's status 127) is not installed")}),
    ("hung", ["-DABSENT_TOOL=sh;-c;exec sleep 20", "-DABSENT_TIMEOUT=1"], "^absent$", {
        "absent": ("Failed", "the tool did not run the program to its end")}),
]


def step(args, cwd=None, env=None):
    return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=STEP_TIMEOUT, check=False, env=env or program.user_environment())


def lines_known():
    """Whether the build names files and lines (it has debug information)."""
    return options.build_type not in ("Release", "MinSizeRel")


def project_version():
    with open(os.path.join(options.source_dir, "CMakeLists.txt"), encoding="utf-8") as text:
        return re.search(r"project\(blockleak VERSION ([\d.]+)", text.read()).group(1)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = os.path.join(os.path.dirname(options.exe), "install-test")
        shutil.rmtree(cls.scratch, ignore_errors=True)
        cls.prefix = os.path.join(cls.scratch, "prefix")
        install = step(["cmake", "--install", os.path.dirname(options.exe), "--prefix", cls.prefix])
        if install.returncode != 0:
            raise AssertionError(install.stdout + install.stderr)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout_and_commands(self):
        for part in ("bin/blockleak", "bin/blockleak-verdict", "share/man/man1/blockleak.1.gz",
                     "share/man/man1/blockleak-verdict.1.gz", "share/doc/blockleak/README.md",
                     "share/doc/blockleak/copyright", "share/doc/blockleak/changelog.gz",
                     "share/doc/blockleak/docs/detectors.md", "share/blockleak/known-answer.json",
                     "lib/cmake/blockleak/blockleakConfig.cmake",
                     "lib/cmake/blockleak/blockleakConfigVersion.cmake", "share/pkgconfig/blockleak.pc"):
            with self.subTest(part):
                self.assertTrue(os.path.isfile(self.path(part)), part)
        # Every user tool of tools/ (a script starting with #!) is a command;
        # installed, it takes its version from the known answer.
        for tool in suite.tool_commands():
            command = "blockleak-" + os.path.splitext(os.path.basename(tool))[0].replace("_", "-")
            with self.subTest(command):
                run = step([self.path("bin", command), "--help"])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("usage:", run.stdout)
                run = step([self.path("bin", command), "--version"])
                self.assertEqual((run.returncode, run.stdout), (0, f"{command} {project_version()}\n"), run.stderr)
        run = program.run(whole_command=[self.path("bin", "blockleak")])
        program.check_good_run(self, run)

    def test_known_answer(self):
        with open(self.path("share", "blockleak", "known-answer.json"), encoding="utf-8") as data:
            answer = json.load(data)
        small_line, large_line = program.allocation_lines()
        call = program.source_line(os.path.join(options.source_dir, "src", "main.cpp"), r"^\s*run_iteration\(\);")
        def site(file, line, function):
            return {"file": file if lines_known() else None, "line": line if lines_known() else None,
                    "function": function}
        caller = site("main.cpp", call, "main")
        self.assertEqual(answer["lost"], {"bytes": program.TOTAL_BYTES, "blocks": program.TOTAL_BLOCKS})
        self.assertEqual(answer["groups"], [
            {"size": size, "blocks": program.ITERATIONS, "bytes": program.ITERATIONS * size,
             "site": site("run_iteration.cpp", line, "run_iteration"), "caller": caller}
            for size, line in zip(program.SIZES, (small_line, large_line))])

    def test_known_answer_without_debug_information(self):
        # Configured only: the known answer is written when the tree is generated.
        for build_type in ("Release", "MinSizeRel"):
            with self.subTest(build_type):
                tree = os.path.join(self.scratch, build_type)
                configure = step(["cmake", "-S", options.source_dir, "-B", tree, f"-DCMAKE_BUILD_TYPE={build_type}",
                                  "-DBUILD_TESTING=OFF"])
                self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
                with open(os.path.join(tree, "known-answer.json"), encoding="utf-8") as data:
                    groups = json.load(data)["groups"]
                self.assertEqual([(group["site"], group["caller"]) for group in groups], 2 * [(
                    {"file": None, "line": None, "function": "run_iteration"},
                    {"file": None, "line": None, "function": "main"})])

    def test_licence(self):
        """The licence of the tree, in the document copyright, in Debian's form."""
        with open(os.path.join(options.source_dir, "LICENSE"), encoding="utf-8") as text:
            licence = text.read()
        with open(self.path("share", "doc", "blockleak", "copyright"), encoding="utf-8") as text:
            copyright_text = text.read()
        header, body = copyright_text.split("\nLicense: Expat\n")
        self.assertIn("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header)
        self.assertEqual([line[1:] if line != " ." else "" for line in body.splitlines()], licence.splitlines())

    def test_pkg_config(self):
        """What a project not on CMake reads: the program, the judge and the
        known answer, as pkg-config gives them, are the installed ones."""
        pkg_config = suite.require_tool("pkg-config", "the pkg-config file is read with pkg-config --variable")
        env = dict(program.user_environment(), PKG_CONFIG_PATH=self.path("share", "pkgconfig"))
        def variable(name):
            run = step([pkg_config, f"--variable={name}", "blockleak"], env=env)
            self.assertEqual((run.returncode, run.stderr), (0, ""), name)
            words = shlex.split(run.stdout)  # a space in a path comes as "\ ", for a shell
            self.assertEqual(len(words), 1, run.stdout)
            return os.path.normpath(words[0])
        self.assertEqual(variable("program"), self.path("bin", "blockleak"))
        self.assertEqual(variable("verdict"), self.path("bin", "blockleak-verdict"))
        self.assertEqual(variable("known_answer"),
                         self.path("share", "blockleak", "known-answer.json"))
        version = step([pkg_config, "--modversion", "blockleak"], env=env)
        self.assertEqual(version.stdout.strip(), project_version(), version.stderr)

    def test_document_links(self):
        """Every link of the installed documents to a file resolves there."""
        top = self.path("share", "doc", "blockleak")
        broken = []
        for where, _, names in os.walk(top):
            for name in (name for name in names if name.endswith(".md")):
                with open(os.path.join(where, name), encoding="utf-8") as page:
                    targets = re.findall(r"\]\(([^)\s]+)\)", page.read())
                broken += [f"{os.path.relpath(os.path.join(where, name), top)}: {target}" for target in targets
                           if not re.match(r"[a-z]+:|#", target)
                           and not os.path.exists(os.path.join(where, target.split("#")[0]))]
        self.assertGreater(len(os.listdir(top)), 2)
        self.assertEqual(broken, [])

    def test_man_pages(self):
        man = suite.require_tool("man", "the man pages are read with man -l")
        for page in sorted(name + ".gz" for name in os.listdir(os.path.join(options.source_dir, "docs", "man"))):
            with self.subTest(page):
                run = step([man, "-l", "-P", "cat", self.path("share", "man", "man1", page)],
                           env=dict(program.user_environment(), MANWIDTH="80", MAN_KEEP_FORMATTING=""))
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                headings = [line for line in run.stdout.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", line)]
                self.assertEqual([h for h in headings if h in MAN_SECTIONS], list(MAN_SECTIONS), run.stdout)

    def test_consumer_project(self):
        suite.require_tool("valgrind", "the consumer's memcheck test")
        preload = step(["env", "LD_PRELOAD=liblsan.so.0", options.exe], env=dict(os.environ))
        if "cannot be preloaded" in preload.stderr:
            suite.skip("GCC's LeakSanitizer runtime, liblsan.so.0, is not installed (liblsan0)")
        tree = os.path.join(self.scratch, "consumer")
        for setup, settings, selected, expected in CONSUMER_CASES:
            with self.subTest(setup=setup):
                configure = step(["cmake", "-S", os.path.join(options.source_dir, "tests", "consumer"),
                                  "-B", tree, f"-DCMAKE_PREFIX_PATH={self.prefix}",
                                  *(f"-U{name}" for name in ("MEMCHECK_*", "NULGRIND", "LSAN_*", "ABSENT_*")),
                                  *settings])
                self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
                line = program.allocation_lines()[0] if lines_known() else "null"
                self.assertIn(f"blockleak {project_version()} loses {program.TOTAL_BYTES} bytes; "
                              f"its 200-byte blocks: line {line}", configure.stdout)
                if shutil.which("pkg-config"):
                    verdict = os.path.realpath(self.path("bin", "blockleak-verdict"))
                    self.assertIn(f"pkg-config's judge: {verdict}\n", configure.stdout)
                tests = step(["ctest", "--test-dir", tree, "--output-on-failure", "-j", "4", "-R", selected or "."])
                results = consumer_results(tests.stdout)
                self.assertEqual({test: outcome for test, (outcome, _) in expected.items()},
                                 {test: outcome for test, (outcome, _) in results.items()}, tests.stdout)
                for test, (_, says) in expected.items():
                    self.assertIn(says, results[test][1], test)


    def test_building_snippet(self):
        """docs/building.md's find_package snippet, as a project of its own:
        each of its tests passes, or skips where its tool is not installed."""
        suite.require_tool("valgrind", "the snippet's memcheck tests")
        with open(os.path.join(options.source_dir, "docs", "building.md"), encoding="utf-8") as page:
            text = page.read()
        snippet = text[text.index("```cmake\n") + len("```cmake\n"):]
        snippet = snippet[:snippet.index("```")]
        project = os.path.join(self.scratch, "snippet")
        os.makedirs(project, exist_ok=True)
        with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as lists:
            lists.write("cmake_minimum_required(VERSION 3.25)\nproject(snippet NONE)\nenable_testing()\n" + snippet)
        tree = os.path.join(project, "build")
        configure = step(["cmake", "-S", project, "-B", tree, f"-DCMAKE_PREFIX_PATH={self.prefix}"])
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        tests = step(["ctest", "--test-dir", tree, "--output-on-failure", "-j", "4"])
        results = consumer_results(tests.stdout)
        self.assertEqual(len(results), snippet.count("blockleak_add_leak_test("), tests.stdout)
        self.assertEqual({test: outcome for test, (outcome, _) in results.items() if outcome == "Failed"}, {},
                         tests.stdout)


def consumer_results(output):
    """{test: (Passed, Failed or Skipped, its output)} from a CTest run with
    --output-on-failure."""
    results = {}
    parts = re.split(r"^ *\d+/\d+ Test +#\d+: ", output, flags=re.M)
    for part in parts[1:]:
        found = re.match(r"(\S+) \.+ *(?:\*\*\*)?(Passed|Failed|Skipped)", part)
        if found:
            results[found.group(1)] = (found.group(2), " ".join(part.split()))
    return results

def yaml_block(page, after):
    """The first ```yaml block of `page` after the line `after` starts."""
    start = page.index("```yaml\n", page.index(after)) + len("```yaml\n")
    return page[start:page.index("```", start)].splitlines()


def github_steps(lines):
    """The shell of each `run:` step, as GitHub Actions runs them."""
    steps = []
    for number, line in enumerate(lines):
        found = re.match(r"( *)(?:- )?run: ?(.*)", line)
        if not found:
            continue
        if found.group(2) != "|":
            steps.append(found.group(2))
            continue
        body = []
        for more in lines[number + 1:]:
            if more.strip() and len(more) - len(more.lstrip()) <= len(found.group(1)):
                break
            body.append(more.strip())
        steps.append("\n".join(body).strip())
    return steps


def gitlab_script(lines):
    """The lines of the job's `script:`, which GitLab runs in one shell."""
    start = next(number for number, line in enumerate(lines) if line.strip() == "script:")
    indent = len(lines[start]) - len(lines[start].lstrip())
    script = []
    for line in lines[start + 1:]:
        if len(line) - len(line.lstrip()) <= indent:
            break
        script.append(line.strip()[2:])
    return script


class CiJob(unittest.TestCase):
    """docs/ci.md's jobs, their shell steps run as written (but for the
    packages' install, which needs root: .ci/run installs the same), with
    BLOCKLEAK_GIT this source tree's git repository (its last commit)."""

    def test_jobs(self):
        git = suite.require_tool("git", "the jobs clone blockleak with git")
        suite.require_tool("valgrind", "the jobs judge memcheck")
        if step([git, "-C", options.source_dir, "rev-parse", "HEAD"]).returncode != 0:
            suite.skip("the source tree is no git repository with a commit, which the jobs clone")
        with open(os.path.join(options.source_dir, "docs", "ci.md"), encoding="utf-8") as text:
            page = text.read()
        with open(os.path.join(options.source_dir, ".ci", "run"), encoding="utf-8") as text:
            ci_packages = set(re.search(r"apt-get install -y --no-install-recommends \\\n(.*?)\n\n",
                                        text.read(), re.S).group(1).replace("\\", " ").split())
        jobs = {"GitHub Actions": [["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", shell]
                                   for shell in github_steps(yaml_block(page, "GitHub Actions"))],
                "GitLab CI": [["bash", "-e", "-c", "\n".join(gitlab_script(yaml_block(page, "GitLab CI")))]]}
        for job, commands in jobs.items():
            with self.subTest(job):
                workspace = os.path.join(os.path.dirname(options.exe), "ci-job", job.split()[0].lower())
                shutil.rmtree(workspace, ignore_errors=True)
                os.makedirs(workspace)
                env = dict(program.user_environment(), BLOCKLEAK_GIT=options.source_dir)
                for command in commands:
                    shell = command[-1]
                    install = re.search(r"^(?:sudo )?apt-get update && (?:sudo )?apt-get install -y "
                                        r"--no-install-recommends ([^\n]*)\n?", shell)
                    if install:
                        self.assertEqual(set(install.group(1).split()) - ci_packages, set(), shell)
                        command[-1] = shell = shell.replace(install.group(0), "")
                    if not shell.strip():
                        continue
                    run = step(command, cwd=workspace, env=env)
                    self.assertEqual(run.returncode, 0, shell + "\n" + run.stdout + run.stderr)
                self.assertIn("exact:", run.stdout)
                for name in ("lines.txt", "report.txt"):
                    self.assertTrue(os.path.isfile(os.path.join(workspace, "leaks", "memcheck", name)), name)
                # The gate: the job's judge fails it where memcheck gives its summary alone.
                judge = [line for command in commands for line in command[-1].splitlines() if "verdict.py" in line]
                self.assertEqual(len(judge), 1, commands)
                gate = step(["bash", "-c", judge[0].replace("--leak-check=full", "--leak-check=summary")],
                            cwd=workspace, env=env)
                self.assertEqual(gate.returncode, 1, gate.stdout + gate.stderr)
                self.assertIn("totals only:", gate.stdout)


if __name__ == "__main__":
    suite.main()
