#include "mail_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "imap_service/connect.h"

extern char** environ;

namespace qo::test {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
}  // namespace

MailServer& MailServer::get() {
  static MailServer server;
  return server;
}

MailServer::MailServer() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string script = QO_DOVECOT_FIXTURE;
  std::array<char*, 4> argv{const_cast<char*>("python3"), script.data(), const_cast<char*>("run"),
                            nullptr};
  if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0)
    fail("cannot start the Dovecot fixture");
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto info = nlohmann::json::parse(line, nullptr, false);
  if (info.is_discarded()) fail("Dovecot fixture did not start: " + line);
  port_ = info["imap_port"].get<int>();
  dir_ = info["dir"].get<std::string>();
  for (auto& [user, pass] : info["users"].items()) passwords_[user] = pass.get<std::string>();
}

MailServer::~MailServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the fixture stops Dovecot when its input closes
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

AccountConfig MailServer::account(const std::string& user) const {
  AccountConfig a;
  a.server = "127.0.0.1";
  a.port = static_cast<uint16_t>(port_);
  a.user = user;
  a.pass = passwords_.at(user);
  return a;
}

ImapClient MailServer::login(const std::string& user) {
  auto c = connect_imap(account(user));
  if (!c) fail(c.error());
  auto l = imap_login(std::move(c).value(), account(user));
  if (!l) fail(l.error());
  return std::move(l).value();
}

void MailServer::reset(const std::string& user) {
  std::filesystem::remove_all(std::filesystem::path(dir_) / "mail" / user);
}

void MailServer::create(const std::string& user, const std::string& folder) {
  auto c = login(user);
  (void)c.create(folder);
  (void)c.logout();
}

void MailServer::seed(const std::string& user, const std::string& folder,
                      const std::string& message, std::vector<std::string> flags,
                      std::optional<std::string> internal_date) {
  auto c = login(user);
  if (folder != "INBOX") (void)c.create(folder);
  std::vector<std::string_view> views(flags.begin(), flags.end());
  std::optional<std::string_view> date;
  if (internal_date) date = *internal_date;
  Status st = c.append(folder, views, date, message);
  if (!st) fail("seed: " + st.error());
  (void)c.logout();
}

void MailServer::remove_folder(const std::string& user, const std::string& folder) {
  std::string cmd = "doveadm -c '" + dir_ + "/dovecot.conf' mailbox delete -s -u " + user + " '" +
                    folder + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) fail("cannot delete " + folder);
}

std::vector<std::string> MailServer::folders(const std::string& user) {
  auto c = login(user);
  auto boxes = c.list("", "*");
  if (!boxes) fail(boxes.error());
  std::vector<std::string> out;
  for (const auto& b : *boxes) {
    bool noselect = std::any_of(b.attributes.begin(), b.attributes.end(), [](const auto& a) {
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
  if (!c.examine(folder)) return out;
  auto got = c.uid_fetch("1:*", "(UID FLAGS BODY.PEEK[])");
  if (!got) fail(got.error());
  for (const auto& f : *got) {
    StoredMessage m;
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
