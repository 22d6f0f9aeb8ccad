#!/usr/bin/env python3
"""Window start: launch to the main page's "App started successfully." against a bare WebKitGTK
window showing a trivial page (bench/bare_window.c), in interleaved runs.

    bench/window_start_bench.py --program build/release/quorvane-ostrevan --runs 10
    bench/window_start_bench.py --program new/quorvane-ostrevan --baseline old/quorvane-ostrevan

Each run starts the program with its own fresh home, data, config and runtime folders, times it from
the start of the process to its line on standard output, sums the resident memory of its whole
process tree (window, web and network processes) at that moment, and ends the tree. Runs alternate
ours, bare, bare, ours, ... so that who goes first changes every pair. With --baseline (an earlier
build of the program) every round runs the three, the order rotated each round, and the new build
is also set against the earlier one round by round. Without a display it runs itself again under
xvfb-run (a 1280x1024 screen).
"""
import argparse
import contextlib
import os
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OURS_LINE = "[page][info] App started successfully."
BARE_LINE = "started"


def build_bare(out_dir):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           capture_output=True, text=True, check=True).stdout.split()
    exe = os.path.join(out_dir, "bare_window")
    subprocess.run(["cc", "-O2", os.path.join(HERE, "bare_window.c"), *flags, "-o", exe],
                   check=True)
    return exe


def session_pids(sid):
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == sid:  # field 6: session id
                pids.append(int(name))
        except (OSError, IndexError, ValueError):
            pass
    return pids


def rss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def end_session(proc):
    sid = proc.pid
    for _ in range(100):
        pids = session_pids(sid)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    proc.wait(timeout=30)


@contextlib.contextmanager
def started(argv, marker, timeout, extra_env=None):
    """Starts `argv` in a session of its own with fresh home and XDG folders (and `extra_env` added
    to its environment) and reads its standard output until `marker` is a line of it; yields the
    process, the moment it was started and the moment of the line (time.monotonic()). The whole
    session is ended and the folders removed afterwards."""
    root = tempfile.mkdtemp(prefix="qo-start-")
    try:
        env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"),
                   XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_CACHE_HOME=os.path.join(root, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(root, "runtime"), **(extra_env or {}))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        start = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                start_new_session=True)
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        buf = b""
        try:
            while (marker + "\n").encode() not in buf:
                left = start + timeout - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise RuntimeError(f"{argv[0]}: no {marker!r} within {timeout} s")
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError(f"{argv[0]} ended before {marker!r}")
                buf += chunk
            yield proc, start, time.monotonic()
        finally:
            sel.close()
            end_session(proc)
            proc.stdout.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def one_run(argv, marker, timeout):
    """(seconds to the marker line, resident MB of the process tree then)."""
    with started(argv, marker, timeout) as (proc, start, line):
        return line - start, rss_mb(session_pids(proc.pid))


def under_display():
    """Without a display, runs this script again under xvfb-run (a 1280x1024 screen)."""
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable,
                               os.path.abspath(sys.argv[0]), *sys.argv[1:]])


def summary(values):
    return f"median {statistics.median(values):7.1f}  range {min(values):7.1f} – {max(values):7.1f}"


def ratio_line(label, over, under):
    ratios = [o / u for o, u in zip(over, under)]
    return (f"  {label} per round: median {statistics.median(ratios):.2f}  "
            f"range {min(ratios):.2f} – {max(ratios):.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "release", "quorvane-ostrevan"))
    ap.add_argument("--baseline", help="an earlier build of the program, run in the same rounds")
    ap.add_argument("--runs", type=int, default=10, help="runs of each (interleaved)")
    ap.add_argument("--timeout", type=float, default=120)
    a = ap.parse_args()
    under_display()
    scratch = tempfile.mkdtemp(prefix="qo-start-bench-")
    try:
        bare = build_bare(scratch)
        tools = {"ours": ([os.path.abspath(a.program)], OURS_LINE), "bare": ([bare], BARE_LINE)}
        if a.baseline:
            tools["baseline"] = ([os.path.abspath(a.baseline)], OURS_LINE)
        names = list(tools)
        times = {name: [] for name in names}
        memory = {name: [] for name in names}
        for i in range(a.runs):
            if a.baseline:
                order = names[i % 3:] + names[:i % 3]
            else:
                order = ("ours", "bare") if i % 2 == 0 else ("bare", "ours")
            for name in order:
                argv, marker = tools[name]
                seconds, mb = one_run(argv, marker, a.timeout)
                times[name].append(seconds * 1000)
                memory[name].append(mb)
                print(f"run {i + 1:2d} {name}: {seconds * 1000:7.1f} ms  {mb:6.1f} MB", flush=True)
        print()
        print(f"start to first page script, ms ({a.runs} interleaved runs each)")
        for name in names:
            print(f"  {name}: {summary(times[name])}")
        print(ratio_line("ratio ours/bare", times["ours"], times["bare"]) + "  (aim: at most 1.10)")
        if a.baseline:
            print(ratio_line("ratio baseline/bare", times["baseline"], times["bare"]))
            print(ratio_line("ratio ours/baseline", times["ours"], times["baseline"]))
        print("resident memory of the process tree at that moment, MB")
        for name in names:
            print(f"  {name}: {summary(memory[name])}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
