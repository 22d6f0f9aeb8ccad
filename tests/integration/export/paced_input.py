#!/usr/bin/env python3
"""Runs a program with its standard input passed on one line at a time, a pause before each, and
reads that input through a pipe of one page, so whoever writes to it goes at the program's pace.
The program's standard output and error are this one's. At the end of the input the program's
input is closed and its exit code is this one's.

Usage: paced_input.py SECONDS PROGRAM [ARG...]
"""
import fcntl
import subprocess
import sys
import time

F_SETPIPE_SZ = 1031

pause = float(sys.argv[1])
try:
    fcntl.fcntl(0, F_SETPIPE_SZ, 4096)
except OSError:
    pass  # not a pipe: read it as it is
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE)
try:
    for line in sys.stdin.buffer:
        time.sleep(pause)
        child.stdin.write(line)
        child.stdin.flush()
except BrokenPipeError:
    pass
try:
    child.stdin.close()
except BrokenPipeError:
    pass
sys.exit(child.wait())
