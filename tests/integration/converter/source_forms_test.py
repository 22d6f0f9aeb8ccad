#!/usr/bin/env python3
"""Messages in forms real mail arrives in, read back by independent readers: Date headers in every
zone form (two-digit years, zone names, half-hour and 45-minute offsets, none, unreadable) as the
CSV rows (Python's csv) and the message files (olefile) tell the moment, and text bodies in the
charsets and labels the other tests leave out (UTF-7, GB18030, Windows code pages, ISO-8859-15, a
UTF-8 body labelled US-ASCII, an unknown label) as pdftotext and olefile read them.

Usage: source_forms_test.py CONVERTER FIXTURES [unittest arguments]
Runs with Debian's Python (olefile comes from python3-olefile).
"""
import csv
import datetime
import os
import struct
import subprocess
import sys
import unittest

import olefile

from converter_test import TempDirTest, export_whole

READER_TIMEOUT = 300
CLIENT_SUBMIT_TIME = 0x00390040


def message(subject, date, content_type, body):
    head = f"From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: {subject}\r\n"
    if date is not None:
        head += f"Date: {date}\r\n"
    return (head + f"Content-Type: {content_type}\r\n\r\n").encode() + body


def msg_file(root, subject):
    return os.path.join(root, "INBOX", subject + ".msg")


def submit_time(path):
    """The message's submit time from its fixed-size properties, as "YYYY-MM-DD HH:MM:SS" UTC;
    None when it has none."""
    with olefile.OleFileIO(path) as ole:
        data = ole.openstream("__properties_version1.0").read()
    for at in range(32, len(data), 16):  # a 32-byte header, then 16 bytes per property
        tag, _, value = struct.unpack("<IIQ", data[at:at + 16])
        if tag == CLIENT_SUBMIT_TIME:
            when = datetime.datetime(1601, 1, 1) + datetime.timedelta(microseconds=value // 10)
            return when.strftime("%Y-%m-%d %H:%M:%S")
    return None


def text_body(path):
    with olefile.OleFileIO(path) as ole:
        return ole.openstream("__substg1.0_1000001F").read().decode("utf-16-le")


class SourceFormsTest(TempDirTest):
    def test_dates_in_every_zone_form_name_the_right_moment(self):
        cases = [  # (subject, Date header or None, the moment in UTC, or what the CSV shows)
            ("two-digit year", "Tue, 5 Mar 24 09:15:00 -0500", "2024-03-05 14:15:00"),
            ("last century", "Fri, 31 Dec 99 23:59:59 +0000", "1999-12-31 23:59:59"),
            ("45 minutes east", "Sun, 31 Dec 2023 23:30:00 +1345", "2023-12-31 09:45:00"),
            ("half hour west", "Mon, 04 Mar 2024 20:00:00 -0930", "2024-03-05 05:30:00"),
            ("no weekday or seconds", "5 Mar 2024 09:15 +0530", "2024-03-05 03:45:00"),
            ("EST", "Tue, 05 Mar 2024 09:15:00 EST", "2024-03-05 14:15:00"),
            ("PDT", "Tue, 05 Mar 2024 09:15:00 PDT", "2024-03-05 16:15:00"),
            ("UT", "Tue, 05 Mar 2024 09:15:00 UT", "2024-03-05 09:15:00"),
            ("no zone", "Tue, 05 Mar 2024 09:15:00", "2024-03-05 09:15:00"),
            ("unreadable", "not a date at all", None),
            ("no date", None, None),
        ]
        messages = [("INBOX", message(subject, date, "text/plain", b"body\r\n"))
                    for subject, date, _ in cases]
        for fmt in ("csv", "msg"):
            export_whole(fmt, os.path.join(self.out, fmt), messages, namingConvention="Original")
        with open(os.path.join(self.out, "csv", "INBOX.csv"), encoding="utf-8", newline="") as f:
            rows = {row[4]: row[0] for row in list(csv.reader(f))[1:]}
        for subject, date, moment in cases:
            with self.subTest(subject=subject):
                # A date that cannot be read is shown as it is written.
                self.assertEqual(rows[subject], moment or date or "")
                self.assertEqual(submit_time(msg_file(os.path.join(self.out, "msg"), subject)),
                                 moment)

    def test_bodies_in_less_common_charsets_read_back(self):
        cases = [  # (charset label, how the text is encoded, transfer encoding, the text)
            ("utf-7", "utf-7", "7bit", "Hi Mom -\u263a-! \u65e5\u672c\u8a9e"),
            ("gb18030", "gb18030", "8bit", "\u4e2d\u6587 \u20ac \u00e9 \U00020bb7"),
            ("windows-1250", "cp1250", "8bit", "Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105"),
            ("windows-1252", "cp1252", "8bit", "\u201cQuoted\u201d \u2013 5\u20ac \u2026"),
            ("iso-8859-15", "iso-8859-15", "8bit", "C\u0153ur \u00e0 5 \u20ac"),
            ("us-ascii", "utf-8", "8bit", "Labelled ASCII, written caf\u00e9"),
            ("x-unknown-charset", "ascii", "7bit", "Only ASCII under an unknown label"),
        ]
        messages = [("INBOX", message(label, "Tue, 05 Mar 2024 09:15:00 +0000",
                                      f"text/plain; charset={label}\r\n"
                                      f"Content-Transfer-Encoding: {transfer}",
                                      text.encode(codec) + b"\r\n"))
                    for label, codec, transfer, text in cases]
        for fmt in ("pdf", "msg"):
            export_whole(fmt, os.path.join(self.out, fmt), messages, namingConvention="Original")
        for label, _, _, text in cases:
            with self.subTest(charset=label):
                pdf = os.path.join(self.out, "pdf", "INBOX", label + ".pdf")
                shown = subprocess.run(["pdftotext", "-enc", "UTF-8", pdf, "-"], check=True,
                                       capture_output=True, timeout=READER_TIMEOUT).stdout
                self.assertIn(text, shown.decode())
                stored = text_body(msg_file(os.path.join(self.out, "msg"), label))
                self.assertEqual(stored.rstrip("\r\n"), text)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
