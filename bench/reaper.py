"""Runs a command as the reaper of everything it starts and records what each process used.

Usage: python3 -I -S bench/reaper.py RESULT.json OUT ERR -- CMD [ARGS...]

A process's peak resident memory (ru_maxrss) starts from what its parent held when it forked, and
an exec keeps it. So the measured command is started from this small, freshly started process,
not from the benchmark script with the whole corpus in memory: a peak under this process's own
size (about 10 MB) reads as that size.

Becomes the subreaper of every descendant (PR_SET_CHILD_SUBREAPER), runs CMD with its output in
OUT and ERR and waits until it and everything it started (also what it left running when it
exited) has ended. RESULT.json gets the wall time, CMD's exit code and each process's peak
memory and CPU time.
"""
import ctypes
import json
import os
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    result_path, out_path, err_path, sep, *cmd = sys.argv[1:]
    if sep != "--" or not cmd:
        sys.exit(__doc__)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                os.dup2(out.fileno(), 1)
                os.dup2(err.fileno(), 2)
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    main_end, code, ended = None, None, []
    while True:
        try:
            wpid, status, usage = os.wait4(-1, 0)
        except ChildProcessError:
            break
        if wpid == pid:
            main_end, code = time.monotonic() - start, os.waitstatus_to_exitcode(status)
        ended.append({"main": wpid == pid, "rss_kb": usage.ru_maxrss,
                      "cpu": usage.ru_utime + usage.ru_stime})
    with open(result_path, "w") as f:
        json.dump({"elapsed": time.monotonic() - start, "main_elapsed": main_end, "code": code,
                   "processes": ended}, f)


if __name__ == "__main__":
    main()
