#!/usr/bin/env python3
"""Reads back what an export left below a folder, each format by a reader of its own, and prints
one JSON object: "bodies", the number N of every "Body N" line found in a message read back (a
message written twice gives its number twice); "partials", the hidden temporary files of a
converter (".qo-partial-..."); and "others", every other file that is no whole output file of the
format (one its reader refuses, or of another kind).

Readers: Python's email and mailbox (eml, emlx, mbox), msgconvert (msg), readpst (pst), pdftotext
(pdf), antiword (doc), odt2txt (odt, ott), Python's json, csv and html.parser (json, csv, html),
and for png, whose text no reader here gives back, the picture's chunks checked whole and the
number taken from the subject that names the file (csv rows, which hold no body, give it by their
subject too).

Usage: read_export_tree.py FORMAT FOLDER
"""
import csv
import email
import email.policy
import html.parser
import io
import json
import mailbox
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

BODY = re.compile(r"Body (\d+)")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, timeout=120).stdout


def message_text(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    if not msg.keys():
        raise ValueError("no headers")
    return msg.get_body(("plain",)).get_content()


def read_emlx(path):
    with open(path, "rb") as f:
        data = f.read()
    size, _, rest = data.partition(b"\n")
    if len(rest) < int(size) or b"</plist>" not in rest[int(size):]:
        raise ValueError("torn emlx")
    return [message_text(rest[:int(size)])]


def read_msg(path):
    with tempfile.TemporaryDirectory() as work:
        target = os.path.join(work, "m.eml")
        run("msgconvert", "--outfile", target, path)
        with open(target, "rb") as f:
            return [message_text(f.read())]


def read_pst(path):
    texts = []
    with tempfile.TemporaryDirectory() as work:
        run("readpst", "-j", "0", "-q", "-e", "-8", "-b", "-D", "-o", work, path)
        for base, _, names in os.walk(work):
            for name in names:
                with open(os.path.join(base, name), "rb") as f:
                    texts.append(message_text(f.read()))
    return texts


def read_mbox(path):
    box = mailbox.mbox(path, create=False)
    try:
        return [message_text(box.get_bytes(key)) for key in box.keys()]
    finally:
        box.close()


class HtmlText(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


def read_html(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if "</html>" not in text.lower():
        raise ValueError("torn html")
    parser = HtmlText()
    parser.feed(text)
    return ["".join(parser.parts)]


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return [json.dumps(json.load(f))]


def read_csv(path):
    """One row a message, without its body: the number from the subject "mNN" of each row."""
    with open(path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.DictReader(f))
    return ["Body %d" % int(re.fullmatch(r"m(\d+)", row["Subject"]).group(1)) for row in rows]


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return [f.read()]


def read_png(path):
    """The picture checked whole (signature, every chunk's CRC, the image data inflating, IEND
    last); its number from the subject "mNN" that names the file."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise ValueError("no PNG signature")
    at, idat, kinds = 8, b"", []
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise ValueError("torn chunk")
        if kind == b"IDAT":
            idat += body
        kinds.append(kind)
        at += 12 + length
    zlib.decompress(idat)
    if kinds[-1] != b"IEND":
        raise ValueError("no IEND")
    number = re.match(r"m(\d+)", os.path.basename(path))
    return ["Body %d" % int(number.group(1))]


READERS = {
    "eml": lambda p: [message_text(open(p, "rb").read())],
    "emlx": read_emlx,
    "msg": read_msg,
    "pst": read_pst,
    "mbox": read_mbox,
    "pdf": lambda p: [run("pdftotext", p, "-").decode()],
    "doc": lambda p: [run("antiword", "-m", "UTF-8.txt", p).decode()],
    "odt": lambda p: [run("odt2txt", "--encoding=UTF-8", p).decode()],
    "ott": lambda p: [run("odt2txt", "--encoding=UTF-8", p).decode()],
    "html": read_html,
    "json": read_json,
    "csv": read_csv,
    "txt": read_text,
    "png": read_png,
}


def main():
    fmt, root = sys.argv[1], sys.argv[2]
    bodies, partials, others = [], [], []
    for base, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(base, name)
            shown = os.path.relpath(path, root)
            if name.startswith(".qo-partial-"):
                partials.append(shown)
                continue
            if not name.endswith("." + fmt) or name.startswith("."):
                others.append(shown)
                continue
            try:
                texts = READERS[fmt](path)
            except Exception as e:  # a file its reader refuses is no whole output file
                others.append("%s (%s)" % (shown, e))
                continue
            for text in texts:
                bodies += [int(n) for n in set(BODY.findall(text))]
    print(json.dumps({"bodies": sorted(bodies), "partials": partials, "others": others}))


if __name__ == "__main__":
    main()
