// The preview screen's plain rules in Node: the folder tree and its ticks, paging, the row filter
// and the date fields, the table by folder kind, the status lines and the message dialog's texts.
import { test } from "node:test";
import assert from "node:assert/strict";

const rules = await import(new URL("../../ui/preview_rules.js", import.meta.url).href);
const { decodeFolderName } = await import(new URL("../../ui/folder_names.js", import.meta.url).href);

const folder = (id, delimiter = "/", extra = {}) => ({ id, name: id, count: 0, delimiter, ...extra });
// A tree as nested [id, [children...]] for comparison.
const shape = (nodes) => nodes.map((n) => (n.subFolders.length ? [n.id, shape(n.subFolders)] : n.id));
const ticked = (folders) => folders.filter((f) => f.isSelected).map((f) => f.id);

test("folders become a tree by the delimiter of each; unknown parents and missing delimiters make roots", () => {
  const cases = [
    // folders, tree
    [[folder("INBOX"), folder("INBOX/Work"), folder("INBOX/Work/2024")], [["INBOX", [["INBOX/Work", ["INBOX/Work/2024"]]]]]],
    // a child listed before its parent still goes under it; list order is kept among siblings
    [[folder("A/b"), folder("A"), folder("A/a")], [["A", ["A/b", "A/a"]]]],
    // "." in a name with "/" as delimiter is no level; "Archive" with "." as delimiter has none in it
    [[folder("Archive.2023"), folder("Archive", "."), folder("Archive/x", ".")], ["Archive.2023", "Archive", "Archive/x"]],
    // a null delimiter is always a root, even when the id looks nested
    [[folder("Top"), folder("Top/Sub", null)], ["Top", "Top/Sub"]],
    // the parent must be listed: an orphan is a root
    [[folder("Gone/Child"), folder("Other")], ["Gone/Child", "Other"]],
    // the parent id runs up to the last delimiter
    [[folder("a.b"), folder("a.b.c", ".")], [["a.b", ["a.b.c"]]]],
    [[], []],
  ];
  for (const [folders, tree] of cases) assert.deepEqual(shape(rules.buildTree(folders)), tree, JSON.stringify(folders.map((f) => f.id)));
});

test("a tree built again after a tick keeps the nodes of every folder the tick left alone", () => {
  const list = [folder("INBOX"), folder("INBOX/Work"), folder("INBOX/Work/2024"), folder("Archive"), folder("Archive/Old"), folder("Sent")];
  const kept = new Map();
  const nodes = (tree) => new Map(tree.flatMap(function walk(n) { return [[n.id, n], ...n.subFolders.flatMap(walk)]; }));
  const cases = [
    // tick, the ids whose nodes are new
    ["INBOX/Work/2024", ["INBOX", "INBOX/Work", "INBOX/Work/2024"]],
    ["Archive", ["Archive", "Archive/Old"]],
    ["Sent", ["Sent"]],
  ];
  let folders = list;
  let before = nodes(rules.buildTree(folders, kept));
  for (const [id, renewed] of cases) {
    folders = rules.toggleTick(folders, id);
    const tree = rules.buildTree(folders, kept);
    const after = nodes(tree);
    assert.deepEqual(shape(tree), shape(rules.buildTree(folders)), id);
    assert.deepEqual([...after.keys()].filter((k) => after.get(k) !== before.get(k)), renewed, id);
    assert.deepEqual([...after.values()].filter((n) => n.isSelected).length, ticked(folders).length, id);
    before = after;
  }
  // Another folder list shares no node with the one before.
  const other = nodes(rules.buildTree(list.map((f) => ({ ...f })), kept));
  assert.ok([...other.keys()].every((k) => other.get(k) !== before.get(k)));
});

test("display names, counts with digit grouping and what a row click does", () => {
  const names = [
    [{ name: "INBOX/Work/2024", delimiter: "/" }, "2024"],
    [{ name: "Archive.2023", delimiter: "/" }, "Archive.2023"],
    [{ name: "Lists.Dev", delimiter: "." }, "Dev"],
    [{ name: "Top/Sub", delimiter: null }, "Top/Sub"],
    [{ name: "INBOX/Entw&APw-rfe", delimiter: "/" }, "Entwürfe"],
  ];
  for (const [f, text] of names) assert.equal(rules.displayName(f), text);
  // Modified UTF-7 runs are decoded; a plain "&" or a broken run stays as written.
  const wire = [["Entw&APw-rfe", "Entwürfe"], ["INBOX/&ZeVnLIqe-", "INBOX/日本語"], ["R&D", "R&D"],
    ["Q&-A", "Q&A"], ["&2D3eAA- mail", "😀 mail"], ["&2D0-", "&2D0-"], ["&APw", "&APw"], ["&A*w-", "&A*w-"]];
  for (const [name, text] of wire) assert.equal(decodeFolderName(name), text, name);
  assert.equal(rules.formatCount(1234567, "en-US"), "1,234,567");
  assert.equal(rules.formatCount(120, "en-US"), "120");

  const node = (count, children) => ({ count, subFolders: Array(children).fill({}) });
  assert.equal(rules.rowClickAction(node(0, 1)), "expand");
  assert.equal(rules.rowClickAction(node(3, 1)), "open");
  assert.equal(rules.rowClickAction(node(0, 0)), "open");
});

test("ticking takes the folders below along; unticking leaves them", () => {
  const tree = [folder("INBOX"), folder("INBOX/Work"), folder("INBOX/Work/2024"), folder("INBOXES"), folder("Other")];
  let folders = rules.toggleTick(tree, "INBOX");
  assert.deepEqual(ticked(folders), ["INBOX", "INBOX/Work", "INBOX/Work/2024"], "not INBOXES: the delimiter is part of the prefix");
  folders = rules.toggleTick(folders, "INBOX");
  assert.deepEqual(ticked(folders), ["INBOX/Work", "INBOX/Work/2024"]);
  assert.equal(rules.selectedCount(folders), 2);
  assert.equal(tree.some((f) => f.isSelected), false, "the list given is not changed");

  // Without a delimiter "/" stands in; with "." only "."-children follow.
  const cases = [
    [[folder("A", null), folder("A/b", null), folder("A.b", null)], "A", ["A", "A/b"]],
    [[folder("A", "."), folder("A/b", "."), folder("A.b", ".")], "A", ["A", "A.b"]],
    [[folder("X"), folder("X/y", "/", { isSelected: true })], "X/y", []],
    [[folder("X")], "missing", []],
  ];
  for (const [list, id, expected] of cases) assert.deepEqual(ticked(rules.toggleTick(list, id)), expected, id);
});

test("the open folder is the first folder, or INBOX; pages merge without duplicates", () => {
  assert.equal(rules.firstFolderId([folder("Sent"), folder("INBOX")]), "Sent");
  assert.equal(rules.firstFolderId([]), "INBOX");

  const row = (id) => ({ id, from: "", subject: "", date: "", size: "" });
  assert.deepEqual(rules.mergePage([row("1"), row("2")], [row("2"), row("3")], true).map((r) => r.id), ["1", "2", "3"]);
  assert.deepEqual(rules.mergePage([row("1")], [row("9")], false).map((r) => r.id), ["9"]);
  const paging = [
    [0, 50, { offset: 50, hasMore: true }],
    [50, 49, { offset: 99, hasMore: false }],
    [100, 0, { offset: 100, hasMore: false }],
  ];
  for (const [offset, received, next] of paging) assert.deepEqual(rules.nextPaging(offset, received), next);
});

test("the row filter: search, sender, subject and the date range in UTC", () => {
  const row = (date, from = "Ann <ann@example.org>", subject = "Quarterly Invoice") => ({ id: date, from, subject, date, size: "1 KB" });
  const none = rules.EMPTY_FILTERS;
  const cases = [
    // row, search, filters, visible
    [row("x"), "", none, true],
    [row("x"), "INVOICE", none, true],
    [row("x"), "ann@", none, true],
    [row("x"), "bob", none, false],
    [row("x"), "", { ...none, sender: "ANN" }, true],
    [row("x"), "", { ...none, sender: "invoice" }, false],
    [row("x"), "", { ...none, subject: "quarter" }, true],
    [row("x"), "", { ...none, subject: "ann" }, false],
    // from: the start of the day
    [row("Tue, 5 Mar 2024 00:00:00 +0000"), "", { ...none, fromDate: "2024-03-05" }, true],
    [row("Mon, 4 Mar 2024 23:59:59 +0000"), "", { ...none, fromDate: "2024-03-05" }, false],
    [row("Tue, 5 Mar 2024 00:59:59 +0100"), "", { ...none, fromDate: "2024-03-05" }, false],
    // to: up to 24 hours after the start of that day
    [row("Wed, 6 Mar 2024 00:00:00 +0000"), "", { ...none, toDate: "2024-03-05" }, true],
    [row("2024-03-06T00:00:00.001Z"), "", { ...none, toDate: "2024-03-05" }, false],
    [row("Tue, 5 Mar 2024 23:00:00 -0200"), "", { ...none, toDate: "2024-03-05" }, false],
    // a date that cannot be read passes the date tests, not the others
    [row("someday"), "", { ...none, fromDate: "2024-03-05", toDate: "2024-03-05" }, true],
    [row(""), "nobody", { ...none, fromDate: "2024-03-05" }, false],
  ];
  for (const [r, search, filters, visible] of cases)
    assert.equal(rules.rowVisible(r, search, filters), visible, JSON.stringify({ date: r.date, search, filters }));
  assert.equal(rules.filtersSet(none), false);
  assert.equal(rules.filtersSet({ ...none, toDate: "2024-03-05" }), true);
});

test("typing in a date field sets the slashes; leaving it completes the date", () => {
  const typing = [
    // typed, shown, filter date
    ["0", "0", null],
    ["03", "03", null],
    ["030", "03/0", null],
    ["03052024", "03/05/2024", "2024-03-05"],
    ["03/05/2024", "03/05/2024", "2024-03-05"],
    ["03-05-2024", "03/05/2024", "2024-03-05"],
    ["ab12c31", "12/31", null],
    ["0305202499", "03/05/2024", "2024-03-05"],
    ["03/", "03", null],
    // the user's own separators after one digit are kept for leaving the field
    ["3/", "3/", null],
    ["3/5/24", "3/5/24", null],
    ["03/5/2024", "03/5/2024", null],
  ];
  for (const [typed, shown, date] of typing) assert.deepEqual(rules.typeDateText(typed), { shown, date }, typed);

  const leaving = [
    ["3/5/24", { shown: "03/05/2024", date: "2024-03-05" }],
    ["12/31/2024", { shown: "12/31/2024", date: "2024-12-31" }],
    ["03/5/2024", { shown: "03/05/2024", date: "2024-03-05" }],
    ["1/2/3", null],
    ["03/05", null],
    ["3/5/24/1", null],
    ["", null],
  ];
  for (const [text, result] of leaving) assert.deepEqual(rules.leaveDateText(text), result, text);
  assert.equal(rules.textFromIso("2024-03-05"), "03/05/2024");
  assert.equal(rules.textFromIso(""), "");
});

test("the table by folder kind, with the date part over the time part", () => {
  const row = { id: "1", from: "No Email", subject: "No Subject", date: "Tue, 12 Mar 2024 10:11:12 +0000", size: "0 B" };
  const cases = [
    // folder, headers, cells
    ["INBOX", ["From", "Subject", "Date", "Size"], ["No Email", "No Subject", { date: "12 Mar 2024", time: "10:11" }]],
    ["virtual_contacts", ["Name", "Email / Details", "Company", "Size"], ["No Email", "—", "Individual"]],
    ["Shared Contacts", ["Name", "Email / Details", "Company", "Size"], ["No Email", "—", "Individual"]],
    ["virtual_calendar", ["Event Title", "Start Date", "Location", "Size"], ["No Subject", "12 Mar 2024", "Default Location"]],
    ["virtual_TASKS", ["Task Description", "Status", "Due Date", "Size"], ["No Subject", "Active", "12 Mar 2024"]],
    ["virtual_journals", ["Journal Entry", "Category", "Date", "Size"], ["No Email", "No Subject", { date: "12 Mar 2024", time: "10:11" }]],
  ];
  for (const [id, headers, cells] of cases) {
    const t = rules.tableFor(id);
    assert.deepEqual(t.headers, headers, id);
    assert.deepEqual(t.cells(row), cells, id);
  }
  const contact = rules.tableFor("virtual_contacts").cells({ ...row, from: "a@b", subject: "Ann" });
  assert.deepEqual(contact, ["Ann", "a@b", "Individual"]);

  const dates = [
    ["2024-03-12T10:00:00", { date: "2024-03-12T10:00:00", time: "" }],
    ["", { date: "", time: "" }],
    ["Tue, 12 Mar 2024 9:05:00 +0000", { date: "12 Mar 2024", time: "9:05:" }],
  ];
  for (const [text, parts] of dates) assert.deepEqual(rules.splitDate(text), parts, text);
  for (const [size, cell] of [["0 B", ""], ["", ""], ["12.5 KB", "12.5 KB"], ["Unknown", "Unknown"]]) assert.equal(rules.sizeCell(size), cell);
});

test("the status line under the table", () => {
  const cases = [
    // shown, loading, error, hasMore, searching, line
    [0, false, "", true, false, "No emails found in this folder"],
    [0, false, "", false, true, "No emails match your filters"],
    [0, false, "boom", true, false, null],
    [0, true, "", true, false, "Fetching Messages..."],
    [3, true, "", true, false, "Loading more messages..."],
    [3, false, "", false, false, "No more messages in this folder"],
    [3, false, "", true, false, null],
  ];
  for (const [shown, loading, error, hasMore, searching, line] of cases)
    assert.equal(rules.statusLine({ shown, loading, error, hasMore, searching }), line, JSON.stringify({ shown, loading, error, hasMore, searching }));
});

test("the message dialog's texts: sizes, attachment kinds, subtypes, item details", () => {
  const sizes = [[0, "0 B"], [1, "1 B"], [1023, "1023 B"], [1024, "1 KB"], [1536, "1.5 KB"], [1075, "1 KB"],
    [1048576, "1 MB"], [5 * 1048576 + 104858, "5.1 MB"], [1073741824, "1 GB"], [3 * 1099511627776, "3072 GB"]];
  for (const [n, text] of sizes) assert.equal(rules.sizeText(n), text, String(n));

  const kinds = [
    ["image/png", "picture", "picture", "png"],
    ["application/svg+xml", "picture", "picture", "svg+xml"],
    ["application/pdf", "document", "none", "pdf"],
    ["application/vnd.oasis.opendocument.text", "document", "none", "vnd.oasis.opendocument.text"],
    ["application/zip", "archive", "none", "zip"],
    ["application/x-rar-compressed", "archive", "none", "x-rar-compressed"],
    ["audio/wav", "media", "audio", "wav"],
    ["video/mp4", "media", "video", "mp4"],
    ["text/csv", "clip", "none", "csv"],
    ["", "clip", "none", "FILE"],
    ["weird", "clip", "none", "FILE"],
  ];
  for (const [mime, kind, preview, sub] of kinds) {
    assert.equal(rules.attachmentKind(mime), kind, mime);
    assert.equal(rules.previewKind(mime), preview, mime);
    assert.equal(rules.subtype(mime), sub, mime);
  }

  const bodies = [["virtual_calendar", "calendar"], ["virtual_contacts", "contacts"], ["virtual_tasks", "text"],
    ["virtual_journals", "text"], ["INBOX", "mail"], ["Virtual_Calendar", "mail"]];
  for (const [id, kind] of bodies) assert.equal(rules.bodyKind(id), kind, id);

  const details = [['{"start":"a","end":"b"}', { start: "a", end: "b" }], ["", {}], ["not json", {}], ['"text"', {}], ["[1]", {}], ["null", {}]];
  for (const [text, value] of details) assert.deepEqual(rules.itemDetails(text), value, text);

  const saved = [["/home/u/Downloads/picture-35 (1).png", "picture-35.png", "picture-35 (1).png"],
    [null, "a.pdf", "a.pdf"], ["", "a.pdf", "a.pdf"]];
  for (const [path, name, shown] of saved) assert.equal(rules.savedName(path, name), shown, String(path));

  // A name never shows in another order than it has: every bidirectional control is left out.
  const names = [["invoice\u202Efdp.exe", "invoicefdp.exe"], ["\u2067report\u2069.pdf", "report.pdf"],
    ["a\u200Eb\u200Fc\u061Cd\u202Ae\u202Bf\u202Cg\u202Dh\u2066i\u2068j", "abcdefghij"],
    ["\u05E9\u05DC\u05D5\u05DD.txt", "\u05E9\u05DC\u05D5\u05DD.txt"], ["plain.pdf", "plain.pdf"], [undefined, ""]];
  for (const [name, shown] of names) assert.equal(rules.shownFileName(name), shown, JSON.stringify(name));
});
