#!/usr/bin/env python3
"""Scaling benchmark: how time and peak memory grow when a mailbox doubles, for every export
format and for browsing, so that work growing faster than the mailbox shows up as a ratio.

For each size of --sizes (each the double of the one before, e.g. 2500,5000,10000,20000) one
Dovecot account is seeded per shape:
  one-folder  one folder of SIZE short text messages
  folders     SIZE/5 folders of 5 short text messages each
Then, in R rounds (--rounds; the sizes run in rising order in odd rounds, falling in even ones):
  export      `run_export` of every folder to each format of --formats into a fresh folder
  browse      `fetch_emails` of the first and of the last page (50 rows) of the one folder,
              `fetch_email_details` of the last message, `login_imap` (the folder list) of the
              account with SIZE/5 folders
  items       `fetch_emails` of a virtual contacts and calendar folder of SIZE items, served in
              pages of 100 by a fake Graph service (a small HTTP server in this script)
  delta       a delta export (mbox) with nothing new since the run before it, which surveys
              every folder against the history
  migration   `run_migration` of every folder into a fresh account of a second Dovecot, then a
              delta migration with nothing new since it (both keep the sync history)
For each step of a doubling the per-round ratio time(2N) / time(N) is printed as its median with
the lowest and highest round: about 2 for work linear in the mailbox (about 1 for a page of
browsing), above 2.6 marked "SUPER-LINEAR". Peaks (the program and its converter added up) are
printed per size; a peak that grows with the mailbox where it should be bounded shows the same way.

Outputs are checked lightly, for the growth to stand for the whole work: an export must answer
OK without an export error and write one file per message (per-message formats) or a file per
folder; a listing must hold its rows. export_bench.py reads the outputs back in full.

Usage: sudo bench/scaling_bench.py [--invoke PATH] [--sizes 2500,5000,10000,20000]
           [--shapes one-folder,folders] [--parts export,delta,migration,browse,items]
           [--formats eml,mbox,...]
           [--rounds 3] [--json FILE] [--keep]
"""
import argparse
import http.server
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import urllib.parse

from bench_common import (Corpus, PASSWORD, bench_scratch, files_by_folder, find_invoke, log,
                          maildir_matches, plain_filters, plain_message, program_env, run_invoke,
                          run_measured, seed_corpus, source_args, spread, start_servers)

ALL_FORMATS = ("eml", "emlx", "mbox", "pst", "json", "txt", "html", "csv", "msg", "pdf", "png",
               "odt", "ott", "doc")
# Formats written as one file per message (with this extension); the others write one or a few
# files per folder or per run.
PER_MESSAGE = {"eml": ".eml", "emlx": ".emlx", "json": ".json", "txt": ".txt", "html": ".html",
               "msg": ".msg", "pdf": ".pdf", "png": ".png", "odt": ".odt", "ott": ".ott",
               "doc": ".doc"}
SUPER_LINEAR = 2.6
PAGE = 50
ITEMS_PER_PAGE = 100


def shape_corpus(shape, size, seed):
    rng = random.Random(seed)
    if shape == "one-folder":
        c = Corpus(shape, f"one folder of {size} messages", ["Archive"])
        for i in range(size):
            c.add("Archive", plain_message(rng, i))
        return c
    folders = [f"Box {k:05}" for k in range(max(1, size // 5))]
    c = Corpus(shape, f"{len(folders)} folders x 5 messages", folders)
    for k, folder in enumerate(folders):
        for j in range(5):
            c.add(folder, plain_message(rng, k * 5 + j))
    return c


def export_written(fmt, out_dir, corpus):
    """One file per message for the per-message formats, at least one file otherwise."""
    files = files_by_folder(out_dir, lambda rel: rel)
    if fmt in PER_MESSAGE:
        return sum(1 for f in files if f.endswith(PER_MESSAGE[fmt])) == corpus.count
    return bool(files)


def graph_page(kind, size, page, base):
    """One page of a Graph listing of `size` items of `kind` ("contacts" or "events")."""
    items = []
    for i in range(page * ITEMS_PER_PAGE, min(size, (page + 1) * ITEMS_PER_PAGE)):
        if kind == "contacts":
            items.append({"id": f"c{i}", "displayName": f"Contact {i}",
                          "emailAddresses": [{"address": f"contact{i}@example.org"}]})
        else:
            items.append({"id": f"e{i}", "subject": f"Event {i}",
                          "organizer": {"emailAddress": {"name": f"Organizer {i % 97}"}},
                          "start": {"dateTime": "2024-03-04T10:00:00"}})
    body = {"value": items}
    if (page + 1) * ITEMS_PER_PAGE < size:
        body["@odata.nextLink"] = f"{base}/v1.0/me/{kind}?$skiptoken={page + 1}"
    return json.dumps(body).encode()


class FakeGraph:
    """A fake Graph service on 127.0.0.1 listing `size` contacts and events, in pages of
    ITEMS_PER_PAGE, at /SIZE/v1.0/me/{contacts,events}."""

    def __init__(self):
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                parts = url.path.split("/")  # "", SIZE, "v1.0", "me", KIND
                query = urllib.parse.parse_qs(url.query)
                page = int(query.get("$skiptoken", ["0"])[0])
                body = graph_page(parts[4], int(parts[1]), page,
                                  f"{fake.base}/{parts[1]}")
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def ok_reply(out):
    """The reply of quorvane-invoke's "OK <reply>" line, "" when there is none."""
    out = "\n" + out
    at = out.rfind("\nOK ")
    return out[at + 4:] if at >= 0 else ""


def step_ratios(sizes, per_size):
    """For each doubling step: the per-round ratios time(2N) / time(N)."""
    out = []
    for small, big in zip(sizes, sizes[1:]):
        out.append((small, big, [b.seconds / s.seconds
                                 for s, b in zip(per_size[small], per_size[big])]))
    return out


def report(name, sizes, per_size, summaries):
    secs = "  ".join(f"{n}: {spread([m.seconds for m in per_size[n]])} s" for n in sizes)
    peaks = "  ".join(f"{n}: {spread([m.peak_mb for m in per_size[n]], '{:.1f}')}"
                      for n in sizes)
    log(f"[{name}] seconds  {secs}")
    log(f"[{name}] peak MB  {peaks}")
    steps = []
    for small, big, ratios in step_ratios(sizes, per_size):
        flag = "  SUPER-LINEAR" if statistics.median(ratios) > SUPER_LINEAR else ""
        log(f"[{name}] {small} -> {big}: x{spread(ratios)}{flag}")
        steps.append({"from": small, "to": big, "ratios": ratios})
    summaries.append({"name": name, "sizes": sizes, "load": os.getloadavg()[0],
                      "seconds": {n: [m.seconds for m in per_size[n]] for n in sizes},
                      "peak MB": {n: [m.peak_mb for m in per_size[n]] for n in sizes},
                      "steps": steps})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--invoke", help="path of quorvane-invoke (default: build/bench, built)")
    ap.add_argument("--sizes", default="2500,5000,10000,20000")
    ap.add_argument("--shapes", default="one-folder,folders")
    ap.add_argument("--parts", default="export,delta,browse,items")
    ap.add_argument("--formats", default=",".join(ALL_FORMATS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--json", help="write every measure to this file")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    shapes = a.shapes.split(",")
    parts = a.parts.split(",")
    invoke = a.invoke or find_invoke(("quorvane-invoke", "email-converter"))
    summaries = []

    def save():
        if a.json:
            with open(a.json, "w") as f:
                json.dump(summaries, f, indent=1)

    def in_rounds(name, run):
        """run(size, round) -> Measure for every size in every round, the order of the sizes
        reversed every other round; then the report."""
        per_size = {n: [] for n in sizes}
        for r in range(a.rounds):
            for n in sizes if r % 2 == 0 else sizes[::-1]:
                m = run(n, r)
                per_size[n].append(m)
                log(f"  {name:<28} {n:>6} round {r + 1}: {m.seconds:7.2f} s  peak "
                    f"{m.peak_mb:6.1f} MB  CPU {m.cpu:6.2f} s")
        report(name, sizes, per_size, summaries)
        save()

    with bench_scratch(a.keep) as (scratch, servers):
        server, = start_servers(scratch, servers, [("source", [
            f"{shape}-{n}" for shape in shapes for n in sizes])], 0, "never")
        if "migration" in parts:
            target, = start_servers(scratch, servers, [("target", [
                f"mig-{shape}-{n}-{r}" for shape in shapes for n in sizes
                for r in range(a.rounds)])], 0, "never")
        corpora = {}
        for shape in shapes:
            for n in sizes:
                corpora[shape, n] = shape_corpus(shape, n, a.seed)
                log(f"seeding {corpora[shape, n].label} ...")
                seed_corpus(server, f"{shape}-{n}", corpora[shape, n])

        def account(user):
            return {"server": "127.0.0.1", "port": server.port, "user": user, "pass": PASSWORD,
                    "useSsl": False}

        def invoked(command, args, name):
            m, out = run_invoke(invoke, command, args, program_env(scratch, name), scratch)
            return m, ok_reply(out)

        if "export" in parts:
            for shape in shapes:
                for fmt in a.formats.split(","):
                    def run(n, r, shape=shape, fmt=fmt):
                        corpus = corpora[shape, n]
                        name = f"export-{shape}-{fmt}-{n}-{r}"
                        out_dir = os.path.join(scratch, "out-" + name)
                        filters = dict(plain_filters(f"{shape}-{n}", "", out_dir),
                                       namingConvention="Original")
                        args = dict(source_args(server, f"{shape}-{n}"), folders=corpus.folders,
                                    format=fmt, outputPath=out_dir, filters=filters)
                        m, reply = invoked("run_export", args, name)
                        if "export-error" in reply or not export_written(fmt, out_dir, corpus):
                            sys.exit(f"{name}: the export did not write every message")
                        shutil.rmtree(out_dir, ignore_errors=True)
                        return m
                    in_rounds(f"export {shape} {fmt}", run)

        if "delta" in parts:
            for shape in shapes:
                def delta(n, r, shape=shape):
                    # The run before (untimed, once per size) leaves the history and the files;
                    # each timed delta run then surveys every folder and finds nothing new.
                    corpus = corpora[shape, n]
                    name = f"delta-{shape}-{n}"
                    out_dir = os.path.join(scratch, "out-" + name)
                    filters = dict(plain_filters(f"{shape}-{n}", "", out_dir),
                                   namingConvention="Original", deltaMigration=True)
                    args = dict(source_args(server, f"{shape}-{n}"), folders=corpus.folders,
                                format="mbox", outputPath=out_dir, filters=filters)
                    if r == 0:
                        invoked("run_export", args, name)
                    m, reply = invoked("run_export", args, name)
                    if "export-error" in reply or not export_written("mbox", out_dir, corpus):
                        sys.exit(f"{name}: the delta run failed")
                    return m
                in_rounds(f"delta export {shape} (nothing new)", delta)

        if "migration" in parts:
            for shape in shapes:
                def copied(n, shape, name, delta):
                    """run_migration of every folder into the account `name`, checked."""
                    corpus, user = corpora[shape, n], f"{shape}-{n}"
                    args = dict(source_args(server, user), targetServer="127.0.0.1",
                                targetPort=target.port, targetUser=name, targetPass=PASSWORD,
                                targetSsl=False, folders=corpus.folders, targetLabel="",
                                filters=dict(plain_filters(user, name, None),
                                             deltaMigration=delta))
                    m, _ = invoked("run_migration", args, name)
                    if not maildir_matches(target.user_dir(name), corpus, top_is_inbox=True):
                        sys.exit(f"{name}: the target does not hold exactly the corpus")
                    return m

                in_rounds(f"migration {shape}",
                          lambda n, r, shape=shape: copied(n, shape, f"mig-{shape}-{n}-{r}", False))
                # Into the account of round 1's run, whose history the delta run reads.
                in_rounds(f"delta migration {shape} (nothing new)",
                          lambda n, r, shape=shape: copied(n, shape, f"mig-{shape}-{n}-0", True))

        if "browse" in parts and "one-folder" in shapes:
            def page(last):
                def run(n, r):
                    args = dict(account(f"one-folder-{n}"), folder="Archive",
                                offset=n - PAGE if last else 0, limit=PAGE)
                    m, reply = invoked("fetch_emails", args, f"page-{n}-{r}")
                    if len(json.loads(reply)) != PAGE:
                        sys.exit(f"fetch_emails of {n} did not list {PAGE} rows")
                    return m
                return run

            def details(n, r):
                args = dict(account(f"one-folder-{n}"), folder="Archive", uid=str(n))
                m, reply = invoked("fetch_email_details", args, f"details-{n}-{r}")
                if not json.loads(reply).get("body_text"):
                    sys.exit(f"fetch_email_details of {n} did not open the message")
                return m
            in_rounds("browse first page", page(False))
            in_rounds("browse last page", page(True))
            in_rounds("open last message", details)
        if "browse" in parts and "folders" in shapes:
            def folder_list(n, r):
                m, reply = invoked("login_imap", account(f"folders-{n}"), f"list-{n}-{r}")
                if len(json.loads(reply)) < n // 5:
                    sys.exit(f"login_imap of {n // 5} folders listed fewer")
                return m
            in_rounds("folder list (SIZE/5 folders)", folder_list)

        if "items" in parts:
            graph = FakeGraph()
            try:
                for folder in ("virtual_contacts", "virtual_calendar"):
                    def items(n, r, folder=folder):
                        args = {"server": "outlook.office365.com", "port": 993,
                                "user": "user@example.org", "pass": "token", "useSsl": True,
                                "folder": folder, "offset": 0, "limit": PAGE}
                        env = program_env(scratch, f"items-{n}-{r}",
                                          {"QO_MICROSOFT_GRAPH_BASE_URL": f"{graph.base}/{n}"})
                        m, code, out, err = run_measured(
                            [invoke, "fetch_emails", json.dumps(args)], env, scratch)
                        if code != 0 or len(json.loads(ok_reply(out) or "[]")) != n:
                            sys.exit(f"{folder} of {n} items: {out[-500:]}{err[-500:]}")
                        return m
                    in_rounds(f"list {folder}", items)
            finally:
                graph.stop()
    save()


if __name__ == "__main__":
    main()
