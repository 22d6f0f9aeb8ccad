#!/usr/bin/env python3
"""A message whose text runs to hundreds of kB without a line break (a line of words, one unbroken
word, attachments' names of 100 kB each) goes through the real converter program to pdf and png
whole: pdftotext reads back every character in order, the Attachments row lists every name, and
ImageMagick finds the pictures tall enough for the whole line with text drawn all the way down.

Usage: long_line_test.py CONVERTER FIXTURES [unittest arguments]
"""
import base64
import os
import re
import subprocess
import sys
import unittest

from converter_test import TempDirTest, export_whole, files_under

LINE_BYTES = 400_000  # past what one pango layout sets at all (some 270 kB)
WORDS = " ".join(f"w{i}" for i in range(LINE_BYTES // 7))
UNBROKEN = "".join(f"x{i:05d}" for i in range(LINE_BYTES // 6))
NAMES = ["file{}_{}.txt".format(n, "".join(f"y{i:05d}" for i in range(100_000 // 6)))
         for n in range(4)]


def message(subject, body, names=()):
    head = (f"From: Writer <writer@example.org>\r\nTo: r@example.org\r\nSubject: {subject}\r\n"
            "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n")
    text = f"Content-Type: text/plain; charset=utf-8\r\n\r\n{body}\r\n"
    if not names:
        return (head + text).encode()
    parts = "".join(f'--b0\r\nContent-Type: application/octet-stream\r\nContent-Disposition: '
                    f'attachment; filename="{name}"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
                    f'{base64.b64encode(name[:5].encode()).decode()}\r\n' for name in names)
    return (head + "Content-Type: multipart/mixed; boundary=b0\r\n\r\n--b0\r\n" + text + parts
            + "--b0--\r\n").encode()


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=600).stdout


def bare(text):
    """`text` without blanks, line breaks and the hyphens a wrap inside a word may add."""
    return re.sub(r"[\s\-\u2010]", "", text)


def convert(fmt, output, subject, body, names=()):
    """The files the converter writes for one message in `fmt`, in their order."""
    export_whole(fmt, output, [("INBOX", message(subject, body, names))], timeout=600)
    names = files_under(os.path.join(output, "INBOX"))
    names.sort(key=lambda n: int(m[1]) if (m := re.search(r"_(\d+)\.png$", n)) else 0)
    return [os.path.join(output, "INBOX", n) for n in names]


def ink_bands(path, band):
    """(height, [mean gray of each `band` pixels high stretch, 0 black ... 255 white]) of a picture
    as ImageMagick decodes it."""
    height = int(run("identify", "-format", "%h", path))
    bands = max(1, height // band)
    column = run("convert", path, "-colorspace", "gray", "-scale", f"1x{bands}!", "-depth", "8",
                 "txt:-")
    return height, [int(g) for g in re.findall(r"^0,\d+: \((\d+)", column, re.M)]


class LongLineTest(TempDirTest):
    def test_pdf_shows_the_whole_line(self):
        for subject, body in [("A line of words", WORDS), ("One unbroken word", UNBROKEN)]:
            with self.subTest(subject=subject):
                [path] = convert("pdf", os.path.join(self.out, subject), subject, body)
                self.assertTrue(bare(body) in bare(run("pdftotext", "-enc", "UTF-8", path, "-")))

    def test_pdf_lists_every_attachment_name(self):
        [path] = convert("pdf", self.out, "Long names", "See the files.", NAMES)
        text = bare(run("pdftotext", "-enc", "UTF-8", path, "-"))
        self.assertTrue(bare(", ".join(NAMES)) in text)

    def test_png_draws_the_line_down_every_picture(self):
        paths = convert("png", self.out, "A line of words", WORDS)
        facts = [ink_bands(path, 400) for path in paths]
        # A line holds fewer than 200 of these characters: the pictures hold its lines one below
        # the other.
        self.assertGreater(sum(height for height, _ in facts), len(WORDS) / 200 * 14)
        for path, (height, bands) in zip(paths, facts):
            with self.subTest(picture=os.path.basename(path)):
                self.assertEqual(run("identify", "-format", "%w", path), "800")
                self.assertTrue(all(gray < 250 for gray in bands), bands)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
