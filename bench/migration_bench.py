#!/usr/bin/env python3
"""Migration benchmark: this program against mbsync (IMAP to IMAP) in interleaved rounds, over
four mailbox shapes at each round trip asked for; for the one-folder shape also against Dovecot's
own `doveadm import` reading the source through imapc.

For each shape and round trip: a source and a target Dovecot on 127.0.0.1 (mail_fsync at
Dovecot's default, "optimized"), behind delay proxies when the round trip is not 0; the corpus
seeded into the source and read back once. Then N rounds; each runs every tool once into a fresh
target account (round 1 in the order ours, mbsync[, doveadm], round 2 reversed, and so on). After
each run the target account's files are compared, folder by folder, with the corpus (SHA-256 of
each message, LF line ends as Dovecot stores them, mbsync's own "X-TUID: " line left out); a run
whose copy differs is marked and the benchmark exits 1. Prints, per tool, the median and range of
seconds, peak memory and CPU time, and the median and range of the per-round speed ratio
(peer seconds / our seconds) against its aim.

With --baseline, an older build runs in the same rounds as "baseline" and is set against ours
(baseline seconds / ours), so a change is measured on the same machine at the same time. With
--no-peers only ours (and the baseline) run: a change against its baseline, without the peers.

Shapes: standard (3000 messages in 8 folders, 4 of 3-8 MB), folders (200 folders x 20 messages),
one-folder (30 000 messages in one folder), big (messages of 50 and 150 MiB).

Usage: bench/migration_bench.py [--invoke PATH] [--shapes standard,folders,one-folder,big]
           [--round-trips 0,10] [--pairs 5] [--pairs-large 3] [--scale F] [--json FILE] [--keep]
           [--baseline PATH] [--no-peers]
Needs: dovecot-imapd, isync (mbsync), python3. Run as root (Dovecot's mail folders belong to
the dovecot user).
"""
import argparse
import os

from bench_common import (PASSWORD, MigrationRuns, add_common_options, bench_scratch,
                          find_invoke, finish, interleave, log, make_corpus, round_trips,
                          rounds_for, run_measured, save, seed_corpus, start_servers, summarize)

SHAPES = ("standard", "folders", "one-folder", "big")
AIM_MBSYNC = {"standard": 3.0}  # ours/mbsync; 2.0 for the other shapes
AIM_DOVEADM = 0.9


def run_shape(a, invoke, shape, rt):
    corpus = make_corpus(shape, a.seed, a.scale)
    rounds = rounds_for(a, shape)
    peers = (["mbsync"] + (["doveadm"] if shape == "one-folder" else [])) if a.peers else []
    tools = ["ours"] + peers + (["baseline"] if a.baseline else [])
    group = f"migration, {shape}, {rt:g} ms"
    log(f"[{group}] seeding {corpus.label} ...")
    with bench_scratch(a.keep) as (scratch, servers):
        src, dst = start_servers(
            scratch, servers,
            [("source", ["src"]), ("target", [f"{t}-{r}" for t in tools for r in range(rounds)])],
            rt, a.fsync)
        seed_corpus(src, "src", corpus)

        runs = MigrationRuns(invoke, scratch, src, dst, corpus)

        def doveadm(r):
            # Dovecot's own copy: imapc reads the source over IMAP, the target account is written
            # in place (no IMAP on that side).
            user = f"doveadm-{r}"
            m, code, out, err = run_measured(
                ["doveadm", "-c", dst.conf, "-o", "imapc_host=127.0.0.1",
                 "-o", f"imapc_port={src.client_port}", "-o", "imapc_user=src",
                 "-o", f"imapc_password={PASSWORD}", "-o", "imapc_ssl=no",
                 "import", "-u", user, "imapc:", "", "all"], dict(os.environ), scratch)
            if code != 0:
                raise SystemExit(f"doveadm import failed ({code}): {out}{err}")
            return runs.checked(user, m)

        baseline = MigrationRuns(a.baseline, scratch, src, dst, corpus, name="baseline")
        by_name = {"ours": runs.ours, "mbsync": runs.mbsync, "doveadm": doveadm,
                   "baseline": baseline.ours}
        results = interleave(rounds, [(t, by_name[t]) for t in tools], log)
    ratios = []
    if "mbsync" in tools:
        ratios.append(("ours", "mbsync", AIM_MBSYNC.get(shape, 2.0)))
    if "doveadm" in tools:
        ratios.append(("ours", "doveadm", AIM_DOVEADM))
    if a.baseline:
        ratios.append(("ours", "baseline", None))
    return summarize(group, results, corpus, ratios, log)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_common_options(ap)
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--baseline", help="another build's quorvane-invoke, run in the same rounds "
                    "as \"baseline\" and set against ours")
    ap.add_argument("--no-peers", dest="peers", action="store_false",
                    help="run only ours and the baseline, none of the peers")
    a = ap.parse_args()
    invoke = a.invoke or find_invoke()
    summaries = []
    for shape in a.shapes.split(","):
        for rt in round_trips(a):
            summaries.append(run_shape(a, invoke, shape, rt))
            save(a, summaries)
    finish(a, summaries)


if __name__ == "__main__":
    main()
