#!/usr/bin/env python3
"""Message bodies whose HTML the HTML parser cannot take (it fails one of its own assertions, or
the markup nests too deep for it): the converter program goes on, writes every message in every
format, and independent readers (pdftotext, antiword, odt2txt, Python's HTML parser) find each
message's subject and body text.

Usage: hostile_html_test.py CONVERTER FIXTURES [unittest arguments]
"""
import html.parser
import os
import re
import subprocess
import sys
import unittest

from converter_test import TempDirTest, export, files_under

# (subject, HTML body, a text of the body the rendering shows)
MESSAGES = [
    ("A cell in a select", "<p>First hostile body</p>"
     "<table><select><select><math><td><mi><select></table>", "First hostile body"),
    ("An ordinary neighbour", "<p>An ordinary body</p>", "An ordinary body"),
    ("A select in math", "<p>Second hostile body</p>"
     "<table><select><select><math><select><mi><select></table>", "Second hostile body"),
    # Set as text, the markup is one line far wider than a page, wrapped.
    ("Nested too deep", "<div>" * 2500 + "</div>" * 2500 + " Closing words", "Closing words"),
]


def message(subject, body):
    return (f"From: Someone <someone@example.org>\r\nSubject: {subject}\r\n"
            "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n" + body + "\r\n").encode()


def words(text):
    return re.sub(r"\s+", " ", text).strip()


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=120).stdout


class TextOfHtml(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


def html_text(path):
    reader = TextOfHtml()
    with open(path, encoding="utf-8") as f:
        reader.feed(f.read())
    return words(" ".join(reader.parts))


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return words(f.read())


READERS = {  # format: what an independent reader shows of a file
    "pdf": lambda path: words(run("pdftotext", path, "-")),
    "doc": lambda path: words(run("antiword", "-m", "UTF-8.txt", path)),
    "odt": lambda path: words(run("odt2txt", "--encoding=UTF-8", path)),
    "html": html_text,
    "txt": read_text,
}


class HostileHtmlTest(TempDirTest):
    def test_every_message_is_written_in_every_format_with_its_text(self):
        for fmt, reader in READERS.items():
            with self.subTest(fmt=fmt):
                out = os.path.join(self.out, fmt)
                statuses = export(fmt, out, [("INBOX", message(s, b)) for s, b, _ in MESSAGES],
                                  outcomes=True)
                self.assertEqual(statuses[-1],
                                 {"status": "finished", "written": len(MESSAGES), "failed": 0})
                self.assertEqual(files_under(out),
                                 sorted(f"INBOX/{s}.{fmt}" for s, _, _ in MESSAGES))
                for subject, _, body in MESSAGES:
                    shown = reader(os.path.join(out, "INBOX", f"{subject}.{fmt}"))
                    self.assertIn(subject, shown)
                    self.assertIn(body, shown)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
