#!/usr/bin/env python3
"""pprof for tcmalloc's heap checker (its PPROF_PATH), which runs it as
`pprof --symbols PROGRAM` to name the frames of each leak. In that mode
google-pprof writes /tmp/pprof<its PID>.sym and never removes it (the path
is fixed in the script); this runs BLOCKLEAK_PPROF, then removes the file."""

import os
import subprocess
import sys

process = subprocess.Popen([os.environ["BLOCKLEAK_PPROF"]] + sys.argv[1:])
status = process.wait()
try:
    os.remove(f"/tmp/pprof{process.pid}.sym")
except FileNotFoundError:
    pass
sys.exit(status)
