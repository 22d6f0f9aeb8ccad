#!/usr/bin/env python3
"""The converter's cost of HTML bodies: a folder of HTML messages exported to pdf and doc by this
build's converter and by another (--baseline), in interleaved rounds; medians of the seconds and
the ratio baseline / this build (above 1: this build is faster). Every output is checked: one file
per message, each with its subject.

Usage: bench/converter_html_bench.py --baseline OTHER/email-converter [--messages N] [--pairs N]
"""
import argparse
import base64
import json
import os
import random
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
    start = time.monotonic()
    done = subprocess.run([converter], input=data, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    folder = os.path.join(out, "INBOX")
    found = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    ok = done.returncode == 0 and found == sorted(names)
    shutil.rmtree(out)
    return Measure(seconds, ok)


def pair_parser(doc, messages, pairs):
    """The options every comparison of two converter builds takes."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--baseline", required=True, help="the other build's email-converter")
    ap.add_argument("--converter", default=os.path.join(ROOT, "build", "bench", "email-converter"))
    ap.add_argument("--messages", type=int, default=messages)
    ap.add_argument("--pairs", type=int, default=pairs)
    return ap


def compare(a, fmt, messages, scratch, names=None):
    """Interleaved rounds of this build's converter and the baseline's over `messages`; returns
    (this build's seconds, the baseline's seconds, every run checked ok)."""
    def contestant(converter):
        return lambda _round: run_converter(converter, fmt, messages, scratch, names)
    results = interleave(a.pairs, [("this build", contestant(a.converter)),
                                   ("baseline", contestant(a.baseline))],
                         lambda line: print(line, flush=True))
    return ([m.seconds for m in results["this build"]], [m.seconds for m in results["baseline"]],
            all(m.ok for ms in results.values() for m in ms))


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
    a = ap.parse_args()
    messages = corpus(a.seed, a.messages)
    failed = False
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
