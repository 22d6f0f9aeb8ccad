// The migration tests' view of the private Dovecot (qo::test::dovecot()): IMAP helpers that seed
// an account with flags and internal dates and read a folder back with its flags.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dovecot_fixture.h"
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
  // Starts the shared instance for the test binary (first call) and returns it.
  static MailServer& get();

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

  int port() const { return dovecot_.imap_port; }

 private:
  explicit MailServer(const Dovecot& dovecot) : dovecot_(dovecot) {}
  ImapClient login(const std::string& user);

  const Dovecot& dovecot_;
};

// A small RFC 5322 message.
std::string make_message(const std::string& subject, const std::string& from = "ann@example.org",
                         const std::string& to = "bob@example.net",
                         std::optional<std::string> message_id = std::nullopt,
                         const std::string& extra_headers = "", const std::string& body = "Hello.");

}  // namespace qo::test
