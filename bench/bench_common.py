"""What the benchmarks share: private Dovecot servers on 127.0.0.1 (configured by the test
fixture's writer), the generated mailbox shapes, reading what a tool wrote back from disk, building
quorvane-invoke, running a tool with its time and memory measured, and the interleaved pairs with
their medians and ranges.
"""
import base64
import contextlib
import hashlib
import imaplib
import json
import os
import pwd
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "dovecot"))
import dovecot_fixture  # noqa: E402  (the one Dovecot config writer, shared with the tests)

PASSWORD = "bench-pass"
STANDARD_FOLDERS = ["INBOX", "Archive", "Archive/2023", "Archive/2024", "Projects/Alpha",
                    "Projects/Alpha/Notes", "Projects/Beta", "Lists/dev"]
MEMORY_ALLOWANCE_MB = 40.0
MiB = 2**20


# ---------------------------------------------------------------------------------------------
# Servers


class Dovecot:
    """A private Dovecot on a free loopback port with `users` (all with PASSWORD), mail_fsync as
    given (Dovecot's own default is "optimized")."""

    def __init__(self, root, name, users, fsync="optimized"):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.conf = None
        for _ in range(3):  # a free port may be taken by another process before Dovecot binds it
            self.port = dovecot_fixture.free_port()
            self.conf = dovecot_fixture.write_config(
                self.dir, {u: PASSWORD for u in users}, self.port, fsync=fsync,
                label=f"bench-{name}")
            started = subprocess.run(["dovecot", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL).returncode == 0
            if started and dovecot_fixture.wait_for_port(self.port):
                return
            self.stop()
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

    def user_dir(self, user):
        """The user's Maildir++ tree (LAYOUT=fs): INBOX at the top, each folder a directory."""
        return os.path.join(self.dir, "mail", user)

    def drop_user(self, user):
        shutil.rmtree(self.user_dir(user), ignore_errors=True)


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


def start_servers(scratch, servers, names_users, round_trip_ms, fsync="optimized"):
    """One Dovecot per (name, users) with mail_fsync `fsync`, each behind a delay proxy of half
    the round trip each way when `round_trip_ms`; everything started goes into `servers` to be
    stopped at the end."""
    started = []
    for name, users in names_users:
        server = Dovecot(scratch, name, users, fsync)
        servers.append(server)
        if round_trip_ms:
            servers.append(DelayProxy(server, round_trip_ms / 2))
        started.append(server)
    return started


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
        for s in reversed(servers):
            s.stop()
        if not keep:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print(f"scratch kept in {scratch}")


# ---------------------------------------------------------------------------------------------
# Mailbox shapes

WORDS = ("alpha", "beta", "gamma", "delta", "mail", "copy", "folder")


def text_body(rng):
    return "\r\n".join(" ".join(rng.choice(WORDS) for _ in range(12))
                       for _ in range(rng.randint(10, 60)))


def headers(rng, i):
    return [f"From: Sender {i % 97} <sender{i % 97}@example.org>",
            "To: Receiver <receiver@example.net>",
            f"Subject: Benchmark message {i}",
            f"Date: Mon, 04 Mar 2024 {i % 24:02}:{i % 60:02}:00 +0000",
            f"Message-ID: <bench-{i}-{rng.getrandbits(32)}@example.org>",
            "MIME-Version: 1.0"]


def plain_message(rng, i):
    lines = headers(rng, i) + ["Content-Type: text/plain; charset=utf-8"]
    return ("\r\n".join(lines) + "\r\n\r\n" + text_body(rng) + "\r\n").encode()


def attachment_message(rng, i, size, whole=False):
    """A text part and a base64 attachment of `size` * 3/4 random bytes (about `size` bytes of
    base64), or, when `whole`, of the size that makes the message `size` bytes."""
    lines = headers(rng, i) + ['Content-Type: multipart/mixed; boundary="b-bench"']
    text = text_body(rng)
    head = ("\r\n".join(lines) + "\r\n\r\n"
            f"--b-bench\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{text}\r\n"
            f"--b-bench\r\nContent-Type: application/octet-stream; name=\"data{i}.bin\"\r\n"
            f"Content-Transfer-Encoding: base64\r\n"
            f"Content-Disposition: attachment; filename=\"data{i}.bin\"\r\n\r\n").encode()
    tail = b"\r\n--b-bench--\r\n"
    # base64.encodebytes makes lines of 76 characters: 78 bytes with CRLF for 57 bytes of data
    payload = rng.randbytes(max(0, size - len(head) - len(tail)) * 57 // 78 if whole else
                            size * 3 // 4)
    b64 = base64.encodebytes(payload).replace(b"\n", b"\r\n")
    return head + b64 + tail


@dataclass
class Corpus:
    name: str
    label: str
    folders: list
    messages: dict = field(default_factory=dict)  # folder -> list of message bytes

    def add(self, folder, msg):
        self.messages.setdefault(folder, []).append(msg)

    @property
    def count(self):
        return sum(len(m) for m in self.messages.values())

    @property
    def total_mb(self):
        return sum(len(m) for found in self.messages.values() for m in found) / 1e6

    @property
    def largest_mib(self):
        return max(len(m) for found in self.messages.values() for m in found) / MiB

    @property
    def memory_bound_mib(self):
        """The peak-memory bound: the largest message plus 40 MB (MiB, the unit of the peaks)."""
        return self.largest_mib + MEMORY_ALLOWANCE_MB


def standard_corpus(rng, scale):
    """3000 messages over 8 nested folders: 15 % with an attachment of 20-200 kB, 4 of 3-8 MB."""
    count = max(8, int(3000 * scale))
    c = Corpus("standard", f"{count} messages in 8 folders", STANDARD_FOLDERS)
    big_at = set(rng.sample(range(count), 4))
    for i in range(count):
        if i in big_at:
            msg = attachment_message(rng, i, rng.randint(3_000_000, 8_000_000))
        elif rng.random() < 0.15:
            msg = attachment_message(rng, i, rng.randint(20_000, 200_000))
        else:
            msg = plain_message(rng, i)
        c.add(STANDARD_FOLDERS[i % len(STANDARD_FOLDERS)], msg)
    return c


def many_folders_corpus(rng, scale):
    """200 folders of 20 messages each (15 % with an attachment of 20-200 kB)."""
    n = max(2, int(200 * scale))
    folders = [f"Box {k:03}" for k in range(n)]
    c = Corpus("folders", f"{n} folders x 20 messages", folders)
    for k, folder in enumerate(folders):
        for j in range(20):
            i = k * 20 + j
            c.add(folder, attachment_message(rng, i, rng.randint(20_000, 200_000))
                  if rng.random() < 0.15 else plain_message(rng, i))
    return c


def one_folder_corpus(rng, scale):
    """One folder of 30 000 short text messages."""
    count = max(10, int(30_000 * scale))
    c = Corpus("one-folder", f"one folder of {count} messages", ["Archive"])
    for i in range(count):
        c.add("Archive", plain_message(rng, i))
    return c


def big_corpus(rng, scale):
    """Two big messages (50 and 150 MiB) among 8 short ones, in INBOX."""
    c = Corpus("big", f"{50 * scale:.0f} and {150 * scale:.0f} MiB messages (+ 8 short)",
               ["INBOX"])
    for i in range(8):
        c.add("INBOX", plain_message(rng, i))
    for i, mib in ((8, 50), (9, 150)):
        c.add("INBOX", attachment_message(rng, i, int(mib * MiB * scale), whole=True))
    return c


def attachments_message(rng, i, size, each=5 * MiB):
    """A text part and base64 attachments of `each` bytes (data{i}_{k}.bin), as many as make the
    message about `size` bytes."""
    lines = headers(rng, i) + ['Content-Type: multipart/mixed; boundary="b-bench"']
    parts = [("\r\n".join(lines) + "\r\n\r\n--b-bench\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text_body(rng) + "\r\n").encode()]
    for k in range(max(1, round(size / (each * 78 / 57)))):
        parts.append((f"--b-bench\r\nContent-Type: application/octet-stream\r\n"
                      f"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
                      f"filename=\"data{i}_{k}.bin\"\r\n\r\n").encode() +
                     base64.encodebytes(rng.randbytes(each)).replace(b"\n", b"\r\n"))
    return b"".join(parts) + b"--b-bench--\r\n"


def long_text_message(rng, i, size):
    """A text/plain message whose body is `size` bytes of numbered lines of words (8bit)."""
    lines = headers(rng, i) + ["Content-Type: text/plain; charset=utf-8",
                               "Content-Transfer-Encoding: 8bit"]
    line = " ".join(rng.choice(WORDS) for _ in range(10))
    body = "".join(f"{n:08d} {line}\r\n" for n in range(size // (len(line) + 11) + 1))
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def crowded_message(rng, i, size, recipients=10_000, attachments=2000):
    """A message of `recipients` in To, `attachments` small base64 attachments and as many more
    header lines as make it about `size` bytes."""
    to = ",\r\n ".join(f"Person {n} <person{n}@example.net>" for n in range(recipients))
    lines = headers(rng, i)[:1] + [f"To: {to}"] + headers(rng, i)[2:]
    parts = [b"--b-bench\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
             text_body(rng).encode() + b"\r\n"]
    for k in range(attachments):
        parts.append((f"--b-bench\r\nContent-Type: application/octet-stream\r\n"
                      f"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
                      f"filename=\"part{k:04d}.bin\"\r\n\r\n").encode() +
                     base64.encodebytes(rng.randbytes(700)).replace(b"\n", b"\r\n"))
    tail = b"".join(parts) + b"--b-bench--\r\n"
    filler = " ".join(rng.choice(WORDS) for _ in range(10))
    known = sum(len(line) + 2 for line in lines) + len(tail) + 80
    lines += [f"X-Trace-{n:06d}: {filler}" for n in range(max(0, size - known) // (len(filler) + 18))]
    lines.append('Content-Type: multipart/mixed; boundary="b-bench"')
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + tail


# The layouts of one big message: one attachment, attachments of 5 MiB each, a long text body, or
# many recipients, attachments and header lines.
BIG_MESSAGES = {"attachment": lambda rng, i, size: attachment_message(rng, i, size, whole=True),
                "attachments": attachments_message, "text": long_text_message,
                "crowded": crowded_message}


def huge_corpus(rng, scale, layout="attachment", mib=256):
    """One well-formed message of `mib` MiB (times `scale`) in INBOX, laid out as `layout` of
    BIG_MESSAGES."""
    size = int(mib * MiB * scale)
    c = Corpus("huge", f"one {size / MiB:.0f} MiB message ({layout})", ["INBOX"])
    c.add("INBOX", BIG_MESSAGES[layout](rng, 0, size))
    return c


SHAPES = {"standard": standard_corpus, "folders": many_folders_corpus,
          "one-folder": one_folder_corpus, "big": big_corpus, "huge": huge_corpus}
LARGE_SHAPES = ("one-folder", "big", "huge")  # run with fewer pairs


def make_corpus(name, seed, scale, **shape_options):
    return SHAPES[name](random.Random(seed), scale, **shape_options)


def seed_corpus(server, user, corpus):
    """Puts the corpus in the user's mailbox: the folders made over IMAP, the messages written
    straight into each folder's new/ (far quicker than an APPEND each), then every folder read
    back over IMAP, which checks that the server serves exactly the corpus and leaves its
    indexes built before the first timed run."""
    c = server.login(user)
    for f in corpus.folders:
        if f != "INBOX":
            typ, data = c.create(quoted(f))
            if typ != "OK":
                raise RuntimeError(f"CREATE {f} failed: {data}")
    c.select("INBOX")
    c.logout()
    dovecot = pwd.getpwnam("dovecot")
    stamp = int(time.time())
    for folder, found in corpus.messages.items():
        new = os.path.join(server.user_dir(user), "" if folder == "INBOX" else folder, "new")
        if not os.path.isdir(new):
            raise RuntimeError(f"Dovecot made no {new}")
        for i, msg in enumerate(found):
            path = os.path.join(new, f"{stamp}.M{i}P{os.getpid()}.bench")
            with open(path, "wb") as f:
                f.write(msg)
            os.chown(path, dovecot.pw_uid, dovecot.pw_gid)
    served = mailbox_messages(server, user, corpus.folders)
    if sha256_by_folder(served) != sha256_by_folder(corpus.messages):
        raise RuntimeError("the source server does not serve the generated corpus")


def quoted(folder):
    return '"' + folder.replace("\\", "\\\\").replace('"', '\\"') + '"'


def mailbox_messages(server, user, folders):
    """folder -> every message's bytes in UID order, for each of `folders` that holds any."""
    c = server.login(user)
    out = {}
    for name in folders:
        typ, _ = c.select(quoted(name))  # read-write: Dovecot moves new/ to cur/ once
        if typ != "OK":
            continue
        typ, data = c.uid("FETCH", "1:*", "(FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")
        found = [item[1] for item in data if isinstance(item, tuple)]
        if found:
            out[name] = found
    c.logout()
    return out


# ---------------------------------------------------------------------------------------------
# Reading outputs back


def sha256_by_folder(messages, transform=lambda m: m):
    """folder -> sorted SHA-256 of every message (after `transform`)."""
    return {folder: sorted(hashlib.sha256(transform(m)).hexdigest() for m in found)
            for folder, found in messages.items() if found}


def strip_tuid(msg, eol=b"\r\n"):
    """mbsync adds its own tracking header line "X-TUID: ..." to the header of every copy."""
    end = msg.find(eol + eol)
    at = msg.find(eol + b"X-TUID: ", 0, end if end >= 0 else len(msg))
    if at < 0:
        return msg
    line_end = msg.find(eol, at + len(eol))
    return msg[:at] + msg[line_end:]


def lf_lines(msg):
    """A message with LF line ends and without mbsync's tracking line: what Dovecot's Maildir and
    mbsync's Maildir hold of a message sent with CRLF."""
    return strip_tuid(msg.replace(b"\r\n", b"\n"), b"\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files_by_folder(root, accept):
    """folder (path below `root`, "/"-separated) -> the files `accept` takes, in name order."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            folder = accept(os.path.relpath(path, root))
            if folder is not None:
                out.setdefault(folder, []).append(path)
    return out


def maildir_folder(rel, top_is_inbox):
    """The folder of a Maildir message file at `rel` (A/B/cur/<name> -> "A/B"), None for
    anything else. Dovecot keeps INBOX at the top of a user's tree."""
    parts = rel.split(os.sep)
    if len(parts) < 2 or parts[-2] not in ("cur", "new"):
        return None
    folder = "/".join(parts[:-2])
    return "INBOX" if top_is_inbox and not folder else (folder or None)


def maildir_matches(root, corpus, top_is_inbox):
    """Every message file of the Maildir tree at `root` is a message of its folder in the corpus
    and none is missing (compared with LF line ends, mbsync's tracking line left out)."""
    files = files_by_folder(root, lambda rel: maildir_folder(rel, top_is_inbox))
    got = sha256_by_folder({f: [read(p) for p in paths] for f, paths in files.items()},
                           lf_lines)
    return got == sha256_by_folder(corpus.messages, lf_lines)


# ---------------------------------------------------------------------------------------------
# Running the tools


def find_invoke(targets=("quorvane-invoke",)):
    """A Release build of quorvane-invoke of its own (build/bench), made when missing, with any
    further `targets` (such as the converter beside it)."""
    build = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQO_BUILD_TESTS=OFF", "-DQO_BUILD_SHELL=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", *targets, "-j8"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "quorvane-invoke")


def no_flush_library():
    """bench/no_flush.c built into build/bench-no-flush: preloaded, it turns the flush calls
    into no-ops, for runs where neither tool may wait on the disk."""
    out = os.path.join(ROOT, "build", "bench-no-flush", "libnoflush.so")
    src = os.path.join(ROOT, "bench", "no_flush.c")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, src], check=True)
    return out


@dataclass
class Measure:
    seconds: float
    peak_mb: float  # the peaks of every process added up (MiB)
    cpu: float
    procs: list  # the peak (MiB) of each process, the command's own first
    ok: bool = True


def run_measured(cmd, env, scratch):
    """Runs `cmd` under bench/reaper.py until it and every process it started have ended (a child it
    leaves running is waited for too). Returns (Measure, exit code, output, error output); the
    peak is the sum of each process's own peak (those that run side by side never hold more
    together)."""
    paths = [os.path.join(scratch, n) for n in ("run.out", "run.err", "run.json")]
    subprocess.run([sys.executable, "-I", "-S", os.path.join(ROOT, "bench", "reaper.py"),
                    paths[2], paths[0], paths[1], "--", *cmd], env=env, check=True)
    with open(paths[2]) as f:
        r = json.load(f)
    procs = sorted(r["processes"], key=lambda p: not p["main"])
    peaks = [p["rss_kb"] / 1024.0 for p in procs]
    out, err = (read(p).decode(errors="replace") for p in paths[:2])
    return Measure(r["elapsed"], sum(peaks), r["cpu"], peaks), r["code"], out, err


def program_env(scratch, run_name, extra=None):
    """The environment of one run of this program: fresh data, config and cache folders."""
    base = os.path.join(scratch, "home-" + run_name)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
               XDG_CONFIG_HOME=os.path.join(base, "config"),
               XDG_CACHE_HOME=os.path.join(base, "cache"))
    env.update(extra or {})
    return env


def run_invoke(invoke, command, args, env, scratch):
    """quorvane-invoke COMMAND ARGS, measured; ends the benchmark when it does not answer OK."""
    m, code, out, err = run_measured([invoke, command, json.dumps(args)], env, scratch)
    if code != 0 or "\nOK " not in "\n" + out:
        sys.exit(f"quorvane-invoke {command} failed ({code}): {out[-2000:]}{err[-2000:]}")
    return m, out


def plain_filters(source_user, target_user, target_path):
    """The filters argument of a run without any filter: every message, the folder tree kept."""
    return {
        "removeDuplicates": False, "excludeAttachments": False,
        "excludeEmptyFolders": False, "namingConvention": "", "isDateFilterEnabled": False,
        "dateFrom": None, "dateTo": None, "searchFrom": "", "searchTo": "",
        "searchSubject": "", "combineIntoSingleFile": False, "splitPstMbox": False,
        "splitSizeBytes": 0, "maintainFolderTree": True, "deltaMigration": False,
        "sourceUser": source_user, "targetUser": target_user, "targetPath": target_path}


def source_args(server, user):
    return {"sourceServer": "127.0.0.1", "sourcePort": server.client_port, "sourceUser": user,
            "sourcePass": PASSWORD, "sourceSsl": False}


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


def mbsync_maildir_store(name, path):
    """An mbsync MaildirStore section: folder A/B at PATH/A/B, INBOX at PATH/INBOX."""
    return f"""MaildirStore {name}
Path {path}
Inbox {path}INBOX
SubFolders Verbatim

"""


def run_mbsync(scratch, run_name, src, near_store, fsync=True, env=None):
    """mbsync from the account "src" of `src` into `near_store` (a store section named "near"):
    Sync Pull, Create Near, FSync as given, its defaults otherwise (pipelining). Ends the
    benchmark when it fails; else returns its Measure."""
    rc = os.path.join(scratch, f"mbsyncrc-{run_name}")
    state = os.path.join(scratch, f"mbsync-state-{run_name}") + "/"
    os.makedirs(state)
    with open(rc, "w") as f:
        f.write(f"FSync {'yes' if fsync else 'no'}\n\n")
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
    m, code, out, err = run_measured(["mbsync", "-q", "-c", rc, "bench"],
                                     env or dict(os.environ), scratch)
    if code != 0:
        sys.exit(f"mbsync failed ({code}): {out}{err}")
    shutil.rmtree(state, ignore_errors=True)
    return m


class MigrationRuns:
    """Migrations from the account "src" of `src` into a fresh account of `dst` per run ("ours-R",
    "mbsync-R", ...), each checked against the corpus and then removed. `name` is this program's
    account prefix ("ours", or "baseline" for an older build)."""

    def __init__(self, invoke, scratch, src, dst, corpus, name="ours"):
        self.invoke, self.scratch, self.src, self.dst, self.corpus, self.name = \
            invoke, scratch, src, dst, corpus, name

    def checked(self, user, m):
        m.ok = maildir_matches(self.dst.user_dir(user), self.corpus, top_is_inbox=True)
        self.dst.drop_user(user)
        return m

    def ours(self, r):
        user = f"{self.name}-{r}"
        args = dict(source_args(self.src, "src"), targetServer="127.0.0.1",
                    targetPort=self.dst.client_port, targetUser=user, targetPass=PASSWORD,
                    targetSsl=False, folders=self.corpus.folders, targetLabel="",
                    filters=plain_filters("src", user, None))
        m, _ = run_invoke(self.invoke, "run_migration", args, program_env(self.scratch, user),
                          self.scratch)
        return self.checked(user, m)

    def mbsync(self, r):
        user = f"mbsync-{r}"
        return self.checked(user, run_mbsync(self.scratch, user, self.src,
                                             mbsync_imap_store("near", self.dst, user)))


# ---------------------------------------------------------------------------------------------
# Interleaved pairs, medians and ranges


def interleave(rounds, contestants, log):
    """Runs every contestant once per round, in the listed order in even rounds and the reverse
    order in odd ones, so none always goes first. `contestants` is [(name, run)], run(round) ->
    Measure. Returns name -> [Measure per round]."""
    results = {name: [] for name, _ in contestants}
    for r in range(rounds):
        order = contestants if r % 2 == 0 else contestants[::-1]
        for name, run in order:
            m = run(r)
            results[name].append(m)
            log(f"  round {r + 1}/{rounds} {name:<22} {m.seconds:7.2f} s  peak "
                f"{m.peak_mb:6.1f} MB  CPU {m.cpu:6.2f} s{'' if m.ok else '  CHECK FAILED'}")
    return results


def spread(values, fmt="{:.2f}"):
    """"median (min-max)" of `values`."""
    if len(values) == 1:
        return fmt.format(values[0])
    return (fmt.format(statistics.median(values)) + " (" + fmt.format(min(values)) + "–" +
            fmt.format(max(values)) + ")")


def summarize(group, results, corpus, ratios, log):
    """Prints and returns the group's summary: per tool the seconds and peaks, and for each
    (ours, peer, aim) in `ratios` the per-round speed ratio peer seconds / our seconds."""
    summary = {"group": group, "corpus": corpus.label, "messages": corpus.count,
               "MB": round(corpus.total_mb, 1), "bound MB": round(corpus.memory_bound_mib, 1),
               "load": os.getloadavg()[0], "tools": {}, "ratios": [],
               "ok": all(m.ok for found in results.values() for m in found)}
    log(f"[{group}] {corpus.label}, {corpus.total_mb:.1f} MB, largest "
        f"{corpus.largest_mib:.1f} MiB (bound {corpus.memory_bound_mib:.1f} MiB); "
        f"load average {summary['load']:.1f}")
    for name, found in results.items():
        secs = [m.seconds for m in found]
        peaks = [m.peak_mb for m in found]
        summary["tools"][name] = {
            "seconds": secs, "peak MB": peaks, "CPU s": [m.cpu for m in found],
            "procs": [m.procs for m in found], "ok": all(m.ok for m in found)}
        each = ""
        if found and len(found[0].procs) > 1:
            each = "  (each process, last run: " + " + ".join(
                f"{p:.1f}" for p in found[-1].procs) + " MB)"
        log(f"  {name:<22} seconds {spread(secs)}  peak MB {spread(peaks, '{:.1f}')}  "
            f"CPU s {spread([m.cpu for m in found])}{each}")
    for ours, peer, aim in ratios:
        per_round = [p.seconds / o.seconds for o, p in zip(results[ours], results[peer])]
        met = statistics.median(per_round) >= aim if aim else None
        summary["ratios"].append({"ours": ours, "peer": peer, "aim": aim, "per round": per_round})
        log(f"  {ours} vs {peer}: {spread(per_round)}x" +
            (f"  (aim {aim:.1f}: {'met' if met else 'NOT met'})" if aim else ""))
    if not summary["ok"]:
        log(f"  CHECK FAILED: an output did not hold exactly the source's messages")
    return summary


def add_common_options(ap):
    ap.add_argument("--invoke", help="path of quorvane-invoke (default: build/bench, built)")
    ap.add_argument("--pairs", type=int, default=5, help="rounds for the small shapes")
    ap.add_argument("--pairs-large", type=int, default=3,
                    help="rounds for the 30 000-message folder and the big messages")
    ap.add_argument("--round-trips", default="0,10",
                    help="comma-separated round trips in ms (a delay proxy of half each way)")
    ap.add_argument("--fsync", default="optimized", choices=("optimized", "never", "always"),
                    help="the servers' mail_fsync (Dovecot's default: optimized)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--scale", type=float, default=1.0,
                    help="scale every shape's counts and sizes (for a quick try)")
    ap.add_argument("--json", help="write every measure and summary to this file")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folders")


def round_trips(a):
    return [float(x) for x in a.round_trips.split(",") if x != ""]


def rounds_for(a, shape):
    return a.pairs_large if shape in LARGE_SHAPES else a.pairs


def log(line):
    print(line, flush=True)


def save(a, summaries):
    """Writes the summaries so far to the JSON file when one was asked for."""
    if a.json:
        with open(a.json, "w") as f:
            json.dump(summaries, f, indent=1)


def finish(a, summaries):
    """Writes the JSON file when asked, prints whether every output checked out and exits 0 when
    it did, else 1."""
    ok = all(s["ok"] for s in summaries)
    save(a, summaries)
    log("every output held exactly the source's messages: " + ("yes" if ok else "NO"))
    sys.exit(0 if ok else 1)
