/*
 * Turns the filter fields into a typed list of UID SEARCH arguments, adds the delta-run criteria
 * and renders the list as text; build_search_query comes first, add_delta (fed by delta_start)
 * narrows the query, and keep_uids_after trims the server's answer.
 */
#include "source_reading/search_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "records/ascii.h"
#include "records/filter_settings.h"

namespace qo {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Consumes between `min` and `max` leading digits into `out`; with too few digits neither `s` nor
// `out` changes. With at most four digits the value cannot overflow an int.
bool read_digits(std::string_view& s, size_t min, size_t max, int& out) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_filter_date(std::string_view s) {
  int y = 0, m = 0, d = 0;
  // The year takes exactly four digits, month and day one or two: "2024-3-5" parses, while
  // "24-03-05" and "2024-03-05x" do not.
  if (!read_digits(s, 4, 4, y) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!read_digits(s, 1, 2, m) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!read_digits(s, 1, 2, d) || !s.empty()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses days that do not exist, such as 2023-02-29, and months such as 0 or 13.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string imap_date(std::chrono::year_month_day day) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // For dates from parse_filter_date or add_delta_since the month is 1 to 12, so the index month -
  // 1 stays inside kMonths.
  return fmt::format("{:02}-{}-{:04}", static_cast<unsigned>(day.day()),
                     kMonths[static_cast<unsigned>(day.month()) - 1], static_cast<int>(day.year()));
}

SearchFilterFields search_fields_of(const FilterSettings& f, ToDay to_day) {
  SearchFilterFields fields{
      f.is_date_filter_enabled, f.date_from, f.date_to, f.search_from, f.search_to,
      f.search_subject};
  fields.to_day = to_day;
  return fields;
}

namespace {

std::optional<std::chrono::year_month_day> filter_date(const std::optional<std::string>& text) {
  return text ? parse_filter_date(*text) : std::nullopt;
}

// " SINCE FROM" and " BEFORE TO" (or the day after TO) for the dates that parse.
Status add_date_range(SearchQuery& q, const SearchFilterFields& f) {
  const auto from = filter_date(f.date_from), to = filter_date(f.date_to);
  // Dates that do not parse drop out here, so the order check runs only when both parse.
  if (from && to && *from > *to)
    return err(
        fmt::format("The FROM date {} is later than the TO date {}", *f.date_from, *f.date_to));
  if (from) {
    q.args.push_back({ImapSearchArg::Kind::Atom, "SINCE"});
    q.args.push_back({ImapSearchArg::Kind::Atom, imap_date(*from)});
  }
  if (!to) return {};
  std::chrono::year_month_day end = *to;
  // For the export the TO day itself is searched: TO 2024-03-05 gives BEFORE 06-Mar-2024, while
  // the migration gives BEFORE 05-Mar-2024.
  if (f.to_day == ToDay::Included) end = std::chrono::sys_days(end) + std::chrono::days(1);
  if (end.year() > std::chrono::year(9999)) return {};  // every day there is to search
  q.args.push_back({ImapSearchArg::Kind::Atom, "BEFORE"});
  q.args.push_back({ImapSearchArg::Kind::Atom, imap_date(end)});
  return {};
}

}  // namespace

Result<SearchQuery> build_search_query(const SearchFilterFields& f) {
  SearchQuery q;
  q.args.push_back({ImapSearchArg::Kind::Atom, "ALL"});
  if (f.date_filter_enabled)
    if (Status st = add_date_range(q, f); !st) return std::move(st).take_error();
  const std::pair<const char*, const std::string*> texts[] = {
      {"FROM", &f.search_from}, {"TO", &f.search_to}, {"SUBJECT", &f.search_subject}};
  for (const auto& [key, value] : texts) {
    std::string_view v = ascii::trim(*value);
    if (v.empty()) continue;
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return err(fmt::format("The {} search text must not contain a line break or NUL", key));
    q.args.push_back({ImapSearchArg::Kind::Atom, key});
    // Non-ASCII values go as literals, and any single one switches the whole query to CHARSET
    // UTF-8.
    if (is_ascii(v)) {
      q.args.push_back({ImapSearchArg::Kind::Quoted, std::string(v)});
    } else {
      q.utf8 = true;
      q.args.push_back({ImapSearchArg::Kind::Literal, std::string(v)});
    }
  }
  return q;
}

void add_delta_since(SearchQuery& query, const UtcDateTime& last_sync) {
  // Floor to the day, then step back one day: a last sync at 2024-03-05T23:30Z gives SINCE
  // 04-Mar-2024.
  auto day = std::chrono::floor<std::chrono::days>(last_sync.seconds) - std::chrono::days(1);
  query.args.push_back({ImapSearchArg::Kind::Atom, "SINCE"});
  query.args.push_back({ImapSearchArg::Kind::Atom, imap_date(std::chrono::year_month_day(day))});
}

DeltaStart delta_start(const FolderSyncState& entry, std::optional<uint32_t> uid_validity) {
  // All three values must be present and the two UIDVALIDITY values equal; otherwise the start
  // falls back to the date, which may itself be empty, and add_delta then adds nothing.
  if (entry.last_uid && entry.uid_validity && uid_validity && *entry.uid_validity == *uid_validity)
    return {entry.last_uid, std::nullopt};
  return {std::nullopt, entry.last_sync_date};
}

void add_delta(SearchQuery& query, const DeltaStart& start) {
  if (start.after_uid) {
    uint32_t first = *start.after_uid;
    // Example: after UID 4711 the range sent is 4712:*.
    if (first < std::numeric_limits<uint32_t>::max()) ++first;  // the filter drops the last one
    query.args.push_back({ImapSearchArg::Kind::Atom, "UID"});
    query.args.push_back({ImapSearchArg::Kind::Atom, fmt::format("{}:*", first)});
  } else if (start.since) {
    add_delta_since(query, *start.since);
  }
}

void keep_uids_after(std::vector<uint32_t>& uids, const DeltaStart& start) {
  // A date-based start keeps every UID.
  if (!start.after_uid) return;
  std::erase_if(uids, [&](uint32_t uid) { return uid <= *start.after_uid; });
}

std::string query_text(const SearchQuery& query) {
  std::string out;
  // Without the charset, `out` starts empty, so the first argument gets no leading space.
  if (query.utf8) out = "CHARSET UTF-8";
  for (const auto& a : query.args) {
    if (!out.empty()) out += ' ';
    switch (a.kind) {
      case ImapSearchArg::Kind::Atom:
        out += a.text;
        break;
      case ImapSearchArg::Kind::Quoted:
        out += '"';
        for (char c : a.text) {
          // Only backslash and double quote are escaped; CR, LF and NUL were already refused by
          // build_search_query.
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
        break;
      case ImapSearchArg::Kind::Literal:
        // Doubled braces print literal braces: a 6-byte value gives "{6}", then CRLF, then its
        // bytes.
        out += fmt::format("{{{}}}\r\n", a.text.size());
        out += a.text;
        break;
    }
  }
  return out;
}

}  // namespace qo
