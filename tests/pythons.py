"""The Python 3 interpreters of this machine: python3.N on PATH and the
versions of pyenv (`pyenv root`, $PYENV_ROOT), each with its version.
Run as a script, it prints the oldest one the tools support that is older
than the Python running it, or nothing: the suite's configure runs the
tools' tests under that one."""

import glob
import os
import re
import shutil
import subprocess
import sys

import facts


def _candidates():
    roots = [os.environ.get("PYENV_ROOT", "")]
    pyenv = shutil.which("pyenv")
    if pyenv:
        roots.append(subprocess.run([pyenv, "root"], capture_output=True, text=True, timeout=30,
                                    check=False).stdout.strip())
    roots = [os.path.realpath(root) for root in filter(None, roots)]
    # pyenv's shims on PATH run its versions, which are probed directly
    # (a shim starts in a tenth of a second: a few shell scripts first).
    shims = tuple(os.path.join(root, "shims", "") for root in roots)
    paths = [path for path in [shutil.which(f"python3.{minor}") for minor in range(40)] + [shutil.which("python3")]
             if path and not os.path.realpath(path).startswith(shims)]
    for root in roots:
        paths += sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))
    return list(dict.fromkeys(paths))


def interpreters():
    """{(3, minor): path} of the Python 3 interpreters that start here (a
    version manager's shim for a version it has not selected does not)."""
    found = {}
    for path in _candidates():
        try:
            probe = subprocess.run([path, "-E", "-S", "-c", "import sys; print(*sys.version_info[:2])"],
                                   capture_output=True, text=True, timeout=30, check=False)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0 and re.fullmatch(r"3 \d+\n", probe.stdout):
            found.setdefault(tuple(map(int, probe.stdout.split())), path)
    return found


def oldest_supported(found):
    """(version, path) of the oldest of `found` that the tools support, if
    it is older than this Python; else None."""
    supported = sorted(version for version in found if version >= facts.OLDEST_PYTHON)
    if not supported or supported[0] >= tuple(sys.version_info[:2]):
        return None
    return supported[0], found[supported[0]]


def name(version):
    return ".".join(map(str, version))


if __name__ == "__main__":
    oldest = oldest_supported(interpreters())
    print(oldest[1] if oldest else "")
