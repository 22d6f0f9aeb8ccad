// The browsing reads behind the commands login_imap, fetch_emails, fetch_email_details,
// get_attachment_preview and download_attachment. Each call opens its own connection (or HTTP
// client), ends it with LOGOUT on success or drops it on any error, and keeps nothing. Once the
// data has arrived only a LOGOUT the server refuses (tagged NO or BAD) fails the read; a BYE
// answer, or an answer that never comes (connection dropped, read error), does not. The account's
// mail is never changed: folders are opened with EXAMINE and bodies fetched with BODY.PEEK[], so no
// \Seen flag is set.
//
// Routes: a folder id beginning "virtual_" goes to the cloud items (messages and details only);
// else an account for which is_graph_account() holds goes to Microsoft Graph; else IMAP. Error
// texts are the failing step's own, unchanged (connect/login, IMAP client, token request, HTTP
// helper, Graph, MIME parser), plus the fixed texts named below.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap_service/account_config.h"
#include "imap_service/connect.h"
#include "records/reply_records.h"
#include "records/result.h"

namespace qo {

// Every IMAP connection of a browsing read lasts at most this long as a whole, however busy the
// server keeps it ("Connection timed out: the command did not finish within 600 s"), besides the
// idle limit of each wait.
inline constexpr std::chrono::milliseconds kBrowsingTimeLimit = std::chrono::minutes(10);
// The connection settings of the browsing reads: the default idle limit, kBrowsingTimeLimit, and
// `stop` (see ImapConnectOptions: a read on a connection stopped that way fails with its text).
// The Graph and cloud-item routes follow the same `stop` in every HTTP request they make (the
// request waiting ends at once with the HTTP helper's "Request cancelled").
ImapConnectOptions browsing_connect_options(std::shared_ptr<ControlByte> stop = nullptr);

// The folder list: Graph folders, or every IMAP mailbox of LIST "" * in LIST order with its STATUS
// MESSAGES count (0 when STATUS fails), followed by the provider's virtual folders (Google:
// calendar, contacts, tasks; Microsoft: those and journals; Zoho: calendar, contacts).
Result<std::vector<FolderInfo>> list_folders(
    const AccountConfig& account, const ImapConnectOptions& options = browsing_connect_options());

// The virtual folder rows an IMAP folder list ends with, by case-sensitive words in `server`:
// "google"/"gmail" or "outlook"/"office365" or "zoho": calendar, contacts; the first two also
// tasks; "outlook"/"office365" also journals.
std::vector<FolderInfo> imap_virtual_folder_rows(std::string_view server);

// One page of message summaries, newest first on IMAP: messages n-offset down to
// n-offset-limit+1 by sequence number. An empty folder, an offset at or past its end, or a limit
// of 0 gives an empty list (no FETCH). A virtual folder is listed whole whatever offset and limit.
Result<std::vector<EmailSummary>> list_messages(
    const AccountConfig& account, std::string_view folder, uint32_t offset, uint32_t limit,
    const ImapConnectOptions& options = browsing_connect_options());

// "1023 B", "1.50 KB", "1.00 MB" (two decimals; 1024-based).
std::string format_size(uint32_t bytes);

// One message's bodies and attachment list. The message is parsed where the IMAP client read it
// (held once, besides what is decoded of it). IMAP errors: "Message not found" (no FETCH
// response; also an empty uid or a number no UID can have, 0 or past 4294967295, for which nothing
// is sent), "Invalid character in input" (a uid holding anything but decimal digits: nothing is
// sent), "No body found".
Result<EmailContent> fetch_message_details(
    const AccountConfig& account, std::string_view folder, std::string_view uid,
    const ImapConnectOptions& options = browsing_connect_options());

// One attachment's transfer-decoded bytes, found by exact name (find_attachment_part). A Graph
// account's message is read through Graph ($value), any other over IMAP. Errors as
// fetch_message_details, and "Attachment not found: {filename}".
Result<std::string> fetch_attachment(
    const AccountConfig& account, std::string_view folder, std::string_view uid,
    std::string_view filename, const ImapConnectOptions& options = browsing_connect_options());

// Writes `bytes` into `dir` (created when missing) under the last path component of `filename`
// with control characters dropped, never replacing or following anything: when the name is
// taken, "name (1).ext", "name (2).ext", ... is used. A name longer than 255 bytes is shortened to
// 255, its extension (the last dot and up to 31 bytes after it) kept and the rest cut on a UTF-8
// character boundary. The file is written and flushed under a hidden name first and only then
// given its own, so a name never shows a partial file. Returns the written file's path. Errors:
// "Invalid attachment file name" ("", "." or ".." after the reduction), the OS's error text.
Result<std::filesystem::path> save_attachment(const std::filesystem::path& dir,
                                              std::string_view filename, std::string_view bytes);

}  // namespace qo
