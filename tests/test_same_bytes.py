"""Two trees of one commit make the same packages, byte for byte, wherever
they lie: cpack's Debian package of this tree (--exe its program) and of
the copy of the sources at a path with a space (--other-tree, which
build.space_tree built), and the ZIP of this tree's Windows trees and of
the copy's (built here, without their tests). This tree's packages are
the ones a setup test made in --packages, which the other install tests
check. Where two packages differ, the test names the files that do."""

import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import unittest
import zipfile

import suite
from suite import options

STEP_TIMEOUT = 300  # seconds for one configure, build or cpack


def step(args, cwd=None, env=None):
    run = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=STEP_TIMEOUT, check=False)
    if run.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: status {run.returncode}\n{run.stdout}{run.stderr}")
    return run


def _ar_members(data):
    """The members of an ar archive (a .deb): name -> (header, bytes)."""
    members, position = {}, 8  # past "!<arch>\n"
    while position + 60 <= len(data):
        header = data[position:position + 60]
        size = int(header[48:58])
        members[header[:16].decode().strip().rstrip("/")] = (header, data[position + 60:position + 60 + size])
        position += 60 + size + size % 2
    return members


def _tar_entries(prefix, data):
    entries = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        for member in archive.getmembers():
            content = archive.extractfile(member).read() if member.isfile() else b""
            entries[f"{prefix}:{member.name}"] = (member.mtime, member.mode, member.uname, member.linkname,
                                                  hashlib.sha256(content).hexdigest())
    return entries


def entries(path):
    """What a package holds, entry by entry, with what tells two apart: for
    a .deb its ar members and the files of its tar members, for a ZIP its
    files."""
    with open(path, "rb") as package:
        data = package.read()
    if path.endswith(".zip"):
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            return {info.filename: (info.date_time, info.external_attr, info.CRC) for info in archive.infolist()}
    found = {}
    for name, (header, content) in _ar_members(data).items():
        found[name] = (header, hashlib.sha256(content).hexdigest())
        if ".tar" in name:
            found.update(_tar_entries(name, content))
    return found


class SameBytes(unittest.TestCase):
    def setUp(self):
        self.scratch = os.path.join(options.source_dir, "build", "package-test", "same-bytes")
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.env = dict(os.environ)
        date = subprocess.run(["git", "-C", options.source_dir, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=False) if shutil.which("git") else None
        self.date = int(self.env.get("SOURCE_DATE_EPOCH") or (date.stdout if date and date.returncode == 0 else 0))
        self.given_date = not self.date
        if not self.date:
            # Without a commit to take the dates from, cpack dates the files
            # as it packs them; the paths are still checked.
            suite.skip_part("the source tree is no git checkout: the packages' dates were given, not taken "
                            "from the last commit")
            self.date = 1798761600
            self.env["SOURCE_DATE_EPOCH"] = str(self.date)

    def package(self, tree, name):
        """cpack's package of `tree`, made in the scratch directory `name`."""
        out = os.path.join(self.scratch, name)
        step(["cpack", "--config", os.path.join(tree, "CPackConfig.cmake"), "-B", out], env=self.env)
        return suite.one_package(out)

    def this_package(self, tree, kind):
        """This tree's package as the setup test made it, dated by the last
        commit; without one, made here with the date given."""
        if self.given_date:
            return self.package(tree, "this-" + kind)
        return suite.one_package(os.path.join(options.packages, kind))

    def assertSameBytes(self, first, second):
        with open(first, "rb") as one, open(second, "rb") as other:
            if one.read() == other.read():
                return
        mine, theirs = entries(first), entries(second)
        differ = sorted(name for name in set(mine) | set(theirs) if mine.get(name) != theirs.get(name))
        self.fail(f"{first} and {second} differ, in " + ", ".join(differ))

    def test_debian_package(self):
        this = self.this_package(os.path.dirname(os.path.abspath(options.exe)), "deb")
        other = self.package(options.other_tree, "other")
        self.assertSameBytes(this, other)
        dates = {name: entry[0] for name, entry in entries(this).items() if ".tar" in name and ":" in name}
        self.assertEqual({name: date for name, date in dates.items() if date != self.date}, {},
                         f"files not dated by the last commit ({self.date})")

    def test_zip(self):
        ours = os.path.join(options.source_dir, "build")
        if not all(os.path.exists(os.path.join(ours, preset, "blockleak.exe"))
                   for preset in ("windows-x64", "windows-x86")):
            suite.skip("the Windows trees are not built here (they need both mingw-w64 cross compilers)")
        copy = os.path.dirname(options.other_tree)
        for preset in ("windows-x64", "windows-x86"):  # the 32-bit tree's ZIP takes the 64-bit exe
            step(["cmake", "--preset", preset, "-DBUILD_TESTING=OFF"], cwd=copy)
            step(["cmake", "--build", "--preset", preset], cwd=copy)
        self.assertSameBytes(self.this_package(os.path.join(ours, "windows-x86"), "zip"),
                             self.package(os.path.join(copy, "build", "windows-x86"), "other-zip"))


if __name__ == "__main__":
    suite.main()
