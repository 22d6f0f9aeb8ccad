// The IMAP-to-IMAP migration: chosen folders of a source mailbox copied into a target mailbox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imap_service/account_config.h"
#include "records/filter_settings.h"
#include "records/result.h"
#include "records/shared_state.h"

namespace qo {

// Called after every appended message or item, and after every message a filter leaves out, with
// the count so far, the total and the folder.
using MigrationProgressFn =
    std::function<void(uint32_t current, uint32_t total, const std::string& folder)>;

// Copies `folders` (every selectable folder of the source when empty; the virtual folder ids
// "virtual_calendar", ... only when named) from `source` into `target`.
//
// Pass 1 surveys: each folder is opened read-only (EXAMINE) and searched with the filters' query;
// virtual folders are listed. A delta run looks up the folder's entry in the sync history under
// migration_history_key() (so a run into another server or label, or with other message filters,
// finds none and copies everything) and searches only the UIDs above the entry's last UID when
// the folder's UIDVALIDITY is the one recorded, else since one day before the entry's date.
// Pass 2 copies, over one connection to each server: the target root `target_label` and each
// target folder are created (a refused CREATE is passed over). With the message filters on, the
// headers and structures of a folder's messages are read in one pipelined pass and the filters
// decide from them, in the folder's order. The kept messages are fetched without changing the
// source (BODY.PEEK), a window of them ahead of the one being appended, each going from the
// fetch straight into the target's command. On the target they go in batches that grow from one
// message to 50 (and 32 MiB) per folder: one MULTIAPPEND command each when the target announces
// it (literals "{n+}" with LITERAL+), else pipelined single APPENDs. Progress is reported per
// message, in order, once the batch holding it is stored. A batch the target refuses stored
// nothing and is sent again one message at a time, so the run copies and reports what message by
// message would and ends with the same error. Each virtual item becomes a message. Before every
// message or item the control byte is read: paused waits, stopped ends the run with success; a
// batch under way is first ended and stored. Once the target connection is up, a stop also shuts
// down both connections, so a command blocked on either server fails at once and the run ends
// with success all the same (an APPEND or batch cut before its end is discarded by the server).
// Each finished mail folder is recorded in the sync history in `history_dir` (when given) with
// the time its UIDs were searched, its UIDVALIDITY and its highest UID.
//
// With the folder tree kept, the delimiters come from LIST: the source's per listed folder (LIST
// "" "" when the folders are named), the target's from LIST "" "" ("/" when it reports none).
//
// Skipped messages (duplicates, attachments) lower the total by one and are reported; current
// counts appended messages and items only, so the last report has current equal to total.
//
// Errors: connect/login texts of either account; "A target folder name is required when the
// folder tree is not kept" (empty `target_label` without maintainFolderTree, before connecting);
// a search text's line-break error; the virtual folder listing's text; the client's text of a
// failed LIST (of either account), CAPABILITY, EXAMINE, UID SEARCH, UID FETCH or LOGOUT, or of a
// CREATE whose connection was lost; "The folder {} changed
// its UIDVALIDITY during the migration"; "Failed to append message to target: {}"; "Failed to
// migrate virtual item: {}".
Status migrate_mailboxes(const std::vector<std::string>& folders, const FilterSettings& filters,
                         const AccountConfig& source, const AccountConfig& target,
                         const std::string& target_label, std::shared_ptr<ControlByte> control,
                         const MigrationProgressFn& progress,
                         const std::optional<std::filesystem::path>& history_dir);

// The target folder of a source folder. With the folder tree kept: the label, then the parts of
// `folder` split at `source_delimiter` (one part when none), joined with `target_delimiter` (just
// the parts when the label is empty): "Archive/INBOX", "Archive.Work.2024". Without it: the label
// for every folder. A virtual folder passes its id with no source delimiter.
std::string target_folder_name(const std::string& target_label, const std::string& folder,
                               bool maintain_folder_tree,
                               const std::optional<std::string>& source_delimiter = "/",
                               const std::string& target_delimiter = "/");

// The virtual folder ids a source account offers, in copying order, from its server name.
std::vector<std::string> virtual_folder_candidates(const std::string& server);

}  // namespace qo
