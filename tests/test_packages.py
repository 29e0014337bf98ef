"""The packages as their users take them, each as cpack made it in its
folder of --packages (a setup test, tests/pack.cmake). --tool deb: the
Debian package of this tree, unpacked with dpkg -x, holds what `cmake
--install` gives, and its commands run from where it was unpacked. --tool
zip: the ZIP for Windows users (of the windows-x86 tree, --exe its exe)
holds both exes, the judge, the known answer and the documents, and its
32-bit exe runs under Wine (--emulator) with the lines the judge reads."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile

import program
import suite
from suite import options

STEP_TIMEOUT = 300  # seconds for one cpack, install or run


def step(args, cwd=None):
    return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=STEP_TIMEOUT, check=False, env=program.user_environment())


def files_under(top):
    """Every file and link under `top`, relative to it."""
    return sorted(os.path.relpath(os.path.join(where, name), top)
                  for where, _, names in os.walk(top) for name in names)


class Package(unittest.TestCase):
    def make(self):
        """The package, and an empty scratch directory build/package-test/TOOL."""
        self.scratch = os.path.join(options.source_dir, "build", "package-test", options.tool)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.makedirs(self.scratch)
        return suite.one_package(os.path.join(options.packages, options.tool))

    def judge(self, verdict, stdout):
        """The package's judge on the program's lines as printed, with a
        plain list of the 20 printed blocks as the report: exact."""
        _, rows = program.split_after_prompt(stdout)
        report = "".join(f"{row[column]:#x} {size}\n" for row in rows
                         for column, size in ((1, program.SMALL), (2, program.LARGE)))
        lines = os.path.join(self.scratch, "lines.txt")
        with open(lines, "wb") as out:
            out.write(stdout)
        run = subprocess.run([shutil.which("python3") or "python3", verdict, lines, "-"], input=report,
                             capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False,
                             env=program.user_environment())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("exact:", run.stdout)

    def test_package(self):
        getattr(self, "check_" + options.tool)()

    def check_deb(self):
        dpkg = suite.require_tool("dpkg", "the Debian package is unpacked with dpkg -x")
        tree = os.path.dirname(options.exe)
        package = self.make()
        unpacked = os.path.join(self.scratch, "unpacked")
        extract = step([dpkg, "-x", package, unpacked])
        self.assertEqual(extract.returncode, 0, extract.stderr)
        fields = step(["dpkg-deb", "--field", package, "Package", "Version"]).stdout.split()
        with open(os.path.join(options.source_dir, "CMakeLists.txt"), encoding="utf-8") as text:
            version = re.search(r"project\(blockleak VERSION ([\d.]+)", text.read()).group(1)
        self.assertEqual(fields[1::2], ["blockleak", version], fields)

        installed = os.path.join(self.scratch, "installed")
        install = step(["cmake", "--install", tree, "--prefix", installed])
        self.assertEqual(install.returncode, 0, install.stderr)
        # The package holds the install and lintian's overrides, which only it has.
        self.assertEqual(files_under(os.path.join(unpacked, "usr")),
                         sorted(files_under(installed) + [os.path.join("share", "lintian", "overrides", "blockleak")]))
        self.check_lintian(package)

        bin_dir = os.path.join(unpacked, "usr", "bin")
        run = program.run(whole_command=[os.path.join(bin_dir, "blockleak")])
        program.check_good_run(self, run)
        # The judge runs the package's program, found beside it, by itself.
        with open(os.path.join(unpacked, "usr", "share", "blockleak", "known-answer.json"), encoding="utf-8") as data:
            self.assertEqual(json.load(data)["lost"]["bytes"], program.TOTAL_BYTES)
        # Every command but the program is a tool of tools/, and says how it
        # is used and which version it is.
        for command in sorted(set(os.listdir(bin_dir)) - {"blockleak"}):
            with self.subTest(command):
                run = step([os.path.join(bin_dir, command), "--help"])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("usage:", run.stdout)
                run = step([os.path.join(bin_dir, command), "--version"])
                self.assertEqual((run.returncode, run.stdout), (0, f"{command} {version}\n"), run.stderr)
        verdict = os.path.join(bin_dir, "blockleak-verdict")
        if shutil.which("valgrind") is None:
            suite.skip_part("valgrind is not installed (the package's judge runs no tool)")
            return
        judged = step([verdict, "--run", "--", "valgrind", "--leak-check=full", "--log-file=@REPORT@"])
        self.assertEqual(judged.returncode, 0, judged.stdout + judged.stderr)
        self.assertIn(os.path.join(bin_dir, "blockleak"), judged.stderr)
        self.assertIn("exact:", judged.stdout)

    def check_lintian(self, package):
        """lintian finds no error in the package (its warnings are printed)."""
        lintian = shutil.which("lintian")
        if lintian is None:
            suite.skip_part("lintian is not installed (the Debian package is not checked with it)")
            return
        run = step([lintian, "--tag-display-limit", "0", package])
        print(run.stdout, end="")
        errors = [line for line in run.stdout.splitlines() if line.startswith("E: ")]
        self.assertEqual(errors, [], run.stdout + run.stderr)
        self.assertIn(run.returncode, (0, 1), run.stderr)

    def check_zip(self):
        if not options.emulator:
            suite.skip("Wine is not installed, so the ZIP's exe cannot be run")
        package = self.make()
        with zipfile.ZipFile(package) as archive:
            archive.extractall(os.path.join(self.scratch, "unpacked"))
        top = os.path.join(self.scratch, "unpacked", os.path.splitext(os.path.basename(package))[0])
        contents = files_under(top)
        for part in ("x86/bin/blockleak.exe", "x64/bin/blockleak.exe", "share/blockleak/tools/verdict.py",
                     "share/blockleak/known-answer.json", "share/doc/blockleak/README.md",
                     "share/doc/blockleak/docs/windows.md", "LICENSE.txt", "readme.txt"):
            self.assertIn(part, contents)
        verdict = self.check_readme(top)
        for arch, machine in (("x86", b"\x4c\x01"), ("x64", b"\x64\x86")):
            with open(os.path.join(top, arch, "bin", "blockleak.exe"), "rb") as exe:
                image = exe.read()
            header = int.from_bytes(image[0x3C:0x40], "little")
            self.assertEqual(image[header:header + 6], b"PE\0\0" + machine, arch)

        run = program.run(whole_command=[options.emulator, os.path.join(top, "x86", "bin", "blockleak.exe")],
                          env=dict(program.base_environment()))
        program.check_good_run(self, run)
        self.judge(verdict, run.stdout)
        self.run_readme_snapshot(top)

    def check_readme(self, top):
        """Every path the ZIP's readme.txt names, in its table and its
        commands, lies in the ZIP; returns the judge its command runs."""
        with open(os.path.join(top, "readme.txt"), encoding="utf-8") as text:
            indented = [line.split() for line in text if line.startswith("  ")]
        named = [word for words in indented for word in words if re.match(r"(x86|x64|share|LICENSE)\b", word)]
        self.assertGreaterEqual(len(named), 8, indented)
        for word in named:
            with self.subTest(readme=word):
                self.assertTrue(os.path.exists(os.path.join(top, *word.split("\\"))), word)
        judge = [words for words in indented if words[0] == "py" and len(words) == 4]
        self.assertEqual(len(judge), 2, indented)  # a tool's report, and the heap walk's list
        self.assertEqual({words[1] for words in judge}, {"share\\blockleak\\tools\\verdict.py"})
        return os.path.join(top, *judge[0][1].split("\\"))

    def run_readme_snapshot(self, top):
        """The readme's three commands that check a heap snapshot, as
        written, from the ZIP's top folder: the snapshot tool under Wine,
        `py` as this Python, each `> FILE` as its standard output."""
        with open(os.path.join(top, "readme.txt"), encoding="utf-8") as text:
            lines = [line.split() for line in text if line.startswith("  ")]
        start = next(index for index, words in enumerate(lines)
                     if words[0].endswith("heap_snapshot.exe") and ">" in words)
        status = None
        for words in lines[start:start + 3]:
            output = None
            if ">" in words:
                words, output = words[:words.index(">")], words[words.index(">") + 1]
            if words[0] == "py":
                words = [sys.executable, os.path.join(top, *words[1].split("\\"))] + words[2:]
            else:
                words = [options.emulator] + words
            with open(os.path.join(top, output), "w", encoding="utf-8") if output else open(os.devnull, "w") as out:
                run = subprocess.run(words, cwd=top, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                     text=True, timeout=STEP_TIMEOUT, check=False,
                                     env=dict(program.base_environment()))
            self.assertEqual(run.returncode, 0, f"{words}: {run.stderr}")
            status = run.returncode
        return status


if __name__ == "__main__":
    suite.main()
