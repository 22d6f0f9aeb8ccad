// The backup screen's and the schedule dialog's plain rules, run in Node: split sizes, the
// arguments of a run, which value names a folder, the settings form's and the scheduling dialogs'
// changes, cron expressions, summary lines, ordinals, and the scheduled job.
import { test } from "node:test";
import assert from "node:assert/strict";

const ui = (name) => new URL(`../../ui/${name}`, import.meta.url).href;
const rules = await import(ui("export_rules.js"));
const sched = await import(ui("schedule_rules.js"));

test("the split size reaches the back end as whole, non-negative bytes", () => {
  const cases = [
    // size text, unit, bytes
    ["500", "MB", 524288000],
    ["2", "GB", 2147483648],
    ["", "MB", 524288000],
    ["", "GB", 536870912000],
    ["0", "MB", 524288000],
    ["-3", "MB", 524288000],
    ["abc", "GB", 536870912000],
    ["0.3", "MB", 314572], // 314572.8 rounded down
    ["1.5", "GB", 1610612736],
    [" 7 ", "MB", 7340032],
    ["1e30", "GB", Number.MAX_SAFE_INTEGER],
  ];
  for (const [text, unit, bytes] of cases) {
    const got = rules.splitSizeBytes(text, unit);
    assert.equal(got, bytes, `${text} ${unit}`);
    assert.match(JSON.stringify(got), /^\d+$/, `${text} ${unit} is written as plain digits`);
  }
});

const alice = { server: "127.0.0.1", port: 1143, user: "alice", pass: "pw", useSsl: false, tenantId: null };
const graph = { server: "outlook.office365.com", port: 993, user: "a@x.onmicrosoft.com", pass: "tok", useSsl: true, tenantId: "" };
const folders = [
  { id: "INBOX", name: "INBOX", isSelected: true },
  { id: "AAMkAD-sent", name: "Sent Items", isSelected: true },
  { id: "virtual_calendar", name: "Calendar", isSelected: true },
  { id: "Drafts", name: "Drafts" },
];

test("each selected folder is sent by the value the back end's loops find it by", () => {
  const cases = [
    // account, export?, values
    [alice, true, ["INBOX", "Sent Items", "virtual_calendar"]],
    [alice, false, ["INBOX", "Sent Items", "virtual_calendar"]],
    [graph, true, ["INBOX", "AAMkAD-sent", "virtual_calendar"]], // Graph export: Graph ids
    [graph, false, ["INBOX", "Sent Items", "virtual_calendar"]], // migration reads over IMAP
    [{ ...graph, tenantId: null }, true, ["INBOX", "Sent Items", "virtual_calendar"]],
    [{ ...graph, server: "imap.gmail.com" }, true, ["INBOX", "Sent Items", "virtual_calendar"]],
  ];
  for (const [account, isExport, values] of cases)
    assert.deepEqual(rules.runFolders(folders, account, isExport), values, `${account.server} ${account.tenantId} ${isExport}`);
  assert.deepEqual(rules.runFolders(["INBOX", "Work"], graph, true), ["INBOX", "Work"], "plain names pass unchanged");
  assert.deepEqual(rules.runFolders(undefined, alice, true), []);
});

const base = rules.filterBase(rules.DEFAULT_OPTIONS);
const ctx = (over) => ({ tab: "export", target: "gmail", targetAccount: null, thunderbirdPath: "", format: "eml",
  outputPath: "/out", destination: "  Archive ", base, ...over });

test("a run calls the command of its tab with the filter keys of its kind", () => {
  const account = { credentials: alice, email: "alice" };
  const exp = rules.runCall(account, folders, ctx({}));
  assert.equal(exp.command, "run_export");
  assert.deepEqual(Object.keys(exp.args), ["sourceServer", "sourcePort", "sourceUser", "sourcePass", "sourceSsl",
    "sourceTenantId", "sourceClientId", "sourceClientSecret", "sourceRefreshToken", "folders", "format", "outputPath", "filters"]);
  assert.equal(exp.args.sourceClientId, null);
  assert.equal(exp.args.filters.targetPath, "/out");
  assert.equal("targetUser" in exp.args.filters, false);

  const target = { server: "t", port: 993, user: "bob", pass: "x", useSsl: true };
  const mig = rules.runCall(account, folders, ctx({ tab: "migration", targetAccount: target }));
  assert.equal(mig.command, "run_migration");
  assert.equal(mig.args.targetUser, "bob");
  assert.equal(mig.args.targetRefreshToken, null);
  assert.equal(mig.args.targetLabel, "Archive", "the destination trimmed");
  assert.equal(mig.args.filters.targetUser, "bob");
  assert.equal("targetPath" in mig.args.filters, false);

  const tb = rules.runCall(account, folders, ctx({ tab: "migration", target: "thunderbird", thunderbirdPath: "/p/Local Folders" }));
  assert.equal(tb.command, "run_export");
  assert.equal(tb.args.format, "thunderbird");
  assert.equal(tb.args.outputPath, "/p/Local Folders");
  assert.equal(tb.args.filters.targetPath, "/p/Local Folders");

  // In a batch each account's files get a folder of their own inside the output folder; a
  // Thunderbird profile and a migration target take the account's folders as they are.
  const batch = (over) => rules.runCall({ credentials: alice, email: "alice@example.com" }, folders, ctx({ batch: true, ...over }));
  assert.equal(batch({}).args.accountFolder, "alice@example.com");
  assert.equal(batch({}).args.outputPath, "/out");
  assert.equal(rules.runCall({ credentials: alice }, folders, ctx({ batch: true })).args.accountFolder, "alice");
  assert.equal("accountFolder" in batch({ tab: "migration", target: "thunderbird", thunderbirdPath: "/p" }).args, false);
  assert.equal("accountFolder" in batch({ tab: "migration", targetAccount: target }).args, false);

  assert.deepEqual(rules.runCall(account, folders, ctx({ tab: "migration" })), { error: "Please login to the target account first" });
  assert.deepEqual(rules.runCall(account, folders, ctx({ tab: "migration", target: "thunderbird" })),
    { error: "Please detect or select a Thunderbird profile path first." });
});

test("the settings form's changes", () => {
  const field = (name, value) => ({ type: "field", field: name, value });
  const tab = (name) => ({ type: "tab", tab: name });
  const patch = (fields) => ({ type: "options", patch: fields });
  const defaultPath = (path) => ({ type: "defaultOutputPath", path });
  const cases = [
    // name, actions, expected changes from the defaults
    ["another tab starts unsearched", [field("search", "gm"), tab("migration")], { tab: "migration" }],
    ["the search is kept within a tab", [tab("migration"), field("search", "th")], { tab: "migration", search: "th" }],
    ["fields", [field("format", "eml"), field("target", "imap"), field("destination", "Archive")],
      { format: "eml", target: "imap", destination: "Archive" }],
    ["option patches merge", [patch({ excludeAttachments: true }), patch({ splitSize: "2", splitUnit: "GB" })],
      { options: { ...rules.DEFAULT_OPTIONS, excludeAttachments: true, splitSize: "2", splitUnit: "GB" } }],
    ["the default folder fills the untouched path", [defaultPath("/home/a/Desktop/Quorvane_Backup")],
      { outputPath: "/home/a/Desktop/Quorvane_Backup" }],
    ["a path typed before the default folder came stays", [field("outputPath", "/srv/b"), defaultPath("/home/a/D")],
      { outputPath: "/srv/b" }],
    ["a path typed after it replaces it", [defaultPath("/home/a/D"), field("outputPath", "/srv/b")], { outputPath: "/srv/b" }],
    ["an unknown change changes nothing", [{ type: "other" }], {}],
  ];
  for (const [name, actions, changes] of cases)
    assert.deepEqual(actions.reduce(rules.reduceSettings, rules.DEFAULT_SETTINGS), { ...rules.DEFAULT_SETTINGS, ...changes }, name);
  assert.deepEqual([rules.DEFAULT_SETTINGS.tab, rules.DEFAULT_SETTINGS.format, rules.DEFAULT_SETTINGS.outputPath], ["export", "pst", ""]);
  assert.deepEqual(rules.DEFAULT_SETTINGS.options, { ...rules.DEFAULT_OPTIONS }, "the patches left the defaults alone");
});

test("a date range is refused only for a whole date the calendar does not have or a FROM after TO, while it is used", () => {
  const range = (fromText, toText, on = true) => {
    const iso = (t) => (t.length === 10 ? `${t.slice(6)}-${t.slice(0, 2)}-${t.slice(3, 5)}` : null);
    return { isDateFilterEnabled: on, dateFromText: fromText, dateFrom: iso(fromText), dateToText: toText, dateTo: iso(toText) };
  };
  const cases = [
    // FROM, TO, Date Selection, the message (null: the range is used as it is)
    ["02/29/2024", "12/31/2024", true, null],
    ["01/01/0099", "", true, null],
    ["", "", true, null],
    ["03/0", "", true, null],
    ["02/29/2023", "", true, "The FROM date 02/29/2023 is not a valid date."],
    ["", "04/31/2024", true, "The TO date 04/31/2024 is not a valid date."],
    ["13/01/2024", "00/10/2024", true, "The FROM date 13/01/2024 is not a valid date."],
    ["01/00/2024", "", true, "The FROM date 01/00/2024 is not a valid date."],
    ["02/30/2024", "13/45/2024", false, null],
    // FROM after TO is a range no message is in; the same day is a range of one day.
    ["03/06/2024", "03/05/2024", true, "The FROM date 03/06/2024 is later than the TO date 03/05/2024."],
    ["01/01/2025", "12/31/2024", true, "The FROM date 01/01/2025 is later than the TO date 12/31/2024."],
    ["03/05/2024", "03/05/2024", true, null],
    ["03/06/2024", "03/0", true, null],
    ["03/06/2024", "03/05/2024", false, null],
  ];
  for (const [from, to, on, message] of cases)
    assert.equal(rules.dateRangeProblem(range(from, to, on)), message, `${from} to ${to}`);
});

test("the scheduling dialogs' changes", () => {
  const [a, b, c] = ["a", "b", "c"].map((id) => ({ id, frequency: "Daily" }));
  const [schedule, manage, close, loaded] = ["schedule", "manage", "close", "loaded"].map((type) => ({ type }));
  const jobs = (list) => ({ type: "jobs", jobs: list });
  const removed = (id) => ({ type: "removed", id });
  const cases = [
    // name, actions, dialog, jobs (ids), loading
    ["the list loads on opening", [manage], "manage", [], true],
    ["and shows the jobs once they came", [manage, jobs([a, b]), loaded], "manage", ["a", "b"], false],
    ["an answer that is not a list lists nothing", [jobs([a]), jobs(null)], null, [], false],
    ["another opening loads again over the last list", [jobs([a]), manage, loaded, close, manage], "manage", ["a"], true],
    ["closing while it loads leaves the loading to the answer", [manage, close], null, [], true],
    ["a refresh while closed", [schedule, close, jobs([c])], null, ["c"], false],
    ["a removed job leaves the list", [jobs([a, b, c]), removed("b")], null, ["a", "c"], false],
    ["removing an unlisted job keeps the list", [jobs([a]), removed("x")], null, ["a"], false],
    ["the schedule dialog", [manage, loaded, schedule], "schedule", [], false],
  ];
  for (const [name, actions, dialog, ids, loading] of cases) {
    const got = actions.reduce(sched.reduceSchedules, sched.NO_SCHEDULES);
    assert.deepEqual([got.dialog, got.jobs.map((j) => j.id), got.loading], [dialog, ids, loading], name);
  }
});

test("the progress line follows the tab and the run's state", () => {
  const cases = [
    ["export", { current: 0, total: 1, folder: "Initializing..." }, false, "Initializing..."],
    ["export", { current: 0, total: 5, folder: "" }, false, "Initializing..."],
    ["export", { current: 2, total: 5, folder: "INBOX" }, false, "Exporting INBOX"],
    ["migration", { current: 2, total: 5, folder: "INBOX" }, false, "Migrating INBOX"],
    ["migration", { current: 2, total: 5, folder: "INBOX/Entw&APw-rfe" }, false, "Migrating INBOX/Entwürfe"],
    ["migration", { current: 2, total: 5, folder: "INBOX" }, true, "Migration Paused"],
    ["export", { current: 0, total: 5, folder: "INBOX" }, true, "Export Paused"],
  ];
  for (const [tab, progress, paused, text] of cases) assert.equal(rules.progressText(tab, progress, paused), text);
  assert.equal(rules.share(1, 4), 25);
  assert.equal(rules.share(3, 0), 0);
  assert.equal(rules.share(9, 4), 100);
});

test("the cron expression and the summary line of each frequency", () => {
  const s = (over) => ({ ...sched.DEFAULT_SCHEDULE, ...over });
  const cases = [
    // state, expression, summary
    [s({}), "0 0 0 * * *", "Task will run daily at 00:00."],
    [s({ time: "07:05" }), "0 5 7 * * *", "Task will run daily at 07:05."],
    [s({ frequency: "Weekly", time: "23:30", weekday: "0" }), "0 30 23 * * 0", "Task will run weekly at 23:30 on Sunday."],
    [s({ frequency: "Weekly", time: "08:15", weekday: "6" }), "0 15 8 * * 6", "Task will run weekly at 08:15 on Saturday."],
    [s({ frequency: "Monthly", time: "12:00", dayOfMonth: "15" }), "0 0 12 15 * *", "Task will run monthly at 12:00 on the 15th of the month."],
    [s({ frequency: "Monthly", time: "08:00", dayOfMonth: "22" }), "0 0 8 22 * *", "Task will run monthly at 08:00 on the 22nd of the month."],
    [s({ frequency: "Custom", custom: "0 */5 * * * *" }), "0 */5 * * * *", "Task will run custom based on cron: 0 */5 * * * *."],
    [s({ frequency: "Custom", time: "" }), "0 0 0 * * *", "Task will run custom based on cron: 0 0 0 * * *."],
  ];
  for (const [state, expr, summary] of cases) {
    assert.equal(sched.cronExpression(state), expr, JSON.stringify(state));
    assert.equal(sched.summaryLine(state), summary);
  }
  for (const time of ["", "7", "ab:cd", "25:00", "10:60"])
    for (const frequency of ["Daily", "Weekly", "Monthly"])
      assert.equal(sched.cronExpression(s({ frequency, time })), null, `${frequency} ${time}`);
});

test("ordinal suffixes are English", () => {
  const cases = { 1: "st", 2: "nd", 3: "rd", 4: "th", 10: "th", 11: "th", 12: "th", 13: "th", 14: "th",
    21: "st", 22: "nd", 23: "rd", 24: "th", 30: "th", 31: "st" };
  for (const [day, suffix] of Object.entries(cases)) {
    assert.equal(sched.ordinalSuffix(day), suffix, day);
    assert.equal(sched.ordinalSuffix(Number(day)), suffix, day);
  }
});

test("a scheduled job carries the settings of its kind", () => {
  const common = { credentials: alice, folders, format: "mbox", outputPath: "/out", destination: " Arch ",
    base, frequency: "Weekly", cron: "0 0 9 * * 1", now: 1700000000000, targetAccount: null, thunderbirdPath: "" };
  const bob = { server: "t", port: 993, user: "bob", pass: "x", useSsl: true, tenantId: null, refreshToken: "r" };

  const { job: exp } = sched.scheduledJob({ ...common, tab: "export", target: "gmail", targetAccount: bob });
  assert.deepEqual(Object.keys(exp), ["id", "cron_expression", "frequency", "source_config", "target_config",
    "folders", "filters", "format", "output_path", "target_label", "is_export"]);
  assert.equal(exp.id, "alice_1700000000000");
  assert.deepEqual(exp.source_config, { server: "127.0.0.1", port: 1143, user: "alice", pass: "pw", useSsl: false },
    "keys without a value are left out");
  assert.equal(exp.target_config, null, "a file backup has no target even when one is signed in");
  assert.deepEqual([exp.format, exp.output_path, exp.target_label, exp.is_export], ["mbox", "/out", " Arch ", true]);
  assert.deepEqual([exp.filters.sourceUser, exp.filters.targetUser, exp.filters.targetPath], ["alice", null, "/out"]);
  assert.deepEqual(exp.folders, ["INBOX", "Sent Items", "virtual_calendar"]);

  const { job: mig } = sched.scheduledJob({ ...common, tab: "migration", target: "imap", targetAccount: bob });
  assert.deepEqual(mig.target_config, { server: "t", port: 993, user: "bob", pass: "x", useSsl: true, refreshToken: "r" });
  assert.deepEqual([mig.format, mig.output_path, mig.is_export], ["mbox", "/out", false]);
  assert.deepEqual([mig.filters.targetUser, mig.filters.targetPath], ["bob", null]);

  const { job: tb } = sched.scheduledJob({ ...common, tab: "migration", target: "thunderbird", thunderbirdPath: "/tb/Local Folders" });
  assert.deepEqual([tb.format, tb.output_path, tb.is_export, tb.target_config], ["thunderbird", "/tb/Local Folders", true, null]);
  assert.equal(tb.filters.targetPath, "/tb/Local Folders", "the profile path keys the sync history, as in the run");

  const { job: g } = sched.scheduledJob({ ...common, credentials: graph, tab: "export", target: "gmail" });
  assert.deepEqual(g.folders, ["INBOX", "AAMkAD-sent", "virtual_calendar"]);
  assert.equal(g.source_config.tenantId, "", "an empty tenant id is a value");

  assert.deepEqual(sched.scheduledJob({ ...common, tab: "migration", target: "imap" }), { error: "Please login to the target account first" });
  assert.deepEqual(sched.scheduledJob({ ...common, tab: "migration", target: "thunderbird" }),
    { error: "Please detect or select a Thunderbird profile path first." });
});

test("a listed job's card", () => {
  const seven = ["a", "b", "c", "d", "e", "f", "g"];
  const card = sched.jobCard({ is_export: true, format: "mbox", frequency: "Daily", cron_expression: "0 0 0 * * *",
    source_config: { user: "alice" }, output_path: "/out", folders: seven, last_run: "2026-01-02 03:04:05", last_status: "Success" });
  assert.deepEqual(card, { title: "Export to MBOX", schedule: "Daily | 0 0 0 * * *", lastStatus: "Last: Success",
    lastRun: "2026-01-02 03:04:05", source: "alice", to: { label: "Local Path", value: "/out" },
    folders: ["a", "b", "c", "d", "e"], more: "+2 more" });
  const mig = sched.jobCard({ is_export: false, format: "pst", frequency: "Custom", cron_expression: "x",
    source_config: null, target_config: { user: "bob" }, folders: ["a", "b", "c", "d", "e"], last_run: null });
  assert.deepEqual([mig.title, mig.lastStatus, mig.source, mig.to.label, mig.to.value, mig.more],
    ["Cloud-to-Cloud Migration", null, "", "Target", "bob", null]);
});
