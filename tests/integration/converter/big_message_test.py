#!/usr/bin/env python3
"""A message larger than any convert line the converter holds in memory (a 150 MiB attachment:
about 200 MiB of message, 270 MiB of Base64 text in its line) written by the converter program and
read back by independent readers: emlx by Python (the count line, the message's bytes, the property
list), PST by readpst and msg by olefile (the attachment's size and hash), PDF by pdftotext (the
subject), JSON by Python (the message's and the attachment's sizes). Each covers one way a large
message is written: copied from the file it waited in, read where it lies in that file, decoded
into the output a stretch at a time, and rendered. Also: the temporary file such a message waits in
is gone after it was written, after it could not be written, after its line was refused, and after
the input ended in the middle of it.

The message is made once per run in a temporary folder and streamed to the converter, never held.

Usage: big_message_test.py CONVERTER [unittest arguments]
"""
import base64
import hashlib
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import olefile

CONVERTER = sys.argv[1]
DONE = b'{"action": "done"}\n'
SUBJECT = "A very large attachment"
ATTACHMENT_NAME = "archive.bin"
ATTACHMENT_BYTES = 150 << 20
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


SCRATCH = SMALL = None
_big = []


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


def start(fmt, output):
    child = subprocess.Popen([CONVERTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    child.stdin.write(init_line(fmt, output))
    return child


def statuses(data):
    return [json.loads(line) for line in data.decode().splitlines()]


def export(fmt, output):
    """Exports the big message alone; returns the status lines."""
    child = start(fmt, output)
    send_message(child.stdin, big_message())
    child.stdin.write(DONE)
    out, _ = child.communicate(timeout=RUN_LIMIT)
    assert child.returncode == 0, child.returncode
    return statuses(out)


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
