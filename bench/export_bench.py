#!/usr/bin/env python3
"""Export throughput benchmark: this program into mbox, eml, PST and msg files against mbsync into a
Maildir.

Starts a private Dovecot on 127.0.0.1, seeds it with the same generated corpus as the migration
benchmark, then exports the account with quorvane-invoke run_export (its converter beside it) into
mbox, eml files, a PST file and msg files, and with mbsync (IMAP to a local Maildir, Sync Pull) as
the nearest peer, one after the other. Each output must hold exactly the source's messages: every
eml file byte-identical to a source message, every mbox holding its folder's messages, the PST read
back by readpst holding each folder's messages (by Message-ID), every msg file read by olefile a
message of its folder (by Message-ID), every Maildir file a source message (mbsync writes LF line
ends and its own "X-TUID: " line; both are allowed for).
Prints wall time, messages per second, MB per second and peak memory (the command and the
converter it starts, both counted) for each, and the ratio ours/mbsync.

With --delay-ms N both tools reach the server through a delay proxy (bench/delay_proxy.py, N ms
each way); --all runs fsync optimized, fsync never, and fsync optimized with 5 ms each way, and
prints one table. Our peak memory (both processes) is checked against the largest message plus
40 MB.

Usage: bench/export_bench.py [--invoke PATH] [--messages N] [--big N] [--seed N] [--keep]
                             [--fsync MODE] [--delay-ms N] [--all]
Needs: dovecot-imapd, isync (mbsync), pst-utils (readpst), python3, python3-olefile. Run as root
(Dovecot's mail folders belong to the dovecot user).
"""
import argparse
import email
import email.policy
import json
import mailbox
import os
import random
import subprocess
import sys
import tempfile

from bench_common import (FOLDERS, PASSWORD, add_corpus_options, bench_scratch, find_invoke,
                          mailbox_messages, measured_row, memory_bound_mb, plain_filters,
                          run_and_report, run_mbsync, run_measured, seed, setting_label,
                          sha256_by_folder, start_servers, strip_tuid)

FORMATS = ("mbox", "eml", "pst", "msg")
GOAL = 1.0  # ours/mbsync in messages per second


def files_by_folder(root, accept):
    """folder (path below `root`, "/"-separated) -> the files `accept` takes, in name order."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            folder = accept(os.path.relpath(path, root))
            if folder is not None:
                out.setdefault(folder, []).append(path)
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_eml(out_dir, expected):
    """Every A/B/<name>.eml file is byte-identical to a message of folder A/B, none missing."""
    files = files_by_folder(
        out_dir, lambda rel: os.path.dirname(rel) if rel.endswith(".eml") else None)
    got = sha256_by_folder({f: [read(p) for p in paths] for f, paths in files.items()})
    return got == sha256_by_folder(expected)


def check_mbox(out_dir, expected):
    """Every A/B.mbox, read with Python's mailbox module, holds exactly the messages of folder A/B
    (no line of the corpus starts with "From ", so the mbox quoting leaves every message as is)."""
    files = files_by_folder(out_dir, lambda rel: rel[:-5] if rel.endswith(".mbox") else None)
    got = {}
    for folder, paths in files.items():
        got[folder] = []
        for path in paths:
            box = mailbox.mbox(path, create=False)
            got[folder] += [box.get_bytes(key) for key in box.iterkeys()]
            box.close()
    return sha256_by_folder(got) == sha256_by_folder(expected)


def message_ids(messages):
    return sorted(str(email.message_from_bytes(m, policy=email.policy.compat32)["Message-ID"])
                  for m in messages)


def check_pst(out_dir, expected):
    """Migration_Export.pst, exported back by readpst, holds each folder's messages (compared by
    Message-ID: readpst writes MIME of its own), below the top folder named after the export."""
    with tempfile.TemporaryDirectory() as back:
        subprocess.run(["readpst", "-q", "-e", "-o", back,
                        os.path.join(out_dir, "Migration_Export.pst")], check=True)
        top = os.path.join(back, "Migration_Export", "Migration_Export")
        files = files_by_folder(top, lambda rel: os.path.dirname(rel))
        got = {f: message_ids(read(p) for p in paths) for f, paths in files.items()}
    return got == {f: message_ids(found) for f, found in expected.items()}


# Reads the Message-ID property of each message file named in the JSON list on its input. Run by
# Debian's Python, which has olefile (python3-olefile).
MSG_IDS_SCRIPT = """
import json, sys, olefile
ids = []
for path in json.load(sys.stdin):
    with olefile.OleFileIO(path) as ole:
        ids.append(ole.openstream("__substg1.0_1035001F").read().decode("utf-16-le"))
print(json.dumps(ids))
"""


def check_msg(out_dir, expected):
    """Every A/B/<name>.msg, read by olefile, is a message of folder A/B (compared by Message-ID),
    none missing."""
    files = files_by_folder(
        out_dir, lambda rel: os.path.dirname(rel) if rel.endswith(".msg") else None)
    got = {}
    for folder, paths in files.items():
        done = subprocess.run(["/usr/bin/python3", "-c", MSG_IDS_SCRIPT], check=True,
                              input=json.dumps(paths).encode(), capture_output=True)
        got[folder] = sorted(json.loads(done.stdout))
    return got == {f: message_ids(found) for f, found in expected.items()}


def check_maildir(root, expected):
    """Every message file under A/B/cur or A/B/new is a message of folder A/B, none missing."""
    def folder_of(rel):
        parts = rel.split(os.sep)
        return "/".join(parts[:-2]) if len(parts) >= 3 and parts[-2] in ("cur", "new") else None

    def lf(msg):
        return strip_tuid(msg.replace(b"\r\n", b"\n"), b"\n")

    files = files_by_folder(root, folder_of)
    got = sha256_by_folder({f: [read(p) for p in paths] for f, paths in files.items()}, lf)
    return got == sha256_by_folder(expected, lf)


def run_setting(a, invoke, fsync, delay_ms):
    """One run of every export with a fresh server and corpus; returns (table rows, outputs ok)."""
    label = setting_label(fsync, delay_ms)
    rng = random.Random(a.seed)
    with bench_scratch(a.keep) as (scratch, servers):
        src, = start_servers(scratch, servers, [("source", ["src"])], fsync, delay_ms)
        print(f"[{label}] seeding {a.messages} messages into {len(FOLDERS)} folders ...",
              flush=True)
        total_bytes = seed(src, "src", a.messages, a.big, a.attach_share, rng)
        expected = mailbox_messages(src, "src")
        bound = memory_bound_mb(expected)
        mb = total_bytes / 1e6
        print(f"[{label}] corpus: {a.messages} messages, {mb:.1f} MB", flush=True)

        rows, checks = [], {}

        # This program, through the headless driver; the converter outlives the command's answer
        # and is waited for as well.
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "xdg"))
        for fmt in FORMATS:
            out_dir = os.path.join(scratch, f"out-{fmt}")
            filters = plain_filters("src", "", out_dir)
            filters["namingConvention"] = "Original"
            args = {
                "sourceServer": "127.0.0.1", "sourcePort": src.client_port, "sourceUser": "src",
                "sourcePass": PASSWORD, "sourceSsl": False,
                "folders": FOLDERS, "format": fmt, "outputPath": out_dir, "filters": filters,
            }
            t, rss, cpu, code, out, err, procs = run_measured(
                [invoke, "run_export", json.dumps(args)], env, scratch)
            if code != 0 or not out.endswith("OK null\n") or "export-error" in out:
                sys.exit(f"quorvane-invoke run_export {fmt} failed ({code}): {out[-2000:]}{err}")
            name = f"ours {fmt}"
            rows.append(measured_row(label, name, (t, rss, cpu), a.messages, mb, bound, procs))
            check = {"eml": check_eml, "mbox": check_mbox, "pst": check_pst,
                     "msg": check_msg}[fmt]
            checks[name] = check(out_dir, expected)

        # mbsync, IMAP to a local Maildir, its defaults otherwise (pipelining, FSync yes).
        maildir = os.path.join(scratch, "maildir") + "/"
        os.makedirs(maildir)
        run = run_mbsync(scratch, src, f"""MaildirStore near
Path {maildir}
Inbox {maildir}INBOX
SubFolders Verbatim

""")
        rows.append(measured_row(label, "mbsync", run, a.messages, mb))
        checks["mbsync"] = check_maildir(maildir, expected)

        for name, ok in checks.items():
            if not ok:
                print(f"[{label}] MISMATCH in the output of {name}", flush=True)
        return rows, all(checks.values())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_corpus_options(ap)
    a = ap.parse_args()

    invoke = a.invoke or find_invoke(("quorvane-invoke", "email-converter"))
    converter = os.path.join(os.path.dirname(os.path.abspath(invoke)), "email-converter")
    if not os.access(converter, os.X_OK):
        sys.exit(f"no email-converter beside {invoke}")
    run_and_report(a, invoke, run_setting, GOAL, "outputs hold exactly the source's messages")


if __name__ == "__main__":
    main()
