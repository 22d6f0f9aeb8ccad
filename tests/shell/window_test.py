#!/usr/bin/env python3
"""The real window shell under Xvfb with openbox.

Usage: window_test.py PATH_TO_BINARY   (run inside xvfb-run)

Each scenario starts the program with private XDG folders and watches its windows through the X
server (by their WM_WINDOW_ROLE, "main" or "splash"). Every wait is bounded.
"""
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

    def __init__(self, root, *args, bus=None):
        self.root = root
        self.out_path = os.path.join(root, "stdout.txt")
        env = dict(os.environ)
        env.update(self.env(root))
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
        return subprocess.run([BINARY, *args], env=env, capture_output=True, timeout=60)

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

    def start(self, *args, bus=None):
        self.app = App(self.root, *args, bus=bus)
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

        self.assertTrue(wait_until(splash_seen, 20), app.output())
        self.assertEqual(first_seen[0], {"splash"}, "main is hidden while the splash shows")
        self.assertTrue(wait_until(lambda: app.roles() == {"main"}, 20),
                        "main replaces splash after the wait: %s" % app.roles())
        # splash is hidden, not destroyed.
        self.assertEqual(len(all_window_ids(app.proc.pid, "splash")), 1)
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 20),
                        app.output())

        with open(self.log) as f:
            self.assertNotIn("o" * 100, f.read())
        self.assertLess(os.path.getsize(self.log), 40000)

        entry = os.path.join(self.root, "config", "autostart", "Quorvane-Ostrevan.desktop")
        with open(entry) as f:
            text = f.read()
        self.assertIn('Exec="%s" --autostart\n' % os.path.realpath(BINARY), text)
        self.assertIn("X-GNOME-Autostart-enabled=true\n", text)

        # A close request (the window manager's close key) hides main; the program goes on.
        wid = window_id(app.proc.pid, "main")
        self.assertIsNotNone(wid)
        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", "alt+F4")
        self.assertTrue(wait_until(lambda: "main" not in app.roles(), 15), app.roles())
        time.sleep(1)
        self.assertTrue(app.running())

        # A second launch with a link hands it over (0 only once the running instance confirmed
        # it) and main stays hidden. The page ignores the link: no sign-in is waiting for it.
        second = app.launch_again("quorvane-ostrevan://auth?code=x")
        self.assertEqual(second.returncode, 0, second.stderr)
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
        self.assertTrue(wait_until(lambda: "main" in app.roles(), 15))
        self.assertTrue(app.running())

    def test_autostart_keeps_main_hidden_and_entry_is_rewritten(self):
        self.seed_log(39999)  # below the limit: kept
        entry = os.path.join(self.root, "config", "autostart", "Quorvane-Ostrevan.desktop")
        os.makedirs(os.path.dirname(entry))
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nHidden=true\nX-GNOME-Autostart-enabled=false\n")
        app = self.start("--autostart")
        self.assertTrue(wait_until(lambda: "--autostart" in read_text(entry), 20))
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 20),
                        app.output())
        # splash goes at once; main does not appear on its own (watched past the 3-second wait).
        self.assertTrue(wait_until(lambda: "splash" not in app.roles(), 10), app.roles())
        self.assertFalse(wait_until(lambda: "main" in app.roles(), 6), app.roles())
        self.assertTrue(app.running())
        with open(self.log) as f:
            self.assertTrue(f.read().startswith("o" * 39999))


    @unittest.skipUnless(shutil.which("dbus-daemon") and shutil.which("gdbus"), "needs D-Bus tools")
    def test_tray_click_and_show_bring_main_back_and_quit_ends_with_zero(self):
        bus = SessionBus()
        self.addCleanup(bus.stop)
        self.addCleanup(bus.proc.stdout.close)
        app = self.start("--autostart", bus=bus)
        names = []
        self.assertTrue(wait_until(lambda: names.append(bus.name_of(app.proc.pid)) or (
            names[-1] and bus.call(names[-1], TRAY_PATH, "org.freedesktop.DBus.Properties.Get",
                                   "org.kde.StatusNotifierItem", "Title").returncode == 0), 30))
        name = names[-1]
        title = bus.call(name, TRAY_PATH, "org.freedesktop.DBus.Properties.Get",
                         "org.kde.StatusNotifierItem", "Title").stdout
        self.assertIn("'Quorvane Ostrevan'", title)
        layout = bus.call(name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu.GetLayout",
                          "0", "-1", "[]").stdout
        items = re.findall(r"\((\d+), \{'label': <'([^']*)'>\}", layout)
        self.assertEqual([label for _, label in items], ["Show Ostrevan", "Quit"], layout)
        ids = {label: item for item, label in items}
        self.assertTrue(wait_until(lambda: PAGE_STARTED in app.output(), 20))
        self.assertNotIn("main", app.roles())

        def shown_and_focused():
            wid = window_id(app.proc.pid, "main")
            return wid is not None and active_window() == wid

        # The click on the icon (the indicator's secondary activation) shows and focuses main.
        bus.call(name, TRAY_PATH, "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0")
        self.assertTrue(wait_until(shown_and_focused, 15), app.roles())

        # Hidden again by a close request, "Show Ostrevan" brings it back with the focus.
        run("xdotool", "key", "--clearmodifiers", "alt+F4")
        self.assertTrue(wait_until(lambda: "main" not in app.roles(), 15), app.roles())
        bus.call(name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu.Event",
                 ids["Show Ostrevan"], "clicked", "<0>", "0")
        self.assertTrue(wait_until(shown_and_focused, 15), app.roles())

        # "Quit" ends the program with code 0.
        bus.call(name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu.Event",
                 ids["Quit"], "clicked", "<0>", "0")
        self.assertEqual(app.proc.wait(timeout=30), 0)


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
