// The scheduling dialogs of the backup screen in Chromium against the page host, with a private
// schedule file (XDG_DATA_HOME) and a private Dovecot for the migration target: the expression and
// summary the dialog builds, the jobs it stores for each kind of run, the list with its refresh on
// "schedules-updated", a listed job that never runs saying why, and removing a job.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, openMain, startDovecot, startKeyring, until, recordAlerts, holdCommand } from "./harness.mjs";
import { mountExport, recordInvokes, thunderbirdHome, dovecotAccount, signInTarget } from "./export_helpers.mjs";

let browser, dovecot, keyring, host, tb, dataHome;

before(async () => {
  dovecot = await startDovecot();
  keyring = await startKeyring();  // the scheduled jobs' secrets
  tb = thunderbirdHome();
  dataHome = mkdtempSync(join(tmpdir(), "qo-data-"));
  host = await startHost({ env: {
    QO_PAGE_HOST_IMAP_SERVER: `127.0.0.1:${dovecot.imap_port}`, HOME: tb.home, XDG_DATA_HOME: dataHome,
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
  } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  keyring?.stop();
  dovecot?.stop();
});

const scheduleFile = () => join(dataHome, "com.quorvane.ostrevan", "schedules.json");
const storedJobs = () => (existsSync(scheduleFile()) ? JSON.parse(readFileSync(scheduleFile(), "utf8")).jobs : []);
const SEVEN = ["INBOX", "Sent", "Drafts", "Archive", "Work", "Travel", "Receipts"];

async function screen(props) {
  const page = await openMain(browser, host);
  const calls = recordInvokes(page);
  const alerts = await recordAlerts(page);
  await mountExport(page, { mode: "single", queue: [], credentials: dovecotAccount(dovecot, "alice"),
    selectedFolders: ["INBOX"], ...props });
  return { page, calls, alerts };
}

const dialog = (page) => page.locator(".schedule-dialog");
const openSchedule = async (page) => {
  await page.click('.export-actions button:has-text("Schedule")');
  await dialog(page).waitFor();
};
// Saves the dialog and waits for the page's answer.
async function save(page, alerts) {
  const mark = alerts.length;
  await page.click(".save-schedule");
  await until("the scheduling answer", () => alerts.length > mark);
  return alerts[mark];
}

test("the dialog's expression and summary, kept between openings; no time, no saving; closing stores nothing", { timeout: 600000 }, async () => {
  const { page, calls, alerts } = await screen({});
  const cases = [
    // frequency, set up, expression, summary
    ["Daily", async () => page.fill('[name="time"]', "07:05"), "0 5 7 * * *", "Task will run daily at 07:05."],
    ["Weekly", async () => {
      await page.fill('[name="time"]', "23:30");
      await page.selectOption('[name="weekday"]', "0");
    }, "0 30 23 * * 0", "Task will run weekly at 23:30 on Sunday."],
    ["Monthly", async () => {
      await page.fill('[name="time"]', "08:00");
      await page.fill('[name="dayOfMonth"]', "22");
    }, "0 0 8 22 * *", "Task will run monthly at 08:00 on the 22nd of the month."],
    ["Custom", async () => page.fill('[name="custom"]', "0 */10 * * * *"), "0 */10 * * * *",
      "Task will run custom based on cron: 0 */10 * * * *."],
  ];
  for (const [frequency, setUp, expression, summary] of cases) {
    await openSchedule(page);
    await dialog(page).locator(".segment", { hasText: frequency }).click();
    await setUp();
    assert.equal(await dialog(page).locator(".summary-line").innerText(), summary);
    assert.equal(await dialog(page).locator(".summary-line strong").innerText(), frequency.toLowerCase());
    assert.equal(await save(page, alerts), `Migration scheduled successfully! (${frequency})`);
    assert.equal(await dialog(page).count(), 0);
    const job = calls.named("add_scheduled_job").at(-1).args.job;
    assert.deepEqual([job.frequency, job.cron_expression], [frequency, expression]);
  }
  assert.deepEqual(storedJobs().map((j) => j.cron_expression), cases.map((c) => c[2]));

  // The dialog opens as it was left; the guide shows on hovering the information sign.
  await openSchedule(page);
  assert.equal(await dialog(page).locator(".segment.active").innerText(), "Custom");
  assert.equal(await page.inputValue('[name="custom"]'), "0 */10 * * * *");
  await dialog(page).locator(".cron-info").hover();
  await dialog(page).getByText("Cron Expression Guide").waitFor();
  assert.match(await dialog(page).locator(".cron-guide").innerText(), /^Cron Expression Guide\nOrder of Fields \(6 total\):[\s\S]*0 30 23 \* \* 1\s*Every Monday at 11:30 PM/);
  await page.mouse.move(500, 690);
  await dialog(page).locator(".cron-guide").waitFor({ state: "hidden" });

  // Without a time there is no expression to save.
  await dialog(page).locator(".segment", { hasText: "Weekly" }).click();
  assert.equal(await page.inputValue('[name="time"]'), "08:00", "one time for every frequency");
  await page.fill('[name="time"]', "");
  assert.equal(await page.locator(".save-schedule").isDisabled(), true);
  await page.fill('[name="time"]', "06:45");
  assert.equal(await page.locator(".save-schedule").isDisabled(), false);

  // Cancel, the cross, Escape and a click outside close without storing.
  const stored = calls.named("add_scheduled_job").length;
  await page.click('.schedule-dialog button:has-text("Cancel")');
  for (const close of [
    () => page.click('.schedule-dialog [aria-label="Close"]'),
    () => page.keyboard.press("Escape"),
    () => page.mouse.click(10, 690),
  ]) {
    await openSchedule(page);
    await close();
    await dialog(page).waitFor({ state: "detached" });
  }
  assert.equal(calls.named("add_scheduled_job").length, stored);
  assert.equal(storedJobs().length, cases.length);

  // An expression the scheduler refuses is reported and not stored.
  await openSchedule(page);
  await dialog(page).locator(".segment", { hasText: "Custom" }).click();
  await page.fill('[name="custom"]', "0 0 25 * * *");
  assert.match(await save(page, alerts), /^Failed to schedule: ./);
  assert.equal(storedJobs().length, cases.length);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a job listed with five folders and +2 more, refreshed by schedules-updated, removed after confirming", { timeout: 600000 }, async () => {
  const { page, calls, alerts } = await screen({ selectedFolders: SEVEN });
  await page.click('[data-format="eml"]');
  await page.fill('[name="outputPath"]', "/srv/backups/alice");
  await openSchedule(page);
  await dialog(page).locator(".segment", { hasText: "Daily" }).click();
  await page.fill('[name="time"]', "02:15");
  assert.equal(await save(page, alerts), "Migration scheduled successfully! (Daily)");
  const sent = calls.named("add_scheduled_job").at(-1).args.job;
  assert.match(sent.id, /^alice_\d{13}$/);
  const job = storedJobs().find((j) => j.id === sent.id);
  assert.ok(job, "stored");
  assert.deepEqual([job.format, job.output_path, job.is_export, job.target_config, job.folders],
    ["eml", "/srv/backups/alice", true, null, SEVEN]);
  // The password went with the job and was kept in the keyring, not in the file.
  assert.equal(sent.source_config.pass, "alice-secret");
  assert.deepEqual(job.source_config, { port: dovecot.imap_port, server: "127.0.0.1", useSsl: false, user: "alice" });
  assert.doesNotMatch(readFileSync(scheduleFile(), "utf8"), /alice-secret/);
  assert.deepEqual([job.filters.sourceUser, job.filters.targetUser, job.filters.targetPath, job.filters.splitSizeBytes],
    ["alice", null, "/srv/backups/alice", 524288000]);

  await page.click('.export-actions button:has-text("Manage")');
  assert.equal(await page.locator(".export-actions button:has-text('Manage')").getAttribute("title"), "Manage existing schedules");
  const card = page.locator(`.job-card[data-job="${sent.id}"]`);
  await card.waitFor();
  assert.equal(await card.locator(".job-title").innerText(), "Export to EML");
  assert.equal(await card.locator(".job-when").innerText(), "Daily | 0 15 2 * * *");
  assert.deepEqual(await card.locator(".job-end").allInnerTexts(), ["Source\nalice", "Local Path\n/srv/backups/alice"]);
  assert.deepEqual(await card.locator(".folder-chip").allInnerTexts(), [...SEVEN.slice(0, 5), "+2 more"]);
  assert.equal(await card.locator(".job-last").count(), 0, "never ran");

  // The job runner records a run and says so; the open list follows.
  const markRun = (status) => {
    const text = JSON.parse(readFileSync(scheduleFile(), "utf8"));
    for (const j of text.jobs) if (j.id === sent.id) Object.assign(j, { last_run: "2026-03-01 02:15:00", last_status: status });
    writeFileSync(scheduleFile(), JSON.stringify(text, null, 2));
  };
  markRun("Success");
  await host.hook("emit", { name: "schedules-updated", payload: null });
  await card.locator(".job-last").waitFor();
  assert.equal(await card.locator(".job-last-status").innerText(), "Last: Success");
  assert.equal(await card.locator(".job-last-run").innerText(), "2026-03-01 02:15:00");

  // Also while the dialog is closed the list is fetched again.
  await page.click('.schedules-dialog button:has-text("Close")');
  const fetched = calls.named("get_scheduled_jobs").length;
  markRun("Failed");
  await host.hook("emit", { name: "schedules-updated", payload: null });
  await until("a refresh", () => calls.named("get_scheduled_jobs").length > fetched);
  await page.click('.export-actions button:has-text("Manage")');
  await until("the failed run", async () => (await card.locator(".job-last-status").count()) > 0 &&
    (await card.locator(".job-last-status").innerText()) === "Last: Failed");

  // Remove: the confirmation can be cancelled; confirmed, the job goes from the list and the file.
  await card.locator('[title="Remove Schedule"]').click();
  await card.locator("button", { hasText: "Cancel" }).click();
  assert.equal(await card.locator('[title="Remove Schedule"]').count(), 1);
  await card.locator('[title="Remove Schedule"]').click();
  await card.locator("button", { hasText: "Confirm" }).click();
  await card.waitFor({ state: "detached" });
  assert.deepEqual(calls.named("remove_scheduled_job").map((c) => c.args), [{ id: sent.id }]);
  assert.equal(storedJobs().some((j) => j.id === sent.id), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a job whose expression was typed into the file by hand, and which never runs, says why on its card", { timeout: 600000 }, async () => {
  writeFileSync(scheduleFile(), JSON.stringify({ jobs: [] }));
  const { page, alerts } = await screen({});
  await page.click('[data-format="eml"]');
  await page.fill('[name="outputPath"]', "/srv/backups/alice");
  for (const time of ["02:15", "03:30"]) {
    await openSchedule(page);
    await dialog(page).locator(".segment", { hasText: "Daily" }).click();
    await page.fill('[name="time"]', time);
    assert.equal(await save(page, alerts), "Migration scheduled successfully! (Daily)");
  }
  const text = JSON.parse(readFileSync(scheduleFile(), "utf8"));
  const [kept, typed] = text.jobs.map((j) => j.id);
  text.jobs[1].cron_expression = "0 60 3 * * *";
  writeFileSync(scheduleFile(), JSON.stringify(text, null, 2));

  await page.click('.export-actions button:has-text("Manage")');
  const card = (id) => page.locator(`.job-card[data-job="${id}"]`);
  await card(typed).waitFor();
  assert.equal(await card(typed).locator(".job-when").innerText(), "Daily | 0 60 3 * * *");
  assert.equal(await card(typed).locator(".job-error").innerText(),
    "Not scheduled: Invalid cron expression: minutes field: 60 is out of range 0-59");
  assert.equal(await card(kept).locator(".job-error").count(), 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the list when empty, and while it loads", { timeout: 600000 }, async () => {
  writeFileSync(scheduleFile(), JSON.stringify({ jobs: [] }));
  const { page } = await screen({});
  await page.click('.export-actions button:has-text("Manage")');
  await page.locator(".schedules-dialog").getByText("No active schedules found").waitFor();
  assert.match(await page.locator(".schedules-foot").innerText(), /Ensure the application remains running in the background for tasks to execute\./);
  // Each opening shows the loading line until the list has come.
  await page.click('.schedules-dialog button:has-text("Close")');
  const release = await holdCommand(page, "get_scheduled_jobs");
  await page.click('.export-actions button:has-text("Manage")');
  await page.locator(".schedules-dialog").getByText("Loading tasks...").waitFor();
  release();
  await page.locator(".schedules-dialog").getByText("No active schedules found").waitFor();
  await page.context().close();
});

test("a migration job needs the signed-in target; a Thunderbird job keeps the profile path; batch mode stores nothing", { timeout: 600000 }, async () => {
  writeFileSync(scheduleFile(), JSON.stringify({ jobs: [] }));
  const { page, calls, alerts } = await screen({ selectedFolders: ["INBOX", "Work"] });
  await page.click('.segment[data-tab="migration"]');
  await page.fill('[name="destination"]', " Nightly ");

  await openSchedule(page);
  assert.equal(await save(page, alerts), "Please login to the target account first");
  assert.deepEqual(calls.named("add_scheduled_job"), []);
  assert.deepEqual(storedJobs(), []);

  await signInTarget(page, dovecot, "bob");
  await openSchedule(page);
  assert.equal(await save(page, alerts), "Migration scheduled successfully! (Daily)");
  const [mig] = storedJobs();
  assert.deepEqual([mig.is_export, mig.format, mig.target_label, mig.folders], [false, "pst", " Nightly ", ["INBOX", "Work"]]);
  assert.equal(calls.named("add_scheduled_job").at(-1).args.job.target_config.pass, "bob-secret");
  assert.deepEqual(mig.target_config, { port: dovecot.imap_port, server: "127.0.0.1", useSsl: false, user: "bob" });
  assert.deepEqual([mig.filters.targetUser, mig.filters.targetPath, mig.filters.maintainFolderTree], ["bob", null, true]);

  await page.click('.target-item[data-target="thunderbird"]');
  await page.click('button:has-text("Detect Default Folder")');
  await page.locator(".export-right").getByText("Thunderbird Profile:").waitFor();
  await openSchedule(page);
  assert.equal(await save(page, alerts), "Migration scheduled successfully! (Daily)");
  const tbJob = storedJobs().at(-1);
  assert.deepEqual([tbJob.is_export, tbJob.format, tbJob.output_path, tbJob.target_config, tbJob.filters.targetPath],
    [true, "thunderbird", tb.localFolders, null, tb.localFolders]);
  await page.click('.export-actions button:has-text("Manage")');
  await page.locator(".job-title", { hasText: "Cloud-to-Cloud Migration" }).waitFor();
  assert.deepEqual(await page.locator(".job-title").allInnerTexts(), ["Cloud-to-Cloud Migration", "Export to THUNDERBIRD"]);
  assert.match(await page.locator(".job-card").first().locator(".job-route").innerText(), /Source\s+alice[\s\S]*Target\s+bob/);
  await page.context().close();

  const batch = await screen({ mode: "batch", queue: [{ provider: "imap", email: "alice", credentials: dovecotAccount(dovecot, "alice"), folders: [] }] });
  await openSchedule(batch.page);
  assert.equal(await save(batch.page, batch.alerts), "Scheduling is currently only supported for single account mode.");
  assert.deepEqual(batch.calls.named("add_scheduled_job"), []);
  assert.equal(storedJobs().length, 2);
  await batch.page.context().close();
});
