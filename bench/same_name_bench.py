#!/usr/bin/env python3
"""Many messages of one subject (a daily report, a monitoring alert) exported to eml, each file
named from the subject: this build's converter against another (--baseline) in interleaved
rounds; medians of the seconds and of the ratio baseline / this build (above 1: this build is
faster). A run is checked: every message has its file, "Daily report.eml", "Daily report (2).eml"
and so on.

Usage: bench/same_name_bench.py --baseline OTHER/email-converter [--messages N] [--pairs N]
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import spread  # noqa: E402
from converter_html_bench import compare, pair_parser  # noqa: E402

SUBJECT = "Daily report"


def corpus(count):
    return [(SUBJECT, (f"From: monitor@example.org\r\nTo: ops@example.org\r\nSubject: {SUBJECT}\r\n"
                       f"Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMessage-ID: <{i}@example.org>\r\n"
                       f"\r\nRun {i} finished.\r\n").encode()) for i in range(count)]


def main():
    a = pair_parser(__doc__, messages=3000, pairs=3).parse_args()
    messages = corpus(a.messages)
    names = [f"{SUBJECT}.eml"] + [f"{SUBJECT} ({n}).eml" for n in range(2, a.messages + 1)]
    with tempfile.TemporaryDirectory(prefix="same-name-bench-") as scratch:
        print(f"eml: {a.messages} messages of one subject", flush=True)
        ours, base, ok = compare(a, "eml", messages, scratch, names)
    print(f"this build {spread(ours)} s, baseline {spread(base)} s, ratio "
          f"{spread([b / o for b, o in zip(base, ours)])}", flush=True)
    if not ok:
        print("CHECK FAILED")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
