#!/usr/bin/env python3
"""Reads a compound file with olefile and compares it with a folder tree: every folder a storage,
every file a stream with the same bytes, nothing more. Also checks that every sibling tree of the
directory is a valid red-black tree (black root, no red node with a red child, the same number of
black nodes on every path) ordered as the format orders names.

Usage: cfb_check.py FILE EXPECTED_DIR [ROOT_CLSID as olefile shows it]
Prints what differs and exits 1, or exits 0.
"""
import os
import sys

import olefile

RED, BLACK, NOSTREAM = 0, 1, 0xFFFFFFFF


def expected_tree(root):
    storages, streams = set(), {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        parts = [] if rel == "." else rel.split(os.sep)
        if parts:
            storages.add("/".join(parts))
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                streams["/".join(parts + [name])] = f.read()
    return storages, streams


def name_key(name):
    return (len(name.encode("utf-16-le")) // 2, name.upper())


def check_tree(ole, sid, problems):
    """Returns the black height of the sibling tree at `sid`; records problems."""
    if sid == NOSTREAM:
        return 1
    entry = ole.direntries[sid]
    left, right = entry.sid_left, entry.sid_right
    for child, smaller in ((left, True), (right, False)):
        if child == NOSTREAM:
            continue
        other = ole.direntries[child]
        if entry.color == RED and other.color == RED:
            problems.append(f"red entry {entry.name} has a red child {other.name}")
        if (name_key(other.name) < name_key(entry.name)) != smaller:
            problems.append(f"{other.name} is on the wrong side of {entry.name}")
    hl, hr = check_tree(ole, left, problems), check_tree(ole, right, problems)
    if hl != hr:
        problems.append(f"black heights differ below {entry.name}")
    if entry.sid_child != NOSTREAM:
        child_root = ole.direntries[entry.sid_child]
        if child_root.color != BLACK:
            problems.append(f"the tree below {entry.name} has a red root")
        check_tree(ole, entry.sid_child, problems)
    return hl + (1 if entry.color == BLACK else 0)


def main():
    path, expected_dir = sys.argv[1], sys.argv[2]
    problems = []
    if not olefile.isOleFile(path):
        print("not a compound file")
        return 1
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    storages, streams = expected_tree(expected_dir)
    found_storages = {"/".join(p) for p in ole.listdir(streams=False, storages=True)}
    found_streams = {"/".join(p) for p in ole.listdir(streams=True, storages=False)}
    if found_storages != storages:
        problems.append(f"storages {sorted(found_storages)} != {sorted(storages)}")
    if found_streams != set(streams):
        problems.append(f"streams {sorted(found_streams)} != {sorted(streams)}")
    for name in sorted(found_streams & set(streams)):
        data = ole.openstream(name).read()
        if data != streams[name]:
            problems.append(f"stream {name}: {len(data)} bytes differ from {len(streams[name])}")
    if len(sys.argv) > 3 and ole.root.clsid != sys.argv[3]:
        problems.append(f"root CLSID {ole.root.clsid}")
    check_tree(ole, 0, problems)
    ole.close()
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
