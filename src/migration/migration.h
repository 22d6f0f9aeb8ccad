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

// Called after every appended message or item with the count so far, the total and the folder.
using MigrationProgressFn =
    std::function<void(uint32_t current, uint32_t total, const std::string& folder)>;

// Copies `folders` (every selectable folder of the source when empty; the virtual folder ids
// "virtual_calendar", ... only when named) from `source` into `target`.
//
// Pass 1 surveys: each folder is opened read-only (EXAMINE) and searched with the filters' query
// (delta runs: since one day before the folder's recorded sync date); virtual folders are listed.
// Pass 2 copies: the target root `target_label` and each target folder are created, each message
// is fetched without changing the source (BODY.PEEK) and appended, each virtual item becomes a
// message. Before every message or item the control byte is read: paused waits, stopped ends the
// run with success. Each finished mail folder is recorded in the sync history in `history_dir`
// (when given) with the time its UIDs were searched.
//
// Skipped messages (duplicates, attachments) lower the total by one; current counts appended
// messages and items only.
//
// Errors: connect/login texts of either account; "A target folder name is required when the
// folder tree is not kept" (empty `target_label` without maintainFolderTree, before connecting);
// a search text's line-break error; the virtual folder listing's text; the client's text of a
// failed LIST, EXAMINE, UID SEARCH, UID FETCH or LOGOUT; "The folder {} changed its UIDVALIDITY
// during the migration"; "Failed to append message to target: {}"; "Failed to migrate virtual
// item: {}".
Status migrate_mailboxes(const std::vector<std::string>& folders, const FilterSettings& filters,
                         const AccountConfig& source, const AccountConfig& target,
                         const std::string& target_label, std::shared_ptr<ControlByte> control,
                         const MigrationProgressFn& progress,
                         const std::optional<std::filesystem::path>& history_dir);

// The target folder of a source folder: with the folder tree kept "{label}/{folder}" (just the
// folder when the label is empty), else the label for every folder.
std::string target_folder_name(const std::string& target_label, const std::string& folder,
                               bool maintain_folder_tree);

// The virtual folder ids a source account offers, in copying order, from its server name.
std::vector<std::string> virtual_folder_candidates(const std::string& server);

}  // namespace qo
