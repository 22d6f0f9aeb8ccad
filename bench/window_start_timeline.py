#!/usr/bin/env python3
"""Window start timeline: where the time from launch to the start line goes, this program against
the bare WebKitGTK window (bench/bare_window.c), in interleaved runs.

    bench/window_start_timeline.py --program build/bench/quorvane-ostrevan --runs 8

Each run is started as window_start_bench.py starts it (fresh home and XDG folders, its own
session, ended once its line is out and the page's own clock was read) with bench/start_marks.c
preloaded into it and the processes it starts. Every stage is in milliseconds from the launch;
the table shows each stage's median with its range. The page's own stages (navigation, document,
DOMContentLoaded, load event, first paint, its performance marks) are read from the page's
navigation and paint timing and put on the same clock. The preloaded library costs each program a
little (it links GTK and WebKit itself): compare the two columns, and take times to the start line
from window_start_bench.py. Without a display it runs itself again under xvfb-run.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import window_start_bench as wsb  # noqa: E402

PAGE_TIME_LIMIT = 20  # seconds to wait for the pages' own clocks after the line


def build_marks(out_dir):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           capture_output=True, text=True, check=True).stdout.split()
    lib = os.path.join(out_dir, "start_marks.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", os.path.join(HERE, "start_marks.c"), *flags,
                    "-ldl", "-o", lib], check=True)
    return lib


def read_text(path):
    return pathlib.Path(path).read_text() if os.path.exists(path) else ""


def one_run(argv, marker, marks_lib, pages, timeout):
    """(launch time, line time, the marks file's text), all on CLOCK_MONOTONIC."""
    with tempfile.TemporaryDirectory(prefix="qo-timeline-") as scratch:
        marks = os.path.join(scratch, "marks.txt")
        env = {"QO_START_MARKS": marks, "LD_PRELOAD": marks_lib}
        with wsb.started(argv, marker, timeout, env) as (_, start, line):
            # The pages' own clocks are read 1.5 s after each load event.
            deadline = time.monotonic() + PAGE_TIME_LIMIT
            while read_text(marks).count(" page {") < pages and time.monotonic() < deadline:
                time.sleep(0.1)
            return start, line, read_text(marks)


def stages(start, line, text, page_name, first_only=("main",)):
    """Stage name -> ms from the launch, for one run."""
    out = {}
    offset = None  # CLOCK_REALTIME - CLOCK_MONOTONIC
    window = None  # the launched program's pid: the first to reach main
    ms = lambda mono: (mono - start) * 1000  # noqa: E731

    def put(name, value):
        out.setdefault(name, value)

    requests = []
    for raw in text.splitlines():
        fields = raw.split(" ", 5)
        if len(fields) < 5:
            continue
        mono, real, pid, program, stage = float(fields[0]), float(fields[1]), *fields[2:5]
        detail = fields[5] if len(fields) > 5 else ""
        if offset is None:
            offset = real - mono
        if window is None and stage == "main":
            window = pid
        if program.startswith("WebKitWebProcess"):
            if stage == "main":
                put("web process: main()", ms(mono))
            continue
        if program.startswith("WebKitNetworkProcess"):
            if stage == "main":
                put("network process: main()", ms(mono))
            continue
        if pid != window:
            continue
        if stage == "main":
            put("main()", ms(mono))
        elif stage == "gtk_init" and detail == "end":
            put("GTK initialised", ms(mono))
        elif stage == "load_asked":
            put("first load asked", ms(mono))
        elif stage == "gtk_main":
            put("event loop entered", ms(mono))
        elif stage == "request":
            requests.append(ms(mono))
        elif stage == "message" and '"App started successfully."' in detail:
            put("start line's message reached the program", ms(mono))
        elif stage == "page":
            page = json.loads(detail)
            name = page["uri"].rsplit("/", 1)[-1] or page["uri"]
            base = (page["origin"] / 1000 - offset - start) * 1000
            for paint, at in page["paint"]:
                if paint == "first-contentful-paint":
                    out["first paint (any page)"] = min(out.get("first paint (any page)", 1e12),
                                                        base + at)
            if name != page_name:
                continue
            put("page: navigation start", base)
            for mark, at in page["marks"]:
                put(f"page mark: {mark}", base + at)
            if not page["nav"]:  # a page given as text has no navigation entry
                continue
            nav = page["nav"][0]
            put("page: document received", base + nav["responseEnd"])
            put("page: DOMContentLoaded end", base + nav["domContentLoadedEventEnd"])
            put("page: load event end", base + nav["loadEventEnd"])
    before_line = [t for t in requests if t <= ms(line)]
    if before_line:
        put("first page request served", before_line[0])
        put("last page request before the line", before_line[-1])
        out["page requests before the line (count)"] = len(before_line)
    out["start line on standard output"] = ms(line)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", default=os.path.join(wsb.ROOT, "build", "bench",
                                                      "quorvane-ostrevan"))
    ap.add_argument("--runs", type=int, default=8, help="runs of each (interleaved)")
    ap.add_argument("--timeout", type=float, default=120)
    a = ap.parse_args()
    wsb.under_display()
    with tempfile.TemporaryDirectory(prefix="qo-timeline-bench-") as scratch:
        marks_lib = build_marks(scratch)
        tools = {
            # (argv, line, the timed page's name, pages whose clock is read)
            "ours": ([os.path.abspath(a.program)], wsb.OURS_LINE, "index.html", 2),
            "bare": ([wsb.build_bare(scratch)], wsb.BARE_LINE, "about:blank", 1),
        }
        # Without a session bus the first program on the display starts one (GTK's accessibility
        # bus), which every later run finds: one run before the rounds takes that out of them.
        argv, marker, _, pages = tools["ours"]
        one_run(argv, marker, marks_lib, 0, a.timeout)
        runs = {name: [] for name in tools}
        for i in range(a.runs):
            for name in (("ours", "bare") if i % 2 == 0 else ("bare", "ours")):
                argv, marker, page_name, pages = tools[name]
                start, line, text = one_run(argv, marker, marks_lib, pages, a.timeout)
                runs[name].append(stages(start, line, text, page_name))
                print(f"run {i + 1:2d} {name}: line at {(line - start) * 1000:7.1f} ms", flush=True)
        names = []
        for name in tools:
            for run in runs[name]:
                names += [n for n in run if n not in names]

        def cell(name, stage):
            values = [run[stage] for run in runs[name] if stage in run]
            if not values:
                return None, "-"
            med = statistics.median(values)
            return med, f"{med:7.0f} ({min(values):.0f}–{max(values):.0f})"

        counts = [s for s in names if s.endswith("(count)")]
        order = sorted((s for s in names if s not in counts),
                       key=lambda s: min(v for v in (cell("ours", s)[0], cell("bare", s)[0])
                                         if v is not None)) + counts
        print()
        print(f"ms from the launch, median (range) of {a.runs} interleaved runs each")
        print(f"{'stage':45s} {'ours':>24s} {'bare':>24s}")
        for stage in order:
            print(f"{stage:45s} {cell('ours', stage)[1]:>24s} {cell('bare', stage)[1]:>24s}")


if __name__ == "__main__":
    main()
