#!/usr/bin/env python3
"""`cmake --install` into a staging folder (DESTDIR) under two prefixes, one with a blank.

Usage: install_test.py BUILD_DIR LOCATE_CONVERTER

Checks that the program, its converter, the launcher entry and the icons land in their XDG places,
that desktop-file-validate accepts the entry and that it starts the installed program, and that the
installed program's converter lookup (the export's own) finds the installed converter, which runs.
"""
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = None
LOCATE = None
ENTRY = "share/applications/com.quorvane.ostrevan.desktop"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def desktop_entry(path):
    """The [Desktop Entry] group as a dict."""
    values, group = {}, None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line:
                key, value = line.split("=", 1)
                values[key.strip()] = value.strip()
    return values


def exec_argv(value):
    """The argument list of an Exec value: string escapes first, then the quoting rules."""
    unescaped = value.replace("\\\\", "\\")
    return [a.replace("%%", "%") for a in shlex.split(unescaped)]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class InstallTest(unittest.TestCase):
    def install(self, prefix):
        stage = tempfile.mkdtemp(prefix="qo-install-")
        self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
        env = dict(os.environ, DESTDIR=stage)
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env,
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return stage + prefix

    def test_program_converter_launcher_and_icons_in_their_places(self):
        for prefix in ["/usr/local", "/opt/Quorvane Ostrevan"]:
            with self.subTest(prefix=prefix):
                root = self.install(prefix)
                program = os.path.join(root, "bin", "quorvane-ostrevan")
                converter = os.path.join(root, "libexec", "quorvane-ostrevan", "email-converter")
                for path in (program, converter):
                    self.assertTrue(os.access(path, os.X_OK), path)

                entry = os.path.join(root, ENTRY)
                valid = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                       text=True, timeout=60)
                self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
                self.assertEqual(valid.stdout.strip(), "", "no warnings either")
                values = desktop_entry(entry)
                # The final path, not the staging folder's; a launcher entry users see.
                self.assertEqual(exec_argv(values["Exec"]),
                                 [os.path.join(prefix, "bin", "quorvane-ostrevan")])
                self.assertEqual(values.get("Type"), "Application")
                self.assertNotIn(values.get("NoDisplay"), ("true",))
                self.assertNotIn(values.get("Hidden"), ("true",))
                icon = values["Icon"]

                hicolor = os.path.join(root, "share", "icons", "hicolor")
                self.assertTrue(os.path.isfile(os.path.join(hicolor, "scalable", "apps",
                                                            icon + ".svg")))
                for size in ICON_SIZES:
                    png = os.path.join(hicolor, "%dx%d" % (size, size), "apps", icon + ".png")
                    self.assertEqual(png_size(png), (size, size), png)

                # The installed program's converter lookup lands on the installed converter.
                found = subprocess.run([LOCATE, program], capture_output=True, text=True,
                                       timeout=60)
                self.assertEqual(found.returncode, 0, found.stderr)
                self.assertEqual(os.path.realpath(found.stdout.rstrip("\n")),
                                 os.path.realpath(converter))
                # And that converter runs: it says "ready" before reading its input.
                ready = subprocess.run([converter], stdin=subprocess.DEVNULL, capture_output=True,
                                       text=True, timeout=120)
                self.assertIn('"ready"', ready.stdout.splitlines()[0] if ready.stdout else "",
                              ready.stdout + ready.stderr)


def main():
    global BUILD, LOCATE
    BUILD = os.path.abspath(sys.argv.pop(1))
    LOCATE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
