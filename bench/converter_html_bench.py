#!/usr/bin/env python3
"""The converter's cost of HTML bodies: a folder of HTML messages exported to pdf and doc by this
build's converter and by another (--baseline), in interleaved rounds; medians of the seconds and
the ratio baseline / this build (above 1: this build is faster). Every output is checked: one file
per message, each with its subject (a png export: the message's first picture).

--shape other than "newsletter" exports instead one long message per size of --sizes (MB of body):
"table" an HTML table of three columns, "paragraphs" a run of <p> paragraphs, "text" a text/plain
body of short lines, "line" a text/plain body of one line of words, "word" a text/plain body of one
unbroken word; each run's CPU seconds and peak memory are printed too.

Usage: bench/converter_html_bench.py --baseline OTHER/email-converter [--messages N] [--pairs N]
       [--formats pdf,doc] [--shape newsletter|table|paragraphs|text|line|word --sizes 0.5,1]
"""
import argparse
import base64
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import ROOT, interleave, spread  # noqa: E402

WORDS = ("quarterly report meeting agenda figures review project update customer order invoice "
         "shipping schedule summary notes draft budget team offer newsletter").split()


class Measure:
    def __init__(self, seconds, ok):
        self.seconds, self.ok, self.peak_mb, self.cpu = seconds, ok, 0.0, 0.0


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def html_body(rng):
    """A newsletter-like body of some 10 to 30 kB: styles, headings, paragraphs, a table, a list."""
    rows = "".join(f"<tr><td>{rng.choice(WORDS)}</td><td style=\"text-align:right\">"
                   f"{rng.randint(1, 99999)}</td><td><b>{sentence(rng, 3)}</b></td></tr>"
                   for _ in range(rng.randint(10, 40)))
    paragraphs = "".join(f"<p style=\"margin:0 0 8px\">{sentence(rng, rng.randint(20, 60))} "
                         f"<a href=\"https://example.org/{i}\">{rng.choice(WORDS)}</a></p>"
                         for i in range(rng.randint(8, 25)))
    items = "".join(f"<li>{sentence(rng, 8)}</li>" for _ in range(rng.randint(3, 10)))
    return ("<html><head><style>body{font-family:sans-serif} td{padding:4px}</style></head><body>"
            f"<div class=\"wrap\"><h1>{sentence(rng, 4)}</h1>{paragraphs}<table border=\"1\">"
            f"{rows}</table><ul>{items}</ul></div></body></html>")


def corpus(seed, count):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        subject = f"Message {i:05d} {rng.choice(WORDS)}"
        out.append((subject, (f"From: Sender <s{i}@example.org>\r\nTo: r@example.org\r\n"
                              f"Subject: {subject}\r\nDate: Mon, 11 Mar 2024 10:00:00 +0000\r\n"
                              "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                              + html_body(rng) + "\r\n").encode()))
    return out


def long_body(shape, megabytes):
    """(content type, body) of about `megabytes` MB in `shape`, every row numbered."""
    size, make = int(megabytes * 2**20), {
        "table": lambda i: (f"<tr><td>row {i:06d}</td><td>{i * 7919 % 100000}</td>"
                            f"<td>quarterly figures item {i}</td></tr>"),
        "paragraphs": lambda i: (f"<p>paragraph {i:06d} of a newsletter archive, words enough "
                                 "to wrap once in a while on a narrow page.</p>"),
        "text": lambda i: f"line {i:06d} of a long plain report\n",
        "line": lambda i: f"word {i:06d} ",
        "word": lambda i: f"x{i:06d}"}[shape]
    rows, total = [], 0
    while total < size:
        rows.append(make(len(rows)))
        total += len(rows[-1])
    if shape in ("text", "line", "word"):
        return "text/plain", "".join(rows)
    if shape == "table":
        return "text/html", "<html><body><table border=\"1\">" + "".join(rows) + "</table></body></html>"
    return "text/html", "<html><body>" + "".join(rows) + "</body></html>"


def long_message(shape, megabytes):
    subject = f"Long {shape} {megabytes} MB"
    kind, body = long_body(shape, megabytes)
    return subject, (f"From: Sender <s@example.org>\r\nTo: r@example.org\r\nSubject: {subject}\r\n"
                     "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                     f"Content-Type: {kind}; charset=utf-8\r\n\r\n" + body).encode()


def input_lines(fmt, out, messages):
    lines = [json.dumps({"action": "init", "format": fmt, "outputPath": out})]
    lines += [json.dumps({"action": "convert", "folder": "INBOX",
                          "emlBase64": base64.b64encode(m).decode()}) for _, m in messages]
    lines.append(json.dumps({"action": "done"}))
    return ("\n".join(lines) + "\n").encode()


def run_converter(converter, fmt, messages, scratch, names=None):
    """One run over `messages` [(subject, bytes)]; ok when it ends well and INBOX holds exactly
    `names` (default: one file per subject)."""
    if names is None:
        names = [f"{s}.{fmt}" for s, _ in messages]
    out = tempfile.mkdtemp(dir=scratch)
    data = input_lines(fmt, out, messages)
    with tempfile.TemporaryFile(dir=scratch) as feed:
        feed.write(data)
        feed.seek(0)
        start = time.monotonic()
        child = subprocess.Popen([converter], stdin=feed, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    folder = os.path.join(out, "INBOX")
    found = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    if fmt == "png":  # a long message is parted: its first picture stands for it
        found = [n.replace("_1.png", ".png") for n in found if not re.search(r"_\d+\.png$", n)
                 or n.endswith("_1.png")]
    ok = child.returncode == 0 and found == sorted(names)
    shutil.rmtree(out)
    measure = Measure(seconds, ok)
    measure.cpu = usage.ru_utime + usage.ru_stime
    measure.peak_mb = usage.ru_maxrss / 1024
    return measure


def pair_parser(doc, messages, pairs):
    """The options every comparison of two converter builds takes."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--baseline", required=True, help="the other build's email-converter")
    ap.add_argument("--converter", default=os.path.join(ROOT, "build", "bench", "email-converter"))
    ap.add_argument("--messages", type=int, default=messages)
    ap.add_argument("--pairs", type=int, default=pairs)
    return ap


def compare_runs(a, fmt, messages, scratch, names=None):
    """Interleaved rounds of this build's converter and the baseline's over `messages`; returns
    (this build's measures, the baseline's measures)."""
    def contestant(converter):
        return lambda _round: run_converter(converter, fmt, messages, scratch, names)
    results = interleave(a.pairs, [("this build", contestant(a.converter)),
                                   ("baseline", contestant(a.baseline))],
                         lambda line: print(line, flush=True))
    return results["this build"], results["baseline"]


def compare(a, fmt, messages, scratch, names=None):
    """compare_runs' seconds: (this build's, the baseline's, every run checked ok)."""
    ours, base = compare_runs(a, fmt, messages, scratch, names)
    return ([m.seconds for m in ours], [m.seconds for m in base], all(m.ok for m in ours + base))


def compare_long(a, fmt, scratch):
    """One long message of each size; returns whether every run checked ok."""
    ok = True
    for megabytes in [float(v) for v in a.sizes.split(",")]:
        message = long_message(a.shape, megabytes)
        print(f"{fmt}: {message[0]}", flush=True)
        ours, base = compare_runs(a, fmt, [message], scratch)
        for what, value in [("s", lambda m: m.seconds), ("CPU s", lambda m: m.cpu)]:
            o, b = [value(m) for m in ours], [value(m) for m in base]
            print(f"{fmt} {megabytes} MB {what}: this build {spread(o)}, baseline {spread(b)}, "
                  f"ratio {spread([y / x for x, y in zip(o, b)])}", flush=True)
        print(f"{fmt} {megabytes} MB peak MB: this build {spread([m.peak_mb for m in ours], '{:.0f}')}"
              f", baseline {spread([m.peak_mb for m in base], '{:.0f}')}", flush=True)
        ok &= all(m.ok for m in ours + base)
    return ok


def summary(ours, base):
    """Both builds' seconds and the ratio baseline / this build: medians (ranges)."""
    return (f"this build {spread(ours)} s, baseline {spread(base)} s, ratio "
            f"{spread([b / o for b, o in zip(base, ours)])}")


def verdict(failed):
    """The exit status of a comparison; says so when a run's check failed."""
    if failed:
        print("CHECK FAILED")
    return 1 if failed else 0


def main():
    ap = pair_parser(__doc__, messages=1000, pairs=5)
    ap.add_argument("--formats", default="pdf,doc")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--shape", default="newsletter",
                    choices=["newsletter", "table", "paragraphs", "text", "line", "word"])
    ap.add_argument("--sizes", default="0.5,1", help="MB of each long body (not newsletter)")
    a = ap.parse_args()
    failed = False
    if a.shape != "newsletter":
        print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
        with tempfile.TemporaryDirectory(prefix="converter-html-bench-") as scratch:
            for fmt in a.formats.split(","):
                failed |= not compare_long(a, fmt, scratch)
        print(f"load average {os.getloadavg()[0]:.1f}" + ("\nCHECK FAILED" if failed else ""))
        return 1 if failed else 0
    messages = corpus(a.seed, a.messages)
    with tempfile.TemporaryDirectory(prefix="converter-html-bench-") as scratch:
        for fmt in a.formats.split(","):
            print(f"{fmt}: {a.messages} HTML messages", flush=True)
            ours, base, ok = compare(a, fmt, messages, scratch)
            per_message = [(o - b) / a.messages * 1000 for b, o in zip(base, ours)]
            print(f"{fmt}: {summary(ours, base)}, cost per message "
                  f"{spread(per_message, '{:.3f}')} ms", flush=True)
            failed |= not ok
    return verdict(failed)


if __name__ == "__main__":
    sys.exit(main())
