#!/usr/bin/env python3
"""Migration throughput benchmark: this program against mbsync on two private Dovecot servers.

Starts a source and a target Dovecot on 127.0.0.1 (same settings on both, fsync chosen by
--fsync), seeds the source with a generated corpus (small messages, a share with attachments, a
few of several MB, nested folders), then migrates it with quorvane-invoke run_migration and with
mbsync (pipelining on, its default) into two fresh accounts of the target, one after the other.
Every target must hold exactly the source's messages (a SHA-256 per message body, per folder).
Prints messages per second, MB per second and peak memory for each, and the ratio ours/mbsync.

With --delay-ms N both tools reach each server through its own delay proxy (bench/delay_proxy.py,
N ms each way); --all runs fsync optimized, fsync never, and fsync optimized with 5 ms each way,
and prints one table. Our peak memory is checked against the largest message plus 40 MB.

Usage: bench/migration_bench.py [--invoke PATH] [--messages N] [--big N] [--seed N] [--keep]
                                [--fsync MODE] [--delay-ms N] [--all]
Needs: dovecot-imapd, isync (mbsync), python3. Run as root (Dovecot's mail folders belong to the
dovecot user).
"""
import argparse
import json
import os
import random
import sys

from bench_common import (FOLDERS, PASSWORD, add_corpus_options, bench_scratch, digests,
                          find_invoke, mailbox_messages, mbsync_imap_store, measured_row,
                          memory_bound_mb, plain_filters, run_and_report, run_mbsync,
                          run_measured, seed, setting_label, sha256_by_folder, start_servers)

GOAL = 2.0  # ours/mbsync in messages per second


def run_setting(a, invoke, fsync, delay_ms):
    """One run of both tools with fresh servers and corpus; returns (table rows, targets ok)."""
    label = setting_label(fsync, delay_ms)
    rng = random.Random(a.seed)
    with bench_scratch(a.keep) as (scratch, servers):
        src, dst = start_servers(scratch, servers, [("source", ["src"]),
                                                    ("target", ["ours", "mbsync"])],
                                 fsync, delay_ms)
        print(f"[{label}] seeding {a.messages} messages into {len(FOLDERS)} folders ...",
              flush=True)
        total_bytes = seed(src, "src", a.messages, a.big, a.attach_share, rng)
        source = mailbox_messages(src, "src")
        expected = sha256_by_folder(source)
        bound = memory_bound_mb(source)
        mb = total_bytes / 1e6
        print(f"[{label}] corpus: {a.messages} messages, {mb:.1f} MB", flush=True)

        # This program, through the headless driver.
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "xdg"))
        args = {
            "sourceServer": "127.0.0.1", "sourcePort": src.client_port, "sourceUser": "src",
            "sourcePass": PASSWORD, "sourceSsl": False,
            "targetServer": "127.0.0.1", "targetPort": dst.client_port, "targetUser": "ours",
            "targetPass": PASSWORD, "targetSsl": False,
            "folders": FOLDERS, "targetLabel": "",
            "filters": plain_filters("src", "ours", None),
        }
        t, rss, cpu, code, out, err, _ = run_measured(
            [invoke, "run_migration", json.dumps(args)], env, scratch)
        if code != 0:
            sys.exit(f"quorvane-invoke failed ({code}): {out}{err}")
        rows = [measured_row(label, "ours", (t, rss, cpu), a.messages, mb, bound)]

        # mbsync, pipelining on (its default depth is unlimited).
        run = run_mbsync(scratch, src, mbsync_imap_store("near", dst, "mbsync"))
        rows.append(measured_row(label, "mbsync", run, a.messages, mb))

        ok = True
        for user in ("ours", "mbsync"):
            got = digests(dst, user, tuid=(user == "mbsync"))
            if got != expected:
                ok = False
                missing = {k: len(v) for k, v in expected.items() if got.get(k) != v}
                print(f"[{label}] MISMATCH in target of {user}: folders differing {missing}",
                      flush=True)
        return rows, ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_corpus_options(ap)
    a = ap.parse_args()

    invoke = a.invoke or find_invoke()
    run_and_report(a, invoke, run_setting, GOAL, "targets identical to source")


if __name__ == "__main__":
    main()
