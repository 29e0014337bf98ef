"""Sets up, or with --stop takes down, the Wine prefix that one Windows
tree's tests share (WINEPREFIX, of the architecture WINEARCH names).

    wine_prefix.py WINE WINESERVER [--stop]

Setting up starts one persistent wineserver, then creates the prefix and
lets Wine finish setting it up, with the standard streams elsewhere: the
server and Wine's background services outlive every run, and had a test's
run started them, they would hold that test's pipes open. Without the
persistent server, Wine ends its session a while after the last program
has exited, and every later run starts a new one (wineboot and the
services again), taking a second or more."""

import os
import subprocess
import sys

WINE, SERVER = sys.argv[1:3]

if sys.argv[3:] == ["--stop"]:
    subprocess.run([SERVER, "--kill"], stdin=subprocess.DEVNULL, check=False, timeout=60)
else:
    log_path = os.environ["WINEPREFIX"] + ".log"
    with open(log_path, "ab") as log:
        quiet = {"stdin": subprocess.DEVNULL, "stdout": log, "stderr": log}
        # The server starts in the prefix's directory, so that must exist;
        # it returns once it is listening, and then runs on in the background.
        os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
        subprocess.run([SERVER, "--persistent"], start_new_session=True, check=False, timeout=60,
                       **quiet)
        result = subprocess.run([WINE, "wineboot", "--init"], check=False, timeout=240, **quiet)
    if result.returncode != 0:
        sys.exit(f"wineboot failed with status {result.returncode}; see {log_path}")
