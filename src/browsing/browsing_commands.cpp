/*
 * Adapts the browsing reads to the command table. Each handler pulls its arguments from
 * CommandArgs, stopping at the first missing or malformed one. It then calls the matching read
 * with connection options bound to the call's cancel flag and turns the result into JSON text.
 * Every handler is registered as a task and wrapped by cancellable, which replaces a failure seen
 * after cancellation with kCommandCancelledText.
 */
#include "browsing/browsing_commands.h"

#include "browsing/browsing_reads.h"
#include "imap_service/account_config.h"
#include "mime/mime_message.h"
#include "records/base64.h"
#include "records/json_writer.h"
#include "records/reply_json.h"
#include "records/utf8.h"

namespace qo {
namespace {

// Returns `text` as a quoted, escaped JSON string literal, ready to serve as a whole reply.
std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// The arguments of the message and attachment commands after the account.
struct MessageArgs {
  AccountConfig account;
  std::string folder, uid, filename;
};

// Reads the account first, then folder and uid, then filename when asked. The first argument that
// fails returns its error, and later ones are not read. Without with_filename, the filename stays
// empty.
Result<MessageArgs> read_message_args(const CommandArgs& args, bool with_filename) {
  auto account = account_from_args(args);
  if (!account) return std::move(account).take_error();
  auto folder = args.text("folder");
  if (!folder) return std::move(folder).take_error();
  auto uid = args.text("uid");
  if (!uid) return std::move(uid).take_error();
  MessageArgs out{std::move(*account), std::move(*folder), std::move(*uid), {}};
  if (with_filename) {
    auto filename = args.text("filename");
    if (!filename) return std::move(filename).take_error();
    out.filename = std::move(*filename);
  }
  return out;
}

Result<std::string> login_imap(const CommandArgs& args, CommandCall& call) {
  auto account = account_from_args(args);
  if (!account) return std::move(account).take_error();
  auto folders = list_folders(*account, browsing_connect_options(call.cancel));
  if (!folders) return std::move(folders).take_error();
  return folder_list_to_json(*folders);
}

Result<std::string> fetch_emails(const CommandArgs& args, CommandCall& call) {
  auto account = account_from_args(args);
  if (!account) return std::move(account).take_error();
  auto folder = args.text("folder");
  if (!folder) return std::move(folder).take_error();
  // offset and limit are read as unsigned 32-bit values and passed to list_messages unchanged.
  auto offset = args.u32("offset");
  if (!offset) return std::move(offset).take_error();
  auto limit = args.u32("limit");
  if (!limit) return std::move(limit).take_error();
  auto rows =
      list_messages(*account, *folder, *offset, *limit, browsing_connect_options(call.cancel));
  if (!rows) return std::move(rows).take_error();
  return email_summary_list_to_json(*rows);
}

Result<std::string> fetch_email_details(const CommandArgs& args, CommandCall& call) {
  auto a = read_message_args(args, false);
  if (!a) return std::move(a).take_error();
  auto content =
      fetch_message_details(a->account, a->folder, a->uid, browsing_connect_options(call.cancel));
  if (!content) return std::move(content).take_error();
  return email_content_to_json(std::move(*content));
}

Result<std::string> get_attachment_preview(const CommandArgs& args, CommandCall& call) {
  auto a = read_message_args(args, true);
  if (!a) return std::move(a).take_error();
  auto bytes = fetch_attachment(a->account, a->folder, a->uid, a->filename,
                                browsing_connect_options(call.cancel));
  if (!bytes) return std::move(bytes).take_error();
  // The attachment's raw bytes reach the page as base64 inside a JSON string.
  return json_string(base64::encode(*bytes));
}

Result<std::string> download_attachment(const CommandArgs& args, CommandCall& call) {
  auto a = read_message_args(args, true);
  if (!a) return std::move(a).take_error();
  auto bytes = fetch_attachment(a->account, a->folder, a->uid, a->filename,
                                browsing_connect_options(call.cancel));
  if (!bytes) return std::move(bytes).take_error();
  // The attachment is fetched before the downloads folder is checked. So a missing handle or an
  // empty downloads path fails with "unknown path" only after the server round trip.
  std::optional<std::filesystem::path> dir;
  if (call.ctx.app != nullptr) dir = call.ctx.app->downloads_dir();
  if (!dir || dir->empty()) return err("unknown path");
  auto path = save_attachment(*dir, a->filename, *bytes);
  if (!path) return std::move(path).take_error();
  // The answer is the saved path, not the requested name, since save_attachment may shorten the
  // name or add a suffix such as " (2)".
  return json_string(utf8::repaired(path->string()));
}

// `body`, whose failure once its call was cancelled answers kCommandCancelledText: the connection
// was cut for the cancel, and what it then reported is no fault of the server's.
CommandFn cancellable(CommandFn body) {
  return [body = std::move(body)](const CommandArgs& args, CommandCall& call) {
    auto reply = body(args, call);
    // Only a failure is replaced; a call that succeeded despite a late cancel still returns its
    // data. call.cancel must be non-null here, because it is dereferenced unconditionally.
    if (!reply && call.cancel->get() == Control::Stopped)
      return Result<std::string>(err(kCommandCancelledText));
    return reply;
  };
}

}  // namespace

std::vector<CommandSpec> browsing_commands() {
  // All five run as tasks rather than at once, since each may wait on a server, and each is
  // wrapped so that a cancel ends it with the same text.
  return {
      {"login_imap", RunMode::Task, cancellable(login_imap)},
      {"fetch_emails", RunMode::Task, cancellable(fetch_emails)},
      {"fetch_email_details", RunMode::Task, cancellable(fetch_email_details)},
      {"get_attachment_preview", RunMode::Task, cancellable(get_attachment_preview)},
      {"download_attachment", RunMode::Task, cancellable(download_attachment)},
  };
}

}  // namespace qo
