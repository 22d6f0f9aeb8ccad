"""What the benchmarks share: private Dovecot servers on 127.0.0.1, the generated corpus, reading a
mailbox back, building quorvane-invoke, and running a tool with its time and memory measured.
"""
import base64
import contextlib
import hashlib
import imaplib
import json
import os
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


def add_corpus_options(ap):
    """The options every benchmark takes: the tool to run, the corpus and the servers."""
    ap.add_argument("--invoke", help="path of quorvane-invoke (default: find or build it)")
    ap.add_argument("--messages", type=int, default=3000)
    ap.add_argument("--big", type=int, default=4, help="messages of 3-8 MB among them")
    ap.add_argument("--attach-share", type=float, default=0.15)
    ap.add_argument("--fsync", default="optimized", choices=("never", "optimized", "always"))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--delay-ms", type=float, default=0.0,
                    help="reach every server through a proxy that delays each way by this much")
    ap.add_argument("--all", action="store_true",
                    help="run fsync optimized, fsync never, and fsync optimized with 5 ms each "
                         "way (--fsync and --delay-ms are then ignored)")


ALL_SETTINGS = (("optimized", 0.0), ("never", 0.0), ("optimized", 5.0))


def settings(a):
    """(mail_fsync, delay in ms each way) of every run the options ask for."""
    return ALL_SETTINGS if a.all else ((a.fsync, a.delay_ms),)


def setting_label(fsync, delay_ms):
    return f"fsync {fsync}" + (f", {delay_ms:g} ms each way" if delay_ms else "")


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

    # The port the tools under test connect to (a delay proxy's, when there is one); seeding
    # and checking always go to the server itself.
    client_port = property(lambda self: getattr(self, "_client_port", self.port))

    def stop(self):
        subprocess.run(["doveadm", "-c", self.conf, "stop"], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def login(self, user):
        c = imaplib.IMAP4("127.0.0.1", self.port)
        c.login(user, PASSWORD)
        return c


class DelayProxy:
    """bench/delay_proxy.py in front of `server`: from now on the tools under test reach the
    server through it (server.client_port)."""

    def __init__(self, server, delay_ms):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "bench", "delay_proxy.py"),
             "--target", str(server.port), "--delay-ms", str(delay_ms)],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("the delay proxy did not start")
        server._client_port = int(line.split()[-1])

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_servers(scratch, servers, names_users, fsync, delay_ms):
    """One Dovecot per (name, users), each behind a delay proxy when `delay_ms`; everything
    started goes into `servers` to be stopped at the end."""
    started = []
    for name, users in names_users:
        server = Dovecot(scratch, name, users, fsync)
        servers.append(server)
        if delay_ms:
            servers.append(DelayProxy(server, delay_ms))
        started.append(server)
    return started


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


def strip_tuid(msg, eol=b"\r\n"):
    """mbsync adds its own tracking header line "X-TUID: ..." to the header of every copy."""
    end = msg.find(eol + eol)
    at = msg.find(eol + b"X-TUID: ", 0, end if end >= 0 else len(msg))
    if at < 0:
        return msg
    line_end = msg.find(eol, at + len(eol))
    return msg[:at] + msg[line_end:]


def mailbox_messages(server, user):
    """folder -> every message's bytes, in UID order; folders without messages left out."""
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
        found = [item[1] for item in data if isinstance(item, tuple)]
        if found:
            out[name] = found
    c.logout()
    return out


def sha256_by_folder(messages, transform=lambda m: m):
    """folder -> sorted SHA-256 of every message (after `transform`)."""
    return {folder: sorted(hashlib.sha256(transform(m)).hexdigest() for m in found)
            for folder, found in messages.items()}


def digests(server, user, tuid=False):
    """folder -> sorted list of SHA-256 of every message's bytes."""
    return sha256_by_folder(mailbox_messages(server, user), strip_tuid if tuid else lambda m: m)


def run_measured(cmd, env, scratch):
    """Runs `cmd` under bench/reaper.py until it and every process it started have ended (a child it
    leaves running is waited for too). Returns wall time, peak resident memory in MB (the peaks of all processes
    added up: those that run side by side never hold more together), CPU seconds of them all,
    exit code, output, error output and (peak MB, CPU seconds) of each process (the command's own
    first)."""
    paths = [os.path.join(scratch, n) for n in ("run.out", "run.err", "run.json")]
    subprocess.run([sys.executable, "-I", "-S", os.path.join(ROOT, "bench", "reaper.py"),
                    paths[2], paths[0], paths[1], "--", *cmd], env=env, check=True)
    with open(paths[2]) as f:
        r = json.load(f)
    procs = sorted(r["processes"], key=lambda p: not p["main"])
    peaks = [(p["rss_kb"] / 1024.0, p["cpu"]) for p in procs]
    with open(paths[0], "rb") as f:
        out = f.read().decode(errors="replace")
    with open(paths[1], "rb") as f:
        err = f.read().decode(errors="replace")
    return (r["elapsed"], sum(p for p, _ in peaks), sum(c for _, c in peaks), r["code"], out, err,
            peaks)


def find_invoke(targets=("quorvane-invoke",)):
    """A Release build of quorvane-invoke of its own (build/bench), made when missing, with any
    further `targets` (such as the converter beside it)."""
    build = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQO_BUILD_TESTS=OFF", "-DQO_BUILD_SHELL=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", *targets, "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "quorvane-invoke")


def plain_filters(source_user, target_user, target_path):
    """The filters argument of a run without any filter: every message, the folder tree kept."""
    return {
        "removeDuplicates": False, "excludeAttachments": False,
        "excludeEmptyFolders": False, "namingConvention": "", "isDateFilterEnabled": False,
        "dateFrom": None, "dateTo": None, "searchFrom": "", "searchTo": "",
        "searchSubject": "", "combineIntoSingleFile": False, "splitPstMbox": False,
        "splitSizeBytes": 0, "maintainFolderTree": True, "deltaMigration": False,
        "sourceUser": source_user, "targetUser": target_user, "targetPath": target_path}


def mbsync_imap_store(name, server, user):
    """An mbsync IMAPStore section for an account of one of our Dovecot servers."""
    return f"""IMAPStore {name}
Host 127.0.0.1
Port {server.client_port}
User {user}
Pass {PASSWORD}
SSLType None
AuthMechs LOGIN

"""


def run_mbsync(scratch, src, near_store):
    """mbsync from the account "src" of `src` into `near_store` (a store section named "near"):
    Sync Pull, Create Near, its defaults otherwise (pipelining, FSync yes). Ends the benchmark when
    it fails; else returns (seconds, peak MB, CPU seconds)."""
    rc = os.path.join(scratch, "mbsyncrc")
    state = os.path.join(scratch, "mbsync-state") + "/"
    os.makedirs(state)
    with open(rc, "w") as f:
        f.write(mbsync_imap_store("src", src, "src") + near_store)
        f.write(f"""Channel bench
Far :src:
Near :near:
Patterns *
Create Near
Sync Pull
Expunge None
SyncState {state}
""")
    t, rss, cpu, code, out, err, _ = run_measured(
        ["mbsync", "-q", "-c", rc, "bench"], dict(os.environ), scratch)
    if code != 0:
        sys.exit(f"mbsync failed ({code}): {out}{err}")
    return t, rss, cpu


def measured_row(setting, tool, run, messages, mb, bound=None, peaks=None):
    """One line of the results table: `run` is (seconds, peak MB, CPU seconds); `bound` the
    peak-memory bound in MB where one applies, `peaks` the peaks of each process."""
    t, rss, cpu = run
    return {"setting": setting, "tool": tool, "seconds": t, "msg/s": messages / t,
            "MB/s": mb / t, "peak MB": rss, "bound MB": bound, "CPU s": cpu, "peaks": peaks}


def print_table(rows):
    print(f"\n{'setting':<30} {'tool':<12} {'seconds':>8} {'msg/s':>8} {'MB/s':>7} "
          f"{'peak MB':>8} {'bound MB':>9} {'CPU s':>6}")
    for r in rows:
        bound = f"{r['bound MB']:9.1f}" if r["bound MB"] is not None else f"{'':>9}"
        print(f"{r['setting']:<30} {r['tool']:<12} {r['seconds']:8.2f} {r['msg/s']:8.1f} "
              f"{r['MB/s']:7.2f} {r['peak MB']:8.1f} {bound} {r['CPU s']:6.2f}")
        if r["peaks"] and len(r["peaks"]) > 1:
            each = " + ".join(f"{p:.1f}" for p, _ in r["peaks"])
            cpu = " + ".join(f"{c:.2f}" for _, c in r["peaks"])
            print(f"{'':<30} {'':<12} each process: peak MB {each}, CPU s {cpu}")


def print_ratios(rows, goal):
    """For each setting and each of our rows: ours/mbsync in messages per second against the
    `goal` ratio, and our peak memory against its bound. Returns whether every goal was met."""
    met_all = True
    print()
    for setting in dict.fromkeys(r["setting"] for r in rows):
        mine = [r for r in rows if r["setting"] == setting]
        peer = next(r for r in mine if r["tool"] == "mbsync")
        for r in mine:
            if r is peer:
                continue
            ratio = r["msg/s"] / peer["msg/s"]
            fast = ratio >= goal
            small = r["bound MB"] is None or r["peak MB"] <= r["bound MB"]
            met_all = met_all and fast and small
            bound = "" if r["bound MB"] is None else \
                f" (bound {r['bound MB']:.1f} MB: {'met' if small else 'NOT met'})"
            print(f"{setting:<30} {r['tool']:<12} ratio {ratio:5.2f} "
                  f"(goal {goal:.1f}: {'met' if fast else 'NOT met'}), "
                  f"peak {r['peak MB']:.1f} MB{bound}")
    return met_all


def run_and_report(a, invoke, run_setting, goal, checked):
    """Runs `run_setting(a, invoke, fsync, delay_ms)` for every chosen setting, prints the table and
    the ratios, and exits 0 when every copy checked out (`checked` names the check), else 1."""
    rows, ok = [], True
    for fsync, delay_ms in settings(a):
        got, same = run_setting(a, invoke, fsync, delay_ms)
        rows += got
        ok = ok and same
    print_table(rows)
    print_ratios(rows, goal)
    print(f"{checked}: " + ("yes" if ok else "NO"))
    sys.exit(0 if ok else 1)


MEMORY_ALLOWANCE_MB = 40.0


def memory_bound_mb(messages):
    """The peak-memory bound: the largest message plus 40 MB (in MB of 2^20 bytes, the unit of
    the peaks)."""
    return max(len(m) for found in messages.values() for m in found) / 2**20 + MEMORY_ALLOWANCE_MB


@contextlib.contextmanager
def bench_scratch(keep):
    """A scratch folder and a list to put the started servers in: the servers are stopped and the
    folder removed (unless `keep`) however the run ends."""
    scratch = tempfile.mkdtemp(prefix="qo-bench-")
    os.chmod(scratch, 0o755)  # Dovecot's auth process reads the passwd files as its own user
    servers = []
    try:
        yield scratch, servers
    finally:
        for s in servers:
            s.stop()
        if not keep:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print(f"scratch kept in {scratch}")
