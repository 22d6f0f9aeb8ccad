// Fuzz target for the client's own reading loop: the server's side of a whole session comes from
// the input (the first byte picks the read size, so literals and line ends fall across reads) and
// the client runs its commands against it: greeting, XOAUTH2, LIST, SELECT, UID FETCH, FETCH,
// UID SEARCH, APPEND, STATUS, pipelined fetches, STATUS and APPENDs, LIST-STATUS, a MULTIAPPEND
// batch, LOGOUT. What the client writes is dropped. Any crash, sanitizer
// report, endless loop or allocation beyond the limits is a bug.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "imap_service/imap_client.h"

using namespace qo;

namespace {

class InputStream final : public ImapStream {
 public:
  InputStream(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}

  Result<size_t> read_some(std::span<char> buf) override {
    size_t n = std::min({chunk_, buf.size(), data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  Status write_all(std::span<const std::string_view>) override { return {}; }
  void close() override { data_ = {}; }

 private:
  std::string_view data_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  imap::Limits limits;
  limits.max_literal = 1 << 20;
  limits.max_line_text = 1 << 20;
  limits.max_response = 2 << 20;
  limits.max_depth = 32;
  limits.max_args = 1 << 16;
  limits.max_search_results = 1 << 16;
  limits.max_folders = 1 << 12;

  ImapClient client(std::make_unique<InputStream>(input, chunk), limits);
  (void)client.read_greeting();
  (void)client.authenticate_xoauth2("user", "token");
  (void)client.list("", "*");
  (void)client.select("INBOX");
  size_t bytes = 0;
  (void)client.uid_fetch_each("1:5,9", "(UID FLAGS BODY.PEEK[])", [&](const ImapFetchView& v) {
    if (auto m = v.message()) bytes += m->size();
    return Status{};
  });
  (void)client.fetch("2,4:*", "(UID RFC822.SIZE RFC822.HEADER)");
  ImapSearchArg all[] = {ImapSearchArg::atom("ALL")};
  (void)client.uid_search(all);
  (void)client.append("INBOX", {}, std::nullopt, "Subject: x\r\n\r\nbody\r\n");
  std::string_view items[] = {"MESSAGES", "UIDNEXT"};
  (void)client.status("INBOX", items);
  // The pipeline: commands in flight together, answers routed by tag.
  auto count = [&](const ImapFetchView& v) {
    bytes += v.message() ? v.message()->size() : 0;
    return Status{};
  };
  (void)client.send_uid_fetch("1:3", "BODY.PEEK[]", count);
  (void)client.send_uid_fetch("4", "(BODY.PEEK[HEADER] BODYSTRUCTURE)", count);
  (void)client.send_status("INBOX", items, [](const ImapMailboxStatus&) { return Status{}; });
  (void)client.send_append("INBOX", {}, std::nullopt, "x", ImapLiteralMode::PlusWhenAnnounced);
  (void)client.wait_all();
  (void)client.ensure_capabilities();
  (void)client.list_status("", "*", items);
  if (client.multiappend_begin("INBOX")) {
    (void)client.multiappend_add({}, std::nullopt, "one");
    (void)client.multiappend_add({}, std::nullopt, "two");
    if (auto t = client.multiappend_end()) (void)client.wait(*t);
  }
  (void)client.logout();
  return 0;
}
