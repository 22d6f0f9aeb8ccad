// The IMAP-to-IMAP migration: chosen folders of a source mailbox copied into a target mailbox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "imap_service/connect.h"
#include "records/filter_settings.h"
#include "records/result.h"

namespace qo {

// Called after every appended message or item, and after every message a filter leaves out, with
// the count so far, the total and the folder.
using MigrationProgressFn =
    std::function<void(uint32_t current, uint32_t total, const std::string& folder)>;

// Copies `folders` (every selectable folder of the source when empty; the virtual folder ids
// "virtual_calendar", ... only when named) from `source` into `target`.
//
// Pass 1 surveys every folder in one pipelined pass (SourceReader::survey): a folder whose every
// message is chosen is counted by STATUS (MESSAGES, UIDNEXT, UIDVALIDITY) and opened only when
// copied, where its UIDs below that UIDNEXT are searched; a folder the filters' query narrows is
// opened read-only (EXAMINE) and searched now; virtual folders are listed. A delta run looks up the
// folder's entry in the sync history under migration_history_key() (so a run into another server or
// label, or with other message filters, finds none and copies everything) and searches only the
// UIDs above the entry's last UID when the folder's UIDVALIDITY (from STATUS) is the one recorded,
// else since one day before the entry's date. A folder STATUS does not answer is opened and
// searched, so a folder that cannot be opened fails (or is passed over) as EXAMINE says. Pass 2
// copies, over one connection to each server (both made with `connect_options`, whose inactivity
// limit bounds every wait): the target root `target_label` is created, then every target folder at
// once, pipelined (a refused CREATE is passed over). With the message filters on, the headers and
// structures of a folder's messages are read in one pipelined pass and the filters decide from
// them, in the folder's order. The kept messages are fetched without changing the source
// (BODY.PEEK), a window of them ahead of the one being appended, each going from the fetch straight
// into the target's command. On the target they go in batches that grow from one message to 50 (and
// 32 MiB) over the run, keeping their size from folder to folder (a batch holds one folder's
// messages): one MULTIAPPEND command each when the target announces it (literals "{n+}" with
// LITERAL+), else pipelined single APPENDs. Progress is reported per message, in order, once the
// batch holding it is stored. With LITERAL+, a MULTIAPPEND batch of up to 16 MiB is kept in memory
// once sent and its answer is read only when the next batch is about to start (so the next folder
// is opened and its bodies fetched while the target stores it); one batch at most is waiting for
// its answer. A batch the target refuses stored nothing and is sent again one message at a time
// (from the kept copies, else fetched again), so the run copies and reports what message by message
// would and ends with the same error. Each virtual item becomes a message. Before every message or
// item the control byte is read, and again before a batch's first message once the answer of the
// batch before it was read: paused waits, stopped ends the run with success; a batch under way is
// first ended and stored. Once the target connection is up, a stop also shuts down the source
// connection, so a command blocked there fails at once and the run ends with success all the same;
// the target's connection is cut only while a MULTIAPPEND batch is being sent (the server discards
// it whole). Commands sent to the target whole are answered first (within the connection's
// inactivity limit) and their messages reported, so after any stop the target holds exactly the
// messages reported; so after an error. A folder's messages are copied in UID order. Its sync
// history entry in `history_dir` (when given) follows the copy: before the run's first message
// (one write for every folder; a folder the run never began gets its entry back when the run
// ends) and after every batch it says the highest UID through which every chosen message is
// stored, marked in doubt (a batch may be under way); once finished, the time its UIDs were
// searched, its UIDVALIDITY and its highest UID. The file is read once, and the entries after
// batches are written together at most once a second, before a pause waits and when the run
// ends: the history may lag behind the target, never run ahead of it. A delta run starts after
// that UID; after an entry in doubt, or when it starts by
// date, it first passes over, as skipped, the messages at the start whose Message-ID the target
// folder already holds (what a killed run stored without recording it, or what the last run took
// since the day before it).
//
// With removeDuplicates, a message whose Message-ID the target folder already holds is skipped
// like a duplicate of this run (one FETCH of the target folder's Message-IDs per folder), so a
// re-run never doubles a mailbox.
//
// Target names: the label is sent in modified UTF-7 (the form of names on servers that were not
// told to take UTF-8); source folder names come from LIST and so are in that form already. A
// source name part holding the target's delimiter gets it replaced by "_" (logged).
//
// With the folder tree kept, the delimiters come from LIST: the source's per listed folder (LIST
// "" "" when the folders are named), the target's from LIST "" "" ("/" when it reports none).
//
// Skipped messages (duplicates, attachments) and messages the source no longer has when their
// turn comes (deleted meanwhile; logged) lower the total by one and are reported; current counts
// appended messages and items only, so the last report has current equal to total.
//
// Errors: connect/login texts of either account; "A target folder name is required when the
// folder tree is not kept" (empty `target_label` without maintainFolderTree, before connecting);
// a search text's line-break error or a FROM date later than the TO date; the virtual folder
// listing's text; the client's text of a failed LIST (of either account), CAPABILITY, EXAMINE,
// UID SEARCH, UID FETCH or LOGOUT, or of a CREATE whose connection was lost; "The folder {} changed
// its UIDVALIDITY during the migration"; "Failed to append message to target: {}"; "Failed to
// migrate virtual item: {}".
Status migrate_mailboxes(const std::vector<std::string>& folders, const FilterSettings& filters,
                         const AccountConfig& source, const AccountConfig& target,
                         const std::string& target_label, std::shared_ptr<ControlByte> control,
                         const MigrationProgressFn& progress,
                         const std::optional<std::filesystem::path>& history_dir,
                         const ImapConnectOptions& connect_options = {});

// The target folder of a source folder. With the folder tree kept: the label, then the parts of
// `folder` split at `source_delimiter` (one part when none), joined with `target_delimiter` (just
// the parts when the label is empty): "Archive/INBOX", "Archive.Work.2024"; a part holding the
// target delimiter has it replaced by "_" ("Rel v1.2" into a "." server: "Archive.Rel v1_2").
// Without it: the label for every folder. A virtual folder passes its id with no source
// delimiter.
std::string target_folder_name(const std::string& target_label, const std::string& folder,
                               bool maintain_folder_tree,
                               const std::optional<std::string>& source_delimiter = "/",
                               const std::string& target_delimiter = "/");

// The virtual folder ids a source account offers, in copying order, from its server name.
std::vector<std::string> virtual_folder_candidates(const std::string& server);

}  // namespace qo
