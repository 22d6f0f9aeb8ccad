// What the page tests share: the page host (with optional settings), Chromium, opening the main
// page with the session value, the host's test hooks, and the private Dovecot and fake providers.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.error("playwright-core is not installed (scripts/install-deps installs it)");
  process.exit(77);
}

const CHROMIUM = process.env.QO_CHROMIUM ?? "/usr/bin/chromium";

// Reads "KEY value" lines of a child's standard output until every key in `keys` was seen.
function readLines(child, keys, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 60000);
    const seen = {};
    createInterface({ input: child.stdout }).on("line", (line) => {
      const [key, ...rest] = line.split(" ");
      seen[key] = rest.join(" ");
      if (keys.every((k) => seen[k] !== undefined)) {
        clearTimeout(timer);
        resolve(seen);
      }
    });
    child.on("exit", (code) => reject(new Error(`${what} ended with ${code}`)));
  });
}

// Starts the page host; `settings` is merged into the pages' settings, `env` added to its
// environment (the QO_*_BASE_URL endpoint overrides).
export async function startHost({ settings, env } = {}) {
  const bin = process.env.QO_PAGE_HOST;
  assert.ok(bin, "QO_PAGE_HOST names the page host binary");
  const args = [];
  if (settings) {
    const file = join(mkdtempSync(join(tmpdir(), "qo-pages-")), "settings.json");
    writeFileSync(file, JSON.stringify(settings));
    args.push(file);
  }
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
  const lines = [];
  createInterface({ input: child.stdout }).on("line", (line) => lines.push(line));
  const seen = await readLines(child, ["PORT", "TOKEN"], "page host");
  const base = `http://127.0.0.1:${seen.PORT}`;
  const token = seen.TOKEN;
  const hook = async (path, body) => {
    const r = await fetch(`${base}/__qo/test/${path}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-QO-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(r.status, 200);
    return r.json();
  };
  // Waits (bounded) for a line of the host's standard output (the pages' log records among them)
  // at position `from` or later.
  const waitForLine = async (text, ms = 60000, from = 0) => {
    for (const until = Date.now() + ms; Date.now() < until; ) {
      if (lines.slice(from).includes(text)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`no line ${JSON.stringify(text)} in ${JSON.stringify(lines.slice(from))}`);
  };
  return { child, base, token, hook, lines, waitForLine, stop: () => child.kill("SIGTERM") };
}

// Waits (bounded) until `check` holds. The limits here and in the page's default are sized for a
// machine several times slower than a quiet one: they end a test that hangs, they time nothing.
export async function until(what, check, ms = 60000) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
    timeout: 60000,
  });
}

// A new page (its own storage unless `context` is given) on the main page. Page errors and
// console errors are collected in page.problems.
export async function openMain(browser, host, { context, colorScheme = "light", viewport, ready = true } = {}) {
  const ctx = context ?? (await browser.newContext({ colorScheme, viewport: viewport ?? { width: 1000, height: 700 } }));
  const page = await ctx.newPage();
  page.setDefaultTimeout(60000);
  page.problems = [];
  page.consoleLines = [];
  page.on("pageerror", (e) => page.problems.push(String(e)));
  page.on("console", (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
  await page.goto(`${host.base}/index.html#qo-token=${host.token}`);
  if (ready) await page.waitForSelector(".window");
  return page;
}

// The app registrations the browser sign-in tests give the pages, and where the providers send the
// user back to.
export const OAUTH_REDIRECT = "https://callback.example/auth/app/callback.php";
export const OAUTH_SETTINGS = {
  oauth: {
    redirectUri: OAUTH_REDIRECT,
    google: { clientId: "123456789012-testclient.apps.googleusercontent.com", clientSecret: "GOCSPX-test-secret" },
    microsoft: { clientId: "11111111-2222-3333-4444-555555555555", clientSecret: "ms-test-secret", tenantId: "tenant-guid" },
    zoho: { clientId: "1000.TESTCLIENT", clientSecret: "zoho-test-secret" },
  },
};

// An unsigned ID token with `claims`.
export const idToken = (claims) => ["e30", Buffer.from(JSON.stringify(claims)).toString("base64url"), "sig"].join(".");

// A host environment that sends every provider endpoint to `base` (a fake provider) and every
// login_imap to the private Dovecot.
export function providerEnv(base, dovecot) {
  const env = { QO_PAGE_HOST_IMAP_SERVER: `127.0.0.1:${dovecot.imap_port}` };
  for (const name of ["GOOGLE_OAUTH", "MICROSOFT_LOGIN", "ZOHO_ACCOUNTS", "MICROSOFT_GRAPH", "GOOGLE_CALENDAR"])
    env[`QO_${name}_BASE_URL`] = base;
  return env;
}

// The real providers answer the page's own requests with CORS headers; a fake provider does not,
// so the page's requests to each base address get them added on the way (the request itself still
// has to pass the page's content policy).
export async function allowCors(page, ...bases) {
  for (const base of bases) {
    await page.route(`${base}/**`, async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, headers: { ...response.headers(), "access-control-allow-origin": "*" } });
    });
  }
}

// Holds the page's bridge calls of the command `name` until the returned function is called, so a
// test can look at the page while the command is under way.
export async function holdCommand(page, name) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await page.route("**/__qo/bridge", async (route) => {
    if (JSON.parse(route.request().postData() ?? "{}").name === name) await released;
    await route.continue();
  });
  return release;
}

// Records the texts of the program's own message boxes (the alert dialog) as they open and closes
// each with its OK button, as a user would. `alerts.waitFor(text, ms, from)` waits for `text` among
// the alerts from position `from` on. Works on the page as it is and after any re-render.
export async function recordAlerts(page) {
  const alerts = [];
  await page.exposeFunction("__qoTestAlert", (text) => alerts.push(text));
  await page.evaluate(() => {
    const seen = new WeakSet();
    const take = () => {
      for (const box of document.querySelectorAll(".alert-dialog")) {
        if (seen.has(box)) continue;
        seen.add(box);
        window.__qoTestAlert(box.querySelector(".alert-text").textContent);
        setTimeout(() => box.querySelector(".alert-ok")?.click(), 0);
      }
    };
    new MutationObserver(take).observe(document.body, { childList: true, subtree: true });
    take();
  });
  alerts.waitFor = (text, ms, from = 0) => until(`the alert ${JSON.stringify(text)} (seen ${JSON.stringify(alerts)})`,
    () => alerts.slice(from).includes(text), ms);
  return alerts;
}

export async function chooseMode(page, mode) {
  await page.click(`.mode-choice[data-mode="${mode}"]`);
  await page.waitForSelector(".start-dialog", { state: "detached" });
}

// Signs the sign-in screen's IMAP form in to `user` of the private Dovecot (plain connection).
export async function signInWithPassword(page, dovecot, user) {
  await page.click('[data-provider="imap"]');
  for (const [name, value] of [["email", user], ["password", dovecot.users[user]],
    ["imapServer", "127.0.0.1"], ["imapPort", String(dovecot.imap_port)]])
    await page.fill(`.signin-form [name="${name}"]`, value);
  await page.uncheck('.signin-form [name="imapSsl"]');
  await page.click(".signin-form .connect");
  await page.waitForSelector(".signed-in");
}

// Runs a fixture script of tests/fixtures ("run" mode) until stop(): the JSON of its first line.
async function startFixtureScript(path, args, what) {
  const script = new URL(`../fixtures/${path}`, import.meta.url).pathname;
  const child = spawn("python3", [script, "run", ...args], { stdio: ["pipe", "pipe", "inherit"] });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 120000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    child.on("exit", (code) => reject(new Error(`${what} fixture ended with ${code}`)));
  });
  return { ...info, stop: () => child.stdin.end() };
}

// The private Dovecot of the integration tests (tests/fixtures/dovecot/dovecot_fixture.py): users
// alice, bob, carol, dave and the XOAUTH2 tokens "good-token-alice", "good-token-bob".
export async function startDovecot() {
  return startFixtureScript("dovecot/dovecot_fixture.py", [], "dovecot");
}

// A private Secret Service on a session bus of its own (tests/fixtures/keyring/keyring_fixture.py);
// `address` is the bus for DBUS_SESSION_BUS_ADDRESS.
export async function startKeyring() {
  return startFixtureScript("keyring/keyring_fixture.py", [], "the keyring");
}

// A fake provider (tests/fixtures/fake_providers) with canned replies; its requests are logged.
export async function startFakeProvider(replies) {
  const bin = process.env.QO_FAKE_PROVIDER;
  assert.ok(bin, "QO_FAKE_PROVIDER names the fake provider binary");
  const dir = mkdtempSync(join(tmpdir(), "qo-fake-"));
  const file = join(dir, "replies.json");
  const log = join(dir, "requests.jsonl");
  writeFileSync(file, JSON.stringify(replies));
  writeFileSync(log, "");
  const child = spawn(bin, [file, log], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("fake provider did not start")), 60000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(Number(line));
    });
  });
  return { port, base: `http://127.0.0.1:${port}`, log, stop: () => child.stdin.end() };
}

// Runs doveadm with `args` against the private Dovecot, `input` on its standard input; its
// standard output. Fails the test (throws) when it does not end with status 0.
export function doveadm(dovecot, args, input) {
  const r = spawnSync("doveadm", ["-c", dovecot.config, ...args], { input, encoding: "utf8", timeout: 120000 });
  assert.equal(r.status, 0, `doveadm ${args.join(" ")}: ${r.stderr}${r.error ?? ""}`);
  return r.stdout;
}

// Creates `mailbox` for `user` on the private Dovecot (unless it is INBOX or exists) and saves
// each message text into it, in order.
export function seedMail(dovecot, user, mailbox, messages) {
  if (mailbox !== "INBOX" && !doveadm(dovecot, ["mailbox", "list", "-u", user]).split("\n").includes(mailbox))
    doveadm(dovecot, ["mailbox", "create", "-u", user, mailbox]);
  for (const m of messages) doveadm(dovecot, ["save", "-u", user, "-m", mailbox], m);
}
