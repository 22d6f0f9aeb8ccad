// The backup and migration screen in Chromium against the page host and a private Dovecot: exports
// into eml and mbox files, the filter settings each option setting sends, a batch whose second
// account fails (each account in a folder of its own), a migration with its progress, pause,
// resume and stop, error events during a run (the first shown, the rest counted), a run found
// going when the screen opens (worded by its kind, whatever the screen's tab), and Thunderbird as
// the target.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, openMain, startDovecot, until, recordAlerts } from "./harness.mjs";
import { mountExport, recordInvokes, seed, countMessages, thunderbirdHome, dovecotAccount,
  signInTarget, filtersOf, slowRelay } from "./export_helpers.mjs";

let browser, dovecot, host, tb, slow;
const INBOX_COUNT = 6;
const BIG = 120; // carol's "Big" folder, read through a slow relay: a run long enough to pause and stop

before(async () => {
  dovecot = await startDovecot();
  seed(dovecot, "alice", "INBOX", INBOX_COUNT);
  seed(dovecot, "alice", "Work", 3);
  seed(dovecot, "carol", "INBOX", 2);
  seed(dovecot, "carol", "Big", BIG);
  slow = await slowRelay(dovecot.imap_port, 30);
  tb = thunderbirdHome();
  host = await startHost({ env: {
    QO_PAGE_HOST_IMAP_SERVER: `127.0.0.1:${dovecot.imap_port}`,
    HOME: tb.home,
    XDG_DATA_HOME: mkdtempSync(join(tmpdir(), "qo-data-")),
  } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  slow?.close();
  dovecot?.stop();
});

const folder = (name, isSelected = true) => ({ id: name, name, count: 0, delimiter: "/", isSelected });

async function screen(props, options) {
  const page = await openMain(browser, host, options);
  const calls = recordInvokes(page);
  const alerts = await recordAlerts(page);
  await mountExport(page, { mode: "single", queue: [], dark: false, selectedFolders: ["INBOX"], ...props });
  return { page, calls, alerts };
}

const buttonsShown = (page) => page.locator(".export-actions").count();
// The count of a run's errors after its first, where the screen shows it; "" when not shown.
const moreErrors = async (page, where = "") => {
  const counter = page.locator(`${where} .more-errors`);
  return (await counter.count()) ? counter.innerText() : "";
};

test("a backup into eml and then mbox files lands in the chosen folder", { timeout: 600000 }, async () => {
  const { page, calls, alerts } = await screen({ credentials: dovecotAccount(dovecot, "alice"),
    selectedFolders: ["INBOX", "Work"] });
  await until("the Desktop path", async () => (await page.inputValue('[name="outputPath"]')).startsWith(tb.home));

  for (const [format, check] of [
    ["eml", (dir) => {
      const files = readdirSync(dir, { recursive: true }).filter((f) => f.endsWith(".eml"));
      assert.equal(files.length, INBOX_COUNT + 3, JSON.stringify(files));
    }],
    ["mbox", (dir) => {
      const files = readdirSync(dir, { recursive: true }).filter((f) => String(f).endsWith(".mbox"));
      assert.ok(files.length >= 1, JSON.stringify(files));
      const text = files.map((f) => readFileSync(join(dir, String(f)), "utf8")).join("");
      assert.equal((text.match(/^From /gm) ?? []).length, INBOX_COUNT + 3);
      assert.match(text, /Subject: Work 3/);
    }],
  ]) {
    const dir = mkdtempSync(join(tmpdir(), `qo-${format}-`));
    await page.click(`[data-format="${format}"]`);
    await host.hook("dialog", { result: dir });
    await page.click('button:has-text("Browse")');
    await until("the chosen folder", async () => (await page.inputValue('[name="outputPath"]')) === dir);
    const before = alerts.length;
    await page.click(".execute");
    await alerts.waitFor("Operation completed successfully!", 60000, before);
    assert.equal(alerts.length, before + 1);
    const run = calls.named("run_export").at(-1);
    assert.deepEqual([run.args.format, run.args.outputPath, run.args.folders], [format, dir, ["INBOX", "Work"]]);
    assert.equal(run.args.filters.targetPath, dir);
    assert.equal("accountFolder" in run.args, false, "one account's files go straight into the chosen folder");
    check(dir);
    assert.equal(await buttonsShown(page), 1, "the buttons are back");
  }
  assert.deepEqual(await page.evaluate(() => window.__executing), [false, true, false, true, false]);
  await host.waitForLine("[page][info] User clicked execute. Mode: single. Tab: export.");
  await host.waitForLine("[page][info] Format chosen for export: mbox");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the filter settings sent for each option setting", { timeout: 600000 }, async () => {
  // A source that refuses the connection: each run fails at once, after the page has sent it.
  const closed = { ...dovecotAccount(dovecot, "alice"), port: 1 };
  const { page, calls, alerts } = await screen({ credentials: closed });
  const defaults = {
    removeDuplicates: true, excludeAttachments: false, excludeEmptyFolders: true, namingConvention: "Subject_Date",
    isDateFilterEnabled: false, dateFrom: null, dateTo: null, searchFrom: "", searchTo: "", searchSubject: "",
    combineIntoSingleFile: false, splitPstMbox: false, splitSizeBytes: 524288000, maintainFolderTree: true,
    deltaMigration: false, sourceUser: "alice",
  };
  const split = async (size, unit) => {
    await page.click('[data-format="mbox"]');
    await page.check('[name="splitPstMbox"]');
    await page.fill('[name="splitSize"]', size);
    await page.selectOption('[name="splitUnit"]', unit);
  };
  const date = async (name, typed) => {
    await page.fill(`[name="${name}Text"]`, "");
    await page.type(`[name="${name}Text"]`, typed);
    await page.locator(`[name="${name}Text"]`).blur();
  };
  const cases = [
    ["defaults", async () => {}, {}],
    ["2 GB", () => split("2", "GB"), { splitPstMbox: true, splitSizeBytes: 2147483648 }],
    ["empty size in GB", () => split("", "GB"), { splitPstMbox: true, splitSizeBytes: 536870912000 }],
    ["0.3 MB rounds down", () => split("0.3", "MB"), { splitPstMbox: true, splitSizeBytes: 314572 }],
    ["negative size", () => split("-5", "MB"), { splitPstMbox: true, splitSizeBytes: 524288000 }],
    ["split box hidden by another format is still sent", async () => {
      await split("3", "MB");
      await page.click('[data-format="csv"]');
      assert.equal(await page.locator('[name="splitPstMbox"]').count(), 0);
    }, { splitPstMbox: true, splitSizeBytes: 3145728 }],
    ["single file, hidden again", async () => {
      await page.click('[data-format="pdf"]');
      await page.check('[name="combineIntoSingleFile"]');
      await page.click('[data-format="eml"]');
      assert.equal(await page.locator('[name="combineIntoSingleFile"]').count(), 0);
    }, { combineIntoSingleFile: true }],
    ["boxes and naming", async () => {
      await page.uncheck('[name="removeDuplicates"]');
      await page.check('[name="excludeAttachments"]');
      await page.uncheck('[name="excludeEmptyFolders"]');
      await page.check('[name="deltaMigration"]');
      await page.selectOption('[name="namingConvention"]', "From_Subject_Date");
    }, { removeDuplicates: false, excludeAttachments: true, excludeEmptyFolders: false, deltaMigration: true,
      namingConvention: "From_Subject_Date" }],
    ["search texts as typed", async () => {
      await page.fill('[name="searchFrom"]', " bob ");
      await page.fill('[name="searchTo"]', "carol@example.com");
      await page.fill('[name="searchSubject"]', "invoice  2024");
    }, { searchFrom: " bob ", searchTo: "carol@example.com", searchSubject: "invoice  2024" }],
    ["dates typed and completed", async () => {
      await page.check('[name="isDateFilterEnabled"]');
      await date("dateFrom", "01052024");
      await date("dateTo", "3/5/25");
      assert.equal(await page.inputValue('[name="dateToText"]'), "03/05/2025");
    }, { isDateFilterEnabled: true, dateFrom: "2024-01-05", dateTo: "2025-03-05" }],
    ["a picked date is shown as MM/DD/YYYY", async () => {
      await page.check('[name="isDateFilterEnabled"]');
      await page.locator('[name="dateFromPicker"]').fill("2023-11-09", { force: true });
      assert.equal(await page.inputValue('[name="dateFromText"]'), "11/09/2023");
    }, { isDateFilterEnabled: true, dateFrom: "2023-11-09" }],
    ["an incomplete date is null, dates go also while the box is off", async () => {
      await page.check('[name="isDateFilterEnabled"]');
      await date("dateFrom", "0307");
      await date("dateTo", "02/29/2024");
      await page.uncheck('[name="isDateFilterEnabled"]');
      assert.equal(await page.locator('[name="dateToText"]').isDisabled(), true);
    }, { isDateFilterEnabled: false, dateFrom: null, dateTo: "2024-02-29" }],
  ];
  for (const [what, act, expected] of cases) {
    // Each case starts from a fresh screen.
    await mountExport(page, { mode: "single", queue: [], credentials: closed, selectedFolders: ["INBOX"] });
    await until("the Desktop path", async () => (await page.inputValue('[name="outputPath"]')).startsWith(tb.home));
    const outputPath = await page.inputValue('[name="outputPath"]');
    await act();
    const before = calls.named("run_export").length;
    await page.click(".execute");
    await until(`the run of "${what}"`, async () => calls.named("run_export").length === before + 1);
    await page.waitForSelector(".export-actions");
    const filters = filtersOf(calls.named("run_export").at(-1));
    assert.deepEqual(filters, { ...defaults, ...expected, targetPath: outputPath }, what);
    assert.deepEqual(Object.keys(filters), [...Object.keys(defaults), "targetPath"], `${what}: key order`);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a batch of three runs one after another, each into its own folder; the second fails and the summary lists all three", { timeout: 600000 }, async () => {
  const queued = (user, pass) => ({ provider: "imap", email: `${user}@example.com`,
    credentials: { ...dovecotAccount(dovecot, user), pass: pass ?? dovecot.users[user] },
    folders: [folder("INBOX"), folder("Work", false)] });
  const queue = [queued("alice"), queued("bob", "wrong"), queued("carol")];
  const { page, calls, alerts } = await screen({ mode: "batch", queue, selectedFolders: [] });
  const dir = mkdtempSync(join(tmpdir(), "qo-batch-"));
  await page.click('[data-format="eml"]');
  await page.fill('[name="outputPath"]', dir);
  await page.click(".execute");
  await page.waitForSelector(".batch-progress");
  assert.match(await page.locator(".batch-progress").innerText(), /Overall Batch Progress \(\d \/ 3\)/);
  await page.waitForSelector(".batch-summary", { timeout: 60000 });

  const rows = await page.locator(".summary-row").allInnerTexts();
  assert.equal(rows.length, 3);
  assert.match(rows[0], /alice@example\.com\s+Success/);
  assert.match(rows[1], /bob@example\.com\s+.*Authentication failed/);
  assert.match(rows[2], /carol@example\.com\s+Success/);
  assert.match(await page.locator(".summary-status.failed").getAttribute("title"), /^Login failed: .*Authentication failed/);
  assert.equal(await buttonsShown(page), 0, "no buttons while the summary is shown");
  assert.deepEqual([...alerts], [], "batch mode ends with the summary, not a message");

  const runs = calls.named("run_export");
  assert.deepEqual(runs.map((r) => r.args.sourceUser), ["alice", "bob", "carol"]);
  assert.deepEqual(runs.map((r) => r.args.folders), [["INBOX"], ["INBOX"], ["INBOX"]]);
  for (let i = 1; i < runs.length; i++)
    assert.ok(runs[i].sent >= runs[i - 1].answered, `account ${i + 1} started only after account ${i} answered`);
  // Each account's messages in a folder named after its address, nothing beside those folders.
  assert.deepEqual(runs.map((r) => [r.args.outputPath, r.args.accountFolder]), queue.map((a) => [dir, a.email]));
  const emls = (sub) => !existsSync(join(dir, sub)) ? 0
    : readdirSync(join(dir, sub), { recursive: true }).filter((f) => String(f).endsWith(".eml")).length;
  assert.deepEqual(queue.map((a) => emls(a.email)), [INBOX_COUNT, 0, 2]);
  assert.deepEqual(readdirSync(dir).filter((name) => !queue.some((a) => a.email === name)), []);

  await page.click('button:has-text("Dismiss Summary")');
  assert.equal(await page.locator(".batch-summary").count(), 0);
  assert.equal(await buttonsShown(page), 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("without accounts or a signed-in target nothing runs", { timeout: 600000 }, async () => {
  const { page, calls, alerts } = await screen({ mode: "batch", queue: [], selectedFolders: [] });
  await page.click(".execute");
  await alerts.waitFor("No accounts selected for backup.");
  await mountExport(page, { mode: "single", queue: [], credentials: dovecotAccount(dovecot, "alice"), selectedFolders: ["INBOX"] });
  await page.click('.segment[data-tab="migration"]');
  assert.equal(await page.locator(".execute").innerText(), "Start Migration");
  await page.click(".execute");
  await alerts.waitFor("Operation failed: Please login to the target account first");
  assert.deepEqual(calls.named("run_migration"), []);
  assert.deepEqual(calls.named("run_export"), []);

  // Given the folder records, a virtual folder goes by its id (the closed port ends the run at once).
  await mountExport(page, { mode: "single", queue: [], credentials: { ...dovecotAccount(dovecot, "alice"), port: 1 },
    selectedFolders: ["INBOX", "Calendar"],
    folders: [folder("INBOX"), { ...folder("Calendar"), id: "virtual_calendar" }, folder("Work", false)] });
  await page.click(".execute");
  await until("the run", () => calls.named("run_export").length === 1);
  assert.deepEqual(calls.named("run_export")[0].args.folders, ["INBOX", "virtual_calendar"]);
  await page.context().close();
});

const progressText = (page) => page.locator(".run-progress .progress-title").innerText();
const count = async (page) => (await page.locator(".progress-count").innerText()).split(" / ").map(Number);

test("a migration shows its progress, pauses, resumes, and copies into the target", { timeout: 600000 }, async () => {
  const carol = { ...dovecotAccount(dovecot, "carol"), port: slow.port };
  const { page, calls, alerts } = await screen({ credentials: carol, selectedFolders: ["Big"] });
  await page.click('.segment[data-tab="migration"]');
  await signInTarget(page, dovecot, "bob");
  await page.fill('[name="destination"]', "  Pausing ");
  await page.click(".execute");
  await until("the first message", async () => (await page.locator(".progress-count").count()) > 0 && (await count(page))[0] > 0);
  await page.click('[title="Pause Migration"]');
  await page.waitForSelector('[title="Resume Migration"]');
  assert.equal(await progressText(page), "Migration Paused");

  // An error event during the run is shown but the run goes on; the ones after it are counted on
  // the screen, not shown one by one; a paused run stays put.
  for (const payload of ["Converter hiccup", "Second hiccup", "Warning: odd charset", "Fourth hiccup"])
    await host.hook("emit", { name: "export-error", payload });
  await alerts.waitFor("Export Error: Converter hiccup");
  await until("the further errors counted", async () =>
    (await moreErrors(page, ".run-progress")) === "3 more errors, see the log");
  // A batch already sent still commits after the pause; then the count must stand still.
  let held = (await count(page))[0];
  for (let round = 0; ; round++) {
    await page.waitForTimeout(1500);
    const now = (await count(page))[0];
    if (now === held) break;
    assert.ok(round < 20, "the count keeps moving while paused");
    held = now;
  }
  assert.ok(held < BIG);
  assert.equal(await buttonsShown(page), 0, "still executing after the error event");

  await page.click('[title="Resume Migration"]');
  await until("migrating again", async () => (await progressText(page)).startsWith("Migrating Big"));
  await page.waitForSelector(".export-actions", { timeout: 120000 });
  assert.equal(await moreErrors(page, ".export-actions"), "3 more errors, see the log", "the count stays after the run");
  assert.equal(countMessages(dovecot, "bob", "Pausing/Big"), BIG);
  const run = calls.named("run_migration").at(-1);
  assert.equal(run.args.targetLabel, "Pausing");
  assert.deepEqual([run.args.targetServer, run.args.targetUser, run.args.targetSsl], ["127.0.0.1", "bob", false]);
  assert.deepEqual([run.args.filters.targetUser, "targetPath" in run.args.filters], ["bob", false]);
  assert.deepEqual([...alerts], ["Export Error: Converter hiccup"], "no closing message after an error event");

  // A warning does not count as a failure.
  await page.fill('[name="destination"]', "Warned");
  await page.click(".execute");
  await until("the first message", async () => (await page.locator(".progress-count").count()) > 0 && (await count(page))[0] > 0);
  assert.equal(await moreErrors(page), "", "a new run counts anew");
  await host.hook("emit", { name: "export-error", payload: "Warning: odd date" });
  await alerts.waitFor("Export Error: Warning: odd date");
  await alerts.waitFor("Operation completed successfully!", 120000);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("stop ends a migration early, with no message; the screen opened during a run takes it over", { timeout: 600000 }, async () => {
  const props = { credentials: { ...dovecotAccount(dovecot, "carol"), port: slow.port }, selectedFolders: ["Big"] };
  const { page, alerts } = await screen(props);
  // A second page shows the screen before the run starts: the run's progress events show it there.
  const other = await screen(props);
  await page.click('.segment[data-tab="migration"]');
  await signInTarget(page, dovecot, "bob");
  await page.fill('[name="destination"]', "Stopped");
  await page.click(".execute");
  await until("the first message", async () => (await page.locator(".progress-count").count()) > 0 && (await count(page))[0] > 0);
  await other.page.waitForSelector(".run-progress");
  assert.equal(await buttonsShown(other.page), 0);
  // The other page is on its file tab; the run it found is worded as the migration it is.
  await other.page.waitForSelector('[title="Stop Migration"]');
  assert.match(await progressText(other.page), /^Migrating Big$|^Big$/);
  await page.click('[title="Pause Migration"]');
  await page.waitForSelector('[title="Resume Migration"]');

  // Opened again while the run goes on, the screen finds the run, shows it and can steer it.
  await mountExport(other.page, { mode: "single", queue: [], ...props });
  await other.page.waitForSelector(".run-progress");
  assert.equal(await buttonsShown(other.page), 0);
  assert.equal((await count(other.page))[1], BIG);
  assert.deepEqual(await other.page.evaluate(() => window.__executing.at(-1)), true);
  assert.equal(await progressText(other.page), "Migrating Big");
  assert.equal(await other.page.locator('[title="Stop Export"]').count(), 0);
  await other.page.click('[title="Stop Migration"]'); // the other page is on its file tab
  await page.waitForSelector(".export-actions", { timeout: 60000 });
  await other.page.waitForSelector(".export-actions", { timeout: 10000 });
  const copied = countMessages(dovecot, "bob", "Stopped/Big");
  assert.ok(copied >= 0 && copied < BIG, `stopped after ${copied}`);
  // The page that started the run did not press stop: its command answered as after success.
  await alerts.waitFor("Operation completed successfully!");
  assert.deepEqual([...other.alerts], []);

  // Stop from the page that started it.
  await page.click(".execute");
  await until("the first message", async () => (await page.locator(".progress-count").count()) > 0 && (await count(page))[0] > 0);
  await page.click('[title="Stop Migration"]');
  await page.waitForSelector(".export-actions", { timeout: 60000 });
  await page.waitForTimeout(500);
  assert.deepEqual([...alerts], ["Operation completed successfully!"], "a run stopped here shows no message");
  assert.ok(countMessages(dovecot, "bob", "Stopped/Big") < 2 * BIG);
  assert.deepEqual([...page.problems, ...other.page.problems], []);
  await other.page.context().close();
  await page.context().close();
});

test("an export found going by a screen on its migration tab is worded as an export and stopped from there", { timeout: 600000 }, async () => {
  const props = { credentials: { ...dovecotAccount(dovecot, "carol"), port: slow.port }, selectedFolders: ["Big"] };
  const { page, alerts } = await screen(props);
  const other = await screen(props);
  await other.page.click('.segment[data-tab="migration"]');
  await page.fill('[name="outputPath"]', mkdtempSync(join(tmpdir(), "qo-watched-")));
  await page.click('[data-format="eml"]');
  await page.click(".execute");
  await until("the first message", async () => (await page.locator(".progress-count").count()) > 0 && (await count(page))[0] > 0);
  // The other screen finds the run through its progress events.
  await other.page.waitForSelector('[title="Stop Export"]');
  await until('"Exporting Big"', async () => (await progressText(other.page)) === "Exporting Big");
  assert.equal(await other.page.locator('[title="Stop Migration"]').count(), 0);
  await other.page.click('[title="Stop Export"]');
  await page.waitForSelector(".export-actions", { timeout: 60000 });
  await other.page.waitForSelector(".export-actions", { timeout: 10000 });
  await alerts.waitFor("Operation completed successfully!");
  assert.deepEqual([...page.problems, ...other.page.problems], []);
  await other.page.context().close();
  await page.context().close();
});

test("a date the calendar does not have stops the run and the schedule with a message; a real range runs", { timeout: 600000 }, async () => {
  const { page, calls, alerts } = await screen({ credentials: dovecotAccount(dovecot, "alice") });
  await page.click('[data-format="eml"]');
  await page.fill('[name="outputPath"]', mkdtempSync(join(tmpdir(), "qo-dates-")));
  await page.check('[name="isDateFilterEnabled"]');
  const dates = async (from, to) => {
    for (const [name, typed] of [["dateFrom", from], ["dateTo", to]]) {
      await page.fill(`[name="${name}Text"]`, "");
      await page.type(`[name="${name}Text"]`, typed);
      await page.locator(`[name="${name}Text"]`).blur();
    }
  };
  // The back end leaves such a date out of its search: the run would take every message.
  for (const [from, to, message] of [
    ["02/30/2024", "", "The FROM date 02/30/2024 is not a valid date."],
    ["", "13/01/2024", "The TO date 13/01/2024 is not a valid date."],
    ["02/29/2023", "02/29/2024", "The FROM date 02/29/2023 is not a valid date."],
    ["03/01/2024", "04/31/2024", "The TO date 04/31/2024 is not a valid date."],
    // A range that ends before it starts holds no message: the run would find none and succeed.
    ["03/06/2024", "03/05/2024", "The FROM date 03/06/2024 is later than the TO date 03/05/2024."],
  ]) {
    await dates(from, to);
    const mark = alerts.length;
    await page.click(".execute");
    await alerts.waitFor(message, 60000, mark);
    await page.click('.export-actions button:has-text("Schedule")');
    await page.click(".save-schedule");
    await alerts.waitFor(message, 60000, mark + 1);
  }
  assert.deepEqual([calls.named("run_export").length, calls.named("add_scheduled_job").length], [0, 0]);

  // The server dates the messages by their arrival (today): a range around today takes them all, one
  // that ends on 12 March 2024 none. A range that ends today takes them too, as the preview shows
  // them: TO's own day is in the range (the server's day, in the zone it shares with this test).
  const day = (offset) => {
    const d = new Date(Date.now() + offset * 86400000);
    return [d.getUTCMonth() + 1, d.getUTCDate()].map((n) => String(n).padStart(2, "0")).join("/") + `/${d.getUTCFullYear()}`;
  };
  const today = () => {
    const d = new Date();
    return [d.getMonth() + 1, d.getDate()].map((n) => String(n).padStart(2, "0")).join("/") + `/${d.getFullYear()}`;
  };
  for (const [from, to, count] of [[day(-2), day(2), INBOX_COUNT], ["02/29/2024", "03/12/2024", 0], [day(-2), today(), INBOX_COUNT]]) {
    const out = mkdtempSync(join(tmpdir(), "qo-range-"));
    await page.fill('[name="outputPath"]', out);
    await dates(from, to);
    const mark = alerts.length;
    await page.click(".execute");
    await alerts.waitFor("Operation completed successfully!", 60000, mark);
    const emls = readdirSync(out, { recursive: true }).filter((f) => String(f).endsWith(".eml"));
    assert.equal(emls.length, count, `${from} to ${to}`);
  }
  // With Date Selection off the fields are not used, whatever they hold.
  await dates("02/30/2024", "");
  await page.uncheck('[name="isDateFilterEnabled"]');
  const mark = alerts.length;
  await page.click(".execute");
  await alerts.waitFor("Operation completed successfully!", 60000, mark);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// Calendars of plain mail: the converter leaves every message out with a warning, and the run ends
// with what happened (nothing written) instead of a success.
test("calendars chosen for plain mail end with a failure that says nothing was written", { timeout: 600000 }, async () => {
  const { page, alerts } = await screen({ credentials: dovecotAccount(dovecot, "alice") });
  await page.click('[data-format="ics"]');
  const out = mkdtempSync(join(tmpdir(), "qo-ics-"));
  await page.fill('[name="outputPath"]', out);
  await page.click(".execute");
  await alerts.waitFor(`Operation failed: Export failed: none of the ${INBOX_COUNT} message(s) held anything the ics format writes; nothing was written`, 120000);
  await alerts.waitFor(`Export Error: Warning: ${INBOX_COUNT} message(s) held no events or tasks and were left out`, 60000);
  assert.ok(!alerts.includes("Operation completed successfully!"), JSON.stringify(alerts));
  assert.deepEqual(readdirSync(out), []);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// A server that takes each connection and never says a word; `connections` counts them, `closed`
// those the client has closed.
async function silentServer() {
  const server = createServer((socket) => {
    server.connections += 1;
    socket.on("error", () => {});
    socket.on("close", () => (server.closed += 1));
  });
  Object.assign(server, { connections: 0, closed: 0 });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

test("stop ends a backup whose server never greets, at once and as a stop", { timeout: 600000 }, async () => {
  const silent = await silentServer();
  const { page, calls, alerts } = await screen({
    credentials: { ...dovecotAccount(dovecot, "alice"), port: silent.address().port } });
  await page.click('[data-format="eml"]');
  await page.fill('[name="outputPath"]', mkdtempSync(join(tmpdir(), "qo-silent-")));
  await page.click(".execute");
  await until("the connection to the silent server", () => silent.connections === 1);
  await page.click('[title="Stop Export"]');
  // Unstopped, the sign-in would wait out the connection's inactivity limit and answer its time-out.
  await until("the run's answer", () => calls.named("run_export").at(-1)?.answer, 300000);
  assert.deepEqual(calls.named("run_export").at(-1).answer, { ok: true, value: "null" });
  await until("the connection closed by the stop", () => silent.closed === 1);
  await page.waitForSelector(".export-actions");
  assert.deepEqual([...alerts], [], "a run stopped here shows no message");
  silent.close();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("Thunderbird as the target: the detected profile takes the export; back on the file tab the format and path", { timeout: 600000 }, async () => {
  const { page, calls, alerts } = await screen({ credentials: dovecotAccount(dovecot, "alice"), selectedFolders: ["Work"] });
  await page.click('.segment[data-tab="migration"]');
  await page.click('.target-item[data-target="thunderbird"]');
  await page.click('button:has-text("Detect Default Folder")');
  await page.locator(".export-right").getByText("Thunderbird Profile:").waitFor();
  await page.click(".execute");
  await alerts.waitFor("Operation completed successfully!", 60000);
  const run = calls.named("run_export").at(-1);
  assert.deepEqual([run.args.format, run.args.outputPath, run.args.filters.targetPath],
    ["thunderbird", tb.localFolders, tb.localFolders]);
  assert.ok(readdirSync(tb.localFolders, { recursive: true }).length > 0, "the profile got the messages");

  await page.click('.segment[data-tab="export"]');
  await page.click('[data-format="json"]');
  const dir = mkdtempSync(join(tmpdir(), "qo-json-"));
  await page.fill('[name="outputPath"]', dir);
  const mark = alerts.length;
  await page.click(".execute");
  await alerts.waitFor("Operation completed successfully!", 60000, mark);
  const back = calls.named("run_export").at(-1);
  assert.deepEqual([back.args.format, back.args.outputPath], ["json", dir]);
  await host.waitForLine("[page][info] Email client chosen for migration: thunderbird");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
