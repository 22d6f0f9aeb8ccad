#!/usr/bin/env python3
"""A PST file past 2 GiB: the converter fed directly (no server) with messages of a 1 MB random
attachment each until the file passes the size, then read back: pffinfo opens it, readpst exports
every message, and the attachments of a sample of messages (first, last and every 97th) are
compared byte for byte. Prints wall time, MB per second and the converter's peak memory against
the largest message plus 40 MB.

Usage: bench/pst_large_bench.py [--converter PATH] [--gib N] [--keep]
Needs: pst-utils (readpst), pff-tools (pffinfo), python3; about twice the file's size free on disk.
"""
import argparse
import base64
import email
import email.policy
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from email.mime.application import MIMEApplication

ATTACHMENT = 1_000_000


def message(i, rng):
    m = MIMEApplication(rng.randbytes(ATTACHMENT), "octet-stream")
    m.add_header("Content-Disposition", "attachment", filename=f"part{i}.bin")
    m["Subject"] = f"Large {i}"
    m["From"] = "bench@example.com"
    m["To"] = "target@example.com"
    m["Date"] = "Tue, 05 Mar 2024 10:15:00 +0000"
    m["Message-ID"] = f"<large{i}@example.com>"
    return m.as_bytes()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--converter", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "email-converter"))
    ap.add_argument("--gib", type=float, default=2.1)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    count = int(a.gib * (1 << 30) / ATTACHMENT) + 1
    scratch = tempfile.mkdtemp(prefix="pst-large-")
    out = os.path.join(scratch, "out")
    try:
        proc = subprocess.Popen([a.converter], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        start = time.monotonic()
        proc.stdin.write((json.dumps(dict(action="init", format="pst", outputPath=out)) + "\n")
                         .encode())
        largest = 0
        for i in range(count):
            raw = message(i, random.Random(i))
            largest = max(largest, len(raw))
            line = dict(action="convert", folder=f"Big/{i % 7}",
                        emlBase64=base64.b64encode(raw).decode())
            proc.stdin.write((json.dumps(line) + "\n").encode())
        proc.stdin.write(b'{"action": "done"}\n')
        proc.stdin.close()
        statuses = proc.stdout.read().decode().splitlines()
        proc.wait()
        elapsed = time.monotonic() - start
        peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        if statuses != ['{"status":"ready"}']:
            sys.exit(f"converter answered {statuses[:5]}")
        path = os.path.join(out, "Migration_Export.pst")
        size = os.path.getsize(path)
        print(f"{count} messages, file {size / (1 << 30):.2f} GiB in {elapsed:.1f} s "
              f"({size / 1e6 / elapsed:.1f} MB/s), converter peak {peak_mb:.1f} MB "
              f"(bound {largest / 1e6 + 40:.1f} MB)", flush=True)
        subprocess.run(["pffinfo", path], check=True, capture_output=True)
        back = os.path.join(scratch, "back")
        os.makedirs(back)
        # One process: readpst's parallel jobs share a file offset and can skip messages.
        subprocess.run(["readpst", "-j", "0", "-q", "-e", "-o", back, path], check=True)
        found = {}
        for base, _, names in os.walk(back):
            for n in names:
                with open(os.path.join(base, n), "rb") as f:
                    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
                found[str(msg["Subject"])] = msg
        ok = len(found) == count
        for i in sorted({0, count - 1, *range(0, count, 97)}):
            files = [p.get_payload(decode=True) for p in found[f"Large {i}"].iter_attachments()]
            ok = ok and files == [random.Random(i).randbytes(ATTACHMENT)]
        print(f"read back: {len(found)} of {count} messages, sampled attachments "
              f"{'identical' if ok else 'DIFFER'}")
        sys.exit(0 if ok and peak_mb <= largest / 1e6 + 40 else 1)
    finally:
        if not a.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
