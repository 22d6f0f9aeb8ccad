#!/usr/bin/env python3
"""Mail in many scripts and charsets (intl_corpus.py) exported to every format the converter
writes and read back by independent readers: Python's email, mailbox and plistlib; msgconvert;
readpst and pffexport; poppler's pdftotext and pdfinfo; ImageMagick; antiword and catdoc; odt2txt;
python3-icalendar and python3-vobject. Subjects, sender and recipient names, bodies and attachment
names must come back whole, and the file names made from subjects must be valid UTF-8 within the
file system's 255 bytes.

Usage: intl_text_test.py CONVERTER FIXTURES [unittest arguments]
"""
import collections
import csv
import email
import html
import email.policy
import json
import os
import plistlib
import re
import subprocess
import sys
import unicodedata
import unittest

import icalendar
import olefile
import vobject

from calendar_formats_test import item_message
from converter_test import TempDirTest, export, files_under, mbox_messages
from document_formats_test import pdf_outline
from intl_corpus import CORPUS, long_subject_message, long_subjects
from pst_test import pff_attachments, read_back


def norm(text):
    """`text` with its blanks collapsed, in composed form (a reader may compose what a message
    wrote decomposed: the same text)."""
    return re.sub(r"\s+", " ", unicodedata.normalize("NFC", text)).strip()


def run(*command):
    done = subprocess.run(command, capture_output=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"{command[0]} failed: {done.stderr.decode(errors='replace')[-2000:]}")
    return done.stdout


def cesu8(data):
    """Text of UTF-8 whose characters outside the basic plane may come as two encoded surrogates
    (antiword writes them so)."""
    return data.decode("utf-8", "surrogatepass").encode("utf-16", "surrogatepass").decode("utf-16")


# Marks a PDF text extractor puts around right-to-left runs.
BIDI_MARKS = dict.fromkeys(map(ord, "\u200e\u200f\u202a\u202b\u202c\u202d\u202e"))

# Hebrew and Arabic presentation forms: shapes of letters that a PDF's text never gives for the
# letters a message holds.
PRESENTATION_FORMS = re.compile("[\ufb1d-\ufdff\ufe70-\ufefc]")


def is_rtl(text):
    return any(unicodedata.bidirectional(c) in ("R", "AL") for c in text)


def is_emoji(c):
    return (unicodedata.category(c) == "So" or 0x1F1E6 <= ord(c) <= 0x1F1FF or
            0x1F3FB <= ord(c) <= 0x1F3FF or c in "\u200d\ufe0f")


def shown_texts(e, names=True):
    """What a rendering of entry `e` must show."""
    texts = [e["subject"], e["body"]]
    if names:
        texts += [e["sender"][0], e["recipient"][0]]
    if e["attachment"]:
        texts.append(e["attachment"][0])
    return texts


def messages():
    return [("INBOX", e["raw"]) for e in CORPUS]


def by_subject(out, ext):
    """{subject: path} of the one file per message under out/INBOX, named by the subject."""
    return {e["subject"]: os.path.join(out, "INBOX", e["subject"] + ext) for e in CORPUS}


class ReadBackTest(TempDirTest):
    def assert_shows(self, text, e, names=True):
        shown = norm(text)
        for expected in shown_texts(e, names):
            self.assertIn(norm(expected), shown, e["name"])

    def assert_drawn(self, text, e):
        """A PDF's text shows every text of `e`, in compatibility form (the extractor gives full-
        width digits and some vowel signs so) and without blanks (it puts some between runs set in
        different fonts). It gives right-to-left runs in an order of its own (with bidi marks):
        there every character must be found. Letters come as themselves, never as the
        presentation forms the font draws them with (a lam-alef ligature among them). Colour emoji
        are drawn as pictures, without text: the pieces between them are checked."""
        nfkc = lambda t: re.sub(r"\s+", " ", unicodedata.normalize("NFKC", t)).strip()
        self.assertEqual(PRESENTATION_FORMS.findall(text), [], e["name"])
        shown = nfkc(text.translate(BIDI_MARKS))
        for expected in shown_texts(e):
            for piece in "".join(" | " if is_emoji(c) else c for c in expected).split("|"):
                if not piece.strip():
                    continue
                if is_rtl(piece):
                    wanted = collections.Counter(nfkc(piece).replace(" ", ""))
                    found = collections.Counter(shown.replace(" ", ""))
                    self.assertEqual(wanted - found, collections.Counter(), f"{e['name']}: {piece}")
                else:  # blanks may part runs set in different fonts
                    self.assertIn(nfkc(piece).replace(" ", ""), shown.replace(" ", ""), e["name"])

    def export_corpus(self, fmt, **options):
        out = os.path.join(self.tmp, fmt)
        statuses = export(fmt, out, messages(), namingConvention="Original", **options)
        self.assertEqual([s for s in statuses if s.get("status") == "error"], [])
        return out


class MessageFilesTest(ReadBackTest):
    def test_eml_keeps_the_bytes_under_the_subject_as_name(self):
        out = self.export_corpus("eml")
        self.assertEqual(files_under(out), sorted(f"INBOX/{e['subject']}.eml" for e in CORPUS))
        for e in CORPUS:
            with open(by_subject(out, ".eml")[e["subject"]], "rb") as f:
                self.assertEqual(f.read(), e["raw"], e["name"])

    def test_mbox_holds_every_message_unchanged(self):
        out = self.export_corpus("mbox")
        self.assertEqual(mbox_messages(os.path.join(out, "INBOX.mbox")), [e["raw"] for e in CORPUS])

    def test_emlx_trailer_holds_the_decoded_subject(self):
        out = self.export_corpus("emlx")
        for e in CORPUS:
            with self.subTest(e["name"]):
                with open(by_subject(out, ".emlx")[e["subject"]], "rb") as f:
                    count, rest = f.read().split(b"\n", 1)
                self.assertEqual(rest[:int(count)], e["raw"])
                self.assertEqual(plistlib.loads(rest[int(count):])["subject"], e["subject"])


def parsed(data):
    return email.message_from_bytes(data, policy=email.policy.default)


def header_text(value):
    """A header's text as Python's email reads it, with what it kept of raw UTF-8 as UTF-8."""
    return str(value).encode("utf-8", "surrogateescape").decode("utf-8")


def mime_facts(msg, html_charset=None):
    """(subject, sender name, recipient name, body text, attachment names) of a parsed message;
    an HTML body read in `html_charset` when given, else in the charset its part names. A blank
    before a subject folded right after its colon is not the subject's."""
    body = msg.get_body(("plain", "html"))
    if body is None:
        text = ""
    elif html_charset and body.get_content_type() == "text/html":
        text = body.get_payload(decode=True).decode(html_charset)
    else:
        text = body.get_content()
    names = [p.get_filename() for p in msg.iter_attachments()]
    return (header_text(msg["Subject"]).lstrip(),
            header_text(msg["From"].addresses[0].display_name),
            header_text(msg["To"].addresses[0].display_name), text, names)


class OutlookFormatsTest(ReadBackTest):
    def check_mime(self, msg, e, html_charset=None, body_read=True):
        subject, sender, recipient, body, names = mime_facts(msg, html_charset)
        self.assertEqual(subject, e["subject"])
        self.assertEqual(sender, e["sender"][0])
        self.assertEqual(recipient, e["recipient"][0])
        if body_read:
            self.assert_body(body, e)
        self.assertEqual(names, [e["attachment"][0]] if e["attachment"] else [])

    def assert_body(self, body, e):
        self.assertIn(norm(e["body"]), norm(html.unescape(re.sub(r"<[^>]*>", "", body))))

    def test_msgconvert_reads_back_every_script(self):
        out = self.export_corpus("msg")
        for e in CORPUS:
            with self.subTest(e["name"]):
                path = by_subject(out, ".msg")[e["subject"]]
                target = os.path.join(self.tmp, "converted.eml")
                run("msgconvert", "--outfile", target, path)
                # msgconvert garbles the body (UTF-8 read as Latin-1) of a message whose header
                # fields hold raw UTF-8; the body is read from the file's own stream as well.
                with open(target, "rb") as f:
                    self.check_mime(parsed(f.read()), e, body_read=e["name"] != "raw-utf8-headers")
                with olefile.OleFileIO(path) as ole:
                    stream = "__substg1.0_10130102" if e["html"] else "__substg1.0_1000001F"
                    data = ole.openstream(stream).read()
                self.assert_body(data.decode("utf-8" if e["html"] else "utf-16-le"), e)

    def test_readpst_and_pffexport_read_back_every_script(self):
        out = self.export_corpus("pst", folderName="Intl")
        path = os.path.join(out, "Intl.pst")
        found = {}
        for msgs in read_back(path).values():
            for m in msgs:
                found[header_text(m["Subject"])] = m
        for e in CORPUS:
            with self.subTest(e["name"]):
                # The file keeps the HTML body in UTF-8 and says so (its code page 65001);
                # readpst labels it with the charset of the message's own Content-Type header.
                self.check_mime(found[e["subject"]], e, html_charset="utf-8")
        # pffexport names attachment files after their names (characters outside the basic plane
        # it cannot give back).
        names = sorted(pff_attachments(path))
        expected = sorted(e["attachment"][0] for e in CORPUS if e["attachment"])
        self.assertEqual([n for n in names if n.isascii() or max(map(ord, n)) < 0x10000],
                         [n for n in expected if max(map(ord, n)) < 0x10000])


def pdf_text(path):
    return run("pdftotext", "-enc", "UTF-8", path, "-").decode()


class DrawnFormatsTest(ReadBackTest):
    def test_pdf_shows_every_script_as_text(self):
        out = self.export_corpus("pdf")
        for e in CORPUS:
            with self.subTest(e["name"]):
                path = by_subject(out, ".pdf")[e["subject"]]
                self.assert_drawn(pdf_text(path), e)
                title = re.search(r"^Title:\s+(.*)$", run("pdfinfo", path).decode(), re.M).group(1)
                self.assertEqual(norm(title), norm(e["subject"]))

    def test_single_pdf_outline_titles_every_subject(self):
        out = self.export_corpus("pdf", combineIntoSingleFile=True, folderName="全部 🎉")
        self.assertEqual(files_under(out), ["全部 🎉.pdf"])
        outline = pdf_outline(os.path.join(out, "全部 🎉.pdf"))
        self.assertEqual([title for _, title in outline], [e["subject"] for e in CORPUS])

    def test_png_pictures_are_drawn(self):
        out = self.export_corpus("png")
        for e in CORPUS:
            with self.subTest(e["name"]):
                width, deviation = run("identify", "-format", "%w %[fx:standard_deviation]",
                                       by_subject(out, ".png")[e["subject"]]).decode().split()
                self.assertEqual(int(width), 800)
                self.assertGreater(float(deviation), 0.05)


class DocumentFormatsTest(ReadBackTest):
    def test_doc_read_by_antiword_and_catdoc(self):
        out = self.export_corpus("doc")
        for e in CORPUS:
            with self.subTest(e["name"]):
                path = by_subject(out, ".doc")[e["subject"]]
                self.assert_shows(cesu8(run("antiword", "-m", "UTF-8.txt", "-w", "0", path)), e)
                self.assert_shows(cesu8(run("catdoc", "-d", "utf-8", "-w", path)), e)

    def test_odt_and_ott_read_by_odt2txt(self):
        for fmt in ["odt", "ott"]:
            out = self.export_corpus(fmt)
            for e in CORPUS:
                with self.subTest(fmt=fmt, name=e["name"]):
                    path = by_subject(out, "." + fmt)[e["subject"]]
                    shown = run("odt2txt", "--encoding=UTF-8", "--width=-1", path).decode()
                    self.assert_shows(shown, e)

    def test_html_and_txt_show_every_script(self):
        for fmt in ["html", "txt"]:
            out = self.export_corpus(fmt)
            for e in CORPUS:
                with self.subTest(fmt=fmt, name=e["name"]):
                    with open(by_subject(out, "." + fmt)[e["subject"]], encoding="utf-8") as f:
                        text = f.read()
                    if fmt == "html":
                        self.assertIn('<meta charset="utf-8">', text)
                        text = html.unescape(re.sub(r"<[^>]*>", " ", text))
                    self.assert_shows(text, e)

    def test_json_and_csv_fields(self):
        out = self.export_corpus("json")
        for e in CORPUS:
            with self.subTest(e["name"]):
                with open(by_subject(out, ".json")[e["subject"]], encoding="utf-8") as f:
                    doc = json.load(f)
                self.assertEqual(doc["subject"], e["subject"])
                self.assertIn(e["sender"][0], doc["from"])
                self.assertIn(e["recipient"][0], doc["to"])
                self.assertIn(norm(e["body"]), norm(doc["text"] or doc["html"]))
                self.assertEqual([a["filename"] for a in doc["attachments"]],
                                 [e["attachment"][0]] if e["attachment"] else [])
        out = self.export_corpus("csv")
        with open(os.path.join(out, "INBOX.csv"), encoding="utf-8-sig", newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), len(CORPUS))
        for row, e in zip(rows, CORPUS):
            self.assertEqual(row["Subject"], e["subject"], e["name"])
            self.assertIn(e["sender"][0], row["From"], e["name"])


class FileNamesTest(TempDirTest):
    NAMINGS = ["Original", "Subject_Date", "From_Subject_Date", "Date_Subject"]

    def test_long_subjects_give_whole_characters_within_255_bytes(self):
        cases = long_subjects()
        for fmt in ["eml", "pdf", "png"]:
            for naming in self.NAMINGS:
                with self.subTest(fmt=fmt, naming=naming):
                    out = os.path.join(self.tmp, fmt + naming)
                    # Each message twice: the second name takes a suffix.
                    msgs = [("INBOX", long_subject_message(s)) for _, s in cases] * 2
                    statuses = export(fmt, out, msgs, namingConvention=naming)
                    self.assertEqual([s for s in statuses if s.get("status") == "error"], [])
                    names = os.listdir(os.fsencode(os.path.join(out, "INBOX")))
                    self.assertGreaterEqual(len(names), len(msgs))
                    for name in names:
                        self.assertLessEqual(len(name), 255, name)
                        text = name.decode("utf-8")  # strict: never cut inside a character
                        stem = re.sub(r"( \(\d+\))?(_\d+)?\.\w+$", "", text)
                        stem = stem.removeprefix("Long_").removeprefix("2024-03-11_")
                        stem = stem.removesuffix("_2024-03-11")
                        self.assertTrue(any(s.startswith(stem) for _, s in cases), text)
                        self.assertGreater(len(stem.encode()), 150, text)


    def test_long_folder_names_give_whole_characters_within_255_bytes(self):
        folder = "受信トレイ/" + "長いフォルダ名🎉" * 20
        for fmt, ext in [("mbox", ".mbox"), ("eml", "")]:
            with self.subTest(fmt=fmt):
                out = os.path.join(self.tmp, fmt)
                export(fmt, out, [(folder, CORPUS[0]["raw"])])
                [path] = files_under(os.fsencode(out))
                parts = path.split(b"/")
                self.assertEqual(parts[0].decode(), "受信トレイ")
                for part in parts:
                    self.assertLessEqual(len(part), 255, part)
                    part.decode("utf-8")
                self.assertTrue(parts[1].decode().endswith(ext))
                stem = parts[1].decode().removesuffix(ext)
                self.assertTrue(folder.split("/")[1].startswith(stem), stem)


class CalendarContactsTest(TempDirTest):
    def test_vcards_from_item_details_are_folded_whole(self):
        cases = [  # details of a contact; every value must come back as it was
            {"company": "株式会社テスト東京本社営業部第一課のとても長い会社名です" * 2,
             "jobTitle": "営業部長", "phone": "+81 3-1234-5678", "website": ""},
            {"company": "🎉" * 30 + " Emoji Ltd.", "jobTitle": "Chief 😀 Officer",
             "phone": "", "website": "https://example.org/" + "a" * 100},
            {"company": "شركة الاتصالات العربية المحدودة للتجارة والصناعة والخدمات",
             "jobTitle": "مدير; عام, قسم", "phone": "", "website": ""},
            {"company": "Cafe\u0301" * 30, "jobTitle": "", "phone": "", "website": ""},
        ]
        out = os.path.join(self.tmp, "vcf")
        export("vcf", out,
               [("Contacts", item_message("virtual_contacts", "Item", d)) for d in cases])
        with open(os.path.join(out, "Contacts.vcf"), "rb") as f:
            data = f.read()
        for line in data.split(b"\r\n"):
            self.assertLessEqual(len(line), 75, line)
            line.decode("utf-8")  # strict: no line cut inside a character
        cards = list(vobject.readComponents(data.decode("utf-8")))
        self.assertEqual(len(cards), len(cases))
        for card, d in zip(cards, cases):
            with self.subTest(d["company"][:10]):
                self.assertEqual(card.fn.value, d["company"])
                self.assertEqual(card.org.value, [d["company"]])
                if d["jobTitle"]:
                    self.assertEqual(card.title.value, d["jobTitle"])
                if d["website"]:
                    self.assertEqual(card.url.value, d["website"])

    def test_events_in_every_script_read_by_icalendar(self):
        out = os.path.join(self.tmp, "ics")
        export("ics", out, [("Calendar", item_message("virtual_calendar", "Item", {
            "start": "2024-04-02T10:00:00", "end": "2024-04-02T11:00:00",
            "location": e["recipient"][0], "description": e["body"]}))
            for e in CORPUS], namingConvention="Original")
        with open(os.path.join(out, "Calendar.ics"), "rb") as f:
            data = f.read()
        for line in data.split(b"\r\n"):
            self.assertLessEqual(len(line), 75, line)
            line.decode("utf-8")
        events = icalendar.Calendar.from_ical(data).walk("VEVENT")
        self.assertEqual(len(events), len(CORPUS))
        for event, e in zip(events, CORPUS):
            self.assertEqual(str(event["LOCATION"]), e["recipient"][0], e["name"])
            self.assertEqual(str(event["DESCRIPTION"]), e["body"], e["name"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
