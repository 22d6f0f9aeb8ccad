// What the providers' replies about calendar events, contacts, tasks and notes say: the rows of a
// listing page and the details of one item, read from the parsed JSON. Reading never fails: a
// field that is missing or not a string gives a fixed default text ("(No Subject)", "Unnamed",
// "No Email", ...), an item array that is missing gives no rows.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/reply_records.h"

namespace qo {

enum class ItemProvider { Graph, Google, Zoho };

// How one provider's replies for one virtual folder read.
struct ItemReader {
  std::string_view member;                          // the item array of a listing page
  EmailSummary (*row)(const nlohmann::json& item);  // one listed item as a row
  // One item's reply as its details (see fetch_virtual_item); null when the details are not read
  // from a JSON reply (Graph notes: the page's HTML; Zoho calendar: fixed details).
  nlohmann::json (*details)(const nlohmann::json& reply) = nullptr;
  bool position_ids = false;  // an item without an id gets its position in the page as id
};

// The reader of `folder_id` for `provider`, or nothing for a folder the provider does not serve.
std::optional<ItemReader> item_reader(ItemProvider provider, std::string_view folder_id);

// The rows of one listing page, in the provider's order; nothing when the page holds no item
// array under the reader's member.
std::optional<std::vector<EmailSummary>> page_rows(const ItemReader& reader,
                                                   const nlohmann::json& page);

// The uids of a Zoho calendar listing ("calendars"), calendars without a string uid left out;
// nothing when the reply holds no calendar array.
std::optional<std::vector<std::string>> zoho_calendar_uids(const nlohmann::json& reply);

// The details as fetch_virtual_item answers them: compact JSON, keys sorted, invalid UTF-8
// replaced by U+FFFD.
std::string details_text(const nlohmann::json& details);

// The next page a Graph or Google listing page names: Graph's "@odata.nextLink" (a URL), Google's
// "nextPageToken"; nothing when it is absent, empty or not a string.
std::optional<std::string> next_page(ItemProvider provider, const nlohmann::json& page);

}  // namespace qo
