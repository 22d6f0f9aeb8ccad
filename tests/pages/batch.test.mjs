// Batch mode in Chromium: sign-ins against a private Dovecot fill the queue, the batch screen
// lists and prunes it, the CSV template is saved and CSV files are imported.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, openMain, chooseMode, startDovecot, until, signInWithPassword, recordAlerts } from "./harness.mjs";

let browser, dovecot, host;
const dir = mkdtempSync(join(tmpdir(), "qo-batch-"));

before(async () => {
  dovecot = await startDovecot();
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  dovecot?.stop();
});

const state = () => host.hook("state");
const answerDialog = (result) => host.hook("dialog", { result });
const next = (p) => p.locator(".footer .next");

async function batchPage() {
  const p = await openMain(browser, host);
  await chooseMode(p, "batch");
  return p;
}

const signIn = (p, user) => signInWithPassword(p, dovecot, user);

const queueRows = (p) => p.locator(".queue-table tbody tr").evaluateAll((rows) =>
  rows.map((r) => [...r.querySelectorAll("td")].slice(0, 3).map((td) => td.innerText.replace(/\s+/g, " ").trim())));

test("sign-ins fill the queue once per address; the batch screen lists, removes and clears", { timeout: 600000 }, async () => {
  const p = await batchPage();
  assert.equal(await next(p).isDisabled(), true, "empty queue, no sign-in");
  await signIn(p, "alice");
  assert.equal(await next(p).isDisabled(), false);
  assert.equal((await p.locator(".queued button").textContent()).replace(/\s+/g, " ").trim(), "Queued Accounts 1");
  await p.click(".signed-in button:has-text('Log Out')");
  await p.click(".signin-form .connect");
  await p.waitForSelector(".signed-in");
  await p.click(".signed-in button:has-text('Add Another Account')");
  await p.waitForSelector(".welcome");
  await signIn(p, "bob");
  await p.click(".queued button");
  assert.equal(await p.locator(".queued-list .section-label").innerText(), "Authenticated Accounts (2)");
  const server = `127.0.0.1:${dovecot.imap_port}`;
  assert.deepEqual(await p.locator(".queued-row").allInnerTexts(), [`alice\n${server}`, `bob\n${server}`]);

  await next(p).click();
  await p.waitForSelector('.content[data-screen="batch"]');
  assert.equal(await p.locator(".footer-status").innerText(), "Total Accounts: 2");
  assert.equal(await p.locator(".screen-head h2").innerText(), "Batch Queue Management");
  assert.deepEqual(await queueRows(p), [["imap", "alice", `${server} Unsecured`], ["imap", "bob", `${server} Unsecured`]]);
  await p.click('.queue-table tbody tr:first-child [title="Remove"]');
  assert.deepEqual((await queueRows(p)).map((r) => r[1]), ["bob"]);
  assert.equal(await p.locator(".footer-status").innerText(), "Total Accounts: 1");

  // Back and Next again: the queue is as it was.
  await p.click(".footer button:has-text('Back')");
  await p.waitForSelector('.content[data-screen="auth"]');
  await next(p).click();
  await p.waitForSelector('.content[data-screen="batch"]');
  assert.deepEqual((await queueRows(p)).map((r) => r[1]), ["bob"]);

  await p.click(".card-head button:has-text('Clear All')");
  assert.equal(await p.locator(".empty-state h3").innerText(), "No Accounts Added Yet");
  assert.equal(await next(p).isDisabled(), true);
  await p.click(".empty-state button:has-text('Go to Authentication')");
  await p.waitForSelector('.content[data-screen="auth"]');
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("the template is saved where the user picks, with a message; a failed save shows the error line", { timeout: 600000 }, async () => {
  const p = await batchPage();
  const path = join(dir, "template.csv");
  await answerDialog(path);
  await p.click('[title="Download CSV Template"]');
  await until("the message", async () => (await state()).message_dialogs.length > 0);
  const { TEMPLATE } = await import(new URL("../../ui/batch_csv.js", import.meta.url).href);
  assert.equal(readFileSync(path, "utf8"), TEMPLATE);
  assert.deepEqual((await state()).message_dialogs.at(-1), { title: "Template Downloaded",
    message: `The CSV template has been successfully saved to:\n\n${path}`, kind: "info" });

  const shown = (await state()).message_dialogs.length;
  await answerDialog(null); // cancelled
  await p.click('[title="Download CSV Template"]');
  await answerDialog(join(dir, "no-such-folder", "t.csv"));
  await p.click('[title="Download CSV Template"]');
  await p.waitForSelector(".signin-main > .error-line");
  assert.equal(await p.locator(".signin-main > .error-line").innerText(), "Failed to save template file.");
  assert.equal((await state()).message_dialogs.length, shown);
  await p.context().close();
});

test("CSV import: rows join the queue once per address, skipped rows are explained, unreadable files alerted", { timeout: 600000 }, async () => {
  const p = await batchPage();
  const alerts = await recordAlerts(p);
  const file = (name, text) => {
    const path = join(dir, name);
    writeFileSync(path, text);
    return path;
  };
  const header = "Email,Password,IMAP_Server,Port,Security(SSL/TLS),Provider_ID(gmail/office365/imap)";
  // The bridge calls of the page not answered yet: an import sends all of its own (the file
  // chooser, the file, the message about skipped rows) while its click is handled or before its
  // button is enabled again.
  let pending = 0;
  p.on("request", (r) => { if (r.url().endsWith("/__qo/bridge")) pending += 1; });
  for (const event of ["requestfinished", "requestfailed"])
    p.on(event, (r) => { if (r.url().endsWith("/__qo/bridge")) pending -= 1; });
  const importFile = async (path) => {
    const before = (await state()).message_dialogs.length;
    await answerDialog(path);
    await p.click('[title="Bulk Import CSV"]');
    await until("the import's end", async () => pending === 0 && await p.locator('[title="Bulk Import CSV"]').isEnabled());
    return (await state()).message_dialogs.slice(before);
  };

  const crlf = file("accounts.csv", [header, '"a@x","p,w""1","mail.a.example",993,SSL,Gmail',
    "b@x,pw,mail.b.example,143,STARTTLS,custom", "b@x,pw2,mail.b.example", "c@x,pw,h,70000,ssl,imap",
    "d@x,,h", ""].join("\r\n"));
  assert.deepEqual(await importFile(crlf), [{ title: "Rows Skipped", kind: "warning",
    message: "2 rows of the file could not be imported and were skipped:\n\n" +
      "1 row without an email address, password or IMAP server.\n" +
      "1 row whose port is not a whole number from 1 to 65535." }]);
  assert.deepEqual(await importFile(crlf), [{ title: "Rows Skipped", kind: "warning",
    message: "2 rows of the file could not be imported and were skipped:\n\n" +
      "1 row without an email address, password or IMAP server.\n" +
      "1 row whose port is not a whole number from 1 to 65535." }], "the second import adds nothing");
  assert.deepEqual(await importFile(file("header.csv", header + "\n")), [], "a header alone: no message");
  assert.deepEqual(await importFile(null), [], "a cancelled dialog does nothing");
  await importFile(join(dir, "missing.csv"));
  await until("the alert", () => alerts.length > 0);
  // A file in Latin-1 is no UTF-8 text: it is refused as a whole, not imported with broken names.
  const latin1 = join(dir, "latin1.csv");
  writeFileSync(latin1, Buffer.from(`${header}\nj\xfcrgen@x,pw,mail.j.example\n`, "latin1"));
  await importFile(latin1);
  await until("the second alert", () => alerts.length > 1);
  assert.deepEqual([...alerts], ["Failed to import CSV. Please ensure it follows the template format.",
    "Failed to import CSV. Please ensure it follows the template format."]);
  assert.equal(await p.locator('[title="Bulk Import CSV"]').innerText(), "Bulk Import");
  // A spreadsheet that writes semicolons, and one that ends lines with a lone CR.
  assert.deepEqual(await importFile(file("semicolons.csv",
    `\uFEFF${header.replaceAll(",", ";")}\r\ne@x;p,w;mail.e.example;993;SSL;imap\r\n`)), []);
  assert.deepEqual(await importFile(file("cr.csv", `${header}\rf@x,pw,mail.f.example\r`)), []);

  await next(p).click();
  await p.waitForSelector('.content[data-screen="batch"]');
  assert.deepEqual(await queueRows(p), [
    ["gmail", "a@x", "mail.a.example:993 SSL Secured"],
    ["custom", "b@x", "mail.b.example:143 Unsecured"],
    ["imap", "b@x", "mail.b.example:993 SSL Secured"],
    ["imap", "e@x", "mail.e.example:993 SSL Secured"],
    ["imap", "f@x", "mail.f.example:993 SSL Secured"],
  ]);
  // A provider without a picture of its own shows the manual one.
  await until("the fallback picture", () => p.locator(".queue-table tbody tr:nth-child(2) img")
    .evaluate((img) => img.src.endsWith("/imap.svg") && img.complete));
  assert.equal(await p.locator(".queue-table tbody tr:first-child img").evaluate((img) => new URL(img.src).pathname), "/gmail.svg");

  // Imported accounts have no folders: the preview cannot be left with Next.
  await next(p).click();
  await p.waitForSelector('.content[data-screen="preview"]');
  assert.equal(await next(p).isDisabled(), true);
  assert.deepEqual(p.problems, []);
  await p.context().close();
});
