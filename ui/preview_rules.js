// The preview screen's rules as plain functions: the folder tree and its ticks, paging, the row
// filter and the filter dialog's date fields, the table columns by folder kind, and the texts of
// the message dialog (sizes, attachment kinds, item details).

import { decodeFolderName } from "./folder_names.js";

export const PAGE_SIZE = 50;
export const TREE_WIDTH = { initial: 240, min: 160, max: 480 };

// A folder's parent id: its id up to the last delimiter, or null when it has none.
export function parentId(folder) {
  const d = folder.delimiter;
  if (!d) return null;
  const at = folder.id.lastIndexOf(d);
  return at < 0 ? null : folder.id.slice(0, at);
}

// Tree nodes ({...folder, subFolders}) in list order; a folder whose parent is not listed is a root.
// With `kept` (the nodes of the call before, by folder object; replaced by this call's) a folder
// that is the same object as before, with the same nodes below it, keeps its node: after a tick
// only the ticked folders and the folders above them have new nodes.
export function buildTree(folders, kept = new Map()) {
  const byId = new Map();
  folders.forEach((f, i) => byId.has(f.id) || byId.set(f.id, i));
  const below = folders.map(() => []);
  const roots = [];
  folders.forEach((f, i) => {
    const parent = parentId(f);
    const home = parent === null ? undefined : byId.get(parent);
    if (home !== undefined && home !== i) below[home].push(i);
    else roots.push(i);
  });
  const nodes = new Map();
  const node = (i) => {
    const folder = folders[i];
    const subFolders = below[i].map(node);
    const before = kept.get(folder);
    const same = before && before.subFolders.length === subFolders.length &&
      before.subFolders.every((child, k) => child === subFolders[k]);
    const fresh = same ? before : { ...folder, subFolders };
    nodes.set(folder, fresh);
    return fresh;
  };
  const tree = roots.map(node);
  kept.clear();
  nodes.forEach((n, f) => kept.set(f, n));
  return tree;
}

// The last delimiter-separated part of the folder's name, decoded for reading.
export function displayName(folder) {
  const name = folder.name ?? "";
  if (!folder.delimiter) return decodeFolderName(name);
  return decodeFolderName(name.split(folder.delimiter).at(-1));
}

export function formatCount(count, locale) {
  return Number(count).toLocaleString(locale);
}

// The folder list after a click on the check box of `id`: a ticked folder is unticked alone; an
// unticked one is ticked with every folder below it.
export function toggleTick(folders, id) {
  const folder = folders.find((f) => f.id === id);
  if (!folder) return folders;
  if (folder.isSelected) return folders.map((f) => (f.id === id ? { ...f, isSelected: false } : f));
  const prefix = id + (folder.delimiter ?? "/");
  return folders.map((f) => (f.id === id || f.id.startsWith(prefix) ? { ...f, isSelected: true } : f));
}

export function selectedCount(folders) {
  return (folders ?? []).filter((f) => f.isSelected).length;
}

// Whether a change of the expanded folders or of the open one can show in the row of `node` and the
// rows below it: their ids all begin with the node's id, so the ids that changed are looked for
// among those (an id merely beginning the same way costs the row one needless render).
export function rowChangedBy(node, before, after) {
  const within = (id) => typeof id === "string" && id.startsWith(node.id);
  if (before.openId !== after.openId && (within(before.openId) || within(after.openId))) return true;
  if (before.expanded === after.expanded) return false;
  for (const id of before.expanded) if (!after.expanded.has(id) && within(id)) return true;
  for (const id of after.expanded) if (!before.expanded.has(id) && within(id)) return true;
  return false;
}

// What a click on a folder row (not on its chevron or check box) does.
export function rowClickAction(node) {
  return node.subFolders.length > 0 && !(node.count > 0) ? "expand" : "open";
}

export function firstFolderId(folders) {
  return folders.length > 0 ? folders[0].id : "INBOX";
}

// The rows after a page came: appended pages add only rows not listed yet.
export function mergePage(rows, page, append) {
  if (!append) return page;
  const seen = new Set(rows.map((r) => r.id));
  return [...rows, ...page.filter((r) => !seen.has(r.id) && seen.add(r.id))];
}

// Paging after a page of `received` rows came at `offset`.
export function nextPaging(offset, received) {
  return { offset: offset + received, hasMore: received === PAGE_SIZE };
}

export const EMPTY_FILTERS = Object.freeze({ fromDate: "", toDate: "", sender: "", subject: "" });

export function filtersSet(filters) {
  return Object.values(filters).some((v) => v !== "");
}

const DAY_MS = 86_400_000;

function dayStart(isoDate) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(isoDate);
  return m ? Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : NaN;
}

function contains(text, part) {
  return String(text ?? "").toLowerCase().includes(part.toLowerCase());
}

// Whether a loaded row passes the quick search and the advanced filters.
export function rowVisible(row, search, filters) {
  if (search && !contains(row.subject, search) && !contains(row.from, search)) return false;
  if (filters.sender && !contains(row.from, filters.sender)) return false;
  if (filters.subject && !contains(row.subject, filters.subject)) return false;
  const when = Date.parse(row.date);
  if (Number.isNaN(when)) return true;
  if (filters.fromDate && when < dayStart(filters.fromDate)) return false;
  if (filters.toDate && when > dayStart(filters.toDate) + DAY_MS) return false;
  return true;
}

export function filterRows(rows, search, filters) {
  return rows.filter((r) => rowVisible(r, search, filters));
}

const FULL_DATE = /^(\d{2})\/(\d{2})\/(\d{4})$/;

// "MM/DD/YYYY" as the filter's "YYYY-MM-DD", or null.
export function isoFromText(text) {
  const m = FULL_DATE.exec(text);
  return m ? `${m[3]}-${m[1]}-${m[2]}` : null;
}

export function textFromIso(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso ?? "");
  return m ? `${m[2]}/${m[3]}/${m[1]}` : "";
}

// A date field after typing: digits and "/" only, at most 10 characters, the slashes set after
// the month and the day. A part the user closed after one digit ("3/5/24") is kept as typed, so
// leaving the field can complete it. `date` is the filter date once the text is complete.
export function typeDateText(raw) {
  const cleaned = String(raw).replace(/[^\d/]/g, "").slice(0, 10);
  const parts = cleaned.split("/");
  const ownSeparators = parts.slice(0, -1).some((p) => p.length === 1);
  let shown = cleaned;
  if (!ownSeparators) {
    const digits = cleaned.replace(/\//g, "").slice(0, 8);
    shown = digits.slice(0, 2);
    if (digits.length > 2) shown += `/${digits.slice(2, 4)}`;
    if (digits.length > 4) shown += `/${digits.slice(4)}`;
  }
  return { shown, date: shown.length === 10 ? isoFromText(shown) : null };
}

// A date field when it is left: three parts completed to "MM/DD/YYYY" (a two-digit year in the
// 2000s); null when the text does not complete to a date.
export function leaveDateText(text) {
  const parts = String(text).split("/");
  if (parts.length !== 3) return null;
  const [month, day, year] = parts;
  const full = `${month.padStart(2, "0")}/${day.padStart(2, "0")}/${year.length === 2 ? `20${year}` : year}`;
  const date = isoFromText(full);
  return date ? { shown: full, date } : null;
}

// The date text split for the table: the date part and the time part.
export function splitDate(text) {
  const parts = String(text ?? "").trim().split(/ +/);
  if (parts.length < 5) return { date: String(text ?? ""), time: "" };
  return { date: parts.slice(1, 4).join(" "), time: parts[4].slice(0, 5) };
}

export function sizeCell(size) {
  return size && size !== "0 B" ? size : "";
}

// The table of a folder, by its kind: the column titles and a row's three first cells (the fourth
// is the size). Mail cells carry the date part over the time part.
export function tableFor(folderId) {
  const kind = String(folderId ?? "").toLowerCase();
  if (kind.includes("contact"))
    return {
      kind: "contact",
      headers: ["Name", "Email / Details", "Company", "Size"],
      cells: (r) => [r.subject === "No Subject" ? r.from : r.subject, r.from === "No Email" ? "—" : r.from, "Individual"],
    };
  if (kind.includes("calendar"))
    return {
      kind: "calendar",
      headers: ["Event Title", "Start Date", "Location", "Size"],
      cells: (r) => [r.subject, splitDate(r.date).date, "Default Location"],
    };
  if (kind.includes("task"))
    return {
      kind: "task",
      headers: ["Task Description", "Status", "Due Date", "Size"],
      cells: (r) => [r.subject, "Active", splitDate(r.date).date],
    };
  const mail = (r) => [r.from, r.subject, splitDate(r.date)];
  if (kind.includes("journal")) return { kind: "journal", headers: ["Journal Entry", "Category", "Date", "Size"], cells: mail };
  return { kind: "mail", headers: ["From", "Subject", "Date", "Size"], cells: mail };
}

// The line under the table (or null).
export function statusLine({ shown, loading, error, hasMore, searching }) {
  if (shown === 0 && !loading && !error)
    return searching ? "No emails match your filters" : "No emails found in this folder";
  if (loading && shown > 0) return "Loading more messages...";
  if (loading) return "Fetching Messages...";
  if (!hasMore && shown > 0) return "No more messages in this folder";
  return null;
}

const UNITS = ["B", "KB", "MB", "GB"];

export function sizeText(size) {
  const n = Number(size);
  if (!(n > 0)) return "0 B";
  const index = Math.min(UNITS.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  const value = Math.round((n / 1024 ** index) * 10) / 10;
  return `${String(value).replace(/\.0$/, "")} ${UNITS[index]}`;
}

export function attachmentKind(mimeType) {
  const t = String(mimeType ?? "");
  if (t.includes("svg") || t.startsWith("image/")) return "picture";
  if (t.includes("pdf") || t.includes("doc")) return "document";
  if (t.includes("zip") || t.includes("rar")) return "archive";
  if (t.startsWith("audio/") || t.startsWith("video/")) return "media";
  return "clip";
}

export function subtype(mimeType) {
  const t = String(mimeType ?? "");
  const at = t.indexOf("/");
  return at >= 0 && at + 1 < t.length ? t.slice(at + 1) : "FILE";
}

// How a previewed attachment is shown.
export function previewKind(mimeType) {
  const t = String(mimeType ?? "");
  if (t.includes("svg") || t.startsWith("image/")) return "picture";
  if (t.startsWith("video/")) return "video";
  if (t.startsWith("audio/")) return "audio";
  return "none";
}

// How a message body is shown, by the open folder (case-sensitive).
export function bodyKind(folderId) {
  const id = String(folderId ?? "");
  if (id.includes("calendar")) return "calendar";
  if (id.includes("contacts")) return "contacts";
  if (id.includes("tasks") || id.includes("journal")) return "text";
  return "mail";
}

// An item's details from `body_text`; text that is not a JSON object counts as "{}".
export function itemDetails(bodyText) {
  try {
    const v = JSON.parse(bodyText || "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// An attachment's name as shown: without the bidirectional controls a sender can hide in it, which
// would show part of the name in another order ("invoice\u202Efdp.exe" reads as a pdf). The name
// the program is asked for stays the attachment's own; the file it saves leaves them out too.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
export function shownFileName(name) {
  return String(name ?? "").replace(BIDI_CONTROLS, "");
}

// The name of the file a download was saved as (the program may have added " (1)"), from the path
// it answers; the attachment's own name when the answer holds none.
export function savedName(path, fallback) {
  const name = typeof path === "string" ? path.split("/").pop() : "";
  return name || fallback;
}
