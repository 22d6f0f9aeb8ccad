#!/usr/bin/env python3
"""The converter program driven as an export drives it: lines on its standard input, status lines
read back from its standard output, and every output read back by a reader of its own format.

Usage: converter_test.py CONVERTER FIXTURES [unittest arguments]
"""
import base64
import csv
import email
import email.policy
import fcntl
import io
import json
import mailbox
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest
from html.parser import HTMLParser

CONVERTER, FIXTURES = sys.argv[1], sys.argv[2]
DONE = '{"action": "done"}'


def fixture(name):
    with open(os.path.join(FIXTURES, "messages", name), "rb") as f:
        return f.read()


def init_line(fmt, output, **options):
    return json.dumps(dict(action="init", format=fmt, outputPath=output, **options))


def convert_line(folder, message):
    return json.dumps(
        dict(action="convert", emlBase64=base64.b64encode(message).decode(), folder=folder))


# What the converter tells of the init line and of each message (the run's own bookkeeping).
OUTCOMES = {"accepted", "written", "held", "failed", "finished"}


def run_lines(lines, outcomes=False, timeout=120, **popen):
    """Runs the converter over `lines`; returns (exit code, list of status objects), the
    outcome lines only with `outcomes`."""
    data = "".join(line + "\n" for line in lines).encode()
    done = subprocess.run([CONVERTER], input=data, capture_output=True, timeout=timeout, **popen)
    statuses = [json.loads(line) for line in done.stdout.decode().splitlines()]
    if not outcomes:
        statuses = [s for s in statuses if s["status"] not in OUTCOMES]
    return done.returncode, statuses


def export(fmt, output, messages, done=True, outcomes=False, timeout=120, **options):
    """messages: list of (folder, bytes). Returns the status lines after "ready"."""
    lines = [init_line(fmt, output, **options)]
    lines += [convert_line(folder, message) for folder, message in messages]
    if done:
        lines.append(DONE)
    code, statuses = run_lines(lines, outcomes, timeout)
    assert code == 0, code
    assert statuses[0] == {"status": "ready"}, statuses
    return statuses[1:]


def export_whole(fmt, output, messages, timeout=300, **options):
    """export() of messages that must all be written: the run finishes with none failed. Returns
    the status lines after "ready" that are news (no outcomes)."""
    statuses = export(fmt, output, messages, outcomes=True, timeout=timeout, **options)
    assert statuses[-1]["status"] == "finished" and statuses[-1]["failed"] == 0, statuses
    return [s for s in statuses if s["status"] not in OUTCOMES]


def files_under(root):
    out = []
    for base, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(base, n), root) for n in names]
    return sorted(out)


def mboxrd_unquote(data):
    return re.sub(rb"(?m)^>(>*From )", rb"\1", data)


def mbox_messages(path):
    box = mailbox.mbox(path, create=False)
    try:
        return [mboxrd_unquote(box.get_bytes(key)) for key in box.keys()]
    finally:
        box.close()


PLAIN = fixture("plain.eml")
HTML = fixture("html_attachment.eml")
INVITATION = fixture("invitation.eml")
VCARD = fixture("vcard.eml")
# A contact of a virtual folder as the export over IMAP hands it over: the bare vCard text.
BARE_CONTACT = b"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Exported Contact\r\nEND:VCARD"
# Bytes that are no valid UTF-8 and a NUL in the body travel unchanged.
BINARY = b"Subject: bytes\r\n\r\n\xff\xfe\x00\x80 From here\r\n"


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="converter-test-")
        self.out = os.path.join(self.tmp, "out")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class LineProtocolTest(TempDirTest):
    def test_bad_lines_are_answered_and_the_run_goes_on(self):
        cases = [  # (line, error text)
            ("not json at all", "Invalid input line: not a JSON object"),
            ("[1, 2]", "Invalid input line: not a JSON object"),
            ('{"folder": "INBOX"}', 'Invalid input line: "action" must be a text'),
            ('{"action": 7}', 'Invalid input line: "action" must be a text'),
            ('{"action": "fly"}', "Invalid input line: unknown action"),
            ('{"action":"convert","emlBase64":"@@@@","folder":"INBOX"}',
             'Invalid convert line: "emlBase64" is not Base64'),
            ('{"action":"convert","emlBase64":"QQ==","folder":3}',
             'Invalid convert line: "folder" must be a text'),
            ('{"action":"convert","folder":"INBOX"}',
             'Invalid convert line: "emlBase64" must be a text'),
            ('{"action":"convert","emlBase64":"QQ==","folder":"INBOX","inDoubt":1}',
             'Invalid convert line: "inDoubt" must be true or false'),
            (init_line("eml", self.out), "Init line already received; this one is ignored"),
        ]
        lines = [init_line("eml", self.out)]
        for line, _ in cases:
            lines += [line, convert_line("INBOX", PLAIN)]
        code, statuses = run_lines(lines + [DONE])
        self.assertEqual(code, 0)
        self.assertEqual(statuses, [{"status": "ready"}] +
                         [{"status": "error", "message": text} for _, text in cases])
        self.assertEqual(len(files_under(self.out)), len(cases))

    def test_init_errors(self):
        cases = [  # (init object without "action", error text)
            ({"outputPath": self.out}, 'Invalid init line: "format" must be a text'),
            ({"format": "eml"}, 'Invalid init line: "outputPath" must be a text'),
            ({"format": "eml", "outputPath": self.out, "splitSizeBytes": -1},
             'Invalid init line: "splitSizeBytes" must be a whole number from 0 to '
             '18446744073709551615'),
            ({"format": "mbox", "outputPath": self.out, "splitPstMbox": "yes"},
             'Invalid init line: "splitPstMbox" must be true or false'),
            ({"format": "eml", "outputPath": ""}, "Output path is empty"),
        ]
        for fields, text in cases:
            with self.subTest(text=text):
                line = json.dumps(dict(action="init", **fields))
                code, statuses = run_lines([line, convert_line("INBOX", PLAIN), DONE])
                self.assertEqual(statuses[1:], [{"status": "error", "message": text}])
                self.assertFalse(os.path.exists(self.out))

    def test_unsupported_formats_answer_one_error_line(self):
        for fmt in ["EML", "docx"]:
            with self.subTest(fmt=fmt):
                statuses = export(fmt, self.out, [("INBOX", PLAIN), ("INBOX", HTML)])
                self.assertEqual(statuses, [{
                    "status": "error",
                    "message": f'Format "{fmt}" is not supported by this converter'}])
                self.assertEqual(files_under(self.tmp), [])

    def test_convert_before_init(self):
        code, statuses = run_lines([convert_line("INBOX", PLAIN), init_line("eml", self.out),
                                    convert_line("INBOX", PLAIN), DONE])
        self.assertEqual(statuses[1:], [{
            "status": "error", "message": "Convert line before the init line; message skipped"}])
        self.assertEqual(len(files_under(self.out)), 1)

    def test_end_of_input_without_done_commits_nothing(self):
        statuses = export("mbox", self.out, [("INBOX", PLAIN), ("INBOX", HTML)], done=False)
        self.assertEqual(statuses, [])
        self.assertEqual(files_under(self.out), [])  # no temporary file is left either

    def test_lines_after_done_are_not_read(self):
        code, statuses = run_lines([init_line("eml", self.out), DONE,
                                    convert_line("INBOX", PLAIN), "garbage"])
        self.assertEqual((code, statuses), (0, [{"status": "ready"}]))
        self.assertFalse(os.path.exists(os.path.join(self.out, "INBOX")))


def failing_fsync_library(folder):
    """tests/fixtures/failing_fsync built into `folder` (no sanitizers: it is preloaded)."""
    source = os.path.join(FIXTURES, os.pardir, "failing_fsync", "failing_fsync.c")
    library = os.path.join(folder, "failing_fsync.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"], check=True)
    return library


def limit_file_size(size):
    """A preexec function: files of the child grow to at most `size` bytes (a full disk)."""
    import resource
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


class OutcomeTest(TempDirTest):
    """What the converter tells of each message and at the end, and what is on disk then."""

    def outcomes(self, fmt, messages, done=True, **popen):
        lines = [init_line(fmt, self.out)] + [convert_line(f, m) for f, m in messages]
        code, statuses = run_lines(lines + ([DONE] if done else []), outcomes=True, **popen)
        self.assertEqual(code, 0)
        return [s for s in statuses if s["status"] in OUTCOMES]

    def test_each_message_is_answered_and_the_counts_follow_the_files(self):
        messages = [("INBOX", PLAIN), ("Sent", HTML)]
        self.assertEqual(self.outcomes("eml", messages), [
            {"status": "accepted"}, {"status": "written", "seq": 1},
            {"status": "written", "seq": 2}, {"status": "finished", "written": 2, "failed": 0}])
        # A file gathering messages names them written once it has its final name.
        for fmt in ("mbox", "pst"):
            with self.subTest(fmt=fmt):
                shutil.rmtree(self.out)
                self.assertEqual(self.outcomes(fmt, messages), [
                    {"status": "accepted"}, {"status": "held", "seq": 1},
                    {"status": "held", "seq": 2}, {"status": "written", "seq": 1},
                    {"status": "written", "seq": 2},
                    {"status": "finished", "written": 2, "failed": 0}])

    def test_init_that_cannot_be_served_is_refused_before_any_message(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        cases = [  # (format, output path, error text start)
            ("xyz", self.out, 'Format "xyz" is not supported'),
            ("eml", os.path.join(blocker, "out"), "Cannot create output folder"),
            ("mbox", "/proc/self", "Cannot write to output folder"),  # no file can be made
        ]
        for fmt, path, text in cases:
            with self.subTest(fmt=fmt, path=path):
                code, statuses = run_lines([init_line(fmt, path), convert_line("INBOX", PLAIN),
                                            DONE], outcomes=True)
                self.assertEqual(statuses[1]["status"], "error")
                self.assertTrue(statuses[1]["message"].startswith(text), statuses[1])
                self.assertEqual(statuses[2]["status"], "failed")
                self.assertEqual(statuses[3], {"status": "finished", "written": 0, "failed": 1})

    def test_full_disk_keeps_only_whole_messages(self):
        # Room for the first two messages of the file, not for the third.
        big = [PLAIN, HTML, PLAIN + b"x" * 4000, HTML]
        limit = len(PLAIN) + len(HTML) + 300
        outcomes = self.outcomes("mbox", [("INBOX", m) for m in big],
                                 preexec_fn=limit_file_size(limit))
        failed = [o["seq"] for o in outcomes if o["status"] == "failed"]
        written = [o["seq"] for o in outcomes if o["status"] == "written"]
        self.assertEqual(written, [1, 2])
        self.assertEqual(failed, [3, 4])
        self.assertEqual(outcomes[-1], {"status": "finished", "written": 2, "failed": 2})
        self.assertEqual(files_under(self.out), ["INBOX.mbox"])
        self.assertEqual(mbox_messages(os.path.join(self.out, "INBOX.mbox")), [PLAIN, HTML])

    def test_a_file_whose_write_or_flush_fails_never_gets_its_final_name(self):
        # Small messages, and large ones: one held in memory, one that goes to a file while its
        # line is read. Every file over 1 MiB fails, at its write or at its flush.
        def padded(message, size):
            return message + b"x" * (size - len(message) - 2) + b"\r\n"
        messages = [PLAIN, padded(PLAIN, 3 << 19), HTML, padded(HTML, 3 << 20), INVITATION]
        shim = failing_fsync_library(self.tmp)
        asan = os.environ.get("ASAN_OPTIONS", "")
        faults = [  # (what fails, how the converter is started)
            ("write", dict(preexec_fn=limit_file_size(1 << 20))),
            ("flush", dict(env=dict(os.environ, LD_PRELOAD=shim, QO_FAIL_FSYNC_ABOVE=str(1 << 20),
                                    ASAN_OPTIONS=asan + ":verify_asan_link_order=0"))),
        ]
        for what, popen in faults:
            with self.subTest(what=what):
                shutil.rmtree(self.out, ignore_errors=True)
                lines = [init_line("eml", self.out)]
                lines += [convert_line("INBOX", m) for m in messages] + [DONE]
                code, statuses = run_lines(lines, outcomes=True, **popen)
                self.assertEqual(code, 0)
                self.assertEqual([(s["status"], s.get("seq")) for s in statuses[2:] if
                                  s["status"] in ("written", "failed")],
                                 [("written", 1), ("failed", 2), ("written", 3), ("failed", 4),
                                  ("written", 5)])
                self.assertEqual(statuses[-1], {"status": "finished", "written": 3, "failed": 2})
                errors = [s["message"] for s in statuses if s["status"] == "error"]
                self.assertEqual([e[:43] for e in errors],
                                 ['Message 2 of folder "INBOX" was not written',
                                  'Message 4 of folder "INBOX" was not written'])
                on_disk = []
                for name in files_under(self.out):  # no temporary file is left either
                    self.assertTrue(name.startswith("INBOX/") and name.endswith(".eml"), name)
                    with open(os.path.join(self.out, name), "rb") as f:
                        on_disk.append(f.read())
                self.assertEqual(sorted(on_disk), sorted([PLAIN, HTML, INVITATION]))

    def test_temporary_files_of_a_converter_that_ended_are_removed(self):
        os.makedirs(os.path.join(self.out, "INBOX"))
        left = [os.path.join(self.out, ".qo-partial-999999999-abcdef"),
                os.path.join(self.out, "INBOX", ".qo-partial-abcdef")]
        alive = os.path.join(self.out, f".qo-partial-{os.getpid()}-abcdef")
        for path in left + [alive]:
            open(path, "w").close()
        self.outcomes("eml", [("INBOX", PLAIN)])
        self.assertEqual([os.path.exists(p) for p in left], [False, False])
        self.assertTrue(os.path.exists(alive))  # a running process's file is kept


class MessageFilesTest(TempDirTest):
    def test_eml_keeps_every_byte(self):
        messages = [PLAIN, HTML, INVITATION, VCARD, BINARY, BARE_CONTACT]
        statuses = export("eml", self.out, [("INBOX", m) for m in messages])
        self.assertEqual(statuses, [])
        written = []
        for name in files_under(os.path.join(self.out, "INBOX")):
            with open(os.path.join(self.out, "INBOX", name), "rb") as f:
                written.append(f.read())
        self.assertEqual(sorted(written), sorted(messages))

    def test_naming_conventions(self):
        cases = [  # (namingConvention, file name of plain.eml, of a message without headers)
            ("Original", "Réunion plan.eml", "No Subject.eml"),
            ("Subject_Date", "Réunion plan_2024-03-05.eml", "No Subject_No Date.eml"),
            ("From_Subject_Date", "Alice Example_Réunion plan_2024-03-05.eml",
             "Unknown Sender_No Subject_No Date.eml"),
            ("Date_Subject", "2024-03-05_Réunion plan.eml", "No Date_No Subject.eml"),
        ]
        for naming, plain_name, bare_name in cases:
            with self.subTest(naming=naming):
                out = os.path.join(self.tmp, naming)
                export("eml", out, [("INBOX", PLAIN), ("INBOX", b"\r\nonly a body\r\n")],
                       namingConvention=naming)
                self.assertEqual(files_under(os.path.join(out, "INBOX")),
                                 sorted([plain_name, bare_name]))

    def test_unknown_naming_convention_warns_and_names_as_original(self):
        statuses = export("eml", self.out, [("INBOX", PLAIN)], namingConvention="Fancy")
        self.assertEqual(statuses, [{
            "status": "warning",
            "message": 'Unknown naming convention "Fancy"; files are named as Original'}])
        self.assertEqual(files_under(self.out), ["INBOX/Réunion plan.eml"])

    def test_existing_files_are_never_overwritten(self):
        os.makedirs(os.path.join(self.out, "INBOX"))
        kept = os.path.join(self.out, "INBOX", "Réunion plan.eml")
        with open(kept, "wb") as f:
            f.write(b"keep me")
        export("eml", self.out, [("INBOX", PLAIN), ("INBOX", PLAIN)], namingConvention="Original")
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(files_under(self.out), [
            "INBOX/Réunion plan (2).eml", "INBOX/Réunion plan (3).eml", "INBOX/Réunion plan.eml"])

    def test_emlx_framing(self):
        # A subject may hold what XML cannot: U+FFFE and U+FFFF are left out of the plist.
        odd = b"Subject: =?UTF-8?B?" + base64.b64encode("a\uffff<b>&\ufffec €".encode()) + \
            b"?=\r\nDate: Thu, 01 Feb 2024 00:00:00 +0000\r\n\r\nbody\r\n"
        cases = [(PLAIN, 1709630100, "Réunion plan"), (odd, 1706745600, "a<b>&c €")]
        for message, received, subject in cases:
            with self.subTest(subject=subject):
                shutil.rmtree(self.out, ignore_errors=True)
                export("emlx", self.out, [("INBOX", message)])
                [name] = files_under(self.out)
                self.assertTrue(name.endswith(".emlx"))
                with open(os.path.join(self.out, name), "rb") as f:
                    data = f.read()
                count_line, rest = data.split(b"\n", 1)
                count = int(count_line)
                self.assertEqual(rest[:count], message)
                trailer = plistlib.loads(rest[count:])
                self.assertEqual(trailer["flags"], 0)
                self.assertEqual(trailer["date-received"], received)
                self.assertEqual(trailer["subject"], subject)


class MboxTest(TempDirTest):
    MESSAGES = [("INBOX", PLAIN), ("Archive/2024", HTML), ("INBOX", BINARY),
                ("Archive/2024", INVITATION), ("INBOX", VCARD)]

    def test_one_file_per_folder_reads_back(self):
        self.assertEqual(export("mbox", self.out, self.MESSAGES), [])
        self.assertEqual(files_under(self.out), ["Archive/2024.mbox", "INBOX.mbox"])
        self.assertEqual(mbox_messages(os.path.join(self.out, "INBOX.mbox")),
                         [PLAIN, BINARY, VCARD])
        self.assertEqual(mbox_messages(os.path.join(self.out, "Archive", "2024.mbox")),
                         [HTML, INVITATION])

    def test_from_lines_are_quoted_and_carry_sender_and_date(self):
        export("mbox", self.out, [("INBOX", PLAIN), ("INBOX", BINARY)])
        with open(os.path.join(self.out, "INBOX.mbox"), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"From alice@example.org Tue Mar  5 09:15:00 2024\n"))
        self.assertIn(b"\n>From the start of a line\r\n>>From already quoted\r\n"
                      b">>>From twice\r\n  From indented stays\r\nFrom\r\n", data)
        self.assertIn(b"\r\n\nFrom MAILER-DAEMON ", data)

    def test_combined_into_one_file(self):
        export("mbox", self.out, self.MESSAGES, combineIntoSingleFile=True)
        self.assertEqual(files_under(self.out), ["Migration_Export.mbox"])
        self.assertEqual(mbox_messages(os.path.join(self.out, "Migration_Export.mbox")),
                         [m for _, m in self.MESSAGES])

    def test_split_starts_a_new_file_before_the_size_is_passed(self):
        entry = len(PLAIN) + 60  # the message, its From line and the empty line after it
        size = 2 * entry + 10
        messages = [("INBOX", PLAIN)] * 5 + [("INBOX", HTML * 3)]  # the last alone is too big
        export("mbox", self.out, messages, splitPstMbox=True, splitSizeBytes=size)
        names = files_under(self.out)
        self.assertEqual(names, ["INBOX_001.mbox", "INBOX_002.mbox", "INBOX_003.mbox",
                                 "INBOX_004.mbox"])
        read = []
        for name in names:
            path = os.path.join(self.out, name)
            read += mbox_messages(path)
            if name != names[-1]:
                self.assertLessEqual(os.path.getsize(path), size)
        self.assertEqual(read, [m for _, m in messages])

    def test_more_folders_than_the_process_may_open_files(self):
        # 150 folders, each file gathered in two turns, with room for far fewer open files.
        import resource
        folders = [f"Box {k:03}" for k in range(150)]
        messages = [(f, PLAIN) for f in folders] + [(f, BINARY) for f in folders]
        for fmt, options in (("mbox", {}), ("mbox", {"splitPstMbox": True,
                                                     "splitSizeBytes": 1 << 20})):
            with self.subTest(fmt=fmt, options=options):
                shutil.rmtree(self.out, ignore_errors=True)
                lines = [init_line(fmt, self.out, **options)]
                lines += [convert_line(f, m) for f, m in messages] + [DONE]
                code, statuses = run_lines(lines, outcomes=True, preexec_fn=lambda: (
                    resource.setrlimit(resource.RLIMIT_NOFILE, (100, 100))))
                self.assertEqual(code, 0)
                self.assertEqual(statuses[-1], {"status": "finished", "written": 300,
                                                "failed": 0})
                suffix = "_001.mbox" if options else ".mbox"
                self.assertEqual(files_under(self.out), [f + suffix for f in folders])
                for f in folders:
                    self.assertEqual(mbox_messages(os.path.join(self.out, f + suffix)),
                                     [PLAIN, BINARY])

    def test_split_is_ignored_without_the_flag(self):
        export("mbox", self.out, [("INBOX", PLAIN)] * 3, splitSizeBytes=10)
        self.assertEqual(files_under(self.out), ["INBOX.mbox"])


class GatheredInDoubtTest(TempDirTest):
    """A run killed just after it handed over its last message leaves its gathered files whole but
    unrecorded; the next run hands the same messages over in doubt and keeps those files instead
    of writing every message a second time. (A pst and a combined pdf are not among them: every
    store gets a record key of its own, and the combined pdf is dated by the time of writing, so
    two runs do not write the same bytes.)"""
    MESSAGES = [("INBOX", PLAIN), ("Archive/2024", HTML), ("INBOX", INVITATION), ("INBOX", VCARD)]
    FORMATS = [("mbox", {}), ("mbox", {"combineIntoSingleFile": True}), ("csv", {}),
               ("txt", {"combineIntoSingleFile": True}), ("html", {"combineIntoSingleFile": True}),
               ("doc", {"combineIntoSingleFile": True}),
               ("ics", {})]

    def run_again(self, fmt, options, in_doubt):
        lines = [init_line(fmt, self.out, **options)]
        for folder, message in self.MESSAGES:
            line = json.loads(convert_line(folder, message))
            line["inDoubt"] = in_doubt
            lines.append(json.dumps(line))
        code, statuses = run_lines(lines + [DONE], outcomes=True)
        self.assertEqual(code, 0)
        self.assertEqual(statuses[-1]["status"], "finished", statuses)

    def test_an_identical_earlier_file_is_kept_only_in_doubt(self):
        for fmt, options in self.FORMATS:
            with self.subTest(fmt=fmt, **options):
                shutil.rmtree(self.out, ignore_errors=True)
                export(fmt, self.out, self.MESSAGES, **options)
                first = files_under(self.out)
                self.run_again(fmt, options, in_doubt=True)
                self.assertEqual(files_under(self.out), first)
                self.run_again(fmt, options, in_doubt=False)
                self.assertEqual(len(files_under(self.out)), 2 * len(first))
        # Read back by Python's mailbox: every message of the folder once.
        inbox = os.path.join(self.out, "INBOX.mbox")
        shutil.rmtree(self.out, ignore_errors=True)
        export("mbox", self.out, self.MESSAGES)
        self.run_again("mbox", {}, in_doubt=True)
        self.assertEqual(mbox_messages(inbox), [PLAIN, INVITATION, VCARD])


class ThunderbirdTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.profile = os.path.join(self.tmp, "abc.default-release")
        shutil.copytree(os.path.join(FIXTURES, "thunderbird_profile"), self.profile)
        self.local = os.path.join(self.profile, "Mail", "Local Folders")

    def test_layout_in_local_folders(self):
        messages = [("INBOX", PLAIN), ("INBOX/Sub", HTML), ("Sent", BINARY),
                    ("Parent/Child", VCARD), ("INBOX", INVITATION)]
        self.assertEqual(export("thunderbird", self.local, messages), [])
        self.assertEqual(files_under(self.local), [
            "Migration_Export", "Migration_Export.sbd/INBOX", "Migration_Export.sbd/INBOX.sbd/Sub",
            "Migration_Export.sbd/Parent", "Migration_Export.sbd/Parent.sbd/Child",
            "Migration_Export.sbd/Sent", "Trash"])
        sbd = os.path.join(self.local, "Migration_Export.sbd")
        self.assertEqual(os.path.getsize(os.path.join(self.local, "Migration_Export")), 0)
        self.assertEqual(os.path.getsize(os.path.join(sbd, "Parent")), 0)
        self.assertEqual(mbox_messages(os.path.join(sbd, "INBOX")), [PLAIN, INVITATION])
        self.assertEqual(mbox_messages(os.path.join(sbd, "INBOX.sbd", "Sub")), [HTML])
        self.assertEqual(mbox_messages(os.path.join(sbd, "Parent.sbd", "Child")), [VCARD])

    def test_profile_folder_as_output_path_and_a_second_export(self):
        export("thunderbird", self.profile, [("INBOX", PLAIN)])
        export("thunderbird", self.local, [("INBOX", HTML)])
        self.assertEqual(files_under(self.local), [
            "Migration_Export", "Migration_Export (2)", "Migration_Export (2).sbd/INBOX",
            "Migration_Export.sbd/INBOX", "Trash"])
        self.assertEqual(
            mbox_messages(os.path.join(self.local, "Migration_Export (2).sbd", "INBOX")), [HTML])

    def test_a_run_given_no_message_leaves_the_profile_as_it_was(self):
        export("thunderbird", self.local, [("INBOX", PLAIN)])
        before = files_under(self.local)
        for done in (True, False):  # nothing new; a run that failed before its first message
            with self.subTest(done=done):
                export("thunderbird", self.local, [], done=done)
                self.assertEqual(files_under(self.local), before)

    def refused(self):
        statuses = export("thunderbird", self.local, [("INBOX", PLAIN)])
        self.assertEqual(statuses, [{
            "status": "error",
            "message": f"Thunderbird is running with the profile {self.profile}; "
                       "close Thunderbird and export again"}])
        self.assertEqual(files_under(self.local), ["Trash"])

    def test_refuses_while_the_lock_link_names_a_live_process(self):
        with subprocess.Popen(["sleep", "60"]) as running:
            try:
                os.symlink(f"127.0.0.1:+{running.pid}", os.path.join(self.profile, "lock"))
                self.refused()
            finally:
                running.kill()

    def test_refuses_while_parentlock_is_held(self):
        with open(os.path.join(self.profile, ".parentlock"), "w") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            self.refused()

    def test_stale_lock_does_not_refuse(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        os.symlink(f"127.0.0.1:+{dead.pid}", os.path.join(self.profile, "lock"))
        open(os.path.join(self.profile, ".parentlock"), "w").close()
        self.assertEqual(export("thunderbird", self.local, [("INBOX", PLAIN)]), [])
        self.assertIn("Migration_Export.sbd/INBOX", files_under(self.local))


class LoadChecker(HTMLParser):
    """Collects what would run or load in a page."""

    def __init__(self):
        super().__init__()
        self.problems = []
        self.tags = []
        self.images = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "img":
            self.images += [value for name, value in attrs if name == "src"]
        if tag in ("script", "iframe", "object", "embed", "link", "base"):
            self.problems.append(tag)
        for name, value in attrs:
            value = (value or "").strip().lower()
            if name.startswith("on"):
                self.problems.append(name)
            if value.startswith("javascript:") or "url(" in value:
                self.problems.append(f"{name}={value}")
            if name in ("src", "srcset", "background") and re.match(r"(https?:)?//", value):
                self.problems.append(f"{name}={value}")


class DocumentsTest(TempDirTest):
    def read(self, *parts):
        with open(os.path.join(self.out, *parts), encoding="utf-8", newline="") as f:
            return f.read()

    def test_json_per_message(self):
        export("json", self.out, [("INBOX", HTML)], namingConvention="Original")
        doc = json.loads(self.read("INBOX", '=SUM(A1:A2) "quoted", comma.json'))
        self.assertEqual(doc["folder"], "INBOX")
        self.assertEqual(doc["subject"], '=SUM(A1:A2) "quoted", comma')
        self.assertEqual(doc["size"], len(HTML))
        self.assertEqual(doc["text"], "Hello in plain text.")
        self.assertIn("<script>", doc["html"])  # the data keeps the message's own HTML
        self.assertEqual(doc["attachments"],
                         [{"filename": "report.pdf", "mimeType": "application/pdf", "size": 21}])
        self.assertIn({"name": "Message-ID", "value": "<html-1@example.org>"}, doc["headers"])

    def test_json_combined_is_one_array(self):
        export("json", self.out, [("INBOX", PLAIN), ("Sent", HTML), ("INBOX", BINARY)],
               combineIntoSingleFile=True)
        docs = json.loads(self.read("Migration_Export.json"))
        self.assertEqual([(d["folder"], d["subject"]) for d in docs], [
            ("INBOX", "Réunion plan"), ("Sent", '=SUM(A1:A2) "quoted", comma'),
            ("INBOX", "bytes")])
        self.assertEqual(docs[0]["cc"], "Cléo <cleo@example.org>")
        self.assertIsNone(docs[0]["html"])

    def test_csv_rows_quoted_and_guarded(self):
        export("csv", self.out, [("INBOX", PLAIN), ("INBOX", HTML)])
        rows = list(csv.reader(io.StringIO(self.read("INBOX.csv"))))
        self.assertEqual(rows, [
            ["Date", "From", "To", "Cc", "Subject", "Size", "Attachments"],
            ["2024-03-05 09:15:00", "Alice Example <alice@example.org>", "Bob <bob@example.org>",
             "Cléo <cleo@example.org>", "Réunion plan", str(len(PLAIN)), ""],
            ["2024-03-07 04:59:59", '"=Mallory, M" <+mallory@example.org>',
             "'-you@example.org", "", "'=SUM(A1:A2) \"quoted\", comma", str(len(HTML)),
             "report.pdf"],
        ])

    def test_html_has_nothing_that_runs_or_loads(self):
        for combine in (False, True):
            with self.subTest(combine=combine):
                out = os.path.join(self.tmp, f"html-{combine}")
                export("html", out, [("INBOX", HTML), ("INBOX", PLAIN)], namingConvention="Original",
                       combineIntoSingleFile=combine)
                page = "".join(open(os.path.join(out, n), encoding="utf-8").read()
                               for n in files_under(out))
                checker = LoadChecker()
                checker.feed(page)
                self.assertEqual(checker.problems, [])
                self.assertIn("<p>Hello <b>world</b></p>", page)
                self.assertIn('src="cid:logo@example.org"', page)
                self.assertIn('href="https://example.org/page"', page)
                self.assertIn("&gt;From already quoted", page)  # the text body, escaped
                self.assertNotIn("tracker.example", page)

    def test_html_shows_the_pictures_the_message_carries(self):
        png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9Q"
                               "DwADhgGAWjR9awAAAABJRU5ErkJggg==")
        gif = b"GIF89a\x01\x00\x01\x00\x00\xff\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x00;"
        related = (b"Subject: pictures\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
                   b"--r\r\nContent-Type: text/html\r\n\r\n<p>"
                   b'<img src="cid:one@example.org"><img src="CID:two%40example.org">'
                   b'<img src="cid:elsewhere@example.org"></p>\r\n')
        for content_id, media_type, data in [("one@example.org", "image/png", png),
                                             ("two@example.org", "image/gif", gif)]:
            related += (f"--r\r\nContent-Type: {media_type}\r\nContent-ID: <{content_id}>\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n").encode()
            related += base64.encodebytes(data).replace(b"\n", b"\r\n")
        related += b"--r--\r\n"
        for combine in (False, True):
            with self.subTest(combine=combine):
                out = os.path.join(self.tmp, f"html-{combine}")
                export("html", out, [("INBOX", related)], combineIntoSingleFile=combine)
                [name] = files_under(out)
                checker = LoadChecker()
                with open(os.path.join(out, name), encoding="utf-8") as page:
                    checker.feed(page.read())
                self.assertEqual(checker.problems, [])
                self.assertEqual(checker.images, [
                    "data:image/png;base64," + base64.b64encode(png).decode(),
                    "data:image/gif;base64," + base64.b64encode(gif).decode(),
                    "cid:elsewhere@example.org"])  # a picture the message lacks

    def test_txt_renders_text_or_html(self):
        html_only = (b"Subject: only html\r\nContent-Type: text/html\r\n\r\n"
                     b"<p>First <script>alert(1)</script>para</p><ul><li>one</li><li>two</li></ul>")
        export("txt", self.out, [("INBOX", HTML), ("INBOX", html_only)],
               namingConvention="Original")
        self.assertIn("\n\nHello in plain text.", self.read("INBOX", '=SUM(A1:A2) "quoted", comma.txt'))
        self.assertIn("Attachments: report.pdf (application/pdf, 21 bytes)\n",
                      self.read("INBOX", '=SUM(A1:A2) "quoted", comma.txt'))
        self.assertTrue(self.read("INBOX", "only html.txt").endswith(
            "\n\nFirst para\n\n- one\n- two\n"))


class CalendarContactsTest(TempDirTest):
    def test_vcf_gathers_cards_per_folder(self):
        statuses = export("vcf", self.out, [("Contacts", VCARD), ("virtual_contacts", BARE_CONTACT),
                                            ("Contacts", PLAIN), ("virtual_contacts", BARE_CONTACT)])
        self.assertEqual(statuses, [{
            "status": "warning", "message": "1 message(s) held no contacts and were left out"}])
        self.assertEqual(files_under(self.out), ["Contacts.vcf", "virtual_contacts.vcf"])
        cards = self.read_cards("Contacts.vcf")
        self.assertEqual(cards, [["BEGIN:VCARD", "VERSION:3.0", "FN:Dave Example",
                                  "TEL:+1 555 0100", "END:VCARD"]])
        self.assertEqual(len(self.read_cards("virtual_contacts.vcf")), 2)

    def read_cards(self, name):
        with open(os.path.join(self.out, name), "rb") as f:
            data = f.read()
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))  # CR LF line ends only
        cards, card = [], None
        for line in data.decode().split("\r\n"):
            if line == "BEGIN:VCARD":
                card = []
            if card is not None:
                card.append(line)
            if line == "END:VCARD":
                cards.append(card)
                card = None
        self.assertIsNone(card)
        return cards


class HostileNamesTest(TempDirTest):
    FOLDERS = ["../../x", "/", "..", ".", ".hidden", "a/../../b", "nul\x00in/side",
               "ctl\x01\x1f\x7f", "é" * 150, "x" * 300, "back\\slash"]
    SUBJECTS = ["../../../etc/passwd", "/", "..", ".profile", "é" * 200 + "ab", "a/b\\c"]

    def messages(self):
        out = []
        for i, folder in enumerate(self.FOLDERS):
            subject = self.SUBJECTS[i % len(self.SUBJECTS)].encode()
            out.append((folder, b"Subject: " + subject + b"\r\n\r\nbody\r\n"))
        return out

    def check_tree(self):
        self.assertEqual(os.listdir(self.tmp), ["out"])  # nothing beside the output folder
        real_out = os.path.realpath(self.out)
        count = 0
        for base, dirs, names in os.walk(self.out):
            for name in dirs + names:
                path = os.path.join(base, name)
                self.assertTrue(os.path.realpath(path).startswith(real_out + os.sep), path)
                self.assertLessEqual(len(name.encode()), 255, name)
                self.assertFalse(name.startswith("."), name)
                self.assertFalse(any(ord(c) < 32 or c == "\x7f" for c in name), repr(name))
                name.encode("utf-8")
            count += len(names)
        return count

    def test_every_path_stays_under_the_output_path(self):
        for fmt in ("eml", "msg", "mbox", "thunderbird", "csv", "txt"):
            with self.subTest(fmt=fmt):
                shutil.rmtree(self.out, ignore_errors=True)
                out = self.out if fmt != "thunderbird" else self.out + "/Mail/Local Folders"
                statuses = export(fmt, out, self.messages(), namingConvention="Subject_Date")
                self.assertEqual(statuses, [])
                self.assertGreater(self.check_tree(), 0)

    # Subjects a sender can make read as another name (bidirectional and C1 controls) or collide
    # (names that differ in case or normalisation only, or once made safe), and the names they get.
    SPOOFS = [
        ("invoice\u202efdp.exe", "invoicefdp.exe"),
        ("a\u2066b\u2067c\u2068d\u2069e\u200ef\u200fg\u061ch\u202ai\u202bj\u202ck\u202dl",
         "abcdefghijkl"),
        ("\u202e\u202e", "_"),
        ("\u202e..", "__"),
        ("esc\u009b31m\u0085", "esc_31m_"),
        ("Caf\u00e9", "Caf\u00e9"),
        ("Cafe\u0301", "Cafe\u0301"),
        ("CAF\u00c9", "CAF\u00c9"),
        ("a/b", "a_b"),
        ("a\\b", "a_b (2)"),
        ("a_b", "a_b (3)"),
    ]
    PER_MESSAGE = ["eml", "emlx", "msg", "pdf", "png", "json", "txt", "html", "odt", "ott", "doc"]

    @staticmethod
    def subject_message(subject):
        word = base64.b64encode(subject.encode()).decode()
        return f"Subject: =?UTF-8?B?{word}?=\r\nDate: Mon, 11 Mar 2024 10:00:00 +0000\r\n" \
               f"\r\nbody\r\n".encode()

    def assert_plain_names(self, names):
        for name in names:
            self.assertFalse(any(unicodedata.category(c) == "Cc" or unicodedata.bidirectional(c)
                                 in ("LRE", "RLE", "LRO", "RLO", "PDF", "LRI", "RLI", "FSI",
                                     "PDI", "LRM", "RLM", "ALM") for c in name), ascii(name))

    def test_every_message_gets_its_own_plainly_read_name(self):
        messages = [("INBOX", self.subject_message(subject)) for subject, _ in self.SPOOFS]
        for fmt in self.PER_MESSAGE:
            with self.subTest(fmt=fmt):
                out = os.path.join(self.tmp, fmt)
                export_whole(fmt, out, messages, namingConvention="Original")
                names = files_under(out)
                self.assert_plain_names(names)
                self.assertEqual(names, sorted(f"INBOX/{name}.{fmt}" for _, name in self.SPOOFS))
        # Each file holds a message of its own: every subject comes back once, read by Python.
        subjects = []
        for name in files_under(os.path.join(self.tmp, "eml", "INBOX")):
            with open(os.path.join(self.tmp, "eml", "INBOX", name), "rb") as f:
                subjects.append(email.message_from_binary_file(f, policy=email.policy.default)
                                ["Subject"])
        self.assertEqual(sorted(subjects), sorted(subject for subject, _ in self.SPOOFS))

    def test_folder_and_collection_names_read_plainly(self):
        folders = ["Bills\u202efdp.exe", "Inbox\u2067/Sub\u2066", "C1\u009b"]
        tb = "Mail/Local Folders/"
        cases = [  # (format, options, output path below self.tmp, the files it must make)
            ("mbox", {}, "mbox", ["Billsfdp.exe.mbox", "C1_.mbox", "Inbox/Sub.mbox"]),
            ("thunderbird", {}, "tb/" + tb,
             [tb + "Export", tb + "Export.sbd/Billsfdp.exe", tb + "Export.sbd/C1_",
              tb + "Export.sbd/Inbox", tb + "Export.sbd/Inbox.sbd/Sub"]),
            ("csv", {}, "csv", ["Billsfdp.exe.csv", "C1_.csv", "Inbox/Sub.csv"]),
            ("pst", {}, "pst", ["Export.pst"]),
            ("pdf", {"combineIntoSingleFile": True}, "pdf", ["Export.pdf"]),
        ]
        for fmt, options, where, expected in cases:
            with self.subTest(fmt=fmt):
                out = os.path.join(self.tmp, where)
                export_whole(fmt, out, [(folder, PLAIN) for folder in folders],
                             folderName="Export\u202e", **options)
                root = os.path.join(self.tmp, where.split("/")[0])
                names = files_under(root)
                self.assert_plain_names(names)
                self.assertEqual(names, sorted(expected))
                if fmt in ("mbox", "thunderbird"):  # each folder's message read back by Python
                    boxes = [n for n in names if os.path.getsize(os.path.join(root, n)) > 0]
                    self.assertEqual(len(boxes), len(folders))
                    for name in boxes:
                        self.assertEqual(mbox_messages(os.path.join(root, name)), [PLAIN])

    def test_same_name_always_gives_the_same_path(self):
        export("eml", self.out, [("x" * 300, PLAIN)])
        export("eml", self.out, [("x" * 300, PLAIN)])
        [folder] = os.listdir(self.out)
        self.assertEqual(len(os.listdir(os.path.join(self.out, folder))), 2)

    def test_a_link_inside_the_output_path_is_not_followed_out(self):
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        os.makedirs(self.out)
        os.symlink(outside, os.path.join(self.out, "INBOX"))
        statuses = export("eml", self.out, [("INBOX/Sub", PLAIN), ("Other", PLAIN)])
        self.assertEqual(statuses, [{
            "status": "error",
            "message": f'Message 1 of folder "INBOX/Sub" was not written: Output folder '
                       f'{self.out}/INBOX leaves the output path'}])
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(len(os.listdir(os.path.join(self.out, "Other"))), 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
