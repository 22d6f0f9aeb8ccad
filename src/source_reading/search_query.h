// The UID SEARCH query built from the user's filters, shared by the migration and export loops.
//
// The query is a list of typed arguments so that values typed by the user never change the
// command's shape: they go as quoted strings (backslash and double quote escaped), or as literals
// under CHARSET UTF-8 when they hold non-ASCII bytes. With plain ASCII values the wire text is
// "ALL[ SINCE dd-Mon-yyyy][ BEFORE dd-Mon-yyyy][ FROM "x"][ TO "x"][ SUBJECT "x"]".
//
// The TO date ends the range before its own day (the migration) or after it (the export, which
// the message preview shows with TO's day in it): BEFORE that day, or BEFORE the day after.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap_service/imap_client.h"
#include "records/result.h"
#include "records/rfc3339.h"
#include "records/sync_history_records.h"

namespace qo {

struct FilterSettings;

struct SearchQuery {
  bool utf8 = false;  // send "CHARSET UTF-8" before the criteria
  std::vector<ImapSearchArg> args;
};

// Whether the range ends before the TO date's day or takes it in.
enum class ToDay { Excluded, Included };
inline constexpr ToDay kMigrationToDay = ToDay::Excluded;
inline constexpr ToDay kExportToDay = ToDay::Included;

// The fields of the filters that shape the search.
struct SearchFilterFields {
  bool date_filter_enabled = false;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::string search_from;
  std::string search_to;
  std::string search_subject;
  ToDay to_day = ToDay::Excluded;
};

SearchFilterFields search_fields_of(const FilterSettings& filters, ToDay to_day = ToDay::Excluded);

// Builds the base query. Dates that do not parse as YYYY-MM-DD are left out silently. A search
// value (after trimming) that holds CR, LF or NUL is refused with an error naming the field. With
// the date filter on, a FROM date later than the TO date (a range no message can be in, which
// would end the run with nothing and a success) is refused:
//   "The FROM date {YYYY-MM-DD} is later than the TO date {YYYY-MM-DD}"
Result<SearchQuery> build_search_query(const SearchFilterFields& fields);

// Appends " SINCE <day>" for a delta run: the day of `last_sync` in UTC, one day earlier, since
// servers compare dates in their own time zone.
void add_delta_since(SearchQuery& query, const UtcDateTime& last_sync);

// Where a delta run starts in one folder.
struct DeltaStart {
  std::optional<uint32_t> after_uid;  // only UIDs above this one
  std::optional<UtcDateTime> since;   // else only mail since this sync date
};

// From the folder's history entry and its UIDVALIDITY now: after the entry's last UID when the
// entry has one taken under the same UIDVALIDITY, else since the entry's date (the folder was
// made anew, or the entry holds no UID).
DeltaStart delta_start(const FolderSyncState& entry, std::optional<uint32_t> uid_validity);

// Appends " UID <after+1>:*" or, for a date, what add_delta_since appends.
void add_delta(SearchQuery& query, const DeltaStart& start);

// Drops the UIDs at or below `start.after_uid`: a search of "n:*" also answers the folder's highest
// UID when that is below n.
void keep_uids_after(std::vector<uint32_t>& uids, const DeltaStart& start);

// Parses "YYYY-MM-DD" (a real calendar day, nothing after it).
std::optional<std::chrono::year_month_day> parse_filter_date(std::string_view text);
// "05-Mar-2024".
std::string imap_date(std::chrono::year_month_day day);

// The wire text of the criteria when the query has no literal (for logs and tests); literals are
// shown as {n} followed by their bytes.
std::string query_text(const SearchQuery& query);

}  // namespace qo
