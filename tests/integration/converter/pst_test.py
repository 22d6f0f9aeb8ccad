#!/usr/bin/env python3
"""PST files written by the converter program and read back by independent readers: readpst
(pst-utils) exports every folder and message back as MIME, compared with the source in subject,
addresses, date, bodies and attachment bytes; pffinfo and pffexport (pff-tools) open the file and
list the same folder tree and message counts.

Usage: pst_test.py CONVERTER FIXTURES [unittest arguments]
"""
import email
import email.policy
import email.utils
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from email.header import Header
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from converter_test import TempDirTest, export_whole

READER_TIMEOUT = 300


def address_header(name, address, charset):
    return email.utils.formataddr((str(Header(name, charset)), address)) if charset else \
        email.utils.formataddr((name, address))


def head(msg, subject, sender, to, cc=None, charset=None, day=5):
    """Sets the header fields every case has; `sender` and `to` are (name, address)."""
    msg["Subject"] = Header(subject, charset).encode() if charset else subject
    msg["From"] = address_header(*sender, charset)
    msg["To"] = address_header(*to, charset)
    if cc:
        msg["Cc"] = address_header(*cc, None)
    msg["Date"] = f"Tue, {day:02} Mar 2024 10:15:00 +0100"
    msg["Message-ID"] = f"<case{day}@example.com>"
    return msg


def plain():
    m = MIMEText("First line\nsecond line, plain text\n", "plain", "utf-8")
    return head(m, "Plain text", ("Alice Sender", "alice@example.com"),
                ("Bob Receiver", "bob@example.com"), ("Carol Copy", "carol@example.com"), day=1)


def html_only():
    m = MIMEText("<html><body><p>Only <b>HTML</b> here</p></body></html>", "html", "utf-8")
    return head(m, "HTML only", ("Alice Sender", "alice@example.com"),
                ("Bob Receiver", "bob@example.com"), day=2)


def alternative():
    m = MIMEMultipart("alternative")
    m.attach(MIMEText("Both ways, as text\n", "plain", "utf-8"))
    m.attach(MIMEText("<html><body><p>Both ways, as <i>HTML</i></p></body></html>", "html",
                      "utf-8"))
    return head(m, "Alternative bodies", ("Dan Two", "dan@example.org"),
                ("Eve Three", "eve@example.org"), day=3)


BINARY = bytes((i * 37 + 11) % 256 for i in range(40000))  # past a heap item and a block
IMAGE = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8
INNER_BODY = "The attached message's own text\n"


def attachments():
    related = MIMEMultipart("related")
    related.attach(MIMEText('<html><body><p>See <img src="cid:logo@example.com"></p>'
                            "</body></html>", "html", "utf-8"))
    image = MIMEImage(IMAGE, "png")
    image.add_header("Content-ID", "<logo@example.com>")
    image.add_header("Content-Disposition", "inline", filename="logo.png")
    related.attach(image)
    m = MIMEMultipart("mixed")
    m.attach(related)
    data = MIMEApplication(BINARY, "octet-stream")
    data.add_header("Content-Disposition", "attachment", filename="data.bin")
    m.attach(data)
    inner = head(MIMEText(INNER_BODY, "plain", "utf-8"), "Inner message",
                 ("Inner Sender", "inner@example.net"), ("Inner To", "innerto@example.net"),
                 day=9)
    m.attach(MIMEMessage(inner))
    return head(m, "Three attachments", ("Alice Sender", "alice@example.com"),
                ("Bob Receiver", "bob@example.com"), day=4)


def charset_case(subject, name, charset, day):
    m = MIMEText(f"{subject}: text in {charset}\n", "plain", charset)
    return head(m, subject, (name, "intl@example.com"), ("Bob Receiver", "bob@example.com"),
                charset=charset, day=day)


LONG_TEXT = "".join(f"Line {i} of a long body that spans several blocks.\n" for i in range(800))


def long_body():
    m = MIMEText(LONG_TEXT, "plain", "utf-8")
    return head(m, "Long body", ("Alice Sender", "alice@example.com"),
                ("Bob Receiver", "bob@example.com"), day=10)


# Attachment sizes on either side of a heap item's limit (3,580 bytes) and of a block's (8,176):
# held in the property's heap, or written into a data tree of one block, two, three.
EDGE_SIZES = [0, 1, 3580, 3581, 8176, 8177, 2 * 8176, 2 * 8176 + 1]


def edge_bytes(size):
    return bytes((i * 13 + size) % 256 for i in range(size))


def edge_attachments():
    m = MIMEMultipart("mixed")
    m.attach(MIMEText("Attachments of every edge size\n", "plain", "utf-8"))
    for size in EDGE_SIZES:
        part = MIMEApplication(edge_bytes(size), "octet-stream")
        part.add_header("Content-Disposition", "attachment", filename=f"edge-{size}.bin")
        m.attach(part)
    return head(m, "Edge sizes", ("Alice Sender", "alice@example.com"),
                ("Bob Receiver", "bob@example.com"), day=11)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# (folder, message). "Archive" and "Archive/2024" hold no message of their own.
CASES = [
    ("INBOX", plain()),
    ("INBOX", html_only()),
    ("INBOX/Work", alternative()),
    ("INBOX/Work", attachments()),
    ("Archive/2024/March", charset_case("Café crème brûlée", "Zoë Émile", "iso-8859-1", 6)),
    ("Archive/2024/March", charset_case("Привет из Москвы", "Иван Петров", "koi8-r", 7)),
    ("Archive/2024/March", charset_case("こんにちは世界", "山田太郎", "shift_jis", 8)),
    ("Sent", long_body()),
]


def export(output, messages, **options):
    """Every message (folder, EmailMessage) written into a PST file under `output`; the status
    lines that are news."""
    return export_whole("pst", output, [(folder, m.as_bytes()) for folder, m in messages],
                        timeout=READER_TIMEOUT, **options)


def run(args):
    done = subprocess.run(args, capture_output=True, timeout=READER_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {done.stdout.decode(errors='replace')[-2000:]}"
                             f"{done.stderr.decode(errors='replace')[-2000:]}")
    return done.stdout.decode(errors="replace")


def text_of(part):
    return part.get_content().replace("\r\n", "\n")


def leaves(msg):
    """The non-multipart parts of `msg`, an attached message as one part (not entered)."""
    if msg.is_multipart() and msg.get_content_type() != "message/rfc822":
        for part in msg.iter_parts():
            yield from leaves(part)
    else:
        yield msg


def bodies_and_files(msg, facts):
    for part in leaves(msg):
        name = part.get_filename()
        if part.get_content_type() == "message/rfc822":
            facts.setdefault("inner", []).append(part.get_payload()[0])
        elif name:
            facts["files"][name] = part.get_payload(decode=True)
        elif part.get_content_type() == "text/plain" and facts["text"] is None:
            facts["text"] = text_of(part)
        elif part.get_content_type() == "text/html" and facts["html"] is None:
            facts["html"] = text_of(part)
    return facts


def expected_facts(m):
    """What readpst must give back of source message `m`."""
    parsed = email.message_from_bytes(m.as_bytes(), policy=email.policy.default)
    facts = dict(subject=str(parsed["Subject"]),
                 sender=parsed["From"].addresses[0].addr_spec,
                 to=sorted(a.addr_spec for a in parsed["To"].addresses),
                 cc=sorted(a.addr_spec for a in parsed["Cc"].addresses) if parsed["Cc"] else [],
                 date=email.utils.parsedate_to_datetime(parsed["Date"]),
                 text=None, html=None, files={})
    return bodies_and_files(parsed, facts)


def read_back(path):
    """readpst's messages of each folder: {folder path: [parsed message]}."""
    out = tempfile.mkdtemp(prefix="readpst-")
    try:
        # One process (-j 0): readpst's default forks a process per folder and message, and those
        # share one file offset, so under load a read can land elsewhere in the file and readpst
        # then skips the message ("items skipped") although the file is whole.
        run(["readpst", "-j", "0", "-q", "-e", "-8", "-b", "-D", "-o", out, path])
        found = {}
        for base, _, names in os.walk(out):
            for n in names:
                with open(os.path.join(base, n), "rb") as f:
                    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
                folder = os.path.relpath(base, out)
                found.setdefault(folder, []).append(msg)
        return found
    finally:
        shutil.rmtree(out, ignore_errors=True)


def readpst_facts(msg):
    def addrs(field):
        return sorted(a.addr_spec for a in msg[field].addresses) if msg[field] else []
    facts = dict(subject=str(msg["Subject"]), sender=msg["From"].addresses[0].addr_spec,
                 to=addrs("To"), cc=addrs("Cc"),
                 date=email.utils.parsedate_to_datetime(msg["Date"]),
                 text=None, html=None, files={})
    return bodies_and_files(msg, facts)


def attached_message(part):
    """An attached message as readpst writes it, without the mbox "From " line it puts first."""
    raw = part.as_bytes().lstrip(b"\r\n")
    if raw.startswith(b">From "):
        raw = raw.split(b"\n", 1)[1]
    return email.message_from_bytes(raw, policy=email.policy.default)


def pff_tree(path):
    """pffexport's folders under the top folder with their message counts."""
    out = tempfile.mkdtemp(prefix="pffexport-")
    try:
        target = os.path.join(out, "x")
        run(["pffexport", "-q", "-t", target, path])
        top = os.path.join(target + ".export", "Top of Personal Folders")
        tree = {}
        for base, dirs, _ in os.walk(top):
            rel = os.path.relpath(base, top)
            if os.path.basename(base).startswith("Message") or "/Message" in rel:
                continue
            tree[rel] = sum(1 for d in dirs if d.startswith("Message"))
        return tree
    finally:
        shutil.rmtree(out, ignore_errors=True)


def pff_attachments(path):
    """pffexport's attachment files of every message: {file name: SHA-256}."""
    out = tempfile.mkdtemp(prefix="pffexport-")
    try:
        target = os.path.join(out, "x")
        run(["pffexport", "-q", "-t", target, path])
        found = {}
        for base, _, names in os.walk(target + ".export"):
            if os.path.basename(base) == "Attachments":
                for n in names:
                    with open(os.path.join(base, n), "rb") as f:
                        found[n.split("_", 1)[1]] = sha256(f.read())
        return found
    finally:
        shutil.rmtree(out, ignore_errors=True)


class PstTest(TempDirTest):
    def files(self):
        return sorted(os.listdir(self.out))

    def test_every_message_reads_back(self):
        self.assertEqual(export(self.out, CASES), [])
        self.assertEqual(self.files(), ["Migration_Export.pst"])
        path = os.path.join(self.out, "Migration_Export.pst")
        run(["pffinfo", path])

        counts = {}
        for folder, _ in CASES:
            counts[folder] = counts.get(folder, 0) + 1
        want_tree = {".": 0, "Deleted Items": 0, "Migration_Export": 0}
        for folder in counts:
            parts = folder.split("/")
            for i in range(1, len(parts) + 1):
                want_tree.setdefault("Migration_Export/" + "/".join(parts[:i]), 0)
            want_tree["Migration_Export/" + folder] = counts[folder]
        self.assertEqual(pff_tree(path), want_tree)

        found = read_back(path)
        by_subject = {}
        for folder, messages in found.items():
            for msg in messages:
                facts = readpst_facts(msg)
                by_subject[facts["subject"]] = (folder, facts)
        self.assertEqual(len(by_subject), len(CASES), sorted(by_subject))
        for folder, m in CASES:
            want = expected_facts(m)
            with self.subTest(subject=want["subject"]):
                got_folder, got = by_subject[want["subject"]]
                self.assertEqual(got_folder, "Migration_Export/Migration_Export/" + folder)
                for key in ["sender", "to", "cc", "date", "files"]:
                    self.assertEqual(got[key], want[key], key)
                if want["text"] is not None:
                    self.assertEqual(got["text"].rstrip("\n"), want["text"].rstrip("\n"))
                if want["html"] is not None:
                    self.assertEqual(got["html"].rstrip("\n"), want["html"].rstrip("\n"))
        inner = by_subject["Three attachments"][1]["inner"]
        self.assertEqual(len(inner), 1)
        inner = attached_message(inner[0])
        self.assertEqual(str(inner["Subject"]), "Inner message")
        self.assertEqual(inner["From"].addresses[0].addr_spec, "inner@example.net")
        self.assertEqual(text_of(inner.get_body(("plain",))).rstrip(), INNER_BODY.rstrip())

    def test_attachments_on_block_edges_read_back_whole(self):
        self.assertEqual(export(self.out, [("INBOX", edge_attachments())]), [])
        path = os.path.join(self.out, "Migration_Export.pst")
        want = {f"edge-{size}.bin": sha256(edge_bytes(size)) for size in EDGE_SIZES}
        self.assertEqual(pff_attachments(path), want)
        # readpst leaves an empty attachment out of the message it writes.
        [[msg]] = read_back(path).values()
        got = {name: sha256(data) for name, data in readpst_facts(msg)["files"].items()}
        self.assertEqual(got, {name: h for name, h in want.items() if name != "edge-0.bin"})

    def test_split_starts_a_new_file_before_the_size_is_passed(self):
        # Files end on whole 248 KiB sections: a limit of three sections holds a few messages of
        # about 100 KB each, and one message past the limit gets a file of its own.
        size = 0x4400 + 3 * 253952
        big = [("INBOX", head(MIMEApplication(os.urandom(100_000)), f"Big {i}",
                              ("A", "a@example.com"), ("B", "b@example.com"), day=i + 1))
               for i in range(6)]
        huge = ("INBOX", head(MIMEApplication(os.urandom(900_000)), "Huge",
                              ("A", "a@example.com"), ("B", "b@example.com"), day=20))
        self.assertEqual(
            export(self.out, big + [huge], splitPstMbox=True, splitSizeBytes=size), [])
        names = self.files()
        self.assertGreaterEqual(len(names), 3, names)
        self.assertEqual(names[0], "Migration_Export (2).pst")
        self.assertIn("Migration_Export.pst", names)
        subjects = []
        for name in names:
            path = os.path.join(self.out, name)
            run(["pffinfo", path])
            found = [str(m["Subject"]) for ms in read_back(path).values() for m in ms]
            if "Huge" in found:
                self.assertEqual(found, ["Huge"])
            else:
                self.assertLessEqual(os.path.getsize(path), size, name)
            subjects += found
        self.assertEqual(sorted(subjects), sorted([f"Big {i}" for i in range(6)] + ["Huge"]))

    def test_no_file_is_left_under_a_temporary_name(self):
        export(self.out, CASES[:2])
        self.assertEqual(self.files(), ["Migration_Export.pst"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
