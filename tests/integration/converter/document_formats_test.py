#!/usr/bin/env python3
"""The document formats (pdf, png, odt, ott, doc) written by the converter program and read back
by independent readers: poppler's pdfinfo, pdftotext and pdftohtml, ImageMagick's identify, odt2txt,
python3-odf, antiword and catdoc.

Usage: document_formats_test.py CONVERTER FIXTURES [unittest arguments]
"""
import os
import re
import subprocess
import sys
import time
import unittest
import zipfile

from odf import teletype
from odf import text as odf_text
from odf.opendocument import load as load_odf

from converter_test import TempDirTest, export, export_whole, files_under, fixture

LONG = ("From: Long Writer <long@example.org>\r\nSubject: A long message\r\n"
        "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\n\r\n" +
        "\r\n\r\n".join(f"Paragraph {i}: this message goes on long enough to need more than one "
                        "page and more than one picture." for i in range(400)) +
        "\r\n\r\nThe last sentence of the long message.\r\n").encode()

MESSAGES = [  # (subject, message, texts the rendering shows, longer than one page)
    ("Réunion plan", fixture("plain.eml"),
     ["Réunion plan", "Alice Example", "From the start of a line", "last line without quoting"],
     False),
    ("Quarterly figures", fixture("document_html.eml"),
     ["Carol Finance", "The quarterly numbers are ready for review.", "Region Revenue",
      "First point to discuss", "figures.csv"], False),
    ("Отчёт за квартал", fixture("document_cyrillic.eml"),
     ["Иван Петров", "Отчёт готов к проверке. Пожалуйста, посмотрите таблицу до пятницы."],
     False),
    ("تقرير الربع الأول", fixture("document_arabic.eml"),
     ["مرحبا بكم في التقرير السنوي", "sara@example.org"], False),
    ("A long message", LONG, ["Long Writer", "Paragraph 0:", "The last sentence of the long message."],
     True),
]
# Texts of the HTML body that must never show: a script's and a remote picture's.
NEVER_SHOWN = ["alert(", "tracker"]


def message(subject, content_type, body):
    return (f"From: Someone <someone@example.org>\r\nSubject: {subject}\r\n"
            "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: {content_type}; charset=utf-8\r\n\r\n{body}").encode()


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=120).stdout


def words(text):
    return re.sub(r"\s+", " ", text).strip()


def pdf_pages(path):
    return int(re.search(r"^Pages:\s+(\d+)", run("pdfinfo", path), re.M).group(1))


def pdf_title(path):
    return re.search(r"^Title:\s+(.*)$", run("pdfinfo", path), re.M).group(1)


def pdf_text(path, page=None):
    pages = ["-f", str(page), "-l", str(page)] if page else []
    return words(run("pdftotext", *pages, path, "-"))


def pdf_outline(path):
    """[(page, title)] of the document outline, as pdftohtml reads it."""
    xml = run("pdftohtml", "-xml", "-stdout", "-i", "-q", path)
    items = re.findall(r'<item page="(\d+)">([^<]*)</item>', xml)
    unescape = lambda t: re.sub(r"&#(\d+);", lambda m: chr(int(m.group(1))), t).replace(
        "&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")
    return [(int(page), unescape(title)) for page, title in items]


def check_held_until_done(test, statuses, count):
    """A single-file run holds every message until its file is complete, then counts it written."""
    outcomes = [s for s in statuses if "seq" in s]
    test.assertEqual([s["status"] for s in outcomes], ["held"] * count + ["written"] * count)
    test.assertEqual(statuses[-1], {"status": "finished", "written": count, "failed": 0})


class PdfTest(TempDirTest):
    def test_one_pdf_per_message_with_its_text(self):
        statuses = export("pdf", self.out, [("INBOX", m) for _, m, _, _ in MESSAGES])
        self.assertEqual([s for s in statuses if s.get("status") == "error"], [])
        self.assertEqual(files_under(self.out),
                         sorted(f"INBOX/{subject}.pdf" for subject, _, _, _ in MESSAGES))
        for subject, _, texts, long in MESSAGES:
            with self.subTest(subject=subject):
                path = os.path.join(self.out, "INBOX", subject + ".pdf")
                self.assertEqual(pdf_title(path), subject)
                self.assertEqual(pdf_pages(path) > 1, long)
                text = pdf_text(path)
                for expected in texts:
                    self.assertIn(expected, text)
                for hidden in NEVER_SHOWN:
                    self.assertNotIn(hidden, text)
                if subject.isascii() or "Отчёт" in subject:
                    self.assertIn(subject, text)

    def test_a_message_written_again_gives_the_same_pdf_dated_by_the_message(self):
        # A later run that finds the file of an earlier one keeps it only when the bytes match.
        pdfs = []
        for run_number in (1, 2):
            out = os.path.join(self.tmp, f"run{run_number}")
            export("pdf", out, [("INBOX", LONG)])
            with open(os.path.join(out, "INBOX", "A long message.pdf"), "rb") as f:
                pdfs.append(f.read())
            if run_number == 1:
                time.sleep(1.1)  # a date taken from the clock would differ
        self.assertEqual(pdfs[0], pdfs[1])
        info = run("pdfinfo", "-isodates", os.path.join(self.tmp, "run1", "INBOX",
                                                        "A long message.pdf"))
        self.assertRegex(info, r"(?m)^CreationDate:\s+2024-03-11T10:00:00")

    def test_single_file_starts_each_message_on_a_page_of_its_own_with_an_outline_entry(self):
        statuses = export("pdf", self.out, [("INBOX", m) for _, m, _, _ in MESSAGES] +
                          [("Sent", fixture("plain.eml"))], outcomes=True,
                          combineIntoSingleFile=True, folderName="My Backup")
        check_held_until_done(self, statuses, len(MESSAGES) + 1)
        self.assertEqual(files_under(self.out), ["My Backup.pdf"])
        path = os.path.join(self.out, "My Backup.pdf")
        outline = pdf_outline(path)
        subjects = [subject for subject, _, _, _ in MESSAGES] + ["Réunion plan"]
        self.assertEqual([title for _, title in outline], subjects)
        starts = [page for page, _ in outline]
        self.assertEqual(starts, sorted(set(starts)))
        self.assertGreater(pdf_pages(path), len(subjects))
        for (page, _), (_, _, texts, _) in zip(outline, MESSAGES):
            self.assertIn(texts[0], pdf_text(path, page))


class NoncharacterTest(TempDirTest):
    """Subjects, senders and bodies holding noncharacters, which the PDF library refuses in the
    texts it keeps and XML has no place for (U+FFFE, U+FFFF), are written with U+FFFD there, every
    message whole: in PDFs of their own and in a single one, in OpenDocument texts."""
    CASES = [  # (subject, sender's name, the title pdfinfo shows)
        ("Plan \ufffe", "Ann", "Plan \ufffd"),
        ("\uffff\ufdd0\ufdef\U0001fffe\U0010ffff end", "Ann", "\ufffd" * 5 + " end"),
        ("Near \ufdcf\ufdf0\ufffd", "Ann", "Near \ufdcf\ufdf0\ufffd"),
        ("Sender", "Bad \ufffe name", "Sender"),
    ]

    def messages(self):
        return [("INBOX", (f"From: {name} <a@example.org>\r\nSubject: {subject}\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                           f"Body of {subject}\r\n").encode())
                for subject, name, _ in self.CASES]

    def test_each_message_in_a_file_of_its_own(self):
        export_whole("pdf", self.out, self.messages())
        names = sorted(os.listdir(os.path.join(self.out, "INBOX")))
        self.assertEqual(len(names), len(self.CASES))
        paths = [os.path.join(self.out, "INBOX", n) for n in names]
        self.assertEqual(sorted(pdf_title(p) for p in paths),
                         sorted(title for _, _, title in self.CASES))
        for path in paths:
            self.assertIn("Body of", pdf_text(path), path)

    def test_every_message_in_a_single_file(self):
        export_whole("pdf", self.out, self.messages(), combineIntoSingleFile=True,
                     folderName="All \uffff")
        path = os.path.join(self.out, "All \uffff.pdf")
        self.assertEqual(pdf_title(path), "All \ufffd")
        outline = pdf_outline(path)
        self.assertEqual([title for _, title in outline], [title for _, _, title in self.CASES])
        self.assertEqual([page for page, _ in outline], list(range(1, len(self.CASES) + 1)))
        self.assertEqual(pdf_text(path).count("Body of"), len(self.CASES))

    def test_opendocument_texts(self):
        for fmt in ["odt", "ott"]:
            out = os.path.join(self.tmp, fmt)
            export_whole(fmt, out, self.messages())
            for name in os.listdir(os.path.join(out, "INBOX")):
                path = os.path.join(out, "INBOX", name)
                paragraphs = odf_paragraphs(path)  # a strict XML reader
                self.assertTrue(any(p.startswith("Body of") for p in paragraphs), path)
                self.assertIn("Body of", run("odt2txt", "--encoding=UTF-8", path))


def picture_facts(path):
    """(width, height, standard deviation of the pixels) as ImageMagick decodes the picture."""
    width, height, deviation = run("identify", "-format", "%w %h %[fx:standard_deviation]",
                                   path).split()
    return int(width), int(height), float(deviation)


class PngTest(TempDirTest):
    def test_one_picture_per_message_parted_when_long(self):
        statuses = export("png", self.out, [("INBOX", m) for _, m, _, _ in MESSAGES])
        self.assertEqual([s for s in statuses if s.get("status") == "error"], [])
        names = files_under(os.path.join(self.out, "INBOX"))
        for subject, _, _, long in MESSAGES:
            with self.subTest(subject=subject):
                own = [n for n in names if n.startswith(subject)]
                expected = ([f"{subject}_{i}.png" for i in range(1, len(own) + 1)] if long
                            else [f"{subject}.png"])
                self.assertEqual(sorted(own), sorted(expected))
                if long:
                    self.assertGreater(len(own), 1)
                for name in own:
                    width, height, deviation = picture_facts(os.path.join(self.out, "INBOX", name))
                    self.assertEqual(width, 800)
                    self.assertTrue(100 < height <= 8000, height)
                    self.assertGreater(deviation, 0.05)  # text on white, not a blank picture


def odf_paragraphs(path):
    """The text of every heading and paragraph as python3-odf reads the document."""
    document = load_odf(path)
    return [teletype.extractText(p) for kind in (odf_text.H, odf_text.P)
            for p in document.getElementsByType(kind)]


class OdtTest(TempDirTest):
    MEDIA_TYPES = {"odt": "application/vnd.oasis.opendocument.text",
                   "ott": "application/vnd.oasis.opendocument.text-template"}

    def check_package(self, path, fmt):
        with zipfile.ZipFile(path) as z:
            first = z.infolist()[0]
            self.assertEqual((first.filename, first.compress_type), ("mimetype", zipfile.ZIP_STORED))
            self.assertEqual(z.read("mimetype").decode(), self.MEDIA_TYPES[fmt])
            self.assertIsNone(z.testzip())
            return z.namelist()

    def test_one_document_per_message_read_by_odt2txt_and_odfpy(self):
        for fmt in ["odt", "ott"]:
            with self.subTest(fmt=fmt):
                out = os.path.join(self.tmp, fmt)
                statuses = export(fmt, out, [("INBOX", m) for _, m, _, _ in MESSAGES])
                self.assertEqual([s for s in statuses if s.get("status") == "error"], [])
                self.assertEqual(files_under(out),
                                 sorted(f"INBOX/{subject}.{fmt}" for subject, _, _, _ in MESSAGES))
                for subject, _, texts, _ in MESSAGES:
                    path = os.path.join(out, "INBOX", f"{subject}.{fmt}")
                    names = self.check_package(path, fmt)
                    paragraphs = odf_paragraphs(path)
                    self.assertIn(subject, paragraphs)
                    shown = words(run("odt2txt", "--encoding=UTF-8", path))
                    for expected in texts:
                        self.assertIn(words(expected), shown + " " + words(" ".join(paragraphs)))
                    for hidden in NEVER_SHOWN:
                        self.assertNotIn(hidden, shown)
                    if subject == "Quarterly figures":  # the inline picture is in the package
                        self.assertIn("Pictures/1.png", names)
                        self.assertIn("The quarterly numbers are ready for review.", paragraphs)

    def test_html_structure_becomes_document_structure(self):
        export("odt", self.out, [("INBOX", fixture("document_html.eml"))])
        document = load_odf(os.path.join(self.out, "INBOX", "Quarterly figures.odt"))
        from odf import table
        headings = [(h.getAttribute("outlinelevel"), teletype.extractText(h))
                    for h in document.getElementsByType(odf_text.H)]
        self.assertEqual(headings, [("1", "Quarterly figures"), ("2", "Quarterly figures")])
        cells = [teletype.extractText(c) for c in document.getElementsByType(table.TableCell)]
        self.assertEqual(cells, ["Region", "Revenue", "North", "1200", "South", "950"])
        items = [teletype.extractText(i) for i in document.getElementsByType(odf_text.ListItem)]
        self.assertEqual(items, ["First point to discuss", "Second point to discuss"])
        links = [a.getAttribute("href") for a in document.getElementsByType(odf_text.A)]
        self.assertEqual(links, ["https://example.org/report"])

    def test_single_file_starts_each_message_on_a_new_page(self):
        statuses = export("ott", self.out, [("INBOX", m) for _, m, _, _ in MESSAGES],
                          outcomes=True, combineIntoSingleFile=True, folderName="My Backup")
        check_held_until_done(self, statuses, len(MESSAGES))
        self.assertEqual(files_under(self.out), ["My Backup.ott"])
        path = os.path.join(self.out, "My Backup.ott")
        self.check_package(path, "ott")
        document = load_odf(path)
        starts = [teletype.extractText(h) for h in document.getElementsByType(odf_text.H)
                  if h.getAttribute("stylename") in ("Heading_20_1", "Message_20_Start")]
        self.assertEqual(starts, [subject for subject, _, _, _ in MESSAGES])
        with zipfile.ZipFile(path) as z:
            styles = z.read("styles.xml").decode()
        self.assertRegex(styles, r'style:name="Message_20_Start"[^>]*>'
                                 r'<style:paragraph-properties fo:break-before="page"')


class DocTest(TempDirTest):
    def test_one_document_per_message_read_by_antiword_and_catdoc(self):
        statuses = export("doc", self.out, [("INBOX", m) for _, m, _, _ in MESSAGES])
        self.assertEqual([s for s in statuses if s.get("status") == "error"], [])
        self.assertEqual(files_under(self.out),
                         sorted(f"INBOX/{subject}.doc" for subject, _, _, _ in MESSAGES))
        for subject, _, texts, _ in MESSAGES:
            with self.subTest(subject=subject):
                path = os.path.join(self.out, "INBOX", subject + ".doc")
                for reader in (["antiword", "-m", "UTF-8.txt", path],
                               ["catdoc", "-d", "utf-8", "-w", path]):
                    shown = words(run(*reader))
                    self.assertIn(subject, shown)
                    for expected in texts:
                        self.assertIn(words(expected), shown)
                    for hidden in NEVER_SHOWN:
                        self.assertNotIn(hidden, shown)

    def test_headings_and_bold_text_are_kept(self):
        export("doc", self.out, [("INBOX", fixture("document_html.eml"))])
        docbook = run("antiword", "-x", "db", os.path.join(self.out, "INBOX",
                                                           "Quarterly figures.doc"))
        # The subject is a heading of level 1 and the body's h1 one level below it.
        self.assertRegex(docbook, r"<chapter>\s*<title><emphasis role='bold'>Quarterly figures<")
        self.assertRegex(docbook, r"<sect1>\s*<title><emphasis role='bold'>Quarterly figures<")
        self.assertIn("<emphasis role='bold'>From: </emphasis>Carol Finance", docbook)
        self.assertIn("<emphasis role='bold'>Region</emphasis>", docbook)

    def test_single_file_starts_each_message_on_a_new_page(self):
        statuses = export("doc", self.out, [("INBOX", m) for _, m, _, _ in MESSAGES],
                          outcomes=True, combineIntoSingleFile=True, folderName="My Backup")
        check_held_until_done(self, statuses, len(MESSAGES))
        self.assertEqual(files_under(self.out), ["My Backup.doc"])
        path = os.path.join(self.out, "My Backup.doc")
        pages = run("catdoc", "-d", "utf-8", "-w", path).split("\f")
        self.assertEqual(len(pages), len(MESSAGES))
        for page, (subject, _, texts, _) in zip(pages, MESSAGES):
            self.assertTrue(words(page).startswith(subject), page[:80])
            self.assertIn(words(texts[-1]), words(page))
        docbook = run("antiword", "-x", "db", path)
        self.assertEqual(docbook.count("<chapter>"), len(MESSAGES))


def long_table(rows, css=""):
    """A table of `rows` rows 20 pixels high each, every row named by its number."""
    cells = "".join(f"<tr><td>row{i:05d}</td><td>{i * 7919 % 10007}</td></tr>" for i in range(rows))
    return ("<style>table { border-spacing: 0 } td { height: 20px; padding: 0 8px; font-size: 12px;"
            f"line-height: 14px }} {css}</style><table>" + cells + "</table>")


def long_lines(rows):
    """Lines of text without a blank line between them: one paragraph of `rows` lines."""
    return "".join(f"row{i:05d} of a long report\r\n" for i in range(rows))


def long_line(rows):
    """One line of text that wraps to hundreds of lines."""
    return " ".join(f"row{i:05d} in a line going on" for i in range(rows)) + "\r\n"


def long_paragraphs(rows):
    return "".join(f"<p>row{i:05d} in a paragraph of its own</p>" for i in range(rows))


class LongBodyTest(TempDirTest):
    """A body of many pages: each page shows its own rows, every row once and in order."""
    ROWS = 1200
    CASES = [  # (subject, content type, body, rows a full page holds or None)
        ("Long table", "text/html", long_table(ROWS), 49),  # 994 pixel pages of 20 pixel rows
        ("Long text", "text/plain", long_lines(ROWS), None),
        ("Long line", "text/plain", long_line(ROWS), None),
        ("Long paragraphs", "text/html", long_paragraphs(ROWS), None),
    ]

    @staticmethod
    def rows_of(text):
        return [int(n) for n in re.findall(r"\brow(\d{5})\b", text)]

    def test_every_row_once_and_in_order_over_many_pages(self):
        export("pdf", self.out, [("INBOX", message(s, kind, body)) for s, kind, body, _ in self.CASES])
        for subject, _, _, per_page in self.CASES:
            with self.subTest(subject=subject):
                path = os.path.join(self.out, "INBOX", subject + ".pdf")
                pages = [self.rows_of(pdf_text(path, n)) for n in range(1, pdf_pages(path) + 1)]
                self.assertEqual([r for page in pages for r in page], list(range(self.ROWS)))
                self.assertTrue(all(pages), [len(p) for p in pages])
                self.assertGreater(len(pages), 5)
                if per_page:  # a page ends above the row it would cut
                    self.assertEqual({len(p) for p in pages[1:-1]}, {per_page})
                    after_first = self.ROWS - len(pages[0])
                    self.assertEqual(len(pages), 1 + (after_first + per_page - 1) // per_page)

    def test_every_picture_of_a_long_table_shows_rows(self):
        export("png", self.out, [("INBOX", message("Long table", "text/html",
                                                   long_table(self.ROWS)))])
        names = files_under(os.path.join(self.out, "INBOX"))
        self.assertEqual(names, sorted(f"Long table_{i}.png" for i in range(1, len(names) + 1)))
        # 7936 pixels of rows a picture: 396 rows, the header's room taken from the first
        fewest = (self.ROWS + 395) // 396
        self.assertIn(len(names), [fewest, fewest + 1])
        for name in names:
            _, height, deviation = picture_facts(os.path.join(self.out, "INBOX", name))
            self.assertGreater(deviation, 0.05, name)
            if name != names[-1]:
                self.assertGreater(height, 8000 - 20)


def framed_table(rows):
    """A table of `rows` rows with the default spacing and ruled cells, every row named."""
    cells = "".join(f"<tr><td>row{i:05d}</td><td>{i * 7919 % 10007}</td><td>figures</td></tr>"
                    for i in range(rows))
    return '<table border="1" style="width:100%">' + cells + "</table>"


def row_tops(path):
    """[[(row number, top in points)] of each page], as pdftotext -bbox places the words."""
    pages = run("pdftotext", "-bbox", path, "-").split("<page ")[1:]
    return [[(int(n), float(top)) for top, n in
             re.findall(r'<word xMin="[\d.]+" yMin="([\d.]+)"[^>]*>row(\d{5})</word>', page)]
            for page in pages]


def stripe_runs(path):
    """[(striped, pixels)] down the column 4 pixels into the table, as ImageMagick decodes it: a
    pixel is striped when it is clearly bluer than it is red."""
    column = run("convert", path, "-crop", "1x100000+36+0", "+repage", "txt:-")
    runs = []
    for red, blue in re.findall(r"^0,\d+: .*?#([0-9A-F]{2})[0-9A-F]{2}([0-9A-F]{2})", column, re.M):
        striped = int(blue, 16) - int(red, 16) > 20
        if runs and runs[-1][0] == striped:
            runs[-1][1] += 1
        else:
            runs.append([striped, 1])
    return runs


class LongTableTest(TempDirTest):
    """Tables long enough to be laid out a thousand rows at a time read as one table: every row
    once and in order, each the same distance below the one before, every stripe of a striped
    table whole and in its turn."""
    ROWS = 2600  # three pieces: a first, a middle and a last
    CASES = [  # (subject, body, rows a full page holds or None)
        ("Plain rows", long_table(ROWS), 49),
        ("Ruled rows", framed_table(ROWS), None),
    ]

    def test_every_row_once_in_order_and_evenly_spaced(self):
        export_whole("pdf", self.out, [("INBOX", message(s, "text/html", body))
                                       for s, body, _ in self.CASES])
        for subject, _, per_page in self.CASES:
            with self.subTest(subject=subject):
                pages = row_tops(os.path.join(self.out, "INBOX", subject + ".pdf"))
                self.assertEqual([n for page in pages for n, _ in page], list(range(self.ROWS)))
                steps = {round(b - a, 2) for page in pages for (_, a), (_, b) in zip(page, page[1:])}
                self.assertEqual(len(steps), 1, steps)
                if per_page:
                    self.assertEqual({len(p) for p in pages[1:-1]}, {per_page})

    def test_pictures_show_every_stripe_whole(self):
        striped = long_table(self.ROWS, "tr:nth-child(even) td { background: #c0d0f0 }")
        export_whole("png", self.out, [("INBOX", message("Striped rows", "text/html", striped))])
        folder = os.path.join(self.out, "INBOX")
        names = sorted(files_under(folder), key=lambda n: int(re.search(r"_(\d+)\.png$", n)[1]))
        runs = [stripe_runs(os.path.join(folder, name)) for name in names]
        # every second row striped, 20 pixels each; a picture may end inside a stripe
        self.assertEqual(sum(n for picture in runs for striped, n in picture if striped),
                         self.ROWS // 2 * 20)
        inner = set()  # the runs between a picture's first and last stripe
        for picture in runs:
            stripes = [i for i, (striped, _) in enumerate(picture) if striped]
            inner |= {n for _, n in picture[stripes[0] + 1:stripes[-1]]}
        self.assertEqual(inner, {20})


class HostileBodyTest(TempDirTest):
    READERS = {  # format: what an independent reader shows of a file
        "pdf": pdf_text,
        "doc": lambda path: words(run("antiword", "-m", "UTF-8.txt", path)),
        "odt": lambda path: words(run("odt2txt", "--encoding=UTF-8", path)),
    }
    MESSAGES = [  # (subject, content type, body, texts the rendering shows), written in this order
        ("Huge type", "text/html",
         '<p style="font-size:100000px">W</p><p>Small print after</p>', ["Small print after"]),
        ("Tables in tables", "text/html",
         "<table><tr><td>" * 45 + "Deep words" + "</td></tr></table>" * 45 + "<p>Words after</p>",
         ["Deep words", "Words after"]),
        ("A NUL in the text", "text/plain", "Before the NUL\x00and after it\r\n",
         ["Before the NUL", "and after it"]),
        ("An ordinary message", "text/plain", "Plain words at the end\r\n",
         ["Plain words at the end"]),
    ]

    def test_no_body_costs_its_own_or_a_later_message_its_text(self):
        for fmt, reader in self.READERS.items():
            out = os.path.join(self.tmp, fmt)
            export(fmt, out, [("INBOX", message(subject, kind, body))
                              for subject, kind, body, _ in self.MESSAGES])
            for subject, _, _, texts in self.MESSAGES:
                with self.subTest(fmt=fmt, subject=subject):
                    shown = reader(os.path.join(out, "INBOX", f"{subject}.{fmt}"))
                    for expected in [subject] + texts:
                        self.assertIn(expected, shown)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
