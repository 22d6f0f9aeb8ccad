#!/usr/bin/env python3
"""The Outlook formats the converter writes, read back by independent readers: one table of
messages goes through the real converter program, and every message file it writes is read by
msgconvert (turned back into MIME) and by olefile (its storages and streams).

Usage: outlook_formats_test.py CONVERTER FIXTURES [unittest arguments]
Runs with Debian's Python (olefile comes from python3-olefile).
"""
import base64
import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import olefile

from converter_test import export_whole

# Bytes of every value, longer than the mini stream cutoff of compound files.
BINARY = bytes(range(256)) * 300
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


def b64_lines(data):
    text = base64.b64encode(data).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def mime(head, body_bytes):
    """A message from a header text (ASCII) and body bytes, lines ended by CRLF."""
    return head.strip("\n").replace("\n", "\r\n").encode() + b"\r\n\r\n" + body_bytes.replace(
        b"\r\n", b"\n").replace(b"\n", b"\r\n")


def split_words(text, size=4):
    """`text` as UTF-8 Base64 encoded words of `size` bytes each, each padded, so that characters
    are split between words, one word a folded line."""
    data = text.encode()
    return "\n ".join("=?UTF-8?B?" + base64.b64encode(data[i:i + size]).decode() + "?="
                      for i in range(0, len(data), size))


INNER = mime("""
From: Inner Sender <inner@example.org>
To: someone@example.org
Subject: The attached one
Date: Mon, 01 Jan 2024 08:00:00 +0000
Content-Type: multipart/mixed; boundary="i"
""", b"""--i
Content-Type: text/plain; charset=utf-8

Inner body text.
--i
Content-Type: application/octet-stream
Content-Disposition: attachment; filename="inner.bin"
Content-Transfer-Encoding: base64

""" + b64_lines(b"\x00inner\xff").encode() + b"""
--i--
""")

# A multipart body whose parts cannot be found: kept whole, as an attachment.
NO_BOUNDARY_BODY = b"--x\r\nContent-Type: text/plain\r\n\r\nKept all the same.\r\n--x--\r\n"

# Each case: the message, and what a reader must find in it.
CASES = [
    dict(name="plain", raw=mime("""
From: Alice Example <alice@example.org>
To: Bob <bob@example.org>, carol@example.org
Cc: Dave <dave@example.org>
Subject: Plain text
Date: Tue, 02 Jan 2024 10:00:00 +0000
Message-ID: <plain@example.org>
Content-Type: text/plain; charset=us-ascii
""", b"Hello Bob,\nthis is plain.\n"),
         subject="Plain text", sender=("Alice Example", "alice@example.org"),
         to=["bob@example.org", "carol@example.org"], cc=["dave@example.org"],
         text="this is plain.", attachments={}),
    dict(name="html", raw=mime("""
From: alice@example.org
To: bob@example.org
Subject: Only HTML
Date: Tue, 02 Jan 2024 11:00:00 +0000
Content-Type: text/html; charset=utf-8
""", b"<html><body><p>Only <b>HTML</b> here</p></body></html>\n"),
         subject="Only HTML", sender=("", "alice@example.org"), to=["bob@example.org"], cc=[],
         html="<b>HTML</b> here", attachments={}),
    dict(name="alternative", raw=mime("""
From: Alice <alice@example.org>
To: bob@example.org
Subject: Both bodies
Date: Tue, 02 Jan 2024 12:00:00 +0000
Content-Type: multipart/alternative; boundary="a"
""", b"""--a
Content-Type: text/plain; charset=utf-8

Plain side.
--a
Content-Type: text/html; charset=utf-8

<p>HTML side.</p>
--a--
"""), subject="Both bodies", sender=("Alice", "alice@example.org"), to=["bob@example.org"],
         cc=[], text="Plain side.", html="<p>HTML side.</p>", attachments={}),
    dict(name="binary attachment", raw=mime("""
From: Alice <alice@example.org>
To: bob@example.org
Subject: A file
Date: Tue, 02 Jan 2024 13:00:00 +0000
Content-Type: multipart/mixed; boundary="m"
""", b"""--m
Content-Type: text/plain

See the file.
--m
Content-Type: application/octet-stream
Content-Disposition: attachment; filename="data.bin"
Content-Transfer-Encoding: base64

""" + b64_lines(BINARY).encode() + b"""
--m--
"""), subject="A file", sender=("Alice", "alice@example.org"), to=["bob@example.org"], cc=[],
         text="See the file.", attachments={"data.bin": BINARY}),
    dict(name="inline image", raw=mime("""
From: Alice <alice@example.org>
To: bob@example.org
Subject: A picture
Date: Tue, 02 Jan 2024 14:00:00 +0000
Content-Type: multipart/related; boundary="r"
""", b"""--r
Content-Type: text/html; charset=utf-8

<p>Look: <img src="cid:pic@example.org"></p>
--r
Content-Type: image/png; name="pic.png"
Content-ID: <pic@example.org>
Content-Disposition: inline; filename="pic.png"
Content-Transfer-Encoding: base64

""" + b64_lines(PNG).encode() + b"""
--r--
"""), subject="A picture", sender=("Alice", "alice@example.org"), to=["bob@example.org"],
         cc=[], html="cid:pic@example.org", attachments={"pic.png": PNG},
         content_ids={"pic.png": "pic@example.org"}),
    dict(name="attached message", raw=mime("""
From: Alice <alice@example.org>
To: bob@example.org
Subject: Forwarded
Date: Tue, 02 Jan 2024 15:00:00 +0000
Content-Type: multipart/mixed; boundary="f"
""", b"""--f
Content-Type: text/plain

Forwarding this.
--f
Content-Type: message/rfc822

""" + INNER + b"""
--f--
"""), subject="Forwarded", sender=("Alice", "alice@example.org"), to=["bob@example.org"], cc=[],
         text="Forwarding this.", attachments={},
         embedded=dict(subject="The attached one", text="Inner body text.",
                       attachments={"inner.bin": b"\x00inner\xff"})),
    dict(name="latin-1", raw=mime("""
From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.org>
To: =?ISO-8859-1?Q?Ren=E9e?= <renee@example.org>
Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=
Date: Tue, 02 Jan 2024 16:00:00 +0000
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: 8bit
""", "Sch\u00f6ne Gr\u00fc\u00dfe.\n".encode("latin-1")),
         subject="Grüße aus Köln", sender=("Jörg Müller", "joerg@example.org"),
         to=["renee@example.org"], to_names=["Renée"], cc=[], text="Schöne Grüße.",
         attachments={}),
    dict(name="koi8-r", raw=mime("""
From: =?KOI8-R?B?""" + base64.b64encode("Иван Петров".encode("koi8-r")).decode() + """?= <ivan@example.org>
To: =?KOI8-R?B?""" + base64.b64encode("Мария".encode("koi8-r")).decode() + """?= <maria@example.org>
Subject: =?KOI8-R?B?""" + base64.b64encode("Привет из Москвы".encode("koi8-r")).decode() + """?=
Date: Tue, 02 Jan 2024 17:00:00 +0000
Content-Type: text/plain; charset=koi8-r
Content-Transfer-Encoding: 8bit
""", "Добрый день.\n".encode("koi8-r")),
         subject="Привет из Москвы", sender=("Иван Петров", "ivan@example.org"),
         to=["maria@example.org"], to_names=["Мария"], cc=[], text="Добрый день.",
         attachments={}),
    dict(name="shift_jis", raw=mime("""
From: =?Shift_JIS?B?""" + base64.b64encode("山田太郎".encode("shift_jis")).decode() + """?= <yamada@example.org>
To: =?Shift_JIS?B?""" + base64.b64encode("鈴木".encode("shift_jis")).decode() + """?= <suzuki@example.org>
Subject: =?Shift_JIS?B?""" + base64.b64encode("会議の件".encode("shift_jis")).decode() + """?=
Date: Tue, 02 Jan 2024 18:00:00 +0000
Content-Type: text/plain; charset=shift_jis
Content-Transfer-Encoding: 8bit
""", "よろしくお願いします。\n".encode("shift_jis")),
         subject="会議の件", sender=("山田太郎", "yamada@example.org"),
         to=["suzuki@example.org"], to_names=["鈴木"], cc=[], text="よろしくお願いします。",
         attachments={}),
    dict(name="utf-8 raw header", raw=mime("""
From: =?UTF-8?B?""" + base64.b64encode("Zoë Ωmega".encode()).decode() + """?= <zoe@example.org>
To: nobody@example.org
Subject: =?UTF-8?B?""" + base64.b64encode("Ünïcödé ✓ 😀".encode()).decode() + """?=
Date: Tue, 02 Jan 2024 19:00:00 +0000
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit
""", "Emoji 😀 and ✓.\n".encode()), subject="Ünïcödé ✓ 😀",
         sender=("Zoë Ωmega", "zoe@example.org"), to=["nobody@example.org"], cc=[],
         text="Emoji 😀 and ✓.", attachments={}),
    dict(name="split encoded words", raw=mime("""
From: """ + split_words("Zoë Ωmega") + """ <zoe@example.org>
To: """ + split_words("Jörg") + """ <joerg@example.org>
Subject: """ + split_words("Réunion d’équipe ✓ 😀") + """
Date: Tue, 02 Jan 2024 20:00:00 +0000
Content-Type: multipart/mixed; boundary="s"
""", b"""--s
Content-Type: text/plain; charset=utf-8

See the report.
--s
Content-Type: application/pdf
Content-Disposition: attachment;
 filename=\"""" + split_words("rapport_été.pdf").encode() + b"""\"
Content-Transfer-Encoding: base64

""" + b64_lines(b"%PDF-1.4 report").encode() + b"""
--s--
"""), subject="Réunion d’équipe ✓ 😀", sender=("Zoë Ωmega", "zoe@example.org"),
         to=["joerg@example.org"], to_names=["Jörg"], cc=[], text="See the report.",
         attachments={"rapport_été.pdf": b"%PDF-1.4 report"}, split_names=True),
    dict(name="multipart without boundary", raw=mime("""
From: Alice <alice@example.org>
To: bob@example.org
Subject: No boundary
Date: Tue, 02 Jan 2024 21:00:00 +0000
Content-Type: multipart/mixed
""", NO_BOUNDARY_BODY), subject="No boundary", sender=("Alice", "alice@example.org"),
         to=["bob@example.org"], cc=[], attachments={"unnamed_attachment": NO_BOUNDARY_BODY}),
]


def msgconvert(path, workdir):
    """The .msg at `path` as a parsed MIME message, as msgconvert writes it."""
    target = os.path.join(workdir, "converted.eml")
    subprocess.run(["msgconvert", "--outfile", target, path], check=True, capture_output=True,
                   timeout=120)
    with open(target, "rb") as f:
        return email.message_from_binary_file(f, policy=email.policy.default)


def own_parts(message):
    """The parts of `message`, not descending into attached messages."""
    yield message
    if message.is_multipart() and message.get_content_type() != "message/rfc822":
        for part in message.get_payload():
            yield from own_parts(part)


def utf16(ole, path):
    return ole.openstream(path).read().decode("utf-16-le")


class MsgReadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="outlook-formats-")
        cls.out = os.path.join(cls.tmp, "out")
        messages = [("Inbox/" + case["name"], case["raw"]) for case in CASES]
        cls.statuses = export_whole("msg", cls.out, messages)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def msg_file(self, case):
        folder = os.path.join(self.out, "Inbox", case["name"])
        names = os.listdir(folder)
        self.assertEqual(len(names), 1, names)
        self.assertEqual(names[0], case["subject"].replace("/", "_") + ".msg")
        return os.path.join(folder, names[0])

    def test_every_message_is_written_and_nothing_else(self):
        self.assertEqual(self.statuses, [])
        written = [os.path.join(b, n) for b, _, names in os.walk(self.out) for n in names]
        self.assertEqual(len(written), len(CASES))
        self.assertTrue(all(w.endswith(".msg") for w in written), written)

    def check_mime(self, parsed, expected):
        self.assertEqual(str(parsed["Subject"]), expected["subject"])
        text = parsed.get_body(("plain",))
        html = parsed.get_body(("html",))
        if "text" in expected:
            self.assertIn(expected["text"], text.get_content())
        if "html" in expected:
            self.assertIn(expected["html"], html.get_content())
        found = {}
        for part in own_parts(parsed):
            name = part.get_filename()
            if name and part.get_content_type() != "message/rfc822":
                found[name] = part.get_payload(decode=True)
        self.assertEqual(found, expected["attachments"])

    def test_msgconvert_reads_back_the_messages(self):
        for case in CASES:
            with self.subTest(case=case["name"]):
                parsed = msgconvert(self.msg_file(case), self.tmp)
                self.check_mime(parsed, case)
                # msgconvert gives back the message's own address fields, and Python's reader
                # puts a blank between adjacent encoded words of a name: names split into words
                # are checked as stored, in the streams.
                sender = parsed["From"].addresses[0]
                self.assertEqual(sender.addr_spec, case["sender"][1])
                if not case.get("split_names"):
                    self.assertEqual(sender.display_name, case["sender"][0])
                self.assertEqual([a.addr_spec for a in parsed["To"].addresses], case["to"])
                if "to_names" in case and not case.get("split_names"):
                    self.assertEqual([a.display_name for a in parsed["To"].addresses],
                                     case["to_names"])
                cc = parsed["Cc"].addresses if parsed["Cc"] else ()
                self.assertEqual([a.addr_spec for a in cc], case["cc"])
                if "embedded" in case:
                    [inner] = [p for p in own_parts(parsed)
                               if p.get_content_type() == "message/rfc822"]
                    self.check_mime(inner.get_content(), case["embedded"])

    def test_olefile_finds_the_expected_storages_and_streams(self):
        for case in CASES:
            with self.subTest(case=case["name"]):
                with olefile.OleFileIO(self.msg_file(case),
                                       raise_defects=olefile.DEFECT_INCORRECT) as ole:
                    self.check_streams(ole, case)

    def check_streams(self, ole, case):
        for path in ["__properties_version1.0", "__nameid_version1.0/__substg1.0_00020102",
                     "__nameid_version1.0/__substg1.0_00030102",
                     "__nameid_version1.0/__substg1.0_00040102"]:
            self.assertTrue(ole.exists(path), path)
        self.assertEqual(utf16(ole, "__substg1.0_001A001F"), "IPM.Note")
        self.assertEqual(utf16(ole, "__substg1.0_0037001F"), case["subject"])
        self.assertEqual(utf16(ole, "__substg1.0_0C1F001F"), case["sender"][1])
        top = {entry[0] for entry in ole.listdir(streams=True, storages=True)}
        recipients = sorted(t for t in top if t.startswith("__recip_version1.0_#"))
        expected = [f"__recip_version1.0_#{i:08X}" for i in range(len(case["to"] + case["cc"]))]
        self.assertEqual(recipients, expected)
        addresses = [utf16(ole, r + "/__substg1.0_39FE001F") for r in recipients]
        self.assertEqual(addresses, case["to"] + case["cc"])
        self.assertEqual(utf16(ole, "__substg1.0_0C1A001F"), case["sender"][0] or case["sender"][1])
        if "to_names" in case:
            names = [utf16(ole, r + "/__substg1.0_3001001F") for r in recipients]
            self.assertEqual(names[:len(case["to_names"])], case["to_names"])
        attachments = sorted(t for t in top if t.startswith("__attach_version1.0_#"))
        self.assertEqual(len(attachments), len(case["attachments"]) + ("embedded" in case))
        for storage in attachments:
            if ole.exists(storage + "/__substg1.0_3701000D"):
                inner = storage + "/__substg1.0_3701000D/"
                self.assertEqual(utf16(ole, inner + "__substg1.0_0037001F"),
                                 case["embedded"]["subject"])
                self.assertTrue(ole.exists(inner + "__properties_version1.0"))
                self.assertTrue(ole.exists(inner + "__attach_version1.0_#00000000"))
                continue
            name = utf16(ole, storage + "/__substg1.0_3707001F")
            data = ole.openstream(storage + "/__substg1.0_37010102").read()
            self.assertEqual(data, case["attachments"][name])
            if name in case.get("content_ids", {}):
                self.assertEqual(utf16(ole, storage + "/__substg1.0_3712001F"),
                                 case["content_ids"][name])
        # The property stream: a 32-byte header, then 16 bytes per property.
        self.assertEqual(ole.get_size("__properties_version1.0") % 16, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
