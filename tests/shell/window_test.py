#!/usr/bin/env python3
"""The real window shell under Xvfb with openbox.

Usage: window_test.py PATH_TO_BINARY   (run inside xvfb-run)

Each scenario starts the program with private XDG folders and watches its windows through the X
server (by their WM_WINDOW_ROLE, "main" or "splash"). Every wait is bounded.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
WM = None

# The main page logs this through the bridge once it has drawn itself.
PAGE_STARTED = "[page][info] App started successfully."


def run(*args, timeout=10):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def wait_until(pred, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def visible_roles(pid):
    out = run("xdotool", "search", "--onlyvisible", "--pid", str(pid), "").stdout.split()
    roles = set()
    for wid in out:
        prop = run("xprop", "-id", wid, "WM_WINDOW_ROLE").stdout
        if "=" in prop:
            roles.add(prop.split("=", 1)[1].strip().strip('"'))
    return roles


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def window_id(pid, role):
    for wid in run("xdotool", "search", "--onlyvisible", "--pid", str(pid), "").stdout.split():
        prop = run("xprop", "-id", wid, "WM_WINDOW_ROLE").stdout
        if prop.endswith('"%s"\n' % role):
            return wid
    return None


def all_window_ids(pid, role):
    """Windows of the program with the role, mapped or not."""
    ids = []
    for wid in run("xdotool", "search", "--pid", str(pid), "").stdout.split():
        prop = run("xprop", "-id", wid, "WM_WINDOW_ROLE").stdout
        if prop.endswith('"%s"\n' % role):
            ids.append(wid)
    return ids


def geometry(wid):
    """The window's place and size on the X screen (physical pixels)."""
    out = run("xdotool", "getwindowgeometry", "--shell", wid).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def maximized(wid):
    return "_NET_WM_STATE_MAXIMIZED_VERT" in run("xprop", "-id", wid, "_NET_WM_STATE").stdout


def exec_quoted(path):
    """A path as a desktop entry's Exec key holds it (quoted only where it must be)."""
    if path and not any(c in path for c in " \t\n\"'\\><~|&;$*?#()`"):
        return path.replace("%", "%%")
    quoted = '"' + "".join("\\" + c if c in '"`$\\' else c for c in path) + '"'
    return quoted.replace("\\", "\\\\").replace("%", "%%")


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def active_window():
    return run("xdotool", "getactivewindow").stdout.strip()


class SessionBus:
    """A private D-Bus session bus, where the program's tray icon publishes itself."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()

    def call(self, dest, path, method, *args):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                               "--method", method, "--", *args],
                              capture_output=True, text=True, timeout=10, env=env)

    def name_of(self, pid):
        """The bus name of the process with that id, or None."""
        names = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.ListNames").stdout
        for name in re.findall(r"'(:[0-9.]+)'", names):
            owner = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
            if re.search(r"\buint32 %d\b" % pid, owner):
                return name
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


TRAY_PATH = "/org/ayatana/NotificationItem/com_quorvane_ostrevan"


class App:
    """One program run with its own home, data, config and runtime folders."""

    def __init__(self, root, *args, bus=None, extra_env=None):
        self.root = root
        self.out_path = os.path.join(root, "stdout.txt")
        env = dict(os.environ)
        env.update(self.env(root))
        env.update(extra_env or {})
        if bus is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([BINARY, *args], env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT)

    @staticmethod
    def env(root):
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        return {
            "HOME": root,
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_RUNTIME_DIR": runtime,
        }

    def launch_again(self, *args):
        env = dict(os.environ)
        env.update(self.env(self.root))
        return subprocess.run([BINARY, *args], env=env, capture_output=True, timeout=120)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def roles(self):
        return visible_roles(self.proc.pid)

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)
        self.out.close()


class WindowShellTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qo-window-")
        self.log = os.path.join(self.root, "data", "com.quorvane.ostrevan", "logs",
                                "Quorvane-Ostrevan.log")
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args, bus=None, extra_env=None):
        self.app = App(self.root, *args, bus=bus, extra_env=extra_env)
        return self.app

    def seed_log(self, size):
        os.makedirs(os.path.dirname(self.log), exist_ok=True)
        with open(self.log, "w") as f:
            f.write("o" * size)

    def test_splash_then_main_close_hides_second_launch_forwards(self):
        self.seed_log(40000)  # a full log is begun anew at start
        app = self.start()
        first_seen = []

        def splash_seen():
            roles = app.roles()
            if "splash" in roles:
                first_seen.append(roles)
            return bool(first_seen)

        self.assertTrue(wait_until(splash_seen, 60), app.output())
        self.assertEqual(first_seen[0], {"splash"}, "main is hidden while the splash shows")
        self.assertTrue(wait_until(lambda: app.roles() == {"main"}, 60),
                        "main replaces splash after the wait: %s" % app.roles())
        # splash is hidden, not destroyed.
        self.assertEqual(len(all_window_ids(app.proc.pid, "splash")), 1)
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 60),
                        app.output())

        with open(self.log) as f:
            self.assertNotIn("o" * 100, f.read())
        self.assertLess(os.path.getsize(self.log), 40000)

        entry = os.path.join(self.root, "config", "autostart", "Quorvane-Ostrevan.desktop")
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=%s --autostart\n" % exec_quoted(os.path.realpath(BINARY)), text)
        self.assertIn("X-GNOME-Autostart-enabled=true\n", text)

        # A close request (the window manager's close key) hides main; the program goes on.
        wid = window_id(app.proc.pid, "main")
        self.assertIsNotNone(wid)
        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", "alt+F4")
        self.assertTrue(wait_until(lambda: "main" not in app.roles(), 45), app.roles())
        time.sleep(1)
        self.assertTrue(app.running())

        # A second launch with a link hands it over (0 only once the running instance confirmed
        # it) and main stays hidden. The page ignores the link: no sign-in is waiting for it.
        second = app.launch_again("quorvane-ostrevan://auth?code=x")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertFalse(wait_until(lambda: "main" in app.roles(), 3), app.roles())

        # The same link through xdg-open without a desktop (its generic way reads the URL
        # handler's entry and runs its Exec line itself).
        env = dict(os.environ)
        env.update(App.env(self.root))
        for var in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                    "GNOME_DESKTOP_SESSION_ID", "BROWSER"):
            env.pop(var, None)
        opened = subprocess.run(["xdg-open", "quorvane-ostrevan://auth?code=y"], env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
        self.assertFalse(wait_until(lambda: "main" in app.roles(), 3), app.roles())

        # A link too long to hand over ends that launch with an error; the first keeps running
        # and keeps the socket (the next launch below still reaches it).
        second = app.launch_again("quorvane-ostrevan://auth?code=" + "x" * 100000)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(b"the arguments are too long to hand to the running instance",
                      second.stderr)
        self.assertTrue(app.running())

        # A plain second launch brings main back.
        second = app.launch_again()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_until(lambda: "main" in app.roles(), 45))
        self.assertTrue(app.running())

    def test_autostart_keeps_main_hidden_and_a_disabled_entry_stays_disabled(self):
        self.seed_log(39999)  # below the limit: kept
        entry = os.path.join(self.root, "config", "autostart", "Quorvane-Ostrevan.desktop")
        os.makedirs(os.path.dirname(entry))
        switched_off = "[Desktop Entry]\nExec=/old --autostart\nX-GNOME-Autostart-enabled=false\n"
        with open(entry, "w") as f:
            f.write(switched_off)
        app = self.start("--autostart")
        # The start's desktop entries are written (the URL handler's), the user's choice kept.
        handler = os.path.join(self.root, "data", "applications", "quorvane-ostrevan.desktop")
        self.assertTrue(wait_until(lambda: os.path.exists(handler), 60))
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 60),
                        app.output())
        self.assertEqual(read_text(entry), switched_off)
        # splash goes at once; main does not appear on its own (watched past the 3-second wait).
        self.assertTrue(wait_until(lambda: "splash" not in app.roles(), 30), app.roles())
        self.assertFalse(wait_until(lambda: "main" in app.roles(), 6), app.roles())
        self.assertTrue(app.running())
        with open(self.log) as f:
            self.assertTrue(f.read().startswith("o" * 39999))


    def state_file(self):
        return os.path.join(self.root, "data", "com.quorvane.ostrevan", "window-state.json")

    def main_shown(self, app):
        """Waits for main (after the splash) and returns its window id."""
        self.assertTrue(wait_until(lambda: window_id(app.proc.pid, "main") is not None, 60),
                        app.output())
        return window_id(app.proc.pid, "main")

    def test_main_keeps_its_size_place_and_maximized_state_across_starts(self):
        app = self.start()
        wid = self.main_shown(app)
        run("xdotool", "windowsize", wid, "1100", "760")
        run("xdotool", "windowmove", wid, "40", "30")
        kept = {"x": 40, "y": 30, "width": 1100, "height": 760, "maximized": False}
        self.assertTrue(wait_until(lambda: read_json(self.state_file()) == kept, 30),
                        read_json(self.state_file()))
        run("wmctrl", "-i", "-r", wid, "-b", "add,maximized_vert,maximized_horz")
        self.assertTrue(wait_until(lambda: read_json(self.state_file()) == dict(
            kept, maximized=True), 30), read_json(self.state_file()))
        app.stop()

        # Back maximized; unmaximized, it returns to the place and size it had.
        app = self.start()
        wid = self.main_shown(app)
        self.assertTrue(wait_until(lambda: maximized(wid), 30))
        run("wmctrl", "-i", "-r", wid, "-b", "remove,maximized_vert,maximized_horz")
        self.assertTrue(wait_until(lambda: geometry(wid) == (40, 30, 1100, 760), 30),
                        geometry(wid))
        self.assertTrue(wait_until(lambda: read_json(self.state_file()) == kept, 30),
                        read_json(self.state_file()))
        app.stop()

        # A place from a larger screen comes back wholly on this one (1280x1024).
        with open(self.state_file(), "w") as f:
            json.dump({"x": 5000, "y": -900, "width": 3000, "height": 900, "maximized": False}, f)
        app = self.start()
        wid = self.main_shown(app)
        self.assertTrue(wait_until(lambda: geometry(wid) == (0, 0, 1280, 900), 30), geometry(wid))

    def test_at_scale_two_the_window_fits_a_small_screen(self):
        # 1280x1024 at scale 2 is 640x512 logical pixels: less than the 1000x700 minimum.
        app = self.start(extra_env={"GDK_SCALE": "2"})
        wid = self.main_shown(app)
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 60), app.output())
        x, y, width, height = geometry(wid)
        self.assertGreaterEqual(x, 0)
        self.assertGreaterEqual(y, 0)
        self.assertLessEqual(x + width, 1280, geometry(wid))
        self.assertLessEqual(y + height, 1024, geometry(wid))

    @unittest.skipUnless(shutil.which("dbus-daemon") and shutil.which("gdbus"), "needs D-Bus tools")
    def test_tray_click_and_show_bring_main_back_and_quit_ends_with_zero(self):
        bus = SessionBus()
        self.addCleanup(bus.stop)
        self.addCleanup(bus.proc.stdout.close)
        app = self.start("--autostart", bus=bus)
        names = []
        self.assertTrue(wait_until(lambda: names.append(bus.name_of(app.proc.pid)) or (
            names[-1] and bus.call(names[-1], TRAY_PATH, "org.freedesktop.DBus.Properties.Get",
                                   "org.kde.StatusNotifierItem", "Title").returncode == 0), 90))
        name = names[-1]
        title = bus.call(name, TRAY_PATH, "org.freedesktop.DBus.Properties.Get",
                         "org.kde.StatusNotifierItem", "Title").stdout
        self.assertIn("'Quorvane Ostrevan'", title)
        layout = bus.call(name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu.GetLayout",
                          "0", "-1", "[]").stdout
        items = re.findall(r"\((\d+), \{'label': <'([^']*)'>\}", layout)
        self.assertEqual([label for _, label in items], ["Show Ostrevan", "Quit"], layout)
        ids = {label: item for item, label in items}
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 60))
        self.assertNotIn("main", app.roles())

        def shown_and_focused():
            wid = window_id(app.proc.pid, "main")
            return wid is not None and active_window() == wid

        # The click on the icon (the indicator's secondary activation) shows and focuses main.
        bus.call(name, TRAY_PATH, "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0")
        self.assertTrue(wait_until(shown_and_focused, 45), app.roles())

        # Hidden again by a close request, "Show Ostrevan" brings it back with the focus.
        run("xdotool", "key", "--clearmodifiers", "alt+F4")
        self.assertTrue(wait_until(lambda: "main" not in app.roles(), 45), app.roles())
        bus.call(name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu.Event",
                 ids["Show Ostrevan"], "clicked", "<0>", "0")
        self.assertTrue(wait_until(shown_and_focused, 45), app.roles())

        # "Quit" ends the program with code 0.
        bus.call(name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu.Event",
                 ids["Quit"], "clicked", "<0>", "0")
        self.assertEqual(app.proc.wait(timeout=90), 0)


def main():
    global BINARY, WM
    BINARY = os.path.abspath(sys.argv.pop(1))
    WM = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout,
                   10)
        unittest.main(verbosity=2)
    finally:
        WM.terminate()
        WM.wait(timeout=10)


if __name__ == "__main__":
    main()
