#!/usr/bin/env python3
"""A message whose sender's display name and whose attachments' names run to hundreds of kB (encoded
words that never end, a name in RFC 2231 continuations written out of order, a quoted name of
encoded words) goes through the real converter program whole: every name comes out exact, read
back by independent readers (olefile for msg, Python's email for eml, Python's json for json; the
pdf's sender by pdftotext).

Usage: huge_params_test.py CONVERTER FIXTURES [unittest arguments]
Runs with Debian's Python (olefile comes from python3-olefile).
"""
import base64
import email
import email.header
import json
import os
import random
import re
import subprocess
import sys
import unittest

import olefile

from converter_test import TempDirTest, export_whole

VALUE_BYTES = 150_000
UNCLOSED = " ".join(["=?utf-8?q?Gr=C3=BC=C3=9Fe"] * (VALUE_BYTES // 26))
SENDER = (UNCLOSED, "sender@example.org")

# Attachment one: a quoted file name of encoded words that never end (read as plain text).
QUOTED_NAME = UNCLOSED + " report.txt"


def continued_name():
    """A file name in RFC 2231 continuations, the first (which names the charset) written first
    and the others in a shuffled order; its text."""
    pieces = [f"Grüße aus Köln {n} " for n in range(VALUE_BYTES // 40)]
    parts = [f"filename*{n}*={'utf-8' + chr(39) * 2 if n == 0 else ''}"
             + "".join(c if c.isascii() and c.isalnum() else
                       "".join(f"%{b:02X}" for b in c.encode()) for c in piece)
             for n, piece in enumerate(pieces)]
    rest = parts[1:]
    random.Random(7).shuffle(rest)
    return ";\r\n ".join(parts[:1] + rest), "".join(pieces)


CONTINUED_RAW, CONTINUED_NAME = continued_name()

# Attachment three: a quoted name of encoded words, as some mail clients write a long name.
PIECE = "Grüße aus Köln "
ENCODED_RAW = " ".join(["=?UTF-8?B?" + base64.b64encode(PIECE.encode()).decode() + "?="]
                       * (VALUE_BYTES // 35)) + " end.txt"
ENCODED_NAME = PIECE * (VALUE_BYTES // 35) + " end.txt"  # blanks between the words are dropped

CONTENT = [b"one", b"two", b"three"]
NAMES = [QUOTED_NAME, CONTINUED_NAME, ENCODED_NAME]


def attachment(head, content):
    return (f"--b0\r\n{head}\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            f"{base64.b64encode(content).decode()}\r\n")


MESSAGE = (f"From: {UNCLOSED} <{SENDER[1]}>\r\nTo: r@example.org\r\nSubject: Huge parameters\r\n"
           "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMessage-ID: <params@example.org>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n"
           "--b0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the files.\r\n"
           + attachment("Content-Type: text/plain\r\nContent-Disposition: attachment; "
                        f'filename="{QUOTED_NAME}"', CONTENT[0])
           + attachment("Content-Type: application/octet-stream\r\nContent-Disposition: "
                        f"attachment;\r\n {CONTINUED_RAW}", CONTENT[1])
           + attachment(f'Content-Type: application/octet-stream; name="{ENCODED_RAW}"',
                        CONTENT[2])
           + "--b0--\r\n").encode()


def convert(fmt, output):
    """The one file the converter writes for MESSAGE in `fmt`."""
    export_whole(fmt, output, [("INBOX", MESSAGE)], timeout=1500)
    names = os.listdir(os.path.join(output, "INBOX"))
    assert names == [f"Huge parameters.{fmt}"], names
    return os.path.join(output, "INBOX", names[0])


def utf16(ole, path):
    return ole.openstream(path).read().decode("utf-16-le")


class HugeParamsTest(TempDirTest):
    def test_msg_holds_the_sender_and_every_name(self):
        path = convert("msg", self.out)
        with olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT) as ole:
            self.assertTrue(utf16(ole, "__substg1.0_0C1A001F") == SENDER[0])
            self.assertEqual(utf16(ole, "__substg1.0_0C1F001F"), SENDER[1])
            found = []
            for n in range(len(NAMES)):
                storage = f"__attach_version1.0_#{n:08X}"
                found.append((utf16(ole, storage + "/__substg1.0_3707001F"),
                              ole.openstream(storage + "/__substg1.0_37010102").read()))
            self.assertFalse(ole.exists(f"__attach_version1.0_#{len(NAMES):08X}"))
        self.assertTrue(found == list(zip(NAMES, CONTENT)))

    def test_eml_holds_the_message_as_it_came(self):
        path = convert("eml", self.out)
        with open(path, "rb") as f:
            parsed = email.message_from_binary_file(f)
        parts = [p for p in parsed.walk() if p.get_content_maintype() != "multipart"][1:]
        self.assertEqual([p.get_payload(decode=True) for p in parts], CONTENT)
        self.assertTrue(parts[0].get_filename() == QUOTED_NAME)
        self.assertTrue(parts[1].get_filename() == CONTINUED_NAME.strip())  # Python strips it
        encoded = parts[2].get_param("name")
        self.assertTrue(str(email.header.make_header(email.header.decode_header(encoded)))
                        == ENCODED_NAME)

    def test_pdf_shows_the_sender_whole(self):
        path = convert("pdf", self.out)
        text = subprocess.run(["pdftotext", "-enc", "UTF-8", "-raw", path, "-"], check=True,
                              capture_output=True).stdout.decode()
        self.assertTrue(re.sub(r"\s+", "", f"{UNCLOSED} <{SENDER[1]}>") in re.sub(r"\s+", "", text))

    def test_json_holds_the_sender_and_every_name(self):
        path = convert("json", self.out)
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        self.assertTrue(document["from"] == f"{UNCLOSED} <{SENDER[1]}>")
        self.assertTrue([a["filename"] for a in document["attachments"]] == NAMES)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
