"""Runs a command as the reaper of everything it starts and records what each process used.

Usage: python3 -I -S bench/reaper.py RESULT.json OUT ERR -- CMD [ARGS...]

A process's peak resident memory (ru_maxrss) starts from what its parent held when it forked, and
an exec keeps it. So the measured command is started from this small, freshly started process,
not from the benchmark script with the whole corpus in memory: a peak under this process's own
size (about 10 MB) reads as that size.

Becomes the subreaper of every descendant (PR_SET_CHILD_SUBREAPER), runs CMD with its output in
OUT and ERR and waits until it and everything it started (also what it left running when it
exited) has ended. RESULT.json gets the wall time, CMD's exit code, the CPU time of them all and
each process's own peak memory.

The peak a process reports when it is waited for also takes in the children it waited for
itself, so it cannot be added to theirs. Each descendant's own peak (VmHWM) is therefore read from
/proc while it runs: known processes every 5 ms, the process table scanned for new descendants
every 50 ms. A process never seen there (it ended first) counts with the peak its waiter got.
"""
import ctypes
import json
import os
import sys
import threading
import time

PR_SET_CHILD_SUBREAPER = 36


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def own_peak_kb(pid):
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(b"VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


class Watcher(threading.Thread):
    """Follows the descendants of this process and keeps each one's highest VmHWM."""

    def __init__(self):
        super().__init__(daemon=True)
        self.me = os.getpid()
        self.parents = {}  # pid -> parent pid, of every descendant seen
        self.peaks = {}  # pid -> highest VmHWM seen, kB
        self.done = threading.Event()

    def scan(self):
        for name in os.listdir("/proc"):
            if name.isdigit() and int(name) not in self.parents:
                pid = int(name)
                ppid = parent_of(pid)
                if ppid == self.me or ppid in self.parents:
                    self.parents[pid] = ppid

    def sample(self):
        for pid in list(self.parents):
            kb = own_peak_kb(pid)
            if kb is not None and kb > self.peaks.get(pid, 0):
                self.peaks[pid] = kb

    def run(self):
        next_scan = 0.0
        while not self.done.is_set():
            if time.monotonic() >= next_scan:
                self.scan()
                next_scan = time.monotonic() + 0.05
            self.sample()
            self.done.wait(0.005)


def main():
    result_path, out_path, err_path, sep, *cmd = sys.argv[1:]
    if sep != "--" or not cmd:
        sys.exit(__doc__)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    watcher = Watcher()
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
    watcher.parents[pid] = watcher.me
    watcher.start()
    main_end, code, reaped, cpu = None, None, {}, 0.0
    while True:
        try:
            wpid, status, usage = os.wait4(-1, 0)
        except ChildProcessError:
            break
        if wpid == pid:
            main_end, code = time.monotonic() - start, os.waitstatus_to_exitcode(status)
        reaped[wpid] = usage.ru_maxrss
        cpu += usage.ru_utime + usage.ru_stime  # takes in the children it waited for itself
    watcher.done.set()
    watcher.join()
    # A process that waited for a child of its own reported the larger of both peaks: its own
    # reading from /proc stands then; else the larger of the two.
    waiters = {parent for p, parent in watcher.parents.items()
               if parent in watcher.parents and p not in reaped}
    processes = []
    for p in dict.fromkeys([pid, *watcher.parents, *reaped]):
        seen, final = watcher.peaks.get(p), reaped.get(p)
        if seen is None and final is None:
            continue
        kb = seen if p in waiters and seen is not None else max(seen or 0, final or 0)
        processes.append({"pid": p, "main": p == pid, "rss_kb": kb})
    with open(result_path, "w") as f:
        json.dump({"elapsed": time.monotonic() - start, "main_elapsed": main_end, "code": code,
                   "cpu": cpu, "processes": processes}, f)


if __name__ == "__main__":
    main()
