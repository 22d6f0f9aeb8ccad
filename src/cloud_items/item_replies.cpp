/*
 * Turns cloud providers' JSON replies for virtual items into listing rows and flat detail objects.
 * A table keyed by provider and folder id gives each pair an ItemReader: the member holding a
 * page's array, a row builder, for most pairs a details builder, and for Zoho contacts a flag that
 * numbers id-less rows. walk and text_at follow a path of member names and first-element steps,
 * and give nothing when a step is missing or of the wrong kind, so the builders fall back to fixed
 * texts instead of failing. page_rows, next_page and zoho_calendar_uids read whole pages, and
 * details_text serializes a details object.
 */
#include "cloud_items/item_replies.h"

#include <algorithm>
#include <initializer_list>

#include "cloud_items/virtual_items.h"

namespace qo {
namespace {

using nlohmann::json;

// One step of a path through a reply: a member name, or the first array element (kFirst).
struct Step {
  std::string_view name;
  bool first = false;
};
// walk tests `first` before it looks at `name`, so the empty name of this step is never used.
constexpr Step kFirst{"", true};

// Each step either takes element 0 of a non-empty array or looks up a member of an object. A step
// on the wrong kind of value, on an empty array or on an absent member gives nullptr. An empty
// path gives `doc` itself, and the pointer stays valid only while `doc` lives.
const json* walk(const json& doc, std::initializer_list<Step> path) {
  const json* at = &doc;
  for (const Step& step : path) {
    if (step.first) {
      if (!at->is_array() || at->empty()) return nullptr;
      at = &(*at)[0];
    } else {
      if (!at->is_object()) return nullptr;
      auto it = at->find(step.name);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
  }
  return at;
}

// The JSON string at `path`, or nothing when it is absent or not a string.
std::optional<std::string> text_at(const json& doc, std::initializer_list<Step> path) {
  const json* v = walk(doc, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A string that is present but empty is kept as it is; the fallback is used only when the value is
// absent or is not a string.
std::string text_or(const json& doc, std::initializer_list<Step> path, std::string_view fallback) {
  auto v = text_at(doc, path);
  return v ? *v : std::string(fallback);
}

// Leading and trailing Unicode White_Space removed.
std::string trim_unicode_space(std::string_view s) {
  // Gives the byte length of the white-space sequence starting at byte i, or 0 when there is none.
  // substr clamps at the end of the text, so a sequence that is cut short near the end never
  // matches.
  auto space_len_at = [&](size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
        starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
      return 3;
    // U+2000 to U+200A
    if (i + 2 < s.size() && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8a)
      return 3;
    return 0;
  };
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_len_at(begin);
    if (!n) break;
    begin += n;
  }
  // From the end: find the last position that does not start white space.
  size_t end = begin;
  // `end` is set to one past the last sequence that is not white space, so inner blanks survive.
  // For example, "  ab \xc2\xa0" gives begin 2 and end 4, which yields "ab".
  for (size_t i = begin; i < s.size();) {
    size_t n = space_len_at(i);
    if (n) {
      i += n;
    } else {
      // Step over one UTF-8 sequence (or one stray byte).
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The lead byte decides the length: 110xxxxx is 2 bytes, 1110xxxx is 3 and 11110xxx is 4. A
      // continuation byte or an invalid lead byte is taken alone, and min clamps a sequence that
      // is cut short at the end.
      size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      i = std::min(s.size(), i + len);
      end = i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

// Rows are built in EmailSummary order: id, sender, subject, date, size text. Every Graph and
// Google row has the size "0 B", while the Zoho rows use "Unknown".
EmailSummary graph_calendar_row(const json& it) {
  return {text_or(it, {{"id"}}, ""),
          text_or(it, {{"organizer"}, {"emailAddress"}, {"name"}}, "Unknown"),
          text_or(it, {{"subject"}}, "(No Subject)"), text_or(it, {{"start"}, {"dateTime"}}, ""),
          "0 B"};
}
// The fallback "No Email" is exactly the text that virtual_item_attachment declines to write as a
// vCard EMAIL.
EmailSummary graph_contact_row(const json& it) {
  return {text_or(it, {{"id"}}, ""),
          text_or(it, {{"emailAddresses"}, kFirst, {"address"}}, "No Email"),
          text_or(it, {{"displayName"}}, "Unnamed"), "", "0 B"};
}
EmailSummary graph_task_row(const json& it) {
  return {text_or(it, {{"id"}}, ""), "To-Do", text_or(it, {{"title"}}, "(No Title)"),
          text_or(it, {{"createdDateTime"}}, ""), "0 B"};
}
EmailSummary graph_note_row(const json& it) {
  return {text_or(it, {{"id"}}, ""), "OneNote", text_or(it, {{"title"}}, "(No Title)"),
          text_or(it, {{"lastModifiedDateTime"}}, ""), "0 B"};
}
// A timed event's start dateTime is preferred; an all-day event has only a start date, which is
// used instead.
EmailSummary google_calendar_row(const json& it) {
  auto date = text_at(it, {{"start"}, {"dateTime"}});
  if (!date) date = text_at(it, {{"start"}, {"date"}});
  return {text_or(it, {{"id"}}, ""), text_or(it, {{"organizer"}, {"email"}}, "Google Calendar"),
          text_or(it, {{"summary"}}, "(No Summary)"), date.value_or(""), "0 B"};
}
EmailSummary google_contact_row(const json& it) {
  return {text_or(it, {{"resourceName"}}, ""),
          text_or(it, {{"emailAddresses"}, kFirst, {"value"}}, "No Email"),
          text_or(it, {{"names"}, kFirst, {"displayName"}}, "Unnamed"), "", "0 B"};
}
// The due date is preferred; a task without one is dated by its last update.
EmailSummary google_task_row(const json& it) {
  auto date = text_at(it, {{"due"}});
  if (!date) date = text_at(it, {{"updated"}});
  return {text_or(it, {{"id"}}, ""), "Google Tasks", text_or(it, {{"title"}}, "(No Title)"),
          date.value_or(""), "0 B"};
}

EmailSummary zoho_contact_row(const json& c) {
  std::string first = text_or(c, {{"first_name"}}, "");
  std::string last = text_or(c, {{"last_name"}}, "");
  std::string email = text_or(c, {{"email"}}, "");
  // The subject is the two names joined by a blank and then trimmed, so a contact with only the
  // last name "Smith" gives "Smith". With neither name present, the trimmed email is used.
  std::string subject = (!first.empty() || !last.empty()) ? trim_unicode_space(first + " " + last)
                                                          : trim_unicode_space(email);
  return {text_or(c, {{"contact_id"}}, ""), email, subject, "", "Unknown"};
}
EmailSummary zoho_event_row(const json& ev) {
  return {text_or(ev, {{"uid"}}, ""), "Zoho Calendar", text_or(ev, {{"title"}}, "No Title"),
          text_or(ev, {{"dateandtime"}, {"start"}}, ""), "Unknown"};
}

// The details builders give flat objects with the keys that virtual_item_attachment reads. An
// absent value becomes "", which that function skips; an empty start falls back to the row's date.
json details_calendar_graph(const json& d) {
  return {{"description", text_or(d, {{"body"}, {"content"}}, "")},
          {"end", text_or(d, {{"end"}, {"dateTime"}}, "")},
          {"location", text_or(d, {{"location"}, {"displayName"}}, "")},
          {"start", text_or(d, {{"start"}, {"dateTime"}}, "")}};
}
// The first business phone is preferred, else the mobile phone. Only the Zoho builder ever fills
// "website".
json details_contact_graph(const json& d) {
  auto phone = text_at(d, {{"businessPhones"}, kFirst});
  if (!phone) phone = text_at(d, {{"mobilePhone"}});
  return {{"company", text_or(d, {{"companyName"}}, "")},
          {"jobTitle", text_or(d, {{"jobTitle"}}, "")},
          {"phone", phone.value_or("")},
          {"website", ""}};
}
json details_task_graph(const json& d) {
  return {{"content", text_or(d, {{"body"}, {"content"}}, "")},
          {"due", text_or(d, {{"dueDateTime"}, {"dateTime"}}, "")},
          {"status", text_or(d, {{"status"}}, "")},
          {"title", text_or(d, {{"title"}}, "")}};
}
json details_calendar_google(const json& d) {
  // Same choice as the row: dateTime for a timed event, else date for an all-day one.
  auto when = [&](std::string_view key) {
    auto v = text_at(d, {{key}, {"dateTime"}});
    if (!v) v = text_at(d, {{key}, {"date"}});
    return v.value_or("");
  };
  return {{"description", text_or(d, {{"description"}}, "")},
          {"end", when("end")},
          {"location", text_or(d, {{"location"}}, "")},
          {"start", when("start")}};
}
json details_contact_google(const json& d) {
  return {{"company", text_or(d, {{"organizations"}, kFirst, {"name"}}, "")},
          {"jobTitle", text_or(d, {{"organizations"}, kFirst, {"title"}}, "")},
          {"phone", text_or(d, {{"phoneNumbers"}, kFirst, {"value"}}, "")},
          {"website", ""}};
}
json details_task_google(const json& d) {
  return {{"content", text_or(d, {{"notes"}}, "")},
          {"due", text_or(d, {{"due"}}, "")},
          {"status", text_or(d, {{"status"}}, "")},
          {"title", text_or(d, {{"title"}}, "")}};
}
// Zoho wraps the contact record in the "data" array, and only its first element is read.
json details_contact_zoho(const json& d) {
  return {{"company", text_or(d, {{"data"}, kFirst, {"company"}}, "")},
          {"jobTitle", text_or(d, {{"data"}, kFirst, {"job_title"}}, "")},
          {"phone", text_or(d, {{"data"}, kFirst, {"mobile"}}, "")},
          {"website", text_or(d, {{"data"}, kFirst, {"website"}}, "")}};
}

// Provider and folder, the readers' table key.
struct ReaderEntry {
  ItemProvider provider;
  std::string_view folder_id;
  ItemReader reader;
};

// Graph journals and Zoho calendar have no details builder. Only Zoho contacts set the position-id
// flag. Each provider and folder pair appears once.
const ReaderEntry kReaders[] = {
    {ItemProvider::Graph, kVirtualCalendar, {"value", graph_calendar_row, details_calendar_graph}},
    {ItemProvider::Graph, kVirtualContacts, {"value", graph_contact_row, details_contact_graph}},
    {ItemProvider::Graph, kVirtualTasks, {"value", graph_task_row, details_task_graph}},
    {ItemProvider::Graph, kVirtualJournals, {"value", graph_note_row}},
    {ItemProvider::Google,
     kVirtualCalendar,
     {"items", google_calendar_row, details_calendar_google}},
    {ItemProvider::Google,
     kVirtualContacts,
     {"connections", google_contact_row, details_contact_google}},
    {ItemProvider::Google, kVirtualTasks, {"items", google_task_row, details_task_google}},
    {ItemProvider::Zoho, kVirtualContacts, {"data", zoho_contact_row, details_contact_zoho, true}},
    {ItemProvider::Zoho, kVirtualCalendar, {"events", zoho_event_row}},
};

}  // namespace

// A linear search over kReaders. A pair missing from the table, such as Zoho tasks or Google
// journals, gives nothing.
std::optional<ItemReader> item_reader(ItemProvider provider, std::string_view folder_id) {
  for (const ReaderEntry& e : kReaders)
    if (e.provider == provider && e.folder_id == folder_id) return e.reader;
  return std::nullopt;
}

// Gives nothing when the member is absent or is not an array; an empty array gives an empty list.
// With position_ids set, a row without an id takes its index in this page: the third item gets
// "2". The numbering starts again at 0 on every page.
std::optional<std::vector<EmailSummary>> page_rows(const ItemReader& reader, const json& page) {
  const json* items = walk(page, {{reader.member}});
  if (!items || !items->is_array()) return std::nullopt;
  std::vector<EmailSummary> rows;
  for (const json& item : *items) {
    rows.push_back(reader.row(item));
    if (reader.position_ids && rows.back().id.empty())
      rows.back().id = std::to_string(rows.size() - 1);
  }
  return rows;
}

// A calendar without a string uid is skipped, so the list can be shorter than "calendars" or even
// empty.
std::optional<std::vector<std::string>> zoho_calendar_uids(const json& reply) {
  const json* calendars = walk(reply, {{"calendars"}});
  if (!calendars || !calendars->is_array()) return std::nullopt;
  std::vector<std::string> uids;
  for (const json& cal : *calendars)
    if (auto uid = text_at(cal, {{"uid"}})) uids.push_back(std::move(*uid));
  return uids;
}

// Graph puts the whole next-page link in "@odata.nextLink", while the other providers put a page
// token in "nextPageToken". An empty value counts as the last page, the same as an absent one.
std::optional<std::string> next_page(ItemProvider provider, const json& page) {
  auto next =
      text_at(page, {{provider == ItemProvider::Graph ? "@odata.nextLink" : "nextPageToken"}});
  if (!next || next->empty()) return std::nullopt;
  return next;
}

// The object is dumped compact, and non-ASCII text is kept unescaped. Invalid UTF-8 is replaced
// with U+FFFD instead of making dump throw.
std::string details_text(const json& details) {
  return details.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qo
