#!/usr/bin/env python3
"""The calendar, contacts and tasks of a Microsoft account exported through the headless driver
and the real converter, each format read back by an independent reader: python3-icalendar (.ics),
python3-vobject (.vcf) and Python's csv (.csv). The service's names and texts hold line breaks,
property syntax and path steps; every item must come back once, with its own texts.

Usage: graph_items_export_test.py QUORVANE_INVOKE QO_FAKE_PROVIDER [unittest arguments]
"""
import csv
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import icalendar
import vobject

INVOKE = FAKE_PROVIDER = None

UTC = datetime.timezone.utc
EVENTS = [  # (id, subject, start, details)
    ("e1", "Line one\r\nBEGIN:VEVENT\r\nSUMMARY:injected", "2024-03-18T09:00:00.0000000",
     {"end": {"dateTime": "2024-03-18T10:00:00.0000000"},
      "location": {"displayName": "Room 4\nEND:VCALENDAR"}, "body": {"content": "Agenda; a, b"}}),
    ("e2", "../../escape, \"quoted\"; semi", "2024-03-19T09:30:00.0000000", {}),
    # A title cut between the two halves of a UTF-16 pair, as the service sends it.
    ("e3", "Cut \ud83d", "2024-03-20T00:00:00.0000000", {"location": {"displayName": 7}}),
]
CONTACTS = [  # (id, display name, address, details)
    ("c1", "Ann Lee", "ann@x.org", {"companyName": "Acme, Inc.", "businessPhones": ["555"]}),
    ("c2", "Bo\nEND:VCARD\nBEGIN:VCARD\nFN:evil", None, {"jobTitle": "x\r\nEND:VCARD"}),
]
TASKS = [  # (id, title, details)
    ("t1", "Task one", {"title": "Task one", "status": "completed"}),
    ("t2", "Task; two", {"title": "Task; two", "dueDateTime": {"dateTime": "2024-04-15T00:00:00"}}),
]


def replies():
    """The fake Graph service: the three listings and every item."""
    out = []

    def serve(path, body):  # the body as text: a lone surrogate stays its \u escape
        out.append({"method": "GET", "path": path, "status": 200, "body": json.dumps(body)})

    serve("/v1.0/me/events", {"value": [
        {"id": i, "subject": s, "start": {"dateTime": start}} for i, s, start, _ in EVENTS]})
    for i, _, start, details in EVENTS:
        serve("/v1.0/me/events/" + i, dict(details, start={"dateTime": start}))
    serve("/v1.0/me/contacts", {"value": [
        {"id": i, "displayName": name, "emailAddresses": [{"address": a}] if a else []}
        for i, name, a, _ in CONTACTS]})
    for i, _, _, details in CONTACTS:
        serve("/v1.0/me/contacts/" + i, details)
    serve("/v1.0/me/todo/lists/tasks/tasks", {"value": [{"id": i, "title": t} for i, t, _ in TASKS]})
    for i, _, details in TASKS:
        serve("/v1.0/me/todo/lists/tasks/tasks/" + i, details)
    return out


FILTERS = {"removeDuplicates": False, "excludeAttachments": False, "excludeEmptyFolders": False,
           "namingConvention": "Original", "isDateFilterEnabled": False, "searchFrom": "",
           "searchTo": "", "searchSubject": "", "combineIntoSingleFile": False,
           "splitPstMbox": False, "splitSizeBytes": 0, "maintainFolderTree": True,
           "deltaMigration": False}


class GraphItemsExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        with open(os.path.join(cls.dir, "replies.json"), "w") as f:
            json.dump(replies(), f)
        cls.fake = subprocess.Popen([FAKE_PROVIDER, os.path.join(cls.dir, "replies.json")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.base = "http://127.0.0.1:" + cls.fake.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stdin.close()
        cls.fake.wait(timeout=60)
        shutil.rmtree(cls.dir)

    def export(self, fmt):
        """Exports the three folders to `fmt`; answers the output folder."""
        out = os.path.join(self.dir, fmt)
        os.makedirs(out)
        args = {"sourceServer": "outlook.office365.com", "sourcePort": 993,
                "sourceUser": "ann@x.org", "sourcePass": "tok", "sourceSsl": True,
                "sourceTenantId": "t1", "sourceClientId": "cid", "sourceClientSecret": "cs",
                "folders": ["virtual_calendar", "virtual_contacts", "virtual_tasks"],
                "format": fmt, "outputPath": out, "filters": FILTERS}
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   QO_MICROSOFT_GRAPH_BASE_URL=self.base, QO_MICROSOFT_LOGIN_BASE_URL=self.base)
        run = subprocess.run([INVOKE, "run_export", json.dumps(args)], env=env, timeout=600,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines()[-1], "OK null")
        return out

    def test_ics_holds_every_event_and_task_once_with_its_own_texts(self):
        out = self.export("ics")
        self.assertEqual(sorted(os.listdir(out)), ["virtual_calendar.ics", "virtual_tasks.ics"])
        with open(os.path.join(out, "virtual_calendar.ics"), "rb") as f:
            events = icalendar.Calendar.from_ical(f.read()).walk("VEVENT")
        # A text value has one kind of line break; half a pair is read as U+FFFD.
        self.assertEqual([str(e["SUMMARY"]) for e in events],
                         [s.replace("\r\n", "\n").replace("\ud83d", "\ufffd")
                          for _, s, _, _ in EVENTS])
        self.assertEqual([e.decoded("DTSTART") for e in events],
                         [datetime.datetime(2024, 3, 18, 9, 0, tzinfo=UTC),
                          datetime.datetime(2024, 3, 19, 9, 30, tzinfo=UTC),
                          datetime.datetime(2024, 3, 20, 0, 0, tzinfo=UTC)])
        self.assertEqual(str(events[0]["LOCATION"]), "Room 4\nEND:VCALENDAR")
        self.assertEqual(str(events[0]["DESCRIPTION"]), "Agenda; a, b")
        self.assertNotIn("LOCATION", events[2])
        with open(os.path.join(out, "virtual_tasks.ics"), "rb") as f:
            tasks = icalendar.Calendar.from_ical(f.read()).walk("VTODO")
        self.assertEqual([str(t["SUMMARY"]) for t in tasks], [t for _, t, _ in TASKS])
        self.assertEqual(str(tasks[0]["STATUS"]), "COMPLETED")
        self.assertEqual(tasks[1].decoded("DUE"), datetime.date(2024, 4, 15))

    def test_vcf_holds_every_contact_once_with_its_name_and_address(self):
        out = self.export("vcf")
        self.assertEqual(os.listdir(out), ["virtual_contacts.vcf"])
        with open(os.path.join(out, "virtual_contacts.vcf"), encoding="utf-8") as f:
            cards = list(vobject.readComponents(f.read()))
        self.assertEqual([c.fn.value for c in cards], [n for _, n, _, _ in CONTACTS])
        self.assertEqual([[e.value for e in c.contents.get("email", [])] for c in cards],
                         [["ann@x.org"], []])
        self.assertEqual(cards[0].org.value, ["Acme, Inc."])
        self.assertEqual(cards[0].tel.value, "555")
        self.assertEqual(cards[1].title.value, "x\nEND:VCARD")

    def test_csv_has_one_row_per_item(self):
        out = self.export("csv")
        for folder, items in [("virtual_calendar", EVENTS), ("virtual_contacts", CONTACTS),
                              ("virtual_tasks", TASKS)]:
            with open(os.path.join(out, folder + ".csv"), newline="", encoding="utf-8-sig") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual(len(rows), len(items), folder)


if __name__ == "__main__":
    INVOKE, FAKE_PROVIDER = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
