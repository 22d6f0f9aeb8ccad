/*
 * Gives the migration tests IMAP helpers over the shared private Dovecot. get() builds one
 * MailServer on first use. Each IMAP helper opens its own connection through login(), does its
 * work and logs out, while reset and remove_folder go to the Dovecot fixture directly. Every
 * failure they check throws std::runtime_error, so a test stops at its first broken step.
 */
#include "mail_server.h"

#include <algorithm>
#include <stdexcept>

#include "imap_service/connect.h"

namespace qo::test {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
}  // namespace

MailServer& MailServer::get() {
  // The static local is initialised once, on the first call; if the lambda throws, it stays
  // uninitialised and the next call tries again.
  static MailServer server = [] {
    const Dovecot& dovecot = qo::test::dovecot();
    if (dovecot.imap_port == 0) fail("the private Dovecot did not start");
    return MailServer(dovecot);
  }();
  return server;
}

AccountConfig MailServer::account(const std::string& user) const { return dovecot_.account(user); }

ImapClient MailServer::login(const std::string& user) {
  auto c = connect_imap(account(user));
  if (!c) fail(c.error());
  auto l = imap_login(std::move(c).value(), account(user));
  if (!l) fail(l.error());
  return std::move(l).value();
}

void MailServer::reset(const std::string& user) { dovecot_.remove_all_mail(user); }

void MailServer::create(const std::string& user, const std::string& folder) {
  auto c = login(user);
  (void)c.create(folder);
  (void)c.logout();
}

void MailServer::seed(const std::string& user, const std::string& folder,
                      const std::string& message, std::vector<std::string> flags,
                      std::optional<std::string> internal_date) {
  auto c = login(user);
  // INBOX is never created; a refused CREATE is ignored, so an existing folder is no failure.
  if (folder != "INBOX") (void)c.create(folder);
  // The views point into `flags` and `internal_date`, which live until append returns.
  std::vector<std::string_view> views(flags.begin(), flags.end());
  std::optional<std::string_view> date;
  if (internal_date) date = *internal_date;
  Status st = c.append(folder, views, date, message);
  if (!st) fail("seed: " + st.error());
  (void)c.logout();
}

void MailServer::remove_folder(const std::string& user, const std::string& folder) {
  dovecot_.delete_mailbox(user, folder);
}

std::vector<std::string> MailServer::folders(const std::string& user) {
  auto c = login(user);
  auto boxes = c.list("", "*");
  if (!boxes) fail(boxes.error());
  std::vector<std::string> out;
  for (const auto& b : *boxes) {
    bool noselect = std::any_of(b.attributes.begin(), b.attributes.end(), [](const auto& a) {
      // Both spellings of \Noselect are matched; a name with any of these attributes is left out.
      return a == "\\Noselect" || a == "\\NonExistent" || a == "\\NoSelect";
    });
    if (!noselect) out.push_back(b.name);
  }
  (void)c.logout();
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<StoredMessage> MailServer::read(const std::string& user, const std::string& folder) {
  auto c = login(user);
  std::vector<StoredMessage> out;
  // A failed EXAMINE, such as for a missing folder, gives an empty result.
  if (!c.examine(folder)) return out;
  auto got = c.uid_fetch("1:*", "(UID FLAGS BODY.PEEK[])");
  if (!got) fail(got.error());
  for (const auto& f : *got) {
    StoredMessage m;
    // A fetch without a UID counts as 0 and sorts first.
    m.uid = f.uid.value_or(0);
    if (f.flags) m.flags = *f.flags;
    std::sort(m.flags.begin(), m.flags.end());
    if (auto b = f.message()) m.bytes = std::string(*b);
    out.push_back(std::move(m));
  }
  (void)c.logout();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
  return out;
}

std::string make_message(const std::string& subject, const std::string& from, const std::string& to,
                         std::optional<std::string> message_id, const std::string& extra_headers,
                         const std::string& body) {
  std::string m = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n";
  if (message_id) m += "Message-ID: " + *message_id + "\r\n";
  m += extra_headers;
  m += "\r\n" + body + "\r\n";
  return m;
}

}  // namespace qo::test
