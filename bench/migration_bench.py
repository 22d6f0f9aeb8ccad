#!/usr/bin/env python3
"""Migration throughput benchmark: this program against mbsync on two private Dovecot servers.

Starts a source and a target Dovecot on 127.0.0.1 (same settings on both, fsync chosen by
--fsync), seeds the source with a generated corpus (small messages, a share with attachments, a
few of several MB, nested folders), then migrates it with quorvane-invoke run_migration and with
mbsync (pipelining on, its default) into two fresh accounts of the target, one after the other.
Every target must hold exactly the source's messages (a SHA-256 per message body, per folder).
Prints messages per second, MB per second and peak memory for each, and the ratio ours/mbsync.

Usage: bench/migration_bench.py [--invoke PATH] [--messages N] [--big N] [--seed N] [--keep]
Needs: dovecot-imapd, isync (mbsync), python3. Run as root (Dovecot's mail folders belong to the
dovecot user).
"""
import argparse
import hashlib
import imaplib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["INBOX", "Archive", "Archive/2023", "Archive/2024", "Projects/Alpha",
           "Projects/Alpha/Notes", "Projects/Beta", "Lists/dev"]
PASSWORD = "bench-pass"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dovecot:
    def __init__(self, root, name, users, fsync):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.port = free_port()
        mail = os.path.join(self.dir, "mail")
        os.makedirs(mail)
        shutil.chown(mail, "dovecot", "dovecot")
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            for u in users:
                f.write(f"{u}:{{PLAIN}}{PASSWORD}\n")
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(f"""base_dir = {self.dir}/run
instance_name = bench-{name}-{os.getpid()}
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = plain login
mail_location = maildir:{mail}/%u:LAYOUT=fs
mail_uid = dovecot
mail_gid = dovecot
first_valid_uid = 1
mail_fsync = {fsync}
log_path = {self.dir}/dovecot.log
namespace inbox {{
  inbox = yes
  separator = /
}}
passdb {{
  driver = passwd-file
  args = {passwd}
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={mail}/%u
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
service imap {{
  process_limit = 64
}}
""")
        subprocess.run(["dovecot", "-c", self.conf], check=True)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"dovecot {name} did not start")

    def stop(self):
        subprocess.run(["doveadm", "-c", self.conf, "stop"], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def login(self, user):
        c = imaplib.IMAP4("127.0.0.1", self.port)
        c.login(user, PASSWORD)
        return c


def make_message(rng, i, kind):
    lines = [f"From: Sender {i % 97} <sender{i % 97}@example.org>",
             f"To: Receiver <receiver@example.net>",
             f"Subject: Benchmark message {i}",
             f"Date: Mon, 04 Mar 2024 {i % 24:02}:{i % 60:02}:00 +0000",
             f"Message-ID: <bench-{i}-{rng.getrandbits(32)}@example.org>",
             "MIME-Version: 1.0"]
    text = "\r\n".join(
        " ".join(rng.choice(("alpha", "beta", "gamma", "delta", "mail", "copy", "folder"))
                 for _ in range(12)) for _ in range(rng.randint(10, 60)))
    if kind == "plain":
        lines.append("Content-Type: text/plain; charset=utf-8")
        return ("\r\n".join(lines) + "\r\n\r\n" + text + "\r\n").encode()
    size = rng.randint(20_000, 200_000) if kind == "attach" else rng.randint(3_000_000, 8_000_000)
    payload = rng.randbytes(size * 3 // 4)
    import base64
    b64 = base64.encodebytes(payload).replace(b"\n", b"\r\n")
    lines.append('Content-Type: multipart/mixed; boundary="b-bench"')
    head = "\r\n".join(lines) + "\r\n\r\n"
    body = (f"--b-bench\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{text}\r\n"
            f"--b-bench\r\nContent-Type: application/octet-stream; name=\"data{i}.bin\"\r\n"
            f"Content-Transfer-Encoding: base64\r\n"
            f"Content-Disposition: attachment; filename=\"data{i}.bin\"\r\n\r\n")
    return head.encode() + body.encode() + b64 + b"\r\n--b-bench--\r\n"


def seed(server, user, count, big, attach_share, rng):
    c = server.login(user)
    for f in FOLDERS:
        if f != "INBOX":
            c.create(f'"{f}"')
    total_bytes = 0
    big_at = set(rng.sample(range(count), big))
    for i in range(count):
        kind = "big" if i in big_at else ("attach" if rng.random() < attach_share else "plain")
        msg = make_message(rng, i, kind)
        total_bytes += len(msg)
        folder = FOLDERS[i % len(FOLDERS)]
        typ, data = c.append(f'"{folder}"', None, None, msg)
        if typ != "OK":
            raise RuntimeError(f"seed append failed: {data}")
    c.logout()
    return total_bytes


def strip_tuid(msg):
    """mbsync adds its own tracking header line "X-TUID: ..." to the header of every copy."""
    end = msg.find(b"\r\n\r\n")
    at = msg.find(b"\r\nX-TUID: ", 0, end if end >= 0 else len(msg))
    if at < 0:
        return msg
    eol = msg.find(b"\r\n", at + 2)
    return msg[:at] + msg[eol:]


def digests(server, user, tuid=False):
    """folder -> sorted list of SHA-256 of every message's bytes."""
    c = server.login(user)
    typ, listing = c.list()
    out = {}
    for raw in listing:
        line = raw.decode()
        if "\\Noselect" in line or "\\NonExistent" in line:
            continue
        name = line.rsplit(" ", 1)[1].strip('"') if not line.endswith('"') else \
            line[line.rstrip('"').rfind('"') + 1:-1]
        typ, _ = c.select(f'"{name}"', readonly=True)
        if typ != "OK":
            continue
        typ, data = c.uid("FETCH", "1:*", "(BODY.PEEK[])")
        hashes = []
        for item in data:
            if isinstance(item, tuple):
                hashes.append(hashlib.sha256(strip_tuid(item[1]) if tuid else item[1]).hexdigest())
        if hashes:
            out[name] = sorted(hashes)
    c.logout()
    return out


def run_measured(cmd, env, scratch):
    """Wall time, peak resident memory in MB (GNU time's %M), exit code, output."""
    rss_file = os.path.join(scratch, "rss")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", rss_file] + cmd, env=env,
                          capture_output=True)
    elapsed = time.monotonic() - start
    with open(rss_file) as f:
        user, system, rss_kb = (float(x) for x in f.read().strip().splitlines()[-1].split())
    return (elapsed, rss_kb / 1024.0, user + system, proc.returncode,
            proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))


def find_invoke():
    """A Release build of quorvane-invoke of its own (build/bench), made when missing."""
    build = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQO_BUILD_TESTS=OFF", "-DQO_BUILD_SHELL=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "quorvane-invoke", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "quorvane-invoke")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--invoke", help="path of quorvane-invoke (default: find or build it)")
    ap.add_argument("--messages", type=int, default=3000)
    ap.add_argument("--big", type=int, default=4, help="messages of 3-8 MB among them")
    ap.add_argument("--attach-share", type=float, default=0.15)
    ap.add_argument("--fsync", default="optimized", choices=("never", "optimized", "always"))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    a = ap.parse_args()

    invoke = a.invoke or find_invoke()
    rng = random.Random(a.seed)
    scratch = tempfile.mkdtemp(prefix="qo-bench-")
    os.chmod(scratch, 0o755)  # Dovecot's auth process reads the passwd files as its own user
    servers = []
    try:
        src = Dovecot(scratch, "source", ["src"], a.fsync)
        servers.append(src)
        dst = Dovecot(scratch, "target", ["ours", "mbsync"], a.fsync)
        servers.append(dst)
        print(f"seeding {a.messages} messages into {len(FOLDERS)} folders ...", flush=True)
        total_bytes = seed(src, "src", a.messages, a.big, a.attach_share, rng)
        expected = digests(src, "src")
        mb = total_bytes / 1e6
        print(f"corpus: {a.messages} messages, {mb:.1f} MB", flush=True)

        results = {}

        # This program, through the headless driver.
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "xdg"))
        args = {
            "sourceServer": "127.0.0.1", "sourcePort": src.port, "sourceUser": "src",
            "sourcePass": PASSWORD, "sourceSsl": False,
            "targetServer": "127.0.0.1", "targetPort": dst.port, "targetUser": "ours",
            "targetPass": PASSWORD, "targetSsl": False,
            "folders": FOLDERS, "targetLabel": "",
            "filters": {
                "removeDuplicates": False, "excludeAttachments": False,
                "excludeEmptyFolders": False, "namingConvention": "", "isDateFilterEnabled": False,
                "dateFrom": None, "dateTo": None, "searchFrom": "", "searchTo": "",
                "searchSubject": "", "combineIntoSingleFile": False, "splitPstMbox": False,
                "splitSizeBytes": 0, "maintainFolderTree": True, "deltaMigration": False,
                "sourceUser": "src", "targetUser": "ours", "targetPath": None},
        }
        t, rss, cpu, code, out, err = run_measured([invoke, "run_migration", json.dumps(args)], env, scratch)
        if code != 0:
            sys.exit(f"quorvane-invoke failed ({code}): {out}{err}")
        results["ours"] = (t, rss, cpu)

        # mbsync, pipelining on (its default depth is unlimited).
        rc = os.path.join(scratch, "mbsyncrc")
        state = os.path.join(scratch, "mbsync-state") + "/"
        os.makedirs(state)
        with open(rc, "w") as f:
            f.write(f"""IMAPStore src
Host 127.0.0.1
Port {src.port}
User src
Pass {PASSWORD}
SSLType None
AuthMechs LOGIN

IMAPStore dst
Host 127.0.0.1
Port {dst.port}
User mbsync
Pass {PASSWORD}
SSLType None
AuthMechs LOGIN

Channel bench
Far :src:
Near :dst:
Patterns *
Create Near
Sync Pull
Expunge None
SyncState {state}
""")
        t, rss, cpu, code, out, err = run_measured(["mbsync", "-q", "-c", rc, "bench"], dict(os.environ), scratch)
        if code != 0:
            sys.exit(f"mbsync failed ({code}): {out}{err}")
        results["mbsync"] = (t, rss, cpu)

        ok = True
        for user in ("ours", "mbsync"):
            got = digests(dst, user, tuid=(user == "mbsync"))
            if got != expected:
                ok = False
                missing = {k: len(v) for k, v in expected.items() if got.get(k) != v}
                print(f"MISMATCH in target of {user}: folders differing {missing}", flush=True)

        print(f"\n{'tool':<8} {'seconds':>9} {'msg/s':>9} {'MB/s':>8} {'peak MB':>9} {'CPU s':>7}")
        for name, (t, rss, cpu) in results.items():
            print(f"{name:<8} {t:9.2f} {a.messages / t:9.1f} {mb / t:8.2f} {rss:9.1f} {cpu:7.2f}")
        ratio = results["mbsync"][0] / results["ours"][0]
        print(f"\nratio ours/mbsync (messages per second): {ratio:.2f}")
        print("targets identical to source: " + ("yes" if ok else "NO"))
        sys.exit(0 if ok else 1)
    finally:
        for s in servers:
            s.stop()
        if not a.keep:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print(f"scratch kept in {scratch}")


if __name__ == "__main__":
    main()
