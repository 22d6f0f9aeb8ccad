// A private Dovecot (started through the shared fixture script) for the migration tests, with
// small helpers to seed an account and read a folder back.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imap_service/account_config.h"
#include "imap_service/imap_client.h"

namespace qo::test {

struct StoredMessage {
  uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string bytes;
};

class MailServer {
 public:
  // Starts one instance for the test binary (first call) and returns it.
  static MailServer& get();
  ~MailServer();

  AccountConfig account(const std::string& user) const;
  // Removes every folder and message of `user`.
  void reset(const std::string& user);
  // Creates the folder (ignoring "already exists") and appends `message`.
  void seed(const std::string& user, const std::string& folder, const std::string& message,
            std::vector<std::string> flags = {},
            std::optional<std::string> internal_date = std::nullopt);
  void create(const std::string& user, const std::string& folder);
  void remove_folder(const std::string& user, const std::string& folder);
  // Selectable folder names of `user`.
  std::vector<std::string> folders(const std::string& user);
  // Every message of a folder (read-only, flags untouched), in UID order; empty when the folder
  // does not exist.
  std::vector<StoredMessage> read(const std::string& user, const std::string& folder);

  int port() const { return port_; }

 private:
  MailServer();
  ImapClient login(const std::string& user);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string dir_;
  std::map<std::string, std::string> passwords_;
};

// A small RFC 5322 message.
std::string make_message(const std::string& subject, const std::string& from = "ann@example.org",
                         const std::string& to = "bob@example.net",
                         std::optional<std::string> message_id = std::nullopt,
                         const std::string& extra_headers = "", const std::string& body = "Hello.");

}  // namespace qo::test
