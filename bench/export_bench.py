#!/usr/bin/env python3
"""Export benchmark: this program's eml export against mbsync into a local Maildir (the nearest
peer: one file per message), with the same flush policy on the writing side, in interleaved
rounds; the mbox export beside them; PST, msg and PDF runs recorded once.

For each shape and round trip: one Dovecot on 127.0.0.1 (behind a delay proxy when the round
trip is not 0) seeded with the corpus, which is read back once. Then N rounds of
  flushing:     ours eml, mbsync Maildir (FSync yes), ours mbox
  not flushing: the same three with every flush call made a no-op (bench/no_flush.c preloaded
                into every process of both tools; mbsync also gets FSync no)
each run into a fresh folder, round 1 in the listed order, round 2 reversed, and so on. The
not-flushing group runs for the standard shape only. With the standard shape at 0 ms, one run
each of PST, msg and PDF follows. Every output is read back and must hold exactly the corpus:
every A/B/<name>.eml byte-identical to a message of A/B; every A/B.mbox read with Python's
mailbox module; the PST exported back by readpst (compared by Message-ID); every .msg read by
olefile (by Message-ID); one PDF per message, each a whole PDF, every 25th read by pdfinfo; every
Maildir file a message of its folder (LF line ends and mbsync's "X-TUID: " line allowed for). A
wrong output marks the run and the benchmark exits 1. Peak memory and CPU of ours are the command
and the converter it starts, added up; the converter finishes writing after the command has
answered and is waited for.

Shapes: standard (3000 messages in 8 folders, 4 of 3-8 MB), big (messages of 50 and 150 MiB).

With --baseline, an older build's eml and mbox exports run in the same rounds and are set against
ours.

Usage: bench/export_bench.py [--invoke PATH] [--baseline PATH] [--shapes standard,big]
           [--round-trips 0,10] [--pairs 5] [--pairs-large 3] [--scale F] [--json FILE] [--keep]
Needs: dovecot-imapd, isync (mbsync), pst-utils (readpst), python3-olefile, poppler-utils
(pdfinfo), a C compiler, python3. Run as root (Dovecot's mail folders belong to the dovecot
user).
"""
import argparse
import email
import email.policy
import json
import mailbox
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_common import (add_common_options, bench_scratch, files_by_folder, find_invoke,
                          finish, interleave, log, maildir_matches, make_corpus,
                          mbsync_maildir_store, no_flush_library, plain_filters, program_env,
                          read, round_trips, rounds_for, run_invoke, run_mbsync, save,
                          seed_corpus, sha256_by_folder, source_args, start_servers,
                          summarize)

SHAPES = ("standard", "big")
AIM_EML = {"big": 1.5}  # ours eml / mbsync; 2.0 for the standard shape
RECORDED = ("pst", "msg", "pdf")


def check_eml(out_dir, corpus):
    """Every A/B/<name>.eml file is byte-identical to a message of folder A/B, none missing."""
    files = files_by_folder(
        out_dir, lambda rel: os.path.dirname(rel) if rel.endswith(".eml") else None)
    got = sha256_by_folder({f: [read(p) for p in paths] for f, paths in files.items()})
    return got == sha256_by_folder(corpus.messages)


def check_mbox(out_dir, corpus):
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
    return sha256_by_folder(got) == sha256_by_folder(corpus.messages)


def message_ids(messages):
    return sorted(str(email.message_from_bytes(m, policy=email.policy.compat32)["Message-ID"])
                  for m in messages)


def expected_ids(corpus):
    return {f: message_ids(found) for f, found in corpus.messages.items() if found}


def check_pst(out_dir, corpus):
    """Migration_Export.pst, exported back by readpst, holds each folder's messages (compared by
    Message-ID: readpst writes MIME of its own), below the top folder named after the export."""
    with tempfile.TemporaryDirectory() as back:
        # One process: readpst's parallel jobs share a file offset and can skip messages.
        subprocess.run(["readpst", "-j", "0", "-q", "-e", "-o", back,
                        os.path.join(out_dir, "Migration_Export.pst")], check=True)
        top = os.path.join(back, "Migration_Export", "Migration_Export")
        files = files_by_folder(top, lambda rel: os.path.dirname(rel))
        got = {f: message_ids(read(p) for p in paths) for f, paths in files.items()}
    return got == expected_ids(corpus)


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


def check_msg(out_dir, corpus):
    """Every A/B/<name>.msg, read by olefile, is a message of folder A/B (compared by Message-ID),
    none missing."""
    files = files_by_folder(
        out_dir, lambda rel: os.path.dirname(rel) if rel.endswith(".msg") else None)
    got = {}
    for folder, paths in files.items():
        done = subprocess.run(["/usr/bin/python3", "-c", MSG_IDS_SCRIPT], check=True,
                              input=json.dumps(paths).encode(), capture_output=True)
        got[folder] = sorted(json.loads(done.stdout))
    return got == expected_ids(corpus)


def check_pdf(out_dir, corpus):
    """As many A/B/<name>.pdf as folder A/B has messages, each a whole PDF (header and end mark);
    every 25th read by pdfinfo."""
    files = files_by_folder(
        out_dir, lambda rel: os.path.dirname(rel) if rel.endswith(".pdf") else None)
    if {f: len(p) for f, p in files.items()} != \
            {f: len(m) for f, m in corpus.messages.items() if m}:
        return False
    paths = sorted(p for found in files.values() for p in found)
    for i, path in enumerate(paths):
        data = read(path)
        if not data.startswith(b"%PDF-") or b"%%EOF" not in data[-32:]:
            return False
        if i % 25 == 0 and subprocess.run(["pdfinfo", path], capture_output=True).returncode:
            return False
    return True


CHECKS = {"eml": check_eml, "mbox": check_mbox, "pst": check_pst, "msg": check_msg,
          "pdf": check_pdf}


def run_shape(a, invoke, shape, rt, no_flush):
    corpus = make_corpus(shape, a.seed, a.scale)
    rounds = rounds_for(a, shape)
    summaries = []
    log(f"[export, {shape}, {rt:g} ms] seeding {corpus.label} ...")
    with bench_scratch(a.keep) as (scratch, servers):
        src, = start_servers(scratch, servers, [("source", ["src"])], rt, a.fsync)
        seed_corpus(src, "src", corpus)

        def ours(fmt, flush, build=invoke, who="ours"):
            def run(r):
                name = f"{who}-{fmt}-{'flush' if flush else 'noflush'}-{r}"
                out_dir = os.path.join(scratch, "out-" + name)
                filters = dict(plain_filters("src", "", out_dir), namingConvention="Original")
                args = dict(source_args(src, "src"), folders=corpus.folders, format=fmt,
                            outputPath=out_dir, filters=filters)
                env = program_env(scratch, name, None if flush else {"LD_PRELOAD": no_flush})
                m, out = run_invoke(build, "run_export", args, env, scratch)
                m.ok = "export-error" not in out and CHECKS[fmt](out_dir, corpus)
                shutil.rmtree(out_dir, ignore_errors=True)
                return m
            return run

        def mbsync(flush):
            def run(r):
                name = f"mbsync-{'flush' if flush else 'noflush'}-{r}"
                maildir = os.path.join(scratch, name) + "/"
                os.makedirs(maildir)
                env = dict(os.environ) if flush else dict(os.environ, LD_PRELOAD=no_flush)
                m = run_mbsync(scratch, name, src, mbsync_maildir_store("near", maildir), flush,
                               env)
                m.ok = maildir_matches(maildir, corpus, top_is_inbox=False)
                shutil.rmtree(maildir, ignore_errors=True)
                return m
            return run

        aim = AIM_EML.get(shape, 2.0)
        for flush in (True, False) if shape == "standard" else (True,):
            group = f"export, {shape}, {rt:g} ms, {'flushing' if flush else 'not flushing'}"
            tools = [("ours eml", ours("eml", flush)), ("mbsync Maildir", mbsync(flush)),
                     ("ours mbox", ours("mbox", flush))]
            ratios = [("ours eml", "mbsync Maildir", aim), ("ours mbox", "mbsync Maildir", None)]
            if a.baseline:
                tools += [(f"baseline {fmt}", ours(fmt, flush, a.baseline, "baseline"))
                          for fmt in ("eml", "mbox")]
                ratios += [(f"ours {fmt}", f"baseline {fmt}", None) for fmt in ("eml", "mbox")]
            results = interleave(rounds, tools, log)
            summaries.append(summarize(group, results, corpus, ratios, log))
        if shape == "standard" and rt == 0 and a.recorded:
            peer = statistics.median(summaries[0]["tools"]["mbsync Maildir"]["seconds"])
            results = {f"ours {fmt}": [ours(fmt, True)(0)] for fmt in RECORDED}
            s = summarize(f"export, {shape}, {rt:g} ms, flushing, recorded once", results,
                          corpus, [], log)
            for name, found in results.items():
                log(f"  {name} vs the median mbsync Maildir run: {peer / found[0].seconds:.2f}x")
            summaries.append(s)
    return summaries


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_common_options(ap)
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--no-recorded", dest="recorded", action="store_false",
                    help="leave out the PST, msg and PDF runs")
    ap.add_argument("--baseline", help="another build's quorvane-invoke (with its converter "
                    "beside it), run in the same rounds as \"baseline eml\" and \"baseline mbox\"")
    a = ap.parse_args()
    invoke = a.invoke or find_invoke(("quorvane-invoke", "email-converter"))
    if not os.access(os.path.join(os.path.dirname(os.path.abspath(invoke)), "email-converter"),
                     os.X_OK):
        sys.exit(f"no email-converter beside {invoke}")
    no_flush = no_flush_library()
    summaries = []
    for shape in a.shapes.split(","):
        for rt in round_trips(a):
            summaries += run_shape(a, invoke, shape, rt, no_flush)
            save(a, summaries)
    finish(a, summaries)


if __name__ == "__main__":
    main()
