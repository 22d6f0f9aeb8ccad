#!/usr/bin/env python3
"""A password sign-in through the real window, driven like a user: under Xvfb with openbox; and
a message whose remote pictures wait in the message view until the user asks for them.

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

The message view's test serves the remote pictures from a spy web server on 127.0.0.1 that
records each request: nothing reaches it before "Show them" is clicked, and afterwards only the
pictures of that message, while the message's own picture (a cid: part) shows from the start.

The screenshots go to a folder named after the test in $QO_WINDOW_SHOTS when that is set, else
to a temporary folder that is removed when the test passes and kept (and named in the failure)
when it fails.
"""
import base64
import http.server
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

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
# The pictures of the message view's test: each message's own (cid:) and remote ones.
MAGENTA, ORANGE, GREEN = (255, 0, 255), (255, 140, 0), (0, 170, 0)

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
        # The preview: the message table's first two rows; the message view, a dialog of at most
        # 760x600 centred in the window: its body below the title and the sender, and the strip
        # of it where the bar's "Show them" is, below the attachments when there are some.
        self.rows = [(w // 2 + 100, BAR + 112), (w // 2 + 100, BAR + 157)]
        left, top = max(0, (w - 760) // 2), max(0, (h - 600) // 2)
        self.message_body = (left + 22, top + 90, min(w, 760) - 44, min(h, 600) - 180)
        self.show_them_strip = (left + 245, top + 90, 80, min(h, 600) - 180)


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

    def centre_of(self, region, colour, tolerance=24):
        """The centre of the region's pixels within tolerance of the colour, or None."""
        x0, y0, w, h = region
        xs, ys = [], []
        for y in range(y0, min(y0 + h, self.h)):
            for x in range(x0, min(x0 + w, self.w)):
                if all(abs(a - b) <= tolerance for a, b in zip(self.pixel(x, y), colour)):
                    xs.append(x)
                    ys.append(y)
        return (sum(xs) // len(xs), sum(ys) // len(ys)) if xs else None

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


def png(rgb, w=160, h=60):
    """A solid-colour PNG."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + bytes(rgb) * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class SpyServer:
    """A web server on 127.0.0.1 that answers every request with a green picture and records the
    paths asked for."""

    def __init__(self):
        self.paths = []
        spy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                spy.paths.append(self.path)
                body = png(GREEN)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def pictured_message(name, day, own_colour, remote):
    """An HTML message with a picture of its own (a cid: part of `own_colour`) and a remote one."""
    html = ('<p>%s</p><img src="cid:own@example.org" alt="own"><p>Remote:</p>'
            '<img src="%s" alt="remote">' % (name, remote))
    picture = base64.encodebytes(png(own_colour)).decode().replace("\n", "\r\n")
    return "\r\n".join([
        "From: News <news@example.org>", "To: dave@example.org", "Subject: %s" % name,
        "Date: %d Mar 2024 08:30:00 +0000" % day, "Message-ID: <%s@example.org>" % name,
        "MIME-Version: 1.0", 'Content-Type: multipart/related; boundary="r1"', "",
        "--r1", "Content-Type: text/html; charset=utf-8", "", html, "",
        "--r1", "Content-Type: image/png", "Content-ID: <own@example.org>",
        "Content-Transfer-Encoding: base64", "", picture, "--r1--", ""])


class SignInThroughWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qo-signin-window-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.shots = os.environ.get("QO_WINDOW_SHOTS")
        if self.shots:
            self.shots = os.path.join(self.shots, self._testMethodName)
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

    def until_shot(self, name, check, timeout=30):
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

    def sign_in(self, user):
        """Starts the program and signs `user` in through the window, up to the view of the
        signed-in account; returns the program and the layout."""
        app = App(self.root, bus=self.bus)
        self.addCleanup(app.stop)

        self.assertTrue(wait_until(lambda: window_id(app.proc.pid, "main") is not None, 60),
                        "main never showed:\n" + app.output())
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 60), app.output())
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

        start = self.until_shot("start-dialog", dialog_shown, timeout=60)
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
        done = self.until_shot("connected", lambda s: signed_in(s) or failed(s), timeout=60)
        self.assertFalse(failed(done), "the form shows an error: " + done.path)
        self.assertTrue(signed_in(done), "no \"Connection Established!\" view: " + done.path)
        return app, at

    def next_to_preview(self, app, at, folders):
        """Next takes the sign-in: the frame logs it with the folder count and shows the preview."""
        line = "[page][info] User authenticated with imap. Folders retrieved: %d" % folders
        for attempt in range(2):
            self.click(at.next)
            if wait_until(lambda: line in app.output(), 30):
                break
        preview = self.shot("preview")
        self.assertIn(line, app.output(), preview.path)
        self.assertEqual(app.output().count(line), 1, app.output())

    @unittest.skipUnless(shutil.which("import") and shutil.which("convert"),
                         "needs ImageMagick for the screenshots")
    def test_one_to_one_password_sign_in_reaches_the_preview(self):
        user = "carol"
        for folder in ("Archive", "Projects"):  # three folders with INBOX
            made = self.dovecot.doveadm("mailbox", "create", "-u", user, folder)
            self.assertEqual(made.returncode, 0, made.stderr)

        app, at = self.sign_in(user)
        self.next_to_preview(app, at, 3)

        # The password was typed into the window; it is in no output and no log.
        log = read_text(os.path.join(self.root, "data", "com.quorvane.ostrevan", "logs",
                                     "Quorvane-Ostrevan.log"))
        self.assertNotIn(self.dovecot.users[user], app.output())
        self.assertNotIn(self.dovecot.users[user], log)
        self.assertTrue(app.running(), app.output())
        self.passed = True

    @unittest.skipUnless(shutil.which("import") and shutil.which("convert"),
                         "needs ImageMagick for the screenshots")
    def test_remote_pictures_load_only_after_show_them_and_only_for_that_message(self):
        spy = SpyServer()
        self.addCleanup(spy.stop)
        # INBOX alone, so the preview opens it: the newer message first, each with a picture
        # of its own and a remote one.
        user = "dave"
        for name, day, colour in (("Second", 13, ORANGE), ("First", 14, MAGENTA)):
            remote = "%s/%s.png" % (spy.base, name.lower())
            self.dovecot.seed(user, "INBOX", pictured_message(name, day, colour, remote))
        app, at = self.sign_in(user)
        self.next_to_preview(app, at, 1)

        def frame_shows(colour):
            return lambda s: s.share(at.message_body, colour) > 0.01

        def open_message(row, own_colour, name):
            """Opens a row's message and waits until its own picture shows in its frame."""
            return self.click_until(at.rows[row], name, frame_shows(own_colour),
                                    "the message " + name)

        # The first message's own picture shows; the remote one waits.
        shown = open_message(0, MAGENTA, "first")
        self.assertEqual(spy.paths, [], "a request before Show them: " + shown.path)
        self.assertLess(shown.share(at.message_body, GREEN), 0.005, shown.path)

        # Show them (the link coloured text in the bar) loads the remote picture of this message.
        show_them = shown.centre_of(at.show_them_strip, ACCENT)
        self.assertIsNotNone(show_them, "no Show them: " + shown.path)
        loaded = self.click_until(show_them, "show-them", frame_shows(GREEN), "the remote picture")
        self.assertTrue(wait_until(lambda: "/first.png" in spy.paths, 60), spy.paths)
        self.assertEqual(set(spy.paths), {"/first.png"}, loaded.path)

        # The other message keeps its remote picture hidden; so does the first one opened again.
        self.key("Escape")
        self.until_shot("closed", lambda s: not frame_shows(MAGENTA)(s), timeout=60)
        second = open_message(1, ORANGE, "second")
        self.assertLess(second.share(at.message_body, GREEN), 0.005, second.path)
        self.key("Escape")
        self.until_shot("closed", lambda s: not frame_shows(ORANGE)(s), timeout=60)
        again = open_message(0, MAGENTA, "first-again")
        self.assertLess(again.share(at.message_body, GREEN), 0.005, again.path)
        self.assertEqual(set(spy.paths), {"/first.png"}, again.path)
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
