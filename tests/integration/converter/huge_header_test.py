#!/usr/bin/env python3
"""A message whose headers run to megabytes (a Subject of some 1.2 MB of encoded words, 10 000
recipients, 1.2 MB of encoded words that never close) goes through the real converter program
whole: every text comes out exact, read back by independent readers (olefile for msg: msgconvert
takes many minutes over headers this size; Python's email for eml, Python's json for json).

Usage: huge_header_test.py CONVERTER FIXTURES [unittest arguments]
Runs with Debian's Python (olefile comes from python3-olefile).
"""
import base64
import email
import email.header
import email.utils
import json
import os
import sys
import unittest

import olefile

from converter_test import TempDirTest, export_whole

HEADER_BYTES = 1_200_000
RECIPIENTS = 10_000
NAME_BYTES = 255 - 24  # a file name's room for the subject


def subject_words():
    """Encoded words of two charsets, each a folded line, and the text they decode to."""
    words, text, n = [], [], 0
    while sum(len(w) + 3 for w in words) < HEADER_BYTES:
        piece = f"Teil {n} Grüße "
        words.append("=?UTF-8?B?" + base64.b64encode(piece.encode()).decode() + "?=" if n % 2 else
                     f"=?ISO-8859-1?Q?Teil_{n}_Gr=FC=DFe_?=")
        text.append(piece)
        n += 1
    return "\r\n ".join(words), "".join(text)


def recipients():
    return [(f"Zoë {i}" if i % 2 else f"Person {i}", f"p{i}@example.org") for i in range(RECIPIENTS)]


def to_header(people):
    return ",\r\n ".join(
        (f"=?UTF-8?B?{base64.b64encode(name.encode()).decode()}?=" if i % 2 else f'"{name}"')
        + f" <{address}>" for i, (name, address) in enumerate(people))


UNCLOSED = " ".join(["=?UTF-8?B?R3LD"] * (HEADER_BYTES // 15))
SUBJECT_RAW, SUBJECT = subject_words()
PEOPLE = recipients()
MESSAGE = ("From: =?UTF-8?B?Wm/DqyBTZW5kZXI=?= <zoe@example.org>\r\n"
           f"To: {to_header(PEOPLE)}\r\n"
           f"Subject: {SUBJECT_RAW}\r\n"
           f"X-Unclosed: {UNCLOSED}\r\n"
           "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMessage-ID: <huge@example.org>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "A message with huge headers.\r\n").encode()


def file_name(fmt):
    return SUBJECT.encode()[:NAME_BYTES].decode(errors="ignore") + "." + fmt


def convert(fmt, output):
    """The one file the converter writes for MESSAGE in `fmt`."""
    export_whole(fmt, output, [("INBOX", MESSAGE)], timeout=1500)
    names = os.listdir(os.path.join(output, "INBOX"))
    assert names == [file_name(fmt)], [n[:40] for n in names]
    return os.path.join(output, "INBOX", names[0])


def read_eml(path):
    """The decoded Subject and the (name, address) pairs of To of the message file at `path`.
    Python's legacy reader, which leaves headers alone until asked: its newer one takes minutes
    and gigabytes over headers this size."""
    def text(value):
        return str(email.header.make_header(email.header.decode_header(value)))
    with open(path, "rb") as f:
        parsed = email.message_from_binary_file(f)
    return text(parsed["Subject"]), [(text(name), address) for name, address in
                                     email.utils.getaddresses([parsed["To"]])]


def utf16(ole, path):
    return ole.openstream(path).read().decode("utf-16-le")


class HugeHeaderTest(TempDirTest):
    def test_msg_holds_the_subject_and_every_recipient(self):
        path = convert("msg", self.out)
        with olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT) as ole:
            self.assertTrue(utf16(ole, "__substg1.0_0037001F") == SUBJECT)
            self.assertEqual(utf16(ole, "__substg1.0_0C1A001F"), "Zoë Sender")
            self.assertEqual(utf16(ole, "__substg1.0_0C1F001F"), "zoe@example.org")
            found = [(utf16(ole, f"__recip_version1.0_#{i:08X}/__substg1.0_3001001F"),
                      utf16(ole, f"__recip_version1.0_#{i:08X}/__substg1.0_39FE001F"))
                     for i in range(RECIPIENTS)]
            self.assertEqual(found, PEOPLE)
            self.assertFalse(ole.exists(f"__recip_version1.0_#{RECIPIENTS:08X}"))

    def test_eml_is_named_from_the_subject_and_holds_the_message(self):
        path = convert("eml", self.out)
        subject, to = read_eml(path)
        self.assertTrue(subject == SUBJECT)
        self.assertEqual(to, PEOPLE)

    def test_json_holds_every_header_decoded(self):
        path = convert("json", self.out)
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        self.assertTrue(document["subject"] == SUBJECT)
        headers = {h["name"]: h["value"] for h in document["headers"]}
        self.assertTrue(headers["Subject"] == SUBJECT)
        self.assertTrue(headers["X-Unclosed"] == UNCLOSED)
        self.assertEqual(headers["From"], "Zoë Sender <zoe@example.org>")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
