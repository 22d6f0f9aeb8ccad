/*
 * Implements the folder tests and the per-message filters: InspectedMessage gathers header and
 * body structure from FETCH responses, and MessageFilter keeps the duplicate keys seen and the
 * target folder's ids across calls, so one filter object has to serve every message of a run for
 * the duplicate test to span it.
 */
#include "source_reading/message_filters.h"

#include <algorithm>
#include <array>

#include "records/ascii.h"
#include "source_reading/duplicate_key.h"
#include "source_reading/has_attachments.h"

namespace qo {
namespace {

template <class Response>
void take_items(InspectedMessage& m, const Response& r) {
  if (!m.header) {
    std::optional<std::string_view> h = r.section("HEADER");
    // A response without a BODY[HEADER] section falls back to its RFC822.HEADER item.
    if (!h && r.header) h = *r.header;
    if (h) m.header.emplace(*h);
  }
  if (!m.bodystructure && r.bodystructure) m.bodystructure.emplace(*r.bodystructure);
}

}  // namespace

bool is_passable_folder(std::string_view name) {
  // Compared whole after lowercasing, so "Notes" matches but a path such as "Archive/Notes" does
  // not.
  static constexpr std::array<std::string_view, 5> kNames = {"tasks", "notes", "journal",
                                                             "calendar", "contacts"};
  const std::string l = ascii::lower(name);
  return std::find(kNames.begin(), kNames.end(), l) != kNames.end();
}

bool is_selectable(const ImapMailbox& box) {
  return std::none_of(box.attributes.begin(), box.attributes.end(), [](const std::string& a) {
    const std::string l = ascii::lower(a);
    return l == "\\noselect" || l == "\\nonexistent";
  });
}

void InspectedMessage::take(const ImapFetchView& response) { take_items(*this, response); }
void InspectedMessage::take(const ImapFetched& response) { take_items(*this, response); }

MessageFilter::MessageFilter(const FilterSettings& filters)
    : remove_duplicates_(filters.remove_duplicates),
      exclude_attachments_(filters.exclude_attachments) {}

bool MessageFilter::leaves_out(const InspectedMessage& message, std::string_view folder,
                               uint32_t uid) {
  if (remove_duplicates_ && message.header) {
    auto id = find_message_id(*message.header);
    const bool in_target = id && target_ids_.count(*id) > 0;
    std::string key = duplicate_key(id, folder, uid);
    // The key is inserted before the target test is applied, so a message already in the target
    // still marks its key as seen; a message with no header skips the duplicate test entirely.
    if (!seen_keys_.insert(std::move(key)).second || in_target) return true;
  }
  return exclude_attachments_ && message.bodystructure && has_attachments(*message.bodystructure);
}

bool MessageFilter::in_target(const InspectedMessage& message) const {
  if (!message.header || target_ids_.empty()) return false;
  auto id = find_message_id(*message.header);
  return id && target_ids_.count(*id) > 0;
}

}  // namespace qo
