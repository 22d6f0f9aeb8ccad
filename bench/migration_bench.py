#!/usr/bin/env python3
"""Migration throughput benchmark: this program against mbsync on two private Dovecot servers.

Starts a source and a target Dovecot on 127.0.0.1 (same settings on both, fsync chosen by
--fsync), seeds the source with a generated corpus (small messages, a share with attachments, a
few of several MB, nested folders), then migrates it with quorvane-invoke run_migration and with
mbsync (pipelining on, its default) into two fresh accounts of the target, one after the other.
Every target must hold exactly the source's messages (a SHA-256 per message body, per folder).
Prints messages per second, MB per second and peak memory for each, and the ratio ours/mbsync.

Usage: bench/migration_bench.py [--invoke PATH] [--messages N] [--big N] [--seed N] [--keep]
Needs: dovecot-imapd, isync (mbsync), python3. Run as root (Dovecot's mail folders belong to the
dovecot user).
"""
import argparse
import json
import os
import random
import sys

from bench_common import (FOLDERS, PASSWORD, Dovecot, add_corpus_options, bench_scratch, digests,
                          find_invoke, mbsync_imap_store, plain_filters, print_results, ratio,
                          run_mbsync, run_measured, seed)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_corpus_options(ap)
    a = ap.parse_args()

    invoke = a.invoke or find_invoke()
    rng = random.Random(a.seed)
    with bench_scratch(a.keep) as (scratch, servers):
        src = Dovecot(scratch, "source", ["src"], a.fsync)
        servers.append(src)
        dst = Dovecot(scratch, "target", ["ours", "mbsync"], a.fsync)
        servers.append(dst)
        print(f"seeding {a.messages} messages into {len(FOLDERS)} folders ...", flush=True)
        total_bytes = seed(src, "src", a.messages, a.big, a.attach_share, rng)
        expected = digests(src, "src")
        mb = total_bytes / 1e6
        print(f"corpus: {a.messages} messages, {mb:.1f} MB", flush=True)

        results = {}

        # This program, through the headless driver.
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "xdg"))
        args = {
            "sourceServer": "127.0.0.1", "sourcePort": src.port, "sourceUser": "src",
            "sourcePass": PASSWORD, "sourceSsl": False,
            "targetServer": "127.0.0.1", "targetPort": dst.port, "targetUser": "ours",
            "targetPass": PASSWORD, "targetSsl": False,
            "folders": FOLDERS, "targetLabel": "",
            "filters": plain_filters("src", "ours", None),
        }
        t, rss, cpu, code, out, err, _ = run_measured(
            [invoke, "run_migration", json.dumps(args)], env, scratch)
        if code != 0:
            sys.exit(f"quorvane-invoke failed ({code}): {out}{err}")
        results["ours"] = (t, rss, cpu)

        # mbsync, pipelining on (its default depth is unlimited).
        results["mbsync"] = run_mbsync(scratch, src, mbsync_imap_store("near", dst, "mbsync"))

        ok = True
        for user in ("ours", "mbsync"):
            got = digests(dst, user, tuid=(user == "mbsync"))
            if got != expected:
                ok = False
                missing = {k: len(v) for k, v in expected.items() if got.get(k) != v}
                print(f"MISMATCH in target of {user}: folders differing {missing}", flush=True)

        print_results(results, a.messages, mb)
        print(f"\nratio ours/mbsync (messages per second): {ratio(results, 'ours'):.2f}")
        print("targets identical to source: " + ("yes" if ok else "NO"))
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
