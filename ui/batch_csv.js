// The batch CSV file: the template, and reading an import into queued accounts.
//
// Fields follow RFC 4180: a field in double quotes may hold separators, line breaks and doubled
// quotes; an unquoted field is trimmed. Lines end with LF, CR LF or a lone CR (older spreadsheets
// on the Mac). The separator is a comma, or a semicolon when the header line holds semicolons and
// no comma (a spreadsheet set to a language that writes decimal commas saves it so).

export const TEMPLATE_NAME = "Quorvane_Batch_Import_Template.csv";
export const TEMPLATE = [
  "Email,Password,IMAP_Server,Port,Security(SSL/TLS),Provider_ID(gmail/office365/imap)",
  "john.doe@gmail.com,your-app-password,imap.gmail.com,993,SSL,gmail",
  "jane.smith@outlook.com,your-password,outlook.office365.com,993,SSL,office365",
  "admin@example-company.com,your-password,imap.example-company.com,993,SSL,imap",
].join("\n") + "\n";

// The field separator of `text`, read from its first line that is not blank (the header).
export function csvSeparator(text) {
  const header = text.split(/\r\n?|\n/).find((line) => line.trim() !== "") ?? "";
  return header.includes(";") && !header.includes(",") ? ";" : ",";
}

// The records of `text`: lists of fields; a line that holds nothing but blanks is no record.
export function csvRecords(text, separator = ",") {
  const records = [];
  let fields = [];
  let field = "";
  let quoted = false; // the current field began with a quote
  let inQuotes = false;
  let blankRecord = true;
  const endField = () => {
    fields.push(quoted ? field : field.trim());
    field = "";
    quoted = false;
  };
  const endRecord = () => {
    endField();
    if (!blankRecord) records.push(fields);
    fields = [];
    blankRecord = true;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c !== "\n" && c.trim() !== "") blankRecord = false;
    if (inQuotes) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') {
        inQuotes = false;
      } else {
        field += c;
      }
    } else if (c === '"' && field.trim() === "" && !quoted) {
      field = "";
      quoted = true;
      inQuotes = true;
    } else if (c === separator) {
      endField();
    } else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      endRecord();
    } else if (!quoted) {
      field += c;
    } else if (c.trim() !== "") {
      field += c; // text after a closing quote belongs to the field
    }
  }
  endRecord();
  return records;
}

const WHOLE_PORT = /^[0-9]+$/;

// Reads an import: { accounts, missing, badPort } with the rows that were skipped for lacking an
// address, password or server, and for a port that is not a whole number from 1 to 65535.
export function readImport(text) {
  const [, ...rows] = csvRecords(text, csvSeparator(text));
  const out = { accounts: [], missing: 0, badPort: 0 };
  for (const row of rows) {
    const [email = "", pass = "", server = "", portField = "", security = "", provider = ""] = row;
    if (row.length < 3 || !email || !pass || !server) {
      out.missing++;
      continue;
    }
    const portText = portField || "993";
    const port = WHOLE_PORT.test(portText) ? Number(portText) : NaN;
    if (!(port >= 1 && port <= 65535)) {
      out.badPort++;
      continue;
    }
    const sec = security.toLowerCase();
    out.accounts.push({
      email,
      provider: provider.toLowerCase() || "imap",
      folders: [],
      credentials: { user: email, pass, server, port, useSsl: sec === "" || sec === "ssl" || sec === "tls" },
    });
  }
  return out;
}

// What the user is told about skipped rows ("" when none was skipped).
export function skippedText({ missing, badPort }) {
  const lines = [];
  const rows = (n) => (n === 1 ? "1 row" : `${n} rows`);
  if (missing) lines.push(`${rows(missing)} without an email address, password or IMAP server.`);
  if (badPort) lines.push(`${rows(badPort)} whose port is not a whole number from 1 to 65535.`);
  if (!lines.length) return "";
  return `${rows(missing + badPort)} of the file could not be imported and ${missing + badPort === 1 ? "was" : "were"} skipped:\n\n${lines.join("\n")}`;
}
