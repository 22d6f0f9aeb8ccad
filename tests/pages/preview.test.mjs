// The mailbox preview screen in Chromium against a private Dovecot and a fake Microsoft Graph: the
// folder tree and its ticks, endless paging through 120 messages, the filters, the message dialog
// (a message's script never runs, attachments preview and download), virtual folders, batch mode.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { startHost, launchBrowser, openMain, chooseMode, startDovecot, startFakeProvider, seedMail, until, signInWithPassword,
  doveadm } from "./harness.mjs";

let browser, dovecot, host, fake;
const home = mkdtempSync(join(tmpdir(), "qo-preview-home-"));

// A solid-colour PNG of w x h pixels.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, Buffer.from([37, 99, 235]))]);
  const pixels = Buffer.concat(Array(h).fill(row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", deflateSync(pixels)), chunk("IEND", Buffer.alloc(0))]);
}

// 0.25 s of 8 kHz 8-bit mono silence.
function wav() {
  const samples = 2000;
  const b = Buffer.alloc(44 + samples, 128);
  b.write("RIFF", 0, "ascii");
  b.writeUInt32LE(36 + samples, 4);
  b.write("WAVEfmt ", 8, "ascii");
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(8000, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write("data", 36, "ascii");
  b.writeUInt32LE(samples, 40);
  return b;
}

const PICTURE = png(64, 40);
const PDF = Buffer.from("%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
const AUDIO = wav();
const b64 = (buf) => buf.toString("base64").replace(/.{76}/g, "$&\r\n");

const SCRIPTED_HTML = `<p id="marker">script did not run</p>
<script>
  document.getElementById("marker").textContent = "script ran";
  try { parent.scriptMarker = "set"; } catch (e) {}
  try { parent.__qo.invoke("fetch_emails", {}); } catch (e) {}
  fetch("/__qo/bridge", { method: "POST", body: "{}" });
</script>
<img src="missing.png" onerror="document.getElementById('marker').textContent = 'handler ran'">
<p>Quarterly figures attached.</p><a id="out" href="https://example.org/report">the report online</a>`;

const mail = ({ from = "Ann Example <ann@example.org>", subject, date = "Tue, 12 Mar 2024 10:11:12 +0000", id, body = "Hello.\r\n" }) =>
  [`From: ${from}`, "To: alice@example.org", `Subject: ${subject}`, `Date: ${date}`, `Message-ID: <${id}@example.org>`,
    "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", body].join("\r\n");

const withAttachments = [
  "From: Reports <reports@example.org>", "To: alice@example.org", "Subject: Figures with a script",
  "Date: Wed, 13 Mar 2024 08:30:00 +0000", "Message-ID: <figures@example.org>", "MIME-Version: 1.0",
  'Content-Type: multipart/mixed; boundary="b1"', "",
  "--b1", "Content-Type: text/html; charset=utf-8", "", SCRIPTED_HTML, "",
  "--b1", 'Content-Type: image/png; name="chart.png"', 'Content-Disposition: attachment; filename="chart.png"',
  "Content-Transfer-Encoding: base64", "", b64(PICTURE), "",
  "--b1", 'Content-Type: application/pdf; name="report.pdf"', 'Content-Disposition: attachment; filename="report.pdf"',
  "Content-Transfer-Encoding: base64", "", b64(PDF), "",
  "--b1", 'Content-Type: audio/wav; name="voice.wav"', 'Content-Disposition: attachment; filename="voice.wav"',
  "Content-Transfer-Encoding: base64", "", b64(AUDIO), "",
  // an inline picture without any name: listed, but no name finds it again
  "--b1", "Content-Type: image/png", "Content-Disposition: inline", "Content-Transfer-Encoding: base64", "", b64(PICTURE), "",
  "--b1--", "",
].join("\r\n");

const GRAPH = [
  { method: "POST", path: "/tenant-1/oauth2/v2.0/token", body: { access_token: "graph-token", expires_in: 3600 } },
  { method: "GET", path: "/v1.0/users/admin%40contoso.example/mailFolders", body: { value: [] } },
  { method: "GET", path: "/v1.0/me/events", body: { value: [
    { id: "ev1", subject: "Planning", organizer: { emailAddress: { name: "Ann" } }, start: { dateTime: "Tue, 12 Mar 2024 10:00:00 +0000" } },
  ] } },
  { method: "GET", path: "/v1.0/me/events/ev1", body: {
    start: { dateTime: "2024-03-12T10:00" }, end: { dateTime: "2024-03-12T11:00" }, location: { displayName: "" },
    body: { content: "<b onmouseover=x>Agenda</b> & notes" } } },
  { method: "GET", path: "/v1.0/me/contacts", body: { value: [
    { id: "c1", displayName: "Bob Builder", emailAddresses: [{ address: "bob@example.org" }] },
    { id: "c2", emailAddresses: [] },
  ] } },
  { method: "GET", path: "/v1.0/me/contacts/c1", body: { jobTitle: "Engineer", companyName: "Acme", businessPhones: ["+1 555 0100"] } },
  { method: "GET", path: "/v1.0/me/todo/lists/tasks/tasks", body: { value: [
    { id: "t1", title: "File taxes", createdDateTime: "2024-03-01T09:00:00Z" } ] } },
  { method: "GET", path: "/v1.0/me/todo/lists/tasks/tasks/t1", body: { title: "File taxes", status: "notStarted", body: { content: "" } } },
  { method: "GET", path: "/v1.0/me/onenote/pages", body: { value: [] } },
];

before(async () => {
  dovecot = await startDovecot();
  seedMail(dovecot, "alice", "INBOX", [
    mail({ subject: "Welcome", id: "w1", date: "Mon, 4 Mar 2024 23:30:00 +0000" }),
    mail({ subject: "Lunch on Friday", from: "Bob <bob@example.org>", id: "w2", date: "Tue, 5 Mar 2024 23:59:00 +0000" }),
    withAttachments,
  ]);
  seedMail(dovecot, "alice", "INBOX/Work", [mail({ subject: "Work item", id: "k1" })]);
  seedMail(dovecot, "alice", "INBOX/Work/2024", [mail({ subject: "Budget 2024", id: "k2" })]);
  seedMail(dovecot, "alice", "Archive.2023", [mail({ subject: "Old news", id: "a1" })]);
  seedMail(dovecot, "alice", "Bulk", Array.from({ length: 120 }, (_, i) =>
    mail({ subject: `Bulk ${String(i + 1).padStart(3, "0")}`, id: `bulk${i}`, date: `Fri, 1 Mar 2024 ${String(i % 24).padStart(2, "0")}:00:00 +0000` })));
  seedMail(dovecot, "bob", "INBOX", [mail({ subject: "For Bob only", id: "b1" })]);
  seedMail(dovecot, "bob", "Projects", [mail({ subject: "Project plan", id: "b2" })]);
  seedMail(dovecot, "carol", "INBOX", [mail({ subject: "For Carol", id: "c1" })]);
  seedMail(dovecot, "carol", "Doomed", [mail({ subject: "Soon gone", id: "d1" })]);

  fake = await startFakeProvider(GRAPH);
  [host, browser] = await Promise.all([startHost({ env: { HOME: home, XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DOWNLOAD_DIR: "", QO_MICROSOFT_LOGIN_BASE_URL: fake.base, QO_MICROSOFT_GRAPH_BASE_URL: fake.base } }),
  launchBrowser()]);
});
after(async () => {
  await browser?.close();
  host?.stop();
  fake?.stop();
  dovecot?.stop();
  rmSync(home, { recursive: true, force: true });
});

const signIn = (p, user) => signInWithPassword(p, dovecot, user);

// Records the folder list of each sign-in the page makes (p.folderLists).
function recordFolderLists(p) {
  p.folderLists = [];
  p.on("response", async (r) => {
    if (!r.url().endsWith("/__qo/bridge") || JSON.parse(r.request().postData()).name !== "login_imap") return;
    const answer = await r.json();
    if (answer.ok) p.folderLists.push(JSON.parse(answer.value));
  });
}

// Records each page the page asks for, of any folder, as [folder, offset, limit] (p.pageCalls).
function recordPageCalls(p) {
  p.pageCalls = [];
  p.on("request", (r) => {
    if (!r.url().endsWith("/__qo/bridge")) return;
    const { name, args } = JSON.parse(r.postData());
    if (name === "fetch_emails") p.pageCalls.push([args.folder, args.offset, args.limit]);
  });
}

// The preview of alice's account in single mode, with `folder` open.
async function previewPage(folder, { user = "alice", ...options } = {}) {
  const p = await openMain(browser, host, options);
  recordFolderLists(p);
  recordPageCalls(p);
  await chooseMode(p, "single");
  await signIn(p, user);
  await p.click(".footer .next");
  await p.waitForSelector(".preview-screen .folder-tree");
  if (folder) await folderRow(p, folder).click();
  return p;
}

// Tree rows with each root's block in name order (the server's list order is its own).
function byRoot(rows) {
  const blocks = [];
  for (const r of rows) {
    if (r.startsWith("[")) blocks.push([r]);
    else blocks.at(-1).push(r);
  }
  return blocks.sort((x, y) => x[0].slice(4).localeCompare(y[0].slice(4))).flat();
}

const treeRows = (p) => p.locator(".folder-row").evaluateAll((rows) => rows.map((r) => {
  const name = r.querySelector(".folder-name").textContent;
  const count = r.querySelector(".folder-count")?.textContent;
  const mark = r.querySelector(".folder-check").checked ? "[x]" : "[ ]";
  return `${" ".repeat(Math.round((parseFloat(r.style.paddingLeft) - 0.5) / 0.75) * 2)}${mark} ${name}${count ? ` (${count})` : ""}`;
}));
const folderRow = (p, id) => p.locator(`.folder-row[data-folder="${id}"]`);
const tableRows = (p) => p.locator(".message-table tbody tr").evaluateAll((rows) =>
  rows.map((r) => [...r.querySelectorAll("td")].map((td) => td.innerText.replace(/\s+/g, " ").trim())));
const status = (p) => p.locator(".table-status").innerText();
const dialog = (p) => p.locator(".message-dialog");

test("the folder tree: levels, expansion, ticks with sub-folders, the open folder and the divider", { timeout: 600000 }, async () => {
  const p = await previewPage();
  const tree = async () => byRoot(await treeRows(p));
  assert.deepEqual(await tree(), ["[ ] Archive.2023 (1)", "[ ] Bulk (120)", "[ ] INBOX (3)", "  [ ] Work (1)"]);
  const first = p.folderLists[0][0].id;
  assert.equal(await p.locator(".folder-row.open").getAttribute("data-folder"), first, "the first folder is open");
  assert.equal(await p.locator(".folder-row.open img").getAttribute("src"), "/open-folder.svg");
  assert.deepEqual(await p.locator(".folder-row:not(.open) img").evaluateAll((imgs) => [...new Set(imgs.map((i) => i.getAttribute("src")))]), ["/folder.svg"]);
  assert.equal(await p.locator(".folder-selected").count(), 0);

  // The chevron opens a level; ticking INBOX ticks all three; unticking it leaves the two below.
  await folderRow(p, "INBOX/Work").locator(".folder-chevron").click();
  assert.deepEqual(await tree(), ["[ ] Archive.2023 (1)", "[ ] Bulk (120)", "[ ] INBOX (3)", "  [ ] Work (1)", "    [ ] 2024 (1)"]);
  await folderRow(p, "INBOX").locator(".folder-check").click();
  assert.deepEqual((await tree()).slice(2), ["[x] INBOX (3)", "  [x] Work (1)", "    [x] 2024 (1)"]);
  assert.equal(await p.locator(".folder-selected").innerText(), "3 Selected");
  assert.equal(await p.locator(".footer .next").isDisabled(), false);
  await folderRow(p, "INBOX").locator(".folder-check").click();
  assert.deepEqual((await tree()).slice(2), ["[ ] INBOX (3)", "  [x] Work (1)", "    [x] 2024 (1)"]);
  assert.equal(await p.locator(".folder-selected").innerText(), "2 Selected");

  // A click on a row with messages opens it; the table follows.
  await folderRow(p, "Archive.2023").click();
  await until("the archive's row", async () => (await tableRows(p)).length === 1);
  assert.equal((await tableRows(p))[0][1], "Old news");
  assert.equal(await p.locator(".folder-row.open").getAttribute("data-folder"), "Archive.2023");
  // The chevron closes a level again.
  await folderRow(p, "INBOX").locator(".folder-chevron").click();
  assert.deepEqual(await tree(), ["[ ] Archive.2023 (1)", "[ ] Bulk (120)", "[ ] INBOX (3)"]);

  // The divider: dragged within 160-480 px it sets the tree's width, beyond it stays put.
  const pane = p.locator(".folder-pane");
  const box = await p.locator(".pane-divider").boundingBox();
  await p.mouse.move(box.x + 2, box.y + 100);
  await p.mouse.down();
  await until("the resize cursor", async () => (await p.evaluate(() => document.body.style.cursor)) === "col-resize");
  await p.mouse.move(300, 200);
  assert.equal((await pane.boundingBox()).width, 300);
  await p.mouse.move(600, 200);
  assert.equal((await pane.boundingBox()).width, 300, "beyond 480 is ignored");
  await p.mouse.move(100, 200);
  assert.equal((await pane.boundingBox()).width, 300, "below 160 is ignored");
  await p.mouse.move(170, 200);
  await p.mouse.up();
  assert.equal((await pane.boundingBox()).width, 170);
  await until("the cursor back", async () => (await p.evaluate(() => document.body.style.cursor)) === "");
  await p.mouse.move(400, 200);
  assert.equal((await pane.boundingBox()).width, 170, "released: no more dragging");
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("120 messages come in three pages while the end of the table is in view, each row once", { timeout: 600000 }, async () => {
  const p = await previewPage("Bulk");
  await until("the first page", async () => (await tableRows(p)).length === 50);
  assert.equal(await p.locator(".message-table th").allInnerTexts().then((t) => t.join("|")), "From|Subject|Date|Size");
  const first = (await tableRows(p))[0];
  assert.equal(first[1], "Bulk 120", "newest first");
  assert.match(first[2], /^1 Mar 2024 23:00$/);
  assert.match(first[3], /^\d+ B$/);
  // The first page fills the table: no second page until the end comes into view.
  await p.waitForTimeout(500);
  const calls = () => p.pageCalls.filter((c) => c[0] === "Bulk");
  assert.deepEqual(calls(), [["Bulk", 0, 50]]);

  await p.locator(".page-marker").scrollIntoViewIfNeeded();
  await until("the second page", async () => (await tableRows(p)).length === 100);
  await p.locator(".page-marker").scrollIntoViewIfNeeded();
  await until("the last page", async () => (await tableRows(p)).length === 120);
  await until("the end line", async () => (await status(p)) === "No more messages in this folder");
  const subjects = (await tableRows(p)).map((r) => r[1]);
  assert.equal(new Set(subjects).size, 120, "no row twice");
  assert.equal(subjects.at(-1), "Bulk 001");
  await p.waitForTimeout(300);
  assert.deepEqual(calls(), [["Bulk", 0, 50], ["Bulk", 50, 50], ["Bulk", 100, 50]], "a short page ends the paging");

  // Quick search over the loaded rows, then the filters dialog.
  await p.fill('.message-toolbar [name="search"]', "bulk 11");
  assert.deepEqual((await tableRows(p)).map((r) => r[1]), Array.from({ length: 10 }, (_, i) => `Bulk ${119 - i}`));
  await p.fill('.message-toolbar [name="search"]', "nobody at all");
  assert.equal(await status(p), "No emails match your filters");
  await p.fill('.message-toolbar [name="search"]', "");
  await p.waitForTimeout(300);
  assert.equal(calls().length, 3, "searching asks for no page");
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("the filters dialog: typed and picked dates, the TO boundary, Clear All, the clear button", { timeout: 600000 }, async () => {
  const p = await previewPage("INBOX");
  await until("INBOX rows", async () => (await tableRows(p)).length === 3);
  const subjects = async () => (await tableRows(p)).map((r) => r[1]);
  await p.click(".filter-button");
  const dlg = p.locator(".filters-dialog");
  assert.equal(await dlg.locator(".modal-title").innerText(), "Advanced Filters");
  assert.deepEqual(await dlg.locator(".field-label").allInnerTexts(), ["Date Range", "Sender (From)", "Subject Keywords"]);
  assert.deepEqual(await dlg.locator(".date-label").allInnerTexts(), ["FR", "TO"]);
  assert.equal(await dlg.locator('[name="toText"]').getAttribute("placeholder"), "MM/DD/YYYY");
  assert.equal(await dlg.locator('[name="subject"]').getAttribute("placeholder"), "e.g. invoice, project, meeting");

  // Typed key by key: the slashes are set; "3/5/24" is completed when the field is left.
  await dlg.locator('[name="toText"]').pressSequentially("3/5/24");
  await dlg.locator('[name="sender"]').click();
  assert.equal(await dlg.locator('[name="toText"]').inputValue(), "03/05/2024");
  await dlg.locator('[name="fromText"]').pressSequentially("ab0304x2024");
  assert.equal(await dlg.locator('[name="fromText"]').inputValue(), "03/04/2024");
  await dlg.locator("button:has-text('Apply Filters')").click();
  await dlg.waitFor({ state: "detached" });
  // TO 03/05/2024 keeps 5 March 23:59 and 4 March; the 13 March message is past the 24 hours.
  assert.deepEqual(await subjects(), ["Lunch on Friday", "Welcome"]);
  assert.equal(await p.locator(".clear-filters").getAttribute("title"), "Clear Filters");

  // The picker sets the date directly and shows it; the cross closes without applying.
  await p.click(".filter-button");
  await dlg.locator('[name="fromPicker"]').fill("2024-03-05");
  assert.equal(await dlg.locator('[name="fromText"]').inputValue(), "03/05/2024");
  await dlg.locator('.modal-head [aria-label="Close"]').click();
  assert.deepEqual(await subjects(), ["Lunch on Friday", "Welcome"], "not applied");
  await p.click(".filter-button");
  assert.equal(await dlg.locator('[name="fromText"]').inputValue(), "03/05/2024", "the dialog keeps its values");
  await dlg.locator('[name="sender"]').fill("BOB@");
  await dlg.locator("button:has-text('Apply Filters')").click();
  assert.deepEqual(await subjects(), ["Lunch on Friday"]);

  // Clear All empties the fields and applies at once.
  await p.click(".filter-button");
  await dlg.locator("button:has-text('Clear All')").click();
  assert.deepEqual(await dlg.locator("input.input").evaluateAll((els) => els.map((e) => e.value)), ["", "", "", ""]);
  assert.equal((await subjects()).length, 3);
  assert.equal(await p.locator(".clear-filters").count(), 0);
  await p.keyboard.press("Escape");

  // The clear button drops the applied filters.
  await p.click(".filter-button");
  await dlg.locator('[name="subject"]').fill("welcome");
  await dlg.locator("button:has-text('Apply Filters')").click();
  assert.deepEqual(await subjects(), ["Welcome"]);
  await p.click(".clear-filters");
  assert.equal((await subjects()).length, 3);
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("the message dialog: a message's script never runs; attachments preview and download", { timeout: 600000 }, async () => {
  const p = await previewPage("INBOX");
  const fromFrames = [];
  p.on("request", (r) => {
    if (r.frame() !== p.mainFrame()) fromFrames.push(r.url());
  });
  await until("INBOX rows", async () => (await tableRows(p)).length === 3);
  await p.locator(".message-table tbody tr", { hasText: "Figures with a script" }).click();
  await dialog(p).waitFor();
  assert.equal(await dialog(p).locator(".modal-title").innerText(), "Figures with a script");
  await dialog(p).locator(".message-frame").waitFor();
  const frame = p.frameLocator(".message-frame");
  assert.equal(await frame.locator("#marker").innerText(), "script did not run");
  assert.equal(await p.evaluate(() => window.scriptMarker), undefined);
  assert.equal(await dialog(p).locator(".message-frame").getAttribute("sandbox"), "allow-popups allow-popups-to-escape-sandbox");
  assert.equal(await dialog(p).locator(".message-frame").getAttribute("title"), "Email Content");
  assert.deepEqual(fromFrames.filter((u) => u.includes("/__qo/")), [], "no bridge call from the message");
  // A link of the message opens a new window, never inside the dialog.
  await p.context().route("https://example.org/**", (route) => route.fulfill({ body: "elsewhere", contentType: "text/plain" }));
  const [popup] = await Promise.all([p.waitForEvent("popup"), frame.locator("#out").click()]);
  assert.equal(popup.url(), "https://example.org/report");
  await popup.close();
  assert.equal(await frame.locator("#marker").innerText(), "script did not run");

  assert.equal(await dialog(p).locator(".message-meta .attachment-count").innerText(), "4 Attachments");
  assert.equal(await dialog(p).locator(".attachments-head").innerText(), "4 Attachments");
  assert.deepEqual(await dialog(p).locator(".attachment-row").evaluateAll((rows) => rows.map((r) =>
    [r.querySelector(".attachment-icon").className, r.querySelector(".attachment-name").textContent, r.querySelector(".attachment-info").textContent])), [
    ["attachment-icon picture", "chart.png", `${PICTURE.length} B • png`],
    ["attachment-icon document", "report.pdf", `${PDF.length} B • pdf`],
    ["attachment-icon media", "voice.wav", "2 KB • wav"],
    ["attachment-icon picture", "unnamed_attachment", `${PICTURE.length} B • png`],
  ]);
  assert.equal(await dialog(p).locator(".message-foot").innerText().then((t) => t.replace(/\s+/g, " ")), `UID: 3 Close`);

  // The picture previews inline from its bytes; a second click hides it.
  const row = (name) => dialog(p).locator(`.attachment-row[data-filename="${name}"]`);
  await row("chart.png").click();
  const picture = dialog(p).locator(".attachment-preview img");
  await picture.waitFor();
  assert.equal(await picture.getAttribute("src"), `data:image/png;base64,${PICTURE.toString("base64")}`);
  await until("the picture decoded", () => picture.evaluate((img) => img.complete && img.naturalWidth === 64));
  await row("chart.png").click();
  assert.equal(await dialog(p).locator(".attachment-preview").count(), 0);
  // The audio gets a player; the PDF has no visual preview.
  await row("voice.wav").click();
  const audio = dialog(p).locator(".attachment-preview audio");
  await audio.waitFor();
  assert.equal(await audio.getAttribute("controls"), "");
  await until("the audio loaded", () => audio.evaluate((a) => a.readyState >= 1 && a.duration > 0.2));
  await row("report.pdf").click();
  await until("the PDF's preview line", async () => (await dialog(p).locator(".attachment-preview").innerText()).includes("Visual preview not available for this file type."));
  await dialog(p).locator('[aria-label="Close Preview"]').click();
  assert.equal(await dialog(p).locator(".attachment-preview").count(), 0);
  // A listed part without a name cannot be fetched: the notice says why.
  await row("unnamed_attachment").click();
  await until("the preview notice", async () => (await dialog(p).locator(".notice").count()) === 1);
  assert.equal(await dialog(p).locator(".notice.error .notice-text").innerText(), "Preview failed: Attachment not found: unnamed_attachment");

  // Downloads: a failure stays on; a success lands in the Downloads folder of HOME, its notice goes.
  writeFileSync(join(home, "Downloads"), "a file where the folder should be");
  await row("report.pdf").locator('[title="Download"]').click();
  await until("the failure", async () => (await dialog(p).locator(".notice-text").innerText()).startsWith("Download failed: "));
  assert.equal(await dialog(p).locator(".attachment-preview").count(), 0, "the download button does not preview");
  rmSync(join(home, "Downloads"));
  await row("report.pdf").locator('[title="Download"]').click();
  await until("the saved notice", async () => (await dialog(p).locator(".notice-text").innerText()) === "Saved to Downloads: report.pdf");
  assert.deepEqual(readFileSync(join(home, "Downloads", "report.pdf")), PDF);
  await until("the notice removed", async () => (await dialog(p).locator(".notice").count()) === 0, 8000);

  // Enlarge, fold the list, close.
  const before = await dialog(p).boundingBox();
  await dialog(p).locator(".enlarge").click();
  await until("enlarged", async () => (await dialog(p).boundingBox()).width > before.width);
  await dialog(p).locator(".attachments-head").click();
  assert.equal(await dialog(p).locator(".attachment-row").count(), 0);
  await dialog(p).locator(".message-foot button:has-text('Close')").click();
  await dialog(p).waitFor({ state: "detached" });

  // A plain message shows its text; one that cannot be fetched any more says so.
  await p.locator(".message-table tbody tr", { hasText: "Welcome" }).click();
  await until("the text", async () => (await dialog(p).locator(".message-text").count()) === 1);
  assert.equal((await dialog(p).locator(".message-text").innerText()).trim(), "Hello.");
  await p.keyboard.press("Escape");
  doveadm(dovecot, ["expunge", "-u", "alice", "mailbox", "INBOX", "header", "Message-ID", "<w2@example.org>"]);
  await p.locator(".message-table tbody tr", { hasText: "Lunch on Friday" }).click();
  await until("the failure line", async () => (await dialog(p).locator(".error-line").count()) === 1);
  assert.equal(await dialog(p).locator(".error-line").innerText(), "Could not load message content.");
  assert.ok(p.consoleLines.some((l) => l.startsWith("error: fetch_email_details failed")), p.consoleLines.join("\n"));
  p.problems = p.problems.filter((e) => !e.includes("Message not found"));
  assert.ok(!existsSync(join(home, "Downloads", "chart.png")));
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

// A message whose HTML shows a picture of its own (cid:) and two from a spy server: an <img> and a
// background in its style.
const picturedMail = (spy) => [
  "From: News <news@example.org>", "To: dave@example.org", "Subject: Pictures",
  "Date: Wed, 13 Mar 2024 08:30:00 +0000", "Message-ID: <pictures@example.org>", "MIME-Version: 1.0",
  'Content-Type: multipart/related; boundary="r1"', "",
  "--r1", "Content-Type: text/html; charset=utf-8", "",
  `<p style="background: url('${spy}/bg.png')">Hello</p><img id="own" src="cid:chart%40example.org" alt="chart">`,
  `<img id="remote" src="${spy}/pixel.png" alt="pixel">`, "",
  "--r1", "Content-Type: image/png", "Content-ID: <chart@example.org>", "Content-Transfer-Encoding: base64", "",
  b64(PICTURE), "", "--r1--", "",
].join("\r\n");

test("pictures: a message's own show at once, remote ones only after Show them; folder names read decoded; the keyboard opens folders and messages", { timeout: 600000 }, async () => {
  const spied = [];
  const spy = createServer((req, res) => {
    spied.push(req.url);
    res.writeHead(200, { "Content-Type": "image/png" });
    res.end(PICTURE);
  });
  await new Promise((resolve) => spy.listen(0, "127.0.0.1", resolve));
  const spyBase = `http://127.0.0.1:${spy.address().port}`;
  seedMail(dovecot, "dave", "Entwürfe", [picturedMail(spyBase)]);
  const p = await previewPage(null, { user: "dave" });

  // The tree reads "Entwürfe"; the commands keep the server's name.
  const drafts = folderRow(p, "Entw&APw-rfe");
  await drafts.waitFor();
  assert.equal(await drafts.locator(".folder-name").innerText(), "Entwürfe");
  assert.equal(await drafts.getAttribute("title"), "Entwürfe");
  await drafts.focus();
  await p.keyboard.press("Enter");
  await until("the message", async () => (await tableRows(p)).map((r) => r[1]).join() === "Pictures");
  assert.deepEqual(p.pageCalls.at(-1), ["Entw&APw-rfe", 0, 50]);
  await p.locator(".message-table tbody tr").focus();
  await p.keyboard.press("Enter");
  await dialog(p).locator(".message-frame").waitFor();
  const frame = p.frameLocator(".message-frame");
  await until("the message's own picture", () => frame.locator("#own").evaluate((img) => img.complete && img.naturalWidth === 64));
  assert.equal((await dialog(p).locator(".remote-bar").innerText()).replace(/\s+/g, " "), "Remote images are hidden. Show them");
  assert.equal(await frame.locator("#remote").evaluate((img) => img.naturalWidth), 0);
  assert.deepEqual(spied, [], "nothing reached the spy before Show them");

  await dialog(p).locator(".remote-bar button").click();
  await until("the remote picture", () => frame.locator("#remote").evaluate((img) => img.complete && img.naturalWidth === 64));
  await until("both remote requests", () => spied.includes("/pixel.png") && spied.includes("/bg.png"));
  assert.equal(await dialog(p).locator(".remote-bar").count(), 0);

  // Escape closes the dialog and the focus returns to the row; the next message hides them again.
  await p.keyboard.press("Escape");
  await dialog(p).waitFor({ state: "detached" });
  assert.equal(await p.evaluate(() => document.activeElement.closest("tr")?.dataset.id), "1");
  await p.keyboard.press(" ");
  await dialog(p).locator(".remote-bar").waitFor();
  assert.deepEqual(p.problems, []);
  await p.context().close();
  spy.close();
});

test("a sign-in to a server that never answers ends in the program on Cancel or when the page goes away; Enter in the form connects", { timeout: 600000 }, async () => {
  const sockets = [];
  const ended = new Set();
  const silent = createTcpServer((socket) => { // accepts, then says nothing
    sockets.push(socket);
    socket.on("end", () => ended.add(socket));
  });
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  let p;
  for (const [how, leave] of [["a reload", (page) => page.reload()],
    ["Cancel", (page) => page.click(".signin-form .cancel-connect")]]) {
    await p?.context().close();
    p = await openMain(browser, host);
    await chooseMode(p, "single");
    await p.click('[data-provider="imap"]');
    for (const [name, value] of [["email", "alice"], ["password", dovecot.users.alice], ["imapServer", "127.0.0.1"],
      ["imapPort", String(silent.address().port)]]) await p.fill(`.signin-form [name="${name}"]`, value);
    await p.uncheck('.signin-form [name="imapSsl"]');
    const before = sockets.length;
    await p.press('.signin-form [name="password"]', "Enter");
    await until("the connection", () => sockets.length === before + 1);
    assert.equal((await p.locator(".signin-form .connect").innerText()).trim(), "Connecting...");
    await leave(p);
    // The program drops the connection it was waiting on, long before its own time-out.
    await until(`the silent server sees the connection closed after ${how}`, () => ended.has(sockets[before]));
  }
  assert.equal(await p.locator(".signin-form .connect").isDisabled(), false);
  assert.equal(await p.locator(".signin-form .cancel-connect").count(), 0);
  assert.equal(await p.locator(".signin-form .error-line").count(), 0);
  // The same form then signs in to the real server, with Enter again.
  await p.fill('.signin-form [name="imapPort"]', String(dovecot.imap_port));
  await p.press('.signin-form [name="imapPort"]', "Enter");
  await p.waitForSelector(".signed-in");
  sockets.forEach((s) => s.destroy());
  silent.close();
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("a sign-in that fails after the user went on to another provider leaves that provider's form without an error", { timeout: 600000 }, async () => {
  const sockets = [];
  const silent = createTcpServer((socket) => sockets.push(socket)); // accepts, then says nothing
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  const p = await openMain(browser, host);
  await chooseMode(p, "single");
  await p.click('[data-provider="imap"]');
  for (const [name, value] of [["email", "alice"], ["password", "pw"], ["imapServer", "127.0.0.1"],
    ["imapPort", String(silent.address().port)]]) await p.fill(`.signin-form [name="${name}"]`, value);
  await p.uncheck('.signin-form [name="imapSsl"]');
  await p.click(".signin-form .connect");
  await until("the connection", () => sockets.length === 1);
  await p.click('[data-provider="yahoo"]');
  sockets[0].destroy(); // the manual form's sign-in fails now
  await until("the sign-in's end", async () => (await p.locator(".signin-form .connect").innerText()).trim() === "Connect Account");
  assert.equal(await p.locator(".connect-title").innerText(), "Connect to Yahoo Mail");
  assert.equal(await p.locator(".signin-form .error-line").count(), 0, "Yahoo was never tried");
  silent.close();
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("a failed page shows the server's error with Retry and is not asked for again by itself", { timeout: 600000 }, async () => {
  const p = await previewPage("INBOX", { user: "carol" });
  await until("carol's INBOX", async () => (await tableRows(p)).length === 1);
  doveadm(dovecot, ["mailbox", "delete", "-s", "-u", "carol", "Doomed"]);
  const calls = () => p.pageCalls.filter((c) => c[0] === "Doomed");
  const before = calls().length;
  await folderRow(p, "Doomed").click();
  const error = p.locator(".page-error");
  await error.waitFor();
  assert.match(await error.locator("span").innerText(), /^No Response: Mailbox doesn't exist: Doomed/);
  assert.equal(await p.locator(".table-status").count(), 0);
  await p.waitForTimeout(1000);
  assert.deepEqual(calls().slice(before), [["Doomed", 0, 50]], "no request of its own");

  seedMail(dovecot, "carol", "Doomed", [mail({ subject: "Back again", id: "d2" })]);
  await error.locator("button:has-text('Retry')").click();
  await until("the row", async () => (await tableRows(p)).length === 1);
  assert.equal((await tableRows(p))[0][1], "Back again");
  assert.equal(await error.count(), 0);
  assert.equal(await status(p), "No more messages in this folder");
  assert.deepEqual(calls().slice(before), [["Doomed", 0, 50], ["Doomed", 0, 50]]);
  await p.context().close();
});

test("virtual folders of a Microsoft account: their tables and item views", { timeout: 600000 }, async () => {
  const p = await openMain(browser, host);
  await chooseMode(p, "single");
  await p.click('[data-provider="office365"]');
  for (const [name, value] of [["email", "admin@contoso.example"], ["tenantId", "tenant-1"], ["clientId", "client-1"], ["clientSecret", "secret-1"]])
    await p.fill(`.signin-form [name="${name}"]`, value);
  await p.click(".signin-form .connect");
  await p.waitForSelector(".signed-in, .signin-form .error-line");
  assert.equal(await p.locator(".signin-form .error-line").count(), 0, await p.locator(".signin-form .error-line").allInnerTexts().then(String));
  await p.click(".footer .next");
  await p.waitForSelector(".preview-screen .folder-tree");
  assert.deepEqual(await treeRows(p), ["[ ] Calendar", "[ ] Contacts", "[ ] Tasks", "[ ] Journals"]);
  const headers = () => p.locator(".message-table th").evaluateAll((ths) => ths.map((th) => th.textContent));
  const view = () => dialog(p).locator(".message-body").innerText().then((t) => t.split("\n").filter(Boolean));

  await until("the event", async () => (await tableRows(p)).length === 1);
  assert.deepEqual(await headers(), ["Event Title", "Start Date", "Location", "Size"]);
  assert.deepEqual(await tableRows(p), [["Planning", "12 Mar 2024", "Default Location", ""]]);
  await p.locator(".message-table tbody tr").click();
  await until("the event view", async () => (await dialog(p).locator(".item-view").count()) === 1);
  assert.deepEqual(await view(), ["Planning", "2024-03-12T10:00 — 2024-03-12T11:00", "Location", "Online Meeting",
    "Organizer", "Ann", "Description", "<b onmouseover=x>Agenda</b> & notes"]);
  assert.equal(await dialog(p).locator(".item-description b").count(), 0, "the description is text, not markup");
  await p.keyboard.press("Escape");

  await folderRow(p, "virtual_contacts").click();
  await until("the contacts", async () => (await tableRows(p)).length === 2);
  assert.deepEqual(await headers(), ["Name", "Email / Details", "Company", "Size"]);
  assert.deepEqual(await tableRows(p), [["Bob Builder", "bob@example.org", "Individual", ""], ["Unnamed", "—", "Individual", ""]]);
  await p.locator(".message-table tbody tr").first().click();
  await until("the contact view", async () => (await dialog(p).locator(".item-view").count()) === 1);
  assert.deepEqual(await view(), ["Bob Builder", "Engineer", "Email Address", "bob@example.org", "Phone Number", "+1 555 0100",
    "Company", "Acme", "Website", "N/A"]);
  await p.keyboard.press("Escape");

  await folderRow(p, "virtual_tasks").click();
  await until("the task", async () => (await tableRows(p)).length === 1);
  assert.deepEqual(await headers(), ["Task Description", "Status", "Due Date", "Size"]);
  assert.deepEqual(await tableRows(p), [["File taxes", "Active", "2024-03-01T09:00:00Z", ""]]);
  await p.locator(".message-table tbody tr").click();
  await until("the task view", async () => (await dialog(p).locator(".message-text").count()) === 1);
  assert.equal(await dialog(p).locator(".message-text").innerText(), '{"content":"","due":"","status":"notStarted","title":"File taxes"}');
  await p.keyboard.press("Escape");

  await folderRow(p, "virtual_journals").click();
  await until("the empty line", async () => (await p.locator(".table-status").innerText()) === "No emails found in this folder");
  assert.deepEqual(await headers(), ["Journal Entry", "Category", "Date", "Size"]);
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("batch mode: the account menu switches the viewed account; ticks stay with each account", { timeout: 600000 }, async () => {
  const p = await openMain(browser, host);
  recordPageCalls(p);
  const users = [];
  p.on("request", (r) => {
    if (r.url().endsWith("/__qo/bridge") && JSON.parse(r.postData()).name === "fetch_emails") users.push(JSON.parse(r.postData()).args.user);
  });
  await chooseMode(p, "batch");
  await signIn(p, "alice");
  await p.click(".signed-in button:has-text('Add Another Account')");
  await p.waitForSelector(".welcome");
  await signIn(p, "bob");
  // carol comes from a CSV file: no folder list, so her INBOX is shown.
  const csv = join(home, "accounts.csv");
  writeFileSync(csv, `Email,Password,IMAP_Server,Port,Security,Provider_ID\ncarol,${dovecot.users.carol},127.0.0.1,${dovecot.imap_port},none,imap\n`);
  await host.hook("dialog", { result: csv });
  await p.click('[title="Bulk Import CSV"]');
  await p.waitForSelector('[title="Bulk Import CSV"]:not([disabled])');
  await p.click(".footer .next");
  await p.waitForSelector('.content[data-screen="batch"]');
  await p.click(".footer .next");
  await p.waitForSelector(".preview-screen .folder-tree");
  const button = p.locator(".account-button");
  assert.equal((await button.innerText()).replace(/\s+/g, " ").trim(), "alice 1/3");
  assert.ok((await treeRows(p)).includes("[ ] Bulk (120)"));
  assert.equal(await p.locator(".footer .next").isDisabled(), true);
  await folderRow(p, "Bulk").locator(".folder-check").click();
  assert.equal(await p.locator(".footer .next").isDisabled(), false);

  const menu = async () => {
    await button.click();
    const list = p.locator(".account-list");
    assert.equal(await list.locator(".section-label").innerText(), "Select Account to Configure");
    return list.locator(".account-item").evaluateAll((items) => items.map((i) => i.innerText.split("\n").map((t) => t.trim())));
  };
  assert.deepEqual(await menu(), [["alice", "1 selected"], ["bob", "0 selected"], ["carol", "0 selected"]]);
  await p.locator(".account-item", { hasText: "carol" }).click();
  assert.equal((await button.innerText()).replace(/\s+/g, " ").trim(), "carol 3/3");
  assert.equal(await p.locator(".folder-loading").innerText(),
    "This account was imported from a file. Its folders are not listed here; a run takes all of them.");
  // The rows of the account shown before may still be there: wait for carol's own.
  await until("carol's INBOX", async () => (await tableRows(p)).map((r) => r[1]).join() === "For Carol");
  assert.deepEqual(p.pageCalls.at(-1), ["INBOX", 0, 50]);
  assert.equal(users.at(-1), "carol");
  await menu();
  await p.locator(".account-item", { hasText: "bob" }).click();
  assert.equal((await button.innerText()).replace(/\s+/g, " ").trim(), "bob 2/3");
  await until("bob's tree", async () => byRoot(await treeRows(p)).join() === "[ ] INBOX (1),[ ] Projects (1)");
  // His first folder is open (the server's order decides which); its own row, not alice's, shows.
  const bobsRows = { INBOX: "For Bob only", Projects: "Project plan" };
  await until("bob's rows", async () => (await tableRows(p)).map((r) => r[1]).join() ===
    bobsRows[await p.locator(".folder-row.open").getAttribute("data-folder")]);
  assert.equal(users.at(-1), "bob");
  await folderRow(p, "Projects").locator(".folder-check").click();
  assert.deepEqual(await menu(), [["alice", "1 selected"], ["bob", "1 selected"], ["carol", "0 selected"]]);
  await p.locator(".account-item", { hasText: "alice" }).click();
  await until("alice's tree", async () => (await treeRows(p)).includes("[x] Bulk (120)"));
  assert.equal(users.at(-1), "alice");
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

// How many folder rows render while `act` runs: Preact's render hook sees every component that
// renders, a row's is the function component given a node and its level.
async function rowRenders(p, act) {
  await p.evaluate(async () => {
    const { options } = await import("/vendor/preact.mjs");
    if (!window.qoRowRenders) {
      const before = options.__r;
      window.qoRowRenders = { count: 0 };
      options.__r = (vnode) => {
        const row = typeof vnode.type === "function" && !vnode.type.prototype?.render && vnode.props.node && "level" in vnode.props;
        if (row) window.qoRowRenders.count += 1;
        before?.(vnode);
      };
    }
    window.qoRowRenders.count = 0;
  });
  await act();
  return p.evaluate(() => window.qoRowRenders.count);
}

test("a tree of 300 folders: a tick, an expansion or an opening renders only the rows it changes, and a tick keeps the open folder", { timeout: 600000 }, async () => {
  // Thirty roots with nine sub-folders each, and one with a message.
  const names = Array.from({ length: 30 }, (_, k) => [`Team ${k}`, ...Array.from({ length: 9 }, (_, j) => `Team ${k}/Part ${j}`)]).flat();
  doveadm(dovecot, ["mailbox", "create", "-u", "dave", ...names]);
  seedMail(dovecot, "dave", "Team 7/Part 3", [mail({ subject: "Deep message", id: "deep1" })]);
  const p = await previewPage(null, { user: "dave" });
  const roots = (await treeRows(p)).filter((r) => !r.startsWith(" "));
  assert.ok(roots.length >= 31, roots.join());

  await folderRow(p, "Team 7").locator(".folder-chevron").click();
  await folderRow(p, "Team 7/Part 3").click();
  await until("the deep folder's row", async () => (await tableRows(p)).map((r) => r[1]).join() === "Deep message");
  const calls = p.pageCalls.length;

  const ticked = await rowRenders(p, () => folderRow(p, "Team 12").locator(".folder-check").click());
  assert.equal(await p.locator(".folder-selected").innerText(), "10 Selected");
  // The open folder stays open and is not asked for again.
  assert.equal(await p.locator(".folder-row.open").getAttribute("data-folder"), "Team 7/Part 3");
  assert.deepEqual((await tableRows(p)).map((r) => r[1]), ["Deep message"]);
  assert.equal(p.pageCalls.length, calls);
  assert.ok(ticked >= 1 && ticked <= 2, `${ticked} rows rendered for one tick`);

  const expanded = await rowRenders(p, () => folderRow(p, "Team 12").locator(".folder-chevron").click());
  assert.ok(expanded >= 10 && expanded <= 12, `${expanded} rows rendered for one expansion`);
  const inside = byRoot(await treeRows(p)).filter((r) => r.includes("Part") && !r.startsWith("    "));
  assert.equal(inside.filter((r) => r.startsWith("  [x] Part")).length, 9, inside.join());

  const opened = await rowRenders(p, () => folderRow(p, "Team 12/Part 5").click());
  assert.ok(opened >= 2 && opened <= 6, `${opened} rows rendered for one opening`);
  assert.equal(await p.locator(".folder-row.open").getAttribute("data-folder"), "Team 12/Part 5");
  await until("the empty folder's table", async () => (await tableRows(p)).length === 0);

  const typed = await rowRenders(p, () => p.fill('.search-field input', "deep"));
  assert.equal(typed, 0, "typing in the search leaves the tree as it is");
  assert.deepEqual(p.problems, []);
  await p.context().close();
});
