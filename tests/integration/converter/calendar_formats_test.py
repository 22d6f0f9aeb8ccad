#!/usr/bin/env python3
"""Calendars and contacts written by the converter program, read back by independent readers:
python3-icalendar for .ics files and python3-vobject for .vcf files.

Usage: calendar_formats_test.py CONVERTER FIXTURES [unittest arguments]
"""
import base64
import json
import os
import sys
import unittest

import icalendar
import vobject

from converter_test import TempDirTest, export, export_whole


def item_message(kind, subject, details):
    """An item as the export over Microsoft Graph hands it over: its details as JSON."""
    encoded = base64.b64encode(json.dumps(details).encode()).decode()
    return (f"Subject: {subject}\r\nX-Quorvane-Virtual-Type: {kind}\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
            "--b\r\nContent-Type: text/plain\r\n\r\nAn item.\r\n"
            '--b\r\nContent-Type: application/octet-stream; name="item.txt"\r\n'
            "Content-Transfer-Encoding: base64\r\n"
            'Content-Disposition: attachment; filename="item.txt"\r\n\r\n'
            f"{encoded}\r\n--b--").encode()


def calendar_text(*event_lines):
    """A message whose bytes are a calendar of one event, as an item over IMAP comes."""
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n" +
            "".join(line + "\r\n" for line in event_lines) + "END:VEVENT\r\nEND:VCALENDAR").encode()


class IcsTest(TempDirTest):
    def test_events_without_a_readable_start_are_left_out_with_a_warning(self):
        cases = [  # (message, the summary written, or None when the event is left out)
            (item_message("virtual_calendar", "Review",
                          {"start": "2024-04-02T10:00:00.0000000", "end": "", "location": "",
                           "description": ""}), "Review"),
            (item_message("virtual_calendar", "Unreadable start",
                          {"start": "next Tuesday", "end": "2024-04-02T11:00:00"}), None),
            (item_message("virtual_calendar", "No start", {"location": "Room 4"}), None),
            (item_message("virtual_tasks", "Task", {"title": "A task without dates"}),
             "A task without dates"),
            (calendar_text("UID:a@x", "DTSTAMP:20240101T000000Z", "SUMMARY:Dated",
                           "DTSTART;VALUE=DATE:20240405"), "Dated"),
            (calendar_text("UID:b@x", "DTSTAMP:20240101T000000Z", "SUMMARY:Undated"), None),
            (calendar_text("UID:c@x", "DTSTAMP:20240101T000000Z", "SUMMARY:Garbled",
                           "DTSTART:tomorrow"), None),
        ]
        statuses = export("ics", self.out, [("Calendar", m) for m, _ in cases])
        self.assertEqual(statuses, [{
            "status": "warning", "message": "4 event(s) had no readable start and were left out"}])
        with open(os.path.join(self.out, "Calendar.ics"), "rb") as f:
            calendar = icalendar.Calendar.from_ical(f.read())
        written = [str(c["SUMMARY"]) for c in calendar.walk() if c.name in ("VEVENT", "VTODO")]
        self.assertEqual(written, [summary for _, summary in cases if summary])
        for event in calendar.walk("VEVENT"):
            self.assertIsNotNone(event.decoded("DTSTART", None), event["SUMMARY"])


class VcfTest(TempDirTest):
    def test_contacts_built_from_item_details_carry_a_structured_name(self):
        details = [
            {"company": "ACME; Inc.", "jobTitle": "CEO", "phone": "+1 555 0100", "website": ""},
            {"company": "", "jobTitle": "", "phone": "", "website": ""},
        ]
        export("vcf", self.out,
               [("virtual_contacts", item_message("virtual_contacts", "Exported Item", d))
                for d in details])
        with open(os.path.join(self.out, "virtual_contacts.vcf"), encoding="utf-8") as f:
            cards = list(vobject.readComponents(f.read()))
        self.assertEqual([c.fn.value for c in cards], ["ACME; Inc.", "Exported Contact"])
        for card in cards:
            self.assertTrue(card.validate(), card.serialize())  # FN and N, each once
            self.assertEqual(str(card.n.value).strip(), "")


def attached(content_type, body):
    """A message with `body` (bytes) as an 8-bit part of `content_type` beside its text."""
    return (b"From: a@example.org\r\nSubject: Attached\r\nMIME-Version: 1.0\r\n"
            b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
            b"--b\r\nContent-Type: text/plain\r\n\r\nSee the part.\r\n"
            b"--b\r\nContent-Type: " + content_type.encode() +
            b"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + b"\r\n--b--\r\n")


class CharsetTest(TempDirTest):
    EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
             "UID:{uid}@x\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\n"
             "SUMMARY:{name}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    CARD = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:{name}\r\nN:{name};;;;\r\nEND:VCARD\r\n"

    def test_parts_in_a_named_charset_are_written_in_utf8(self):
        cases = [  # (charset, name the part holds)
            ("iso-8859-1", "Jürgen Größe"),
            ("windows-1252", "Café – Zoë"),
            ("koi8-r", "Привет"),
            ("utf-8", "日本語 Ünïcødé"),
        ]
        for fmt, text, kind in [("ics", self.EVENT, "text/calendar"),
                                ("vcf", self.CARD, "text/vcard")]:
            out = os.path.join(self.tmp, fmt)
            export(fmt, out, [("Items", attached(f"{kind}; charset={charset}",
                                                 text.format(uid=i, name=name).encode(charset)))
                              for i, (charset, name) in enumerate(cases)])
            with open(os.path.join(out, f"Items.{fmt}"), encoding="utf-8") as f:
                data = f.read()
            if fmt == "ics":
                events = icalendar.Calendar.from_ical(data).walk("VEVENT")
                names = [str(e["SUMMARY"]) for e in events]
            else:
                names = [card.fn.value for card in vobject.readComponents(data)]
            self.assertEqual(names, [name for _, name in cases], fmt)


class NestingTest(TempDirTest):
    DEPTH = 200_000

    def test_a_calendar_nested_past_any_real_one_is_left_out_and_the_run_goes_on(self):
        def nested(begin, end):
            return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                    "UID:deep@x\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\n" +
                    begin * self.DEPTH + end * self.DEPTH + "END:VEVENT\r\nEND:VCALENDAR\r\n")
        cases = [  # (what nests, the calendar text)
            ("alarms", nested("BEGIN:VALARM\r\n", "END:VALARM\r\n")),
            ("calendars", nested("BEGIN:VCALENDAR\r\n", "END:VCALENDAR\r\n")),
            ("names in lower case, blanks before the colon",
             nested("begin \t:VALARM\r\n", "end:VALARM\r\n")),
            ("folded names", nested("BEG\r\n IN:VALARM\r\n", "E\r\n\tND:VALARM\r\n")),
        ]
        kept = CharsetTest.EVENT.format(uid="kept", name="Kept").replace(
            "END:VEVENT", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\n"
            "TRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT")
        texts = [text for _, text in cases] + [kept]
        statuses = export_whole("ics", self.out, [
            ("Items", attached("text/calendar; charset=utf-8", text.encode())) for text in texts])
        self.assertEqual(statuses, [{
            "status": "warning",
            "message": f"{len(cases)} message(s) held no events or tasks and were left out"}])
        with open(os.path.join(self.out, "Items.ics"), "rb") as f:
            calendar = icalendar.Calendar.from_ical(f.read())
        self.assertEqual([str(e["SUMMARY"]) for e in calendar.walk("VEVENT")], ["Kept"])
        self.assertEqual([str(a["DESCRIPTION"]) for a in calendar.walk("VALARM")], ["Soon"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
