#!/usr/bin/env python3
"""A message larger than any convert line the converter holds in memory (a 150 MiB attachment:
about 200 MiB of message, 270 MiB of Base64 text in its line) written by the converter program and
read back by independent readers: emlx by Python (the count line, the message's bytes, the property
list), PST by readpst and msg by olefile (the attachment's size and hash), PDF by pdftotext (the
subject), JSON by Python (the message's and the attachment's sizes). Each covers one way a large
message is written: copied from the file it waited in, read where it lies in that file, decoded
into the output a stretch at a time, and rendered. Also: the temporary file such a message waits in
is gone after it was written, after it could not be written, after its line was refused, and after
the input ended in the middle of it. And a long text body (64 MiB): held once by the formats that
write it as it is or not at all, read back whole, with the converter's peak memory (GNU time);
and never held whole by msg, PST and odt, read back by olefile, readpst and Python's zipfile.

The message is made once per run in a temporary folder and streamed to the converter, never held.

Usage: big_message_test.py CONVERTER [unittest arguments]
"""
import base64
import csv
import email
import email.policy
import hashlib
import html.parser
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import itertools
import unittest
import zipfile
from xml.etree import ElementTree

import olefile

CONVERTER = sys.argv[1]
DONE = b'{"action": "done"}\n'
SUBJECT = "A very large attachment"
ATTACHMENT_NAME = "archive.bin"
ATTACHMENT_BYTES = 150 << 20
LONG_SUBJECT = "A very long report"
LONG_BODY_BYTES = 64 << 20
TRACED_SUBJECT = "A message that went a long way"
# Time-outs sized for a sanitizer build on a busy machine, five times over.
RUN_LIMIT = 1800


class Message:
    """A message with one attachment of `attachment_bytes` random bytes, made into a file in
    `folder`: its path, size and hash, and its attachment's hash."""

    def __init__(self, folder, name, attachment_bytes):
        self.path = os.path.join(folder, name)
        attachment, whole = hashlib.sha256(), hashlib.sha256()
        with open(self.path, "wb") as f:
            def put(data):
                f.write(data)
                whole.update(data)
            put(("From: Big Sender <big@example.org>\r\nTo: Reader <reader@example.org>\r\n"
                 f"Subject: {SUBJECT}\r\nDate: Tue, 5 Mar 2024 10:15:00 +0000\r\n"
                 "Message-ID: <big@example.org>\r\nMIME-Version: 1.0\r\n"
                 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
                 "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                 "The archive is attached.\r\n"
                 "--b\r\nContent-Type: application/octet-stream\r\n"
                 f'Content-Disposition: attachment; filename="{ATTACHMENT_NAME}"\r\n'
                 "Content-Transfer-Encoding: base64\r\n\r\n").encode())
            rng = open("/dev/urandom", "rb")
            left = attachment_bytes
            while left:
                chunk = rng.read(min(left, 57 * 16384))  # whole 76-character lines
                attachment.update(chunk)
                put(base64.encodebytes(chunk).replace(b"\n", b"\r\n"))
                left -= len(chunk)
            rng.close()
            put(b"--b--\r\n")
        self.size = os.path.getsize(self.path)
        self.sha256 = whole.hexdigest()
        self.attachment_sha256 = attachment.hexdigest()


class TextMessage:
    """A text/plain message whose body is `body_bytes` of numbered lines, made into a file in
    `folder`: its path and size, and its body's hash with LF line ends."""

    def __init__(self, folder, name, body_bytes):
        self.path = os.path.join(folder, name)
        self.body_bytes = body_bytes
        body = hashlib.sha256()
        with open(self.path, "wb") as f:
            f.write(("From: Long Sender <long@example.org>\r\nTo: reader@example.org\r\n"
                     f"Subject: {LONG_SUBJECT}\r\nDate: Tue, 5 Mar 2024 10:15:00 +0000\r\n"
                     "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n").encode())
            lines = (f"{n:08d} words of a long report, line after line\n".encode()
                     for n in range(body_bytes // 50))
            for block in iter(lambda: b"".join(itertools.islice(lines, 20000)), b""):
                body.update(block)
                f.write(block.replace(b"\n", b"\r\n"))
        self.size = os.path.getsize(self.path)
        self.body_sha256 = body.hexdigest()


class HeaderMessage:
    """A short message whose header section holds `header_bytes` of trace lines besides its
    subject, made into a file in `folder`."""

    def __init__(self, folder, name, header_bytes):
        self.path = os.path.join(folder, name)
        self.header_bytes = header_bytes
        line = "X-Trace-{:07d}: relay hop noted by the gateway of the other office\r\n"
        self.trace_lines = header_bytes // len(line.format(0))
        with open(self.path, "wb") as f:
            f.write(("From: Traced Sender <traced@example.org>\r\nTo: reader@example.org\r\n"
                     f"Subject: {TRACED_SUBJECT}\r\nDate: Tue, 5 Mar 2024 10:15:00 +0000\r\n"
                     "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n").encode())
            for start in range(0, self.trace_lines, 20000):
                f.write("".join(line.format(n) for n in
                                range(start, min(start + 20000, self.trace_lines))).encode())
            f.write(b"\r\nThe text after a long way.\r\n")
        self.size = os.path.getsize(self.path)


SCRATCH = SMALL = None
_big = []
_long = []


def setUpModule():
    global SCRATCH, SMALL
    SCRATCH = tempfile.mkdtemp(prefix="big-message-")
    # Past the part of a message held in memory, so it too waits in a file.
    SMALL = Message(SCRATCH, "small.eml", 6 << 20)


def big_message():
    """The large message, made on first use."""
    if not _big:
        _big.append(Message(SCRATCH, "big.eml", ATTACHMENT_BYTES))
    return _big[0]


def long_text_message():
    """The message with a long text body, made on first use."""
    if not _long:
        _long.append(TextMessage(SCRATCH, "long.eml", LONG_BODY_BYTES))
    return _long[0]


def pdf_peak(test, message):
    """The converter's peak resident size in bytes while it writes `message` to pdf, and the pdf's
    page count (pdfinfo)."""
    peak = test.peak("pdf", message)
    info = subprocess.run(["pdfinfo", only_file(test.out, ".pdf")], check=True, text=True,
                          capture_output=True, timeout=RUN_LIMIT).stdout
    return peak, re.search(r"Pages:\s+(\d+)", info)[1]


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def init_line(fmt, output):
    return (json.dumps(dict(action="init", format=fmt, outputPath=output)) + "\n").encode()


def send_message(stdin, message, stop_after=None):
    """Writes the convert line of `message`, its Base64 text made a part at a time; with
    `stop_after`, only that many bytes of the text and no end of the line."""
    stdin.write(b'{"action":"convert","folder":"INBOX","emlBase64":"')
    sent = 0
    with open(message.path, "rb") as f:
        while chunk := f.read(3 << 20):
            text = base64.b64encode(chunk)
            if stop_after is not None and sent + len(text) >= stop_after:
                stdin.write(text[:stop_after - sent])
                return
            stdin.write(text)
            sent += len(text)
    stdin.write(b'"}\n')


def start(fmt, output, peak_file=None):
    """The converter started for `fmt`; with `peak_file`, under GNU time, which writes the
    converter's peak resident size (kB) there. A sanitizer build keeps no freed memory aside."""
    timed = ["/usr/bin/time", "-f", "%M", "-o", peak_file] if peak_file else []
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    child = subprocess.Popen(timed + [CONVERTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=env)
    child.stdin.write(init_line(fmt, output))
    return child


def statuses(data):
    return [json.loads(line) for line in data.decode().splitlines()]


def export(fmt, output, message=None, peak_file=None):
    """Exports the big message (or `message`) alone; returns the status lines."""
    child = start(fmt, output, peak_file)
    send_message(child.stdin, message or big_message())
    child.stdin.write(DONE)
    out, _ = child.communicate(timeout=RUN_LIMIT)
    assert child.returncode == 0, child.returncode
    return statuses(out)


class PreText(html.parser.HTMLParser):
    """The text of a page's <pre> elements."""

    def __init__(self):
        super().__init__()
        self.inside, self.text = 0, []

    def handle_starttag(self, tag, attrs):
        self.inside += tag == "pre"

    def handle_endtag(self, tag):
        self.inside -= tag == "pre"

    def handle_data(self, data):
        if self.inside:
            self.text.append(data)


def shown_body_sha256(fmt, path):
    """The hash of the body a txt, html or json file shows (LF line ends), or of the csv's
    subjects."""
    with open(path, encoding="utf-8", newline="") as f:
        if fmt == "csv":
            shown = "".join(row["Subject"] for row in csv.DictReader(f))
        elif fmt == "json":
            shown = json.load(f)["text"]
        elif fmt == "html":
            parser = PreText()
            parser.feed(f.read())
            shown = "".join(parser.text)
        else:
            shown = f.read().split("\n\n", 1)[1]
    return hashlib.sha256(shown.replace("\r\n", "\n").encode()).hexdigest()


def msg_body(path):
    """The text body of a message file (olefile), as UTF-8."""
    with olefile.OleFileIO(path) as ole:
        return ole.openstream("__substg1.0_1000001F").read().decode("utf-16-le").encode()


def odt_body(path):
    """The text body of an OpenDocument text (its content.xml read by Python's XML parser as it is
    unpacked): the lines of its body paragraphs, each ended by a line break."""
    paragraph = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}p"
    style = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}style-name"
    lines = []
    with zipfile.ZipFile(path) as package, package.open("content.xml") as content:
        for _, element in ElementTree.iterparse(content):
            if element.tag == paragraph and element.get(style) == "Text_20_body":
                lines.append("".join(element.itertext()) + "\n")
                element.clear()
    return "".join(lines).encode()


def pst_body(path, tmp):
    """The text body of the one message of a PST file, as readpst writes it out."""
    read = os.path.join(tmp, "readpst")
    shutil.rmtree(read, ignore_errors=True)
    os.mkdir(read)
    subprocess.run(["readpst", "-j", "0", "-q", "-e", "-o", read, path], check=True,
                   timeout=RUN_LIMIT)
    with open(only_file(read, ".eml"), "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    return message.get_body(("plain",)).get_content().encode()


def temporary_files(root):
    return [os.path.join(base, n) for base, _, names in os.walk(root) for n in names
            if n.startswith(".qo-partial")]


def only_file(root, ext):
    found = [os.path.join(base, n) for base, _, names in os.walk(root) for n in names
             if n.endswith(ext)]
    assert len(found) == 1, found
    return found[0]


def file_sha256(f, size):
    h = hashlib.sha256()
    while size:
        chunk = f.read(min(size, 1 << 20))
        assert chunk, "file ends early"
        h.update(chunk)
        size -= len(chunk)
    return h.hexdigest()


class BigMessageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="big-message-out-")
        self.out = os.path.join(self.tmp, "out")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assert_written(self, status):
        self.assertEqual([s for s in status if s["status"] in ("error", "failed")], [])
        self.assertEqual(status[-1], {"status": "finished", "written": 1, "failed": 0})
        self.assertEqual(temporary_files(self.out), [])

    def test_emlx_holds_the_message_unchanged(self):
        self.assert_written(export("emlx", self.out))
        message = big_message()
        with open(only_file(self.out, ".emlx"), "rb") as f:
            self.assertEqual(int(f.readline()), message.size)
            self.assertEqual(file_sha256(f, message.size), message.sha256)
            plist = plistlib.loads(f.read())
        self.assertEqual(plist["subject"], SUBJECT)
        self.assertEqual(plist["date-received"], 1709633700)

    def test_pst_holds_the_attachment(self):
        self.assert_written(export("pst", self.out))
        read = os.path.join(self.tmp, "readpst")
        os.mkdir(read)
        # -S: every attachment a file of its own; -j 0: one process.
        subprocess.run(["readpst", "-j", "0", "-q", "-S", "-b", "-D", "-o", read,
                        only_file(self.out, ".pst")], check=True, timeout=RUN_LIMIT)
        attachment = only_file(read, ATTACHMENT_NAME)
        self.assertEqual(os.path.getsize(attachment), ATTACHMENT_BYTES)
        with open(attachment, "rb") as f:
            self.assertEqual(file_sha256(f, ATTACHMENT_BYTES), big_message().attachment_sha256)

    def test_msg_holds_the_attachment(self):
        self.assert_written(export("msg", self.out))
        with olefile.OleFileIO(only_file(self.out, ".msg")) as ole:
            storage = "__attach_version1.0_#00000000/"
            name = ole.openstream(storage + "__substg1.0_3707001F").read().decode("utf-16-le").rstrip("\0")
            self.assertEqual(name, ATTACHMENT_NAME)
            self.assertEqual(ole.get_size(storage + "__substg1.0_37010102"), ATTACHMENT_BYTES)
            with ole.openstream(storage + "__substg1.0_37010102") as f:
                self.assertEqual(file_sha256(f, ATTACHMENT_BYTES), big_message().attachment_sha256)

    def test_pdf_shows_the_message(self):
        self.assert_written(export("pdf", self.out))
        text = subprocess.run(["pdftotext", only_file(self.out, ".pdf"), "-"], check=True,
                              capture_output=True, text=True, timeout=RUN_LIMIT).stdout
        text = re.sub(r"\s+", " ", text)
        for shown in (SUBJECT, "Big Sender", "The archive is attached.", ATTACHMENT_NAME):
            self.assertIn(shown, text)

    def test_json_tells_the_sizes(self):
        self.assert_written(export("json", self.out))
        with open(only_file(self.out, ".json"), encoding="utf-8") as f:
            document = json.load(f)
        self.assertEqual(document["subject"], SUBJECT)
        self.assertEqual(document["size"], big_message().size)
        self.assertEqual(document["text"], "The archive is attached.")
        self.assertEqual(document["attachments"], [dict(
            filename=ATTACHMENT_NAME, mimeType="application/octet-stream", size=ATTACHMENT_BYTES)])

    def test_a_long_text_body_is_held_once(self):
        message = long_text_message()
        # The converter's own memory, the same message with a body of 1 MiB (a sanitizer build
        # takes some 60 MiB more than a release build).
        short = TextMessage(SCRATCH, "short.eml", 1 << 20)
        subject = hashlib.sha256(LONG_SUBJECT.encode()).hexdigest()
        # (format, what its file shows, how many copies of the body the converter may hold)
        cases = [("txt", message.body_sha256, 0), ("csv", subject, 0),
                 ("html", message.body_sha256, 0), ("json", message.body_sha256, 0)]
        for fmt, shown, copies in cases:
            with self.subTest(fmt):
                own = self.peak(fmt, short)
                peak = self.peak(fmt, message)
                self.assertEqual(shown_body_sha256(fmt, only_file(self.out, "." + fmt)), shown)
                self.assertLess(peak, own + copies * message.body_bytes + (32 << 20))

    def test_a_long_text_body_is_never_held_whole(self):
        message = long_text_message()
        short = TextMessage(SCRATCH, "short.eml", 1 << 20)
        readers = (("msg", msg_body), ("pst", lambda path: pst_body(path, self.tmp)),
                   ("odt", odt_body))
        for fmt, body_of in readers:
            with self.subTest(fmt):
                own = self.peak(fmt, short)
                peak = self.peak(fmt, message)
                body = body_of(only_file(self.out, "." + fmt)).replace(b"\r\n", b"\n")
                self.assertEqual(hashlib.sha256(body).hexdigest(), message.body_sha256)
                # Not even one whole copy of the body, in any encoding.
                self.assertLess(peak, own + message.body_bytes // 2)

    def test_a_long_header_section_is_never_held_as_fields(self):
        # 12 MiB of header lines: a format shows a few fields (all of them, json) and may hold
        # none of the section, let alone a list of its fields.
        message = HeaderMessage(SCRATCH, "traced.eml", 12 << 20)
        short = HeaderMessage(SCRATCH, "short-traced.eml", 64 << 10)
        for fmt in ("eml", "mbox", "txt", "html", "json", "csv", "pdf"):
            with self.subTest(fmt):
                own = self.peak(fmt, short)
                peak = self.peak(fmt, message)
                self.assertLess(peak, own + message.header_bytes // 2)
                if fmt == "json":
                    with open(only_file(self.out, ".json"), encoding="utf-8") as f:
                        document = json.load(f)
                    self.assertEqual(document["subject"], TRACED_SUBJECT)
                    self.assertEqual(document["text"], "The text after a long way.\r\n")
                    traces = [h for h in document["headers"] if h["name"].startswith("X-Trace-")]
                    self.assertEqual(len(traces), message.trace_lines)
                    self.assertEqual(traces[-1]["value"],
                                     "relay hop noted by the gateway of the other office")

    def peak(self, fmt, message):
        """The converter's peak resident size in bytes while it writes `message` to `fmt`."""
        shutil.rmtree(self.out, ignore_errors=True)
        peak_file = os.path.join(self.tmp, "peak")
        self.assert_written(export(fmt, self.out, message, peak_file))
        with open(peak_file) as f:
            return int(f.read().split()[-1]) << 10

    def test_a_text_longer_than_the_sheet_costs_no_more(self):
        # Both bodies run past the end of the sheet (some 2000 pages): the second's further 16 MiB
        # are cut off as the first's are, and may only be held as text, never set.
        shorter = TextMessage(SCRATCH, "16.eml", 16 << 20)
        longer = TextMessage(SCRATCH, "32.eml", 32 << 20)
        shorter_peak, shorter_pages = pdf_peak(self, shorter)
        longer_peak, longer_pages = pdf_peak(self, longer)
        self.assertEqual(longer_pages, shorter_pages)
        self.assertLess(longer_peak, shorter_peak + 3 * (16 << 20))

    def test_the_temporary_file_goes_in_every_case(self):
        # (name, format, Base64 bytes sent (None: all), end of the line, a file where the message's
        # folder goes, outcome)
        cases = [
            ("written, read back whole", "txt", None, b"", False, "written"),
            ("written, taken as a file", "eml", None, b"", False, "written"),
            ("not written, read back whole", "txt", None, b"", True, "failed"),
            ("not written, taken as a file", "eml", None, b"", True, "failed"),
            ("line refused once read", "pst", 4 << 20, b'"]\n', False, "failed"),
            ("input ends within the line", "pst", 4 << 20, None, False, None),
        ]
        for name, fmt, sent, line_end, blocked, outcome in cases:
            with self.subTest(name):
                shutil.rmtree(self.out, ignore_errors=True)
                if blocked:
                    os.makedirs(self.out)
                    open(os.path.join(self.out, "INBOX"), "w").close()
                child = start(fmt, self.out)
                send_message(child.stdin, SMALL, sent)
                if line_end is not None:
                    child.stdin.write(line_end)
                    child.stdin.flush()
                    # Gone once the message is settled, while the converter waits for more.
                    self.assertEqual(next_outcome(child), outcome)
                    self.assertEqual(temporary_files(self.out), [])
                    child.stdin.write(DONE)
                child.communicate(timeout=RUN_LIMIT)
                self.assertEqual(child.returncode, 0)
                self.assertEqual(temporary_files(self.out), [])


def next_outcome(child):
    """The outcome of the next message the converter settles ("written" once a held one is)."""
    while line := child.stdout.readline():
        status = json.loads(line)["status"]
        if status in ("written", "failed"):
            return status
    return None


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
