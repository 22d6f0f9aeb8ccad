#include "cloud_items/item_mime.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "cloud_items/note_text.h"
#include "cloud_items/virtual_items.h"
#include "records/ascii.h"
#include "records/base64.h"
#include "records/json_members.h"

namespace qo {
namespace {

using nlohmann::json;

// A TEXT value of iCalendar (RFC 5545 3.3.11) and vCard (RFC 6350 3.4): backslash, semicolon and
// comma escaped, every line break (CR LF, LF or CR) as "\n", other control characters but TAB
// dropped.
std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) break;
        out += c;
    }
  }
  return out;
}

// One content line, folded so no line holds more than 75 octets (a continuation line starts with
// one blank), never inside a UTF-8 sequence, ended by CR LF.
void append_line(std::string& out, std::string_view line) {
  size_t limit = 75;
  size_t pos = 0;
  bool first = true;
  while (line.size() - pos > limit) {
    size_t cut = pos + limit;
    while (cut > pos && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
    if (cut == pos) cut = pos + limit;  // not UTF-8: cut anyway
    if (!first) out += ' ';
    out.append(line.substr(pos, cut - pos));
    out += "\r\n";
    pos = cut;
    first = false;
    limit = 74;  // the leading blank counts
  }
  if (!first) out += ' ';
  out.append(line.substr(pos));
  out += "\r\n";
}

void append_property(std::string& out, std::string_view name, std::string_view text) {
  append_line(out, std::string(name) + ":" + escape_text(text));
}

// A URI value (vCard URL): taken as it is, since the TEXT escapes would change the address; only
// control characters, which no URI holds, are dropped so the value stays on its own line.
void append_uri_property(std::string& out, std::string_view name, std::string_view uri) {
  std::string value;
  for (char c : uri)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) value += c;
  append_line(out, std::string(name) + ":" + value);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// A provider's date or date-time as an iCalendar value: {";VALUE=DATE", "YYYYMMDD"},
// {"", "YYYYMMDDTHHMMSSZ"} (UTC, offsets converted), or nothing for a text of another form. A
// date-time without an offset is UTC: Microsoft Graph gives its times that way (the listing asks
// for no other zone), while Google and Zoho always name their offset.
std::optional<std::pair<std::string, std::string>> ical_time(std::string_view t) {
  std::string date;
  std::string_view rest;
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-' && all_digits(t.substr(0, 4)) &&
      all_digits(t.substr(5, 2)) && all_digits(t.substr(8, 2))) {
    date = std::string(t.substr(0, 4)) + std::string(t.substr(5, 2)) + std::string(t.substr(8, 2));
    rest = t.substr(10);
  } else if (t.size() >= 8 && all_digits(t.substr(0, 8))) {
    date = std::string(t.substr(0, 8));
    rest = t.substr(8);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::make_pair(std::string(";VALUE=DATE"), date);
  if (rest[0] != 'T') return std::nullopt;
  rest.remove_prefix(1);
  std::string hms;
  if (rest.size() >= 8 && rest[2] == ':' && rest[5] == ':' && all_digits(rest.substr(0, 2)) &&
      all_digits(rest.substr(3, 2)) && all_digits(rest.substr(6, 2))) {
    hms = std::string(rest.substr(0, 2)) + std::string(rest.substr(3, 2)) +
          std::string(rest.substr(6, 2));
    rest.remove_prefix(8);
  } else if (rest.size() >= 6 && all_digits(rest.substr(0, 6))) {
    hms = std::string(rest.substr(0, 6));
    rest.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  if (!rest.empty() && rest[0] == '.') {  // fraction of a second: dropped
    rest.remove_prefix(1);
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') rest.remove_prefix(1);
  }
  const std::string local = date + "T" + hms;
  if (rest.empty() || rest == "Z") return std::make_pair(std::string(), local + "Z");
  // "+hh:mm", "-hh:mm", "+hhmm", "-hhmm": converted to UTC.
  if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
  int sign = rest[0] == '+' ? 1 : -1;
  std::string_view off = rest.substr(1);
  std::string hhmm;
  if (off.size() == 5 && off[2] == ':')
    hhmm = std::string(off.substr(0, 2)) + std::string(off.substr(3, 2));
  else if (off.size() == 4)
    hhmm = std::string(off);
  if (!all_digits(hhmm)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = num(date.substr(0, 4)) - 1900;
  tm.tm_mon = num(date.substr(4, 2)) - 1;
  tm.tm_mday = num(date.substr(6, 2));
  tm.tm_hour = num(hms.substr(0, 2));
  tm.tm_min = num(hms.substr(2, 2));
  tm.tm_sec = num(hms.substr(4, 2));
  std::time_t secs =
      timegm(&tm) - sign * (num(hhmm.substr(0, 2)) * 3600 + num(hhmm.substr(2, 2)) * 60);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return std::make_pair(std::string(), std::string(buf));
}

void append_time(std::string& out, std::string_view name, std::string_view text) {
  auto v = ical_time(text);
  if (v) append_line(out, std::string(name) + v->first + ":" + v->second);
}

// Whether a date-time text is at midnight exactly ("T00:00:00" or "T000000", any fraction all
// zeros), whatever offset follows.
bool at_midnight(std::string_view t) {
  size_t at = t.find('T');
  if (at == std::string_view::npos) return false;
  std::string_view time = t.substr(at + 1);
  if (time.substr(0, 8) == "00:00:00")
    time.remove_prefix(8);
  else if (time.substr(0, 6) == "000000")
    time.remove_prefix(6);
  else
    return false;
  if (!time.empty() && time[0] == '.') {
    time.remove_prefix(1);
    while (!time.empty() && time[0] == '0') time.remove_prefix(1);
  }
  return time.empty() || time[0] == 'Z' || time[0] == '+' || time[0] == '-';
}

// A task's due date. Neither provider keeps a time of day for it: Google Tasks record only the
// date and hand it out as midnight UTC ("2024-04-15T00:00:00.000Z"), Microsoft To Do as midnight
// of the task's time zone ("2024-04-15T00:00:00.0000000"). So a due at midnight is that date as
// written, DUE;VALUE=DATE:20240415, never moved by its offset; any other time stays a date-time.
void append_due(std::string& out, std::string_view text) {
  if (!ical_time(text)) return;
  if (at_midnight(text)) text = text.substr(0, text.find('T'));
  append_time(out, "DUE", text);
}

std::string_view trimmed(std::string_view s) { return ascii::trim(s, " \t"); }

// The structured name of a contact known only by its display name (vCard N: family; given;
// additional names; prefixes; suffixes): "Family, Given" split at its one comma, else the last
// word is the family name and the words before it the given names; one word is a given name; no
// name gives five empty parts.
std::string vcard_name_line(std::string_view display_name) {
  std::string_view name = trimmed(display_name);
  std::string_view family;
  std::string_view given = name;
  if (size_t comma = name.find(',');
      comma != std::string_view::npos && name.find(',', comma + 1) == std::string_view::npos) {
    family = trimmed(name.substr(0, comma));
    given = trimmed(name.substr(comma + 1));
  } else if (size_t blank = name.find_last_of(" \t"); blank != std::string_view::npos) {
    family = name.substr(blank + 1);
    given = trimmed(name.substr(0, blank));
  }
  return "N:" + escape_text(family) + ";" + escape_text(given) + ";;;";
}

std::string todo_status(std::string_view s) {
  if (s == "completed") return "COMPLETED";
  if (s == "inProgress") return "IN-PROCESS";
  if (s == "needsAction" || s == "notStarted" || s == "waitingOnOthers" || s == "deferred")
    return "NEEDS-ACTION";
  return {};
}

void calendar_head(std::string& out, std::string_view component, const EmailSummary& row,
                   std::chrono::system_clock::time_point now) {
  append_line(out, "BEGIN:VCALENDAR");
  append_line(out, "VERSION:2.0");
  append_line(out, "PRODID:-//Quorvane//Ostrevan//EN");
  append_line(out, "BEGIN:" + std::string(component));
  append_property(out, "UID", row.id);
  append_line(out, "DTSTAMP:" + basic_utc_stamp(now));
}

void calendar_tail(std::string& out, std::string_view component) {
  append_line(out, "END:" + std::string(component));
  append_line(out, "END:VCALENDAR");
}

}  // namespace

std::string virtual_item_to_mime(std::string_view subject, std::string_view content,
                                 std::string_view file_name, std::string_view type) {
  const std::string encoded = base64::encode(content);
  std::string m;
  m.reserve(encoded.size() + 400 + 2 * subject.size() + 2 * file_name.size() + type.size());
  m.append("Subject: ").append(subject).append("\r\n");
  m.append("X-Quorvane-Virtual-Type: ").append(type).append("\r\n");
  m.append("MIME-Version: 1.0\r\n");
  m.append("Content-Type: multipart/mixed; boundary=\"boundary_v1\"\r\n");
  m.append("\r\n");
  m.append("--boundary_v1\r\n");
  m.append("Content-Type: text/plain; charset=utf-8\r\n");
  m.append("\r\n");
  m.append("This is an exported ").append(subject).append(" item.\r\n");
  m.append("\r\n");
  m.append("--boundary_v1\r\n");
  m.append("Content-Type: application/octet-stream; name=\"").append(file_name).append("\"\r\n");
  m.append("Content-Transfer-Encoding: base64\r\n");
  m.append("Content-Disposition: attachment; filename=\"").append(file_name).append("\"\r\n");
  m.append("\r\n");
  m.append(encoded).append("\r\n");
  m.append("--boundary_v1--");
  return m;
}

std::optional<VirtualItemPlaceholder> virtual_item_placeholder(std::string_view folder_id) {
  if (folder_id == kVirtualCalendar)
    return VirtualItemPlaceholder{"Calendar Appointment", "event.ics",
                                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:"
                                  "Exported Event\r\nEND:VEVENT\r\nEND:VCALENDAR"};
  if (folder_id == kVirtualContacts)
    return VirtualItemPlaceholder{"Contact Info", "contact.vcf",
                                  "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Exported Contact\r\nEND:VCARD"};
  if (folder_id == kVirtualTasks)
    return VirtualItemPlaceholder{"Task Item", "task.ics",
                                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:"
                                  "Exported Task\r\nEND:VTODO\r\nEND:VCALENDAR"};
  if (folder_id == kVirtualJournals)
    return VirtualItemPlaceholder{"Journal Entry", "note.txt", "Journal Entry Content"};
  return std::nullopt;
}

Result<std::string> virtual_item_attachment(std::string_view folder_id, const EmailSummary& row,
                                            std::string_view details_text,
                                            std::chrono::system_clock::time_point now) {
  if (!virtual_item_placeholder(folder_id))
    return err(fmt::format("Unsupported virtual folder: {}", folder_id));
  json d;
  try {
    d = json::parse(details_text);
  } catch (const json::exception&) {
    return err("Virtual item details are not JSON");
  }
  std::string out;
  if (folder_id == kVirtualCalendar) {
    calendar_head(out, "VEVENT", row, now);
    std::string start = text_member(d, "start");
    append_time(out, "DTSTART", start.empty() ? row.date : start);
    append_time(out, "DTEND", text_member(d, "end"));
    append_property(out, "SUMMARY", row.subject);
    if (auto v = text_member(d, "location"); !v.empty()) append_property(out, "LOCATION", v);
    if (auto v = text_member(d, "description"); !v.empty()) append_property(out, "DESCRIPTION", v);
    calendar_tail(out, "VEVENT");
  } else if (folder_id == kVirtualTasks) {
    calendar_head(out, "VTODO", row, now);
    std::string title = text_member(d, "title");
    append_property(out, "SUMMARY", title.empty() ? row.subject : title);
    if (auto v = text_member(d, "content"); !v.empty()) append_property(out, "DESCRIPTION", v);
    append_due(out, text_member(d, "due"));
    if (auto v = todo_status(text_member(d, "status")); !v.empty()) append_line(out, "STATUS:" + v);
    calendar_tail(out, "VTODO");
  } else if (folder_id == kVirtualContacts) {
    append_line(out, "BEGIN:VCARD");
    append_line(out, "VERSION:4.0");
    append_property(out, "FN", row.subject);
    append_line(out, vcard_name_line(row.subject));
    if (!row.from.empty() && row.from != "No Email") append_property(out, "EMAIL", row.from);
    if (auto v = text_member(d, "phone"); !v.empty()) append_property(out, "TEL", v);
    if (auto v = text_member(d, "company"); !v.empty()) append_property(out, "ORG", v);
    if (auto v = text_member(d, "jobTitle"); !v.empty()) append_property(out, "TITLE", v);
    if (auto v = text_member(d, "website"); !v.empty()) append_uri_property(out, "URL", v);
    append_line(out, "END:VCARD");
  } else {
    // Notes: the page's content, HTML, as readable text.
    out = note_html_to_text(d.is_string() ? d.get<std::string>() : std::string(details_text));
  }
  return out;
}

Result<std::string> virtual_item_message(const AccountConfig& account, std::string_view folder_id,
                                         const EmailSummary& row,
                                         std::shared_ptr<ControlByte> stop) {
  auto placeholder = virtual_item_placeholder(folder_id);
  if (!placeholder) return err(fmt::format("Unsupported virtual folder: {}", folder_id));
  auto details = fetch_virtual_item(account, folder_id, row.id, std::move(stop));
  if (!details) return std::move(details).take_error();
  auto content = virtual_item_attachment(folder_id, row, details->body_text.value_or("{}"),
                                         std::chrono::system_clock::now());
  if (!content) return std::move(content).take_error();
  return virtual_item_to_mime(placeholder->subject, *content, placeholder->file_name, folder_id);
}

std::string basic_utc_stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace qo
