// Every screen and dialog as a user sees it at the smallest window size, in both themes, filled
// with the longest texts a user meets (long addresses, hosts, folder names and error texts, right-
// to-left and non-Latin names, a thousand folders, two dozen attachments): nothing sticks out of
// the window or out of its card or dialog, and no text spills over its box. And the gestures of an
// impatient user: a double click on a button whose command is still under way sends it once.
//
// The bridge's commands are answered here with that worst-case data (the mail commands' own work
// is tested against Dovecot elsewhere); the pages themselves come from the page host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, openMain, chooseMode, until } from "./harness.mjs";

let browser, host;

before(async () => {
  [browser, host] = await Promise.all([launchBrowser(), startHost()]);
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const SMALLEST = { width: 1000, height: 700 };
const LONG_NAME = "Quarterly-Figures-Archive-2024-Final-Reviewed-Version-With-Appendix";
const LONG_HOST = "imap.extremely-long-hostname-for-a-corporate-mail-cluster.example.com";
const LONG_ADDRESS = "maximilian.von.hohenberg@very-long-company-domain.example.com";
const LONG_ERROR = `Login failed: NO [AUTHENTICATIONFAILED] Invalid credentials for ${LONG_ADDRESS} at ${LONG_HOST}:993; ` +
  "x".repeat(160) + " (TLS handshake failed: certificate verify failed)";

function folders() {
  const list = [
    { id: "INBOX", name: "INBOX", count: 50000, delimiter: "/" },
    { id: `INBOX/${LONG_NAME}`, name: `INBOX/${LONG_NAME}`, count: 987654, delimiter: "/" },
    { id: "INBOX/עבודה ופרויקטים", name: "INBOX/עבודה ופרויקטים", count: 7, delimiter: "/" },
    { id: "INBOX/日本語のフォルダー名前がとても長い場合", name: "INBOX/日本語のフォルダー名前がとても長い場合", count: 3, delimiter: "/" },
  ];
  for (let i = 0; list.length < 1000; i++) list.push({ id: `Archive ${i} ${LONG_NAME}`, name: `Archive ${i} ${LONG_NAME}`, count: i, delimiter: "/" });
  return list;
}

const rows = (offset, limit) => Array.from({ length: limit }, (_, k) => {
  const i = offset + k;
  return { id: String(50000 - i), size: `${i + 1}.5 KB`, date: "Tue, 12 Mar 2024 10:11:12 +0000",
    from: i % 2 ? `"Dr. Maximilian Alexander von Hohenberg" <${LONG_ADDRESS}>` : "مكتب المدير العام <office@example.sa>",
    subject: i % 2 ? `Re: Fwd: ${LONG_NAME} ${LONG_NAME}` : "تقرير الربع الثالث والميزانية السنوية" };
});

const MIME_TYPES = ["image/png", "application/pdf", "application/zip", "audio/wav",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document"];
const attachments = Array.from({ length: 24 }, (_, i) => ({
  filename: `${LONG_NAME}-${i}.bin`, mime_type: MIME_TYPES[i % MIME_TYPES.length], size: i * 123457 }));

const jobs = Array.from({ length: 4 }, (_, i) => ({
  id: `job-${i}`, cron_expression: "0 30 23 * * 1", frequency: "Weekly", source_config: { user: LONG_ADDRESS },
  target_config: i % 2 ? { user: LONG_ADDRESS } : null, folders: Array(7).fill(`INBOX/${LONG_NAME}`), filters: {},
  format: "pst", output_path: `/home/user/Desktop/${LONG_NAME}/${LONG_NAME}`, target_label: "Quorvane_Migration",
  is_export: i % 2 === 0, last_run: "2026-12-14 03:00:00", last_status: i % 2 ? "Failed" : "Success" }));

const CSV = ["Email,Password,IMAP_Server,Port,Security(SSL/TLS),Provider_ID(gmail/office365/imap)",
  ...Array.from({ length: 60 }, (_, i) => `${i}.${LONG_ADDRESS},pw,${i % 2 ? LONG_HOST : "imap.example.org"},993,SSL,imap`)].join("\n");

// The replies the bridge gives, by command or service name: a value, a function of the arguments,
// or {fails: text}. A test may replace any of them on page.replies.
const REPLIES = {
  get_current_progress: { current: 0, total: 0, folder: "", is_running: false },
  "path.desktopDir": "/home/user/Desktop",
  "path.join": ({ parts }) => parts.join("/"),
  login_imap: folders(),
  fetch_emails: ({ offset, limit }) => rows(offset, limit),
  fetch_email_details: { body_html: "", body_text: `${LONG_NAME} `.repeat(40), attachments },
  get_scheduled_jobs: jobs,
  "dialog.open": "/tmp/accounts.csv",
  "fs.readTextFile": CSV,
  "dialog.message": null,
};

async function openPage(colorScheme) {
  const page = await openMain(browser, host, { colorScheme, viewport: SMALLEST });
  page.replies = { ...REPLIES };
  page.calls = [];
  await page.route("**/__qo/bridge", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    const reply = page.replies[call.name];
    if (call.kind === "cancel" || reply === undefined) return route.continue();
    page.calls.push(call.name);
    const value = typeof reply === "function" ? await reply(call.args ?? {}) : reply;
    const answer = value?.fails !== undefined ? { ok: false, error: value.fails } : { ok: true, value: JSON.stringify(value ?? null) };
    await route.fulfill({ contentType: "application/json", body: JSON.stringify(answer) });
  });
  return page;
}

// What a user would see as broken: an element outside the window that no scrolling box inside the
// window holds, an element sticking out sideways of the card or dialog it sits in, and text wider
// than its own box (it runs over whatever is beside it).
function layoutFaults(page) {
  return page.evaluate(() => {
    const W = innerWidth, H = innerHeight;
    const faults = new Set();
    const name = (el) => `${el.tagName.toLowerCase()}${typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`;
    const clips = (el) => getComputedStyle(el).overflowX !== "visible" || getComputedStyle(el).overflowY !== "visible";
    const inWindow = (r) => r.left >= -0.5 && r.top >= -0.5 && r.right <= W + 0.5 && r.bottom <= H + 0.5;
    for (const el of document.querySelectorAll("body *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === "hidden") continue;
      if (!inWindow(r)) {
        let held = false;
        for (let a = el.parentElement; a && !held; a = a.parentElement) held = clips(a) && inWindow(a.getBoundingClientRect());
        if (!held) faults.add(`${name(el)} is outside the window`);
      }
      const box = el.parentElement?.closest(".modal, .card, .connect-card, .welcome, .error-line");
      if (box && getComputedStyle(el).position !== "absolute") {
        let scroller = false;
        for (let a = el.parentElement; a && a !== box && !scroller; a = a.parentElement) scroller = clips(a);
        const b = box.getBoundingClientRect();
        if (!scroller && (r.right > b.right + 1 || r.left < b.left - 1)) faults.add(`${name(el)} sticks out of ${name(box)}`);
      }
      const s = getComputedStyle(el);
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (ownText && s.overflowX === "visible" && !s.display.startsWith("inline") && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1)
        faults.add(`${name(el)} spills its text (${el.scrollWidth} px in ${el.clientWidth} px)`);
    }
    return [...faults];
  });
}

// The manual IMAP form filled in with the long address and host, not yet sent.
async function fillForm(page) {
  await chooseMode(page, "single");
  await page.click('[data-provider="imap"]');
  for (const [field, value] of [["email", LONG_ADDRESS], ["password", "pw"], ["imapServer", LONG_HOST]])
    await page.fill(`.signin-form [name="${field}"]`, value);
}
// From where `before` leads, a click on `selector` that shows `shown`.
const then = (before, selector, shown) => async (page) => {
  await before(page);
  await page.click(selector);
  await page.waitForSelector(shown);
};
const signIn = then(fillForm, ".signin-form .connect", ".signed-in");
const toPreview = then(signIn, ".footer .next", ".message-table tbody tr");
const openMessage = then(toPreview, ".message-table tbody tr >> nth=0", ".attachment-row");
const imported = then((page) => chooseMode(page, "batch"), '.batch-box [title="Bulk Import CSV"]', ".queued");
const toExport = then(then(toPreview, '.folder-row[data-folder="INBOX"] .folder-check', ".folder-selected"),
  ".footer .next", ".export-screen");
async function failedRun(page) {
  page.replies.run_export = { fails: LONG_ERROR };
  await toExport(page);
  await page.click(".export-actions .execute");
  await page.waitForSelector(".alert-dialog");
}

// Each screen or dialog and how a user gets there.
const SCREENS = [
  ["the sign-in form with the server's long error", async (page) => {
    page.replies.login_imap = { fails: LONG_ERROR };
    await fillForm(page);
    await page.click(".signin-form .connect");
    await page.waitForSelector(".signin-form .error-line");
  }],
  ["the signed-in account", signIn],
  ["the queued accounts of an imported file", then(imported, ".queued .button", ".queued-list")],
  ["the batch queue", then(imported, ".footer .next", ".queue-card tbody tr")],
  ["a thousand folders and the message list", toPreview],
  ["a message with two dozen attachments", openMessage],
  ["the backup options", toExport],
  ["the migration target's long error", async (page) => {
    await toExport(page);
    page.replies.login_imap = { fails: LONG_ERROR };
    await page.click('[data-tab="migration"]');
    await page.click('[data-target="imap"]');
    await page.fill('.target-signin [name="email"]', LONG_ADDRESS);
    await page.fill('.target-signin [name="password"]', "pw");
    await page.click(".target-signin .connect");
    await page.waitForSelector(".target-signin .error-line");
  }],
  ["a run's progress in a long folder name", async (page) => {
    page.replies.run_export = () => new Promise(() => {});
    await toExport(page);
    await page.click(".export-actions .execute");
    await host.hook("emit", { name: "migration-progress",
      payload: { current: 1234, total: 50000, folder: `INBOX/${LONG_NAME}/${LONG_NAME}`, is_running: true } });
    await page.waitForSelector('.progress-count:has-text("1234 / 50000")');
  }],
  ["a failed run's message", failedRun],
  ["the active schedules", then(toExport, '.export-actions .button:has-text("Manage")', ".job-card")],
  ["the help", then((page) => chooseMode(page, "single"), '[aria-label="Help"]', ".help-dialog")],
];

for (const colorScheme of ["light", "dark"]) {
  test(`at 1000x700 in the ${colorScheme} theme no screen sticks out or spills its text`, { timeout: 900000 }, async () => {
    const found = [];
    for (const [screen, open] of SCREENS) {
      const page = await openPage(colorScheme);
      await open(page);
      for (const fault of await layoutFaults(page)) found.push(`${screen}: ${fault}`);
      await page.context().close();
    }
    assert.deepEqual(found, []);
  });
}

// The contrast ratio (1 to 21) of an element's text colour against its own background colour.
const contrast = (locator) => locator.evaluate((el) => {
  const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
  const channel = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  const style = getComputedStyle(el);
  const [light, dark] = [luminance(rgb(style.color)), luminance(rgb(style.backgroundColor))].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
});

// The filled buttons and badges: their white text on red or blue, readable in either theme.
const FILLED = [
  ["Connect of the sign-in form", fillForm, ".signin-form .connect"],
  ["Start Export", toExport, ".export-actions .execute"],
  ["the count of queued accounts", imported, ".count"],
  ["Exit Application", then((page) => chooseMode(page, "single"), '.titlebar [aria-label="Close"]', ".exit-dialog"),
    ".exit-dialog .button.danger"],
  ["Confirm of a schedule's removal", then(then(toExport, '.export-actions .button:has-text("Manage")', ".job-card"),
    '.job-card >> nth=0 >> [title="Remove Schedule"]', ".job-card .button.danger"), ".job-card .button.danger"],
];

test("the filled buttons' and badges' text reads at a contrast of 4.5 or more in both themes", { timeout: 900000 }, async () => {
  const found = [];
  for (const colorScheme of ["light", "dark"]) {
    for (const [button, open, selector] of FILLED) {
      const page = await openPage(colorScheme);
      await open(page);
      const ratio = await contrast(page.locator(selector).first());
      if (ratio < 4.5) found.push(`${button} in the ${colorScheme} theme: ${ratio.toFixed(2)}`);
      await page.context().close();
    }
  }
  assert.deepEqual(found, []);
});

// A gesture whose command is held until the double click is done: the command is sent once.
const DOUBLE_CLICKS = [
  ["Download of an attachment", "download_attachment", async (page) => {
    await openMessage(page);
    return '.attachment-row >> nth=0 >> [aria-label="Download"]';
  }],
  ["Execute Backup", "run_export", async (page) => {
    await toExport(page);
    return ".export-actions .execute";
  }],
  ["Detect Default Folder", "detect_thunderbird_path", async (page) => {
    await toExport(page);
    await page.click('[data-tab="migration"]');
    await page.click('[data-target="thunderbird"]');
    return ".thunderbird-profile .button";
  }],
  ["Confirm of a schedule's removal", "remove_scheduled_job", async (page) => {
    await toExport(page);
    await page.click('.export-actions .button:has-text("Manage")');
    await page.click('.job-card >> nth=0 >> [title="Remove Schedule"]');
    return ".job-card >> nth=0 >> .button.danger";
  }],
  ["Connect Account", "login_imap", async (page) => {
    await fillForm(page);
    return ".signin-form .connect";
  }],
];

test("a double click on a button whose command is under way sends the command once", { timeout: 900000 }, async () => {
  for (const [button, command, reach] of DOUBLE_CLICKS) {
    const page = await openPage("light");
    const selector = await reach(page);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    page.replies[command] = async () => {
      await held;
      return command === "detect_thunderbird_path" ? "/home/user/.thunderbird/p.default/Mail/Local Folders" : null;
    };
    await page.dblclick(selector);
    await until(`${button} sends ${command}`, () => page.calls.includes(command));
    // the second click of the pair lands while the first one's command waits
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(page.calls.filter((c) => c === command).length, 1, `${button}: ${command} calls`);
    release();
    await page.context().close();
  }
});
