// The sign-in screen in Chromium against a private Dovecot: a password sign-in, a wrong password's
// error text, the validation texts, the presets, the server directory, and what local storage
// keeps (never a secret).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, openMain, chooseMode, startDovecot, until } from "./harness.mjs";

let browser, dovecot, host;

before(async () => {
  dovecot = await startDovecot();
  // Every login goes to Dovecot; the host records what the page sent.
  host = await startHost({ env: { QO_PAGE_HOST_IMAP_SERVER: `127.0.0.1:${dovecot.imap_port}` } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  dovecot?.stop();
});

const logins = async () => (await host.hook("state")).login_calls;
const fill = async (page, name, value) => page.fill(`.signin-form [name="${name}"]`, value);
const errorLine = (page) => page.locator(".signin-form .error-line");

async function signInPage(mode = "single") {
  const page = await openMain(browser, host);
  await chooseMode(page, mode);
  return page;
}

async function manualSignIn(page, user, password) {
  await page.click('[data-provider="imap"]');
  await fill(page, "email", user);
  await fill(page, "password", password);
  await fill(page, "imapServer", "127.0.0.1");
  await fill(page, "imapPort", String(dovecot.imap_port));
  await page.uncheck('.signin-form [name="imapSsl"]');
  await page.click(".signin-form .connect");
}

test("a password sign-in reaches Dovecot, shows the account, and Next takes it to the preview", { timeout: 600000 }, async () => {
  const page = await signInPage();
  const before = (await logins()).length;
  await manualSignIn(page, "alice", "alice-secret");
  await page.waitForSelector(".signed-in");
  assert.equal(await page.locator(".signed-in h3").innerText(), "Connection Established!");
  assert.equal(await page.locator(".signed-in-address").innerText(), "alice");
  assert.deepEqual(await page.locator(".tile-value").allInnerTexts(), ["127.0.0.1", "Insecure Port"]);
  assert.equal(await page.locator(".signed-in button", { hasText: "Add Another Account" }).count(), 0, "single mode");
  assert.deepEqual((await logins()).slice(before), [{ server: "127.0.0.1", port: dovecot.imap_port, user: "alice",
    useSsl: false, tenantId: null, clientId: null, clientSecret: null, hasPass: true }]);

  assert.equal(await page.locator(".footer .next").isDisabled(), false);
  const mark = host.lines.length;
  await page.click(".footer .next");
  await page.waitForSelector('.content[data-screen="preview"]');
  assert.equal(await page.locator(".footer-status").innerText(), "Source: IMAP");
  await host.waitForLine("[page][info] User authenticated with imap. Folders retrieved: 1", 60000, mark);
  assert.equal(await page.locator(".footer .next").isDisabled(), true, "no folder ticked yet");

  // Back to the sign-in screen: the snapshot of the successful Connect Account shows the form
  // signed out again, its password still there (kept in memory).
  await page.click(".footer button:has-text('Back')");
  await page.click('[data-provider="imap"]');
  assert.equal(await page.locator(".signed-in").count(), 0);
  assert.equal(await page.inputValue('.signin-form [name="password"]'), "alice-secret");
  assert.equal(await page.locator(".footer .next").isDisabled(), true);

  // Log Out of a signed-in form.
  await page.click(".signin-form .connect");
  await page.waitForSelector(".signed-in");
  await page.click(".signed-in button:has-text('Log Out')");
  await page.waitForSelector(".signin-form");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a wrong password shows the back end's error text; the validation texts stop before any call", { timeout: 600000 }, async () => {
  const page = await signInPage();
  await manualSignIn(page, "alice", "wrong");
  await page.waitForFunction(() => document.querySelector(".signin-form .error-line"));
  assert.equal(await errorLine(page).innerText(), "Login failed: No Response: Authentication failed.");
  assert.equal(await page.locator(".signin-form .connect").innerText(), "Connect Account");
  await page.click('[data-provider="gmail"]');
  assert.equal(await errorLine(page).count(), 0, "a provider change clears the error");

  const cases = [
    // provider, fields, error text
    ["imap", { email: "", password: "pw", imapServer: "h", imapPort: "993" }, "Please fill in all details."],
    ["imap", { email: "a@x", password: "pw", imapServer: "", imapPort: "993" }, "Please fill in all details."],
    ["imap", { email: "a@x", password: "pw", imapServer: "h", imapPort: "" }, "Please fill in all details."],
    ["imap", { email: "a@x", password: "", imapServer: "h", imapPort: "993" }, "Please enter your password."],
    ["gmail", { email: "a@x", password: "" }, "Please enter your password."],
    ["office365", { email: "", tenantId: "t", clientId: "c", clientSecret: "s" }, "Please fill in all details."],
    ["office365", { email: "a@x", tenantId: "t", clientId: "c", clientSecret: "" },
      "Please fill in all OAuth details (Tenant ID, Client ID, Client Secret)."],
    ["office365", { email: "a@x", tenantId: "", clientId: "c", clientSecret: "s" },
      "Please fill in all OAuth details (Tenant ID, Client ID, Client Secret)."],
  ];
  const sent = (await logins()).length;
  for (const [provider, fields, text] of cases) {
    await page.click(`[data-provider="${provider}"]`);
    for (const [name, value] of Object.entries(fields)) await fill(page, name, value);
    await page.click(".signin-form .connect");
    assert.equal(await errorLine(page).innerText(), text, `${provider} ${JSON.stringify(fields)}`);
  }
  assert.equal((await logins()).length, sent, "nothing was sent");

  // Office 365 with all three settings sends them and an empty password.
  await fill(page, "tenantId", "tenant-1");
  await page.click(".signin-form .connect");
  await page.waitForFunction(() => !document.querySelector(".signin-form .connect[disabled]"));
  const last = (await logins()).at(-1);
  assert.deepEqual(last, { server: "outlook.office365.com", port: 993, user: "a@x", useSsl: true,
    tenantId: "tenant-1", clientId: "c", clientSecret: "s", hasPass: false });
  await page.context().close();
});

test("presets follow the provider, the Zoho region and the typed domains", { timeout: 600000 }, async () => {
  const page = await signInPage();
  const stored = (id) => page.evaluate((id) => JSON.parse(localStorage.getItem("auth_provider_states"))[id], id);
  // The stored server of a form is `expected` (waiting, bounded, for the presets to settle).
  const expectServer = async (id, expected) => {
    const got = async () => {
      const f = await stored(id);
      return JSON.stringify(f && [f.imapServer, f.imapPort, f.imapSsl]);
    };
    await until(`${id} at ${JSON.stringify(expected)} (stored: ${await got()})`, async () => (await got()) === JSON.stringify(expected));
  };
  await page.click('[data-provider="zoho"]');
  assert.equal(await page.locator(".connect-title").innerText(), "Connect to Zoho Mail (US)");
  await expectServer("zoho", ["imap.zoho.com", "993", true]);
  await page.selectOption('.signin-form [name="zohoRegion"]', "in");
  assert.equal(await page.locator(".connect-title").innerText(), "Connect to Zoho Mail (India)");
  await expectServer("zoho", ["imap.zoho.in", "993", true]);

  await page.click('[data-provider="hostinger"]');
  await expectServer("hostinger", ["imap.hostinger.com", "993", true]);
  await fill(page, "hostingerDomain", "shop.example");
  await expectServer("hostinger", ["imap.shop.example", "993", true]);
  await fill(page, "hostingerDomain", "");
  await expectServer("hostinger", ["imap.hostinger.com", "993", true]);

  await page.click('[data-provider="exchange"]');
  await fill(page, "exchangeDomain", "corp.example");
  await expectServer("exchange", ["mail.corp.example", "993", true]);

  await page.click('[data-provider="protonmail"]');
  await expectServer("protonmail", ["127.0.0.1", "1143", false]);
  // Each provider keeps its own form.
  await page.click('[data-provider="zoho"]');
  assert.equal(await page.inputValue('.signin-form [name="zohoRegion"]'), "in");

  // The provider search filters by label.
  await page.fill('.sidebar input[type="search"]', "MAIL.");
  assert.deepEqual(await page.locator(".provider").allInnerTexts(), ["Mail.com", "Mail.ru"]);
  await page.fill('.sidebar input[type="search"]', "nothing like it");
  assert.equal(await page.locator(".sidebar .empty-row").innerText(), "No providers found");
  await page.context().close();
});

test("the server directory filters by name or host and fills the manual form", { timeout: 600000 }, async () => {
  const page = await signInPage();
  await page.click('[data-provider="imap"]');
  const dialog = page.locator(".directory-dialog");
  await page.click(".signin-form button:has-text('Select Server')");
  assert.equal(await dialog.locator(".modal-title").innerText(), "IMAP Server Directory");
  assert.equal(await page.evaluate(() => document.activeElement.placeholder), "Search providers...");
  assert.equal(await dialog.locator("tbody tr").count(), 54);
  const cases = [
    ["bridge", ["ProtonMail (via Bridge)", "Tutanota (via Bridge)"]],
    ["EARTHLINK.NET", ["EarthLink"]],
    ["zoho", ["Zoho Mail (India)", "Zoho Mail (Europe)"]],
    ["no such service", []],
  ];
  for (const [search, names] of cases) {
    await dialog.locator("input").fill(search);
    assert.deepEqual(await dialog.locator("tbody tr td:first-child").allInnerTexts(), names, search);
  }
  assert.equal(await dialog.locator(".empty-row").innerText(), "No matches");
  await dialog.locator("input").fill("earthlink");
  await dialog.locator("button:has-text('Select')").click();
  assert.equal(await dialog.count(), 0);
  assert.equal(await page.inputValue('.signin-form [name="imapServer"]'), "imap.earthlink.net");
  assert.equal(await page.inputValue('.signin-form [name="imapPort"]'), "143");
  assert.equal(await page.isChecked('.signin-form [name="imapSsl"]'), false);
  await page.click(".signin-form button:has-text('Select Server')");
  await page.mouse.click(5, 690);
  assert.equal(await dialog.count(), 0, "the backdrop closes it");
  await page.context().close();
});

test("local storage never holds a secret; after a restart the form asks for the password again", { timeout: 600000 }, async () => {
  const page = await signInPage();
  await page.click('[data-provider="office365"]');
  await fill(page, "clientSecret", "client-secret-value");
  await manualSignIn(page, "alice", "alice-secret");
  await page.waitForSelector(".signed-in");
  const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  for (const secret of ["alice-secret", "client-secret-value"]) assert.ok(!storage.includes(secret), storage);
  const snapshot = await page.evaluate(() => JSON.parse(localStorage.getItem("quorvane_imap_v2")));
  assert.equal(snapshot.lastProvider, "imap");
  assert.equal(snapshot.providerCredentials.imap.email, "alice");
  assert.equal(snapshot.providerCredentials.imap.password, "");

  await page.reload();
  await page.waitForSelector(".window");
  await chooseMode(page, "single");
  await page.click('[data-provider="imap"]');
  assert.equal(await page.inputValue('.signin-form [name="email"]'), "alice");
  assert.equal(await page.inputValue('.signin-form [name="password"]'), "");
  assert.equal(await page.inputValue('.signin-form [name="imapServer"]'), "127.0.0.1");
  await page.click(".signin-form .connect");
  assert.equal(await errorLine(page).innerText(), "Please enter your password.");
  await page.context().close();
});
