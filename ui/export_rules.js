// The backup screen's rules as plain functions: the formats and presets, the settings form and its
// changes, the split size in bytes, the filter settings and the arguments of a run, and which
// value names each selected folder for the back end.
import { decodeFolderName } from "./folder_names.js";

// The output formats in list order: id, label, extension, picture.
export const EXPORT_FORMATS = [
  ["pst", "Outlook PST", ".pst", "pst.svg"],
  ["pdf", "Adobe PDF", ".pdf", "pdf.svg"],
  ["eml", "Email Message", ".eml", "eml.svg"],
  ["emlx", "Email Message", ".emlx", "eml.svg"],
  ["msg", "Outlook Message", ".msg", "msg.svg"],
  ["mbox", "MBOX Storage", ".mbox", "mbox.svg"],
  ["csv", "CSV / Excel", ".csv", "csv.svg"],
  ["png", "Image PNG", ".png", "png.svg"],
  ["doc", "Microsoft Word", ".doc", "doc.svg"],
  ["odt", "OpenDocument Text", ".odt", "odt.svg"],
  ["ott", "Word Template", ".ott", "ott.svg"],
  ["html", "HTML Web Page", ".html", "html.svg"],
  ["json", "JSON Data", ".json", "json.svg"],
  ["txt", "Plain Text", ".txt", "txt.svg"],
  ["ics", "Calendar ICS", ".ics", "calender.svg"],
  ["vcf", "vCard VCF", ".vcf", "vcf.svg"],
].map(([id, label, extension, icon]) => ({ id, label, extension, icon }));

export const NAMING_CONVENTIONS = [
  ["Original", "Original Name"],
  ["Subject_Date", "Subject + Date"],
  ["From_Subject_Date", "From + Subject + Date"],
  ["Date_Subject", "YYYY-MM-DD + Subject"],
].map(([value, label]) => ({ value, label }));

export const DESTINATION_PRESETS = ["Quorvane_Migration", "Restored_Emails", "Company_Archive", "Old_Mailbox_Sync"];

// The output folder's name; it goes in the Desktop folder, else in the home folder. The path is
// empty until the shell has said where those are.
export const OUTPUT_FOLDER_NAME = "Quorvane_Backup";
export const DEFAULT_OUTPUT_PATH = "";

// Formats whose files can be gathered into one, and those that can be split by size.
const SINGLE_FILE_FORMATS = new Set(["pdf", "doc", "odt", "ott", "json", "html", "txt"]);
const SPLIT_FORMATS = new Set(["pst", "mbox"]);
export const showsSingleFile = (tab, format) => tab === "export" && SINGLE_FILE_FORMATS.has(format);
export const showsSplit = (tab, format) => tab === "export" && SPLIT_FORMATS.has(format);

// The options as the screen starts.
export const DEFAULT_OPTIONS = Object.freeze({
  removeDuplicates: true,
  excludeAttachments: false,
  excludeEmptyFolders: true,
  deltaMigration: false,
  combineIntoSingleFile: false,
  splitPstMbox: false,
  splitSize: "500",
  splitUnit: "MB",
  maintainFolderTree: true,
  isDateFilterEnabled: false,
  dateFromText: "",
  dateToText: "",
  dateFrom: null,
  dateTo: null,
  namingConvention: "Subject_Date",
  searchFrom: "",
  searchTo: "",
  searchSubject: "",
});

// The settings form as the screen starts: the tab, the chosen format and migration target, the
// list's search text, the options, the output folder and the migration's destination folder.
export const DEFAULT_SETTINGS = Object.freeze({
  tab: "export",
  format: "pst",
  target: "gmail",
  search: "",
  options: DEFAULT_OPTIONS,
  outputPath: DEFAULT_OUTPUT_PATH,
  destination: "Quorvane_Migration",
});

// The settings form's changes. "field" sets format, target, search, outputPath or destination;
// "tab" starts the other tab's list unsearched; "options" merges a patch into the options;
// "defaultOutputPath" takes the default folder only while the path is still the empty default, so
// a path the user typed or chose meanwhile stays.
export function reduceSettings(state, action) {
  switch (action.type) {
    case "field":
      return { ...state, [action.field]: action.value };
    case "tab":
      return { ...state, tab: action.tab, search: "" };
    case "options":
      return { ...state, options: { ...state.options, ...action.patch } };
    case "defaultOutputPath":
      return state.outputPath === DEFAULT_OUTPUT_PATH ? { ...state, outputPath: action.path } : state;
    default:
      return state;
  }
}

const MB = 1048576;
const GB = 1073741824;

// The split size in whole bytes: the size field read as a decimal number (500 when it gives no
// number, zero or less), times the unit, rounded down. Sizes beyond what a page number holds
// exactly are kept at that limit, so the value always reaches the back end as plain digits.
export function splitSizeBytes(sizeText, unit) {
  const text = String(sizeText ?? "").trim();
  let size = text === "" ? NaN : Number(text);
  if (!Number.isFinite(size) || size <= 0) size = 500;
  const bytes = Math.floor(size * (unit === "GB" ? GB : MB));
  return Math.min(bytes, Number.MAX_SAFE_INTEGER);
}

// The filter settings every run and schedule starts from, in the record's key order.
export function filterBase(o) {
  return {
    removeDuplicates: o.removeDuplicates,
    excludeAttachments: o.excludeAttachments,
    excludeEmptyFolders: o.excludeEmptyFolders,
    namingConvention: o.namingConvention,
    isDateFilterEnabled: o.isDateFilterEnabled,
    dateFrom: o.dateFrom ?? null,
    dateTo: o.dateTo ?? null,
    searchFrom: o.searchFrom,
    searchTo: o.searchTo,
    searchSubject: o.searchSubject,
    combineIntoSingleFile: o.combineIntoSingleFile,
    splitPstMbox: o.splitPstMbox,
    splitSizeBytes: splitSizeBytes(o.splitSize, o.splitUnit),
    maintainFolderTree: o.maintainFolderTree,
    deltaMigration: o.deltaMigration,
  };
}

// Whether a "YYYY-MM-DD" text names a day the calendar has (not 02/30 or month 13).
function isCalendarDate(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso);
  if (!m) return false;
  const [year, month, day] = m.slice(1).map(Number);
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  return date.getUTCFullYear() === year && date.getUTCMonth() === month - 1 && date.getUTCDate() === day;
}

// Why the date range cannot be used, or null: with Date Selection on, a field that holds a whole
// date the calendar does not have (the back end leaves such a date out of its search without a
// word, so a run would take every message instead of the range the user asked for), or a FROM
// date later than the TO date (a range no message is in).
export function dateRangeProblem(o) {
  if (!o.isDateFilterEnabled) return null;
  const bad = [["FROM", o.dateFrom, o.dateFromText], ["TO", o.dateTo, o.dateToText]]
    .find(([, iso]) => iso && !isCalendarDate(iso));
  if (bad) return `The ${bad[0]} date ${bad[2]} is not a valid date.`;
  if (o.dateFrom && o.dateTo && o.dateFrom > o.dateTo)
    return `The FROM date ${o.dateFromText} is later than the TO date ${o.dateToText}.`;
  return null;
}

// The account keys a run and a schedule carry, in their order.
export const ACCOUNT_KEYS = ["server", "port", "user", "pass", "useSsl", "tenantId", "clientId", "clientSecret", "refreshToken"];
const ARG_SUFFIX = ["Server", "Port", "User", "Pass", "Ssl", "TenantId", "ClientId", "ClientSecret", "RefreshToken"];

// The nine account arguments of a run command under `prefix` ("source" or "target"); an absent
// optional key is sent as null.
export function accountArgs(prefix, account) {
  const out = {};
  ACCOUNT_KEYS.forEach((key, i) => {
    out[prefix + ARG_SUFFIX[i]] = account?.[key] ?? null;
  });
  return out;
}

// Microsoft Graph reads the account when its server names Outlook or Office 365 and a tenant id
// is given (also an empty one).
export function isGraphAccount(account) {
  const server = String(account?.server ?? "");
  return (server.includes("outlook") || server.includes("office365")) && typeof account?.tenantId === "string";
}

// The value the back end finds a selected folder by: virtual folders by their id, an export over
// Microsoft Graph by the Graph folder id, everything else (IMAP) by the folder's name.
export function folderRunValue(folder, { graph }) {
  const id = String(folder.id ?? "");
  if (id.startsWith("virtual_") || (graph && id)) return id;
  return folder.name;
}

// The folder values of a run or schedule: `folders` are folder records (those with isSelected
// are taken) or, where only names are known, plain names.
export function runFolders(folders, account, isExport) {
  const graph = isExport && isGraphAccount(account);
  return (folders ?? [])
    .filter((f) => typeof f === "string" || f.isSelected)
    .map((f) => (typeof f === "string" ? f : folderRunValue(f, { graph })));
}

// What one account's run calls: {command, args}, or {error} when the target is not ready.
// `ctx`: tab, target, targetAccount (the signed-in target's keys or null), thunderbirdPath,
// format, outputPath, destination, base (filterBase), batch (several accounts go to the same
// output folder: each account's files go into a folder named after its address, which the back
// end makes one safe name inside the output folder).
export function runCall(account, folders, ctx) {
  const source = accountArgs("source", account.credentials);
  const sourceUser = account.credentials?.user ?? null;
  if (ctx.tab === "migration" && ctx.target !== "thunderbird") {
    if (!ctx.targetAccount) return { error: "Please login to the target account first" };
    return {
      command: "run_migration",
      args: {
        ...source,
        ...accountArgs("target", ctx.targetAccount),
        folders: runFolders(folders, account.credentials, false),
        targetLabel: String(ctx.destination ?? "").trim(),
        filters: { ...ctx.base, sourceUser, targetUser: ctx.targetAccount.user ?? null },
      },
    };
  }
  const thunderbird = ctx.tab === "migration";
  if (thunderbird && !ctx.thunderbirdPath)
    return { error: "Please detect or select a Thunderbird profile path first." };
  const outputPath = thunderbird ? ctx.thunderbirdPath : ctx.outputPath;
  return {
    command: "run_export",
    args: {
      ...source,
      folders: runFolders(folders, account.credentials, true),
      format: thunderbird ? "thunderbird" : ctx.format,
      outputPath,
      filters: { ...ctx.base, sourceUser, targetPath: outputPath },
      ...(ctx.batch && !thunderbird ? { accountFolder: accountAddress(account) } : {}),
    },
  };
}

// The address a batch row and the progress name an account by.
export const accountAddress = (account) => account.email || account.credentials?.user || "";

// The text of a failed command's answer or an event's payload.
export const errorText = (e) => (typeof e === "string" ? e : String(e?.message ?? e ?? ""));

// An "export-error" payload that only warns (the converter went on).
export const isWarning = (payload) => String(payload ?? "").startsWith("Warning: ");

// The progress line's words for the tab.
export function progressText(tab, progress, paused) {
  const noun = tab === "migration" ? "Migration" : "Export";
  if (paused) return `${noun} Paused`;
  if (!progress.current) return decodeFolderName(progress.folder) || "Initializing...";
  return `${tab === "migration" ? "Migrating" : "Exporting"} ${decodeFolderName(progress.folder)}`;
}

// The bar's share in percent, 0 to 100.
export function share(current, total) {
  if (!total || total <= 0) return 0;
  return Math.max(0, Math.min(100, (current / total) * 100));
}
