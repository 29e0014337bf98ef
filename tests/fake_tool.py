"""A leak tool as small as the judge's --run needs: runs the program named
last, passes its output through, and reports its 20 printed blocks as a
plain list, on standard error or into --log FILE (--log-pid: FILE.PID, as
LeakSanitizer's log_path names it); --drop N leaves out the Nth block."""

import argparse
import os
import re
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--log")
parser.add_argument("--log-pid", action="store_true")
parser.add_argument("--drop", type=int, default=0)
parser.add_argument("program", nargs="+")
options = parser.parse_args()
run = subprocess.run(options.program, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=False)
sys.stdout.buffer.write(run.stdout)
rows = re.findall(rb"(\S+) (\S+) (\S+)\r?\n", run.stdout.split(b"continue . . . ")[-1])
blocks = [f"{int(row[column], 16):#x} {size}\n" for row in rows for column, size in ((1, 200), (2, 5000))]
if options.drop:
    del blocks[options.drop - 1]
if options.log:
    with open(options.log + (f".{os.getpid()}" if options.log_pid else ""), "w", encoding="utf-8") as log:
        log.writelines(blocks)
else:
    sys.stderr.writelines(blocks)
