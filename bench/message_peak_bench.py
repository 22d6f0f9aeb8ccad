#!/usr/bin/env python3
"""Peak memory with one well-formed 256 MiB message: migrating it, exporting it (eml; the command
and its converter added up) and opening it (fetch_email_details), with mbsync's migration of it
beside for reference.

A source and a target Dovecot on 127.0.0.1; the message (a text part and a base64 attachment)
seeded into the source's INBOX and read back once. Then N rounds of: our migration into a fresh
target account, mbsync's, our eml export, opening the message; the order reversed every other
round. The migrated copies and the eml file are compared with the source message (SHA-256; LF
line ends as Dovecot stores them, mbsync's "X-TUID: " line left out); the opened message must
answer OK with its text and its one attachment; a command that refuses the message is printed
and marks its run. Prints each run's wall time and peak memory, the
migration's and the export's peak against the bound (the message plus 40 MB) and the opening's
peak as a multiple of the message's size.

Usage: bench/message_peak_bench.py [--invoke PATH] [--runs N] [--scale F] [--json FILE] [--keep]
Needs: dovecot-imapd, isync (mbsync), python3. Run as root.
"""
import argparse
import json
import os
import shutil
import statistics

from bench_common import (PASSWORD, MigrationRuns, bench_scratch, find_invoke, finish,
                          interleave, log, make_corpus, plain_filters, program_env, run_measured,
                          seed_corpus, source_args, start_servers, summarize)
from export_bench import check_eml


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--invoke", help="path of quorvane-invoke (default: build/bench, built)")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--scale", type=float, default=1.0, help="scale the message's size")
    ap.add_argument("--json", help="write every measure and summary to this file")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    a = ap.parse_args()
    invoke = a.invoke or find_invoke(("quorvane-invoke", "email-converter"))

    corpus = make_corpus("huge", a.seed, a.scale)
    size_mib = corpus.largest_mib
    tools = ("ours migration", "mbsync migration", "ours eml export", "ours opening")
    log(f"[256 MiB message] seeding {corpus.label} ...")
    with bench_scratch(a.keep) as (scratch, servers):
        src, dst = start_servers(
            scratch, servers,
            [("source", ["src"]), ("target", [f"{t}-{r}" for t in ("ours", "mbsync")
                                              for r in range(a.runs)])], 0)
        seed_corpus(src, "src", corpus)

        migration = MigrationRuns(invoke, scratch, src, dst, corpus)

        def attempt(command, args, run_name):
            """One measured run of quorvane-invoke; a refusal is printed and marks the run."""
            m, code, out, err = run_measured([invoke, command, json.dumps(args)],
                                             program_env(scratch, run_name), scratch)
            m.ok = code == 0
            if not m.ok:
                log(f"  {command} answered: {out.strip().splitlines()[-1][:300]}")
            return m, out

        def ours_export(r):
            out_dir = os.path.join(scratch, f"out-eml-{r}")
            filters = dict(plain_filters("src", "", out_dir), namingConvention="Original")
            args = dict(source_args(src, "src"), folders=corpus.folders, format="eml",
                        outputPath=out_dir, filters=filters)
            m, out = attempt("run_export", args, f"export-{r}")
            m.ok = m.ok and "export-error" not in out and check_eml(out_dir, corpus)
            shutil.rmtree(out_dir, ignore_errors=True)
            return m

        def ours_opening(r):
            args = {"server": "127.0.0.1", "port": src.port, "user": "src",
                    "pass": PASSWORD, "useSsl": False, "folder": "INBOX", "uid": "1"}
            m, out = attempt("fetch_email_details", args, f"open-{r}")
            if m.ok:
                reply = json.loads(("\n" + out).rsplit("\nOK ", 1)[1])
                m.ok = ([a["filename"] for a in reply["attachments"]] == ["data0.bin"] and
                        bool(reply["body_text"]))
            return m

        runs = dict(zip(tools, (migration.ours, migration.mbsync, ours_export, ours_opening)))
        results = interleave(a.runs, list(runs.items()), log)
    s = summarize("256 MiB message", results, corpus, [], log)
    for name in ("ours migration", "ours eml export"):
        peak, bound = max(s["tools"][name]["peak MB"]), corpus.memory_bound_mib
        log(f"  {name}: highest peak {peak:.1f} MiB against the bound {bound:.1f} MiB: "
            f"{'met' if peak <= bound else 'NOT met'}")
    opening = statistics.median(s["tools"]["ours opening"]["peak MB"])
    log(f"  ours opening: peak {opening:.1f} MiB, {opening / size_mib:.2f} times the message")
    finish(a, [s])


if __name__ == "__main__":
    main()
