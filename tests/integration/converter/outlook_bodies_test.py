#!/usr/bin/env python3
"""Message bodies the Outlook formats store, read whole by independent readers: the text body by
readpst (pst) and by olefile (msg, where a stored text ends at its first NUL), the HTML body as
pffexport (pst) and olefile (msg) take it out, shown by Chromium, which decodes it as the document
itself declares.

Usage: outlook_bodies_test.py CONVERTER FIXTURES [unittest arguments]
Runs with Debian's Python (olefile comes from python3-olefile).
"""
import os
import re
import subprocess
import sys
import unittest

import olefile

from converter_test import TempDirTest, export_whole
from pst_test import read_back

READER_TIMEOUT = 300


def message(subject, content_type, body):
    return (f"From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: {subject}\r\n"
            f"Date: Tue, 05 Mar 2024 09:15:00 +0000\r\nContent-Type: {content_type}\r\n\r\n"
            ).encode() + body


def msg_stream(path, stream):
    with olefile.OleFileIO(path) as ole:
        return ole.openstream(stream).read()


def pst_html_bodies(pst, workdir):
    """pffexport's Message.html of every message of `pst`, by the message's subject."""
    target = os.path.join(workdir, "pffexport")
    subprocess.run(["pffexport", "-q", "-t", target, pst], check=True, capture_output=True,
                   timeout=READER_TIMEOUT)
    bodies = {}
    for base, _, names in os.walk(target + ".export"):
        if "Message.html" in names:
            with open(os.path.join(base, "InternetHeaders.txt"), encoding="utf-8") as f:
                subject = re.search(r"^Subject: (.*?)\r?$", f.read(), re.M).group(1)
            with open(os.path.join(base, "Message.html"), "rb") as f:
                bodies[subject] = f.read()
    return bodies


def shown_by_chromium(pages, workdir):
    """The text Chromium shows of each HTML file of `pages` ({key: bytes}), as {key: text}."""
    runs = {}
    for i, (key, data) in enumerate(pages.items()):
        path = os.path.join(workdir, f"page{i}.html")
        with open(path, "wb") as f:
            f.write(data)
        runs[key] = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
             f"--user-data-dir={workdir}/profile{i}", "--dump-dom", "file://" + path],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    shown = {}
    for key, run in runs.items():
        dom, _ = run.communicate(timeout=READER_TIMEOUT)
        shown[key] = re.sub(r"<[^>]*>", "", dom.decode())
    return shown


class OutlookBodiesTest(TempDirTest):
    def test_a_nul_in_the_text_body_does_not_end_it(self):
        cases = {  # subject: (charset, body bytes, the text a reader must show)
            "nul in utf-8": ("utf-8", b"before\x00after\r\n", "before\ufffdafter"),
            "nul in latin-1": ("iso-8859-1", b"caf\xe9\x00cr\xe8me\r\n", "caf\xe9\ufffdcr\xe8me"),
        }
        messages = [("INBOX", message(subject, f"text/plain; charset={charset}", body))
                    for subject, (charset, body, _) in cases.items()]
        for fmt in ("msg", "pst"):
            export_whole(fmt, os.path.join(self.out, fmt), messages)
        for subject, (_, _, text) in cases.items():
            with self.subTest(fmt="msg", subject=subject):
                path = os.path.join(self.out, "msg", "INBOX", subject + ".msg")
                stored = msg_stream(path, "__substg1.0_1000001F").decode("utf-16-le")
                self.assertEqual(stored.split("\x00")[0].rstrip("\r\n"), text)
        [read] = read_back(os.path.join(self.out, "pst", "Migration_Export.pst")).values()
        shown = {str(m["Subject"]): m.get_body(("plain",)).get_content() for m in read}
        for subject, (_, _, text) in cases.items():
            with self.subTest(fmt="pst", subject=subject):
                self.assertEqual(shown[subject].rstrip("\r\n"), text)

    def test_html_declares_the_charset_it_is_stored_in(self):
        cases = {  # subject: (charset, HTML with the declaration, the text Chromium must show)
            "meta charset": ("iso-8859-1", '<html><head><meta charset="iso-8859-1"></head>'
                             "<body><p>Caf\u00e9 cr\u00e8me</p></body></html>", "Café crème"),
            "http-equiv": ("shift_jis", '<html><head><meta http-equiv="Content-Type" '
                           'content="text/html; charset=Shift_JIS"></head>'
                           "<body><p>\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb</p></body></html>",
                           "日本語のメール"),
        }
        messages = [("INBOX", message(subject, f"text/html; charset={charset}",
                                      html.encode(charset)))
                    for subject, (charset, html, _) in cases.items()]
        for fmt in ("msg", "pst"):
            export_whole(fmt, os.path.join(self.out, fmt), messages)
        pages = {("msg", subject): msg_stream(
            os.path.join(self.out, "msg", "INBOX", subject + ".msg"), "__substg1.0_10130102")
            for subject in cases}
        pst_bodies = pst_html_bodies(os.path.join(self.out, "pst", "Migration_Export.pst"),
                                     self.tmp)
        pages.update({("pst", subject): pst_bodies[subject] for subject in cases})
        shown = shown_by_chromium(pages, self.tmp)
        for (fmt, subject), text in shown.items():
            with self.subTest(fmt=fmt, subject=subject):
                self.assertEqual(text.strip(), cases[subject][2])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
