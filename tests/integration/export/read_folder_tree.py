#!/usr/bin/env python3
"""Prints, as one JSON object, the folders an export wrote and the subjects of each folder's
messages, read back by readers of their own: {"folder/path": [subject, ...]} (subjects sorted,
folder levels joined by "/").

  eml          every .eml file (Python's email), by the folder holding it
  mbox         every .mbox file (Python's mailbox), by its path without ".mbox"
  pst          every folder of the one .pst file, as readpst writes them out (-r), below the
               export's top folder
  thunderbird  every mailbox file below "Mail/Local Folders/Migration_Export.sbd" (Python's
               mailbox), its ".sbd" levels without ".sbd"; empty files (parents) left out

Usage: read_folder_tree.py FORMAT FOLDER
"""
import email
import email.policy
import glob
import json
import mailbox
import os
import subprocess
import sys
import tempfile


def subject_of(data):
    return str(email.message_from_bytes(data, policy=email.policy.default)["subject"])


def mbox_subjects(path):
    box = mailbox.mbox(path, create=False)
    subjects = [subject_of(box.get_bytes(key)) for key in box.keys()]
    box.close()
    return subjects


def files_below(root):
    for base, _, names in os.walk(root):
        for name in names:
            path = os.path.join(base, name)
            yield path, os.path.relpath(path, root)


def read_eml(root):
    tree = {}
    for path, rel in files_below(root):
        if rel.endswith(".eml"):
            with open(path, "rb") as f:
                tree.setdefault(os.path.dirname(rel), []).append(subject_of(f.read()))
    return tree


def read_mbox(root):
    return {rel[: -len(".mbox")]: mbox_subjects(path)
            for path, rel in files_below(root) if rel.endswith(".mbox")}


def read_pst(root):
    [pst] = glob.glob(os.path.join(root, "*.pst"))
    with tempfile.TemporaryDirectory(prefix="readpst-") as out:
        # One process (-j 0): readpst's forked children share one file offset.
        subprocess.run(["readpst", "-r", "-j", "0", "-q", "-8", "-b", "-o", out, pst],
                       check=True, capture_output=True, timeout=120)
        top = os.path.join(out, "Migration_Export", "Migration_Export")
        return {os.path.dirname(rel): mbox_subjects(path)
                for path, rel in files_below(top) if os.path.basename(rel) == "mbox"}


def read_thunderbird(root):
    top = os.path.join(root, "Mail", "Local Folders", "Migration_Export.sbd")
    tree = {}
    for path, rel in files_below(top):
        subjects = mbox_subjects(path) if os.path.getsize(path) else []
        if subjects:
            levels = [p[: -len(".sbd")] for p in rel.split(os.sep)[:-1]]
            tree["/".join(levels + [os.path.basename(rel)])] = subjects
    return tree


READERS = {"eml": read_eml, "mbox": read_mbox, "pst": read_pst, "thunderbird": read_thunderbird}

tree = READERS[sys.argv[1]](sys.argv[2])
print(json.dumps({k.replace(os.sep, "/"): sorted(v) for k, v in tree.items()}, ensure_ascii=False))
