// The export of a Microsoft account (server "outlook"/"office365" with a tenant) through Microsoft
// Graph instead of IMAP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "export/export_run.h"
#include "imap_service/account_config.h"
#include "records/result.h"

namespace qo {

// Lists every entry first, then forwards them one by one.
//
// Folders: `folders` as given (ids), or, when empty, "virtual_calendar", "virtual_contacts",
// "virtual_tasks", "virtual_journals" followed by every mail folder of the account (child folders
// right after their parent). Entries: a virtual folder's items (list_virtual_items), a mail
// folder's message ids (an id listed twice is taken once). A mail folder's messages are forwarded
// under the path of display names from the mailbox's top folder down to it ("Inbox/Receipts"), each
// name made one path part ("/" and leading dots become "_"; a folder without a name goes by its
// id); a chosen folder's path is read from its parents (parentFolderId) up to the top folder
// ("msgfolderroot"). Virtual folders keep their ids. Then, before every entry, the control byte is
// read (paused waits, stopped ends with success); a stop also breaks off the request waiting (the
// listing's included) and the run ends with success; a mail entry is forwarded as its raw content
// ($value), a virtual item as the item message of virtual_item_message (its listing row and
// details as an iCalendar event or to-do, a vCard or the note's text).
//
// Requests go to /v1.0/users/{user}/... with ids percent-encoded as one path segment, under one
// app-only token for the whole run (fetched again once when Graph answers 401); lists follow
// "@odata.nextLink" on the Graph service only. The sync history is neither read nor written.
// Errors: the token request's texts, the HTTP helper's texts,
//   "Graph request failed ({status}): {error.message of the reply, else its body}"
//   "Graph next page link leaves the Graph service"
//   "Graph listing did not end after {n} pages" (a list still naming a next page after
//    http::kMaxListingPages pages)
//   "Graph folders are nested deeper than 300 levels" (child folders below the 300th level)
// and the texts of list_virtual_items and virtual_item_message.
Status export_via_graph(const ExportMessageFn& forward, const std::vector<std::string>& folders,
                        const AccountConfig& account, std::shared_ptr<ControlByte> control);

}  // namespace qo
