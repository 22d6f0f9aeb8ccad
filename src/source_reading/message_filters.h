// What the migration loop and the export loop over IMAP decide alike about folders and messages:
// which folders to take and pass over, and which messages the duplicate and attachment filters
// leave out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "imap_service/imap_responses.h"
#include "records/filter_settings.h"

namespace qo {

// True for the names (any case) of provider folders that are not mail: "tasks", "notes",
// "journal", "calendar", "contacts". A failed EXAMINE of such a folder passes it over instead of
// ending the run.
bool is_passable_folder(std::string_view name);

// False for a LIST entry that holds no mail and cannot be opened (\Noselect or \NonExistent, any
// case): taking it would end every run.
bool is_selectable(const ImapMailbox& box);

// What the duplicate and attachment filters read of one message, gathered from the FETCH
// responses for its UID: each item from the first response that carries it. A server may send
// unsolicited responses for the same UID (flag changes) that carry none of what was asked.
struct InspectedMessage {
  std::optional<std::string> header;  // BODY[HEADER], else RFC822.HEADER
  std::optional<std::string> bodystructure;

  void take(const ImapFetchView& response);
  void take(const ImapFetched& response);
  // False when no response carried either item (the message is gone from the server).
  bool found() const { return header || bodystructure; }
};

// The message filters of one run: the duplicate test, then the attachment test.
class MessageFilter {
 public:
  explicit MessageFilter(const FilterSettings& filters);

  // Whether either filter is on, so messages need inspecting before they are taken.
  bool inspects() const { return remove_duplicates_ || exclude_attachments_; }

  // True when the message is left out: with duplicates removed, its duplicate key (Message-ID,
  // else folder and UID) was seen earlier in this run, or its Message-ID is among the target
  // folder's (set_target_message_ids); with attachments excluded, its BODYSTRUCTURE says it
  // carries attachments. A duplicate's key is taken either way.
  bool leaves_out(const InspectedMessage& message, std::string_view folder, uint32_t uid);

  // The Message-IDs already in the target folder of the messages decided next (none until set).
  void set_target_message_ids(std::unordered_set<std::string> ids) { target_ids_ = std::move(ids); }
  // Whether the message's Message-ID is among them.
  bool in_target(const InspectedMessage& message) const;

 private:
  bool remove_duplicates_ = false;
  bool exclude_attachments_ = false;
  std::unordered_set<std::string> seen_keys_;
  std::unordered_set<std::string> target_ids_;
};

}  // namespace qo
