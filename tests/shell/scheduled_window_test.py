#!/usr/bin/env python3
"""A scheduled migration firing inside the running window program, under Xvfb with openbox.

Usage: scheduled_window_test.py PATH_TO_PROGRAM PATH_TO_INVOKE PATH_TO_DOVECOT_FIXTURE
       (run inside xvfb-run, as root: the private Dovecot needs it)

The job is stored with the headless command driver in the program's own data folder, before the
program starts (registered at start-up) or while it runs (noticed in the file); when it fires it
copies alice's INBOX on a private Dovecot into bob's "Scheduled" folder. Every wait is bounded; the program, the session bus
and Dovecot are ended in every outcome.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402  (the program's start with private folders, bounded waits)
from window_test import App, SessionBus, read_text, wait_until  # noqa: E402

INVOKE = None
DOVECOT_FIXTURE = None


def stop_fixture(proc):
    """Ends a fixture script that runs until its standard input closes (bounded waits)."""
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.terminate()
            proc.wait(timeout=15)
    proc.stdout.close()


class PrivateDovecot:
    """The Dovecot fixture script as a child: it runs until its standard input closes."""

    def __init__(self, root):
        self.err_path = os.path.join(root, "dovecot-fixture.err")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([sys.executable, DOVECOT_FIXTURE, "run"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.stop()
            raise RuntimeError("the private Dovecot did not start: " + read_text(self.err_path))
        info = json.loads(line)
        self.config, self.port, self.users = info["config"], info["imap_port"], info["users"]

    def doveadm(self, *args, stdin=None):
        return subprocess.run(["doveadm", "-c", self.config, *args], input=stdin,
                              capture_output=True, text=True, timeout=20)

    def seed(self, user, mailbox, message):
        done = self.doveadm("save", "-u", user, "-m", mailbox, stdin=message)
        if done.returncode != 0:
            raise RuntimeError("doveadm save failed: " + done.stderr)

    def messages(self, user, mailbox):
        """The texts of the mailbox's messages; none when it does not exist."""
        done = self.doveadm("-f", "json", "fetch", "-u", user, "text", "mailbox", mailbox)
        if done.returncode != 0 or not done.stdout.strip():
            return []
        return [m["text"] for m in json.loads(done.stdout)]

    def stop(self):
        stop_fixture(self.proc)  # the fixture stops Dovecot and removes its folder
        self.err.close()


def message(subject):
    return ("From: Alice <alice@example.test>\r\nTo: Bob <bob@example.test>\r\n"
            "Subject: %s\r\nMessage-ID: <%s@example.test>\r\n"
            "Date: Mon, 3 Mar 2025 10:00:00 +0000\r\n\r\nbody of %s\r\n"
            % (subject, subject.replace(" ", "-"), subject))


KEYRING_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                               "keyring", "keyring_fixture.py")


class PrivateKeyring:
    """The keyring fixture script on the given bus: it runs until its standard input closes."""

    def __init__(self, bus_address):
        self.proc = subprocess.Popen([sys.executable, KEYRING_FIXTURE, "run", "--bus", bus_address],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 120)
        if not ready or not self.proc.stdout.readline():
            self.stop()
            raise RuntimeError("the private keyring did not start")

    def stop(self):
        stop_fixture(self.proc)


def cron_each_minute_from(seconds_from_now):
    """A six-field cron expression firing once a minute, first `seconds_from_now` from now."""
    return "%d * * * * *" % time.localtime(time.time() + seconds_from_now).tm_sec


def account(dovecot, user):
    return {"server": "127.0.0.1", "port": dovecot.port, "user": user,
            "pass": dovecot.users[user], "useSsl": False}


def migration_job(job_id, cron, source, target):
    return {
        "id": job_id, "cron_expression": cron, "frequency": "Custom",
        "source_config": source, "target_config": target, "folders": ["INBOX"],
        "filters": {
            "removeDuplicates": False, "excludeAttachments": False, "excludeEmptyFolders": False,
            "namingConvention": "", "isDateFilterEnabled": False, "searchFrom": "",
            "searchTo": "", "searchSubject": "", "combineIntoSingleFile": False,
            "splitPstMbox": False, "splitSizeBytes": 0, "maintainFolderTree": True,
            "deltaMigration": False,
        },
        "format": "", "output_path": "", "target_label": "Scheduled", "is_export": False,
    }


def stored_job(path, job_id):
    try:
        with open(path) as f:
            jobs = json.load(f)["jobs"]
    except (OSError, ValueError, KeyError):
        return None
    return next((j for j in jobs if j.get("id") == job_id), None)


class ScheduledJobInWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qo-scheduled-window-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.dovecot = PrivateDovecot(self.root)
        self.addCleanup(self.dovecot.stop)
        self.bus = SessionBus()  # the program's tray and notifications stay off the host's bus
        self.addCleanup(self.bus.proc.stdout.close)
        self.addCleanup(self.bus.stop)
        self.keyring = PrivateKeyring(self.bus.address)  # the jobs' secrets, on the program's bus
        self.addCleanup(self.keyring.stop)
        self.data = os.path.join(self.root, "data", "com.quorvane.ostrevan")

    def invoke(self, name, args):
        env = dict(os.environ)
        env.update(App.env(self.root))
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return subprocess.run([INVOKE, name, json.dumps(args)], env=env, capture_output=True,
                              text=True, timeout=30)

    def test_stored_job_fires_in_the_running_program_and_copies_the_inbox(self):
        subjects = ["first scheduled", "second scheduled"]
        for subject in subjects:
            self.dovecot.seed("alice", "INBOX", message(subject))
        # First due a few seconds from now, after the program's usual start-up; a start slower
        # than that (a cold first start) catches the same second a minute later.
        job = migration_job("alice_window", cron_each_minute_from(10),
                            account(self.dovecot, "alice"), account(self.dovecot, "bob"))
        added = self.invoke("add_scheduled_job", {"job": job})
        self.assertEqual((added.stdout, added.returncode), ("OK null\n", 0), added.stderr)
        schedules = os.path.join(self.data, "schedules.json")
        stored = stored_job(schedules, "alice_window")
        self.assertIsNotNone(stored, read_text(schedules))
        self.assertIsNone(stored.get("last_status"))
        self.assertEqual(self.dovecot.messages("bob", "Scheduled/INBOX"), [])

        app = App(self.root, bus=self.bus)
        self.addCleanup(app.stop)

        def copied_and_recorded():
            job = stored_job(schedules, "alice_window") or {}
            return (job.get("last_status") is not None
                    and len(self.dovecot.messages("bob", "Scheduled/INBOX")) >= 2)

        self.assertTrue(wait_until(copied_and_recorded, 75, step=0.5),
                        "no finished run within 75 s:\n" + app.output())
        self.assertTrue(app.running(), app.output())

        copied = self.dovecot.messages("bob", "Scheduled/INBOX")
        self.assertEqual(sorted(s for s in subjects for text in copied if s in text), subjects)
        self.assertEqual(len(copied), 2)
        self.assertEqual(len(self.dovecot.messages("alice", "INBOX")), 2, "copied, not moved")
        job = stored_job(schedules, "alice_window")
        self.assertEqual(job["last_status"], "Success")
        self.assertTrue(job.get("last_run"))
        out = app.output()
        self.assertEqual(out.count("Running scheduled job: alice_window\n"), 1, out)

        # The passwords are in the keyring only: never in the stored job, the program's output
        # or its log.
        log = read_text(os.path.join(self.data, "logs", "Quorvane-Ostrevan.log"))
        stored_text = read_text(schedules)
        for secret in (self.dovecot.users["alice"], self.dovecot.users["bob"]):
            self.assertNotIn(secret, out)
            self.assertNotIn(secret, log)
            self.assertNotIn(secret, stored_text)

    def test_job_added_by_another_process_fires_in_the_running_program(self):
        self.dovecot.seed("alice", "INBOX", message("added later"))
        app = App(self.root, bus=self.bus)
        self.addCleanup(app.stop)
        # main shows only after the start-up task registered the stored jobs (none yet).
        self.assertTrue(wait_until(lambda: "main" in app.roles(), 60), app.output())

        job = migration_job("added_later", cron_each_minute_from(6),
                            account(self.dovecot, "alice"), account(self.dovecot, "bob"))
        added = self.invoke("add_scheduled_job", {"job": job})
        self.assertEqual((added.stdout, added.returncode), ("OK null\n", 0), added.stderr)
        schedules = os.path.join(self.data, "schedules.json")

        def copied_and_recorded():
            job = stored_job(schedules, "added_later") or {}
            return (job.get("last_status") is not None
                    and len(self.dovecot.messages("bob", "Scheduled/INBOX")) >= 1)

        self.assertTrue(wait_until(copied_and_recorded, 75, step=0.5),
                        "the added job did not run within 75 s:\n" + app.output())
        self.assertEqual(stored_job(schedules, "added_later")["last_status"], "Success")
        self.assertEqual(len(self.dovecot.messages("bob", "Scheduled/INBOX")), 1)
        self.assertIn("Running scheduled job: added_later\n", app.output())
        self.assertTrue(app.running(), app.output())


def main():
    """Takes this script's own two arguments, then runs this module's tests as the window
    scenarios run: the program's path in window_test.BINARY, under openbox."""
    global INVOKE, DOVECOT_FIXTURE
    INVOKE = os.path.abspath(sys.argv.pop(2))
    DOVECOT_FIXTURE = os.path.abspath(sys.argv.pop(2))
    window_test.main()


if __name__ == "__main__":
    main()
