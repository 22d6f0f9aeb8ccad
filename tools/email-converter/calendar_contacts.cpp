#include "calendar_contacts.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "records/ascii.h"
#include "records/json_reader.h"
#include "records/utf8.h"

namespace qo::converter {
namespace {

using nlohmann::json;

bool begins_with_word(std::string_view text, std::string_view word) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  return ascii::lower(text.substr(i, word.size())) == ascii::lower(word);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii::lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string part_name(const MimePart& part) {
  auto it = part.disposition_params.find("filename");
  if (it != part.disposition_params.end()) return it->second;
  it = part.content_type_params.find("name");
  return it != part.content_type_params.end() ? it->second : std::string();
}

bool is_calendar_part(const MimePart& p) {
  return p.media_type == "text/calendar" || p.media_type == "application/ics" ||
         ends_with(part_name(p), ".ics");
}

bool is_vcard_part(const MimePart& p) {
  return p.media_type == "text/vcard" || p.media_type == "text/x-vcard" ||
         p.media_type == "text/directory" || ends_with(part_name(p), ".vcf");
}

// The decoded bodies of the leaf parts that `wanted` accepts, depth first: in UTF-8 when the part
// names its charset (the files written are UTF-8), else as they are.
void collect_parts(const MimePart& part, const std::function<bool(const MimePart&)>& wanted,
                   std::vector<std::string>& out) {
  bool names_charset = part.content_type_params.count("charset") > 0;
  if (part.subparts.empty() && wanted(part))
    if (auto body = names_charset ? part_text(part) : transfer_decode(part))
      out.push_back(std::move(*body));
  for (const auto& sub : part.subparts) collect_parts(sub, wanted, out);
}

// The texts of the message that hold the wanted kind: the message itself, else its parts.
std::vector<std::string> source_texts(const MessageFacts& m, std::string_view begin_word,
                                      bool (*wanted)(const MimePart&)) {
  if (begins_with_word(m.bytes(), begin_word)) return {std::string(m.bytes())};
  std::vector<std::string> texts;
  if (m.mime) collect_parts(m.mime->root(), wanted, texts);
  return texts;
}

// The JSON object of an item message of one of `types`; none for any other message.
std::optional<json> item_details(const MessageFacts& m, std::initializer_list<const char*> types) {
  if (!m.mime) return std::nullopt;
  auto type = first_header_value(m.mime->root().headers, "X-Quorvane-Virtual-Type");
  if (!type || std::find(types.begin(), types.end(), *type) == types.end()) return std::nullopt;
  std::vector<std::string> attachments;
  collect_parts(
      m.mime->root(), [](const MimePart& p) { return p.disposition_params.count("filename") > 0; },
      attachments);
  for (const auto& text : attachments) {
    auto details = parse_json_value(text);
    if (details && details->is_object()) return std::move(*details);
  }
  return std::nullopt;
}

std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "YYYY-MM-DD" (a date), or "YYYY-MM-DDTHH:MM:SS" with an optional fraction and an optional "Z"
// or "+HH:MM"/"-HH:MM" (a time: UTC when a zone is given, else floating).
std::optional<icaltimetype> item_time(std::string_view text) {
  auto digits = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || y < 0 || mo < 1 || mo > 12 || d < 1 ||
      d > 31)
    return std::nullopt;
  icaltimetype t = icaltime_null_time();
  t.year = y;
  t.month = mo;
  t.day = d;
  if (text.size() == 10) {
    t.is_date = 1;
    return t;
  }
  int h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
  if (text.size() < 19 || text[10] != 'T' || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59)
    return std::nullopt;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  std::string_view zone = text.substr(19);
  if (!zone.empty() && zone.front() == '.') {
    size_t end = zone.find_first_not_of("0123456789", 1);
    zone.remove_prefix(end == std::string_view::npos ? zone.size() : end);
  }
  if (zone == "Z") {
    t.zone = icaltimezone_get_utc_timezone();
    return t;
  }
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int sign = zone[0] == '+' ? 1 : -1;
    int oh = (zone[1] - '0') * 10 + (zone[2] - '0'), om = (zone[4] - '0') * 10 + (zone[5] - '0');
    icaltime_adjust(&t, 0, -sign * oh, -sign * om, 0);
    t.zone = icaltimezone_get_utc_timezone();
  }
  return t;
}

void add_text(icalcomponent* c, icalproperty* (*make)(const char*), const std::string& value) {
  if (!value.empty()) icalcomponent_add_property(c, make(value.c_str()));
}

IcalComponent event_from(const json& d, const std::string& subject) {
  IcalComponent c(icalcomponent_new(ICAL_VEVENT_COMPONENT));
  add_text(c.get(), icalproperty_new_summary, subject.empty() ? "Event" : subject);
  add_text(c.get(), icalproperty_new_description, text_of(d, "description"));
  add_text(c.get(), icalproperty_new_location, text_of(d, "location"));
  if (auto t = item_time(text_of(d, "start")))
    icalcomponent_add_property(c.get(), icalproperty_new_dtstart(*t));
  if (auto t = item_time(text_of(d, "end")))
    icalcomponent_add_property(c.get(), icalproperty_new_dtend(*t));
  return c;
}

IcalComponent task_from(const json& d) {
  IcalComponent c(icalcomponent_new(ICAL_VTODO_COMPONENT));
  std::string title = text_of(d, "title");
  add_text(c.get(), icalproperty_new_summary, title.empty() ? "Task" : title);
  add_text(c.get(), icalproperty_new_description, text_of(d, "content"));
  if (auto t = item_time(text_of(d, "due")))
    icalcomponent_add_property(c.get(), icalproperty_new_due(*t));
  std::string status = ascii::lower(text_of(d, "status"));
  if (status == "completed")
    icalcomponent_add_property(c.get(), icalproperty_new_status(ICAL_STATUS_COMPLETED));
  return c;
}

void take_components(icalcomponent* parsed, std::vector<IcalComponent>& out) {
  icalcomponent_kind kind = icalcomponent_isa(parsed);
  if (kind == ICAL_VEVENT_COMPONENT || kind == ICAL_VTODO_COMPONENT ||
      kind == ICAL_VTIMEZONE_COMPONENT) {
    out.emplace_back(icalcomponent_new_clone(parsed));
    return;
  }
  if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT) return;
  for (icalcomponent* c = icalcomponent_get_first_component(parsed, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(parsed, ICAL_ANY_COMPONENT))
    take_components(c, out);
}

// vCard text escaping (RFC 6350): backslash, comma, semicolon and line breaks.
std::string vcard_text(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ',' || c == ';') out += '\\';
    if (c == '\n')
      out += "\\n";
    else if (c != '\r')
      out += c;
  }
  return out;
}

// A content line ended by CR LF, folded so that no line passes 75 octets: each continuation line
// starts with a blank, and no UTF-8 sequence is parted between lines.
std::string folded_line(std::string_view line) {
  constexpr size_t kMaxOctets = 75;
  std::string out;
  size_t room = kMaxOctets;
  size_t used = 0;
  for (size_t at = 0; at < line.size();) {
    size_t length = utf8::sequence_at(line, at).length;
    if (used + length > room) {
      out += "\r\n ";
      room = kMaxOctets - 1;
      used = 0;
    }
    out.append(line.substr(at, length));
    used += length;
    at += length;
  }
  return out + "\r\n";
}

std::string vcard_from(const json& d) {
  std::string company = text_of(d, "company");
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  card += folded_line("FN:" + vcard_text(company.empty() ? "Exported Contact" : company));
  card += "N:;;;;\r\n";  // the details name no person, only the company
  auto line = [&](const char* name, const char* key) {
    std::string v = text_of(d, key);
    if (!v.empty()) card += folded_line(std::string(name) + ":" + vcard_text(v));
  };
  line("ORG", "company");
  line("TITLE", "jobTitle");
  line("TEL", "phone");
  line("URL", "website");
  return card + "END:VCARD\r\n";
}

// The BEGIN:VCARD ... END:VCARD blocks of `text`, lines re-ended with CR LF.
void split_vcards(std::string_view text, std::vector<std::string>& out) {
  std::string card;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    std::string word = ascii::lower(line.substr(0, line.find_last_not_of(" \t") + 1));
    if (word == "begin:vcard") {
      inside = true;
      card.clear();
    }
    if (!inside) continue;
    card.append(line).append("\r\n");
    if (word == "end:vcard") {
      out.push_back(std::move(card));
      card.clear();
      inside = false;
    }
  }
}

// At least how deep BEGIN and END content lines nest `text` as the iCalendar parser reads it:
// lines end at LF, CR or CR LF, and one that begins with a blank goes on from the line before; a
// name ends at ':' or ';' and is compared in any case, without the blanks after it.
size_t calendar_nesting(std::string_view text) {
  constexpr size_t kNameBytes = 16;  // of a name, the bytes looked at
  size_t depth = 0, deepest = 0;
  std::string name;
  bool in_name = false;  // the current line's name has not ended yet
  auto end_line = [&] {
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (ascii::iequals(name, "BEGIN")) deepest = std::max(deepest, ++depth);
    if (ascii::iequals(name, "END") && depth > 0) --depth;
    name.clear();
  };
  bool line_start = true;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      line_start = true;
      continue;
    }
    if (line_start) {
      line_start = false;
      if (c == ' ' || c == '\t') continue;  // a folded line goes on
      end_line();
      in_name = true;
    }
    if (!in_name) continue;
    if (c == ':' || c == ';' || name.size() == kNameBytes)
      in_name = false;
    else
      name += c;
  }
  end_line();
  return deepest;
}

}  // namespace

std::vector<IcalComponent> calendar_components(const MessageFacts& message) {
  std::vector<IcalComponent> out;
  for (const auto& text : source_texts(message, "BEGIN:VCALENDAR", is_calendar_part)) {
    // The calendar library frees, copies and writes components by recursion: a text nested deeper
    // than any calendar is would end this program on its stack.
    if (calendar_nesting(text) > kMaxCalendarNesting) continue;
    IcalComponent parsed(icalparser_parse_string(text.c_str()));
    if (parsed) take_components(parsed.get(), out);
  }
  if (!out.empty()) return out;
  if (auto d = item_details(message, {"virtual_calendar"}))
    out.push_back(event_from(*d, message.subject));
  else if (auto t = item_details(message, {"virtual_tasks"}))
    out.push_back(task_from(*t));
  return out;
}

std::vector<std::string> vcards(const MessageFacts& message) {
  std::vector<std::string> out;
  for (const auto& text : source_texts(message, "BEGIN:VCARD", is_vcard_part))
    split_vcards(text, out);
  if (out.empty())
    if (auto d = item_details(message, {"virtual_contacts"})) out.push_back(vcard_from(*d));
  return out;
}

void complete_required(icalcomponent* c) {
  icalcomponent_kind kind = icalcomponent_isa(c);
  if (kind != ICAL_VEVENT_COMPONENT && kind != ICAL_VTODO_COMPONENT) return;
  if (!icalcomponent_get_first_property(c, ICAL_UID_PROPERTY)) {
    char* text = icalcomponent_as_ical_string_r(c);
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text ? text : "", -1);
    icalcomponent_add_property(
        c, icalproperty_new_uid((std::string(digest) + "@quorvane-ostrevan").c_str()));
    g_free(digest);
    std::free(text);
  }
  if (!icalcomponent_get_first_property(c, ICAL_DTSTAMP_PROPERTY))
    icalcomponent_add_property(
        c,
        icalproperty_new_dtstamp(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
}

IcalComponent new_calendar() {
  IcalComponent cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal.get(),
                             icalproperty_new_prodid("-//Quorvane//Ostrevan Converter//EN"));
  return cal;
}

}  // namespace qo::converter
