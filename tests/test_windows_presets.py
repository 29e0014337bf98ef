"""The Windows presets keep a compiler of their own triple: one given with
-DCMAKE_CXX_COMPILER stays the tree's compiler on the first configure and
on the next; one of another target, or a change of compiler that makes
CMake drop the tree's cache and its toolchain file, stops the configure
with the guard's message rather than configure a native tree. --exe is the
cmake to configure with, --tool the preset; the trees are configured,
never built."""

import os
import shutil
import subprocess
import unittest

import suite
from suite import options

TIMEOUT = 120  # seconds for one configure
TRIPLES = {"windows-x86": "i686-w64-mingw32", "windows-x64": "x86_64-w64-mingw32"}
WRONG_TARGET = "This Windows build uses"
NOT_WINDOWS = "but this tree is not a Windows one"


def variant(triple):
    """A g++ of `triple` other than the plain name (Debian's -posix and
    -win32 threading variants), or None."""
    for suffix in ("-posix", "-win32"):
        if shutil.which(f"{triple}-g++{suffix}"):
            return f"{triple}-g++{suffix}"
    return None


class WindowsPresetCompiler(unittest.TestCase):
    def configure(self, preset, tree, *settings):
        return subprocess.run([options.exe, "--preset", preset, "-B", tree, "-DBUILD_TESTING=OFF", *settings],
                              cwd=options.source_dir, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=TIMEOUT, check=False)

    def tree(self, preset, case):
        tree = os.path.join(options.source_dir, "build", "preset-compilers", f"{preset}-{case}")
        shutil.rmtree(tree, ignore_errors=True)
        return tree

    def tree_compiler(self, tree):
        """The compiler and the system that CMake found for the tree."""
        found = {}
        files = os.path.join(tree, "CMakeFiles")
        for version in os.listdir(files):
            for name, key in (("CMakeCXXCompiler.cmake", "set(CMAKE_CXX_COMPILER "),
                              ("CMakeSystem.cmake", "set(CMAKE_SYSTEM_NAME ")):
                path = os.path.join(files, version, name)
                if os.path.exists(path):
                    with open(path, encoding="utf-8") as text:
                        for line in text:
                            if line.startswith(key):
                                found[name] = line[len(key):].strip(' ")\n')
        return found.get("CMakeCXXCompiler.cmake"), found.get("CMakeSystem.cmake")

    def test_given_compiler(self):
        preset = options.tool
        triple = TRIPLES[preset]
        own = variant(triple)
        if own is None:
            suite.skip(f"no variant of {triple}-g++ is installed (its -win32 or -posix package)")
        other = TRIPLES["windows-x64" if preset == "windows-x86" else "windows-x86"] + "-g++"
        with self.subTest(compiler=own):
            tree = self.tree(preset, "own")
            for configure in ("first", "second"):
                run = self.configure(preset, tree, f"-DCMAKE_CXX_COMPILER={own}")
                self.assertEqual(run.returncode, 0, f"{configure} configure:\n{run.stderr}")
                compiler, system = self.tree_compiler(tree)
                self.assertEqual((os.path.basename(compiler or ""), system), (own, "Windows"), configure)
        with self.subTest(compiler=other):
            tree = self.tree(preset, "other")
            for configure in ("first", "second"):
                run = self.configure(preset, tree, f"-DCMAKE_CXX_COMPILER={other}")
                self.assertNotEqual(run.returncode, 0, configure)
                self.assertIn(WRONG_TARGET, " ".join(run.stderr.split()), configure)
        with self.subTest(change=f"{triple}-g++ to {own}"):
            tree = self.tree(preset, "change")
            run = self.configure(preset, tree)
            self.assertEqual(run.returncode, 0, run.stderr)
            for configure in ("second", "third"):
                run = self.configure(preset, tree, f"-DCMAKE_CXX_COMPILER={own}")
                self.assertNotEqual(run.returncode, 0, configure)
                self.assertIn(NOT_WINDOWS, " ".join(run.stderr.split()), f"{configure}:\n{run.stderr}")


if __name__ == "__main__":
    suite.main()
