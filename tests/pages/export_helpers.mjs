// What the backup screen's page tests share: the screen mounted on its own with chosen props (the
// frame around it is tested elsewhere), the commands the page sent, messages seeded
// into the private Dovecot and read back, and a home folder with a Thunderbird profile.
import assert from "node:assert/strict";
import { createServer, connect } from "node:net";
import { chownSync, existsSync, mkdtempSync, mkdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { doveadm, until } from "./harness.mjs";

// Renders the real ExportScreen into the page instead of the frame, inside the frame's window
// layout (title bar and footer of the frame's height), with `props`; `executing` reports land in
// window.__executing.
export async function mountExport(page, props) {
  await page.evaluate(async (p) => {
    const { html, render } = await import("/lib.js");
    const { ExportScreen } = await import("/export_screen.js");
    const { AlertHost } = await import("/alert_dialog.js");
    const root = document.getElementById("app");
    render(null, root);
    window.__executing = [];
    const report = (v) => window.__executing.push(v);
    render(
      html`<div class="window">
        <header class="titlebar"><strong>Quorvane Ostrevan</strong></header>
        <main class="content" data-screen="export"><${ExportScreen} ...${p} onExecuting=${report} /></main>
        <footer class="footer"><span></span><span class="footer-status">Configure export settings</span></footer>
        <${AlertHost} />
      </div>`,
      root,
    );
  }, props);
  await page.waitForSelector(".export-screen");
  // The default output folder arrives a moment after the screen; a test that types a path before it
  // lands would have its typing replaced in the middle.
  await until("the default output path", async () => (await page.inputValue('[name="outputPath"]')) !== "");
}

// Records every command the page invokes ({name, args}, in order), when each answered and its
// answer ({ok, value} or {ok: false, error}).
export function recordInvokes(page) {
  const calls = [];
  page.on("request", (req) => {
    if (!req.url().endsWith("/__qo/bridge") || req.method() !== "POST") return;
    const body = JSON.parse(req.postData() ?? "{}");
    if (body.kind !== "invoke") return;
    const call = { name: body.name, args: body.args, sent: Date.now(), answered: null, answer: null };
    calls.push(call);
    req.response().then(async (response) => {
      call.answered = Date.now();
      call.answer = await response?.json().catch(() => null);
    }).catch(() => {});
  });
  calls.named = (name) => calls.filter((c) => c.name === name);
  return calls;
}

// A plain message of about `size` bytes.
export function message(n, { from = "sender@example.com", subject = `Message ${n}`, size = 600 } = {}) {
  const body = `Body of message ${n}.\r\n` + "x".repeat(Math.max(0, size - 40)).replace(/(.{76})/g, "$1\r\n");
  return `From: ${from}\r\nTo: alice@example.com\r\nSubject: ${subject}\r\n` +
    `Date: Tue, 12 Mar 2024 10:${String(n % 60).padStart(2, "0")}:00 +0000\r\n` +
    `Message-ID: <m${n}.${subject.replace(/\W/g, "")}@example.com>\r\nMIME-Version: 1.0\r\n` +
    `Content-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n`;
}

// Creates `mailbox` for `user` (INBOX exists) and puts `count` messages into it: straight into the
// maildir's "new" folder (Dovecot takes them in at the next look), which is much quicker than one
// doveadm call per message.
export function seed(dovecot, user, mailbox, count, options = {}) {
  if (mailbox !== "INBOX") doveadm(dovecot, ["mailbox", "create", "-u", user, mailbox]);
  doveadm(dovecot, ["mailbox", "status", "-u", user, "messages", mailbox]);
  const dir = join(dovecot.dir, "mail", user, mailbox === "INBOX" ? "" : mailbox, "new");
  assert.ok(existsSync(dir), `maildir ${dir}`);
  const owner = statSync(dirname(dir));
  for (let i = 1; i <= count; i++) {
    const file = join(dir, `${Date.now()}.seed${i}.${mailbox.replace(/\W/g, "")}`);
    writeFileSync(file, message(i, { ...options, subject: `${mailbox} ${i}` }));
    chownSync(file, owner.uid, owner.gid);
  }
  assert.equal(countMessages(dovecot, user, mailbox), count);
}

// The number of messages in a mailbox, or -1 when it does not exist.
export function countMessages(dovecot, user, mailbox) {
  try {
    const out = doveadm(dovecot, ["mailbox", "status", "-u", user, "messages", mailbox]);
    return Number(/messages=(\d+)/.exec(out)?.[1] ?? -1);
  } catch {
    return -1;
  }
}

// A home folder holding a Thunderbird profile marked default in profiles.ini; returns the home
// and the path the detection answers.
export function thunderbirdHome() {
  const home = mkdtempSync(join(tmpdir(), "qo-home-"));
  const folder = join(home, ".thunderbird");
  const profile = join(folder, "k3x9.default-release");
  mkdirSync(join(profile, "Mail", "Local Folders"), { recursive: true });
  writeFileSync(join(folder, "profiles.ini"),
    "[Profile0]\nName=default-release\nIsRelative=1\nPath=k3x9.default-release\nDefault=1\n\n[General]\nStartWithLastProfile=1\n");
  return { home, localFolders: join(profile, "Mail", "Local Folders") };
}

// The account keys a sign-in to the private Dovecot gives.
export const dovecotAccount = (dovecot, user) => ({
  server: "127.0.0.1", port: dovecot.imap_port, user, pass: dovecot.users[user], useSsl: false,
  tenantId: null, clientId: null, clientSecret: null,
});

// Signs the chosen migration target in through its panel, as an IMAP account on the private Dovecot.
export async function signInTarget(page, dovecot, user) {
  await page.click('.target-item[data-target="imap"]');
  const panel = page.locator(".export-right");
  await panel.getByLabel("Email Address").fill(user);
  await panel.getByLabel("Password").fill(dovecot.users[user]);
  await panel.getByLabel("Incoming Server").fill("127.0.0.1");
  await panel.getByLabel("Port").fill(String(dovecot.imap_port));
  await panel.getByLabel("Use SSL / TLS").uncheck();
  await panel.getByRole("button", { name: "Connect Account" }).click();
  await panel.getByText("Authenticated as").waitFor();
}

export const filtersOf = (call) => {
  assert.ok(call, "the run was called");
  return call.args.filters;
};

// A TCP relay on 127.0.0.1 to `port` that passes the server's bytes on in order, at most
// `bytesPerTick` every `delayMs`: a source read through it copies slowly enough to be paused and
// stopped mid-run however many commands the client keeps in flight.
export async function slowRelay(port, delayMs, bytesPerTick = 256) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(port, "127.0.0.1");
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on("error", () => {});
      s.on("close", () => sockets.delete(s));
    }
    client.pipe(upstream);
    let pending = Buffer.alloc(0);
    let ended = false;
    const timer = setInterval(() => {
      if (pending.length > 0) {
        client.write(pending.subarray(0, bytesPerTick));
        pending = pending.subarray(bytesPerTick);
      } else if (ended) {
        // The server's last words (a LOGOUT's reply) still reach the client before its end.
        clearInterval(timer);
        client.end();
      }
    }, delayMs);
    client.on("close", () => {
      clearInterval(timer);
      upstream.destroy();
    });
    upstream.on("data", (chunk) => (pending = Buffer.concat([pending, chunk])));
    upstream.on("end", () => (ended = true));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, close: () => { sockets.forEach((s) => s.destroy()); server.close(); } };
}
