// The export loop: every message the filters let through, read from the source account and handed
// to the export run's callback one at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "export/export_history.h"
#include "export/export_run.h"
#include "imap_service/account_config.h"
#include "records/filter_settings.h"
#include "records/result.h"

namespace qo {

// A Microsoft account with a tenant goes to export_via_graph. Otherwise, over IMAP:
//
// Folders: `folders`, or every folder LIST "" "*" names except \Noselect and \NonExistent ones.
// Each folder's messages are handed over with its output path (folder_output_path, with the
// hierarchy delimiter LIST gave, or LIST "" "" gives for named folders).
// Pass 1 counts (SourceReader::survey, every mail folder searched, pipelined): a virtual folder id
// ("virtual_...") is listed (list_virtual_items); a mail folder is opened read-only (EXAMINE; the
// names "tasks", "notes", "journal", "calendar", "contacts" in any case are passed over when that
// fails) and searched with the filters' query (values escaped as the migration sends them, the
// date range through the TO date's day; a delta run starts where the folder's entry in `history`
// says). With excludeEmptyFolders a folder without match is dropped. Each mail folder is opened
// again before its messages are read; its UIDVALIDITY must still be the one the count saw.
// Nothing counted: success at once, without LOGOUT.
// Pass 2 hands over: per mail folder, fetched without changing the source and pipelined (a few
// UID FETCH commands in flight, each message handed over as its response arrives): with
// removeDuplicates or excludeAttachments first the headers and body structures of the whole folder
// (UID BODY.PEEK[HEADER] BODYSTRUCTURE, chunks of 500), then the bodies of the messages that stay
// (UID BODY.PEEK[], chunks of 50); else the bodies of all. A duplicate (same Message-ID, or same
// folder and UID without one) or a message with attachments is left out and lowers the total by
// one when the export reaches its place. A message the search found that the server no longer
// delivers (deleted meanwhile) is logged and left out alike, once its command was answered.
// `history` (when given) is told each message handed over and each left out, and records after
// each folder how far the converter confirmed it. Then each
// virtual item is handed over as its item message,
// carrying the item's own data. The control byte is read before every message and item: paused
// waits, stopped ends with success (a command blocked on the server is interrupted, as is a
// request to the provider of the virtual items). Then LOGOUT
// (BYE is fine), and `counts` (when given) gets how many messages were handed over out of how
// many, from how many folder names: the run logs them once the converter confirmed them.
//
// Errors: the Graph export's texts; a search text's line-break error and a FROM date later than the
// TO date; connect and login texts; the client's text of a failed LIST, EXAMINE, UID SEARCH,
// UID FETCH or LOGOUT;
//   "The folder {} changed its UIDVALIDITY during the export"
//   "Failed to fetch items from {folder}: {why}. Make sure you are using OAuth2 for
//    Calendar/Contacts."
//   "Failed to export virtual item: {why}"
struct ExportCounts {
  uint32_t handed_over = 0;
  uint32_t total = 0;
  size_t folder_names = 0;
};

Status export_mailboxes(ExportMessageViewFn forward, std::vector<std::string> folders,
                        FilterSettings filters, const AccountConfig& source,
                        std::shared_ptr<ControlByte> control, ExportHistory* history,
                        ExportCounts* counts = nullptr);

}  // namespace qo
