#!/usr/bin/env python3
"""Peak memory with one well-formed big message (256 MiB unless --mib): migrating it, exporting it
(to each of the formats asked for, eml by default; the command and its converter added up) and
opening it (fetch_email_details), with mbsync's migration of it beside for reference.

A source and a target Dovecot on 127.0.0.1; the message seeded into the source's INBOX and read
back once. --layout says what it holds: "attachment" a text part and one base64 attachment,
"attachments" a text part and base64 attachments of 5 MiB each, "text" one text/plain body of
numbered lines. Then N rounds of: our migration into a fresh
target account, mbsync's, our eml export, opening the message; the order reversed every other
round. The migrated copies and the eml and emlx files are compared with the source message
(SHA-256; LF line ends as Dovecot stores them, mbsync's "X-TUID: " line left out), pst, msg, pdf
and mbox checked as export_bench.py checks them, every other format for its non-empty files (json
also read back, with its text and attachments); the opened message must
answer OK with its text and its one attachment; a command that refuses the message is printed
and marks its run. Prints each run's wall time and peak memory, the
migration's and the export's peak against the bound (the message plus 40 MB) and the opening's
peak as a multiple of the message's size.

Usage: bench/message_peak_bench.py [--invoke PATH] [--runs N] [--formats eml,emlx,pst,msg,pdf]
                                   [--layout attachment|attachments|text] [--mib 256]
                                   [--no-peers] [--scale F] [--json FILE] [--keep]
Needs: dovecot-imapd, isync (mbsync), python3; pst-utils, python3-olefile, poppler-utils for
those formats. Run as root.
"""
import argparse
import email
import email.policy
import json
import os
import shutil
import statistics

from bench_common import (BIG_MESSAGES, PASSWORD, MigrationRuns, bench_scratch, files_by_folder, find_invoke,
                          finish, interleave, log, make_corpus, plain_filters, program_env, read,
                          run_measured, seed_corpus, sha256_by_folder, source_args, start_servers,
                          summarize)
from export_bench import CHECKS


def check_emlx(out_dir, corpus):
    """Every A/B/<name>.emlx holds its byte count line and then exactly that many bytes of a
    message of folder A/B, none missing."""
    files = files_by_folder(
        out_dir, lambda rel: os.path.dirname(rel) if rel.endswith(".emlx") else None)
    got = {}
    for folder, paths in files.items():
        got[folder] = []
        for path in paths:
            data = read(path)
            count, _, rest = data.partition(b"\n")
            got[folder].append(rest[:int(count)])
            if not rest[int(count):].startswith(b"<?xml"):
                return False
    return sha256_by_folder(got) == sha256_by_folder(corpus.messages)


def attachment_names(corpus):
    """The attachments' file names of the one message, in order."""
    message = email.message_from_bytes(corpus.messages["INBOX"][0], policy=email.policy.compat32)
    return [part.get_filename() for part in message.walk() if part.get_filename()]


def check_files(ext):
    """At least one file ending in `ext` under the output folder, none of them empty."""
    def check(out_dir, corpus):
        files = [p for found in files_by_folder(out_dir, lambda rel: "").values() for p in found
                 if p.endswith(ext)]
        return bool(files) and all(os.path.getsize(p) > 0 for p in files)
    return check


def check_json(out_dir, corpus):
    """One INBOX/<name>.json whose text is the message's text and whose attachments are its
    attachments (by name)."""
    files = files_by_folder(
        out_dir, lambda rel: os.path.dirname(rel) if rel.endswith(".json") else None)
    if [len(p) for p in files.values()] != [1]:
        return False
    with open(files["INBOX"][0], encoding="utf-8") as f:
        document = json.load(f)
    return (bool(document["text"]) and
            [a["filename"] for a in document["attachments"]] == attachment_names(corpus))


EXPORT_CHECKS = dict(CHECKS, emlx=check_emlx, json=check_json,
                     **{fmt: check_files("." + fmt)
                        for fmt in ("csv", "png", "doc", "odt", "ott", "html", "txt", "ics", "vcf")},
                     thunderbird=check_files(""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--invoke", help="path of quorvane-invoke (default: build/bench, built)")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--formats", default="eml",
                    help="export formats, comma-separated, of " + ",".join(EXPORT_CHECKS))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--layout", default="attachment", choices=BIG_MESSAGES)
    ap.add_argument("--mib", type=float, default=256, help="the message's size in MiB")
    ap.add_argument("--no-peers", action="store_true", help="leave mbsync's migration out")
    ap.add_argument("--scale", type=float, default=1.0, help="scale the message's size")
    ap.add_argument("--json", help="write every measure and summary to this file")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    a = ap.parse_args()
    invoke = a.invoke or find_invoke(("quorvane-invoke", "email-converter"))

    corpus = make_corpus("huge", a.seed, a.scale, layout=a.layout, mib=a.mib)
    size_mib = corpus.largest_mib
    formats = a.formats.split(",")
    exports = [f"ours {fmt} export" for fmt in formats]
    peers = () if a.no_peers else ("mbsync migration",)
    tools = ("ours migration", *peers, *exports, "ours opening")
    log(f"[big message] seeding {corpus.label} ...")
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

        def ours_export(fmt):
            def run(r):
                out_dir = os.path.join(scratch, f"out-{fmt}-{r}")
                filters = dict(plain_filters("src", "", out_dir), namingConvention="Original")
                args = dict(source_args(src, "src"), folders=corpus.folders, format=fmt,
                            outputPath=out_dir, filters=filters)
                m, out = attempt("run_export", args, f"export-{fmt}-{r}")
                m.ok = (m.ok and "export-error" not in out and
                        EXPORT_CHECKS[fmt](out_dir, corpus))
                shutil.rmtree(out_dir, ignore_errors=True)
                return m
            return run

        def ours_opening(r):
            args = {"server": "127.0.0.1", "port": src.port, "user": "src",
                    "pass": PASSWORD, "useSsl": False, "folder": "INBOX", "uid": "1"}
            m, out = attempt("fetch_email_details", args, f"open-{r}")
            if m.ok:
                reply = json.loads(("\n" + out).rsplit("\nOK ", 1)[1])
                m.ok = ([a["filename"] for a in reply["attachments"]] ==
                        attachment_names(corpus) and bool(reply["body_text"]))
            return m

        runs = {"ours migration": migration.ours, "mbsync migration": migration.mbsync,
                **{name: ours_export(fmt) for name, fmt in zip(exports, formats)},
                "ours opening": ours_opening}
        runs = {name: runs[name] for name in tools}
        results = interleave(a.runs, list(runs.items()), log)
    s = summarize(corpus.label, results, corpus, [], log)
    for name in ("ours migration", *exports):
        peak, bound = max(s["tools"][name]["peak MB"]), corpus.memory_bound_mib
        log(f"  {name}: highest peak {peak:.1f} MiB against the bound {bound:.1f} MiB: "
            f"{'met' if peak <= bound else 'NOT met'}")
    opening = statistics.median(s["tools"]["ours opening"]["peak MB"])
    log(f"  ours opening: peak {opening:.1f} MiB, {opening / size_mib:.2f} times the message")
    finish(a, [s])


if __name__ == "__main__":
    main()
