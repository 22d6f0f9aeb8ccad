// Browser sign-in with OAuth2 in Chromium, against fake providers (token endpoints, Google's user
// info) and a private Dovecot that takes the tokens over XOAUTH2: the authorization addresses, a
// code link, an access-token link, the Zoho address rule, a token error, links nobody waits for,
// and a build without registrations.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { startHost, launchBrowser, openMain, chooseMode, startDovecot, until, startFakeProvider, allowCors,
  OAUTH_REDIRECT as REDIRECT, OAUTH_SETTINGS as SETTINGS, idToken, providerEnv } from "./harness.mjs";

// `host` has the app registrations and the fake providers; `plainHost` is a build without
// registrations; `msHost` has a Microsoft whose ID token names no address (its own fake, `graph`).
let browser, dovecot, fake, graph, host, plainHost, msHost;

before(async () => {
  dovecot = await startDovecot();
  fake = await startFakeProvider([
    { method: "POST", path: "/token", body: { access_token: "good-token-alice", refresh_token: "refresh-alice", expires_in: 3600 } },
    { method: "GET", path: "/oauth2/v2/userinfo", body: { email: "alice" } },
    { method: "POST", path: "/tenant-guid/oauth2/v2.0/token", status: 400,
      body: { error: "invalid_grant", error_description: "The code has expired." } },
    { method: "POST", path: "/oauth/v2/token", body: { access_token: "good-token-bob" } },
  ]);
  const env = providerEnv(fake.base, dovecot);
  graph = await startFakeProvider([
    { method: "POST", path: "/tenant-guid/oauth2/v2.0/token",
      body: { access_token: "good-token-bob", refresh_token: "refresh-bob", id_token: idToken({ name: "Bob" }) } },
    { method: "GET", path: "/v1.0/me", body: { mail: null, userPrincipalName: "bob" } },
  ]);
  [host, plainHost, msHost, browser] = await Promise.all([
    startHost({ settings: SETTINGS, env }),
    startHost(),
    startHost({ settings: SETTINGS, env: { ...env, QO_MICROSOFT_LOGIN_BASE_URL: graph.base, QO_MICROSOFT_GRAPH_BASE_URL: graph.base } }),
    launchBrowser(),
  ]);
});
after(async () => {
  await browser?.close();
  host?.stop();
  plainHost?.stop();
  msHost?.stop();
  fake?.stop();
  graph?.stop();
  dovecot?.stop();
});

const requests = () => readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
const state = () => host.hook("state");
const emitLinks = (links, name = "deep-link://new-url") => host.hook("emit", { name, payload: links });
const errorLine = (page) => page.locator(".signin-form .error-line");

async function page(mode = "single") {
  const p = await openMain(browser, host);
  await allowCors(p, fake.base);
  await chooseMode(p, mode);
  return p;
}

async function startSignIn(p, provider, button) {
  await p.click(`[data-provider="${provider}"]`);
  const opened = (await state()).opened_urls.length;
  await p.click(`.signin-form button:has-text("${button}")`);
  await until("the browser address", async () => (await state()).opened_urls.length > opened);
  return (await state()).opened_urls.at(-1);
}

test("a Google code link: exchange, user info, XOAUTH2 login; the link works once; no token is stored", { timeout: 600000 }, async () => {
  const p = await page();
  const url = await startSignIn(p, "gmail", "Sign in with Google");
  const scope = "https://mail.google.com/ email profile https://www.googleapis.com/auth/calendar.readonly " +
    "https://www.googleapis.com/auth/contacts.readonly https://www.googleapis.com/auth/tasks.readonly";
  assert.equal(url, "https://accounts.google.com/o/oauth2/v2/auth?client_id=123456789012-testclient.apps.googleusercontent.com" +
    `&redirect_uri=${encodeURIComponent(REDIRECT)}&response_type=code&scope=${encodeURIComponent(scope)}` +
    "&access_type=offline&prompt=consent&state=auth:quorvane-ostrevan");

  const logins = (await state()).login_calls.length;
  const sentBefore = requests().length;
  await emitLinks(["quorvane-ostrevan://auth?code=code-1&state=auth%3Aquorvane-ostrevan"]);
  await p.waitForSelector(".signed-in");
  assert.equal(await p.locator(".signed-in-address").innerText(), "alice");
  assert.deepEqual((await state()).login_calls.slice(logins), [{ server: "imap.gmail.com", port: 993, user: "alice",
    useSsl: true, tenantId: "google", clientId: SETTINGS.oauth.google.clientId,
    clientSecret: SETTINGS.oauth.google.clientSecret, hasPass: true }]);
  const [token, info] = requests().slice(sentBefore);
  assert.equal(token.path, "/token");
  assert.match(token.body, /code=code-1/);
  assert.equal(info.path, "/oauth2/v2/userinfo");
  assert.equal(info.headers.authorization, "Bearer good-token-alice");

  const storage = await p.evaluate(() => JSON.stringify({ ...localStorage }));
  for (const secret of ["good-token-alice", "refresh-alice", "GOCSPX-test-secret"])
    assert.ok(!storage.includes(secret), `${secret} in ${storage}`);

  // The same link again, and a new one: no sign-in is waiting any more.
  const seen = requests().length;
  await emitLinks(["quorvane-ostrevan://auth?code=code-1"]);
  await until("the console line", () => p.consoleLines.some((l) => l.includes("no browser sign-in was waiting")));
  assert.equal(requests().length, seen);

  // Log Out takes the access token out of the password field and offers the password sign-in again.
  await p.click(".signed-in button:has-text('Log Out')");
  await p.waitForSelector(".signin-form");
  assert.equal(await p.inputValue('.signin-form [name="password"]'), "");
  assert.equal(await p.locator(".signin-form .connect").count(), 1);
  assert.equal(await p.locator(".signin-form .verified").count(), 0);

  // The page reaches only its own origin and the endpoints it asks itself.
  const blocked = await p.evaluate(async () => {
    try { await fetch("http://127.0.0.1:9/elsewhere"); return "fetched"; } catch (e) { return "refused"; }
  });
  assert.equal(blocked, "refused");
  assert.ok(p.consoleLines.some((l) => l.includes("Content Security Policy")), p.consoleLines.join("\n"));
  await p.context().close();
});

test("an access-token link signs the form in without any command; links nobody waits for are ignored", { timeout: 600000 }, async () => {
  const p = await page();
  // No sign-in started: the link is only written to the console.
  await p.click('[data-provider="gmail"]');
  const seen = requests().length;
  const logins = (await state()).login_calls.length;
  await emitLinks(["quorvane-ostrevan://auth?access_token=tok-1&email=carol%40example.org"]);
  await until("the console line", () => p.consoleLines.some((l) => l.includes("no browser sign-in was waiting")));
  assert.equal(await p.locator(".verified").count(), 0);

  // A sign-in started for Zoho does not take a link while Gmail is shown.
  await startSignIn(p, "zoho", "Sign in with Zoho");
  await p.click('[data-provider="gmail"]');
  const warnings = p.consoleLines.length;
  await emitLinks(["quorvane-ostrevan://auth?access_token=tok-1&email=carol%40example.org"]);
  await until("the console line", () => p.consoleLines.slice(warnings).some((l) => l.includes("no browser sign-in was waiting")));
  assert.equal(await p.locator(".verified").count(), 0);

  // Started for Gmail: a second launch's arguments bring the link (the rest is ignored).
  await startSignIn(p, "gmail", "Sign in with Google");
  await emitLinks(["/usr/bin/quorvane-ostrevan", "--flag", "quorvane-ostrevan://auth?access_token=tok-1" +
    "&refresh_token=ref-1&email=carol%40example.org&expiry=3600"], "deep-link://fallback");
  await p.waitForSelector(".verified");
  assert.equal(await p.locator(".verified-text").innerText(), "Account Verified\ncarol@example.org");
  assert.equal(await p.locator(".signin-form .connect").count(), 0, "Gmail in modern mode has no Connect Account");
  assert.equal(await p.locator(".footer .next").isDisabled(), false, "the frame holds the sign-in");
  assert.equal(requests().length, seen);
  assert.equal((await state()).login_calls.length, logins);
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("Zoho needs the address typed in; Microsoft's token error is shown", { timeout: 600000 }, async () => {
  const p = await page();
  await p.click('[data-provider="zoho"]');
  await p.selectOption('.signin-form [name="zohoRegion"]', "eu");
  const url = await startSignIn(p, "zoho", "Sign in with Zoho");
  assert.equal(url, `${fake.base}/oauth/v2/auth?client_id=1000.TESTCLIENT&response_type=code` +
    `&redirect_uri=${encodeURIComponent(REDIRECT)}&scope=${encodeURIComponent("ZohoMail.messages.ALL," +
    "ZohoMail.accounts.READ,ZohoCalendar.event.READ,ZohoContacts.contactapi.READ")}` +
    "&access_type=offline&prompt=consent&state=auth:quorvane-ostrevan");
  const seen = requests().length;
  await emitLinks(["quorvane-ostrevan://auth?code=zoho-1"]);
  await until("the error", async () => (await errorLine(p).count()) > 0);
  assert.equal(await errorLine(p).innerText(), "Token exchange failed: Email address must be filled in the UI for Zoho OAuth.");
  assert.equal(requests().length, seen, "nothing was sent");

  await p.fill('.signin-form [name="email"]', "bob");
  const logins = (await state()).login_calls.length;
  await startSignIn(p, "zoho", "Sign in with Zoho");
  await emitLinks(["quorvane-ostrevan://auth?code=zoho-2"]);
  await p.waitForSelector(".signed-in");
  assert.deepEqual((await state()).login_calls.slice(logins), [{ server: "imap.zoho.eu", port: 993, user: "bob",
    useSsl: true, tenantId: "zoho", clientId: "1000.TESTCLIENT", clientSecret: "zoho-test-secret", hasPass: true }]);
  assert.equal(requests().at(-1).path, "/oauth/v2/token");

  const msUrl = await startSignIn(p, "office365", "Sign in with Microsoft");
  assert.equal(msUrl, `${fake.base}/tenant-guid/oauth2/v2.0/authorize?client_id=11111111-2222-3333-4444-555555555555` +
    `&response_type=code&redirect_uri=${encodeURIComponent(REDIRECT)}&response_mode=query&scope=` +
    encodeURIComponent("offline_access openid profile email Mail.Read Calendars.Read Contacts.Read Tasks.Read Notes.Read") +
    "&state=auth:quorvane-ostrevan&prompt=select_account");
  await emitLinks(["quorvane-ostrevan://auth?code=ms-1"]);
  await until("the error", async () => (await errorLine(p).count()) > 0);
  assert.equal(await errorLine(p).innerText(), "Token exchange failed: The code has expired.");
  assert.equal(await p.locator(".signin-form button:has-text('Sign in with Microsoft')").isDisabled(), false, "busy ends");
  await p.context().close();
});

test("a build without app registrations says so instead of opening the browser", { timeout: 600000 }, async () => {
  const p = await openMain(browser, plainHost);
  await chooseMode(p, "single");
  for (const [provider, name] of [["gmail", "Google"], ["office365", "Microsoft"], ["zoho", "Zoho"]]) {
    await p.click(`[data-provider="${provider}"]`);
    await p.click(`.signin-form button:has-text("Sign in with ${name}")`);
    assert.equal(await errorLine(p).innerText(), `Sign-in with ${name} is not configured in this build.`);
  }
  assert.deepEqual((await plainHost.hook("state")).opened_urls, []);
  await p.context().close();
});

test("Microsoft: an ID token without an address leads to Graph's /v1.0/me on its own origin", { timeout: 600000 }, async () => {
  const p = await openMain(browser, msHost);
  await allowCors(p, graph.base);
  await chooseMode(p, "single");
  await p.click('[data-provider="office365"]');
  await p.click('.signin-form button:has-text("Sign in with Microsoft")');
  await msHost.hook("emit", { name: "deep-link://new-url", payload: ["quorvane-ostrevan://auth?code=ms-2"] });
  await p.waitForSelector(".signed-in");
  assert.equal(await p.locator(".signed-in-address").innerText(), "bob");
  const sent = readFileSync(graph.log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(sent.map((r) => r.path), ["/tenant-guid/oauth2/v2.0/token", "/v1.0/me"]);
  assert.equal(sent[1].headers.authorization, "Bearer good-token-bob");
  const login = (await msHost.hook("state")).login_calls.at(-1);
  assert.deepEqual(login, { server: "outlook.office365.com", port: 993, user: "bob", useSsl: true,
    tenantId: "tenant-guid", clientId: SETTINGS.oauth.microsoft.clientId,
    clientSecret: SETTINGS.oauth.microsoft.clientSecret, hasPass: true });
  await p.context().close();
});
