// The scheduling rules as plain functions: the dialogs' state, the cron expression of the schedule
// dialog, its summary line, English ordinals, and the scheduled job built from the backup screen's
// settings.
import { ACCOUNT_KEYS, runFolders } from "./export_rules.js";

export const FREQUENCIES = ["Daily", "Weekly", "Monthly", "Custom"];

// The weekday list of the dialog (label, cron number) and the names by number.
export const WEEKDAY_CHOICES = [
  ["Monday", "1"],
  ["Tuesday", "2"],
  ["Wednesday", "3"],
  ["Thursday", "4"],
  ["Friday", "5"],
  ["Saturday", "6"],
  ["Sunday", "0"],
];
export const WEEKDAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

export const DEFAULT_SCHEDULE = Object.freeze({
  frequency: "Daily",
  time: "00:00",
  weekday: "1",
  dayOfMonth: "1",
  custom: "0 0 0 * * *",
});

// The scheduling dialogs: which one is open ("schedule", "manage" or null), the stored jobs the
// manage dialog lists and whether they are loading. Each opening of the list ("manage") shows it
// loading until "loaded"; an answer that is not a list lists nothing; a removed job leaves the list.
export const NO_SCHEDULES = Object.freeze({ dialog: null, jobs: [], loading: false });

export function reduceSchedules(state, action) {
  switch (action.type) {
    case "schedule":
      return { ...state, dialog: "schedule" };
    case "manage":
      return { ...state, dialog: "manage", loading: true };
    case "close":
      return { ...state, dialog: null };
    case "jobs":
      return { ...state, jobs: Array.isArray(action.jobs) ? action.jobs : [] };
    case "loaded":
      return { ...state, loading: false };
    case "removed":
      return { ...state, jobs: state.jobs.filter((j) => j.id !== action.id) };
    default:
      return state;
  }
}

// Hour and minute of an "HH:MM" time as whole numbers, or null when the text gives none.
export function timeParts(time) {
  const m = /^\s*(\d{1,2}):(\d{1,2})\s*$/.exec(String(time ?? ""));
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  return { hour, minute };
}

// The six-field expression (second first) of the dialog's state, or null when the time cannot be
// read (the dialog then cannot be saved).
export function cronExpression({ frequency, time, weekday, dayOfMonth, custom }) {
  if (frequency === "Custom") return custom;
  const t = timeParts(time);
  if (!t) return null;
  if (frequency === "Weekly") return `0 ${t.minute} ${t.hour} * * ${weekday}`;
  if (frequency === "Monthly") return `0 ${t.minute} ${t.hour} ${dayOfMonth} * *`;
  return `0 ${t.minute} ${t.hour} * * *`;
}

// 1st, 2nd, 3rd, 4th ... 11th, 12th, 13th ... 21st, 22nd, 23rd ... 31st.
export function ordinalSuffix(day) {
  const n = Math.abs(parseInt(day, 10)) || 0;
  if (n % 100 >= 11 && n % 100 <= 13) return "th";
  return { 1: "st", 2: "nd", 3: "rd" }[n % 10] ?? "th";
}

// The summary line in three pieces: before the bold frequency, the frequency, after it.
export function summaryParts({ frequency, time, weekday, dayOfMonth, custom }) {
  let rest = frequency === "Custom" ? ` based on cron: ${custom}` : ` at ${time}`;
  if (frequency === "Weekly") rest += ` on ${WEEKDAY_NAMES[Number(weekday)] ?? ""}`;
  if (frequency === "Monthly") rest += ` on the ${dayOfMonth}${ordinalSuffix(dayOfMonth)} of the month`;
  return ["Task will run ", frequency.toLowerCase(), rest + "."];
}

export const summaryLine = (state) => summaryParts(state).join("");

// An account object of a job: the account keys that hold a value.
export function accountConfig(account) {
  const out = {};
  for (const key of ACCOUNT_KEYS) {
    const value = account?.[key];
    if (value !== undefined && value !== null) out[key] = value;
  }
  return out;
}

// The job of one account's settings: {job} or {error} (a target that is not signed in, a
// Thunderbird profile that is not set). `s`: credentials, folders (records or names), tab, target,
// targetAccount, thunderbirdPath, format, outputPath, destination, base (filterBase), frequency,
// cron, now (milliseconds since 1970).
export function scheduledJob(s) {
  const toMail = s.tab === "migration" && s.target !== "thunderbird";
  const thunderbird = s.tab === "migration" && !toMail;
  if (toMail && !s.targetAccount) return { error: "Please login to the target account first" };
  if (thunderbird && !s.thunderbirdPath)
    return { error: "Please detect or select a Thunderbird profile path first." };
  const outputPath = thunderbird ? s.thunderbirdPath : s.outputPath;
  const user = s.credentials?.user ?? "";
  return {
    job: {
      id: `${user}_${s.now}`,
      cron_expression: s.cron,
      frequency: s.frequency,
      source_config: accountConfig(s.credentials),
      target_config: toMail ? accountConfig(s.targetAccount) : null,
      folders: runFolders(s.folders, s.credentials, !toMail),
      filters: {
        ...s.base,
        sourceUser: s.credentials?.user ?? null,
        targetUser: toMail ? (s.targetAccount.user ?? null) : null,
        targetPath: toMail ? null : outputPath,
      },
      format: thunderbird ? "thunderbird" : s.format,
      output_path: outputPath,
      target_label: s.destination,
      is_export: !toMail,
    },
  };
}

// What a listed job's card shows.
export function jobCard(job) {
  const folders = Array.isArray(job.folders) ? job.folders : [];
  return {
    title: job.is_export ? `Export to ${String(job.format ?? "").toUpperCase()}` : "Cloud-to-Cloud Migration",
    schedule: `${job.frequency} | ${job.cron_expression}`,
    lastStatus: job.last_run ? `Last: ${job.last_status ?? ""}` : null,
    lastRun: job.last_run ?? null,
    source: job.source_config?.user ?? "",
    to: job.is_export
      ? { label: "Local Path", value: job.output_path ?? "" }
      : { label: "Target", value: job.target_config?.user ?? "" },
    folders: folders.slice(0, 5),
    more: folders.length > 5 ? `+${folders.length - 5} more` : null,
  };
}
