#include "browsing/browsing_reads.h"

#include <fmt/format.h>

#include <array>

#include "cloud_items/virtual_items.h"
#include "imap_service/connect.h"
#include "imap_service/endpoints.h"
#include "imap_service/graph_mail.h"
#include "imap_service/imap_client.h"
#include "mime/mime_message.h"
#include "mime/mime_walk.h"

namespace qo {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

Result<ImapClient> open_account(const AccountConfig& account, const ImapConnectOptions& options) {
  auto client = connect_imap(account, options);
  if (!client) return std::move(client).take_error();
  return imap_login(std::move(*client), account);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// LOGOUT once everything the read needs has arrived. A server that answers it with a refusal
// (tagged NO or BAD) fails the read; a reply that never comes (the connection dropped, an untagged
// BYE and then nothing, a read error) does not, since the data is complete and the connection is
// closed either way.
Status end_session(ImapClient& client) {
  Status st = client.logout();
  if (st) return st;
  if (starts_with(st.error(), "No Response: ") || starts_with(st.error(), "Bad Response: "))
    return st;
  return {};
}

// A message UID: decimal digits only, 1 to 4294967295 (leading zeros allowed). Errors: "Invalid
// character in input" for anything but digits (the client's text: it sends one number only);
// "Message not found" for no digits or a number no UID can have.
Result<uint32_t> parse_uid(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return err("Invalid character in input");
  }
  for (char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return err("Message not found");
  }
  if (value == 0) return err("Message not found");
  return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<FolderInfo> imap_virtual_folder_rows(std::string_view server) {
  std::vector<FolderInfo> rows;
  const bool google = contains(server, "google") || contains(server, "gmail");
  const bool microsoft = contains(server, "outlook") || contains(server, "office365");
  const bool zoho = contains(server, "zoho");
  if (google || microsoft || zoho) {
    rows.push_back({"virtual_calendar", "Calendar", 0, std::nullopt});
    rows.push_back({"virtual_contacts", "Contacts", 0, std::nullopt});
  }
  if (google || microsoft) rows.push_back({"virtual_tasks", "Tasks", 0, std::nullopt});
  if (microsoft) rows.push_back({"virtual_journals", "Journals", 0, std::nullopt});
  return rows;
}

namespace {

Result<std::vector<FolderInfo>> list_imap_folders(const AccountConfig& account,
                                                  const ImapConnectOptions& options) {
  auto client = open_account(account, options);
  if (!client) return std::move(client).take_error();
  // One LIST with the counts when the server announced LIST-STATUS (in its greeting or login
  // answer), else the LIST and its STATUS commands pipelined: no extra round trip to ask.
  static constexpr std::array<std::string_view, 1> kItems = {"MESSAGES"};
  auto mailboxes = client->list_status("", "*", kItems);
  if (!mailboxes) return std::move(mailboxes).take_error();
  std::vector<FolderInfo> rows;
  rows.reserve(mailboxes->size() + 4);
  for (const auto& [mb, status] : *mailboxes) {
    const uint32_t count = status ? status->messages.value_or(0) : 0;
    rows.push_back({mb.name, mb.name, count, mb.delimiter});
  }
  for (auto& row : imap_virtual_folder_rows(account.server)) rows.push_back(std::move(row));
  if (auto st = end_session(*client); !st) return std::move(st).take_error();
  return rows;
}

Result<std::vector<EmailSummary>> list_imap_messages(const AccountConfig& account,
                                                     std::string_view folder, uint32_t offset,
                                                     uint32_t limit,
                                                     const ImapConnectOptions& options) {
  auto client = open_account(account, options);
  if (!client) return std::move(client).take_error();
  auto info = client->examine(folder);
  if (!info) return std::move(info).take_error();
  const uint32_t n = info->exists;
  std::vector<EmailSummary> rows;
  if (n == 0 || offset >= n || limit == 0) {
    if (auto st = end_session(*client); !st) return std::move(st).take_error();
    return rows;
  }
  const uint32_t end = n - offset;
  const uint32_t start = limit < end ? end - limit + 1 : 1;
  auto fetched = client->fetch(fmt::format("{}:{}", start, end), "(UID RFC822.HEADER RFC822.SIZE)");
  if (!fetched) return std::move(fetched).take_error();
  for (auto it = fetched->rbegin(); it != fetched->rend(); ++it) {
    if (!it->header) continue;
    auto headers = parse_header_block(*it->header);
    if (!headers) continue;
    EmailSummary row;
    row.id = std::to_string(it->uid.value_or(it->seq));
    row.from = first_header_value(*headers, "from").value_or("Unknown");
    row.subject = first_header_value(*headers, "subject").value_or("(No Subject)");
    row.date = first_header_value(*headers, "date").value_or("");
    // RFC822.SIZE is a 32-bit number in IMAP; a larger value is shown at the top of the scale.
    uint64_t size = it->size.value_or(0);
    row.size = format_size(size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size));
    rows.push_back(std::move(row));
  }
  if (auto st = end_session(*client); !st) return std::move(st).take_error();
  return rows;
}

}  // namespace

// Opens the account, EXAMINEs `folder`, fetches message `uid` whole without setting \Seen and
// hands its raw bytes to `use` straight from the client's buffer (so the message is held once;
// `use` parses it in place); LOGOUT follows only when `use` succeeded.
template <class T, class F>
Result<T> with_imap_message(const AccountConfig& account, std::string_view folder,
                            std::string_view uid, const ImapConnectOptions& options, F&& use) {
  auto client = open_account(account, options);
  if (!client) return std::move(client).take_error();
  auto info = client->examine(folder);
  if (!info) return std::move(info).take_error();
  // Only a well-formed UID goes on the wire.
  auto number = parse_uid(uid);
  if (!number) return std::move(number).take_error();
  // The server may slip in unsolicited FETCH responses (flag changes): the first response that
  // carries the message is taken; the client drops any repeat of it.
  size_t responses = 0;
  std::optional<Result<T>> result;
  auto fetched =
      client->uid_fetch_each(std::to_string(*number), "(BODY.PEEK[])", [&](const ImapFetchView& f) {
        ++responses;
        if (!result) {
          if (auto m = f.message()) result.emplace(use(*m));
        }
        return Status{};
      });
  if (!fetched) return std::move(fetched).take_error();
  if (responses == 0) return err("Message not found");
  if (!result) return err("No body found");
  if (!*result) return std::move(*result);
  if (auto st = end_session(*client); !st) return std::move(st).take_error();
  return std::move(*result);
}

ImapConnectOptions browsing_connect_options(std::shared_ptr<ControlByte> stop) {
  ImapConnectOptions options;
  options.time_limit = kBrowsingTimeLimit;
  options.stop = std::move(stop);
  return options;
}

Result<std::vector<FolderInfo>> list_folders(const AccountConfig& account,
                                             const ImapConnectOptions& options) {
  if (is_graph_account(account)) return list_graph_folders(account, options.stop);
  return list_imap_folders(account, options);
}

Result<std::vector<EmailSummary>> list_messages(const AccountConfig& account,
                                                std::string_view folder, uint32_t offset,
                                                uint32_t limit, const ImapConnectOptions& options) {
  if (is_virtual_folder_id(folder)) return list_virtual_items(account, folder, options.stop);
  if (is_graph_account(account))
    return list_graph_messages(account, folder, offset, limit, options.stop);
  return list_imap_messages(account, folder, offset, limit, options);
}

std::string format_size(uint32_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.2f} KB", bytes / 1024.0);
  return fmt::format("{:.2f} MB", bytes / 1048576.0);
}

namespace {

Result<EmailContent> content_of_raw(std::string_view raw) {
  auto message = parse_mime_view(raw);
  if (!message) return std::move(message).take_error();
  return email_content_of(*message);
}

Result<std::string> attachment_of_raw(std::string_view raw, std::string_view filename) {
  auto message = parse_mime_view(raw);
  if (!message) return std::move(message).take_error();
  auto bytes = find_attachment_part(message->root(), filename);
  if (!bytes) return err(fmt::format("Attachment not found: {}", filename));
  return std::move(*bytes);
}

}  // namespace

Result<EmailContent> fetch_message_details(const AccountConfig& account, std::string_view folder,
                                           std::string_view uid,
                                           const ImapConnectOptions& options) {
  if (is_virtual_folder_id(folder)) return fetch_virtual_item(account, folder, uid, options.stop);
  if (is_graph_account(account)) {
    auto raw = fetch_graph_raw_message(account, uid, options.stop);
    if (!raw) return std::move(raw).take_error();
    return content_of_raw(*raw);
  }
  return with_imap_message<EmailContent>(account, folder, uid, options, content_of_raw);
}

Result<std::string> fetch_attachment(const AccountConfig& account, std::string_view folder,
                                     std::string_view uid, std::string_view filename,
                                     const ImapConnectOptions& options) {
  if (is_graph_account(account)) {
    auto raw = fetch_graph_raw_message(account, uid, options.stop);
    if (!raw) return std::move(raw).take_error();
    return attachment_of_raw(*raw, filename);
  }
  return with_imap_message<std::string>(account, folder, uid, options, [&](std::string_view raw) {
    return attachment_of_raw(raw, filename);
  });
}

}  // namespace qo
