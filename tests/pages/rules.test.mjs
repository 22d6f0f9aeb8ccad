// The pages' plain rules, run in Node: where Next and Back lead and when they are disabled, the
// footer's status texts, the queue rules, the provider presets and the CSV import.
import { test } from "node:test";
import assert from "node:assert/strict";

const ui = (name) => new URL(`../../ui/${name}`, import.meta.url).href;
const rules = await import(ui("frame_rules.js"));
const providers = await import(ui("providers.js"));
const csv = await import(ui("batch_csv.js"));

const account = (email, selected = 0) => ({
  email,
  folders: Array.from({ length: 2 }, (_, i) => ({ id: `F${i}`, isSelected: i < selected })),
});

test("Next is disabled exactly when the screen has nothing to go on with", () => {
  const pending = { folders: [], credentials: {} };
  const cases = [
    // screen, mode, pending, queue, folders, disabled
    ["auth", "single", null, [], [], true],
    ["auth", "single", pending, [], [], false],
    ["auth", "batch", null, [], [], true],
    ["auth", "batch", pending, [], [], false],
    ["auth", "batch", null, [account("a")], [], false],
    ["batch", "batch", null, [], [], true],
    ["batch", "batch", null, [account("a")], [], false],
    ["preview", "single", null, [], account("a", 0).folders, true],
    ["preview", "single", null, [], account("a", 1).folders, false],
    ["preview", "batch", null, [account("a"), account("b")], [], true],
    ["preview", "batch", null, [account("a"), account("b", 1)], [], false],
    // the single-account folder list does not count in batch mode
    ["preview", "batch", null, [account("a")], account("x", 2).folders, true],
  ];
  for (const [screen, mode, p, queue, folders, disabled] of cases) {
    assert.equal(rules.nextDisabled({ screen, mode, pending: p, queue, folders }), disabled,
      JSON.stringify({ screen, mode, pending: !!p, queue: queue.length }));
  }
});

test("Back leads to the screen before, and the footer names where the user is", () => {
  const cases = [
    // screen, mode, back, status (queue of 3, provider gmail)
    ["auth", "single", null, "Select source to begin"],
    ["auth", "batch", null, "Add accounts to batch queue"],
    ["batch", "batch", "auth", "Total Accounts: 3"],
    ["preview", "single", "auth", "Source: GMAIL"],
    ["preview", "batch", "auth", "Source: GMAIL"],
    ["export", "single", "preview", "Configure export settings"],
    ["export", "batch", "batch", "Configure export settings"],
  ];
  for (const [screen, mode, back, status] of cases) {
    assert.equal(rules.backTarget(screen, mode), back, `${screen} ${mode}`);
    assert.equal(rules.statusText(screen, mode, 3, "gmail"), status, `${screen} ${mode}`);
  }
});

test("the queue keeps one entry per address from sign-ins, and imports skip only earlier addresses", () => {
  const signIn = (user) => ({ folders: [{ id: "INBOX" }], credentials: { user, server: "s", port: 993 } });
  let q = rules.queueWithSignIn([], "imap", signIn("a@x"));
  q = rules.queueWithSignIn(q, "gmail", signIn("a@x"));
  assert.deepEqual(q.map((a) => [a.provider, a.email]), [["imap", "a@x"]], "the queued entry stays");
  assert.equal(rules.queueWithSignIn(q, "gmail", { accessToken: "t", mode: "oauth2" }), q,
    "a sign-in without credentials is not queued");
  const imported = [{ email: "a@x" }, { email: "b@x" }, { email: "b@x" }];
  assert.deepEqual(rules.queueWithImport(q, imported).map((a) => a.email), ["a@x", "b@x", "b@x"]);
});

test("preset synchronisation keeps each provider's form at its server", () => {
  const form = (fields = {}) => ({ ...providers.newForm(), ...fields });
  const cases = [
    // provider, form fields, expected server, port, ssl
    ["gmail", {}, "imap.gmail.com", "993", true],
    ["gmail", { imapServer: "evil.example", imapPort: "143", imapSsl: false }, "imap.gmail.com", "993", true],
    ["protonmail", {}, "127.0.0.1", "1143", false],
    ["earthlink", {}, "imap.earthlink.net", "143", false],
    ["zoho", { zohoRegion: "in" }, "imap.zoho.in", "993", true],
    ["zoho", { zohoRegion: "com.au" }, "imap.zoho.com.au", "993", true],
    ["zoho", { zohoRegion: "mars" }, "imap.zoho.com", "993", true],
    ["hostinger", { hostingerDomain: "shop.example" }, "imap.shop.example", "993", true],
    ["hostinger", { hostingerDomain: "" }, "imap.hostinger.com", "993", true],
    ["godaddy", { godaddyDomain: "" }, "imap.secureserver.net", "993", true],
    ["exchange", { exchangeDomain: "corp.example", imapPort: "143", imapSsl: false }, "mail.corp.example", "993", true],
    ["exchange", { imapServer: "typed.example" }, "typed.example", "993", true],
    ["zimbra", { imapServer: "zm.example", imapPort: "143" }, "zm.example", "993", true],
    ["imap", { imapServer: "any.example", imapPort: "143", imapSsl: false }, "any.example", "143", false],
  ];
  for (const [id, fields, server, port, ssl] of cases) {
    const got = providers.synchronisedForm(id, form(fields));
    assert.deepEqual([got.imapServer, got.imapPort, got.imapSsl], [server, port, ssl], `${id} ${JSON.stringify(fields)}`);
  }
  const settled = providers.synchronisedForm("gmail", form());
  assert.equal(providers.synchronisedForm("gmail", settled), settled, "a settled form is left as it is");
});

test("the back end's routing words appear only in the hosts that mean them", () => {
  const words = { gmail: ["gmail"], office365: ["office365", "outlook"], outlook_com: ["outlook"],
                  windows_live_mail: ["outlook"], zoho: ["zoho."] };
  for (const p of providers.PROVIDERS) {
    const host = p.preset?.server ?? "";
    for (const word of ["outlook", "office365", "zoho", "gmail", "google"]) {
      const allowed = (words[p.id] ?? []).some((w) => w.startsWith(word));
      if (!allowed) assert.ok(!host.includes(word), `${p.id}: ${host} holds ${word}`);
    }
  }
  assert.equal(providers.PROVIDERS.length, 47);
  assert.equal(providers.SERVER_DIRECTORY.length, 54);
});

test("CSV import: fields, defaults, quoting and the rows that are skipped", () => {
  const header = "Email,Password,IMAP_Server,Port,Security(SSL/TLS),Provider_ID(gmail/office365/imap)";
  const cases = [
    // name, body lines, accounts [email, pass, server, port, useSsl, provider], missing, badPort
    ["three fields", ["a@x,pw,imap.x"], [["a@x", "pw", "imap.x", 993, true, "imap"]], 0, 0],
    ["STARTTLS is off, TLS in any case is on", ["a@x,pw,h,143,STARTTLS,imap", "b@x,pw,h,993,tLs,Gmail"],
      [["a@x", "pw", "h", 143, false, "imap"], ["b@x", "pw", "h", 993, true, "gmail"]], 0, 0],
    ["blanks trimmed, blank lines dropped", ["  a@x , pw , h , 995 , ssl , OFFICE365 ", "", "   "],
      [["a@x", "pw", "h", 995, true, "office365"]], 0, 0],
    ["quoted commas and doubled quotes", ['"a@x","p,w""q","h","993","SSL","imap"'],
      [["a@x", 'p,w"q', "h", 993, true, "imap"]], 0, 0],
    ["a quoted password keeps its blanks and line break", ['a@x," p\nw ",h'], [["a@x", " p\nw ", "h", 993, true, "imap"]], 0, 0],
    ["missing fields", ["a@x,pw", ",pw,h", "a@x,,h", "a@x,pw,", ",,,"], [], 5, 0],
    ["ports out of range or not whole", ["a@x,pw,h,0", "a@x,pw,h,65536", "a@x,pw,h,99x", "a@x,pw,h,-1", "a@x,pw,h,1.5"], [], 0, 5],
    ["port limits", ["a@x,pw,h,1", "b@x,pw,h,65535"], [["a@x", "pw", "h", 1, true, "imap"], ["b@x", "pw", "h", 65535, true, "imap"]], 0, 0],
    ["repeated addresses are all kept", ["a@x,pw,h", "a@x,pw2,h"], [["a@x", "pw", "h", 993, true, "imap"], ["a@x", "pw2", "h", 993, true, "imap"]], 0, 0],
  ];
  for (const [name, body, accounts, missing, badPort] of cases) {
    for (const eol of ["\n", "\r\n", "\r"]) {
      const text = ([header, ...body].join("\n") + "\n").replaceAll("\n", eol);
      const got = csv.readImport(text);
      const flat = got.accounts.map((a) => {
        assert.equal(a.credentials.user, a.email);
        assert.deepEqual(a.folders, []);
        return [a.email, a.credentials.pass, a.credentials.server, a.credentials.port, a.credentials.useSsl, a.provider];
      });
      // Line breaks inside quotes are the file's own: with CR LF the quoted field holds CR LF.
      const expected = accounts.map((a) => a.map((v) => (typeof v === "string" ? v.replace("\n", eol) : v)));
      assert.deepEqual(flat, expected, `${name} (${JSON.stringify(eol)})`);
      assert.deepEqual([got.missing, got.badPort], [missing, badPort], `${name} (${JSON.stringify(eol)})`);
    }
  }
  assert.deepEqual(csv.readImport(header + "\n").accounts, [], "a header alone adds nothing");
  assert.equal(csv.skippedText({ missing: 0, badPort: 0 }), "");
  assert.equal(csv.skippedText({ missing: 1, badPort: 2 }),
    "3 rows of the file could not be imported and were skipped:\n\n" +
    "1 row without an email address, password or IMAP server.\n" +
    "2 rows whose port is not a whole number from 1 to 65535.");
});

test("CSV import: the separator is read from the header, a semicolon only where it holds no comma", () => {
  const header = "Email,Password,IMAP_Server,Port,Security(SSL/TLS),Provider_ID(gmail/office365/imap)";
  const semicolons = header.replaceAll(",", ";");
  const cases = [
    // name, file text, accounts [email, pass, server, port, useSsl, provider], missing
    ["semicolons, a comma inside a field", `${semicolons}\na@x;p,w;h;143;STARTTLS;Gmail\n`,
      [["a@x", "p,w", "h", 143, false, "gmail"]], 0],
    ["semicolons quoted, with a byte-order mark and CR LF",
      `\uFEFF"Email";"Password";"IMAP_Server"\r\n"a@x";"p;w""x";"h";"993";"SSL";"imap"\r\n\r\nb@x;pw;h\r\n`,
      [["a@x", 'p;w"x', "h", 993, true, "imap"], ["b@x", "pw", "h", 993, true, "imap"]], 0],
    ["blank lines before a semicolon header", `\n  \n${semicolons}\na@x;pw;h\n`, [["a@x", "pw", "h", 993, true, "imap"]], 0],
    ["a comma header keeps commas", `${header}\na@x;pw;h\nb@x,p;w,h\n`, [["b@x", "p;w", "h", 993, true, "imap"]], 1],
  ];
  for (const [name, text, accounts, missing] of cases) {
    const got = csv.readImport(text);
    const flat = got.accounts.map((a) => [a.email, a.credentials.pass, a.credentials.server, a.credentials.port, a.credentials.useSsl, a.provider]);
    assert.deepEqual(flat, accounts, name);
    assert.deepEqual([got.missing, got.badPort], [missing, 0], name);
  }
});

test("the template reads back as its three sample accounts", () => {
  assert.ok(csv.TEMPLATE.startsWith("Email,Password,IMAP_Server,Port,Security(SSL/TLS),Provider_ID(gmail/office365/imap)\n"));
  const got = csv.readImport(csv.TEMPLATE);
  assert.deepEqual(got.accounts.map((a) => a.provider), ["gmail", "office365", "imap"]);
  assert.equal(csv.TEMPLATE.split("\n").length, 5, "four lines, each ended by a line feed");
});
