// The migration target's sign-in on the backup screen's migration tab, reached through the frame
// (source signed in to a private Dovecot, a folder ticked, Next): password sign-in to Dovecot and
// Logout, the validation and back-end error texts, the presets, Thunderbird detection from a home
// folder with a profile, the browser sign-in against fake providers, and local storage without a
// secret.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, openMain, chooseMode, startDovecot, until, startFakeProvider,
  signInWithPassword, recordAlerts, allowCors, OAUTH_REDIRECT as REDIRECT, OAUTH_SETTINGS as SETTINGS, idToken,
  providerEnv } from "./harness.mjs";

let browser, dovecot, fake, anonymous, host, bareHost, profileDir;

// A home folder whose Thunderbird profiles.ini names a default profile.
function thunderbirdHome() {
  const home = mkdtempSync(join(tmpdir(), "qo-home-"));
  const folder = join(home, ".thunderbird");
  mkdirSync(join(folder, "k3x9.default-release", "Mail", "Local Folders"), { recursive: true });
  mkdirSync(join(folder, "old.other"), { recursive: true });
  writeFileSync(join(folder, "profiles.ini"), "[Profile1]\nName=other\nIsRelative=1\nPath=old.other\n\n" +
    "[Profile0]\nName=default-release\nIsRelative=1\nPath=k3x9.default-release\nDefault=1\n");
  return { home, profile: join(folder, "k3x9.default-release", "Mail", "Local Folders") };
}

before(async () => {
  dovecot = await startDovecot();
  fake = await startFakeProvider([
    { method: "POST", path: "/token",
      body: { access_token: "good-token-alice", refresh_token: "refresh-alice", id_token: idToken({ email: "alice" }) } },
    { method: "POST", path: "/common/oauth2/v2.0/token",
      body: { access_token: "good-token-bob", refresh_token: "refresh-bob", id_token: idToken({ name: "Bob" }) } },
    { method: "GET", path: "/v1.0/me", body: { mail: null, userPrincipalName: "bob" } },
    { method: "POST", path: "/oauth/v2/token", body: { access_token: "good-token-bob", refresh_token: "refresh-zoho" } },
  ]);
  // Microsoft's answers without any address of the signed-in user.
  anonymous = await startFakeProvider([
    { method: "POST", path: "/common/oauth2/v2.0/token", body: { access_token: "good-token-bob", id_token: idToken({ name: "Bob" }) } },
    { method: "GET", path: "/v1.0/me", body: { displayName: "Bob" } },
  ]);
  const env = (base) => providerEnv(base, dovecot);
  const tb = thunderbirdHome();
  profileDir = tb.profile;
  host = await startHost({ settings: SETTINGS, env: { ...env(fake.base), HOME: tb.home } });
  bareHost = await startHost({ settings: SETTINGS,
    env: { ...env(anonymous.base), HOME: mkdtempSync(join(tmpdir(), "qo-home-")) } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  bareHost?.stop();
  fake?.stop();
  anonymous?.stop();
  dovecot?.stop();
});

const requests = () => readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
const logins = async (h = host) => (await h.hook("state")).login_calls;
const emitLinks = (links, name = "deep-link://new-url") => host.hook("emit", { name, payload: links });
const panel = (p) => p.locator(".target-signin");
const bar = (p) => p.locator(".target-bar");
const errorLine = (p) => p.locator(".target-signin .error-line");
const fill = (p, name, value) => p.fill(`.target-signin [name="${name}"]`, value);
const chooseTarget = (p, id) => p.click(`.target-list button[data-target="${id}"]`);
const stored = (p) => p.evaluate(() => localStorage.getItem("migration_provider_states") ?? "");


// A page on the migration tab: alice signed in as the source, INBOX ticked. `beforeSource` runs
// on the sign-in screen first.
async function migrationTab(h = host, { context, colorScheme, beforeSource } = {}) {
  const p = await openMain(browser, h, { context, colorScheme });
  await allowCors(p, fake.base, anonymous.base);
  p.alerts = await recordAlerts(p);
  await chooseMode(p, "single");
  if (beforeSource) await beforeSource(p);
  await signInWithPassword(p, dovecot, "alice");
  await p.click(".footer .next");
  await p.locator('.folder-row[data-folder="INBOX"] .folder-check').click();
  await p.click(".footer .next");
  await p.click('.export-screen [role="tab"]:has-text("Migrate to Email Client")');
  await p.waitForSelector(".target-list");
  return p;
}

async function connectImapTarget(p, user, password) {
  await chooseTarget(p, "imap");
  await fill(p, "email", user);
  await fill(p, "password", password);
  await fill(p, "imapServer", "127.0.0.1");
  await fill(p, "imapPort", String(dovecot.imap_port));
  await p.uncheck('.target-signin [name="imapSsl"]');
  await p.click(".target-signin .connect");
}

test("Connect Account to Dovecot shows the user, keeps it across tabs and screens, Logout signs out; no secret is stored", { timeout: 600000 }, async () => {
  const p = await migrationTab();
  assert.equal(await panel(p).locator("h3").innerText(), "Connect to Gmail ");
  const seen = (await logins()).length;
  await connectImapTarget(p, "  bob ", " bob-secret ");
  await p.waitForSelector(".target-bar");
  assert.equal(await bar(p).locator(".target-bar-text").innerText(), "Authenticated as bob");
  assert.deepEqual((await logins()).slice(seen), [{ server: "127.0.0.1", port: dovecot.imap_port, user: "bob",
    useSsl: false, tenantId: null, clientId: null, clientSecret: null, hasPass: true }]);
  await host.waitForLine("[page][info] Authenticating target email client: imap");

  const forms = JSON.parse(await stored(p));
  assert.equal(forms.imap.email, "bob");
  assert.equal(forms.imap.isAuthenticated, false);
  assert.equal(forms.imap.resultData, null);
  const everything = await p.evaluate(() => JSON.stringify({ ...localStorage }));
  for (const secret of ["bob-secret", "alice-secret"]) assert.ok(!everything.includes(secret), everything);

  // Another target shows its own panel; the tab change and Back / Next keep the sign-in.
  await chooseTarget(p, "yahoo");
  assert.equal(await bar(p).count(), 0);
  await chooseTarget(p, "imap");
  await p.click('.export-screen [role="tab"]:has-text("Backup to File Formats")');
  await p.click('.export-screen [role="tab"]:has-text("Migrate to Email Client")');
  await p.click(".footer button:has-text('Back')");
  await p.click(".footer .next");
  await p.click('.export-screen [role="tab"]:has-text("Migrate to Email Client")');
  await chooseTarget(p, "imap");
  assert.equal(await bar(p).locator(".target-bar-text").innerText(), "Authenticated as bob");

  await bar(p).locator("button:has-text('Logout')").click();
  await p.waitForSelector(".target-signin");
  assert.equal(await p.inputValue('.target-signin [name="password"]'), " bob-secret ", "the password stays in memory");

  // A restart: the address is back, the password and the sign-in are not.
  await connectImapTarget(p, "bob", "bob-secret");
  await p.waitForSelector(".target-bar");
  const again = await migrationTab(host, { context: p.context() });
  await chooseTarget(again, "imap");
  assert.equal(await again.inputValue('.target-signin [name="email"]'), "bob");
  assert.equal(await again.inputValue('.target-signin [name="password"]'), "");
  assert.deepEqual([...p.problems, ...again.problems], []);
  await p.context().close();
});

test("validation texts stop before any call and leave the form usable; a wrong password shows the back end's text", { timeout: 600000 }, async () => {
  const p = await migrationTab();
  const cases = [
    ["yahoo", { email: "bob@yahoo.com", password: "" }, "Please enter your email and password."],
    ["yahoo", { email: "bob@yahoo.com", password: "   " }, "Please enter your email and password."],
    ["gmail", { email: "  ", password: "secret" }, "Please enter your email and password."],
    ["office365", { email: "", tenantId: "t", clientId: "c", clientSecret: "s" }, "Please enter your email and password."],
    ["office365", { email: "admin@corp.test", tenantId: "t", clientId: "c", clientSecret: "" },
      "Please fill in all OAuth details (Tenant ID, Client ID, Client Secret)."],
    ["office365", { email: "admin@corp.test", tenantId: "", clientId: "c", clientSecret: "s" },
      "Please fill in all OAuth details (Tenant ID, Client ID, Client Secret)."],
  ];
  const seen = (await logins()).length;
  for (const [target, fields, text] of cases) {
    await chooseTarget(p, target);
    for (const [name, value] of Object.entries(fields)) await fill(p, name, value);
    await p.click(".target-signin .connect");
    assert.equal(await errorLine(p).innerText(), text, `${target} ${JSON.stringify(fields)}`);
    assert.equal(await p.locator(".target-signin .connect").isDisabled(), false);
  }
  assert.equal((await logins()).length, seen, "nothing was sent");
  assert.deepEqual(await panel(p).locator(".field-label").allInnerTexts(),
    ["Email Address", "Tenant ID", "Client ID", "Client Secret"]);

  // With the three filled, Office 365 sends the application keys and an empty password.
  await fill(p, "tenantId", "tenant-1");
  await p.click(".target-signin .connect");
  await until("the login", async () => (await logins()).length > seen);
  assert.deepEqual((await logins()).at(-1), { server: "outlook.office365.com", port: 993, user: "admin@corp.test",
    useSsl: true, tenantId: "tenant-1", clientId: "c", clientSecret: "s", hasPass: false });
  await until("the error", async () => (await errorLine(p).count()) > 0);

  await chooseTarget(p, "gmail");
  assert.equal(await errorLine(p).count(), 0, "a target change clears the error");
  await connectImapTarget(p, "bob", "wrong");
  await until("the error", async () => (await errorLine(p).count()) > 0);
  assert.equal(await errorLine(p).innerText(), "Login failed: No Response: Authentication failed.");
  assert.equal(await p.locator(".target-signin .connect").innerText(), "Connect Account");
  assert.equal(await bar(p).count(), 0);
  await p.context().close();
});

test("presets follow the Zoho region and the typed Hostinger, GoDaddy and Exchange domains", { timeout: 600000 }, async () => {
  const p = await migrationTab();
  const cases = [
    ["zoho", [["select", "zohoRegion", "in"]], "imap.zoho.in"],
    ["zoho", [["select", "zohoRegion", "com.au"]], "imap.zoho.com.au"],
    ["hostinger", [["fill", "hostingerDomain", "example.org"]], "imap.example.org"],
    ["hostinger", [["fill", "hostingerDomain", ""]], "imap.hostinger.com"],
    ["godaddy", [["fill", "godaddyDomain", "shop.test"]], "imap.shop.test"],
    ["exchange", [["fill", "exchangeDomain", "corp.test"]], "mail.corp.test"],
    ["earthlink", [], "imap.earthlink.net", 143, false],
  ];
  for (const [target, steps, server, port = 993, useSsl = true] of cases) {
    await chooseTarget(p, target);
    for (const [how, name, value] of steps) {
      if (how === "select") await p.selectOption(`.target-signin [name="${name}"]`, value);
      else await fill(p, name, value);
    }
    await fill(p, "email", "bob");
    await fill(p, "password", "bob-secret");
    const seen = (await logins()).length;
    await p.click(".target-signin .connect");
    await until("the login", async () => (await logins()).length > seen);
    const { server: sent, port: sentPort, useSsl: sentSsl } = (await logins()).at(-1);
    assert.deepEqual({ sent, sentPort, sentSsl }, { sent: server, sentPort: port, sentSsl: useSsl }, `${target} ${JSON.stringify(steps)}`);
    await p.waitForSelector(".target-bar");
    await bar(p).locator("button:has-text('Logout')").click();
    await p.waitForSelector(".target-signin");
  }
  await chooseTarget(p, "exchange");
  assert.deepEqual(await panel(p).locator(".prefix").allInnerTexts(), ["MAIL."]);
  await chooseTarget(p, "godaddy");
  assert.deepEqual(await panel(p).locator(".prefix").allInnerTexts(), ["IMAP."]);
  assert.equal(await panel(p).locator(".field-hint").count(), 0, "no hints on the target form");
  await chooseTarget(p, "zimbra");
  assert.deepEqual(await panel(p).locator(".field-hint").allInnerTexts(), ["Provide your enterprise Zimbra IMAP server"]);

  // The server directory fills the manual target form.
  await chooseTarget(p, "imap");
  await panel(p).locator("button:has-text('Select Server')").click();
  await p.fill('.directory-dialog input[type="search"]', "earthlink");
  await p.click('.directory-dialog tr[data-id="earthlink"] button:has-text("Select")');
  await p.waitForSelector(".directory-dialog", { state: "detached" });
  assert.deepEqual([await p.inputValue('.target-signin [name="imapServer"]'), await p.inputValue('.target-signin [name="imapPort"]'),
    await p.isChecked('.target-signin [name="imapSsl"]')], ["imap.earthlink.net", "143", false]);
  await p.context().close();
});

test("Thunderbird: detection signs the profile in and it stays after a restart; Reset empties it; a home without Thunderbird is alerted; a Microsoft sign-in without an address fails", { timeout: 600000 }, async () => {
  const p = await migrationTab();
  await chooseTarget(p, "thunderbird");
  assert.equal(await panel(p).locator(".connect").count(), 0, "no Connect Account");
  await panel(p).locator("button:has-text('Detect Default Folder')").click();
  await p.waitForSelector(".target-bar");
  assert.equal(await bar(p).locator(".target-bar-text").innerText(), "Thunderbird Profile: Active");
  assert.equal(JSON.parse(await stored(p)).thunderbird.thunderbirdPath, profileDir);

  const again = await migrationTab(host, { context: p.context() });
  await chooseTarget(again, "thunderbird");
  assert.equal(await bar(again).locator(".target-bar-text").innerText(), "Thunderbird Profile: Active");
  await bar(again).locator("button:has-text('Reset')").click();
  await again.waitForSelector(".target-signin");
  assert.equal(await panel(again).locator(".profile-box p").innerText(),
    "Click below to automatically locate your Thunderbird default profile");
  const form = JSON.parse(await stored(again)).thunderbird;
  assert.deepEqual([form.thunderbirdPath, form.isAuthenticated, form.resultData], ["", false, null]);
  await p.context().close();

  const bare = await migrationTab(bareHost);
  await chooseTarget(bare, "thunderbird");
  await panel(bare).locator("button:has-text('Detect Default Folder')").click();
  await until("the alert", () => bare.alerts.length > 0);
  assert.deepEqual([...bare.alerts], ["Thunderbird folder not found. Is Thunderbird installed?"]);
  assert.equal(await bar(bare).count(), 0);

  // A Microsoft sign-in that names no address is a failure, not a silent end.
  await chooseTarget(bare, "office365");
  await startSignIn(bare, "Sign in with Office 365", bareHost);
  const seen = (await logins(bareHost)).length;
  await bareHost.hook("emit", { name: "deep-link://new-url", payload: ["quorvane-ostrevan://auth?code=code-n"] });
  await until("the error", async () => (await errorLine(bare).count()) > 0);
  assert.equal(await errorLine(bare).innerText(), "Token exchange failed: Could not retrieve email from Microsoft.");
  assert.equal((await logins(bareHost)).length, seen);
  await bareHost.waitForLine("[page][error] Authentication failed for target client office365: Could not retrieve email from Microsoft.");
  assert.equal(await bar(bare).count(), 0);
  await bare.context().close();
});

async function startSignIn(p, button, h = host) {
  const opened = (await h.hook("state")).opened_urls.length;
  await panel(p).locator(`button:has-text("${button}")`).click();
  await until("the browser address", async () => (await h.hook("state")).opened_urls.length > opened);
  return (await h.hook("state")).opened_urls.at(-1);
}

test("browser sign-in: Google's code with the address in the ID token, Microsoft's common tenant through Graph; nothing secret is stored", { timeout: 600000 }, async () => {
  const p = await migrationTab();
  await chooseTarget(p, "gmail");
  const url = await startSignIn(p, "Sign in with Google");
  assert.ok(url.startsWith("https://accounts.google.com/o/oauth2/v2/auth?client_id=123456789012-testclient"), url);
  const seen = requests().length;
  const before = (await logins()).length;
  await emitLinks(["quorvane-ostrevan://auth?code=code-g&state=auth%3Aquorvane-ostrevan"]);
  await p.waitForSelector(".target-bar");
  assert.equal(await bar(p).locator(".target-bar-text").innerText(), "Authenticated as alice");
  assert.deepEqual(requests().slice(seen).map((r) => r.path), ["/token"], "no user-info request");
  assert.match(requests().at(-1).body, /code=code-g/);
  assert.deepEqual((await logins()).slice(before), [{ server: "imap.gmail.com", port: 993, user: "alice",
    useSsl: true, tenantId: "google", clientId: SETTINGS.oauth.google.clientId,
    clientSecret: SETTINGS.oauth.google.clientSecret, hasPass: true }]);
  await host.waitForLine("[page][info] Authentication successful for target client: gmail");

  await chooseTarget(p, "office365");
  const msUrl = await startSignIn(p, "Sign in with Office 365");
  const scope = "offline_access openid profile email https://outlook.office.com/IMAP.AccessAsUser.All " +
    "https://graph.microsoft.com/Calendars.Read https://graph.microsoft.com/Contacts.Read https://graph.microsoft.com/Tasks.Read";
  assert.equal(msUrl, `${fake.base}/common/oauth2/v2.0/authorize?client_id=11111111-2222-3333-4444-555555555555` +
    `&response_type=code&redirect_uri=${encodeURIComponent(REDIRECT)}&response_mode=query` +
    `&scope=${encodeURIComponent(scope)}&state=auth:quorvane-ostrevan&prompt=select_account`);
  await emitLinks(["quorvane-ostrevan://auth?code=code-m"]);
  await until("the bar", async () => (await bar(p).count()) > 0);
  assert.equal(await bar(p).locator(".target-bar-text").innerText(), "Authenticated as bob");
  const [token, me] = requests().slice(-2);
  assert.deepEqual([token.path, me.path], ["/common/oauth2/v2.0/token", "/v1.0/me"]);
  assert.equal(me.headers.authorization, "Bearer good-token-bob");
  assert.deepEqual((await logins()).at(-1), { server: "outlook.office365.com", port: 993, user: "bob",
    useSsl: true, tenantId: "tenant-guid", clientId: SETTINGS.oauth.microsoft.clientId,
    clientSecret: SETTINGS.oauth.microsoft.clientSecret, hasPass: true });

  const everything = await p.evaluate(() => JSON.stringify({ ...localStorage }));
  for (const secret of ["good-token-alice", "refresh-alice", "good-token-bob", "refresh-bob",
    "GOCSPX-test-secret", "ms-test-secret"])
    assert.ok(!everything.includes(secret), `${secret} in ${everything}`);
  const forms = JSON.parse(await stored(p));
  assert.deepEqual([forms.gmail.email, forms.gmail.isAuthenticated, forms.gmail.resultData], ["alice", false, null]);
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("links: an access-token link signs the target in without a command; links without a waiting target sign-in are ignored", { timeout: 600000 }, async () => {
  // A browser sign-in started on the source screen does not hand its link to the target.
  const p = await migrationTab(host, {
    beforeSource: async (page) => {
      await page.click('[data-provider="gmail"]');
      await page.click('.signin-form button:has-text("Sign in with Google")');
    },
  });
  await chooseTarget(p, "gmail");
  const seen = requests().length;
  const before = (await logins()).length;
  await emitLinks(["quorvane-ostrevan://auth?code=code-x"]);
  await until("the console line", () => p.consoleLines.some((l) => l.includes("no browser sign-in was waiting")));
  assert.equal(await bar(p).count(), 0);

  // Started for Zoho, the link does not go to Gmail.
  await chooseTarget(p, "zoho");
  await startSignIn(p, "Sign in with Zoho");
  await chooseTarget(p, "gmail");
  const warned = p.consoleLines.length;
  await emitLinks(["quorvane-ostrevan://auth?access_token=tok-1&email=carol%40example.org"]);
  await until("the console line", () => p.consoleLines.slice(warned).some((l) => l.includes("no browser sign-in was waiting")));
  assert.equal(await bar(p).count(), 0);

  // Back on Zoho, a second launch's arguments bring the link, taken once.
  await chooseTarget(p, "zoho");
  await host.hook("emit", { name: "deep-link://fallback", payload: ["/usr/bin/quorvane-ostrevan",
    "quorvane-ostrevan://auth?access_token=tok-1&refresh_token=ref-1&email=carol%40example.org"] });
  await p.waitForSelector(".target-bar");
  assert.equal(await bar(p).locator(".target-bar-text").innerText(), "Authenticated as carol@example.org");
  assert.equal(requests().length, seen);
  assert.equal((await logins()).length, before);
  await bar(p).locator("button:has-text('Logout')").click();
  await p.waitForSelector(".target-signin");
  const warnedAgain = p.consoleLines.length;
  await emitLinks(["quorvane-ostrevan://auth?access_token=tok-2&email=carol%40example.org"]);
  await until("the console line", () => p.consoleLines.slice(warnedAgain).some((l) => l.includes("no browser sign-in was waiting")));
  assert.equal(await bar(p).count(), 0);
  assert.ok(!(await p.evaluate(() => JSON.stringify({ ...localStorage }))).includes("tok-1"));
  await p.context().close();
});

test("Zoho: the code needs the typed address; the region's host and the Zoho keys sign the target in", { timeout: 600000 }, async () => {
  const p = await migrationTab();
  await chooseTarget(p, "zoho");
  await p.selectOption('.target-signin [name="zohoRegion"]', "eu");
  const url = await startSignIn(p, "Sign in with Zoho");
  assert.ok(url.startsWith(`${fake.base}/oauth/v2/auth?client_id=1000.TESTCLIENT&`), url);
  const seen = requests().length;
  await emitLinks(["quorvane-ostrevan://auth?code=zoho-1"]);
  await until("the error", async () => (await errorLine(p).count()) > 0);
  assert.equal(await errorLine(p).innerText(), "Token exchange failed: Email address must be filled in the UI for Zoho OAuth.");
  assert.equal(requests().length, seen, "nothing was sent");

  await fill(p, "email", "bob");
  await startSignIn(p, "Sign in with Zoho");
  const before = (await logins()).length;
  await emitLinks(["quorvane-ostrevan://auth?code=zoho-2"]);
  await p.waitForSelector(".target-bar");
  assert.equal(await bar(p).locator(".target-bar-text").innerText(), "Authenticated as bob");
  assert.equal(requests().at(-1).path, "/oauth/v2/token");
  assert.deepEqual((await logins()).slice(before), [{ server: "imap.zoho.eu", port: 993, user: "bob", useSsl: true,
    tenantId: "zoho", clientId: "1000.TESTCLIENT", clientSecret: "zoho-test-secret", hasPass: true }]);
  assert.ok(!(await stored(p)).includes("refresh-zoho"));
  await p.context().close();
});
