#!/usr/bin/env python3
"""A password sign-in through the real window, driven like a user: under Xvfb with openbox.

Usage: signin_window_test.py PATH_TO_PROGRAM PATH_TO_DOVECOT_FIXTURE
       (run inside xvfb-run, as root: the private Dovecot needs it)

The program starts with private folders; the test clicks with xdotool at positions worked out
from the window's geometry and the page's fixed layout, and types and presses keys: "One to One"
in the start dialog, the provider search narrowed to the manual IMAP entry, the form filled with
a private Dovecot's address and a user's password (one stream of keys, Tab from field to field),
Connect Account, then Next. What the program prints (the page's log records) proves the start and
the sign-in; screenshots of the window's area (import -window root) show each step in between,
and their colours tell whether the step took. A click whose result does not come is tried once
more. Every wait is bounded; the program, the session bus and Dovecot are ended in every outcome.

The screenshots go to $QO_WINDOW_SHOTS when set, else to a temporary folder that is removed
when the test passes and kept (and named in the failure) when it fails.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scheduled_window_test  # noqa: E402  (the private Dovecot)
import window_test  # noqa: E402  (the program's start with private folders, bounded waits)
from scheduled_window_test import PrivateDovecot  # noqa: E402
from window_test import PAGE_STARTED, App, SessionBus, read_text, run, wait_until, window_id  # noqa: E402

# The page's palette in the light theme (the test pins GTK's light theme, so the page's
# system-preferred scheme is light).
WHITE = (255, 255, 255)
ACCENT = (0x25, 0x63, 0xEB)  # primary buttons: Connect Account, Next
SUCCESS = (0x16, 0xA3, 0x4A)  # the badge of "Connection Established!"
DANGER = (0xDC, 0x26, 0x26)  # the error line's text

SIDEBAR = 272  # the sign-in screen's provider column, border included
BAR = 48  # header and footer height


class Layout:
    """Where the page puts things in a window of width w and height h. The sign-in card is
    centred in the pane right of the sidebar, between header and footer; the offsets below are
    those of the manual IMAP form."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        cx, cy = SIDEBAR + (w - SIDEBAR) // 2, h // 2
        self.one_to_one = (w // 2 - 123, h // 2 + 35)
        self.titlebar_fill = (w // 2 + 100, BAR // 2)
        self.provider_search = (SIDEBAR // 2, BAR + 58)
        self.search_box = (8, BAR + 36, SIDEBAR - 16, 44)
        self.first_provider = (SIDEBAR // 2, BAR + 107)
        self.list_below_first = (12, BAR + 140, SIDEBAR - 24, h - 2 * BAR - 160)
        self.email = (cx, cy - 78)
        self.connect = (cx, cy + 189)
        self.next = (w - 12 - 70, h - BAR // 2)
        # The main pane between header and footer, right of the sidebar.
        self.pane = (SIDEBAR + 1, BAR + 1, w - SIDEBAR - 2, h - 2 * BAR - 2)


class Shot:
    """One screenshot of the window's area, with its pixels for colour checks."""

    def __init__(self, path, geometry):
        x, y, w, h = geometry
        done = run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                   path, timeout=30)
        if done.returncode != 0:
            raise RuntimeError("import failed: " + done.stderr)
        ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True,
                             timeout=30).stdout
        # P6 header: magic, width, height, maximum, each followed by one white space.
        fields, at = [], 0
        while len(fields) < 4:
            while ppm[at:at + 1].isspace():
                at += 1
            start = at
            while not ppm[at:at + 1].isspace():
                at += 1
            fields.append(ppm[start:at])
        self.w, self.h = int(fields[1]), int(fields[2])
        self.data = ppm[at + 1:]
        self.path = path

    def pixel(self, x, y):
        i = 3 * (y * self.w + x)
        return tuple(self.data[i:i + 3])

    def share(self, region, colour, tolerance=24):
        """The part of the region's pixels (every other one) within tolerance of the colour."""
        x0, y0, w, h = region
        hits = total = 0
        for y in range(y0, min(y0 + h, self.h), 2):
            for x in range(x0, min(x0 + w, self.w), 2):
                p = self.pixel(x, y)
                total += 1
                if all(abs(a - b) <= tolerance for a, b in zip(p, colour)):
                    hits += 1
        return hits / max(total, 1)


class SignInThroughWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qo-signin-window-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.shots = os.environ.get("QO_WINDOW_SHOTS")
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
        else:
            self.shots = tempfile.mkdtemp(prefix="qo-signin-window-shots-")
            self.addCleanup(lambda: self.passed and shutil.rmtree(self.shots, ignore_errors=True))
        self.passed = False
        self.dovecot = PrivateDovecot(self.root)
        self.addCleanup(self.dovecot.stop)
        self.bus = SessionBus()  # the program's tray stays off the host's bus
        self.addCleanup(self.bus.proc.stdout.close)
        self.addCleanup(self.bus.stop)
        self.step = 0

    # The window, its geometry and the input.

    def geometry(self):
        out = run("xdotool", "getwindowgeometry", "--shell", self.wid).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, at):
        run("xdotool", "mousemove", "--window", self.wid, str(at[0]), str(at[1]), "click", "1")

    def type_text(self, text):
        run("xdotool", "type", "--delay", "60", "--", text, timeout=30)

    def key(self, *keys):
        run("xdotool", "key", "--clearmodifiers", *keys)

    def shot(self, name):
        self.step += 1
        return Shot(os.path.join(self.shots, "%02d-%s.png" % (self.step, name)), self.geom)

    def until_shot(self, name, check, timeout=8):
        """Screenshots until one passes the check (bounded); the last one is returned."""
        end = time.monotonic() + timeout
        while True:
            s = self.shot(name)
            if check(s) or time.monotonic() > end:
                return s
            time.sleep(0.4)

    def click_until(self, at, name, check, what):
        """Clicks, and once more when the screen does not show the result."""
        for attempt in range(2):
            self.click(at)
            s = self.until_shot(name, check)
            if check(s):
                return s
        self.fail("%s: not shown after two clicks, see %s" % (what, s.path))

    def focus(self, at, box, what):
        """Clicks a field and waits until it shows the focus ring: WebKit handles key and mouse
        events in queues of their own, so keys typed before the click took effect could land
        anywhere."""
        self.click_until(at, "focus", lambda s: s.share(box, ACCENT) > 0.01, what)

    @unittest.skipUnless(shutil.which("import") and shutil.which("convert"),
                         "needs ImageMagick for the screenshots")
    def test_one_to_one_password_sign_in_reaches_the_preview(self):
        user = "carol"
        for folder in ("Archive", "Projects"):  # three folders with INBOX
            made = self.dovecot.doveadm("mailbox", "create", "-u", user, folder)
            self.assertEqual(made.returncode, 0, made.stderr)

        app = App(self.root, bus=self.bus)
        self.addCleanup(app.stop)

        self.assertTrue(wait_until(lambda: window_id(app.proc.pid, "main") is not None, 30),
                        "main never showed:\n" + app.output())
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 20), app.output())
        self.wid = window_id(app.proc.pid, "main")
        run("xdotool", "windowactivate", "--sync", self.wid)
        self.geom = self.geometry()
        w, h = self.geom[2], self.geom[3]
        self.assertGreaterEqual((w, h), (1000, 700), "the window's minimum size")
        at = Layout(w, h)

        # The start dialog covers the window: its backdrop turns the white title bar grey.
        def dialog_shown(s):
            return 240 < sum(s.pixel(*at.titlebar_fill)) < 480

        def dialog_gone(s):
            return s.pixel(*at.titlebar_fill) == WHITE

        start = self.until_shot("start-dialog", dialog_shown, timeout=15)
        self.assertTrue(dialog_shown(start), "no start dialog: " + start.path)

        self.click_until(at.one_to_one, "one-to-one", dialog_gone, "the sign-in screen")

        # The provider list filtered down to the manual entry (the rest of the list empty),
        # which opens the IMAP form with its blue Connect Account button.
        self.focus(at.provider_search, at.search_box, "the provider search")
        self.type_text("manual")
        filtered = self.until_shot("filtered", lambda s: s.share(at.list_below_first, WHITE) > 0.97)
        self.assertGreater(filtered.share(at.list_below_first, WHITE), 0.97, filtered.path)

        def form_shown(s):
            return s.share(self.button_box(at.connect), ACCENT) > 0.5

        self.click_until(at.first_provider, "imap-form", form_shown, "the IMAP form")

        # One stream of keys from the address field on: address, password, server, the
        # directory button, port, the SSL check box (on by default; the plain listener needs it
        # off), Connect Account.
        self.focus(at.email, self.field_box(at.email), "the address field")
        self.type_text(user)
        self.key("Tab")
        self.type_text(self.dovecot.users[user])
        self.key("Tab")
        self.type_text("127.0.0.1")
        self.key("Tab", "Tab", "ctrl+a")
        self.type_text(str(self.dovecot.port))
        self.key("Tab", "space", "Tab")

        def signed_in(s):
            return s.share(at.pane, SUCCESS) > 0.002

        def failed(s):
            return s.share(at.pane, DANGER) > 0.0005

        self.key("Return")
        done = self.until_shot("connected", lambda s: signed_in(s) or failed(s), timeout=20)
        self.assertFalse(failed(done), "the form shows an error: " + done.path)
        self.assertTrue(signed_in(done), "no \"Connection Established!\" view: " + done.path)

        # Next takes the sign-in: the frame logs it with the folder count and shows the preview.
        line = "[page][info] User authenticated with imap. Folders retrieved: 3"
        for attempt in range(2):
            self.click(at.next)
            if wait_until(lambda: line in app.output(), 8):
                break
        preview = self.shot("preview")
        self.assertIn(line, app.output(), preview.path)
        self.assertEqual(app.output().count(line), 1, app.output())

        # The password was typed into the window; it is in no output and no log.
        log = read_text(os.path.join(self.root, "data", "com.quorvane.ostrevan", "logs",
                                     "Quorvane-Ostrevan.log"))
        self.assertNotIn(self.dovecot.users[user], app.output())
        self.assertNotIn(self.dovecot.users[user], log)
        self.assertTrue(app.running(), app.output())
        self.passed = True

    @staticmethod
    def button_box(centre):
        """The middle of a wide button around its centre."""
        return (centre[0] - 100, centre[1] - 8, 200, 16)

    @staticmethod
    def field_box(centre):
        """A full-width field of the sign-in card with its focus ring."""
        return (centre[0] - 240, centre[1] - 23, 480, 46)


def main():
    """Takes this script's own argument, then runs this module's tests as the window scenarios
    run: the program's path in window_test.BINARY, under openbox."""
    scheduled_window_test.DOVECOT_FIXTURE = os.path.abspath(sys.argv.pop(2))
    os.environ["GTK_THEME"] = "Adwaita"  # light: the page follows the system's colour scheme
    window_test.main()


if __name__ == "__main__":
    main()
